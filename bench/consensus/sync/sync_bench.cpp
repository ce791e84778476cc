// The state sync against real peers (anvil with the stand-in contracts, the Zelkor stand-in,
// a RocksDB store), from an empty store to the head:
//   BM_SyncEmptyBlocks  20,000 empty blocks after the deployment: blocks per second;
//   BM_SyncBulkCalls    500 accepted transactions (5 toy deploys and 495 calls, bulk path,
//                       one per contract a block: a contract's next transaction is activated
//                       in the block of its previous acceptance, as on the real chain):
//                       transactions per second, and the share of the time spent in contract
//                       runs. Every transaction must have been run once;
//   BM_SyncMixed        5,000 empty blocks, then 100 of those transactions: blocks per second.
// Each is set next to the chain reads that the pipeline needs for the same range, made in a
// plain loop (the producer's eth_getLogs chunks of 201 blocks over consensus main's four sync
// events, and one GetAllData per accepted transaction): "ratio" is sync time / read time.
// One iteration each (manual time: the sync alone, without the set-up).
// TW_SYNC_BENCH_LOG=1 sends the node's warnings and errors to stderr (a sync that does not get
// to the head says why there).
// TW_SYNC_BENCH_CLEANUP_DELAY_MS=n makes the Zelkor stand-in take n ms over each clean-up of a
// run (its DELETE of the execution): a manager slow to clean up.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/platform/eth/keccak.hpp"
#include "internal/platform/logging/console_writer.hpp"
#include "internal/platform/logging/node_logger.hpp"
#include "test/fixtures/tempdir.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/peers/zelkor/zelkor.hpp"
#include "test/standins/contracts/deployment.hpp"
#include "test/standins/contracts/emit.hpp"
#include "test/sync/node.hpp"
#include "test/sync/scenario.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace cd = zelkorcalldata;

