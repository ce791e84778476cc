/*
 * Checks that waits and context deadlines follow the clock they were given. Tests on the fake
 * clock that sleep in one thread first use AwaitWaiters to know the wait is armed, then advance or
 * cancel. The count from Waiters shows whether ended waits and contexts have given up their
 * entries. Two tests use the real clock with short waits.
 */
#include "internal/platform/rt/clock.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/rt/chan.hpp"

namespace tw::rt {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleepEndsOnlyWhenAdvanced) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_FALSE(clock.Sleep(Context::Background(), 10s));
    woke = true;
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(9s);
  // Gives a sleeper woken too early, at 9s of its 10s, real time to set the flag.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke.load());
  // The join comes first, so Sleep has returned and dropped its registration by now.
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClockTest, SleepHonoursContext) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] {
    // Cancelling only after the wait is armed makes this test interrupt a sleep in progress.
    clock.AwaitWaiters(1);
    cancel();
  });
  EXPECT_TRUE(Is(clock.Sleep(ctx, 1h), ErrCanceled));
  t.join();
}

TEST(FakeClockTest, TimerCaseInSelect) {
  FakeClock clock;
  Chan<int> never(1);
  std::optional<int> v;
  std::thread t([&] {
    clock.AwaitWaiters(1);
    clock.Advance(30s);
  });
  auto which = Select(Context::Background(), RecvCase(never, v), TimerCase(clock, clock.Now() + 30s));
  t.join();
  ASSERT_TRUE(which);
  // Cases are numbered from zero in argument order, so 1 is the timer.
  EXPECT_EQ(*which, 1u);
  // A fresh fake clock has the same default wall start, so the difference is exactly what was
  // advanced.
  EXPECT_EQ(clock.WallNow() - FakeClock().WallNow(), 30s);
}

TEST(RealClockTest, SleepsForRealTime) {
  auto start = RealClock().Now();
  EXPECT_FALSE(RealClock().Sleep(Context::Background(), 5ms));
  EXPECT_GE(RealClock().Since(start), 5ms);
}

}  // namespace
}  // namespace tw::rt

namespace tw::rt {
namespace {

using namespace std::chrono_literals;

const Sentinel kStepTimedOut{"step timed out"};

TEST(ClockDeadlineTest, EndsWhenTheFakeClockReachesIt) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithClockDeadline(Context::Background(), clock, clock->Now() + 10s, kStepTimedOut);
  auto child = WithValue(ctx, ContextKey<int>{"k"}, 1);
  // The value child shares its parent's signal and arms nothing itself, hence one wait for two
  // contexts.
  EXPECT_EQ(clock->Waiters(), 1u);
  clock->Advance(9s);
  EXPECT_FALSE(ctx.Done());
  // The deadline, in real time, is as far away as it is on the clock.
  ASSERT_TRUE(child.Deadline());
  const auto before = std::chrono::steady_clock::now();
  const auto deadline = *child.Deadline();
  // The clock stands at 9s of 10s, leaving 1s. Deadline() reads real time between the two samples
  // taken here, so they bound its result.
  EXPECT_GE(deadline, before + 1s);
  EXPECT_LE(deadline, std::chrono::steady_clock::now() + 1s);
  clock->Advance(1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Cause(), kStepTimedOut));
  EXPECT_EQ(clock->Waiters(), 0u);
}

TEST(ClockDeadlineTest, EndsAtOnceWhenAlreadyPastAndWithoutCauseIsDeadlineExceeded) {
  auto clock = std::make_shared<FakeClock>();
  // A deadline equal to Now counts as reached: the context ends before anything is armed.
  auto [ctx, cancel] = WithClockDeadline(Context::Background(), clock, clock->Now());
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Cause(), ErrDeadlineExceeded));
  EXPECT_EQ(clock->Waiters(), 0u);
}

TEST(ClockDeadlineTest, CancelAndParentEndReleaseTheClock) {
  auto clock = std::make_shared<FakeClock>();
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [a, cancelA] = WithClockDeadline(parent, clock, clock->Now() + 5s, kStepTimedOut);
  auto [b, cancelB] = WithClockDeadline(parent, clock, clock->Now() + 5s, kStepTimedOut);
  EXPECT_EQ(clock->Waiters(), 2u);
  cancelA();
  EXPECT_TRUE(Is(a.Cause(), ErrCanceled));
  EXPECT_EQ(clock->Waiters(), 1u);
  cancelParent();
  EXPECT_TRUE(b.Done());
  EXPECT_TRUE(Is(b.Err(), ErrCanceled));
  EXPECT_EQ(clock->Waiters(), 0u);
  // Passing the 5s deadline after cancellation changes nothing, because the first Cancel fixes the
  // error and cause.
  clock->Advance(10s);
  EXPECT_TRUE(Is(b.Cause(), ErrCanceled));
}

TEST(ClockDeadlineTest, AnEarlierInheritedDeadlineGoverns) {
  auto clock = std::make_shared<FakeClock>();
  auto [outer, c1] = WithClockDeadline(Context::Background(), clock, clock->Now() + 2s, kStepTimedOut);
  auto [inner, c2] = WithClockDeadline(outer, clock, clock->Now() + 8s);
  // The inherited 2s deadline is earlier than 8s on the same clock, so inner arms no wait and
  // later takes outer's cause.
  EXPECT_EQ(clock->Waiters(), 1u);
  clock->Advance(2s);
  EXPECT_TRUE(inner.Done());
  EXPECT_TRUE(Is(inner.Cause(), kStepTimedOut));
}

TEST(ClockDeadlineTest, WaitsOnTheRealClockToo) {
  // The real clock's Arm returns an instant, so the process's deadline timer ends this context
  // instead of a waker.
  auto [ctx, cancel] = WithClockDeadline(Context::Background(), RealClockPtr(), RealClock().Now() + 20ms, kStepTimedOut);
  ctx.WaitDone();
  EXPECT_TRUE(Is(ctx.Cause(), kStepTimedOut));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(ClockDeadlineTest, FiresWhileAnotherTaskAdvances) {
  auto clock = std::make_shared<FakeClock>();
  for (int i = 0; i < 50; ++i) {
    // This advance may land before the deadline is computed, while it is being armed, or
    // afterwards. If before, the second advance reaches the deadline; otherwise this one already
    // does.
    std::thread t([&] { clock->Advance(1s); });
    auto [ctx, cancel] = WithClockDeadline(Context::Background(), clock, clock->Now() + 1s, kStepTimedOut);
    t.join();
    clock->Advance(1s);
    EXPECT_TRUE(ctx.Done());
  }
  EXPECT_EQ(clock->Waiters(), 0u);
}

}  // namespace
}  // namespace tw::rt
