#include "internal/platform/rt/context.hpp"

#include "internal/platform/rt/clock.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw::rt {
namespace {

using namespace std::chrono_literals;

const Sentinel ErrShutdown{"shutdown initiated by signal"};
const ContextKey<std::string> kNameKey{"name"};
const ContextKey<int> kNumberKey{"number"};

TEST(ContextTest, BackgroundIsNeverDone) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
}

TEST(ContextTest, ChildrenInheritCancellationAndCause) {
  auto [parent, cancel] = WithCancelCause(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto grandchild = WithValue(child, kNumberKey, 7);
  cancel(ErrShutdown);
  for (const auto* c : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(Is(c->Err(), ErrCanceled));
    EXPECT_TRUE(Is(c->Cause(), ErrShutdown));
  }
  // A child made after the parent ended is born done, with the parent's cause.
  auto [late, lateCancel] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(Is(late.Cause(), ErrShutdown));
}

// A value context ends with its parent and has no signal of its own: what waits on it, and the
// children made from it, are reached through it when the parent ends; one released before
// that is not, and cancelling such a child leaves the others live.
TEST(ContextTest, ValueContextsEndWithTheirParentAndPassItOn) {
  auto [parent, cancel] = WithCancelCause(Context::Background());
  auto outer = WithValue(parent, kNumberKey, 1);
  auto inner = WithValue(outer, kNameKey, std::string("inner"));
  auto [child, cancelChild] = WithTimeout(inner, 1h);
  auto [gone, cancelGone] = WithCancel(inner);
  cancelGone();
  EXPECT_TRUE(gone.Done());
  EXPECT_FALSE(inner.Done());
  EXPECT_FALSE(child.Done());
  int fired = 0, released = 0;
  auto reg = inner.OnDone([&] { ++fired; });
  { auto early = outer.OnDone([&] { ++released; }); }
  cancel(ErrShutdown);
  for (const auto* c : {&outer, &inner, &child}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(Is(c->Cause(), ErrShutdown));
  }
  ASSERT_NE(child.Value(kNumberKey), nullptr);
  EXPECT_EQ(*child.Value(kNumberKey), 1);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(released, 0);
  auto [late, lateCancel] = WithCancel(inner);
  EXPECT_TRUE(late.Done());
  // Over the root nothing ever ends.
  auto plain = WithValue(Context::Background(), kNumberKey, 2);
  auto never = plain.OnDone([&] { ++fired; });
  EXPECT_FALSE(plain.Done());
  EXPECT_EQ(fired, 1);
}

TEST(ContextTest, CancellingChildLeavesParentLive) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Cause(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, DeadlineEndsContextAndChildren) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = WithTimeout(ctx, 1h);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());  // the earlier deadline wins
  child.WaitDone();
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(ctx.Cause(), ErrDeadlineExceeded));
}

TEST(ContextTest, ValuesAreFoundFromChildToRoot) {
  auto a = WithValue(Context::Background(), kNameKey, std::string("outer"));
  auto b = WithValue(a, kNumberKey, 3);
  auto c = WithValue(b, kNameKey, std::string("inner"));
  ASSERT_NE(c.Value(kNameKey), nullptr);
  EXPECT_EQ(*c.Value(kNameKey), "inner");
  EXPECT_EQ(*b.Value(kNameKey), "outer");
  EXPECT_EQ(*c.Value(kNumberKey), 3);
  EXPECT_EQ(a.Value(kNumberKey), nullptr);
}

TEST(ContextTest, SleepWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Is(ctx.Sleep(1h), ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  t.join();
  EXPECT_FALSE(Context::Background().Sleep(1ms));
}

TEST(ContextTest, OnDoneRunsOnceAndRegistrationEnds) {
  std::atomic<int> calls{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto reg = ctx.OnDone([&] { calls++; });
  {
    auto dropped = ctx.OnDone([&] { calls += 100; });
  }
  cancel();
  cancel();
  EXPECT_EQ(calls.load(), 1);
  auto late = ctx.OnDone([&] { calls++; });  // runs at once
  EXPECT_EQ(calls.load(), 2);
}

// Releasing a registration is a promise that its callback is not running and never will:
// callers free what the callback touches (a descriptor, the object itself) right after.
TEST(ContextTest, ReleaseWaitsForARunningCallbackAndStopsAPendingOne) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false}, resetReturned{false}, secondRan{false};
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  Registration second;
  Registration first = ctx.OnDone([&] {
    entered = true;
    second.Reset();  // released by the cancelling task before its turn: never runs
    gate.wait();
    finished = true;
  });
  second = ctx.OnDone([&] { secondRan = true; });
  // Ids are taken in order, so the first callback runs first.
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  std::thread resetter([&] {
    first.Reset();
    resetReturned = true;
    EXPECT_TRUE(finished);
  });
  std::this_thread::sleep_for(50ms);  // a release that did not wait would have returned by now
  EXPECT_FALSE(resetReturned);
  open.set_value();
  resetter.join();
  canceller.join();
  EXPECT_TRUE(resetReturned);
  EXPECT_FALSE(secondRan);
}