// The sizes; CTest's smoke run sets small ones (TW_SYNC_BENCH_BLOCKS, TW_SYNC_BENCH_TRANSACTIONS).
uint64_t SizeFromEnv(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}
const uint64_t kEmptyBlocks = SizeFromEnv("TW_SYNC_BENCH_BLOCKS", 20'000);
constexpr int kContracts = 5;
const int kTransactions = static_cast<int>(SizeFromEnv("TW_SYNC_BENCH_TRANSACTIONS", 500));
constexpr uint64_t kChunk = 201;
// Empty blocks are mined in calls of this many: each call has a cost of its own that grows with
// the chain.
constexpr uint64_t kEmptyBlocksPerMine = 1'000;

// The engine's view of the facade, with the time spent in runs added up.
class TimedZelkor final : public consensus::Zelkor {
 public:
  explicit TimedZelkor(std::shared_ptr<consensus::Zelkor> inner) : inner_(std::move(inner)) {}
  rt::Error SetPermits(const rt::Context& ctx, int permits) override { return inner_->SetPermits(ctx, permits); }
  zelkor::RunOutcome RunContract(const rt::Context& ctx, dbcommon::Writer& w, const zelkorglue::Transaction& tx) override {
    const auto start = Clock::now();
    auto out = inner_->RunContract(ctx, w, tx);
    inRuns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    runs_.fetch_add(1);
    return out;
  }
  std::optional<zelkorglue::HealthSignal> Healthy() override { return inner_->Healthy(); }
  std::shared_ptr<contracts::TransactionLatestPreloader> GetTransactionLatestPreloader() override {
    return inner_->GetTransactionLatestPreloader();
  }
  double Seconds() const { return static_cast<double>(inRuns_.load()) / 1e9; }
  int64_t Runs() const { return runs_.load(); }

 private:
  std::shared_ptr<consensus::Zelkor> inner_;
  std::atomic<int64_t> inRuns_{0};
  std::atomic<int64_t> runs_{0};
};

struct Peers {
  std::unique_ptr<testing::Anvil> anvil;
  testing::StandinDeployment standins;
  std::unique_ptr<testing::ZelkorStandin> zelkor;
  zksync::testing::ChainClient chain;
  rt::Context ctx = rt::Context::Background();

  rt::Error Start() {
    // Under anvil's defaults its time per block grows with the chain (past 10 ms at 20,000
    // blocks, most of the program's time): the Prague block-hash history contract gains a slot
    // per block, and the states beyond its memory cache are paged to disk (gigabytes). Cancun
    // and only the last 500 states, in memory, keep it flat; the sync reads no older state.
    auto a = testing::Anvil::Start({.extraArgs = {"--hardfork", "cancun", "--prune-history", "500"}});
    if (!a) return a.error();
    anvil = std::move(*a);
    auto d = testing::DeployStandins(anvil->Url(), {.validators = 1});
    if (!d) return d.error();
    standins = std::move(*d);
    auto z = testing::ZelkorStandin::Start();
    if (!z) return z.error();
    zelkor = std::move(*z);
    if (const uint64_t delay = SizeFromEnv("TW_SYNC_BENCH_CLEANUP_DELAY_MS", 0); delay > 0) {
      if (auto err = zelkor->SetFaults(fmt::format(R"({{"delete_delay_ms": {}}})", delay))) return err;
    }
    return chain.Connect(anvil->Port(), ctx, logging::NewNoLogger());
  }
  ~Peers() {
    if (chain.zk) chain.zk->Close();
  }
  rt::Result<uint64_t> Head() { return chain.zk->BlockNumber(ctx); }
  rt::Error Rpc(std::string_view method, std::vector<std::string> params) {
    auto r = chain.zk->CallContext(ctx, method, params);
    return r ? rt::Error{} : r.error();
  }
};

eth::Hash Topic(std::string_view signature) {
  const auto k = eth::Keccak256(signature);
  eth::Hash h;
  std::copy(k.begin(), k.end(), h.bytes.begin());
  return h;
}

struct Measured {
  double syncSeconds = 0, readSeconds = 0, runSeconds = 0;
  int64_t runs = 0;
  uint64_t from = 0, to = 0;
};

logging::LoggerPtr NodeLogger() {
  const char* v = std::getenv("TW_SYNC_BENCH_LOG");
  if (!v || !*v) return nullptr;
  auto logger = logging::NewNodeLogger(logging::LogLevel::kWarn);
  logger->SetConsoleOutput(logging::NewConsoleWriter(stderr, {.color = false}), logging::LogLevel::kWarn);
  return logger;
}

// Syncs a fresh store to `head` (the chain making a block a second meanwhile, so the sync
// gets heads), then reads the same range in a plain loop.
rt::Result<Measured> SyncAndRead(Peers& peers, uint64_t head) {
  testing::TempDir dir;
  std::shared_ptr<TimedZelkor> timed;
  auto node = testing::sync::SyncNode::Open(
      peers.ctx, {.chainPort = peers.anvil->Port(), .addressManager = peers.standins.addressManager,
                  .zelkorUrl = peers.zelkor->Url(), .dbDir = dir.Sub("db"), .logger = NodeLogger(), .settings = {},
                  .syncPermits = 4,
                  .wrapZelkor = [&](std::shared_ptr<consensus::Zelkor> z) {
                    timed = std::make_shared<TimedZelkor>(std::move(z));
                    return std::static_pointer_cast<consensus::Zelkor>(timed);
                  }});
  if (!node) return node.error();
  if (auto err = peers.Rpc("evm_setIntervalMining", {"1"})) return err;
  Measured m;
  m.to = head;
  auto [ctx, stop] = rt::WithCancelCause(peers.ctx);
  auto group = threads::NewGroup(ctx);
  const auto start = Clock::now();
  group.Go([&](const rt::Context& c) { return (*node)->Engine().Sync(c); });
  // The stored mark is what the sync has applied; checked every few milliseconds.
  while ((*node)->Mark().value_or(0) < head) {
    if (Clock::now() - start > 30min) break;
    std::this_thread::sleep_for(5ms);
  }
  m.syncSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop(rt::Error(threads::ErrSignalShutdown));
  (void)group.Wait();
  (void)peers.Rpc("evm_setIntervalMining", {"0"});
  if ((*node)->Mark().value_or(0) < head) return rt::Errorf("the sync did not reach block {}", head);
  m.runSeconds = timed ? timed->Seconds() : 0;
  m.runs = timed ? timed->Runs() : 0;

  // The plain loop over the blocks the sync read: from the contracts' genesis to the head.
  auto& client = (*node)->ContractClient();
  auto genesis = client.Genesis(peers.ctx);
  m.from = genesis ? static_cast<uint64_t>(*genesis) + 1 : 1;
  const std::vector<eth::Hash> topics = {Topic("TransactionAccepted(bytes32)"), Topic("TransactionFinalized(bytes32)"),
                                         Topic("VoteRevealed(bytes32,address,uint8,bool,uint8)"),
                                         Topic("TransactionActivated(bytes32,address)")};
  const auto readStart = Clock::now();
  for (uint64_t from = m.from; from <= head; from += kChunk) {
    const uint64_t to = std::min(head, from + kChunk - 1);
    ethrpc::FilterQuery q;
    q.fromBlock = ethrpc::BlockNumber(eth::BigInt(static_cast<int64_t>(from)));
    q.toBlock = ethrpc::BlockNumber(eth::BigInt(static_cast<int64_t>(to)));
    q.addresses = {client.GetMainAddress()};
    q.topics = {topics};
    auto logs = peers.chain.zk->FilterLogs(peers.ctx, q);
    if (!logs) return rt::Wrap("read logs", logs.error());
    for (const auto& l : *logs) {
      if (l.topics.size() < 2 || l.topics[0] != topics[0]) continue;
      auto data = client.GetAllData(
          contracts::WithDataLoadOptions(peers.ctx, contracts::DataLoadOptions{.SkipMessages = true}),
          dbcommon::TxID::FromBytes(l.topics[1].bytes), l.blockNumber, {});
      if (!data) return rt::Wrap("read a transaction", data.error());
    }
  }
  m.readSeconds = std::chrono::duration<double>(Clock::now() - readStart).count();
  (*node)->Close();
  return m;
}

void Report(benchmark::State& state, const Measured& m, double items, const char* rateName) {
  state.SetIterationTime(m.syncSeconds);
  state.counters[rateName] = items / m.syncSeconds;
  state.counters["read_" + std::string(rateName)] = items / m.readSeconds;
  state.counters["ratio"] = m.syncSeconds / m.readSeconds;
  state.counters["run_share"] = m.runSeconds / m.syncSeconds;
  state.counters["blocks"] = static_cast<double>(m.to - m.from + 1);
}

// What a history gives the measurement: the head to sync to, the number of items the rate
// counts (below 0: every block of the range) and the contract runs the sync must make.
struct History {
  uint64_t head = 0;
  double items = -1;
  int64_t runs = 0;
};

// One measurement on fresh peers: history(peers) drives the chain.
void Measure(benchmark::State& state, const char* rateName, const std::function<rt::Result<History>(Peers&)>& history) {
  if (!testing::Anvil::Available() || !testing::StandinsAvailable() || !testing::ZelkorStandin::Available()) {
    state.SkipWithError("test peers are not installed");
    return;
  }
  for (auto _ : state) {
    Peers peers;
    auto m = [&]() -> rt::Result<std::pair<Measured, double>> {
      if (auto err = peers.Start()) return err;
      auto h = history(peers);
      if (!h) return h.error();
      auto measured = SyncAndRead(peers, h->head);
      if (!measured) return measured.error();
      if (measured->runs != h->runs) return rt::Errorf("the sync made {} contract runs, not {}", measured->runs, h->runs);
      return std::make_pair(*measured, h->items < 0 ? static_cast<double>(measured->to - measured->from + 1) : h->items);
    }();
    if (!m) {
      state.SkipWithError(m.error().Message().c_str());
      return;
    }
    Report(state, m->first, m->second, rateName);
  }
}

void BM_SyncEmptyBlocks(benchmark::State& state) {
  Measure(state, "blocks_per_s", [](Peers& peers) -> rt::Result<History> {
    if (auto err = tw::testing::MineBlocks(peers.anvil->Url(), kEmptyBlocks, kEmptyBlocksPerMine)) return err;
    auto head = peers.Head();
    if (!head) return head.error();
    return History{.head = *head, .items = -1, .runs = 0};
  });
}
BENCHMARK(BM_SyncEmptyBlocks)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The bulk history of n accepted transactions, after a log of no meaning to the node and
// `emptyBefore` empty blocks.
rt::Result<History> DriveBulkCalls(Peers& peers, int n, uint64_t emptyBefore = 0) {
  // The sync starts after the block of consensus main's first log (its genesis), which on
  // the real chain holds no transaction: a log of no meaning to the node comes first.
  auto genesis = testing::EmitLogs(peers.anvil->Url(), peers.standins.deployer,
                                   peers.standins.contracts.at("ConsensusMain"), {{{Topic("BenchHistoryStart()")}, {}}});
  if (!genesis) return genesis.error();
  if (auto err = tw::testing::MineBlocks(peers.anvil->Url(), emptyBefore, kEmptyBlocksPerMine)) return err;
  testing::SyncPlan plan;
  const auto eq = testing::sync::LeaderData();
  const auto program = testing::sync::StoreProgram();
  for (int i = 0; i < n; ++i) {
    eth::Address to;
    to.bytes[0] = 0xbe;
    to.bytes[19] = static_cast<uint8_t>(i % kContracts + 1);
    const bool deploy = i < kContracts;
    plan.transactions.push_back(
        {.recipient = to,
         .calldata = deploy ? testing::sync::DeployTxData(program)
                            : testing::sync::CallTxData("set", {cd::Value("k" + std::to_string(i % 7)), cd::Value(cd::Integer(i))}),
         .eqBlocksOutputs = eq,
         .block = std::to_string(i / kContracts),
         .bulk = true});
  }
  auto driven = testing::DriveSync(peers.anvil->Url(), peers.standins, plan);
  if (!driven) return driven.error();
  return History{.head = driven->head, .items = static_cast<double>(n), .runs = n};
}

void BM_SyncBulkCalls(benchmark::State& state) {
  Measure(state, "tx_per_s", [](Peers& peers) { return DriveBulkCalls(peers, kTransactions); });
}
BENCHMARK(BM_SyncBulkCalls)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A mixed range: a quarter of the empty blocks, then a fifth of the bulk calls: blocks per
// second over the whole range, and the share of its time in contract runs.
void BM_SyncMixed(benchmark::State& state) {
  Measure(state, "blocks_per_s", [](Peers& peers) -> rt::Result<History> {
    auto h = DriveBulkCalls(peers, std::max(kContracts, kTransactions / 5), kEmptyBlocks / 4);
    if (!h) return h.error();
    h->items = -1;
    return h;
  });
}
BENCHMARK(BM_SyncMixed)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tw

BENCHMARK_MAIN();
