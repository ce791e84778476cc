// Block application over a real store: runs, marks, the event index, traces, invalid data,
// missing-data recovery, the run input, duty runs and the activity counters.

#include "internal/node/infrastructure/consensus/sync_fixture_test.hpp"

#include <latch>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tw::consensus::synctest {
namespace {

TEST_F(SyncTest, AppliedBlocksCommitTheirRunsMarkIndexAndTraces) {
  auto e = Start();
  auto blocks = broker_->Subscribe(pubsub::kTopicZelkorSyncedBlock, "test");
  ASSERT_FALSE(e->processSyncEvent(ctx_, nullptr, Batch(3)));
  EXPECT_EQ(store_.SyncMark(), 3u);
  EXPECT_EQ(log_.Count("RollupSyncData updated"), 1u);
  ASSERT_TRUE(store_.BlockIndex(3));
  EXPECT_EQ(store_.BlockIndex(3)->KindMask, 0);
  EXPECT_EQ(e->TransactionCounts().AcceptedSyncedCount, 0u);

  ASSERT_FALSE(e->processSyncEvent(ctx_, nullptr, Batch(4, {Tx(1), Tx(2)})));
  EXPECT_EQ(store_.SyncMark(), 4u);
  EXPECT_TRUE(store_.Applied(1) && store_.Applied(2));
  EXPECT_EQ(e->TransactionCounts().AcceptedSyncedCount, 2u);
  EXPECT_EQ(log_.Count("Zelkor synced"), 1u);
  auto index = store_.BlockIndex(4);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->KindMask, events::kAccepted);
  EXPECT_TRUE(HasAddress(*index, Contract(1)) && HasAddress(*index, Contract(2)));
  EXPECT_TRUE(store_.db->Trace->GetExecTrace(Uid(1)));
  for (uint64_t want : {3, 4}) {
    auto m = blocks.TryRecv();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->As<uint64_t>(), want);
  }
  EXPECT_NE(e->SyncStatus().LastSyncTime, std::chrono::system_clock::time_point{});
  broker_->Unsubscribe(pubsub::kTopicZelkorSyncedBlock, blocks);
}


// A block commits with the traces of its runs whose clean-ups (which may end after the runs) end
// within a short wait: a crash right after its commit keeps them. A clean-up that ends later does
// not hold the block back: its trace follows in a write batch of its own.
TEST_F(SyncTest, ABlockWaitsABoundedTimeForTheTracesOfItsRuns) {
  struct Case {
    const char* name;
    bool withResult;  // the clean-up ends with a result, or without one (no trace to keep)
    bool late;        // the clean-ups end only after the block's wait
  };
  auto e = Start();
  ASSERT_FALSE(store_.Mark(3));
  toy_.deferCleanup = true;
  const auto traceWait = ConsensusSettings{}.syncTraceWait;
  uint64_t block = 4;
  for (const auto& c : std::vector<Case>{{"completed", true, false}, {"no result", false, false},
                                         {"completed after the wait", true, true}}) {
    const uint8_t first = static_cast<uint8_t>(2 * block), second = static_cast<uint8_t>(2 * block + 1);
    Task apply(ctx_, [&](const rt::Context& ctx) {
      return e->processSyncEvent(ctx, nullptr, Batch(block, {Tx(first), Tx(second)}));
    });
    ASSERT_TRUE(Soon([&] { return toy_.PendingCleanups() == 2; })) << c.name;
    ASSERT_TRUE(ArmedIn(traceWait)) << c.name;
    EXPECT_EQ(store_.SyncMark(), block - 1) << c.name << ": committed before the clean-ups ended or the wait";
    if (c.late) {
      clock_->Advance(traceWait);
      EXPECT_FALSE(apply.Wait()) << c.name;
      EXPECT_EQ(store_.SyncMark(), block) << c.name;
      EXPECT_FALSE(store_.db->Trace->GetExecTrace(Uid(first)).has_value()) << c.name;
    }
    toy_.FinishCleanups(c.withResult);
    if (!c.late) {
      EXPECT_FALSE(apply.Wait()) << c.name;
    }
    EXPECT_EQ(store_.SyncMark(), block) << c.name;
    for (uint8_t i : {first, second}) {
      EXPECT_EQ(store_.db->Trace->GetExecTrace(Uid(i)).has_value(), c.withResult) << c.name << " " << int(i);
    }
    ++block;
  }
}


