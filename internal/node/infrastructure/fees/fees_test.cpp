/*
 * Checks how a tracker spends two budgets: chain receipt space, which is counted down, and time,
 * which is kept as a deadline that charges pull earlier. Fuel is turned into nanoseconds through
 * the gas price, so fuel charges, time charges and the passing clock all work on that one
 * deadline. Tests on the fake clock move time by hand and can compare exact instants; the last
 * signal test uses the real clock and a budget of an hour, so only the charge can end it. The sync
 * tracker shares the receipt rules but has no deadline at all.
 */
#include "internal/node/infrastructure/fees/fees.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/threads/threads.hpp"

namespace tw::fees {
namespace {

using namespace std::chrono_literals;

// A refused request is not simply turned away: it takes what was left. From 25, a request for 10
// leaves 15, then 20 is refused and leaves 0, so even 1 is refused afterwards. A request for 0 is
// still granted on the empty budget. Both kinds of tracker must agree at each step.
TEST(ChainReceiptBudget, RefusalEmptiesTheBudget) {
  struct Step {
    ChainReceipt space;
    bool granted;
    ChainReceipt left;
  };
  std::vector<Step> steps = {{10, true, 15}, {20, false, 0}, {1, false, 0}, {0, true, 0}};
  rt::FakeClock clock;
  auto timed = NewTracker(Fees{.Time = 1s, .Storage = 0, .ChainReceipt = 25}, 1, clock);
  auto sync = NewSyncTracker(Fees{.Time = 1s, .Storage = 0, .ChainReceipt = 25});
  for (const auto& s : steps) {
    EXPECT_EQ(timed->ConsumeChainReceipt(s.space), s.granted) << s.space;
    EXPECT_EQ(timed->ChainReceiptLeft(), s.left) << s.space;
    EXPECT_EQ(sync->ConsumeChainReceipt(s.space), s.granted) << s.space;
    EXPECT_EQ(sync->ChainReceiptLeft(), s.left) << s.space;
  }
  // The two requests add up to exactly kUnlimited, so both must be granted.
  auto unlimited = NewTracker(Fees{.Time = 1s, .Storage = 0, .ChainReceipt = kUnlimited}, 1, clock);
  EXPECT_TRUE(unlimited->ConsumeChainReceipt(kUnlimited - 1));
  EXPECT_TRUE(unlimited->ConsumeChainReceipt(1));
}

// At gas price 1 one unit of fuel costs 1 ns: 400,000,000 units take 400 ms off the 1 s budget.
// The next 600,000,000 bring the deadline to the present instant, and that already counts as fired
// although the clock has not moved.
TEST(TimedTracker, FuelMovesTheDeadline) {
  rt::FakeClock clock;
  auto t = NewTracker(Fees{.Time = 1s}, 1, clock);
  auto start = clock.Now();
  t->ConsumeTarnAsTime(400'000'000);
  EXPECT_EQ(*t->OutOfTime().Deadline(), start + 600ms);
  EXPECT_FALSE(t->OutOfTime().Fired());
  t->ConsumeTarnAsTime(600'000'000);
  EXPECT_TRUE(t->OutOfTime().Fired());
  EXPECT_EQ(t->RemainingTimeAsTarn(), 0u);
}

TEST(TimedTracker, FuelToTimeConversion) {
  struct Case {
    uint64_t gasPrice;
    Tarn fuel;
    rt::Duration moved;
  };
  std::vector<Case> cases = {
      {3, 7, 3ns},                 // rounded up
      {3, 0, 0ns},                 // nothing
      {1, 1, 1ns},
      {2, kUnlimited, rt::Duration(std::numeric_limits<int64_t>::max())},  // 2^63 ns, capped
      {0, 1'000'000'000, 0ns},     // gas price 0: fuel costs no time
  };
  // A new clock and tracker for each case keep one charge from adding to the next.
  for (const auto& c : cases) {
    rt::FakeClock clock;
    auto t = NewTracker(Fees{.Time = 1h}, c.gasPrice, clock);
    auto before = *t->OutOfTime().Deadline();
    t->ConsumeTarnAsTime(c.fuel);
    EXPECT_EQ(before - *t->OutOfTime().Deadline(), c.moved) << c.gasPrice << " " << c.fuel;
  }
  // The largest charge ends the budget without overflow.
  rt::FakeClock clock;
  auto t = NewTracker(Fees{.Time = 1h}, 1, clock);
  t->ConsumeTarnAsTime(kUnlimited);
  EXPECT_TRUE(t->OutOfTime().Fired());
}

TEST(TimedTracker, ABudgetLongerThanTheClockCountsNeverEnds) {
  rt::FakeClock clock;
  // With the clock moved on, now plus the longest duration would pass the largest time point. The
  // deadline has to stop there instead of wrapping round into the past, and the remaining fuel is
  // then counted up to that capped deadline.
  clock.Advance(1h);
  auto t = NewTracker(Fees{.Time = rt::Duration::max()}, 1, clock);
  EXPECT_EQ(*t->OutOfTime().Deadline(), rt::SteadyTime::max());
  EXPECT_FALSE(t->OutOfTime().Fired());
  EXPECT_EQ(t->RemainingTimeAsTarn(), static_cast<Tarn>((rt::SteadyTime::max() - clock.Now()).count()));
}

// The reverse conversion multiplies the nanoseconds left by the gas price, so 2 s at price 1 is
// 2,000,000,000 units.
TEST(TimedTracker, RemainingTimeAsFuel) {
  rt::FakeClock clock;
  auto t = NewTracker(Fees{.Time = 2s}, 1, clock);
  EXPECT_EQ(t->RemainingTimeAsTarn(), 2'000'000'000u);
  auto big = NewTracker(Fees{.Time = 2s}, kUnlimited, clock);
  EXPECT_EQ(big->RemainingTimeAsTarn(), kUnlimited);  // the product does not fit
  // With a gas price of 0 fuel costs no time, so the answer is unlimited while time remains. Once
  // the deadline is reached it must be 0 as well, so expiry takes precedence over the price.
  auto free = NewTracker(Fees{.Time = 2s}, 0, clock);
  EXPECT_EQ(free->RemainingTimeAsTarn(), kUnlimited);
  clock.Advance(2s);
  EXPECT_EQ(t->RemainingTimeAsTarn(), 0u);
  EXPECT_EQ(free->RemainingTimeAsTarn(), 0u);
  EXPECT_TRUE(t->OutOfTime().Fired());
  EXPECT_TRUE(free->OutOfTime().Fired());
}

TEST(SyncTrackerTest, NeverOutOfTime) {
  auto t = NewSyncTracker(Fees{.Time = 1ms, .Storage = kUnlimited, .ChainReceipt = 5});
  t->ConsumeTarnAsTime(kUnlimited);
  t->ConsumeTime(1h);
  EXPECT_FALSE(t->OutOfTime().Fired());
  EXPECT_FALSE(t->OutOfTime().Deadline().has_value());
  EXPECT_EQ(t->RemainingTimeAsTarn(), kUnlimited);
  // This wait can end only through its own context, so the error is the context's time-out after
  // 20 ms and not a fired signal.
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 20ms);
  EXPECT_TRUE(rt::Is(t->OutOfTime().WaitFired(ctx), rt::ErrDeadlineExceeded));
}

// Waiters select on the signal; a deadline that moves earlier re-arms them.
TEST(TrackerSignal, WaitersWakeAtTheMovedDeadline) {
  rt::FakeClock clock;
  auto t = NewTracker(Fees{.Time = 10s}, 1, clock);
  auto g = threads::NewGroup(rt::Context::Background());
  for (int i = 0; i < 3; ++i) {
    g.Go([&](const rt::Context& ctx) { return t->OutOfTime().WaitFired(ctx); });
  }
  // The charge must come after all three waiters have armed for the old 10 s deadline; otherwise
  // they might arm for 3 s straight away and the re-arming would go untested.
  ASSERT_TRUE(clock.AwaitWaiters(3));
  t->ConsumeTime(7s);  // now due at 3 s
  // The woken waiters arm again for the new deadline.
  auto rearmed = [&] {
    // The count matters as much as the time: a waiter that has woken but not yet armed again would
    // be missing from the three.
    auto next = clock.NextWaiter();
    return next && *next == clock.Now() + 3s && clock.Waiters() == 3;
  };
  // The limit is taken from the real clock, since the fake one stands still while this loop spins.
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (!rearmed() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_TRUE(rearmed());
  clock.Advance(3s);
  EXPECT_FALSE(g.Wait());
  EXPECT_TRUE(t->OutOfTime().Fired());
}

TEST(TrackerSignal, FuelThatSpendsTheBudgetWakesAWaiterAtOnce) {
  auto t = NewTracker(Fees{.Time = 1h}, 1);  // the real clock
  auto g = threads::NewGroup(rt::Context::Background());
  std::atomic<bool> waiting{false};
  g.Go([&](const rt::Context& ctx) {
    // The signal is taken before the flag is set, so the charge below cannot come before the
    // waiter holds it.
    auto c = t->OutOfTime().Wait();
    waiting = true;
    for (;;) {
      auto r = rt::Select(ctx, c);
      if (!r) return r.error();
      // A wake-up means only that the deadline may have moved. If the budget is not spent, the
      // waiter has to take a new signal before it waits again.
      if (t->OutOfTime().Fired()) return rt::Error{};
      c = t->OutOfTime().Wait();
    }
  });
  while (!waiting) std::this_thread::yield();
  t->ConsumeTarnAsTime(kUnlimited);
  EXPECT_FALSE(g.Wait());
}

}  // namespace
}  // namespace tw::fees
