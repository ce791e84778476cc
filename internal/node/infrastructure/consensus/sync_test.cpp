// The state sync pipeline on a fake clock with a scripted batch producer: targets, the gate
// and its breaker, restarts and their pacing, stalls, progress and the health wait.

#include "internal/node/infrastructure/consensus/sync_fixture_test.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tw::consensus::synctest {
namespace {

TEST(SyncBreaker, HoldersKeepItShutUntilTheLastRelease) {
  struct Step {
    char op;  // '+' acquire, '-' release
    int count;
    bool opened, closed;  // of the period that was current before the step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"one holder", {{'+', 1, true, false}, {'-', 0, true, true}}},
      {"release without a holder", {{'-', 0, false, false}, {'+', 1, true, false}}},
      {"two recoveries", {{'+', 1, true, false}, {'+', 2, true, false}, {'-', 1, true, false}, {'-', 0, true, true}}},
  };
  for (const auto& c : cases) {
    SyncCircuitBreaker b;
    for (const auto& s : c.steps) {
      auto [opened, closed] = b.Period();
      s.op == '+' ? b.acquireOpen() : b.releaseOpen();
      EXPECT_EQ(b.OpenCount(), s.count) << c.name;
      EXPECT_EQ(opened.Fired(), s.opened) << c.name;
      EXPECT_EQ(closed.Fired(), s.closed) << c.name;
    }
    // A closed period is followed by a fresh one.
    EXPECT_EQ(b.StartCh().Fired(), b.OpenCount() > 0) << c.name;
    EXPECT_FALSE(b.DoneCh().Fired()) << c.name;
  }
}


TEST(SyncBackoff, DoublesFromOneMinuteToTenAtTheSameStartBlock) {
  SameBlockRestartDetector d;
  struct Case {
    uint64_t start;
    Duration want;
  };
  const std::vector<Case> cases = {{5, 60s}, {5, 120s}, {5, 240s}, {5, 480s}, {5, 600s}, {5, 600s}, {5, 600s},
                                   {9, 60s}, {9, 120s}};
  for (const auto& c : cases) {
    EXPECT_EQ(nextSyncRestartBackoff(d.observe(c.start), 60s, 600s), c.want) << c.start;
  }
}


TEST(SyncTargets, CatchingUpKeepsOnlyTheNewestTarget) {
  testsupport::CaptureLogger log;
  struct Case {
    const char* name;
    bool synced;
    size_t queued, capacity;
    size_t wantDropped, wantQueued;
  };
  const std::vector<Case> cases = {
      {"catching up with five queued", false, 5, 1000, 5, 1},
      {"catching up, empty queue", false, 0, 1000, 0, 1},
      {"synced, room left", true, 5, 1000, 0, 6},
      {"synced, queue full", true, 3, 3, 3, 1},
  };
  for (const auto& c : cases) {
    rt::Chan<SyncTarget> q(c.capacity);
    for (size_t i = 0; i < c.queued; ++i) ASSERT_TRUE(q.TrySend({.BlockNumber = 10 + i}));
    const size_t before = log.Count("Coalesced sync targets; filter behind");
    EXPECT_EQ(publishSyncTarget(rt::Context::Background(), log.CtxLogger(), q, c.synced, {.BlockNumber = 99}),
              c.wantDropped)
        << c.name;
    EXPECT_EQ(q.Len(), c.wantQueued) << c.name;
    std::optional<SyncTarget> last;
    while (auto t = q.TryRecv()) last = t;
    ASSERT_TRUE(last) << c.name;
    EXPECT_EQ(last->BlockNumber, 99u) << c.name;
    auto lines = log.Find("Coalesced sync targets; filter behind");
    ASSERT_EQ(lines.size(), before + (c.wantDropped > 0 ? 1 : 0)) << c.name;
    if (c.wantDropped > 0) {
      EXPECT_EQ(lines.back().Get("droppedTargets"), std::to_string(c.wantDropped)) << c.name;
      EXPECT_EQ(lines.back().Get("keptBlockNumber"), "99") << c.name;
    }
  }
}


TEST(SyncGate, HeldTargetsPassOnlyTheNewestOnceBothHoldersRelease) {
  auto ctx = rt::Context::Background();
  SyncCircuitBreaker b;
  rt::Chan<SyncTarget> targets(1000), gated(rt::kUnbuffered);
  auto group = threads::NewGroup(ctx);
  group.Go([&](const rt::Context& c) { return runSyncGate(c, b, targets, gated); });

  // Open: every target passes.
  ASSERT_TRUE(targets.TrySend({.BlockNumber = 1}));
  auto first = gated.Recv(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->BlockNumber, 1u);

  RecoveryStart(&b);  // a recovery
  RecoveryStart(&b);  // and one of a duty run
  for (uint64_t n : {2, 3, 4}) ASSERT_TRUE(targets.TrySend({.BlockNumber = n}));
  ASSERT_TRUE(Soon([&] { return targets.Len() == 0; }));  // the gate took them all
  RecoveryDone(&b);
  EXPECT_FALSE(gated.TryRecv());  // the other recovery still holds it
  RecoveryDone(&b);
  auto newest = gated.Recv(ctx);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->BlockNumber, 4u);
  // 2 and 3 never pass: the next target is the next one handed over.
  ASSERT_TRUE(targets.TrySend({.BlockNumber = 5}));
  auto next = gated.Recv(ctx);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->BlockNumber, 5u);
  b.releaseOpen();  // no holder: nothing changes
  EXPECT_EQ(b.OpenCount(), 0);

  targets.Close();
  EXPECT_FALSE(group.Wait());
  EXPECT_TRUE(gated.Closed());
}