// A trace that comes after its block's commit is owed until it is saved: a kill in between
// leaves the note, and the next start makes the trace again from the run, writing nothing else.
TEST_F(SyncTest, ATraceAKillCutShortIsMadeAgainAtTheNextStart) {
  auto e = Start();
  ASSERT_FALSE(store_.Mark(3));
  toy_.deferCleanup = true;
  const auto traceWait = ConsensusSettings{}.syncTraceWait;
  auto commitWithoutTraces = [&](uint64_t block, std::vector<contracts::TransactionData> txs) {
    const size_t runs = txs.size();
    Task apply(ctx_, [&](const rt::Context& ctx) { return e->processSyncEvent(ctx, nullptr, Batch(block, txs)); });
    ASSERT_TRUE(Soon([&] { return toy_.PendingCleanups() == runs; }));
    ASSERT_TRUE(ArmedIn(traceWait));
    clock_->Advance(traceWait);
    EXPECT_FALSE(apply.Wait());
    EXPECT_EQ(store_.SyncMark(), block);
  };
  auto owed = [&] {
    auto list = store_.role->OwedTraces();
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::pair<dbcommon::TxUID, uint64_t>> out;
    for (const auto& o : list ? *list : std::vector<trace::OwedTrace>{}) out.emplace_back(o.uid, o.block);
    return out;
  };

  // Traces that come after the commit clear their notes.
  commitWithoutTraces(4, {Tx(8), Tx(9)});
  EXPECT_EQ(owed(), (std::vector<std::pair<dbcommon::TxUID, uint64_t>>{{Uid(8), 4}, {Uid(9), 4}}));
  toy_.FinishCleanups(true);
  ASSERT_TRUE(Soon([&] { return owed().empty(); }));
  EXPECT_TRUE(store_.db->Trace->GetExecTrace(Uid(8)) && store_.db->Trace->GetExecTrace(Uid(9)));

  // Killed before the trace came: the note stays, and the next start makes the trace.
  commitWithoutTraces(5, {Tx(10)});
  toy_.FinishCleanups(false);
  EXPECT_EQ(owed(), (std::vector<std::pair<dbcommon::TxUID, uint64_t>>{{Uid(10), 5}}));
  EXPECT_FALSE(store_.db->Trace->GetExecTrace(Uid(10)).has_value());
  toy_.deferCleanup = false;
  contracts_->allDataByID[Id(10)] = Tx(10);
  const auto runsBefore = toy_.Order().size();
  e->remakeOwedTraces(ctx_);
  EXPECT_EQ(toy_.Order().size(), runsBefore + 1);
  auto trace = store_.db->Trace->GetExecTrace(Uid(10));
  EXPECT_TRUE(trace) << trace.error().Message();
  EXPECT_TRUE(owed().empty());
  EXPECT_EQ(store_.SyncMark(), 5u);

  // A trace that cannot be made (its data unreadable) stays owed for the start after.
  toy_.deferCleanup = true;
  commitWithoutTraces(6, {Tx(11)});
  toy_.FinishCleanups(false);
  e->remakeOwedTraces(ctx_);
  EXPECT_EQ(owed(), (std::vector<std::pair<dbcommon::TxUID, uint64_t>>{{Uid(11), 6}}));
  EXPECT_EQ(log_.Count("Could not make an execution trace again; the trace API replays its run"), 1u);
}

TEST_F(SyncTest, MismatchingCodeRerunsTheBlockAndWritesNothing) {
  auto e = Start();
  ASSERT_FALSE(store_.Mark(9));
  toy_.kinds[Id(2)] = zelkor::kResultUserError;  // the chain recorded 1, the re-run gives 2
  const auto before = store_.Contents();
  auto [ctx, cancel] = rt::WithCancel(ctx_);
  Task run(ctx, [&](const rt::Context& c) { return e->processSyncEvent(c, nullptr, Batch(10, {Tx(1), Tx(2), Tx(3)})); });
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(Soon([&] { return log_.Count("zelkor result code mismatch") == static_cast<size_t>(attempt); }));
    ASSERT_TRUE(ArmedIn(1s));  // the retry's pause
    clock_->Advance(1s);
  }
  ASSERT_TRUE(Soon([&] {
    return log_.Count("saving zelkor: writing tx to db: zelkor result code mismatch: expected 1, got 2") >= 2;
  }));
  cancel();
  auto err = run.Wait();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("zelkor result code mismatch: expected 1, got 2"), std::string::npos) << err.Message();
  EXPECT_EQ(store_.SyncMark(), 9u);
  EXPECT_FALSE(store_.Applied(1));
  EXPECT_EQ(store_.Contents(), before);
  EXPECT_FALSE(store_.BlockIndex(10));
  EXPECT_EQ(std::ranges::count(toy_.Order(), Id(3)), 0) << "the block goes on after a mismatch";
}