TEST(ContextTest, ACallbackMayReleaseItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  Registration reg;
  reg = ctx.OnDone([&] {
    ++calls;
    reg.Reset();
  });
  cancel();
  EXPECT_EQ(calls, 1);
}

// Each case makes contexts with far deadlines and ends them early; it returns those it still holds.
TEST(ContextTest, ContextsEndedBeforeTheirDeadlineLeaveNothingQueued) {
  constexpr int kContexts = 1000;
  struct Case {
    const char* name;
    std::function<std::vector<Context>()> makeAndEnd;
  };
  const std::vector<Case> cases = {
      {"cancelled",
       [] {
         std::vector<Context> held;
         for (int i = 0; i < kContexts; ++i) {
           auto [c, cancel] = WithTimeout(Context::Background(), 1h);
           cancel();
           held.push_back(c);
         }
         return held;
       }},
      {"cancelled with their parent",
       [] {
         auto [parent, cancel] = WithCancel(Context::Background());
         std::vector<Context> held;
         for (int i = 0; i < kContexts; ++i) held.push_back(WithTimeout(parent, 1h).first);
         cancel();
         return held;
       }},
      {"dropped without being cancelled",
       [] {
         for (int i = 0; i < kContexts; ++i) auto [c, cancel] = WithTimeout(Context::Background(), 1h);
         return std::vector<Context>{};
       }},
      {"on the real clock, cancelled",
       [] {
         std::vector<Context> held;
         for (int i = 0; i < kContexts; ++i) {
           auto [c, cancel] = WithClockDeadline(Context::Background(), RealClockPtr(), RealClock().Now() + 1h, {});
           cancel();
           held.push_back(c);
         }
         return held;
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const size_t before = detail::QueuedDeadlinesForTest();
    const auto held = tc.makeAndEnd();
    EXPECT_LE(detail::QueuedDeadlinesForTest(), before);
    for (const auto& c : held) ASSERT_TRUE(Is(c.Err(), ErrCanceled));
  }
}

// Deadlines added in any order, one of them removed, fire earliest first. The removed one ends
// when it is cancelled, and a deadline that has passed before it is even added fires at once: so
// the order is fixed only when all were added before the first came due, as they are unless the
// machine stalls the test for a second (seen under the thread sanitizer on a loaded machine);
// otherwise each still fires once.
TEST(ContextTest, DeadlinesFireInTheirOrderAfterOthersAreRemoved) {
  const auto base = std::chrono::steady_clock::now() + 1s;
  std::mutex mu;
  std::vector<int> fired;
  std::vector<std::pair<Context, CancelFunc>> contexts;
  std::vector<Registration> regs;
  for (int ms : {30, 10, 15, 20}) {
    auto& [c, cancel] = contexts.emplace_back(WithDeadline(Context::Background(), base + std::chrono::milliseconds(ms)));
    regs.push_back(c.OnDone([&, ms] {
      std::lock_guard lock(mu);
      fired.push_back(ms);
    }));
  }
  const bool addedInTime = std::chrono::steady_clock::now() < base + 10ms;
  contexts[2].second();  // the 15 ms one ends early
  for (auto& [c, cancel] : contexts) c.WaitDone();
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(fired.begin(), fired.end(), 15), 1);
  std::erase(fired, 15);
  if (addedInTime) {
    EXPECT_EQ(fired, (std::vector<int>{10, 20, 30}));
  } else {
    std::sort(fired.begin(), fired.end());
    EXPECT_EQ(fired, (std::vector<int>{10, 20, 30})) << "each deadline fires once";
  }
}

TEST(ContextTest, ManyShortLivedChildrenDoNotAccumulate) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    auto [c, cc] = WithTimeout(parent, 1h);
    cc();
    auto v = WithValue(parent, kNumberKey, i);
  }
  // Cancelling the parent still reaches a live child.
  auto [live, liveCancel] = WithCancel(parent);
  cancel();
  EXPECT_TRUE(live.Done());
}

}  // namespace
}  // namespace tw::rt
