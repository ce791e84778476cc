/*
 * Exercises the consensus engine against fake contracts, client, router, broker, store and clock,
 * from construction to health tracking. Tests script the fakes' answers, drive the engine by
 * direct calls or published messages, then check its state, the fakes' call records and the
 * captured log lines. Work done on background tasks is awaited with Eventually, log_.Await or
 * AwaitWaiters, since its effects appear after the triggering call returns. Unless a test changes
 * them, the engine starts at head 100 with current epoch 7 and finalized epoch 6. Many expected
 * numbers sit on both sides of a limit, so changing a threshold in the engine should break a case
 * here.
 */
#include "internal/node/infrastructure/consensus/engine_fakes_test.hpp"

#include <future>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tw::consensus {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using tw::entities::HealthState;

// ---- construction, heads, epochs ----

TEST_F(EngineTest, ConstructionFailsOnEachRead) {
  struct Case {
    const char* name;
    std::function<void(EngineTest&)> breakIt;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"head", [](EngineTest& t) { t.client_->head = rt::New("down"); }, "get latest block number: down"},
      {"finalized", [](EngineTest& t) { t.contracts_->finalized = rt::New("down"); }, "get finalized epoch: down"},
      {"epoch", [](EngineTest& t) { t.contracts_->epoch = rt::New("down"); }, "get current epoch: down"},
  };
  for (const auto& c : cases) {
    // Fresh fakes for each case leave just the one scripted read broken, so the error text shows
    // which read failed.
    contracts_ = std::make_shared<FakeContracts>();
    client_ = std::make_shared<FakeClient>();
    c.breakIt(*this);
    auto e = Build();
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().Message(), c.text);
  }
  // The log is not cleared between cases, so a count of one also shows that the other two failures
  // did not write this line.
  EXPECT_EQ(log_.Count("Failed to get initial finalized epoch"), 1u);
  EXPECT_EQ(log_.Count("Failed to get initial epoch"), 1u);
}

TEST_F(EngineTest, ChainSubmitBuffer) {
  struct Case {
    std::string configured;
    Duration want;
  };
  // Empty, zero, negative and unparsable settings all fall back to 30 s; only a positive duration
  // such as 45s is taken as configured.
  for (const auto& c : std::vector<Case>{{"", 30s}, {"0s", 30s}, {"-5s", 30s}, {"soon", 30s}, {"45s", 45s}}) {
    auto e = Engine({.buffer = ParseChainSubmitBuffer(c.configured)});
    contracts::TransactionData d;
    // One round is needed because ZelkorTxDataFrom refuses data without rounds.
    d.RoundData.resize(1);
    // 100 s left: the budget is what remains before the buffer.
    auto [tctx, cancel] = rt::WithTimeout(ctx_, 100s);
    auto run = e->zelkorTxData(tctx, d, true /* leader: no leader data needed */);
    ASSERT_TRUE(run);
    // With the 30 s buffer the budget is 100 s - 30 s = 70000 ms, and with 45 s it is 55000 ms.
    // Some of the deadline has passed by the time the engine reads it, so the check accepts up to
    // 3 s less but never more.
    const auto want = std::chrono::duration_cast<std::chrono::milliseconds>(100s - c.want).count();
    EXPECT_LE(run->GasLimit.Int(), want) << c.configured;
    EXPECT_GT(run->GasLimit.Int(), want - 3000) << c.configured;
  }
}

TEST_F(EngineTest, HeadTrackingFollowsHeadsAndReorgsClearPrimed) {
  auto e = Engine();
  // A single false means the contracts ask for no priming, so the engine becomes primed without
  // sending a transaction.
  contracts_->needs = {false};
  ASSERT_TRUE(e->priming(ctx_));
  ASSERT_TRUE(e->IsPrimed());
  broker_->Publish(pubsub::kTopicNewHeader, Head(120, 5000));
  ASSERT_TRUE(Eventually([&] { return contracts_->heads.blockNumber.Get() == 120; }));
  EXPECT_EQ(contracts_->heads.timestampSeconds.Get(), 5000u);
  // The wrong payload type must be logged and skipped without ending the subscription; the valid
  // header after it proves that heads are still followed.
  broker_->Publish(pubsub::kTopicNewHeader, std::string("not a header"));
  broker_->Publish(pubsub::kTopicNewHeader, Head(120, 5001));
  ASSERT_TRUE(Eventually([&] { return contracts_->heads.timestampSeconds.Get() == 5001; }));
  EXPECT_EQ(log_.Count("Reorg detected, resetting primed state"), 0u);  // same number: no reorg
  EXPECT_TRUE(e->IsPrimed());
  EXPECT_EQ(log_.Count("Failed to convert ethtypes.Header."), 1u);

  // Going from 120 down to 110 is what counts as a reorg. The lower number is adopted as the
  // latest head, and primed is cleared so the validator has to check again.
  broker_->Publish(pubsub::kTopicNewHeader, Head(110, 5002));
  ASSERT_TRUE(Eventually([&] { return contracts_->heads.blockNumber.Get() == 110; }));
  EXPECT_EQ(e->getLatestBlockNumber(), 110u);
  EXPECT_FALSE(e->IsPrimed());
  auto line = log_.Find("Reorg detected, resetting primed state");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].Get("current"), "120");
  EXPECT_EQ(line[0].Get("new"), "110");
  e->Close();
  EXPECT_EQ(log_.Count("Unsubscribed from NewHeader events."), 1u);
}

