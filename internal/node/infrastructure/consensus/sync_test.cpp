// The state sync: the pipeline on a fake clock with a scripted batch producer, block
// application and recovery over a real store, the run input, duty runs and the counters.

#include <fmt/format.h>

#include "internal/node/infrastructure/consensus/adapters.hpp"
#include "internal/node/infrastructure/consensus/engine_fakes_test.hpp"
#include "internal/node/infrastructure/consensus/sync.hpp"
#include "internal/node/infrastructure/db/dbkeys/keys.hpp"
#include "internal/node/infrastructure/encoding/encoding.hpp"
#include "internal/node/infrastructure/zelkor/result.hpp"
#include "internal/node/infrastructure/zelkorglue/node_interface.hpp"
#include "internal/node/infrastructure/zelkorglue/receipt.hpp"
#include "internal/utils/duration.hpp"
#include "internal/platform/eth/rlp.hpp"
#include "test/fixtures/tempdir.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tw::consensus {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using contracts::SyncBatch;
using contracts::SyncTarget;
using tw::entities::HealthState;

// Waits for cond with a generous deadline: a failed run logs the stack of its group's cancel,
// which takes seconds on a loaded machine.
template <class F>
bool Soon(F cond) {
  auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TxID Id(uint8_t i) {
  TxID id;
  id.bytes.fill(i);
  return id;
}
dbcommon::TxUID Uid(uint8_t i) { return dbcommon::NewTxUID(Id(i), 0); }
eth::Address Contract(uint8_t i) { return Addr(static_cast<uint8_t>(0x40 + i)); }

// An accepted call of transaction i on contract i, recorded by the chain with code `code`.
contracts::TransactionData Tx(uint8_t i, uint8_t code = 1) {
  contracts::TransactionData d;
  d.Id.bytes = Id(i).bytes;
  d.TxSlot = 1;
  d.TxCalldata = eth::rlp::ListBuilder().String(std::vector<uint8_t>{0xca, i}).String(std::vector<uint8_t>{}).Finish();
  d.Recipient = Contract(i);
  d.Sender = Addr(0x51);
  d.Activator = Addr(0x52);
  d.Value = 7;
  d.Timestamps.Created = 1'700'000'000;
  d.RoundData.resize(1);
  d.ReadStateBlockRanges.resize(2);
  d.ReadStateBlockRanges[0].ActivationBlock = 3;
  d.ReadStateBlockRanges[1].ActivationBlock = 4;
  d.EqBlocksOutputs = *encoding::EncodeConsensusLeaderPublicData({.EqOutputs = {{0x01}}}, 1);
  d.TxExecutionResult = code;
  return d;
}

SyncBatch Batch(uint64_t block, std::vector<contracts::TransactionData> txs = {}) {
  SyncBatch b;
  b.BlockNumber = block;
  b.AcceptedTxDatas = std::move(txs);
  return b;
}

// A store in a temporary folder and the engine's role over it.
struct RealStore {
  tw::testing::TempDir dir;
  std::shared_ptr<db::DBProvider> db;
  std::shared_ptr<SyncMarkStore> role;
  RealStore() {
    auto store = db::OpenStore(logging::NewNoLogger(), dir.Sub("db"));
    EXPECT_TRUE(store) << store.error().Message();
    db = db::NewDB(logging::NewNoLogger(), *store, db::TrieStorage);
    role = NewSyncMarkStore(db);
  }
  ~RealStore() { (void)db->Close(); }
  rt::Error Mark(uint64_t block) {
    return db->WithWriter([&](dbcommon::Writer& w) { return db->SaveRollupSyncData(w, {.BlockNumber = block}); });
  }
  std::optional<uint64_t> SyncMark() const {
    auto m = db->GetRollupSyncData();
    return m ? std::optional(m->BlockNumber) : std::nullopt;
  }
  bool Applied(uint8_t i) const { return db->Account->GetTxData(Uid(i)).has_value(); }
  // Every key and value of the store, in order.
  std::vector<std::pair<std::string, std::string>> Contents() const {
    std::vector<std::pair<std::string, std::string>> out;
    auto it = db->DB->NewIter({});
    EXPECT_TRUE(it);
    for (; (*it)->Valid(); (*it)->Next()) {
      auto k = (*it)->Key();
      auto v = (*it)->Value();
      out.emplace_back(std::string(k.begin(), k.end()), std::string(v.begin(), v.end()));
    }
    EXPECT_FALSE((*it)->Close());
    return out;
  }
  std::optional<dbkeys::EventsBlockBloomVal> BlockIndex(uint64_t block) const {
    auto v = db->DB->Get(dbkeys::EventsBlockBloomKey{dbkeys::Block::FromUint64(block)}.Encode());
    if (!v) return std::nullopt;
    return dbkeys::DecodeEventsBlockBloomVal(v->Data());
  }
};

bool HasAddress(const dbkeys::EventsBlockBloomVal& v, const eth::Address& a) {
  return events::DecodeBloom(v.Bloom).HasBit(events::AddressBit(a));
}

// A Zelkor facade that runs the toy transactions of these tests: every write goes through the
// writer it is given (the round's version record, a storage item, one event), a transaction may
// need others first (missing data until their version records are stored), and results come
// from a script.
class ToyZelkor {
 public:
  explicit ToyZelkor(std::shared_ptr<db::DBProvider> db) : db_(std::move(db)) {}

  std::map<TxID, std::vector<TxID>> needs;        // ids whose data a run needs, in the order it asks
  std::map<TxID, uint8_t> kinds;                  // result kinds; absent: success
  std::function<void(const rt::Context&)> block;  // runs before each run, when set
  bool cleanup = true;                            // call the sync clean-up as the integration does

  void Reset() {
    needs.clear();
    kinds.clear();
    block = nullptr;
    std::lock_guard lock(mu_);
    order_.clear();
  }

  zelkor::RunOutcome Run(const rt::Context& ctx, dbcommon::Writer& w, const zelkorglue::Transaction& tx) {
    if (block) block(ctx);
    const TxID id = tx.Tx.UID.TxId();
    {
      std::lock_guard lock(mu_);
      order_.push_back(id);
    }
    if (auto it = needs.find(id); it != needs.end()) {
      for (const auto& dep : it->second) {
        if (!db_->Account->GetTxData(dbcommon::NewTxUID(dep, 0))) return {.Err = zelkorglue::NewMissingTxDataError(dep)};
      }
    }
    if (ctx.Done()) return {.Err = ctx.Err()};
    zelkor::VMResult r;
    if (auto it = kinds.find(id); it != kinds.end()) r.Kind = it->second;
    dbkeys::TxDataVal data{.Address = tx.ToAddress};
    if (auto err = db_->Account->SaveTxData(w, tx.Tx.UID, data)) return {.Err = err};
    const std::string key = "toy/" + tx.Tx.UID.String();
    if (auto err = w.Set(dbcommon::ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()), tx.Calldata)) {
      return {.Err = err};
    }
    if (tx.EventsBuilder) {
      events::RawEvent ev;
      ev.Topics[0] = eth::Keccak256(std::string_view("Toy"));
      if (auto err = tx.EventsBuilder->TxAccepted(tx.ToAddress, tx.Tx.UID, {ev})) return {.Err = err};
    }
    // The integration calls the clean-up of a sync run with the completed result.
    if (tx.OnSyncCleanup && cleanup) tx.OnSyncCleanup(r);
    return {.Result = r};
  }
  std::vector<TxID> Order() const {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::shared_ptr<db::DBProvider> db_;
  mutable std::mutex mu_;
  std::vector<TxID> order_;
};

class SyncTest : public EngineTest {
 public:
  void SetUp() override {
    zelkor_->run = [this](const rt::Context& c, dbcommon::Writer& w, const zelkorglue::Transaction& tx) {
      return toy_.Run(c, w, tx);
    };
  }
  void TearDown() override {
    if (engine_) engine_->Close();
  }

  std::shared_ptr<Consensus> Start(Duration buffer = {}) {
    auto e = NewConsensus(ctx_, log_.CtxLogger(), client_, contracts_, wallet_, nullptr, zelkor_, store_.role,
                          std::make_shared<TransactionTable>(), broker_, "full", false, stop_, router_, 8, 2, buffer,
                          ConsensusSettings{.clock = clock_});
    EXPECT_TRUE(e) << e.error().Message();
    engine_ = *e;
    return engine_;
  }
  void MakeSynced() {
    engine_->evaluateHealth(ctx_, 0, 0, clock_->Now());
    ASSERT_EQ(engine_->GetHealthState(), HealthState::kSynced);
  }
  // Runs fn in a task of its own; Wait gives its result. Leaving the scope cancels and joins it,
  // so a failed assertion never leaves a task behind.
  class Task {
   public:
    Task(const rt::Context& ctx, std::function<rt::Error(const rt::Context&)> fn) {
      auto [c, cancel] = rt::WithCancel(ctx);
      cancel_ = cancel;
      group_.emplace(threads::NewGroup(c));
      group_->Go([fn = std::move(fn), done = done_](const rt::Context& gc) -> rt::Error {
        (void)done->TrySend(fn(gc));
        return {};
      });
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
      cancel_();
      (void)group_->Wait();
    }
    rt::Error Wait() {
      auto r = done_->Recv(rt::Context::Background());
      (void)group_->Wait();
      return r ? *r : r.error();
    }

   private:
    std::shared_ptr<rt::Chan<rt::Error>> done_ = std::make_shared<rt::Chan<rt::Error>>(1);
    rt::CancelFunc cancel_;
    std::optional<threads::Group> group_;
  };
  // Waits until the clock's next armed wait is `d` from now (a task has armed its timer).
  bool ArmedIn(Duration d) {
    return Soon([&] {
      auto next = clock_->NextWaiter();
      return next && *next == clock_->Now() + d;
    });
  }

  RealStore store_;
  ToyZelkor toy_{store_.db};
  std::shared_ptr<Consensus> engine_;
};

// ---- breaker, back-off, targets ----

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
      {"pause and a recovery", {{'+', 1, true, false}, {'+', 2, true, false}, {'-', 1, true, false}, {'-', 0, true, true}}},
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

  b.Pause();           // hopelessly behind
  RecoveryStart(&b);   // and a recovery
  for (uint64_t n : {2, 3, 4}) ASSERT_TRUE(targets.TrySend({.BlockNumber = n}));
  ASSERT_TRUE(Soon([&] { return targets.Len() == 0; }));  // the gate took them all
  b.Resume();
  EXPECT_FALSE(gated.TryRecv());  // the recovery still holds it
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
    b.Pause();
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
      b.Resume();
      auto kept = gated.Recv(ctx);
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->BlockNumber, 8u);
      EXPECT_FALSE(group.Wait());
    }
    EXPECT_TRUE(gated.Closed()) << cancel;
  }
}