TEST(SyncGate, EndedTargetsWhileHeldReturnOnReleaseOrCancellation) {
  for (bool cancel : {false, true}) {
    auto [ctx, stop] = rt::WithCancel(rt::Context::Background());
    SyncCircuitBreaker b;
    rt::Chan<SyncTarget> targets(1000), gated(rt::kUnbuffered);
    auto group = threads::NewGroup(ctx);
    RecoveryStart(&b);
    group.Go([&](const rt::Context& c) { return runSyncGate(c, b, targets, gated); });
    ASSERT_TRUE(targets.TrySend({.BlockNumber = 8}));
    targets.Close();
    ASSERT_TRUE(Soon([&] { return targets.Len() == 0; }));
    EXPECT_FALSE(gated.Closed()) << cancel;  // still waiting for the release
    if (cancel) {
      stop();
      EXPECT_TRUE(rt::Is(group.Wait(), rt::ErrCanceled));
      EXPECT_FALSE(gated.TryRecv());
    } else {
      RecoveryDone(&b);
      auto kept = gated.Recv(ctx);
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->BlockNumber, 8u);
      EXPECT_FALSE(group.Wait());
    }
    EXPECT_TRUE(gated.Closed()) << cancel;
  }
}




// What the applier takes for one commit from a queue of waiting batches: a run of batches
// without transactions is folded into its last (finalized ids and appeals apply nothing of
// their own), and a batch with transactions ends the run and is applied on its own.
TEST(SyncBatches, ARunOfEmptyBatchesIsAppliedAsItsLast) {
  struct Case {
    const char* name;
    SyncBatch first;
    std::vector<SyncBatch> waiting;
    size_t limit;
    uint64_t wantApplied;
    std::optional<uint64_t> wantNext;  // the batch with transactions taken from the queue
    size_t wantLeft;
  };
  SyncBatch finalized = Batch(4);
  finalized.FinalizedTxIDs = {TxID::FromBytes(Tx(9).Id.bytes)};
  SyncBatch appealed = Batch(5);
  appealed.SuccessfulAppealsTxIDs = {TxID::FromBytes(Tx(8).Id.bytes)};
  const std::vector<Case> cases = {
      {"nothing waiting", Batch(1), {}, 1000, 1, std::nullopt, 0},
      {"empty batches waiting", Batch(1), {Batch(2), Batch(3)}, 1000, 3, std::nullopt, 0},
      {"finalized ids and appeals fold too", Batch(3), {finalized, appealed}, 1000, 5, std::nullopt, 0},
      {"a block with a transaction ends the run", Batch(1), {Batch(2), Batch(3, {Tx(1)}), Batch(4)}, 1000, 2, 3, 1},
      {"a batch with transactions is never folded", Batch(1, {Tx(1)}), {Batch(2), Batch(3)}, 1000, 1, std::nullopt, 2},
      {"at most limit batches are taken", Batch(1), {Batch(2), Batch(3), Batch(4)}, 2, 3, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    rt::Chan<SyncBatch> queue(10);
    for (const auto& b : c.waiting) ASSERT_TRUE(queue.TrySend(b)) << c.name;
    SyncBatch batch = c.first;
    auto next = foldEmptyBatches(queue, batch, c.limit);
    EXPECT_EQ(batch.BlockNumber, c.wantApplied) << c.name;
    EXPECT_EQ(next ? std::optional(next->BlockNumber) : std::nullopt, c.wantNext) << c.name;
    EXPECT_EQ(queue.Len(), c.wantLeft) << c.name;
  }
}

// A producer that sends empty batches for the blocks from start up to upTo, then only reads
// targets, keeping them in seen.
auto Reading(std::shared_ptr<rt::Chan<SyncTarget>> seen, uint64_t upTo = 0) {
  return [seen, upTo](const rt::Context& ctx, uint64_t start, rt::Chan<SyncTarget> targets,
                      rt::Chan<SyncBatch> batches) -> rt::Error {
    for (uint64_t b = start; b <= upTo; ++b) TW_RETURN_IF_ERROR(batches.Send(ctx, Batch(b)));
    for (;;) {
      auto t = targets.Recv(ctx);
      if (!t) return rt::Is(t.error(), rt::ErrClosed) ? rt::Error{} : t.error();
      (void)seen->TrySend(*t);
    }
  };
}


TEST_F(SyncTest, FirstRunStartsAfterTheMarkOrTheGenesis) {
  UseFakeMarks();
  struct Case {
    const char* name;
    std::optional<uint64_t> mark;
    rt::Result<eth::U256> genesis;
    uint64_t wantStart;
  };
  const std::vector<Case> cases = {
      {"no mark, genesis unreadable", std::nullopt, rt::Error(rt::New("down")), 1},
      {"no mark, genesis 40", std::nullopt, eth::U256(40), 41},
      {"mark 7", 7, eth::U256(40), 8},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<FakeStore>();
    store->marks = {c.mark ? rt::Result<uint64_t>(*c.mark) : rt::Result<uint64_t>(rt::Error(db::ErrRollupSyncDataNotFound))};
    auto contracts = std::make_shared<FakeContracts>();
    contracts->genesis = c.genesis;
    ScriptedFilter filter;
    contracts->filter = filter;
    rt::Signal stop;
    client_->head = c.wantStart;  // the chain made one block since
    auto e = NewConsensus(ctx_, log_.CtxLogger(), client_, contracts, wallet_, nullptr, zelkor_, store,
                          std::make_shared<TransactionTable>(), broker_, "full", false, stop, router_, 8, 2, {},
                          ConsensusSettings{.clock = clock_});
    ASSERT_TRUE(e);
    Task run(ctx_, [&](const rt::Context& c2) { return (*e)->Sync(c2); });
    auto first = filter.seen->Recv(ctx_);
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(first->BlockNumber, c.wantStart) << c.name;
    EXPECT_FALSE(first->Header.has_value()) << c.name;
    stop.Fire();
    EXPECT_FALSE(run.Wait()) << c.name;
    EXPECT_EQ(contracts->filterStarts, std::vector<uint64_t>{c.wantStart}) << c.name;
    EXPECT_EQ(store->SyncedBlockNumber(), c.wantStart) << c.name;  // the first target's own block, and none before
    (*e)->Close();
  }
  EXPECT_EQ(log_.Count("Failed to get genesis block number, starting from 0"), 1u);
  EXPECT_EQ(log_.Count("No synced data found, fetching contract genesis"), 2u);
}


TEST_F(SyncTest, FailedRunsBackOffPerStartBlock) {
  UseFakeMarks();
  contracts_->filter = ScriptedFilter{.fail = rt::New("range read failed")};
  fakeMarks().marks = {uint64_t{4}};
  auto e = Start();
  Task run(ctx_, [&](const rt::Context& c) { return e->Sync(c); });
  const std::vector<std::pair<uint64_t, std::string>> want = {{5, "1m0s"},  {5, "2m0s"},  {5, "4m0s"}, {5, "8m0s"},
                                                              {5, "10m0s"}, {5, "10m0s"}, {8, "1m0s"}};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(Soon([&] { return log_.Count("Sync pipeline failed; retrying with backoff") == i + 1; })) << i;
    auto line = log_.Find("Sync pipeline failed; retrying with backoff")[i];
    EXPECT_EQ(line.Get("startBlock"), std::to_string(want[i].first)) << i;
    EXPECT_EQ(line.Get("nextRetryIn"), want[i].second) << i;
    EXPECT_EQ(line.Get("consecutiveFailures"), std::to_string(i < 6 ? i + 1 : 1)) << i;
    EXPECT_EQ(line.Get("error"), "range read failed") << i;
    const auto backoff = *utils::ParseDuration(want[i].second);
    ASSERT_TRUE(ArmedIn(backoff)) << i;
    // The sixth failure reads a newer mark: the next run starts at another block.
    if (i == 4) {
      std::lock_guard lock(fakeMarks().mu);
      fakeMarks().marks = {uint64_t{7}};
    }
    clock_->Advance(backoff - 1s);
    EXPECT_EQ(contracts_->filterCalls.load(), static_cast<int>(i + 1)) << "restarted early";
    clock_->Advance(1s);
  }
  EXPECT_EQ(e->GetHealthState(), HealthState::kCatchingUp);
  stop_.Fire();
  EXPECT_FALSE(run.Wait());
}


