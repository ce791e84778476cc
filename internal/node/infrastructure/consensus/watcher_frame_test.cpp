/*
 * Tests the watcher frame over a real broker, with the watcher on a thread of its own and its log
 * lines captured. Each test starts a watcher through the harness, which returns once the ready
 * signal has fired, then publishes or ends the run and checks the returned error and the log.
 * Between them the tests cover the three ends of the loop (stop, context, closed queue) and the
 * messages that never reach a handler.
 */
#include "internal/node/infrastructure/consensus/watcher_frame.hpp"

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/engine_fakes_test.hpp"
#include "internal/platform/threads/threads.hpp"
#include "test/support/support.hpp"

namespace tw::consensus {
namespace {

using namespace std::chrono_literals;
using logging::LogLevel;

struct Event {
  int n = 0;
};

// closedPhrase differs from name on purpose of the checks: an error text starting with
// "WatchSome:" can only have come from the phrase.
const WatcherRow kRow{
    .name = "WatchSomething",
    .topic = pubsub::Topic("tx-something"),
    .subscribed = "Subscribed to Something events.",
    .unsubscribed = "Unsubscribed from Something events.",
    .castFailure = "Failed to cast event to Something",
    .closedPhrase = "WatchSome",
    .readiness = 3,
    .contextEnd = ContextEnd::kPlain,
};

// One watcher over a real broker, run on its own thread.
struct Harness {
  // Declared before the broker and the future, so it is destroyed after them; both the broker and
  // the watcher thread log through it.
  testsupport::CaptureLogger log;
  std::shared_ptr<pubsub::Broker> broker;
  rt::Signal stop, ready;
  std::pair<rt::Context, rt::CancelCauseFunc> ctx = rt::WithCancelCause(rt::Context::Background());
  std::future<rt::Error> done;

  explicit Harness(pubsub::BrokerSettings bs = {}) {
    broker = pubsub::NewBroker(rt::Context::Background(), log.Logger(), bs);
  }
  // Cancels before waiting, so a test that stops at a failed ASSERT does not hang on a watcher
  // still in its loop. After Result has taken the future it is no longer valid, and there is
  // nothing left to wait for.
  ~Harness() {
    ctx.second(rt::ErrCanceled);
    if (done.valid()) done.wait();
  }
  WatcherEnv Env() { return {.logger = log.CtxLogger(), .broker = broker, .stop = stop, .ready = ready}; }

