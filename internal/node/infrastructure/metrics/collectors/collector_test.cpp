/*
 * Exercises the start, interval, stop and error rules of the base and composite collectors. The
 * base tests run a real collection loop: one moves a fake clock by hand and checks when the next
 * tick is due, another blocks a collection until Stop cancels it. The composite test uses
 * FakeCollector objects whose errors it sets between steps, then reads their call counts. Steps
 * within a test build on each other, so their order matters.
 */
#include "internal/node/infrastructure/metrics/collectors/collector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/node/infrastructure/metrics/collectors/fake_collector_test.hpp"
#include "test/support/support.hpp"

namespace tw::collectors {
namespace {

using namespace std::chrono_literals;

// Counts collections and lets the test wait for the n-th.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  // Runs inside the collection with its number, after the count has gone up and with mu released,
  // so it may take time or move the clock without blocking Count().
  std::function<void(int)> during;

  CollectMetrics Fn() {
    return [this](const rt::Context&) -> rt::Error {
      int k;
      {
        std::lock_guard lock(mu);
        k = ++n;
      }
      if (during) during(k);
      cv.notify_all();
      // Only the second collection fails; later ones succeed, which shows that the loop carries
      // on.
      return k == 2 ? rt::New("scrape failed") : rt::Error{};
    };
  }
  bool AwaitCount(int want) {
    std::unique_lock lock(mu);
    // The predicate is checked before waiting, so a collection that has already happened is not
    // missed. False means that 10 s of real time passed.
    return cv.wait_for(lock, 10s, [&] { return n >= want; });
  }
  int Count() {
    std::lock_guard lock(mu);
    return n;
  }
};

TEST(BaseCollector, CollectsAtOnceThenOnTheIntervalAndCatchesUpOnceAfterAnOverrun) {
  testsupport::CaptureLogger log;
  auto clock = std::make_shared<rt::FakeClock>();
  Counter counter;
  counter.during = [&](int k) {
    if (k == 3) clock->Advance(40s);  // this collection overruns the interval twice over
  };
  auto c = NewBaseCollector("node", log.CtxLogger(), 15s, counter.Fn(), clock);
  ASSERT_TRUE(c);
  auto start = clock->Now();
  ASSERT_FALSE((*c)->Start(rt::Context::Background()));
  ASSERT_TRUE(counter.AwaitCount(1));
  // The loop must be waiting on the fake clock before the test advances it, or the time could move
  // before the next tick is set.
  ASSERT_TRUE(clock->AwaitWaiters(1));
  EXPECT_EQ(clock->NextWaiter(), start + 15s);

  clock->Advance(15s);
  ASSERT_TRUE(counter.AwaitCount(2));
  ASSERT_TRUE(log.Await("failed to collect metrics", 10s));  // an error does not end the loop
  ASSERT_TRUE(clock->AwaitWaiters(1));
  EXPECT_EQ(clock->NextWaiter(), start + 30s);

  clock->Advance(15s);  // the third runs at 30 s and ends at 70 s: the tick of 45 s and 60 s gives one more at once
  ASSERT_TRUE(counter.AwaitCount(4));
  ASSERT_TRUE(clock->AwaitWaiters(1));
  // The loop is waiting again by now, so a count of 4 shows that the two missed ticks gave one
  // collection, not two.
  EXPECT_EQ(counter.Count(), 4);
  // Ticks stay on the grid laid at the start: after 70 s the next multiple of 15 s is 75 s, not 70
  // + 15 = 85 s.
  EXPECT_EQ(clock->NextWaiter(), start + 75s);

  EXPECT_EQ((*c)->Start(rt::Context::Background()).Message(), "node collector already started");
  EXPECT_TRUE((*c)->IsStarted());
  EXPECT_FALSE((*c)->Stop());
  EXPECT_FALSE((*c)->IsStarted());
  EXPECT_EQ(log.Count("collector stopped"), 1u);
  EXPECT_EQ((*c)->Stop().Message(), "node collector not started");
  EXPECT_EQ((*c)->CollectMetrics(rt::Context::Background()).Message(), "node collector is not running");

  // It starts again after a stop.
  ASSERT_FALSE((*c)->Start(rt::Context::Background()));
  ASSERT_TRUE(counter.AwaitCount(5));
  EXPECT_FALSE((*c)->CollectMetrics(rt::Context::Background()));
  EXPECT_FALSE((*c)->Stop());
}

TEST(BaseCollector, StopWaitsForTheCollectionInProgress) {
  testsupport::CaptureLogger log;
  std::atomic<bool> stopReturned{false};
  std::atomic<bool> entered{false};
  // Starts as true, so the final check fails if the collection never gets as far as storing what
  // it saw.
  std::atomic<bool> sawStopReturned{true};
  auto c = NewBaseCollector("zelkor", log.CtxLogger(), 1h, [&](const rt::Context& ctx) {
    entered = true;
    ctx.WaitDone();  // until Stop cancels
    sawStopReturned = stopReturned.load();
    return rt::Error{};
  });
  ASSERT_TRUE(c);
  ASSERT_FALSE((*c)->Start(rt::Context::Background()));
  while (!entered) std::this_thread::yield();
  std::thread stopper([&] {
    EXPECT_FALSE((*c)->Stop());
    stopReturned = true;
  });
  // Joining first makes sure that Stop has returned, and with it the collection whose result is
  // read next.
  stopper.join();
  EXPECT_FALSE(sawStopReturned);
}

TEST(BaseCollector, RefusesAnIntervalOfZeroOrLess) {
  testsupport::CaptureLogger log;
  for (rt::Duration interval : {rt::Duration::zero(), rt::Duration{-1s}}) {
    auto c = NewBaseCollector("webdriver", log.CtxLogger(), interval, [](const rt::Context&) { return rt::Error{}; });
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "webdriver collector interval must be positive");
  }
}