TEST_F(EngineTest, EpochsOnlyGrow) {
  auto e = Engine();
  e->SetCurrentEpoch(5);
  e->SetCurrentEpoch(4);
  EXPECT_EQ(e->GetCurrentEpoch(), eth::U256(7));  // 7 from construction stays
  e->SetCurrentEpoch(9);
  EXPECT_EQ(e->GetCurrentEpoch(), eth::U256(9));
  log_.Clear();
  // 6 equals the finalized epoch already held, so nothing changes: the call returns false and logs
  // nothing. The step to 8 returns true.
  EXPECT_FALSE(e->SetCurrentFinalizedEpoch(6));
  EXPECT_EQ(log_.Count("Current finalized epoch updated"), 0u);
  EXPECT_TRUE(e->SetCurrentFinalizedEpoch(8));
  EXPECT_EQ(log_.Count("Current finalized epoch updated"), 1u);
}

// ---- starting to validate ----

TEST_F(EngineTest, StartValidating) {
  {
    auto full = Engine({.mode = "full"});
    EXPECT_EQ(full->StartValidatingFrom(ctx_, 5).Message(), "node is not a validator");
    EXPECT_TRUE(full->IsPrimed());  // a full node counts as primed
  }
  auto e = Engine({.upgrade = true});
  // Starting waits for the watchers, so they are all marked ready first; otherwise
  // StartValidatingFrom would block on the test's context.
  FireWatchers(*e);
  // Upgrade mode holds back only the automatic start: it returns no error and kicks nothing off.
  // The explicit StartValidatingFrom below still works in the same mode.
  EXPECT_FALSE(e->StartValidating(ctx_));
  EXPECT_EQ(log_.Count("Node is running in upgrade mode, skipping validation until further notice"), 1u);
  EXPECT_EQ(router_->kicks.load(), 0);
  ASSERT_FALSE(e->StartValidatingFrom(ctx_, 42));
  EXPECT_EQ(router_->from, 42u);
  // The refused second start must leave the router alone, so the kick count stays at 1 and the
  // logged block stays 42.
  EXPECT_EQ(e->StartValidatingFrom(ctx_, 43).Message(), "already validating");
  EXPECT_EQ(router_->kicks.load(), 1);
  EXPECT_EQ(log_.Find("Starting to validate from block").at(0).Get("from"), "42");
}

TEST_F(EngineTest, ConcurrentStartsOneWins) {
  auto e = Engine();
  FireWatchers(*e);
  // Eight threads race for a single claim. One gets it and seven are told that validation is
  // already under way, which holds only if checking and taking the claim is one atomic step.
  std::atomic<int> ok{0}, already{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      auto err = e->StartValidatingFrom(ctx_, 1);
      if (!err) ok++;
      if (err.Message() == "already validating") already++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(already.load(), 7);
  EXPECT_EQ(router_->kicks.load(), 1);
}

TEST_F(EngineTest, FailedKickOffReleasesTheClaim) {
  auto e = Engine();
  FireWatchers(*e);
  router_->fail = rt::New("event router is not running");
  auto err = e->StartValidatingFrom(ctx_, 1);
  EXPECT_EQ(err.Message(), "kick off event router: event router is not running");
  // If the failed start had kept its claim, this second call would answer "already validating"
  // instead of succeeding.
  router_->fail = {};
  EXPECT_FALSE(e->StartValidatingFrom(ctx_, 1));
}

TEST_F(EngineTest, PrimingOutlivesTheCallersContext) {
  // An admin request's context ends with its response; the priming retries go on.
  auto e = Engine();
  FireWatchers(*e);
  // The first priming attempt fails on this error, yet the start itself succeeds, because priming
  // is retried in the background.
  contracts_->needs = {rt::Error(rt::New("rpc down"))};
  auto [reqCtx, cancel] = rt::WithCancel(ctx_);
  ASSERT_FALSE(e->StartValidatingFrom(reqCtx, 1));
  cancel();
  contracts_->needs = {false};
  // The fake clock moves only when told to. Waiting until the retry sleeps on it ensures that the
  // 1 s advance wakes that sleep rather than passing before it begins.
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return e->IsPrimed(); }));
}

