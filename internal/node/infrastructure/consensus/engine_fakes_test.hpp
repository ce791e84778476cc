#pragma once

// Fakes of the engine's roles and a fixture that builds an engine over them on a FakeClock.

#include <atomic>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/db/events/events.hpp"
#include "internal/platform/eth/rpc/types.hpp"
#include "test/support/support.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tw::consensus::testing {

using namespace std::chrono_literals;
using tw::entities::HealthState;

template <class F>
inline bool Eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

inline eth::Address Addr(uint8_t b) {
  eth::Address a;
  a.bytes.fill(b);
  return a;
}

struct FakeClient : ZkSyncClient {
  rt::Result<uint64_t> head = uint64_t{100};
  rt::Result<uint64_t> BlockNumber(const rt::Context&) override { return head; }
};

struct FakeContracts : Contracts {
  std::mutex mu;
  contracts::Heads heads;
  rt::Result<eth::U256> epoch = eth::U256(7), finalized = eth::U256(6);
  // Answers of ValidatorNeedsPriming, in order; the last one repeats.
  std::deque<rt::Result<bool>> needs{true, false};
  rt::Result<eth::Transaction> prime = eth::Transaction{};
  int primes = 0, needsCalls = 0;
  rt::Result<tw::entities::BanDetails> ban = tw::entities::BanDetails{};
  rt::Result<contracts::IIdlenessTimeouts> idleness = contracts::IIdlenessTimeouts{
      .Activate = 100, .Propose = 200, .Commit = 300, .Reveal = 400, .Accept = 500, .LeaderReveal = 40};
  rt::Result<std::vector<eth::Address>> validators = std::vector<eth::Address>{};
  rt::Result<eth::U256> hanging = eth::U256(3);
  rt::Result<eth::Transaction> processIdleness = rt::Error(rt::New("reverted"));
  std::atomic<int> processIdlenessCalls{0};

  contracts::Heads& HeadValues() override { return heads; }
  rt::Result<eth::U256> GetCurrentEpoch(const rt::Context&) override { return epoch; }
  rt::Result<eth::U256> GetCurrentFinalizedEpoch(const rt::Context&) override { return finalized; }
  rt::Result<bool> ValidatorNeedsPriming(const rt::Context&, const eth::Address&, const eth::U256&) override {
    std::lock_guard lock(mu);
    ++needsCalls;
    auto r = needs.front();
    if (needs.size() > 1) needs.pop_front();
    return r;
  }
  rt::Result<eth::Transaction> ValidatorPrime(const rt::Context&, const types::Signer&, const eth::Address&) override {
    std::lock_guard lock(mu);
    ++primes;
    return prime;
  }
  rt::Result<tw::entities::BanDetails> GetBanDetails(const rt::Context&, const eth::Address&) override { return ban; }
  rt::Result<contracts::IIdlenessTimeouts> GetIdleness(const rt::Context&) override { return idleness; }
  rt::Result<std::vector<eth::Address>> GetActiveValidators(const rt::Context&) override { return validators; }
  rt::Result<eth::U256> GetHangingTransactionMultiple(const rt::Context&) override { return hanging; }
  rt::Result<eth::Transaction> ProcessIdleness(const rt::Context&, const types::Signer&, const TxID&) override {
    ++processIdlenessCalls;
    return processIdleness;
  }
  // ---- state sync ----
  // The batch producer: by default it reads targets until their queue ends and sends nothing.
  std::function<rt::Error(const rt::Context&, uint64_t, rt::Chan<contracts::SyncTarget>, rt::Chan<contracts::SyncBatch>)>
      filter;
  std::map<TxID, uint64_t> acceptance;              // FindAcceptanceBlock; absent: not found
  std::map<TxID, contracts::TransactionData> data;  // GetAllData; absent: a failed read
  rt::Result<eth::U256> genesis = eth::U256(0);
  std::atomic<int> filterCalls{0}, genesisCalls{0}, resets{0};
  std::vector<uint64_t> filterStarts;
  std::optional<contracts::IIdlenessTimeouts> timeouts;
  std::optional<eth::U256> epochDuration;
  rt::Error FilterTransactionSync(const rt::Context& ctx, uint64_t start, rt::Chan<contracts::SyncTarget> targets,
                                  rt::Chan<contracts::SyncBatch> batches,
                                  std::shared_ptr<contracts::TransactionLatestPreloader>) override {
    ++filterCalls;
    {
      std::lock_guard lock(mu);
      filterStarts.push_back(start);
    }
    if (filter) return filter(ctx, start, targets, batches);
    for (;;) {
      auto t = targets.Recv(ctx);
      if (!t) return rt::Is(t.error(), rt::ErrClosed) ? rt::Error{} : t.error();
    }
  }
  rt::Result<uint64_t> FindAcceptanceBlock(const rt::Context&, const TxID& id) override {
    std::lock_guard lock(mu);
    auto it = acceptance.find(id);
    if (it == acceptance.end()) return rt::New("no TransactionAccepted event found for txID " + eth::HexEncode(id.bytes));
    return it->second;
  }
  rt::Result<contracts::TransactionData> GetAllData(const rt::Context&, const TxID& id, std::optional<uint64_t>,
                                                    const std::vector<TxStatus>&) override {
    std::lock_guard lock(mu);
    auto it = data.find(id);
    if (it == data.end()) return rt::New("read failed");
    return it->second;
  }
  rt::Result<eth::U256> Genesis(const rt::Context&) override {
    ++genesisCalls;
    return genesis;
  }
  void UpdateTimeouts(const contracts::IIdlenessTimeouts& t) override {
    std::lock_guard lock(mu);
    timeouts = t;
  }
  void UpdateEpochDuration(const eth::U256& d) override {
    std::lock_guard lock(mu);
    epochDuration = d;
  }
  void ResetActiveValidators() override { ++resets; }