// ---- the worker ----

// A batch producer like the contract client's: for each target every block from the next unread
// one, with a batch for blocks holding accepted transactions and always for the target's block.
struct ScriptedFilter {
  std::map<uint64_t, std::vector<contracts::TransactionData>> accepted;
  std::shared_ptr<rt::Chan<SyncTarget>> seen = std::make_shared<rt::Chan<SyncTarget>>(1000);
  rt::Error fail;  // returned at once when set
  rt::Error operator()(const rt::Context& ctx, uint64_t start, rt::Chan<SyncTarget> targets,
                       rt::Chan<SyncBatch> batches) const {
    if (fail) return fail;
    uint64_t next = start;
    for (;;) {
      auto t = targets.Recv(ctx);
      if (!t) return rt::Is(t.error(), rt::ErrClosed) ? rt::Error{} : t.error();
      (void)seen->TrySend(*t);
      for (; next <= t->BlockNumber; ++next) {
        auto it = accepted.find(next);
        if (it == accepted.end() && next != t->BlockNumber) continue;
        TW_RETURN_IF_ERROR(batches.Send(ctx, Batch(next, it == accepted.end() ? std::vector<contracts::TransactionData>{}
                                                                               : it->second)));
      }
    }
  }
};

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
    RealStore store;
    if (c.mark) {
      ASSERT_FALSE(store.Mark(*c.mark));
    }
    auto contracts = std::make_shared<FakeContracts>();
    contracts->genesis = c.genesis;
    ScriptedFilter filter;
    contracts->filter = filter;
    rt::Signal stop;
    client_->head = c.wantStart - 1;  // at the head
    auto e = NewConsensus(ctx_, log_.CtxLogger(), client_, contracts, wallet_, nullptr, zelkor_, store.role,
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
    EXPECT_EQ(store.SyncMark(), c.wantStart) << c.name;  // the first target's own block, and none before
    (*e)->Close();
  }
  EXPECT_EQ(log_.Count("Failed to get genesis block number, starting from 0"), 1u);
  EXPECT_EQ(log_.Count("No synced data found, fetching contract genesis"), 2u);
}

