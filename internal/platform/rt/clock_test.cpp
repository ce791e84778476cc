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
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClockTest, SleepHonoursContext) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] {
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
  EXPECT_EQ(*which, 1u);
  EXPECT_EQ(clock.WallNow() - FakeClock().WallNow(), 30s);
}

TEST(RealClockTest, SleepsForRealTime) {
  auto start = RealClock().Now();
  EXPECT_FALSE(RealClock().Sleep(Context::Background(), 5ms));
  EXPECT_GE(RealClock().Since(start), 5ms);
}

}  // namespace
}  // namespace tw::rt