// A disk that fills under the block application: one Error line says so with the folder and the
// cause, the engine's sync details (which the health check reads) name it, the attempts come
// ever more slowly (doubling to a cap) and write nothing. Once space is back the block is
// applied, one Info line says so and the cause is cleared.
TEST_F(SyncTest, AFullDiskIsNamedOnceRetriedMoreSlowlyAndLeftWhenSpaceReturns) {
  auto e = Start();
  ASSERT_FALSE(store_.Mark(9));
  const auto before = store_.Contents();
  const ConsensusSettings settings;
  const std::string want = "store write failing: no space left on device (folder " + store_.dir.Sub("db") + ")";
  store_.disk.fs->Full(true);
  Task apply(ctx_, [&](const rt::Context& c) { return e->processSyncEvent(c, nullptr, Batch(10, {Tx(1), Tx(2)})); });
  Duration wait = settings.storeRetryMin;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    ASSERT_TRUE(ArmedIn(wait)) << "attempt " << attempt << ": the wait is " << utils::FormatDuration(wait);
    EXPECT_EQ(e->GetSyncDetails().StoreWriteFailure, want);
    EXPECT_EQ(store_.Contents(), before);
    clock_->Advance(wait);
    wait = std::min(wait * 2, settings.storeRetryMax);
  }
  EXPECT_EQ(wait, settings.storeRetryMax) << "the doubling reached its cap";
  ASSERT_TRUE(ArmedIn(wait));
  auto failing = log_.Find("Store write failing, the block is retried until the store takes it");
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_EQ(failing[0].level, logging::LogLevel::kError);
  EXPECT_EQ(failing[0].Get("folder").value_or(""), store_.dir.Sub("db"));
  EXPECT_EQ(failing[0].Get("cause").value_or(""), "no space left on device");
  for (const auto& line : log_.Lines()) {
    if (line.level >= logging::LogLevel::kWarn) {
      EXPECT_EQ(line.message, failing[0].message);
    }
  }

  store_.disk.fs->Full(false);
  clock_->Advance(wait);
  ASSERT_FALSE(apply.Wait());
  EXPECT_EQ(store_.SyncMark(), 10u);
  EXPECT_TRUE(store_.Applied(1) && store_.Applied(2));
  EXPECT_EQ(e->GetSyncDetails().StoreWriteFailure, "");
  auto recovered = log_.Find("Store write recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].level, logging::LogLevel::kInfo);
  EXPECT_EQ(log_.Find("Store write failing, the block is retried until the store takes it").size(), 1u);
}

// A stop while a block's run is under way: the manager answers the cut-short run with a time-out,
// which the chain did not record. That is the stop, said at INFO, and the block is left
// for the next start.
TEST_F(SyncTest, ARunCutShortByTheStopIsNoMismatch) {
  auto e = Start();
  ASSERT_FALSE(store_.Mark(9));
  const auto before = store_.Contents();
  auto [ctx, cancel] = rt::WithCancel(ctx_);
  toy_.cutShortResult = zelkor::TimeoutResult();
  toy_.block = [&](const rt::Context&) { cancel(); };
  auto err = e->processSyncEvent(ctx, nullptr, Batch(10, {Tx(1), Tx(2)}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(rt::Is(err, rt::ErrCanceled)) << err.Message();
  EXPECT_EQ(err.Message().find("mismatch"), std::string::npos) << err.Message();
  for (const auto& line : log_.Lines()) {
    EXPECT_LT(line.level, logging::LogLevel::kError) << line.message;
  }
  auto stop = log_.Find("zelkor run cut short by the stop, its block is applied at the next start");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].level, logging::LogLevel::kInfo);
  EXPECT_EQ(store_.SyncMark(), 9u);
  EXPECT_EQ(store_.Contents(), before);
}