TEST_F(SyncTest, FailedRunsBackOffPerStartBlock) {
  contracts_->filter = ScriptedFilter{.fail = rt::New("range read failed")};
  ASSERT_FALSE(store_.Mark(4));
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
      ASSERT_FALSE(store_.Mark(7));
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
  client_->head = 0;
  ScriptedFilter filter;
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
  ASSERT_TRUE(published(1));  // the first target, block 1
  // Block 1 processed, head 1: the first tick finds the node at the head.
  ASSERT_TRUE(ArmedIn(10s));
  clock_->Advance(10s);
  ASSERT_TRUE(ArmedIn(10s));
  EXPECT_EQ(log_.Count("Node is synced!!!"), 1u);
  EXPECT_TRUE(e->Syncing().Fired());

  // A head 150 blocks on: catching up until the block is processed.
  broker_->Publish(pubsub::kTopicNewHeader, Head(151));
  ASSERT_TRUE(Soon([&] { return e->GetHealthState() == HealthState::kCatchingUp; }));
  ASSERT_TRUE(published(151));
  // The processor records the block right after its publication: a tick or two later the node
  // is at the head again.
  for (int tick = 0; tick < 10 && log_.Count("Node is synced!!!") < 2; ++tick) {
    clock_->Advance(10s);
    ASSERT_TRUE(ArmedIn(10s));
  }
  EXPECT_EQ(log_.Count("Node is synced!!!"), 2u);  // caught up again
  EXPECT_TRUE(e->Syncing().Fired());
  stop_.Fire();
  EXPECT_FALSE(run.Wait());
  broker_->Unsubscribe(pubsub::kTopicZelkorSyncedBlock, blocks);
}

