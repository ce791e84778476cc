#pragma once

// Injectable time. Components whose timers, time-outs or staggers decide behaviour take a
// Clock so tests can drive them with a FakeClock instead of waiting.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/platform/rt/context.hpp"

namespace tw::rt {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() const = 0;
  virtual WallTime WallNow() const = 0;

  // Arranges for waker to be notified once this clock may have reached `at`. Returns the
  // real-time point the waiting task should wait until (real clocks), or none when the clock
  // itself will notify (fake clocks). The arrangement ends with the returned registration.
  virtual std::optional<SteadyTime> Arm(SteadyTime at, const std::shared_ptr<Waker>& waker,
                                        Registration& reg) const = 0;

  // Waits for d on this clock, or until ctx ends (then returns ctx.Err()).
  Error Sleep(const Context& ctx, Duration d) const;
  Duration Since(SteadyTime t) const { return Now() - t; }
};

// A child that ends when `clock` reaches `deadline` (or with its parent): its Err() is then
// ErrDeadlineExceeded and its Cause() the given cause (ErrDeadlineExceeded when empty). On a
// FakeClock the deadline counts as one armed wait (FakeClock::Waiters) until the child ends.
std::pair<Context, CancelFunc> WithClockDeadline(const Context& parent, std::shared_ptr<const Clock> clock,
                                                 SteadyTime deadline, Error cause = {});

// The process clock (steady time for waits, system time for wall time).
const Clock& RealClock();
std::shared_ptr<const Clock> RealClockPtr();

// A clock that moves only when told. Waits on it end when Advance or Set reach their time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wallStart = WallTime{std::chrono::seconds{1'767'225'600}});

  SteadyTime Now() const override;
  WallTime WallNow() const override;
  std::optional<SteadyTime> Arm(SteadyTime at, const std::shared_ptr<Waker>& waker,
                                Registration& reg) const override;

  void Advance(Duration d);
  // Number of waits currently armed on this clock.
  size_t Waiters() const;
  // The earliest instant an armed wait is waiting for; none when nothing waits.
  std::optional<SteadyTime> NextWaiter() const;
  // Blocks (in real time, up to `limit`) until at least n waits are armed; true when they are.
  bool AwaitWaiters(size_t n, Duration limit = std::chrono::seconds{10}) const;

 private:
  struct Armed {
    uint64_t id;
    SteadyTime at;
    std::weak_ptr<Waker> waker;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Duration offset_{};
  WallTime wallStart_;
  mutable uint64_t nextId_ = 1;
  mutable std::vector<Armed> armed_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tw::rt