TEST_F(SyncTest, HowARunEnds) {
  UseFakeMarks();
  struct Case {
    const char* name;
    std::function<void(SyncTest&, const rt::CancelCauseFunc&)> end;
    bool wantError;        // Sync's own result
    bool wantBackoff;      // the run failed and the worker backs off
  };
  const std::vector<Case> cases = {
      {"stop signal", [](SyncTest& t, auto&) { t.stop_.Fire(); }, false, false},
      {"shutdown", [](SyncTest&, auto& cancel) { cancel(threads::ErrSignalShutdown); }, false, false},
      {"cancelled", [](SyncTest&, auto& cancel) { cancel(rt::New("other")); }, true, false},
      {"non-header item",
       [](SyncTest& t, auto&) { t.broker_->Publish(pubsub::kTopicNewHeader, std::string("no header")); }, false, true},
  };
  for (const auto& c : cases) {
    stop_ = rt::Signal();
    auto e = Start();
    contracts_->filter = ScriptedFilter{};
    auto [ctx, cancel] = rt::WithCancelCause(ctx_);
    const size_t failed = log_.Count("Sync pipeline failed; retrying with backoff");
    Task run(ctx, [&](const rt::Context& c2) { return e->Sync(c2); });
    ASSERT_TRUE(ArmedIn(10s)) << c.name;  // the header task ticks
    c.end(*this, cancel);
    if (c.wantBackoff) {
      ASSERT_TRUE(Soon([&] { return log_.Count("Sync pipeline failed; retrying with backoff") == failed + 1; }));
      EXPECT_TRUE(log_.Find("Sync pipeline failed; retrying with backoff").back().Get("error")->ends_with(
          "received non-header event in sync"));
      EXPECT_EQ(log_.Count("Received non-header event in sync"), 1u);
      stop_.Fire();  // ends the back-off
    }
    auto err = run.Wait();
    EXPECT_EQ(static_cast<bool>(err), c.wantError) << c.name << ": " << err.Message();
    e->Close();
  }
  EXPECT_EQ(log_.Count("Stop signal received in sync"), 1u);
  EXPECT_EQ(log_.Count("Sync stopped due to shutdown"), 1u);
}