  // ---- duties ----

  // ---- finalization and epochs ----
};

struct FakeZelkor : Zelkor {
  std::mutex mu;
  std::vector<int> calls;
  rt::Error fail;
  rt::Error SetPermits(const rt::Context&, int n) override {
    std::lock_guard lock(mu);
    calls.push_back(n);
    return fail;
  }
  // ---- state sync ----
  // The run; by default a successful one that writes nothing.
  std::function<zelkor::RunOutcome(const rt::Context&, dbcommon::Writer&, const zelkorglue::Transaction&)> run;
  std::optional<zelkorglue::HealthSignal> health = Healthy_();
  std::atomic<int> runs{0};
  static zelkorglue::HealthSignal Healthy_() {
    zelkorglue::HealthSignal s;
    s.Close();
    return s;
  }
  zelkor::RunOutcome RunContract(const rt::Context& ctx, dbcommon::Writer& w, const zelkorglue::Transaction& tx) override {
    ++runs;
    if (run) return run(ctx, w, tx);
    return {};
  }
  std::optional<zelkorglue::HealthSignal> Healthy() override {
    std::lock_guard lock(mu);
    return health;
  }
  std::shared_ptr<contracts::TransactionLatestPreloader> GetTransactionLatestPreloader() override { return nullptr; }

  // ---- duties ----

  // ---- finalization and epochs ----
};

struct FakeStore : SyncMarkStore {
  mutable std::mutex mu;
  // Marks answered in order; the last one repeats. An error is an unreadable mark.
  mutable std::deque<rt::Result<uint64_t>> marks{uint64_t{0}};
  mutable std::atomic<int> reads{0};
  rt::Result<uint64_t> SyncedBlockNumber() const override {
    ++reads;
    std::lock_guard lock(mu);
    auto r = marks.front();
    if (marks.size() > 1) marks.pop_front();
    return r;
  }
  // ---- state sync ----
  // Keeps nothing: writes go to a discarding writer, a saved mark becomes the one answered.
  struct NopBuilder : events::BlockBuilder {
    rt::Error Commit() override { return {}; }
    rt::Error TxAccepted(const eth::Address&, const dbcommon::TxUID&, const std::vector<events::RawEvent>&) override {
      return {};
    }
    rt::Error TxFinalized(const eth::Address&, const dbcommon::TxUID&) override { return {}; }
    rt::Error TxUnaccepted(const eth::Address&, const dbcommon::TxUID&) override { return {}; }
  };
  rt::Error WithWriter(const std::function<rt::Error(dbcommon::Writer&)>& fn) override {
    dbcommon::NopWriter w;
    return fn(w);
  }
  rt::Error SaveSyncMark(dbcommon::Writer&, uint64_t block) override {
    std::lock_guard lock(mu);
    marks = {block};
    return {};
  }
  std::shared_ptr<events::BlockBuilder> NewBlockBuilder(uint64_t, dbcommon::Writer&) override {
    return std::make_shared<NopBuilder>();
  }
  rt::Error SaveExecTrace(dbcommon::Writer&, const dbcommon::TxUID&, trace::VMResult&) override { return {}; }
  rt::Result<bool> TxApplied(const dbcommon::TxUID&) const override { return false; }

  // ---- duties ----

  // ---- finalization and epochs ----
};

struct FakeRouter : EventRouter {
  std::atomic<int> kicks{0};
  rt::Error fail;
  uint64_t from = 0;
  rt::Error KickOff(const rt::Context&, uint64_t startBlock) override {
    ++kicks;
    from = startBlock;
    return fail;
  }
  uint64_t ProcessingBlockNumber() const override { return from; }
};

struct FakeSigner : types::Signer {
  eth::Address Address() const override { return Addr(0xee); }
  rt::Result<eth::TransactOpts> Authorization(const rt::Context&) const override { return eth::TransactOpts{}; }
};

struct Options {
  std::string mode = "validator";
  bool upgrade = false;
  Duration buffer{};
  int permits = 8, syncPermits = 2;
  std::shared_ptr<const rt::Clock> clock;
};

inline ethrpc::Header Head(uint64_t number, uint64_t time = 0) {
  ethrpc::Header h;
  h.number = number;
  h.time = time;
  return h;
}

class EngineTest : public ::testing::Test {
 public:
  rt::Result<std::shared_ptr<Consensus>> Build(Options o = {}) {
    return NewConsensus(ctx_, log_.CtxLogger(), client_, contracts_, wallet_,
                        o.mode == "validator" ? std::make_shared<FakeSigner>() : nullptr, zelkor_, store_,
                        std::make_shared<TransactionTable>(), broker_, o.mode, o.upgrade, stop_, router_, o.permits,
                        o.syncPermits, o.buffer, ConsensusSettings{.clock = o.clock ? o.clock : clock_});
  }
  std::shared_ptr<Consensus> Engine(Options o = {}) {
    auto c = Build(std::move(o));
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }

  rt::Context ctx_ = rt::Context::Background();
  testsupport::CaptureLogger log_;
  std::shared_ptr<pubsub::Broker> broker_ = pubsub::NewBroker(ctx_, log_.Logger());
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::shared_ptr<FakeContracts> contracts_ = std::make_shared<FakeContracts>();
  std::shared_ptr<FakeZelkor> zelkor_ = std::make_shared<FakeZelkor>();
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<FakeRouter> router_ = std::make_shared<FakeRouter>();
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  eth::Address wallet_ = Addr(0xaa);
  rt::Signal stop_;
};

}  // namespace tw::consensus::testing