TEST_F(EngineTest, PrimedCheckRetriesEveryPeriod) {
  auto e = Engine();
  FireWatchers(*e);
  contracts_->needs = {false};
  ASSERT_FALSE(e->StartValidatingFrom(ctx_, 1));
  // Block 50 is below the starting head of 100, which makes it a reorg.
  broker_->Publish(pubsub::kTopicNewHeader, Head(50));  // a reorg clears primed
  ASSERT_TRUE(Eventually([&] { return !e->IsPrimed(); }));
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  // The periodic check is due after 30 minutes. It finds the validator unprimed, logs that, and
  // primes again without any outside call.
  clock_->Advance(30min);
  ASSERT_TRUE(log_.Await("Validator could not prime for current epoch. It will not validate until primed. Retrying prime.", 10s));
  ASSERT_TRUE(Eventually([&] { return e->IsPrimed(); }));
}

// The router is kicked off only once every watcher listens (the broker drops a message for a
// topic without a subscriber), and the wait ends with the caller's context.
TEST_F(EngineTest, KickOffWaitsForEveryWatcher) {
  auto e = Engine();
  // The bound i + 1 < kWatcherCount leaves out the last watcher, kWatchingSetEpochMinDuration,
  // which the test fires by itself later.
  for (size_t i = 0; i + 1 < kWatcherCount; ++i) e->WatcherReady(static_cast<Watcher>(i)).Fire();
  {
    auto [brief, cancel] = rt::WithTimeout(ctx_, 20ms);
    auto err = e->StartValidatingFrom(brief, 7);
    EXPECT_TRUE(rt::Is(err, rt::ErrDeadlineExceeded)) << err.Message();
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // wrapped cause free.
    EXPECT_EQ(err.Message().rfind("wait for consensus watchers: ", 0), 0u) << err.Message();
  }
  EXPECT_EQ(router_->kicks.load(), 0) << "one watcher does not listen yet";
  EXPECT_EQ(log_.Count("Starting to validate from block"), 0u);

  // The failed wait released the claim; a start that outlasts the last watcher's subscription
  // kicks the router off once it listens.
  auto started = std::async(std::launch::async, [&] { return e->StartValidatingFrom(ctx_, 8); });
  EXPECT_EQ(router_->kicks.load(), 0);
  e->WatcherReady(kWatchingSetEpochMinDuration).Fire();
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(started.get());
  EXPECT_EQ(router_->kicks.load(), 1);
  EXPECT_EQ(router_->from, 8u);
}

// ---- readiness ----

TEST_F(EngineTest, WaitReady) {
  // A full node's readiness depends on sync alone: no watcher is fired for it, and WaitReady still
  // succeeds once it is marked synced.
  auto full = Engine({.mode = "full"});
  {
    auto [c, cancel] = rt::WithTimeout(ctx_, 20ms);
    EXPECT_TRUE(rt::Is(full->WaitReady(c), rt::ErrDeadlineExceeded));
  }
  full->MarkSynced();
  // Marking twice must be harmless, as the synced mark is a one-time event.
  full->MarkSynced();
  EXPECT_FALSE(full->WaitReady(ctx_));

  auto v = Engine();
  // A validator needs both conditions. Sync is already marked here, so the time-out below can only
  // come from the missing watcher.
  v->MarkSynced();
  for (size_t i = 0; i + 1 < kWatcherCount; ++i) v->WatcherReady(static_cast<Watcher>(i)).Fire();
  {
    auto [c, cancel] = rt::WithTimeout(ctx_, 20ms);
    EXPECT_TRUE(rt::Is(v->WaitReady(c), rt::ErrDeadlineExceeded));  // one watcher missing
  }
  v->WatcherReady(kWatchingSetEpochMinDuration).Fire();
  EXPECT_FALSE(v->WaitReady(ctx_));
  EXPECT_GE(log_.Count("All consensus watchers are ready"), 2u);
}