TEST(CompositeCollector, RollsBackAFailedStartAndReportsEveryFailedStop) {
  testsupport::CaptureLogger log;
  auto a = std::make_shared<FakeCollector>(), b = std::make_shared<FakeCollector>(), c = std::make_shared<FakeCollector>();
  b->startErr = rt::New("boom");
  auto comp = NewCompositeCollector("webdriver", log.CtxLogger(), {a, b, c});

  // The member at index 1 fails, so the one before it is started and then stopped again, and the
  // one after it is never started.
  auto err = comp->Start(rt::Context::Background());
  EXPECT_EQ(err.Message(), "failed to start collector 1: boom");
  EXPECT_EQ(a->starts, 1);
  EXPECT_EQ(a->stops, 1);
  EXPECT_EQ(c->starts, 0);
  EXPECT_EQ(comp->Stop().Message(), "webdriver not started");

  b->startErr = {};
  ASSERT_FALSE(comp->Start(rt::Context::Background()));
  EXPECT_EQ(comp->Start(rt::Context::Background()).Message(), "webdriver already started");

  a->collectErr = rt::New("x");
  EXPECT_EQ(comp->CollectMetrics(rt::Context::Background()).Message(), "collector 0: x");
  // The error of the first member does not keep the last from being collected.
  EXPECT_EQ(c->collects, 1);

  a->stopErr = rt::New("first");
  c->stopErr = rt::New("third");
  EXPECT_EQ(comp->Stop().Message(), "collector 0: first\ncollector 2: third");
  EXPECT_EQ(b->stops, 1);
  EXPECT_EQ(log.Count("failed to stop collector"), 2u);
  // One member did stop without error, yet this message is absent, so it is not logged for each
  // member.
  EXPECT_EQ(log.Count("collector stopped successfully"), 0u);
  EXPECT_EQ(comp->GetCollectors().size(), 3u);
}

}  // namespace
}  // namespace tw::collectors