  // The row and handlers are captured by copy because the thread outlives this call. Waiting for
  // ready matters: an event published before the subscription could be missed. A failed ASSERT
  // here leaves Start only, not the test that called it.
  void Start(const WatcherRow& row, WatcherHandler<Event> h) {
    done = std::async(std::launch::async, [this, row, h] { return RunWatcher<Event>(ctx.first, row, Env(), h); });
    auto [wait, cancel] = rt::WithTimeout(rt::Context::Background(), 10s);
    ASSERT_FALSE(ready.Wait(wait));
    cancel();
  }
  // Can be called once per run, as get() empties the future.
  rt::Error Result() {
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    return done.get();
  }
};

TEST(WatcherFrameTest, StopWaitsForRunningTasksAndReturnsNoError) {
  Harness h;
  std::promise<void> release;
  // Shared, because two handler tasks wait on the same release.
  auto released = release.get_future().share();
  std::atomic<int> started{0}, finished{0};
  h.Start(kRow, {.handle = [&](const rt::Context&, std::shared_ptr<const Event>) {
                   ++started;
                   released.wait();
                   ++finished;
                 }});
  h.broker->Publish(kRow.topic, Event{1});
  h.broker->Publish(kRow.topic, Event{2});
  // Both handlers have started while neither can finish, which shows that the loop does not wait
  // for one event before it takes the next.
  ASSERT_TRUE(testing::Eventually([&] { return started == 2; }));
  h.stop.Fire();
  ASSERT_TRUE(h.log.Await("Stop signal received; initiating shutdown.", 10s));
  // The stop line is already logged, so the loop has ended; only the wait for the two held tasks
  // can keep the future open.
  EXPECT_EQ(h.done.wait_for(0ms), std::future_status::timeout) << "returned while tasks still ran";
  EXPECT_EQ(h.log.Count(kRow.unsubscribed), 0u);
  release.set_value();
  EXPECT_FALSE(h.Result());
  EXPECT_EQ(finished, 2);
  auto lines = h.log.Lines();
  ASSERT_FALSE(lines.empty());
  // The subscription ends after the tasks, so its line must be the last one of the whole run.
  EXPECT_EQ(lines.back().message, kRow.unsubscribed);
  EXPECT_EQ(lines.back().level, LogLevel::kInfo);
  EXPECT_EQ(lines.back().Get("watcher"), "WatchSomething");
  EXPECT_EQ(h.log.Count(kRow.subscribed), 1u);
}

TEST(WatcherFrameTest, ContextEndFollowsTheRow) {
  struct Case {
    std::string name;
    ContextEnd end;
    LogLevel plainLevel;
    bool shutdownCause;
    std::string line;
    LogLevel level;
    bool wantsError;
  };
  // The third row uses the graceful cause with kPlain and still expects an error: only
  // kShutdownAware looks at the cause.
  const std::vector<Case> cases{
      {"aware, graceful shutdown", ContextEnd::kShutdownAware, LogLevel::kDebug, true, "Shutting down",
       LogLevel::kDebug, false},
      {"aware, other cancel", ContextEnd::kShutdownAware, LogLevel::kDebug, false, "Context canceled unexpectedly",
       LogLevel::kError, true},
      {"plain at debug, graceful shutdown", ContextEnd::kPlain, LogLevel::kDebug, true,
       "Context canceled; initiating shutdown.", LogLevel::kDebug, true},
      {"plain at info", ContextEnd::kPlain, LogLevel::kInfo, false, "Context canceled; initiating shutdown.",
       LogLevel::kInfo, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto row = kRow;
    row.contextEnd = c.end;
    row.contextEndLevel = c.plainLevel;
    h.Start(row, {.handle = [](const rt::Context&, std::shared_ptr<const Event>) {}});
    // The second member of ctx is the cancel function. The shutdown cause is wrapped, so it has to
    // be recognised through the wrapping and not by equality.
    h.ctx.second(c.shutdownCause ? rt::Wrap("stopping", threads::ErrSignalShutdown) : rt::Error(rt::ErrCanceled));
    auto err = h.Result();
    EXPECT_EQ(static_cast<bool>(err), c.wantsError) << err.Message();
    if (c.wantsError) {
      // Holds for the shutdown cause as well, since the frame returns the context's error and not
      // its cause.
      EXPECT_TRUE(rt::Is(err, rt::ErrCanceled)) << err.Message();
    }
    auto lines = h.log.Find(c.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(h.log.Count(row.unsubscribed), 1u);
  }
}

TEST(WatcherFrameTest, ClosedQueueEndsWithTheRowsPhrase) {
  Harness h(pubsub::BrokerSettings{.shutdownCheckInterval = 1ms, .shutdownTimeout = 1ms});
  h.Start(kRow, {.handle = [](const rt::Context&, std::shared_ptr<const Event>) {}});
  h.broker->Shutdown();
  auto err = h.Result();
  EXPECT_TRUE(rt::Is(err, ErrChannelClosed));
  EXPECT_EQ(err.Message(), "WatchSome: channel closed");
  auto lines = h.log.Find("Channel closed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::kError);
}

TEST(WatcherFrameTest, ForeignRecordsAreSkippedAndAdmitDropsEvents) {
  Harness h;
  std::mutex mu;
  std::vector<int> handled;
  h.Start(kRow, {.handle =
                     [&](const rt::Context&, std::shared_ptr<const Event> ev) {
                       // The handler runs in a group task while the test thread polls the same
                       // vector through seen.
                       std::lock_guard lock(mu);
                       handled.push_back(ev->n);
                     },
                 .admit = [](const rt::Context&, const Event& ev) { return ev.n % 2 == 1; }});
  h.broker->Publish(kRow.topic, std::string("not an event"));
  h.broker->Publish(kRow.topic, Event{2});
  h.broker->Publish(kRow.topic, Event{3});
  auto cast = h.log.Await(kRow.castFailure, 10s);
  ASSERT_TRUE(cast);
  EXPECT_EQ(cast->level, LogLevel::kError);
  auto seen = [&] {
    std::lock_guard lock(mu);
    return handled;
  };
  ASSERT_TRUE(testing::Eventually([&] { return !seen().empty(); }));
  h.stop.Fire();
  EXPECT_FALSE(h.Result());
  // Neither the string nor event 2 left a trace, and the watcher went on past both to handle 3.
  EXPECT_EQ(seen(), std::vector<int>{3});
}

}  // namespace
}  // namespace tw::consensus