// ---- priming ----

TEST_F(EngineTest, Priming) {
  struct Case {
    const char* name;
    uint64_t epoch, finalized;
    // The scripted answers to "does the validator need priming", in the order the engine asks.
    // With {true, false} the first leads to a prime transaction and the second confirms that it
    // took; {true, true} leaves the validator unprimed and gives an error.
    std::deque<rt::Result<bool>> needs;
    bool primedBefore;
    int wantPrimes;
    bool wantPrimed;
    std::string wantErr;
  };
  // Priming for epoch 7 sends a transaction only when epoch 6 is finalized. With finalized at 5
  // nothing is sent even though priming is needed, and the engine still counts as primed.
  const std::vector<Case> cases = {
      {"needs priming, previous finalized", 7, 6, {true, false}, false, 1, true, ""},
      {"previous not finalized", 7, 5, {true}, false, 0, true, ""},
      {"already primed", 7, 6, {false}, false, 0, true, ""},
      {"prime did not take", 7, 6, {true, true}, false, 1, false, "validator still needs priming"},
      {"missed prime", 7, 6, {true, false}, true, 1, true, ""},
  };
  for (const auto& c : cases) {
    contracts_ = std::make_shared<FakeContracts>();
    contracts_->epoch = eth::U256(c.epoch);
    contracts_->finalized = eth::U256(c.finalized);
    auto e = Engine();
    // Priming once with "not needed" sets the primed state, so a later "needed" for the same epoch
    // contradicts it and is reported as a missed prime.
    if (c.primedBefore) {
      contracts_->needs = {false};
      ASSERT_TRUE(e->priming(ctx_));
    }
    contracts_->needs = c.needs;
    // Clearing here drops the lines of the preparatory priming, so the first line left belongs to
    // the call under test.
    log_.Clear();
    auto got = e->priming(ctx_);
    EXPECT_EQ(got.has_value(), c.wantErr.empty()) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.name;
    }
    EXPECT_EQ(contracts_->primes, c.wantPrimes) << c.name;
    EXPECT_EQ(e->IsPrimed(), c.wantPrimed) << c.name;
    const auto lines = log_.Lines();
    const bool missed = !lines.empty() && lines[0].message.starts_with("Missed prime detected");
    EXPECT_EQ(missed, c.primedBefore) << c.name;
  }
}

TEST_F(EngineTest, PrimeLogsAndRetriesInTheBackground) {
  auto e = Engine();
  contracts_->needs = {true};
  contracts_->prime = rt::Error(rt::New("nonce too low"));
  e->Prime(ctx_);
  auto failed = log_.Find("Failed to prime validator");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].level, logging::LogLevel::kError);
  EXPECT_EQ(log_.Count("Validator will continue trying to prime. Mean while the node will not validating until primed, but syncing"), 1u);
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  // The count is taken while the retry sleeps on the fake clock, so no background attempt can
  // change it before the comparison.
  const int before = contracts_->primes;
  e->Prime(ctx_);  // a retry is under way: nothing happens
  EXPECT_EQ(contracts_->primes, before);
  contracts_->prime = eth::Transaction{};
  // From here the transaction goes through and the follow-up check reports no more need, so the
  // next retry, 1 s later, succeeds.
  contracts_->needs = {true, false};
  clock_->Advance(1s);
  ASSERT_TRUE(log_.Await("Primed for epoch", 10s));
  EXPECT_EQ(log_.Find("Primed for epoch").at(0).Get("epoch"), "7");
  EXPECT_TRUE(e->IsPrimed());
}

