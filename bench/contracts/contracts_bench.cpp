// GetAllData against the stand-in contracts on anvil, through the node's chain client: with
// messages (the first load, then the timestamps and the messages in parallel), with
// SkipMessages, and next to its three eth_calls made one after another through the same
// bindings. The ratios show what the parallel sub-loads save and what the client adds.
//
// The sync batch producer over 2,010 blocks with a consensus-main event in one block of
// twenty (ten chunks read at once), next to the ten eth_getLogs of those chunks sent back to
// back; and the bloom re-check of 200 empty blocks at the head (a header read each) next to
// one eth_getLogs of them.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/standins/contracts/deployment.hpp"
#include "test/standins/contracts/emit.hpp"

namespace {

using namespace tw;

// One chain and its clients, built once by Get() and shared by the benchmarks here. Members are
// destroyed in reverse order, so the anvil handle, declared first, goes after the clients that
// talk to it. A non-empty error makes each benchmark skip itself.
struct Setup {
  std::unique_ptr<testing::Anvil> anvil;
  testing::StandinDeployment standins;
  zksync::testing::ChainClient chain;
  std::shared_ptr<contracts::Contracts> client;
  std::shared_ptr<contracts::ConsensusData> data;
  std::shared_ptr<contracts::Idleness> idleness;
  // The range the producer reads: [rangeStart, rangeStart + 2,009], then 200 empty blocks.
  std::shared_ptr<contracts::Heads> heads = std::make_shared<contracts::Heads>();
  // A second client over the same chain. It is built with the heads object above, so a benchmark
  // can move the head this client sees by setting heads->blockNumber, without mining.
  std::shared_ptr<contracts::Contracts> producer;
  uint64_t rangeStart = 0;
  uint64_t head = 0;
  std::string error;
};

// The sizes depend on each other: 2010 / 20 gives 100 events in whole numbers, and 2010 / 201
// gives exactly ten chunks. If kChunk did not divide kRange, the last query of BM_TenGetLogsInARow
// would run past the range.
constexpr uint64_t kRange = 2010;
constexpr uint64_t kEventEvery = 20;
constexpr uint64_t kChunk = 201;
constexpr uint64_t kEmptyAtHead = 200;

// Mines the producer's range: a TransactionFinalized log of consensus main (standinEmitMany
// from the deployer, awaited mined and failing on a revert) in one block of twenty, the others
// empty; then the empty blocks at the head.
rt::Error MineRange(Setup& s) {
  const rt::Context ctx = rt::Context::Background();
  // Params are passed as JSON text, which is why the callers below put quotes inside the string:
  // 19 blocks become "0x13" with its quotes.
  auto call = [&](std::string method, std::vector<std::string> params) -> rt::Error {
    auto r = s.chain.zk->CallContext(ctx, method, params);
    return r ? rt::Error{} : r.error();
  };
  auto latest = s.chain.zk->BlockNumber(ctx);
  if (!latest) return latest.error();
  // The next block to be mined is the first of the range and holds the first event, so event n
  // lands in block rangeStart + 20n and the last one in rangeStart + 1980.
  s.rangeStart = *latest + 1;
  const auto finalized = contracts::Contracts::MainABI()->FindEvent("TransactionFinalized")->id;
  for (uint64_t n = 0; n < kRange / kEventEvery; ++n) {
    // Each event gets its own id: n stays below 100 and fits the last byte, and the marker in byte
    // 24 keeps these ids apart from kId, which has only its last byte set.
    eth::Hash id;
    id.bytes[24] = 0x5f;
    id.bytes[31] = static_cast<uint8_t>(n);
    auto emitted = testing::EmitLogs(s.anvil->Url(), s.standins.deployer, s.standins.contracts.at("ConsensusMain"),
                                     {{{finalized, id}, {}}});
    if (!emitted) return emitted.error();
    // The emit took one block, so 19 more complete the step of twenty.
    if (rt::Error e = call("anvil_mine", {fmt::format("\"0x{:x}\"", kEventEvery - 1)})) return e;
  }
  // The range's last blocks after the last event, then the empty blocks at the head.
  auto afterEvents = s.chain.zk->BlockNumber(ctx);
  if (!afterEvents) return afterEvents.error();
  const uint64_t rangeEnd = s.rangeStart + kRange - 1;
  // Checked before the subtraction below, which is unsigned and would wrap to a huge block count
  // if the events had overrun the range.
  if (*afterEvents > rangeEnd) return rt::Errorf("the events reach block {}, past the range's end {}", *afterEvents, rangeEnd);
  // The 100 steps fill 2,000 blocks, so 10 remain of the range; with the 200 empty blocks this
  // mines 210 in one call.
  if (rt::Error e = call("anvil_mine", {fmt::format("\"0x{:x}\"", rangeEnd - *afterEvents + kEmptyAtHead)})) return e;
  auto head = s.chain.zk->BlockNumber(ctx);
  if (!head) return head.error();
  s.head = *head;
  // The benchmarks derive the empty blocks from head and the events from rangeStart, so the two
  // must be exactly 2,209 blocks apart.
  if (s.head != rangeEnd + kEmptyAtHead) return rt::Errorf("unexpected head {} (range from {})", s.head, s.rangeStart);
  return {};
}

// Builds the setup on the first call and returns the same object afterwards. A failing step stores
// its message and returns early, leaving the later members unset, so callers must check error
// before they use anything else.
Setup& Get() {
  static Setup s = [] {
    Setup out;
    if (!testing::Anvil::Available() || !testing::StandinsAvailable()) {
      out.error = "test peers are not installed";
      return out;
    }
    auto a = testing::Anvil::Start();
    if (!a) {
      out.error = a.error().Message();
      return out;
    }
    out.anvil = std::move(*a);
    auto d = testing::DeployStandins(out.anvil->Url());
    if (!d) {
      out.error = d.error().Message();
      return out;
    }
    out.standins = *d;
    if (rt::Error e = out.chain.Connect(out.anvil->Port(), rt::Context::Background())) {
      out.error = e.Message();
      return out;
    }
    config::ConsensusConfig cfg;
    cfg.AddressManager = out.standins.addressManager.Hex();
    auto c = contracts::NewContracts(rt::Context::Background(), logging::NewNoCtxLogger(), out.chain.zk, cfg, {}, {},
                                     nullptr, nullptr);
    if (!c) {
      out.error = c.error().Message();
      return out;
    }
    out.client = *c;
    // The bindings run on the same chain client as out.client, so the sequential calls and
    // GetAllData share one transport.
    auto factory = contracts::NewBindingFactory(std::make_shared<zksync::BindBackend>(out.chain.zk));
    out.data = *factory->NewConsensusData(out.standins.contracts.at("ConsensusData"));
    out.idleness = *factory->NewIdleness(out.standins.contracts.at("Idleness"));
    auto p = contracts::NewContracts(rt::Context::Background(), logging::NewNoCtxLogger(), out.chain.zk, cfg, {}, {},
                                     nullptr, nullptr, contracts::ContractsSettings{.factory = nullptr, .clock = nullptr,
                                                                                    .heads = out.heads, .transactPath = nullptr});
    if (!p) {
      out.error = p.error().Message();
      return out;
    }
    out.producer = *p;
    // Mining comes last because it needs the deployed contracts and the connected chain client. It
    // runs once per process, so rangeStart and head hold for the whole run.
    if (rt::Error e = MineRange(out)) out.error = e.Message();
    return out;
  }();
  return s;
}

const contracts::TxID kId = [] {
  contracts::TxID id;
  id.bytes[31] = 1;
  return id;
}();

// The benchmark argument picks the context: 0 loads with messages, 1 carries the SkipMessages
// option. The context is built outside the loop and is not timed.
void BM_GetAllData(benchmark::State& state) {
  auto& s = Get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const rt::Context ctx = state.range(0) ? contracts::WithDataLoadOptions(rt::Context::Background(), {.SkipMessages = true})
                                         : rt::Context::Background();
  for (auto _ : state) {
    auto r = s.client->GetAllData(ctx, kId, std::nullopt, {});
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r->Status);
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time is used because the work is mostly waiting for the node; CPU time of the benchmark
// thread would leave that waiting out.
BENCHMARK(BM_GetAllData)->Arg(0)->ArgName("skipMessages")->UseRealTime();
BENCHMARK(BM_GetAllData)->Arg(1)->ArgName("skipMessages")->UseRealTime();

void BM_ThreeCallsInARow(benchmark::State& state) {
  auto& s = Get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const rt::Context ctx;
  eth::Hash id;
  id.bytes = kId.bytes;
  for (auto _ : state) {
    // The head is read in each iteration and its cost is timed too. Pinning the calls to that
    // number makes the three of them read the same block.
    auto block = s.chain.zk->BlockNumber(ctx);
    if (!block) return state.SkipWithError(block.error().Message().c_str());
    contracts::CallOpts opts{.context = ctx};
    opts.blockNumber = *block;
    auto all = s.data->GetTransactionAllData(opts, id);
    auto ts = s.idleness->GetTimestamps(opts, id);
    auto data = s.data->GetTransactionData(opts, id, eth::U256(1));
    // Results are checked only after the third call, so an iteration always runs the three calls
    // in sequence.
    if (!all || !ts || !data) return state.SkipWithError("a call failed");
    benchmark::DoNotOptimize(data->Status);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreeCallsInARow)->UseRealTime();


// The ids serve as alternatives for the first topic: wrapped as {ids}, a log matches if its
// signature is one of the four. MineRange emits only TransactionFinalized.
std::vector<eth::Hash> SyncEventIds() {
  std::vector<eth::Hash> ids;
  for (const char* name : {"TransactionAccepted", "TransactionFinalized", "VoteRevealed", "TransactionActivated"}) {
    ids.push_back(contracts::Contracts::MainABI()->FindEvent(name)->id);
  }
  return ids;
}

void BM_FilterTransactionSync(benchmark::State& state) {
  auto& s = Get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  // A head far past the range: its empty blocks are trusted, so the producer makes its ten
  // eth_getLogs and nothing else.
  s.heads->blockNumber.Set(s.head + 1'000'000);
  const rt::Context ctx = rt::Context::Background();
  size_t found = 0;
  for (auto _ : state) {
    // One slot lets TrySend succeed before anyone receives, and closing the channel tells the
    // producer that no target follows this one.
    rt::Chan<contracts::SyncTarget> targets(1);
    targets.TrySend(contracts::SyncTarget{.BlockNumber = s.rangeStart + kRange - 1, .Header = std::nullopt});
    targets.Close();
    // Nothing receives until the producer has returned, so the buffer has to hold its whole
    // output; it has one slot per block of the range.
    rt::Chan<contracts::SyncBatch> batches(kRange);
    if (rt::Error e = s.producer->FilterTransactionSync(ctx, s.rangeStart, targets, batches, nullptr)) {
      return state.SkipWithError(e.Message().c_str());
    }
    batches.Close();
    // Reset in each iteration, so the "events" counter reports the 100 events of one pass and not
    // a running sum.
    found = 0;
    for (auto b = batches.TryRecv(); b; b = batches.TryRecv()) found += b->FinalizedTxIDs.size();
    if (found != kRange / kEventEvery) return state.SkipWithError("the batches miss events");
  }
  state.counters["events"] = static_cast<double>(found);
  // Items are blocks here and in BM_TenGetLogsInARow, so their rates can be compared directly.
  state.SetItemsProcessed(state.iterations() * kRange);
}
BENCHMARK(BM_FilterTransactionSync)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TenGetLogsInARow(benchmark::State& state) {
  auto& s = Get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const rt::Context ctx = rt::Context::Background();
  const auto ids = SyncEventIds();
  for (auto _ : state) {
    size_t found = 0;
    // Both ends of a query are inclusive, hence the - 1: the first covers offsets 0 to 200, the
    // tenth 1,809 to 2,009, with no block read twice.
    for (uint64_t from = s.rangeStart; from < s.rangeStart + kRange; from += kChunk) {
      const ethrpc::FilterQuery q{.blockHash = std::nullopt, .fromBlock = ethrpc::BigInt(from),
                                  .toBlock = ethrpc::BigInt(from + kChunk - 1),
                                  .addresses = {s.standins.contracts.at("ConsensusMain")}, .topics = {ids}};
      auto logs = s.chain.zk->FilterLogs(ctx, q);
      if (!logs) return state.SkipWithError(logs.error().Message().c_str());
      found += logs->size();
    }
    if (found != kRange / kEventEvery) return state.SkipWithError("the queries miss events");
  }
  state.SetItemsProcessed(state.iterations() * kRange);
}
BENCHMARK(BM_TenGetLogsInARow)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BloomRecheckOfEmptyBlocksAtTheHead(benchmark::State& state) {
  auto& s = Get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  // This replaces the far head that BM_FilterTransactionSync leaves in the shared object; each of
  // the two sets its own value, so they can run in either order.
  s.heads->blockNumber.Set(s.head);  // every empty block is near the head: each is re-checked
  const rt::Context ctx = rt::Context::Background();
  const auto ids = SyncEventIds();
  const std::vector<eth::Address> addresses = {s.standins.contracts.at("ConsensusMain")};
  const auto clock = rt::RealClockPtr();
  const contracts::RangeFilter filter = contracts::NewFilterLogsFn(addresses, {ids}, s.chain.zk, clock);
  // No addresses and no topics means no restriction, so this filter matches any log of a block,
  // unlike the one above.
  const contracts::RangeFilter blockWide = contracts::NewFilterLogsFn({}, {}, s.chain.zk, clock);
  const contracts::HeaderLookup headers = contracts::ChainHeaderLookup(s.chain.zk);
  for (auto _ : state) {
    // The range is inclusive, from head - 199 to head: exactly the 200 blocks mined without a
    // transaction, so any log returned is an error.
    auto logs = s.producer->FilterLogsWithBloomCheck(ctx, s.head - kEmptyAtHead + 1, s.head, addresses, ids, filter,
                                                     nullptr, blockWide, headers);
    if (!logs) return state.SkipWithError(logs.error().Message().c_str());
    if (!logs->empty()) return state.SkipWithError("logs in the empty blocks");
  }
  state.SetItemsProcessed(state.iterations() * kEmptyAtHead);
}
BENCHMARK(BM_BloomRecheckOfEmptyBlocksAtTheHead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneGetLogsOfTheEmptyBlocks(benchmark::State& state) {
  auto& s = Get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const rt::Context ctx = rt::Context::Background();
  // The query is built once outside the loop, with the same range, address and topics as the bloom
  // re-check, so only the request itself is timed.
  const ethrpc::FilterQuery q{.blockHash = std::nullopt, .fromBlock = ethrpc::BigInt(s.head - kEmptyAtHead + 1),
                              .toBlock = ethrpc::BigInt(s.head),
                              .addresses = {s.standins.contracts.at("ConsensusMain")}, .topics = {SyncEventIds()}};
  for (auto _ : state) {
    auto logs = s.chain.zk->FilterLogs(ctx, q);
    if (!logs) return state.SkipWithError(logs.error().Message().c_str());
    benchmark::DoNotOptimize(logs->size());
  }
  state.SetItemsProcessed(state.iterations() * kEmptyAtHead);
}
BENCHMARK(BM_OneGetLogsOfTheEmptyBlocks)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The node starts only when a selected benchmark first calls Get(), so listing the benchmarks does
// not launch it.
BENCHMARK_MAIN();