TEST_F(SyncTest, StallsOnlyBehindAndOnlyAfterMoreThanTheStallTime) {
  UseFakeMarks();
  struct Case {
    const char* name;
    uint64_t head;
    bool stalls;
  };
  // Start block 1: nothing processed yet (0). Batches never come.
  for (const auto& c : std::vector<Case>{{"at the head", 0, false}, {"behind", 10, true}}) {
    client_->head = c.head;
    stop_ = rt::Signal();
    contracts_->filter = Reading(std::make_shared<rt::Chan<SyncTarget>>(1000));
    auto e = Start();
    const size_t before = log_.Count("sync stalled; returning ErrSyncStalled");
    Task run(ctx_, [&](const rt::Context& c2) { return e->Sync(c2); });
    for (int tick = 1; tick <= 60; ++tick) {  // 600 s: not more than the stall time
      ASSERT_TRUE(ArmedIn(10s)) << c.name << tick;
      clock_->Advance(10s);
    }
    ASSERT_TRUE(ArmedIn(10s)) << c.name;
    EXPECT_EQ(log_.Count("sync stalled; returning ErrSyncStalled"), before) << c.name;
    clock_->Advance(10s);  // 610 s
    if (c.stalls) {
      ASSERT_TRUE(Soon([&] { return log_.Count("sync stalled; returning ErrSyncStalled") == before + 1; }));
      auto line = log_.Find("sync stalled; returning ErrSyncStalled").back();
      EXPECT_EQ(line.Get("syncedUpTo"), "0");
      EXPECT_EQ(line.Get("chainHead"), "10");
      EXPECT_EQ(line.Get("stallDuration"), "10m10s");
      EXPECT_EQ(line.Get("healthState"), "catching_up");
      ASSERT_TRUE(Soon([&] { return log_.Count("Sync pipeline failed; retrying with backoff") == 1; }));
      EXPECT_EQ(log_.Find("Sync pipeline failed; retrying with backoff").back().Get("error"), "sync stalled");
    } else {
      ASSERT_TRUE(ArmedIn(10s)) << c.name;
      EXPECT_EQ(log_.Count("sync stalled; returning ErrSyncStalled"), before) << c.name;
      EXPECT_EQ(log_.Count("Sync progress"), 0u) << "logged at the head";
    }
    stop_.Fire();
    EXPECT_FALSE(run.Wait()) << c.name;
    e->Close();
  }
}


