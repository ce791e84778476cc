// GetAllData against the stand-in contracts on anvil, through the node's chain client: with
// messages (the first load, then the timestamps and the messages in parallel), with
// SkipMessages, and next to its three eth_calls made one after another through the same
// bindings. The ratios show what the parallel sub-loads save and what the client adds.

#include <benchmark/benchmark.h>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/standins/contracts/deployment.hpp"

namespace {

using namespace tw;

struct Setup {
  std::unique_ptr<testing::Anvil> anvil;
  testing::StandinDeployment standins;
  zksync::testing::ChainClient chain;
  std::shared_ptr<contracts::Contracts> client;
  std::shared_ptr<contracts::ConsensusData> data;
  std::shared_ptr<contracts::Idleness> idleness;
  std::string error;
};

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
    auto factory = contracts::NewBindingFactory(std::make_shared<zksync::BindBackend>(out.chain.zk));
    out.data = *factory->NewConsensusData(out.standins.contracts.at("ConsensusData"));
    out.idleness = *factory->NewIdleness(out.standins.contracts.at("Idleness"));
    return out;
  }();
  return s;
}

const contracts::TxID kId = [] {
  contracts::TxID id;
  id.bytes[31] = 1;
  return id;
}();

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
BENCHMARK(BM_GetAllData)->Arg(0)->ArgName("skipMessages")->UseRealTime();
BENCHMARK(BM_GetAllData)->Arg(1)->ArgName("skipMessages")->UseRealTime();

void BM_ThreeCallsInARow(benchmark::State& state) {
  auto& s = Get();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const rt::Context ctx;
  eth::Hash id;
  id.bytes = kId.bytes;
  for (auto _ : state) {
    auto block = s.chain.zk->BlockNumber(ctx);
    if (!block) return state.SkipWithError(block.error().Message().c_str());
    contracts::CallOpts opts{.context = ctx};
    opts.blockNumber = *block;
    auto all = s.data->GetTransactionAllData(opts, id);
    auto ts = s.idleness->GetTimestamps(opts, id);
    auto data = s.data->GetTransactionData(opts, id, eth::U256(1));
    if (!all || !ts || !data) return state.SkipWithError("a call failed");
    benchmark::DoNotOptimize(data->Status);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreeCallsInARow)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