// A transaction whose data cannot be decoded is refused alike by every node: it is skipped, and
// the rest of its block is applied and marked.
TEST_F(SyncTest, AnUndecodableTransactionIsSkippedAndTheRestOfItsBlockApplied) {
  struct Case {
    const char* name;
    std::function<void(contracts::TransactionData&)> spoil;
  };
  const std::vector<Case> cases = {
      {"undecodable call data", [](auto& d) { d.TxCalldata = {0xc1, 0x01, 0x02}; }},
      {"undecodable leader data", [](auto& d) { d.EqBlocksOutputs = {0xc0}; }},
      {"no activation block", [](auto& d) { d.ReadStateBlockRanges.clear(); }},
  };
  client_->head = 21;
  auto e = Start();
  ASSERT_FALSE(store_.Mark(9));
  uint64_t block = 10;
  for (const auto& c : cases) {
    const auto n = static_cast<uint8_t>(3 * block);
    auto bad = Tx(n + 1);
    c.spoil(bad);
    ASSERT_FALSE(e->processSyncEvent(ctx_, nullptr, Batch(block, {Tx(n), bad, Tx(n + 2)}))) << c.name;
    EXPECT_EQ(store_.SyncMark(), block) << c.name;
    EXPECT_TRUE(store_.Applied(n) && store_.Applied(n + 2)) << c.name;
    EXPECT_FALSE(store_.Applied(n + 1)) << c.name;
    auto line = log_.Find("Invalid transaction data").back();
    EXPECT_EQ(line.Get("txID"), Id(n + 1).String()) << c.name;
    EXPECT_EQ(line.Get("blockNumber"), std::to_string(block)) << c.name;
    ++block;
  }
  EXPECT_EQ(log_.Count("Invalid transaction data"), cases.size());
  EXPECT_EQ(e->TransactionCounts().InvalidSyncedCount, cases.size());
  EXPECT_EQ(e->TransactionCounts().AcceptedSyncedCount, 2 * cases.size());

  // In the pipeline: the block counts as processed, and the run goes on past it without a restart.
  auto bad = Tx(61);
  bad.TxCalldata = {0xc1};
  contracts_->filter = ScriptedFilter{.accepted = {{20, {Tx(60), bad}}}};
  Task run(ctx_, [&](const rt::Context& c) { return e->Sync(c); });
  ASSERT_TRUE(Soon([&] { return store_.SyncMark() == 21u; })) << "at " << store_.SyncMark().value_or(0);
  EXPECT_TRUE(store_.Applied(60));
  EXPECT_FALSE(store_.Applied(61));
  EXPECT_EQ(log_.Count("Sync pipeline failed; retrying with backoff"), 0u);
  stop_.Fire();
  EXPECT_FALSE(run.Wait());
  EXPECT_EQ(contracts_->filterStarts, std::vector<uint64_t>{13});
}


TEST_F(SyncTest, GasLimitZeroGivesTheTimeoutResultWithoutARun) {
  auto e = Start();
  auto data = entities::ZelkorTxDataFrom(Tx(1), true);
  ASSERT_TRUE(data);
  data->GasLimit = entities::ZelkorGas{0};
  dbcommon::NopWriter w;
  auto r = e->zelkorRunTx(ctx_, w, true, nullptr, *data);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, zelkor::kResultVMError);
  auto receipt = zelkorglue::NewConsensusReceiptFromResult(*r, {}, 0);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->Code, zelkorglue::kVoteTimeout);
  EXPECT_EQ(zelkor_->runs.load(), 0);
}


// A round decided on its leader's time-out has no leader outputs to replay: the block holds
// it as the time-out result, with no run and nothing written for it.
TEST_F(SyncTest, ARoundDecidedOnTheLeadersTimeoutIsAppliedWithoutARun) {
  auto e = Start();
  auto timedOut = Tx(2, zelkorglue::kVoteTimeout);
  timedOut.EqBlocksOutputs.clear();
  // A run of it would end in a code mismatch, which is retried on the clock: ended here.
  auto [ctx, cancel] = rt::WithCancel(ctx_);
  Task run(ctx, [&](const rt::Context& c) { return e->processSyncEvent(c, nullptr, Batch(5, {Tx(1), timedOut, Tx(3)})); });
  ASSERT_TRUE(Soon([&] { return store_.SyncMark() == 5u || log_.Count("zelkor result code mismatch") > 0; }));
  cancel();
  EXPECT_FALSE(run.Wait());
  EXPECT_EQ(store_.SyncMark(), 5u);
  EXPECT_TRUE(store_.Applied(1) && store_.Applied(3));
  EXPECT_FALSE(store_.Applied(2));
  EXPECT_EQ(toy_.Order(), (std::vector<TxID>{Id(1), Id(3)}));
  EXPECT_EQ(log_.Count("zelkor result code mismatch"), 0u);
}


