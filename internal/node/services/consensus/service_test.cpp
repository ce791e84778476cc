/*
 * Drives the consensus service against a fake engine and checks how it starts, becomes ready and
 * ends. ServiceRun runs the worker on its own thread with a captured log and a cancellable
 * context; a test fires the fake's synced signal, cancels the context or sets an error, then joins
 * the thread and checks the result and the log lines. The cases cover graceful shutdown with and
 * without readiness, and a failure in the sync, a watcher or the start of validating.
 */
#include "internal/node/services/consensus/service.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/platform/rt/signal.hpp"
#include "test/support/support.hpp"

namespace tw::services::consensus {
namespace {

using namespace std::chrono_literals;

template <class F>
bool Eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

// The engine's role: every worker runs until its context ends (then ends without error); each watcher reports itself
// running; readiness is the sync's signal and, on a validator, all eighteen watchers.
struct FakeEngine : Consensus {
  bool validator = true;
  rt::Signal synced;
  // Atomic because the watchers run at the same time in the group's workers while the test thread
  // reads.
  std::atomic<int> watching{0};
  rt::Error syncFails;          // Sync returns it at once
  rt::Error startValidating;    // what StartValidating returns
  std::atomic<int> startCalls{0};
  std::string failingWatcher;   // this watcher fails once running

  bool IsValidator() const override { return validator; }
  rt::Error StartValidating(const rt::Context&) override {
    ++startCalls;
    return startValidating;
  }
  rt::Error StartValidatingFrom(const rt::Context&, const eth::U256&) override { return {}; }
  rt::Error Sync(const rt::Context& ctx) override {
    // Returns without touching synced, so the readiness wait can only end through the cancelled
    // group context.
    if (syncFails) return syncFails;
    ctx.WaitDone();
    return {};
  }
  rt::Error WaitReady(const rt::Context& ctx) override {
    if (auto err = synced.Wait(ctx)) return err;
    // Eighteen is the number of TW_WATCH lines below and of watchers the service starts; the three
    // change together.
    while (validator && watching.load() < 18) {
      if (ctx.Done()) return ctx.Err();
      std::this_thread::sleep_for(1ms);
    }
    return {};
  }
  rt::Error Watch(const rt::Context& ctx, const char* name) {
    // Counted before the failure check, so a failing watcher also counts towards the eighteen.
    ++watching;
    if (failingWatcher == name) return rt::New("watcher failed");
    ctx.WaitDone();
    return {};
  }
// The stringised method name is what failingWatcher is compared with.
#define TW_WATCH(Name) \
  rt::Error Name(const rt::Context& ctx) override { return Watch(ctx, #Name); }
  TW_WATCH(WatchAppealStarted)
  TW_WATCH(WatchEpochAdvance)
  TW_WATCH(WatchEpochFinalize)
  TW_WATCH(WatchLeaderIdlenessProcessed)
  TW_WATCH(WatchNewTransaction)
  TW_WATCH(WatchSetEpochMinDuration)
  TW_WATCH(WatchTimeoutsSet)
  TW_WATCH(WatchTransactionAccepted)
  TW_WATCH(WatchTransactionActivated)
  TW_WATCH(WatchTransactionFinalized)
  TW_WATCH(WatchTransactionLeaderChanged)
  TW_WATCH(WatchTransactionLeaderRevealed)
  TW_WATCH(WatchTransactionLeaderRotated)
  TW_WATCH(WatchTransactionLeaderTimeout)
  TW_WATCH(WatchTransactionReceiptProposed)
  TW_WATCH(WatchTransactionUndetermined)
  TW_WATCH(WatchVoteCommitted)
  TW_WATCH(WatchVoteRevealed)
#undef TW_WATCH
};

struct ServiceRun {
  testsupport::CaptureLogger log;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::pair<rt::Context, rt::CancelFunc> ctx = rt::WithCancel(rt::Context::Background());
  // Written by the worker thread; read it only after the thread is joined.
  rt::Error result;
  std::thread t;

  void Start() {
    auto svc = *NewServiceProvider(log.CtxLogger(), engine);
    // The lambda owns svc, because the worker itself only points to the provider.
    t = std::thread([this, svc] { result = svc->ListenToContractEvents()(ctx.first); });
  }
  rt::Error Join() {
    t.join();
    return result;
  }
};

TEST(ConsensusServiceTest, ReadyThenGracefulShutdown) {
  struct Case {
    const char* name;
    bool validator;
    rt::Error startValidating;
    int wantWatchers;
    int wantStarts;
  };
  const std::vector<Case> cases = {
      {"full node runs the sync alone", false, {}, 0, 0},
      {"validator (upgrade mode: the start ends without error)", true, {}, 18, 1},
      {"validator started by the admin route first", true, tw::consensus::ErrAlreadyValidating, 18, 1},
  };
  for (const auto& c : cases) {
    ServiceRun r;
    r.engine->validator = c.validator;
    r.engine->startValidating = c.startValidating;
    r.Start();
    r.engine->synced.Fire();
    ASSERT_TRUE(r.log.Await("Successfully started", 10s)) << c.name;
    // Cancelling the run's context ends the fake sync and watchers without error, so finish takes
    // its no-error path to the graceful result.
    r.ctx.second();
    EXPECT_TRUE(rt::Is(r.Join(), threads::ErrStartGracefulShutdown)) << c.name;
    // Join has waited for the whole group, so the counters are final here.
    EXPECT_EQ(r.engine->watching.load(), c.wantWatchers) << c.name;
    EXPECT_EQ(r.engine->startCalls.load(), c.wantStarts) << c.name;
    EXPECT_EQ(r.log.Count("Validating already started"), c.startValidating ? 1u : 0u) << c.name;
    EXPECT_EQ(r.log.Count("Error in consensus service"), 0u) << c.name;
    EXPECT_EQ(r.log.Count("Stopped listening to contract events"), 1u) << c.name;
  }
}

TEST(ConsensusServiceTest, FailuresEndTheService) {
  struct Case {
    const char* name;
    std::function<void(FakeEngine&)> setup;
    bool synced;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sync fails before readiness", [](auto& e) { e.syncFails = rt::New("sync broke"); }, false, "sync broke"},
      {"watcher fails after readiness", [](auto& e) { e.failingWatcher = "WatchVoteRevealed"; }, true,
       "watcher failed"},
      {"start of validating fails", [](auto& e) { e.startValidating = rt::New("node is not a validator"); }, true,
       "node is not a validator"},
  };
  for (const auto& c : cases) {
    ServiceRun r;
    c.setup(*r.engine);
    // The sync case leaves readiness unsignalled, so the service must get out of WaitReady through
    // the failed group.
    if (c.synced) r.engine->synced.Fire();
    r.Start();
    auto err = r.Join();  // ends by itself: the node does not hang
    // An exact message match: the service returns the worker's error with no text wrapped around
    // it.
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(r.log.Count("Error in consensus service"), 1u) << c.name;
  }
}

TEST(ConsensusServiceTest, ShutdownBeforeReadiness) {
  ServiceRun r;
  r.Start();
  // All eighteen watchers run but synced never fires, so the service is sitting in WaitReady or
  // about to enter it when the context is cancelled.
  ASSERT_TRUE(Eventually([&] { return r.engine->watching.load() == 18; }));
  r.ctx.second();
  EXPECT_TRUE(rt::Is(r.Join(), threads::ErrStartGracefulShutdown));
  EXPECT_EQ(r.log.Count("Failed consensus service started"), 1u);
  EXPECT_EQ(r.log.Count("Successfully started"), 0u);
}

}  // namespace
}  // namespace tw::services::consensus