TEST_F(SyncTest, ProgressLineWhileBehind) {
  client_->head = 0;
  // Batches stop after block 50: the node stays behind the head 200.
  auto seen = std::make_shared<rt::Chan<SyncTarget>>(1000);
  contracts_->filter = Reading(seen, 50);
  auto e = Start();
  Task run(ctx_, [&](const rt::Context& c) { return e->Sync(c); });
  ASSERT_TRUE(Soon([&] { return store_.SyncMark() == 50u; }));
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

TEST_F(SyncTest, HopelesslyBehindPausesTheGateAndAStopStillEndsTheRun) {
  client_->head = 0;
  auto seen = std::make_shared<rt::Chan<SyncTarget>>(1000);
  contracts_->filter = Reading(seen);
  auto e = Start();
  Task run(ctx_, [&](const rt::Context& c) { return e->Sync(c); });
  auto first = seen->Recv(ctx_);
  ASSERT_TRUE(first);
  broker_->Publish(pubsub::kTopicNewHeader, Head(20'000));  // more than 10,000 behind
  ASSERT_TRUE(Soon([&] { return log_.Count("pausing sync pipeline: node hopelessly behind") == 1; }));
  EXPECT_EQ(e->GetHealthState(), HealthState::kHopelesslyBehind);
  broker_->Publish(pubsub::kTopicNewHeader, Head(20'001));
  // The held gate passes nothing; the stop ends the run although the pause is never lifted by
  // a later evaluation.
  stop_.Fire();
  EXPECT_FALSE(run.Wait());
  EXPECT_EQ(log_.Count("pausing sync pipeline: node hopelessly behind"), 1u);
  std::optional<SyncTarget> last;
  while (auto t = seen->TryRecv()) last = t;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->BlockNumber, 20'001u) << "the newest held target passes once the hold ends";
}

// ---- block application ----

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

TEST_F(SyncTest, MismatchingCodeRerunsTheBlockAndWritesNothing) {
  auto e = Start();
  ASSERT_FALSE(store_.Mark(9));
  toy_.kinds[Id(2)] = zelkor::kResultUserError;  // the chain recorded 1, the re-run gives 2
  toy_.cleanup = false;  // the traces of completed runs outlive a dropped block: not what this shows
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

TEST_F(SyncTest, InvalidTransactionDataFailsTheWholeBlock) {
  struct Case {
    const char* name;
    std::function<void(contracts::TransactionData&)> spoil;
  };
  const std::vector<Case> cases = {
      {"undecodable call data", [](auto& d) { d.TxCalldata = {0xc1, 0x01, 0x02}; }},
      {"undecodable leader data", [](auto& d) { d.EqBlocksOutputs = {0xc0}; }},
      {"no activation block", [](auto& d) { d.ReadStateBlockRanges.clear(); }},
  };
  auto e = Start();
  ASSERT_FALSE(store_.Mark(9));
  toy_.cleanup = false;  // the traces of completed runs outlive a dropped block: not what this shows
  const auto before = store_.Contents();
  for (const auto& c : cases) {
    auto bad = Tx(2);
    c.spoil(bad);
    auto err = e->processSyncEvent(ctx_, nullptr, Batch(10, {Tx(1), bad, Tx(3)}));
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Message().starts_with("invalid transaction data in block 10: ")) << err.Message();
    EXPECT_TRUE(IsInvalidTxData(err)) << c.name;
    EXPECT_EQ(store_.Contents(), before) << c.name;
  }
  EXPECT_EQ(log_.Count("Invalid transaction data"), cases.size());
  EXPECT_EQ(e->TransactionCounts().AcceptedSyncedCount, 0u);

  // In the pipeline: the run ends and restarts from the mark; no block is passed over.
  contracts_->filter = ScriptedFilter{.accepted = {{10, {Tx(1), [] {
                                                      auto d = Tx(2);
                                                      d.TxCalldata = {0xc1};
                                                      return d;
                                                    }()}}}};
  client_->head = 11;
  Task run(ctx_, [&](const rt::Context& c) { return e->Sync(c); });
  ASSERT_TRUE(Soon([&] { return log_.Count("Sync pipeline failed; retrying with backoff") == 1; }));
  auto line = log_.Find("Sync pipeline failed; retrying with backoff")[0];
  EXPECT_TRUE(line.Get("error")->starts_with("processTransactionAcceptedEvent: invalid transaction data in block 10: "))
      << *line.Get("error");
  EXPECT_EQ(line.Get("startBlock"), "10");
  EXPECT_EQ(store_.SyncMark(), 9u);
  stop_.Fire();
  EXPECT_FALSE(run.Wait());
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
    ASSERT_TRUE(e->zelkorRunTx(ctx_, w, c.inReplay, builder, *data)) << c.name;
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
    EXPECT_EQ(static_cast<bool>(seen->OnSyncCleanup), c.inReplay) << c.name;
    seen.reset();
  }
}

// ---- missing-data recovery ----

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
      contracts_->data[Id(i)] = Tx(i);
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
  contracts_->data[Id(2)] = Tx(2);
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
  contracts_->data[Id(2)] = Tx(2);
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

// ---- Zelkor health ----

TEST_F(SyncTest, HealthWaitRetriesEverySecondUntilHealthy) {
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

// ---- duty runs ----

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
  };
  auto blockUntilDone = [](SyncTest& t) {
    t.toy_.block = [](const rt::Context& ctx) { ctx.WaitDone(); };
  };
  const std::vector<Case> cases = {
      {"20 s left: the buffer is more", 20s, nullptr, nullptr, 0, true, false},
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
           t.contracts_->data[Id(i)] = Tx(i);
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
    if (!c.storeChanges) {
      EXPECT_EQ(store_.Contents(), before) << c.name << ": a duty run wrote to the store";
    }
    release();
    e->Close();
    engine_.reset();
  }
}

// ---- counters ----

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

  {
    auto group = threads::NewGroup(ctx_);
    for (int i = 0; i < 2; ++i) {
      group.Go([&](const rt::Context&) {
        e->incrementLeaderProposedCount();
        e->incrementValidatorCommitCount();
        return rt::Error{};
      });
    }
    ASSERT_FALSE(group.Wait());
  }
  counts = e->TransactionCounts();
  EXPECT_EQ(counts.LeaderProposedCount, 2u);
  EXPECT_EQ(counts.ValidatorCommitCount, 2u);

  e->evaluateHealth(ctx_, 0, 3, clock_->Now());
  auto moves = e->HealthTransitions();
  EXPECT_EQ(moves.Counts[2][0], 1u);  // catching_up -> synced
  EXPECT_EQ(moves.Counts[0][0], 0u);
  const auto bloom = contracts::GetBloomMismatchStats();
  EXPECT_EQ(e->BloomMismatchStats().EnteredSlowRetry, bloom.EnteredSlowRetry);
}

}  // namespace
}  // namespace tw::consensus