// A Prime call while a priming runs is not lost: the running one may have read the epoch
// before the call's reason (here the finalized epoch moving on), so it goes once more.
TEST_F(EngineTest, APrimeCallDuringAPrimingMakesItGoOnceMore) {
  contracts_->needs = {false, true, false};  // epoch 7 primed already; epoch 8 needs it
  auto e = Engine();
  bool once = false;
  contracts_->onNeeds = [&] {
    // The hook runs on each needs read but acts only on the first; without this guard the later
    // reads would request yet another round.
    if (std::exchange(once, true)) return;
    e->SetCurrentEpoch(8);
    ASSERT_TRUE(e->SetCurrentFinalizedEpoch(7));
    e->Prime(ctx_);  // returns at once: the first priming is under way
  };
  e->Prime(ctx_);
  std::vector<std::string> primed;
  for (const auto& l : log_.Find("Primed for epoch")) primed.push_back(*l.Get("epoch"));
  // The first pass reads epoch 7, needs nothing and logs it. The repeat reads epoch 8, sends the
  // single prime and reads 8 again to confirm, which gives the epochs 7, 8, 8 below.
  EXPECT_EQ(primed, (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(contracts_->primes, 1);
  EXPECT_EQ(contracts_->needsEpochs, (std::vector<eth::U256>{7, 8, 8}));
  EXPECT_TRUE(e->IsPrimed());
  // Ended: the next call primes again.
  contracts_->onNeeds = nullptr;
  e->Prime(ctx_);
  EXPECT_EQ(log_.Count("Primed for epoch"), 3u);
}

TEST_F(EngineTest, BanDetails) {
  auto e = Engine();
  contracts_->ban = tw::entities::BanDetails{.IsBanned = true, .UntilEpoch = 9, .IsPermanent = false};
  ASSERT_TRUE(e->GetBanDetails(ctx_));
  EXPECT_EQ(e->GetBanDetails(ctx_)->UntilEpoch, 9u);
  // Failures are passed to the caller and logged, not hidden behind the details read earlier.
  contracts_->ban = rt::New("down");
  EXPECT_FALSE(e->GetBanDetails(ctx_));
  EXPECT_EQ(log_.Count("Failed to get validator ban details"), 1u);
}

// ---- health ----

TEST_F(EngineTest, HealthEvaluation) {
  struct Step {
    // How far the node is behind the head, and its last synced block. The second matters for
    // progress: an unchanged value over time means that sync is stuck.
    uint64_t behind, synced;
    Duration at;  // since the start
    HealthState want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // The permit counts the engine is expected to send to the fake, in order. Steps that change no
    // permits add nothing, and zero configured permits means no call at all.
    std::vector<int> wantPermits;
    int permits = 8;
  };
  const auto t0 = clock_->Now();
  // A lag of 50 is first seen at 1 s, so at 30 s it has lasted 29 s and is tolerated, while at 31
  // s it reaches 30 s and degrades the node. A lag of 101 skips that wait and drops the permits
  // from 8 to 2 at once. Being 10001 behind is hopeless even though the synced block moved from 1
  // to 2. After a hopeless state, recovery passes through catching up, so two evaluations at the
  // head are needed to become synced.
  const std::vector<Case> cases = {
      {"first evaluation at the head", {{0, 100, 0s, HealthState::kSynced}}, {8}},
      {"no permits configured", {{0, 100, 0s, HealthState::kSynced}}, {}, 0},
      {"short lag stays synced, sustained lag degrades",
       {{0, 100, 0s, HealthState::kSynced}, {50, 100, 1s, HealthState::kSynced}, {50, 100, 30s, HealthState::kSynced},
        {50, 100, 31s, HealthState::kDegraded}},
       {8}},
      {"far behind", {{0, 100, 0s, HealthState::kSynced}, {101, 100, 1s, HealthState::kCatchingUp}}, {8, 2}},
      {"hopeless threshold", {{10000, 1, 0s, HealthState::kCatchingUp}, {10001, 2, 1s, HealthState::kHopelesslyBehind}}, {}},
      {"no progress for 299 s stays",
       {{500, 10, 0s, HealthState::kCatchingUp}, {500, 10, 299s, HealthState::kCatchingUp}}, {}},
      {"no progress for 300 s",
       {{500, 10, 0s, HealthState::kCatchingUp}, {500, 10, 300s, HealthState::kHopelesslyBehind},
        {0, 20, 301s, HealthState::kCatchingUp}, {0, 20, 302s, HealthState::kSynced}},
       {8}},
  };
  for (const auto& c : cases) {
    // A new fake per case starts with an empty call list, so the permits recorded belong to this
    // case alone.
    zelkor_ = std::make_shared<FakeZelkor>();
    auto e = Engine({.permits = c.permits});
    for (const auto& s : c.steps) {
      // Time is passed in as an argument, so each step places itself relative to t0 without moving
      // the fake clock.
      e->evaluateHealth(ctx_, s.behind, s.synced, t0 + s.at);
      EXPECT_EQ(e->GetHealthState(), s.want) << c.name << " at " << s.at.count();
    }
    EXPECT_EQ(zelkor_->calls, c.wantPermits) << c.name;
  }
  auto e = Engine();
  e->evaluateHealth(ctx_, 0, 1, t0);
  // The engine starts out catching up, so the first evaluation at the head already counts as one
  // transition.
  EXPECT_EQ(e->HealthTransitions(HealthState::kCatchingUp, HealthState::kSynced), 1u);
  auto line = log_.Find("node health state transition");
  ASSERT_FALSE(line.empty());
  // The log still holds transitions from the cases above; the last line is the one from this
  // engine.
  EXPECT_EQ(line.back().Get("reason"), "blocks_behind reached 0");
}

TEST_F(EngineTest, ForcedStatesAndDutyGating) {
  auto e = Engine();
  e->setHealthState(ctx_, HealthState::kHopelesslyBehind, "test");
  log_.Clear();
  // A hopeless node may not go straight to degraded: the request is logged as illegal and the
  // state stays as it was.
  e->setHealthState(ctx_, HealthState::kDegraded, "test");
  EXPECT_EQ(log_.Count("illegal health state transition"), 1u);
  EXPECT_EQ(e->GetHealthState(), HealthState::kHopelesslyBehind);

  auto g = Engine();
  g->evaluateHealth(ctx_, 0, 100, clock_->Now());
  zelkor_->calls.clear();
  struct Case {
    uint64_t synced;
    HealthState want;
  };
  // With the head at 100, a synced block of 80 is 20 behind and keeps its duties, while 79 is 21
  // behind and forces the node into catching up.
  for (const auto& c : std::vector<Case>{{80, HealthState::kSynced}, {79, HealthState::kCatchingUp}}) {
    store_->marks = {c.synced};  // the head is 100
    g->disableDutiesIfBehind(ctx_);
    EXPECT_EQ(g->GetHealthState(), c.want) << c.synced;
  }
  EXPECT_TRUE(zelkor_->calls.empty());  // a forced state leaves the permits alone
  // An unreadable mark is reported as block 0, which makes the whole head of 100 count as lag.
  store_->marks = {rt::Error(rt::New("unreadable"))};
  EXPECT_EQ(g->GetSyncDetails().SyncedBlockNumber, 0u);
  EXPECT_EQ(g->GetSyncDetails().BlocksBehind, 100u);
}

TEST_F(EngineTest, WaitForSyncToBlock) {
  auto e = Engine();
  store_->marks = {uint64_t{10}};
  EXPECT_FALSE(e->waitForSyncToBlock(ctx_, 10));  // already there: no subscription

  // The block is committed (and published) between the first read and the subscription.
  store_->marks = {uint64_t{9}, uint64_t{10}};
  EXPECT_FALSE(e->waitForSyncToBlock(ctx_, 10));

  store_->marks = {uint64_t{0}};
  // Earlier waits have also counted reads. Starting from zero makes "two reads" mean that this
  // wait has subscribed; a message published sooner would be dropped.
  store_->reads = 0;
  std::thread publisher([&] {
    // The second read comes after the subscription.
    ASSERT_TRUE(Eventually([&] { return store_->reads.load() >= 2; }));
    // A payload of the wrong type and a block below the target must both leave the wait running;
    // only 12 ends it.
    broker_->Publish(pubsub::kTopicZelkorSyncedBlock, std::string("x"));
    broker_->Publish(pubsub::kTopicZelkorSyncedBlock, uint64_t{11});
    broker_->Publish(pubsub::kTopicZelkorSyncedBlock, uint64_t{12});
  });
  auto [c, cancel] = rt::WithTimeout(ctx_, 10s);
  EXPECT_FALSE(e->waitForSyncToBlock(c, 12));
  publisher.join();

  // A run of empty blocks is published once, as its last block: a later block ends the wait.
  store_->marks = {uint64_t{0}};
  store_->reads = 0;
  std::thread runEnd([&] {
    ASSERT_TRUE(Eventually([&] { return store_->reads.load() >= 2; }));
    // Block 20 is never published itself, so the wait must accept 25 as proof that 20 is synced.
    broker_->Publish(pubsub::kTopicZelkorSyncedBlock, uint64_t{25});
  });
  EXPECT_FALSE(e->waitForSyncToBlock(c, 20));
  runEnd.join();
  auto [short_, cancel2] = rt::WithTimeout(ctx_, 10ms);
  EXPECT_TRUE(rt::Is(e->waitForSyncToBlock(short_, 100), rt::ErrDeadlineExceeded));
}

}  // namespace
}  // namespace tw::consensus
