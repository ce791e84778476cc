#pragma once

// What the state sync tests share: toy transactions, a store in a temporary folder, a Zelkor
// facade that writes through the writer it gets, and an engine on a fake clock.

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
#include "test/fixtures/nospace_env.hpp"
#include "test/fixtures/tempdir.hpp"


namespace tw::consensus::synctest {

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

// A store in a temporary folder and the engine's role over it, on a disk that a test can make
// full (disk.fs->Full).
struct RealStore {
  tw::testing::TempDir dir;
  tw::testing::NoSpaceEnv disk;
  std::shared_ptr<db::DBProvider> db;
  std::shared_ptr<SyncMarkStore> role;
  RealStore() {
    auto store = db::OpenStore(logging::NewNoLogger(), dir.Sub("db"), kv::Options::kDefaultBlockCacheBytes, disk.env);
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
  // Keep each sync run's clean-up, as the integration does when it finishes one after the run
  // in a task of its own; FinishCleanups ends them (with the result, or without one).
  bool deferCleanup = false;
  // A run whose context is cancelled ends with this result, as the manager answers a run that the
  // stop cuts short; unset: it fails with the context's error.
  std::optional<zelkor::VMResult> cutShortResult;

  void Reset() {
    needs.clear();
    kinds.clear();
    block = nullptr;
    cutShortResult.reset();
    std::lock_guard lock(mu_);
    order_.clear();
  }
  size_t PendingCleanups() const {
    std::lock_guard lock(mu_);
    return deferred_.size();
  }
  void FinishCleanups(bool withResult) {
    std::vector<std::pair<std::function<void(trace::VMResult)>, trace::VMResult>> todo;
    {
      std::lock_guard lock(mu_);
      todo.swap(deferred_);
    }
    for (auto& [fn, r] : todo) {
      if (withResult) fn(r);
    }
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
    if (ctx.Done()) return cutShortResult ? zelkor::RunOutcome{.Result = *cutShortResult} : zelkor::RunOutcome{.Err = ctx.Err()};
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
    if (tx.OnSyncCleanup && cleanup) {
      if (deferCleanup) {
        std::lock_guard lock(mu_);
        deferred_.emplace_back(tx.OnSyncCleanup, r);
      } else {
        tx.OnSyncCleanup(r);
      }
    }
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
  std::vector<std::pair<std::function<void(trace::VMResult)>, trace::VMResult>> deferred_;
};

// A batch producer like the contract client's: for each target every block from the next unread
// one, with a batch for blocks holding accepted transactions and always for the target's block.
struct ScriptedFilter {
  std::map<uint64_t, std::vector<contracts::TransactionData>> accepted;
  std::shared_ptr<rt::Chan<SyncTarget>> seen = std::make_shared<rt::Chan<SyncTarget>>(1000);
  rt::Error fail;  // returned at once when set
  // When set, a target above this chain's head fails the read, as the chain's endpoint does.
  std::shared_ptr<FakeClient> chain;
  rt::Error operator()(const rt::Context& ctx, uint64_t start, rt::Chan<SyncTarget> targets,
                       rt::Chan<SyncBatch> batches) const {
    if (fail) return fail;
    uint64_t next = start;
    for (;;) {
      auto t = targets.Recv(ctx);
      if (!t) return rt::Is(t.error(), rt::ErrClosed) ? rt::Error{} : t.error();
      (void)seen->TrySend(*t);
      if (chain) {
        auto head = chain->BlockNumber(ctx);
        if (head && t->BlockNumber > *head) {
          return rt::Errorf("BlockOutOfRangeError: block height is {} but requested was {}", *head, t->BlockNumber);
        }
      }
      for (; next <= t->BlockNumber; ++next) {
        auto it = accepted.find(next);
        if (it == accepted.end() && next != t->BlockNumber) continue;
        TW_RETURN_IF_ERROR(batches.Send(ctx, Batch(next, it == accepted.end() ? std::vector<contracts::TransactionData>{}
                                                                               : it->second)));
      }
    }
  }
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
    for (auto& q : syncedBlocks_) broker_->Unsubscribe(pubsub::kTopicZelkorSyncedBlock, q);
  }
  // The "zelkor-synced-block" publications from now on; unsubscribed when the test ends.
  pubsub::Queue SyncedBlocks() {
    syncedBlocks_.push_back(broker_->Subscribe(pubsub::kTopicZelkorSyncedBlock, "test"));
    return syncedBlocks_.back();
  }

  std::shared_ptr<Consensus> Start(Duration buffer = {}) {
    auto e = NewConsensus(ctx_, log_.CtxLogger(), client_, contracts_, wallet_, nullptr, zelkor_, marks_,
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
  // The engine's store: the real one, or the fake of the pipeline tests, so that no test reads
  // the store from its own task while the pipeline writes it.
  std::shared_ptr<SyncMarkStore> marks_ = store_.role;
  FakeStore& fakeMarks() { return *EngineTest::store_; }
  void UseFakeMarks() { marks_ = EngineTest::store_; }
  std::shared_ptr<Consensus> engine_;
  std::vector<pubsub::Queue> syncedBlocks_;
};

}  // namespace tw::consensus::synctest
