/*
 * Keeps a run's time and receipt budgets. Time is one deadline in a state shared by the copies of
 * a Signal: charged fuel is converted to nanoseconds and moves that deadline earlier, and a move
 * wakes the waiters so they read it again. No task watches the deadline here; expiry is noticed
 * when the state is checked, and is then latched. The receipt budget is a separate counter under
 * its own mutex.
 */
#include "internal/node/infrastructure/fees/fees.hpp"

#include <list>

namespace tw::fees {
namespace detail {

struct SignalState {
  const rt::Clock* clock = nullptr;  // none: never fires
  mutable std::mutex mu;
  rt::SteadyTime deadline{};
  bool fired = false;
  // Raised by each deadline move, so a Case made earlier can tell that the deadline it waits on is
  // stale.
  uint64_t generation = 0;
  std::list<std::shared_ptr<rt::Waker>> waiters;

  // With mu held.
  bool CheckLocked() {
    if (!fired && clock != nullptr && clock->Now() >= deadline) fired = true;
    return fired;
  }
  void NotifyLocked() {
    for (auto& w : waiters) w->Notify();
  }
};

}  // namespace detail

Signal::Signal() : st_(std::make_shared<detail::SignalState>()) {}

Signal::Signal(const rt::Clock& clock, rt::SteadyTime deadline) : st_(std::make_shared<detail::SignalState>()) {
  st_->clock = &clock;
  st_->deadline = deadline;
}

bool Signal::Fired() const {
  std::lock_guard lock(st_->mu);
  return st_->CheckLocked();
}

Signal::Case Signal::Wait() const {
  std::lock_guard lock(st_->mu);
  return Case{st_, st_->generation};
}

bool Signal::Case::TryFire(rt::Error&) {
  std::lock_guard lock(st->mu);
  return st->CheckLocked() || st->generation != generation;
}

std::optional<rt::SteadyTime> Signal::Case::Arm(const std::shared_ptr<rt::Waker>& w, rt::Registration& reg) {
  std::optional<rt::SteadyTime> until;
  auto clockReg = std::make_shared<rt::Registration>();
  std::list<std::shared_ptr<rt::Waker>>::iterator it;
  {
    std::lock_guard lock(st->mu);
    // The waker is listed for deadline moves and armed on the clock for expiry. Both happen under
    // mu, so a move comes either before, and its new deadline is armed, or after, and it notifies
    // w.
    it = st->waiters.insert(st->waiters.end(), w);
    if (st->clock != nullptr) {
      rt::SteadyTime at = st->deadline;
      const rt::Clock* clock = st->clock;
      until = clock->Arm(at, w, *clockReg);
    }
  }
  reg = rt::Registration([s = st, it, clockReg] {
    clockReg->Reset();
    std::lock_guard lock(s->mu);
    s->waiters.erase(it);
  });
  return until;
}

rt::Error Signal::WaitFired(const rt::Context& ctx) const {
  for (;;) {
    auto r = rt::Select(ctx, Wait());
    if (!r) return r.error();
    // Select also returns when the deadline merely moved, so only Fired() ends the wait without an
    // error.
    if (Fired()) return {};
  }
}

std::optional<rt::SteadyTime> Signal::Deadline() const {
  std::lock_guard lock(st_->mu);
  if (st_->clock == nullptr) return std::nullopt;
  return st_->deadline;
}

void Signal::MoveDeadline(rt::SteadyTime deadline) const {
  std::lock_guard lock(st_->mu);
  // A fired signal cannot be revived by a later deadline.
  if (st_->clock == nullptr || st_->fired) return;
  st_->deadline = deadline;
  ++st_->generation;
  st_->CheckLocked();
  st_->NotifyLocked();
}

bool ReceiptBudget::Consume(ChainReceipt space) {
  std::lock_guard lock(mu_);
  if (space > left_) {
    // With 10 left, asking for 12 empties the budget, so a later request for 1 fails too; asking
    // for exactly 10 succeeds.
    left_ = 0;
    return false;
  }
  left_ -= space;
  return true;
}

ChainReceipt ReceiptBudget::Left() const {
  std::lock_guard lock(mu_);
  return left_;
}

namespace {

// now + d, saturating at the clock's end: a budget longer than the clock can count never ends.
rt::SteadyTime DeadlineAfter(rt::SteadyTime now, rt::Duration d) {
  // On a clock ending at 100 with now at 30, a d of 80 exceeds the 70 left and yields 100. The
  // sign of now is tested first because max() - now would overflow for a negative one.
  if (now.time_since_epoch().count() > 0 && d > rt::SteadyTime::max() - now) return rt::SteadyTime::max();
  return now + d;
}

}  // namespace

TrackerProvider::TrackerProvider(Fees fees, uint64_t gasPrice, const rt::Clock& clock)
    : fees_(fees), receipts_(fees.ChainReceipt), clock_(clock), gasPrice_(gasPrice),
      oot_(clock, DeadlineAfter(clock.Now(), fees.Time)) {}

void TrackerProvider::ConsumeTime(rt::Duration fee) {
  if (fee <= rt::Duration::zero()) return;
  auto deadline = oot_.Deadline();
  if (!deadline) return;
  // Saturating: a deadline pushed below the clock's range is simply in the past.
  using Rep = rt::Duration::rep;
  // fee is positive here, so min() + fee cannot overflow, whereas the deadline minus fee could.
  rt::SteadyTime next = deadline->time_since_epoch().count() < std::numeric_limits<Rep>::min() + fee.count()
                            ? rt::SteadyTime::min()
                            : *deadline - fee;
  oot_.MoveDeadline(next);
}

void TrackerProvider::ConsumeTarnAsTime(Tarn fuel) {
  if (gasPrice_ == 0) return;  // fuel costs no time
  // Rounds up without the overflow risk of fuel + gasPrice_ - 1: 7 fuel at price 2 costs 4 ns.
  uint64_t ns = fuel / gasPrice_ + (fuel % gasPrice_ != 0 ? 1 : 0);
  if (ns == 0) return;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Clamped, since a larger count would turn negative as int64_t and ConsumeTime would ignore the
  // charge.
  ConsumeTime(std::chrono::duration_cast<rt::Duration>(std::chrono::nanoseconds(static_cast<int64_t>(std::min(ns, kMax)))));
}

Tarn TrackerProvider::RemainingTimeAsTarn() {
  auto deadline = oot_.Deadline();
  rt::SteadyTime now = clock_.Now();
  if (!deadline || *deadline <= now || oot_.Fired()) return 0;
  if (gasPrice_ == 0) return kUnlimited;
  auto left = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now).count());
  if (left > kUnlimited / gasPrice_) return kUnlimited;
  return left * gasPrice_;
}

std::shared_ptr<TrackerProvider> NewTracker(Fees fees, uint64_t gasPrice, const rt::Clock& clock) {
  return std::make_shared<TrackerProvider>(fees, gasPrice, clock);
}

std::shared_ptr<SyncTracker> NewSyncTracker(Fees fees) { return std::make_shared<SyncTracker>(fees); }

}  // namespace tw::fees
