#pragma once

// Fakes of the engine's roles and a fixture that builds an engine over them on a FakeClock.

#include <atomic>
#include <deque>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/consensus.hpp"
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

  // ---- duties ----

  // ---- finalization and epochs ----
  // Each answer is scripted; a function, when set, answers in place of the value and may
  // count, block on the context or record what it was asked.
  rt::Error canFinalize;
  std::function<rt::Error(const rt::Context&, const TxID&)> canFinalizeFn;
  std::deque<rt::Result<eth::Transaction>> finalizeAnswers;  // in order; the last one repeats
  rt::Result<eth::Transaction> finalizeTx = eth::Transaction{};
  std::atomic<int> canFinalizeCalls{0}, finalizeCalls{0};
  std::map<TxID, rt::Result<contracts::ConsensusDataTransactionData>> data;
  std::map<TxID, rt::Result<TxStatus>> statusAt;
  std::atomic<int> resets{0};
  rt::Result<Duration> epochDuration = Duration(std::chrono::hours(1));
  rt::Result<Duration> epochZeroDuration = Duration(std::chrono::minutes(10));
  rt::Result<Duration> epochExtra = Duration::zero();
  // Far ahead of the fake clock unless a test says otherwise.
  std::function<rt::Result<rt::WallTime>(const eth::U256&)> epochStart = [](const eth::U256&) {
    return rt::Result<rt::WallTime>(rt::WallTime{std::chrono::seconds(4'000'000'000)});
  };
  std::atomic<int> epochDurationCalls{0}, epochZeroCalls{0};
  rt::Result<bool> canAdvance = true;
  std::atomic<int> canAdvanceCalls{0};
  std::function<rt::Result<eth::Transaction>()> epochAdvance = [] { return rt::Result<eth::Transaction>(eth::Transaction{}); };
  std::atomic<int> epochAdvanceCalls{0};
  // Unfinished lists answered in order; the last one repeats.
  std::deque<rt::Result<std::vector<TxID>>> unfinished{std::vector<TxID>{}};
  std::atomic<int> unfinishedCalls{0};
  rt::Result<bool> tribunals = false;
  std::function<rt::Result<bool>(const TxID&)> atHead = [](const TxID&) { return rt::Result<bool>(true); };
  std::atomic<int> atHeadCalls{0};
  std::vector<TxID> finalizedFor;

  rt::Error WaitUntilCanFinalize(const rt::Context& ctx, const types::Signer&, const TxID& id,
                                 const eth::Address&) override {
    ++canFinalizeCalls;
    if (canFinalizeFn) return canFinalizeFn(ctx, id);
    return canFinalize;
  }
  rt::Result<eth::Transaction> FinalizeTransaction(const rt::Context&, const types::Signer&, const TxID& id) override {
    std::lock_guard lock(mu);
    ++finalizeCalls;
    finalizedFor.push_back(id);
    if (finalizeAnswers.empty()) return finalizeTx;
    auto r = finalizeAnswers.front();
    if (finalizeAnswers.size() > 1) finalizeAnswers.pop_front();
    return r;
  }
  rt::Result<contracts::ConsensusDataTransactionData> GetData(const rt::Context&, const TxID& id,
                                                              const std::vector<TxStatus>&) override {
    std::lock_guard lock(mu);
    auto it = data.find(id);
    if (it == data.end()) {
      contracts::ConsensusDataTransactionData d;
      d.Recipient = Addr(0x11);
      return d;
    }
    return it->second;
  }
  rt::Result<TxStatus> GetTransactionStatusWithTimestamp(const rt::Context&, const TxID& id, const eth::U256&) override {
    std::lock_guard lock(mu);
    auto it = statusAt.find(id);
    return it == statusAt.end() ? rt::Result<TxStatus>(TxStatus::Committing) : it->second;
  }
  void ResetActiveValidators() override { ++resets; }
  rt::Result<Duration> GetEpochDuration(const rt::Context&) override {
    ++epochDurationCalls;
    return epochDuration;
  }
  rt::Result<Duration> GetEpochZeroMinDuration(const rt::Context&) override {
    ++epochZeroCalls;
    return epochZeroDuration;
  }
  rt::Result<Duration> GetEpochExtraDuration(const rt::Context&) override { return epochExtra; }
  rt::Result<rt::WallTime> GetEpochStartTime(const rt::Context&, const eth::U256& e) override {
    return epochStart(e);
  }
  rt::Result<bool> CanAdvance(const rt::Context&) override {
    ++canAdvanceCalls;
    return canAdvance;
  }
  rt::Result<eth::Transaction> EpochAdvance(const rt::Context&, const types::Signer&) override {
    ++epochAdvanceCalls;
    return epochAdvance();
  }
  rt::Result<std::vector<TxID>> GetUnfinishedTransactions(const rt::Context&, const eth::U256&) override {
    std::lock_guard lock(mu);
    ++unfinishedCalls;
    auto r = unfinished.front();
    if (unfinished.size() > 1) unfinished.pop_front();
    return r;
  }
  rt::Result<bool> GetHasPendingTribunals(const rt::Context&, const eth::U256&) override { return tribunals; }
  rt::Result<bool> IsAtFinalizedQueueHead(const rt::Context&, const eth::Address&, const TxID& id) override {
    ++atHeadCalls;
    return atHead(id);
  }
  // Interim, until the duties branch lands: answers `allData` (the test's), else a Pending record.
  std::function<rt::Result<contracts::TransactionData>(const TxID&, std::optional<uint64_t>,
                                                       const std::vector<TxStatus>&)>
      allData;
  rt::Result<contracts::TransactionData> GetAllDataWithWorkaround(const rt::Context&, const types::Signer&,
                                                                  const TxID& id, std::optional<uint64_t> block,
                                                                  const std::vector<TxStatus>& st) override {
    if (allData) return allData(id, block, st);
    contracts::TransactionData d;
    d.Id = eth::Hash::FromBytes(id.bytes);
    d.Status = static_cast<uint8_t>(TxStatus::Pending);
    return d;
  }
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

// ---- finalization and epochs ----
// An id whose last byte is `last` (its low 64 bits, the stagger's seed, are `last`).
inline TxID TestTxID(uint8_t last) {
  TxID id;
  id.bytes[31] = last;
  return id;
}
// A list of n validators in which `wallet` is at `position` once shuffled with `seed`.
inline std::vector<eth::Address> ListWith(const eth::Address& wallet, size_t position, size_t n, uint64_t seed) {
  std::vector<eth::Address> markers;
  for (size_t i = 0; i < n; ++i) markers.push_back(Addr(static_cast<uint8_t>(0x30 + i)));
  auto shuffled = markers;
  ShuffleValidators(shuffled, seed);
  auto list = markers;
  for (size_t i = 0; i < n; ++i) {
    if (markers[i] == shuffled[position]) list[i] = wallet;
  }
  return list;
}
// Waits until the code under test holds at least n waits on the clock, every one still ahead.
inline bool AwaitClockWait(const rt::FakeClock& clock, size_t n = 1) {
  return Eventually([&] {
    auto next = clock.NextWaiter();
    return clock.Waiters() >= n && next && *next > clock.Now();
  });
}
// Moves the clock from one wake-up time of the code under test to the next until cond holds,
// each time once it holds n waits: no step is lost to a wait not armed yet, however loaded
// the machine. n counts the long waits (deadlines) that stay armed meanwhile.
inline bool StepClockUntil(rt::FakeClock& clock, const std::function<bool()>& cond, size_t n = 1,
                           int maxSteps = 5000) {
  auto waiting = [&] {
    auto next = clock.NextWaiter();
    return clock.Waiters() >= n && next && *next > clock.Now();
  };
  for (int i = 0; i < maxSteps; ++i) {
    if (!Eventually([&] { return cond() || waiting(); })) return false;
    if (cond()) return true;
    clock.Advance(*clock.NextWaiter() - clock.Now());
  }
  return cond();
}

}  // namespace tw::consensus::testing
