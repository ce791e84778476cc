/*
 * Supplies two clocks for timed waits: one reads the system and hands the waiting task a real
 * instant, the other moves only through Advance and wakes the task itself. Sleep serves both by
 * giving Select a timer case. The fake clock lists armed waits under one mutex, and releasing a
 * Registration removes its entry.
 */
#include "internal/platform/rt/clock.hpp"

#include <algorithm>

#include "internal/platform/rt/chan.hpp"

namespace tw::rt {
namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  std::optional<SteadyTime> Arm(SteadyTime at, const std::shared_ptr<Waker>&,
                                Registration&) const override {
    return at;
  }
};

}  // namespace

Error Clock::Sleep(const Context& ctx, Duration d) const {
  auto r = Select(ctx, TimerCase(*this, Now() + d));
  return r ? Error{} : r.error();
}

std::shared_ptr<const Clock> RealClockPtr() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

const Clock& RealClock() { return *RealClockPtr(); }

FakeClock::FakeClock(WallTime wallStart) : wallStart_(wallStart) {}

SteadyTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return SteadyTime{} + offset_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  // The wall clock's tick may be coarser than the steady clock's, so the offset needs an explicit
  // cast.
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(offset_);
}

std::optional<SteadyTime> FakeClock::Arm(SteadyTime at, const std::shared_ptr<Waker>& waker,
                                         Registration& reg) const {
  std::lock_guard lock(mu_);
  uint64_t id = nextId_++;
  armed_.push_back(Armed{id, at, waker});
  changed_.notify_all();
  std::weak_ptr<int> alive = alive_;
  // Release finds its entry by id, since several waits may share one instant, and does nothing
  // once the clock is gone.
  reg = Registration([this, alive, id] {
    if (alive.expired()) return;
    std::lock_guard l(mu_);
    std::erase_if(armed_, [id](const Armed& a) { return a.id == id; });
    changed_.notify_all();
  });
  return std::nullopt;
}

void FakeClock::Advance(Duration d) {
  std::vector<std::shared_ptr<Waker>> due;
  {
    std::lock_guard lock(mu_);
    offset_ += d;
    const SteadyTime now = SteadyTime{} + offset_;
    for (const auto& a : armed_) {
      if (a.at <= now) {
        if (auto w = a.waker.lock()) due.push_back(std::move(w));
      }
    }
  }
  // Notified with mu_ released: a waker may cancel a context, which then releases its registration
  // and takes mu_ again. Entries stay listed until that release.
  for (auto& w : due) w->Notify();
}

size_t FakeClock::Waiters() const {
  std::lock_guard lock(mu_);
  return armed_.size();
}

std::optional<SteadyTime> FakeClock::NextWaiter() const {
  std::lock_guard lock(mu_);
  std::optional<SteadyTime> next;
  for (const auto& a : armed_) {
    if (!next || a.at < *next) next = a.at;
  }
  return next;
}

bool FakeClock::AwaitWaiters(size_t n, Duration limit) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before blocking, so waits already armed return at once.
  return changed_.wait_for(lock, limit, [&] { return armed_.size() >= n; });
}

}  // namespace tw::rt