TEST_F(SyncTest, ProgressIsLoggedWhileBehindAndSyncedIsAnnouncedOnce) {
  UseFakeMarks();
  client_->head = 1;
  ScriptedFilter filter;
  // Block 151's run waits until the test has seen the node catching up: else the pipeline may
  // apply the block before the header task weighs the new head, and the node never falls behind.
  filter.accepted[151] = {Tx(1)};
  rt::Signal behindSeen;
  toy_.block = [behindSeen](const rt::Context& c) { (void)behindSeen.Wait(c); };
  contracts_->filter = filter;
  auto e = Start();
  auto blocks = broker_->Subscribe(pubsub::kTopicZelkorSyncedBlock, "test");
  Task run(ctx_, [&](const rt::Context& c) { return e->Sync(c); });
  auto published = [&](uint64_t want) {
    for (;;) {
      auto m = blocks.Recv(ctx_);
      if (!m) return false;
      if (*m->As<uint64_t>() == want) return true;
    }
  };
  // The processor records a block right after its publication: a tick or two later the node is
  // at the head. On a loaded machine it may record it only after several ticks: each tick is
  // given a moment to find it (fewer than 60 ticks, so the stall rule never ends the run).
  auto tickUntilAnnounced = [&](size_t times) {
    auto announced = [&] {
      const auto until = std::chrono::steady_clock::now() + 200ms;
      while (std::chrono::steady_clock::now() < until) {
        if (log_.Count("Node is synced!!!") >= times) return true;
        std::this_thread::sleep_for(1ms);
      }
      return log_.Count("Node is synced!!!") >= times;
    };
    for (int tick = 0; tick < 25 && log_.Count("Node is synced!!!") < times; ++tick) {
      ASSERT_TRUE(ArmedIn(10s));
      clock_->Advance(10s);
      if (announced()) break;
    }
    ASSERT_TRUE(ArmedIn(10s));
  };
  ASSERT_TRUE(published(1));  // the first target, the head
  // Block 1 processed, head 1: a tick finds the node at the head.
  tickUntilAnnounced(1);
  EXPECT_EQ(log_.Count("Node is synced!!!"), 1u);
  EXPECT_TRUE(e->Syncing().Fired());

  // A head 150 blocks on: catching up until the block is processed.
  broker_->Publish(pubsub::kTopicNewHeader, Head(151));
  ASSERT_TRUE(Soon([&] { return e->GetHealthState() == HealthState::kCatchingUp; }));
  behindSeen.Fire();
  ASSERT_TRUE(published(151));
  tickUntilAnnounced(2);
  EXPECT_EQ(log_.Count("Node is synced!!!"), 2u);  // caught up again
  EXPECT_TRUE(e->Syncing().Fired());
  stop_.Fire();
  EXPECT_FALSE(run.Wait());
  broker_->Unsubscribe(pubsub::kTopicZelkorSyncedBlock, blocks);
}


TEST_F(SyncTest, ProgressLineWhileBehind) {
  UseFakeMarks();
  client_->head = 0;
  // Batches stop after block 50: the node stays behind the head 200.
  auto seen = std::make_shared<rt::Chan<SyncTarget>>(1000);
  contracts_->filter = Reading(seen, 50);
  auto e = Start();
  Task run(ctx_, [&](const rt::Context& c) { return e->Sync(c); });
  ASSERT_TRUE(Soon([&] { return fakeMarks().SyncedBlockNumber() == 50u; }));
  ASSERT_TRUE(ArmedIn(10s));
  // The second head is handled after the first is done with, header number included.
  auto [wait, stopWaiting] = rt::WithTimeout(ctx_, 20s);
  for (int head = 0; head < 2; ++head) {
    broker_->Publish(pubsub::kTopicNewHeader, Head(200));
    for (;;) {
      auto t = seen->Recv(wait);
      ASSERT_TRUE(t);
      if (t->BlockNumber == 200) break;
    }
  }
  clock_->Advance(10s);
  ASSERT_TRUE(Soon([&] { return log_.Count("Sync progress") == 1; }));
  auto line = log_.Find("Sync progress")[0];
  EXPECT_EQ(line.Keys(), (std::vector<std::string>{"latestBlockNumber", "syncedUpTo", "blocksBehind", "elapsed",
                                                   "blocksPerSecond", "hourlyBlocks", "hourlyElapsed",
                                                   "hourlyBlocksPerSecond", "eta"}));
  EXPECT_EQ(line.Get("latestBlockNumber"), "200");
  EXPECT_EQ(line.Get("syncedUpTo"), "50");
  EXPECT_EQ(line.Get("blocksBehind"), "150");
  EXPECT_EQ(line.Get("elapsed"), "10s");
  EXPECT_EQ(line.Get("blocksPerSecond"), "5.00");
  EXPECT_EQ(line.Get("hourlyBlocks"), "50");
  EXPECT_EQ(line.Get("hourlyElapsed"), "10s");
  EXPECT_EQ(line.Get("hourlyBlocksPerSecond"), "5.00");
  EXPECT_EQ(line.Get("eta"), "30s");
  stop_.Fire();
  EXPECT_FALSE(run.Wait());
}