TEST_F(SyncTest, RunInputOfSyncAndDutyRuns) {
  auto e = Start();
  std::optional<zelkorglue::Transaction> seen;
  zelkor_->run = [&](const rt::Context&, dbcommon::Writer&, const zelkorglue::Transaction& tx) {
    seen = tx;
    return zelkor::RunOutcome{};
  };
  struct Case {
    const char* name;
    uint64_t slot;
    bool inReplay;
    bool withBuilder;
  };
  for (const auto& c : std::vector<Case>{{"sync call", 1, true, true}, {"duty deploy", 0, false, false}}) {
    auto d = Tx(1);
    d.TxSlot = c.slot;
    if (c.slot == 0) {
      d.TxCalldata = eth::rlp::ListBuilder()
                         .String(std::vector<uint8_t>{0xc0, 0xde})
                         .String(std::vector<uint8_t>{0xca, 1})
                         .String(std::vector<uint8_t>{})
                         .Finish();
    }
    d.RoundData[0].Round = 2;
    auto data = entities::ZelkorTxDataFrom(d, c.inReplay);
    ASSERT_TRUE(data);
    dbcommon::NopWriter w;
    std::shared_ptr<events::BlockBuilder> builder = c.withBuilder ? std::make_shared<FakeStore::NopBuilder>() : nullptr;
    auto traces = c.inReplay ? std::make_shared<BatchTraces>() : nullptr;
    ASSERT_TRUE(e->zelkorRunTx(ctx_, w, c.inReplay, builder, *data, traces)) << c.name;
    ASSERT_TRUE(seen) << c.name;
    EXPECT_EQ(seen->Type, c.slot == 0 ? zelkorglue::kTransactionDeploy : zelkorglue::kTransactionCall) << c.name;
    EXPECT_EQ(seen->Tx.UID, dbcommon::NewTxUID(Id(1), 2)) << c.name;
    EXPECT_EQ(seen->Tx.ActivationBlock, 4) << c.name;  // the last activation block
    EXPECT_EQ(seen->OriginAddress, Addr(0x52)) << c.name;
    EXPECT_EQ(seen->FromAddress, Addr(0x51)) << c.name;
    EXPECT_EQ(seen->ToAddress, Contract(1)) << c.name;
    EXPECT_EQ(seen->Calldata, (std::vector<uint8_t>{0xca, 1})) << c.name;
    EXPECT_EQ(seen->Code, (c.slot == 0 ? std::vector<uint8_t>{0xc0, 0xde} : std::vector<uint8_t>{})) << c.name;
    EXPECT_EQ(seen->Value, 7) << c.name;
    EXPECT_EQ(seen->GasLimit, entities::kDefaultGasLimit) << c.name;
    EXPECT_EQ(seen->CreatedAt, rt::WallTime(std::chrono::seconds(1'700'000'000))) << c.name;
    EXPECT_EQ(seen->EventsBuilder == builder, true) << c.name;
    EXPECT_EQ(seen->LeaderData != nullptr, c.inReplay) << c.name;
    EXPECT_EQ(seen->IsSync, c.inReplay) << c.name;
    EXPECT_FALSE(seen->AddValueToBalance) << c.name;
    EXPECT_TRUE(seen->WithSigning) << c.name;  // the engine's own runs of a chain transaction
    EXPECT_EQ(static_cast<bool>(seen->OnSyncCleanup), c.inReplay) << c.name;
    seen.reset();
  }
}


TEST_F(SyncTest, RecoveryChains) {
  struct Case {
    const char* name;
    std::map<TxID, std::vector<TxID>> needs;  // of transaction 1, in block 20, and the ones it needs
    std::string wantError;                     // empty: the block is applied
    std::vector<uint8_t> wantApplied;
  };
  std::map<TxID, std::vector<TxID>> chain;
  for (uint8_t i = 1; i <= 11; ++i) chain[Id(i)] = {Id(static_cast<uint8_t>(i + 1))};
  const std::vector<Case> cases = {
      {"nested", {{Id(1), {Id(2)}}, {Id(2), {Id(3)}}}, "", {3, 2, 1}},
      {"circular", {{Id(1), {Id(2)}}, {Id(2), {Id(1)}}},
       "recover missing tx data: resolving dependency chain: resolving dependency chain: circular dependency during "
       "recovery: " + eth::HexEncode(Id(2).bytes),
       {}},
      {"ten deep", chain, "recovery depth limit reached (10)", {}},
      {"four missing in a row", {{Id(1), {Id(2), Id(3), Id(4), Id(5)}}}, "resync recovery attempts exhausted: ", {2, 3, 4}},
  };
  for (const auto& c : cases) {
    RealStore store;
    ToyZelkor toy(store.db);
    toy.needs = c.needs;
    zelkor_->run = [&](const rt::Context& ctx, dbcommon::Writer& w, const zelkorglue::Transaction& tx) {
      return toy.Run(ctx, w, tx);
    };
    for (uint8_t i = 1; i <= 12; ++i) {
      contracts_->acceptance[Id(i)] = 10 + i;
      contracts_->allDataByID[Id(i)] = Tx(i);
    }
    auto e = NewConsensus(ctx_, log_.CtxLogger(), client_, contracts_, wallet_, nullptr, zelkor_, store.role,
                          std::make_shared<TransactionTable>(), broker_, "full", false, stop_, router_, 8, 2, {},
                          ConsensusSettings{.clock = clock_});
    ASSERT_TRUE(e);
    SyncCircuitBreaker breaker;
    auto err = (*e)->processSyncEvent(ctx_, &breaker, Batch(30, {Tx(1)}));
    EXPECT_EQ(breaker.OpenCount(), 0) << c.name;
    if (c.wantError.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(store.SyncMark(), 30u) << c.name;
      EXPECT_EQ(toy.Order(), (std::vector<TxID>{Id(1), Id(2), Id(3), Id(2), Id(1)})) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.Message().find(c.wantError), std::string::npos) << c.name << ": " << err.Message();
      EXPECT_FALSE(store.SyncMark()) << c.name;
      EXPECT_FALSE(store.Applied(1)) << c.name;
    }
    for (uint8_t i : c.wantApplied) EXPECT_TRUE(store.Applied(i)) << c.name << int(i);
    EXPECT_EQ((*e)->GetHealthState(), HealthState::kCatchingUp) << c.name;
    (*e)->Close();
  }
  auto warn = log_.Find(fmt::format("Recovering missing tx data from block {} (attempt 1/3, depth 0/10)", 12));
  ASSERT_FALSE(warn.empty());
  EXPECT_EQ(warn[0].Get("txID"), eth::HexEncode(Id(2).bytes));
}


TEST_F(SyncTest, RecoveryBelowTheMarkKeepsMarkAndIndex) {
  auto e = Start();
  // Block 12 holds transaction 4; the mark is at 15.
  ASSERT_FALSE(e->processSyncEvent(ctx_, nullptr, Batch(12, {Tx(4)})));
  ASSERT_FALSE(e->processSyncEvent(ctx_, nullptr, Batch(15)));
  toy_.needs[Id(1)] = {Id(2)};
  contracts_->acceptance[Id(2)] = 12;
  contracts_->allDataByID[Id(2)] = Tx(2);
  auto blocks = broker_->Subscribe(pubsub::kTopicZelkorSyncedBlock, "test");
  // A duty's recovery: no block of its own.
  ASSERT_FALSE(e->recoverMissingTxData(ctx_, zelkorglue::NewMissingTxDataError(Id(2)), 0));
  EXPECT_EQ(store_.SyncMark(), 15u);
  EXPECT_FALSE(blocks.TryRecv());
  auto index = store_.BlockIndex(12);
  ASSERT_TRUE(index);
  EXPECT_TRUE(HasAddress(*index, Contract(4))) << "the block's own bits are kept";
  EXPECT_TRUE(HasAddress(*index, Contract(2)));
  EXPECT_EQ(index->KindMask, events::kAccepted);
  broker_->Unsubscribe(pubsub::kTopicZelkorSyncedBlock, blocks);
}


TEST_F(SyncTest, RecoveryAboveTheMarkIsNotAppliedAgain) {
  auto e = Start();
  ASSERT_FALSE(store_.Mark(5));
  toy_.needs[Id(1)] = {Id(2)};
  contracts_->acceptance[Id(2)] = 9;
  contracts_->allDataByID[Id(2)] = Tx(2);
  ASSERT_FALSE(e->processSyncEvent(ctx_, nullptr, Batch(6, {Tx(1)})));
  EXPECT_EQ(store_.SyncMark(), 6u);
  ASSERT_TRUE(store_.BlockIndex(9));
  // The pipeline reaches block 9, which holds transaction 2 and another one.
  ASSERT_FALSE(e->processSyncEvent(ctx_, nullptr, Batch(9, {Tx(2), Tx(3)})));
  EXPECT_EQ(store_.SyncMark(), 9u);
  auto order = toy_.Order();
  EXPECT_EQ(std::ranges::count(order, Id(2)), 1) << "transaction 2 ran twice";
  EXPECT_EQ(log_.Count("Transaction already applied, skipping"), 1u);
  auto index = store_.BlockIndex(9);
  ASSERT_TRUE(index);
  EXPECT_TRUE(HasAddress(*index, Contract(2)) && HasAddress(*index, Contract(3)));
}


TEST_F(SyncTest, DutyRuns) {
  struct Case {
    const char* name;
    Duration deadline;  // zero: none
    std::function<void(SyncTest&)> setup;
    std::function<void(SyncTest&, std::shared_ptr<Consensus>&)> drive;  // while the run goes on
    int wantRuns;
    bool wantTimeoutResult;
    bool wantConsensusTimeout;
    bool storeChanges = false;  // recoveries and applied blocks, never the duty run itself
    const char* wantLine = nullptr;  // logged once by the run
  };
  auto blockUntilDone = [](SyncTest& t) {
    t.toy_.block = [](const rt::Context& ctx) { ctx.WaitDone(); };
  };
  const std::vector<Case> cases = {
      {"20 s left: the buffer is more", 20s, nullptr, nullptr, 0, true, false, false,
       "step time left is within the chain submit buffer, returning zelkor timeout result"},
      {"90 s left: 60 s for the run", 90s, blockUntilDone,
       [](SyncTest& t, auto&) {
         ASSERT_TRUE(Soon([&] { return t.zelkor_->runs.load() == 1; }));
         t.clock_->Advance(59s);
         EXPECT_EQ(t.log_.Count("zelkor run error, returning zelkor timeout result"), 0u);
         t.clock_->Advance(1s);
       },
       1, true, false},
      {"mark below the activation block waits for it", 0s, [](SyncTest& t) { ASSERT_FALSE(t.store_.Mark(3)); },
       [](SyncTest& t, auto& e) {
         EXPECT_EQ(t.zelkor_->runs.load(), 0);
         ASSERT_FALSE(e->processSyncEvent(t.ctx_, nullptr, Batch(4)));
       },
       1, false, false, true},
      {"missing data while not synced", 0s,
       [](SyncTest& t) {
         t.toy_.needs[Id(1)] = {Id(9)};
         t.engine_->setHealthState(t.ctx_, HealthState::kCatchingUp, "test");
       },
       nullptr, 1, true, false},
      {"missing data four times", 0s,
       [](SyncTest& t) {
         t.toy_.needs[Id(1)] = {Id(2), Id(3), Id(4), Id(5)};
         for (uint8_t i = 2; i <= 5; ++i) {
           t.contracts_->acceptance[Id(i)] = i;
           t.contracts_->allDataByID[Id(i)] = Tx(i);
         }
       },
       nullptr, 4 + 3, true, false, true},
      {"no activation block", 0s, nullptr, nullptr, 0, true, false},
      {"the step times out", 0s, blockUntilDone, nullptr, 1, false, true},
  };
  for (const auto& c : cases) {
    toy_.Reset();
    zelkor_->runs = 0;
    auto e = Start();
    ASSERT_FALSE(store_.Mark(4));
    MakeSynced();
    if (c.setup) c.setup(*this);
    auto [parent, cancelStep] = rt::WithCancelCause(ctx_);
    rt::Context ctx = parent;
    rt::CancelFunc release = [] {};
    if (c.deadline > Duration::zero()) std::tie(ctx, release) = rt::WithClockDeadline(parent, clock_, clock_->Now() + c.deadline);
    const auto before = store_.Contents();
    auto data = entities::ZelkorTxDataFrom(Tx(1), true);
    ASSERT_TRUE(data);
    if (c.name == std::string("no activation block")) data->ActivationBlocks.clear();
    std::optional<rt::Result<trace::VMResult>> out;
    Task run(ctx, [&](const rt::Context& c2) {
      out = e->zelkorRun(c2, *data);
      return rt::Error{};
    });
    if (c.drive) c.drive(*this, e);
    if (c.wantConsensusTimeout) {
      ASSERT_TRUE(Soon([&] { return zelkor_->runs.load() == 1; }));
      cancelStep(ErrConsensusTimeout);
    }
    (void)run.Wait();
    ASSERT_TRUE(out) << c.name;
    if (c.wantConsensusTimeout) {
      ASSERT_FALSE(*out) << c.name;
      EXPECT_TRUE(rt::Is(out->error(), ErrConsensusTimeout)) << c.name;
    } else {
      ASSERT_TRUE(*out) << c.name << ": " << out->error().Message();
      EXPECT_EQ((*out)->Kind == zelkor::kResultVMError, c.wantTimeoutResult) << c.name;
    }
    EXPECT_EQ(zelkor_->runs.load(), c.wantRuns) << c.name;
    if (c.wantLine != nullptr) {
      EXPECT_EQ(log_.Count(c.wantLine), 1u) << c.name;
    }
    if (!c.storeChanges) {
      EXPECT_EQ(store_.Contents(), before) << c.name << ": a duty run wrote to the store";
    }
    release();
    e->Close();
    engine_.reset();
  }
}


// A duty run whose context has no deadline takes as long as the facade takes: nothing in it
// gives up on the engine's clock, an hour on (well past the 60 s a 90 s step would leave), and
// the facade's answer is its result.
TEST_F(SyncTest, DutyRunWithoutADeadlineWaitsForTheFacade) {
  rt::Signal answer;
  std::mutex mu;
  std::optional<rt::Context> runCtx;
  toy_.block = [&](const rt::Context& c) {
    {
      std::lock_guard lock(mu);
      runCtx = c;
    }
    (void)answer.Wait(c);
  };
  auto e = Start();
  ASSERT_FALSE(store_.Mark(4));
  MakeSynced();
  auto data = entities::ZelkorTxDataFrom(Tx(1), true);
  ASSERT_TRUE(data);
  std::optional<rt::Result<trace::VMResult>> out;
  std::atomic<bool> finished{false};
  Task run(ctx_, [&](const rt::Context& c) {
    out = e->zelkorRun(c, *data);
    finished = true;
    return rt::Error{};
  });
  ASSERT_TRUE(Soon([&] { return zelkor_->runs.load() == 1; }));
  const rt::Context facade = [&] {
    std::lock_guard lock(mu);
    return *runCtx;
  }();
  EXPECT_FALSE(facade.Deadline());
  EXPECT_EQ(clock_->Waiters(), 0u) << "the run waits on the engine's clock";
  for (int minute = 0; minute < 60; ++minute) clock_->Advance(60s);
  EXPECT_FALSE(facade.Done());
  EXPECT_FALSE(finished.load());
  answer.Fire();
  ASSERT_FALSE(run.Wait());
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out) << out->error().Message();
  EXPECT_NE((*out)->Kind, zelkor::kResultVMError) << "the time-out result";
  EXPECT_EQ(log_.Count("zelkor run error, returning zelkor timeout result"), 0u);
}

TEST_F(SyncTest, CountersOfAFullNodeAndConcurrentDuties) {
  auto e = Start();
  ASSERT_FALSE(e->processSyncEvent(ctx_, nullptr, Batch(2, {Tx(1), Tx(2)})));
  ASSERT_FALSE(e->processSyncEvent(ctx_, nullptr, Batch(3)));
  auto counts = e->TransactionCounts();
  EXPECT_EQ(counts.AcceptedSyncedCount, 2u);
  EXPECT_EQ(counts.ActivatedCount + counts.LeaderProposedCount + counts.LeaderRevealedCount +
                counts.ValidatorCommitCount + counts.ValidatorRevealCount,
            0u);
  auto status = e->SyncStatus();
  EXPECT_EQ(status.ProcessingBlockNumber, 0u);
  EXPECT_EQ(status.SyncedBlockNumber, 3u);
  EXPECT_EQ(status.LatestBlockNumber, 100u);
  EXPECT_EQ(status.BlocksBehind, 97u);

  // Duties of many tasks count at once: no increment is lost, and each count is reported in its
  // own field (each has a total of its own, so two fields swapped fail too).
  constexpr uint64_t kTasks = 8, kRounds = 5000;
  {
    std::latch start(kTasks);
    auto group = threads::NewGroup(ctx_);
    for (uint64_t i = 0; i < kTasks; ++i) {
      group.Go([&](const rt::Context&) {
        start.arrive_and_wait();
        for (uint64_t r = 0; r < kRounds; ++r) {
          e->incrementActivatedCount();
          for (int k = 0; k < 2; ++k) e->incrementLeaderProposedCount();
          for (int k = 0; k < 3; ++k) e->incrementLeaderRevealedCount();
          for (int k = 0; k < 4; ++k) e->incrementValidatorCommitCount();
          for (int k = 0; k < 5; ++k) e->incrementValidatorRevealCount();
          e->incrementAcceptedSyncedCount(6);
        }
        return rt::Error{};
      });
    }
    ASSERT_FALSE(group.Wait());
  }
  const uint64_t n = kTasks * kRounds;
  counts = e->TransactionCounts();
  EXPECT_EQ(counts.ActivatedCount, n);
  EXPECT_EQ(counts.LeaderProposedCount, 2 * n);
  EXPECT_EQ(counts.LeaderRevealedCount, 3 * n);
  EXPECT_EQ(counts.ValidatorCommitCount, 4 * n);
  EXPECT_EQ(counts.ValidatorRevealCount, 5 * n);
  EXPECT_EQ(counts.AcceptedSyncedCount, 2 + 6 * n);

  e->evaluateHealth(ctx_, 0, 3, clock_->Now());
  auto moves = e->HealthTransitions();
  EXPECT_EQ(moves.Counts[2][0], 1u);  // catching_up -> synced
  EXPECT_EQ(moves.Counts[0][0], 0u);
  const auto bloom = contracts::GetBloomMismatchStats();
  EXPECT_EQ(e->BloomMismatchStats().EnteredSlowRetry, bloom.EnteredSlowRetry);
}

}  // namespace
}  // namespace tw::consensus::synctest
