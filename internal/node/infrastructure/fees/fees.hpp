#pragma once

// The budget of one contract run: a time budget that ends the run when it is spent, and a
// chain-receipt budget that limits how many bytes of messages the run may post. The
// execution reports burnt fuel, which the gas price turns into time.
//
// The out-of-time signal needs no timer task: it is a deadline on an injected clock that
// waiters select on (Signal::Case), and that fuel charges move earlier.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/platform/rt/chan.hpp"
#include "internal/platform/rt/clock.hpp"

namespace tw::fees {

using Tarn = uint64_t;
using ChainReceipt = uint64_t;
using Storage = uint64_t;

inline constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

struct Fees {
  rt::Duration Time{};
  fees::Storage Storage = 0;
  fees::ChainReceipt ChainReceipt = 0;
};

namespace detail {
struct SignalState;
}

// Fires once, when the time budget is spent, and stays fired. Copies share the signal.
class Signal {
 public:
  // A signal that never fires.
  Signal();
  // Fires at `deadline` on `clock`, or earlier when Advance moves it.
  Signal(const rt::Clock& clock, rt::SteadyTime deadline);

  // True once fired (checking the clock against the deadline).
  bool Fired() const;

  // A case of rt::Select that becomes ready when the signal fires, or when its deadline has
  // moved since the case was made (then Fired() is false and the caller selects again).
  struct Case {
    std::shared_ptr<detail::SignalState> st;
    uint64_t generation;
    bool TryFire(rt::Error&);
    std::optional<rt::SteadyTime> Arm(const std::shared_ptr<rt::Waker>& w, rt::Registration& reg);
  };
  Case Wait() const;

  // Blocks until the signal fires or ctx ends (then ctx's error).
  rt::Error WaitFired(const rt::Context& ctx) const;

  // The deadline; none for a signal that never fires.
  std::optional<rt::SteadyTime> Deadline() const;
  // Moves the deadline to `deadline` (fires when it has passed).
  void MoveDeadline(rt::SteadyTime deadline) const;

 private:
  std::shared_ptr<detail::SignalState> st_;
};

// The budget a run sees.
class Tracker {
 public:
  virtual ~Tracker() = default;
  // Takes space from the chain-receipt budget; false (and the budget emptied) when it does
  // not suffice.
  virtual bool ConsumeChainReceipt(ChainReceipt space) = 0;
  // Charges burnt fuel to the time budget.
  virtual void ConsumeTarnAsTime(Tarn fuel) = 0;
  virtual Signal OutOfTime() = 0;
  // The time left, as fuel.
  virtual Tarn RemainingTimeAsTarn() = 0;
};

// The chain-receipt budget both trackers share.
class ReceiptBudget {
 public:
  explicit ReceiptBudget(ChainReceipt left) : left_(left) {}
  bool Consume(ChainReceipt space);
  ChainReceipt Left() const;

 private:
  mutable std::mutex mu_;
  ChainReceipt left_;
};

// A timed budget: a transaction run's.
class TrackerProvider final : public Tracker {
 public:
  TrackerProvider(Fees fees, uint64_t gasPrice, const rt::Clock& clock);

  bool ConsumeChainReceipt(ChainReceipt space) override { return receipts_.Consume(space); }
  void ConsumeTarnAsTime(Tarn fuel) override;
  Signal OutOfTime() override { return oot_; }
  Tarn RemainingTimeAsTarn() override;
  // Moves the deadline earlier by fee; fires the signal when no time is left.
  void ConsumeTime(rt::Duration fee);

  ChainReceipt ChainReceiptLeft() const { return receipts_.Left(); }
  const Fees& GetFees() const { return fees_; }

 private:
  Fees fees_;
  ReceiptBudget receipts_;
  const rt::Clock& clock_;
  uint64_t gasPrice_;
  Signal oot_;
};

// A state-sync re-execution's budget: never out of time.
class SyncTracker final : public Tracker {
 public:
  explicit SyncTracker(Fees fees) : fees_(fees), receipts_(fees.ChainReceipt) {}

  bool ConsumeChainReceipt(ChainReceipt space) override { return receipts_.Consume(space); }
  void ConsumeTarnAsTime(Tarn) override {}
  Signal OutOfTime() override { return neverClosed_; }
  Tarn RemainingTimeAsTarn() override { return kUnlimited; }
  void ConsumeTime(rt::Duration) {}

  ChainReceipt ChainReceiptLeft() const { return receipts_.Left(); }

 private:
  Fees fees_;
  ReceiptBudget receipts_;
  Signal neverClosed_;
};

// Starts counting at once; gas price 1 makes one unit of fuel one nanosecond. With gas
// price 0 fuel costs no time and the remaining fuel is unlimited until the deadline.
std::shared_ptr<TrackerProvider> NewTracker(Fees fees, uint64_t gasPrice, const rt::Clock& clock = rt::RealClock());
std::shared_ptr<SyncTracker> NewSyncTracker(Fees fees);

}  // namespace tw::fees