// Restarted behind a chain that makes no heads: the head known at the start is a target, and
// a head the chain reached without one coming over the subscription is read on the next tick.
TEST_F(SyncTest, ARestartBehindAFrozenChainCatchesUpToTheKnownHead) {
  UseFakeMarks();
  fakeMarks().marks = {uint64_t{1000}};
  client_->head = 1507;
  ScriptedFilter filter;
  contracts_->filter = filter;
  auto e = Start();
  // The contract client's log filter knows the head too: far below it, empty blocks are not
  // checked again one by one.
  EXPECT_EQ(contracts_->heads.blockNumber.Get(), 1507u);
  Task run(ctx_, [&](const rt::Context& c) { return e->Sync(c); });
  ASSERT_TRUE(Soon([&] { return fakeMarks().SyncedBlockNumber() == 1507u; }))
      << "at " << fakeMarks().SyncedBlockNumber().value_or(0);
  ASSERT_TRUE(ArmedIn(10s));
  client_->SetHead(1520);
  clock_->Advance(10s);
  ASSERT_TRUE(Soon([&] { return fakeMarks().SyncedBlockNumber() == 1520u; }))
      << "at " << fakeMarks().SyncedBlockNumber().value_or(0);
  // A head that came over the subscription since the last tick: no read of the chain.
  ASSERT_TRUE(ArmedIn(10s));
  const int reads = client_->Reads();
  broker_->Publish(pubsub::kTopicNewHeader, Head(1521));
  ASSERT_TRUE(Soon([&] { return fakeMarks().SyncedBlockNumber() == 1521u; }));
  clock_->Advance(10s);
  ASSERT_TRUE(ArmedIn(10s));
  EXPECT_EQ(client_->Reads(), reads);
  stop_.Fire();
  EXPECT_FALSE(run.Wait());
  EXPECT_EQ(contracts_->filterStarts, std::vector<uint64_t>{1001});
}


// Restarted with its mark at the head of a chain that makes no blocks: there is nothing to read
// yet, which is no failure. The node reports its mark and counts as synced, and the next block is
// synced on the tick that reads it.
TEST_F(SyncTest, ARestartAtTheHeadOfAFrozenChainWaitsForTheNextBlock) {
  UseFakeMarks();
  fakeMarks().marks = {uint64_t{955}};
  client_->head = 955;
  contracts_->filter = ScriptedFilter{.chain = client_};
  auto e = Start();
  auto blocks = SyncedBlocks();
  Task run(ctx_, [&](const rt::Context& c) { return e->Sync(c); });
  auto [wait, stopWaiting] = rt::WithTimeout(ctx_, 30s);
  auto published = blocks.Recv(wait);
  ASSERT_TRUE(published) << "the mark was not reported";
  EXPECT_EQ(*published->As<uint64_t>(), 955u);
  // Five minutes at the head: longer than the first back-off of a failed run.
  for (int tick = 1; tick <= 30; ++tick) {
    ASSERT_TRUE(ArmedIn(10s)) << tick;
    clock_->Advance(10s);
  }
  ASSERT_TRUE(ArmedIn(10s));
  EXPECT_EQ(log_.Count("Sync pipeline failed; retrying with backoff"), 0u);
  EXPECT_EQ(e->GetHealthState(), HealthState::kSynced);
  EXPECT_EQ(e->SyncStatus().SyncedBlockNumber, 955u);

  client_->SetHead(956);
  clock_->Advance(10s);
  ASSERT_TRUE(Soon([&] { return fakeMarks().SyncedBlockNumber() == 956u; }))
      << "at " << fakeMarks().SyncedBlockNumber().value_or(0);
  published = blocks.Recv(wait);
  ASSERT_TRUE(published);
  EXPECT_EQ(*published->As<uint64_t>(), 956u);
  EXPECT_EQ(log_.Count("Sync pipeline failed; retrying with backoff"), 0u);
  stop_.Fire();
  EXPECT_FALSE(run.Wait());
  EXPECT_EQ(contracts_->filterStarts, std::vector<uint64_t>{956});
}


// A chain client retries a chain that is down for as long as its context lets it: the tick's own
// read of the head ends well within the tick, and the ticks (stall, progress, health) go on.
TEST_F(SyncTest, AHeadReadOfAChainThatIsDownEndsWithinTheTick) {
  UseFakeMarks();
  struct DownClient : FakeClient {
    std::atomic<bool> down{false};
    rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) override {
      if (!down) return FakeClient::BlockNumber(ctx);
      ctx.WaitDone();
      return rt::Wrap("chain down", ctx.Err());
    }
  };
  auto chain = std::make_shared<DownClient>();
  chain->head = 10;  // batches never come: the node stays 10 blocks behind
  contracts_->filter = Reading(std::make_shared<rt::Chan<SyncTarget>>(1000));
  auto e = NewConsensus(ctx_, log_.CtxLogger(), chain, contracts_, wallet_, nullptr, zelkor_, marks_,
                        std::make_shared<TransactionTable>(), broker_, "full", false, stop_, router_, 8, 2, {},
                        ConsensusSettings{.clock = clock_});
  ASSERT_TRUE(e);
  engine_ = *e;
  Task run(ctx_, [&](const rt::Context& c) { return engine_->Sync(c); });
  ASSERT_TRUE(ArmedIn(10s));
  chain->down = true;
  for (size_t tick = 1; tick <= 3; ++tick) {
    clock_->Advance(10s);
    ASSERT_TRUE(ArmedIn(5s)) << tick << ": the read of the head has no deadline within the tick";
    clock_->Advance(5s);
    ASSERT_TRUE(ArmedIn(5s)) << tick << ": no next tick";
    ASSERT_TRUE(Soon([&] { return log_.Count("Sync progress") == tick; })) << tick;
  }
  chain->down = false;
  stop_.Fire();
  EXPECT_FALSE(run.Wait());
}


// The processor's loop: a run of empty batches queued behind the block being applied costs one
// mark and one publication, its last; the batch with transactions that ends the run is applied on
// its own, and so is the empty batch after it.
TEST_F(SyncTest, TheProcessorAppliesAQueuedRunOfEmptyBatchesAsItsLast) {
  UseFakeMarks();
  client_->head = 0;
  rt::Signal queued;
  contracts_->filter = [queued](const rt::Context& ctx, uint64_t, rt::Chan<SyncTarget> targets,
                                rt::Chan<SyncBatch> batches) -> rt::Error {
    for (auto& b : std::vector<SyncBatch>{Batch(1, {Tx(1)}), Batch(2), Batch(3), Batch(4), Batch(5, {Tx(5)}), Batch(6)}) {
      TW_RETURN_IF_ERROR(batches.Send(ctx, std::move(b)));
    }
    queued.Fire();
    for (;;) {
      auto t = targets.Recv(ctx);
      if (!t) return rt::Is(t.error(), rt::ErrClosed) ? rt::Error{} : t.error();
    }
  };
  // Block 1's application waits for a healthy Zelkor while the others queue up behind it.
  zelkor_->health = std::nullopt;
  auto e = Start();
  auto blocks = SyncedBlocks();
  Task run(ctx_, [&](const rt::Context& c) { return e->Sync(c); });
  auto [wait, stopWaiting] = rt::WithTimeout(ctx_, 30s);
  ASSERT_FALSE(queued.Wait(wait));
  ASSERT_TRUE(ArmedIn(1s));  // the health wait's next look
  {
    std::lock_guard lock(zelkor_->mu);
    zelkor_->health = FakeZelkor::Healthy_();
  }
  clock_->Advance(1s);
  ASSERT_TRUE(Soon([&] { return fakeMarks().SyncedBlockNumber() == 6u; }));
  std::vector<uint64_t> published;
  while (published.empty() || published.back() != 6) {
    auto m = blocks.Recv(wait);
    ASSERT_TRUE(m);
    published.push_back(*m->As<uint64_t>());
  }
  // The stored mark, reported at the start, then one publication per commit.
  EXPECT_EQ(published, (std::vector<uint64_t>{0, 1, 4, 5, 6}));
  {
    std::lock_guard lock(fakeMarks().mu);
    EXPECT_EQ(fakeMarks().savedMarks, (std::vector<uint64_t>{1, 4, 5, 6}));
  }
  EXPECT_EQ(toy_.Order(), (std::vector<TxID>{Id(1), Id(5)}));
  stop_.Fire();
  EXPECT_FALSE(run.Wait());
}


// Hopelessly behind ends only through the pipeline's own progress: a node that turned hopelessly
// behind after its producer had delivered everything it was asked for goes on with the next head.
TEST_F(SyncTest, AHopelesslyBehindNodeGoesOnWithTheNextHead) {
  UseFakeMarks();
  client_->head = 1;
  auto seen = std::make_shared<rt::Chan<SyncTarget>>(1000);
  auto deliver = std::make_shared<std::atomic<bool>>(true);
  // Like the contract client, but a target that comes while deliver is off gives no batch.
  contracts_->filter = [seen, deliver](const rt::Context& ctx, uint64_t start, rt::Chan<SyncTarget> targets,
                                       rt::Chan<SyncBatch> batches) -> rt::Error {
    for (;;) {
      auto t = targets.Recv(ctx);
      if (!t) return rt::Is(t.error(), rt::ErrClosed) ? rt::Error{} : t.error();
      (void)seen->TrySend(*t);
      if (deliver->load() && t->BlockNumber >= start) TW_RETURN_IF_ERROR(batches.Send(ctx, Batch(t->BlockNumber)));
    }
  };
  auto e = Start();
  Task run(ctx_, [&](const rt::Context& c) { return e->Sync(c); });
  ASSERT_TRUE(Soon([&] { return fakeMarks().SyncedBlockNumber() == 1u; }));
  auto [wait, stopWaiting] = rt::WithTimeout(ctx_, 30s);
  auto sees = [&](uint64_t block) {
    for (;;) {
      auto t = seen->Recv(wait);
      if (!t) return false;
      if (t->BlockNumber == block) return true;
    }
  };
  ASSERT_TRUE(sees(1));
  deliver->store(false);
  broker_->Publish(pubsub::kTopicNewHeader, Head(500));
  ASSERT_TRUE(sees(500));
  // No progress for 300 s while behind. A tick is done once the next one is armed.
  for (int tick = 0; tick < 40; ++tick) {
    ASSERT_TRUE(ArmedIn(10s)) << tick;
    if (e->GetHealthState() == HealthState::kHopelesslyBehind) break;
    clock_->Advance(10s);
  }
  ASSERT_EQ(e->GetHealthState(), HealthState::kHopelesslyBehind);
  EXPECT_EQ(log_.Find("node health state transition").back().Get("reason"), "no sync progress for timeout");

  deliver->store(true);
  broker_->Publish(pubsub::kTopicNewHeader, Head(501));
  ASSERT_TRUE(sees(501)) << "the next head never reached the producer";
  ASSERT_TRUE(Soon([&] { return fakeMarks().SyncedBlockNumber() == 501u; }));
  // The block's mark is written just before the pipeline counts the block as processed, so the
  // tick right after the mark may still see the old count: the state changes within two ticks.
  const auto left = [&] { return e->GetHealthState() != HealthState::kHopelesslyBehind; };
  for (int tick = 0; tick < 2 && !left(); ++tick) {
    ASSERT_TRUE(ArmedIn(10s)) << tick;
    clock_->Advance(10s);
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!left() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(Soon(left));
  stop_.Fire();
  EXPECT_FALSE(run.Wait());
}


TEST_F(SyncTest, HealthWaitRetriesEverySecondUntilHealthy) {
  UseFakeMarks();
  auto e = Start();
  MakeSynced();
  zelkor_->health = std::nullopt;  // not ready yet
  auto [ctx, cancel] = rt::WithCancel(ctx_);
  Task wait(ctx, [&](const rt::Context& c) { return e->zelkorHealthy(c); });
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(ArmedIn(1s));
    EXPECT_EQ(log_.Count("zelkor run not healthy, waiting..."), static_cast<size_t>(i));
    if (i == 2) {
      std::lock_guard lock(zelkor_->mu);
      zelkor_->health = FakeZelkor::Healthy_();
    }
    clock_->Advance(1s);
  }
  EXPECT_FALSE(wait.Wait());
  EXPECT_EQ(e->GetHealthState(), HealthState::kCatchingUp);
  EXPECT_EQ(log_.Find("node health state transition").back().Get("reason"), "zelkor not healthy");

  // Cancelled while it waits.
  {
    std::lock_guard lock(zelkor_->mu);
    zelkor_->health = zelkorglue::HealthSignal();
  }
  auto [ctx2, cancel2] = rt::WithCancel(ctx_);
  Task again(ctx2, [&](const rt::Context& c) { return e->zelkorHealthy(c); });
  ASSERT_TRUE(ArmedIn(1s));
  cancel2();
  auto err = again.Wait();
  ASSERT_TRUE(err);
  cancel();
}

}  // namespace
}  // namespace tw::consensus::synctest
