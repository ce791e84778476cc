// Block events through the eighteen event-kind routers, a block of ten consensus logs at a
// time (every router decodes what it can and publishes its records to a watcher's queue),
// next to the least a router could do: one topic0 lookup per log in a table of the eighteen
// kinds. The ratio shows what trying every parser on every log costs.

#include <benchmark/benchmark.h>

#include <unordered_map>

#include "internal/node/infrastructure/eventrouter/routers.hpp"
#include "internal/node/infrastructure/eventrouter/testing/testing.hpp"
#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"

namespace {

using namespace tw;

// Ten recorded logs of the three contracts, of as many kinds as the recording holds.
std::vector<bind::RawLog> TenLogs() {
  const auto& rec = eventrouter::testing::LoadRouterLogs();
  std::vector<bind::RawLog> out;
  std::vector<std::string> seen;
  for (const auto& l : rec.logs) {
    if (!l.event || (l.contract != "ConsensusMain" && l.contract != "Idleness" && l.contract != "ITarnwellStaking")) {
      continue;
    }
    if (std::find(seen.begin(), seen.end(), *l.event) != seen.end()) continue;
    seen.push_back(*l.event);
    out.push_back(*zksync::ToRawLog(l.log));
    if (out.size() == 10) break;
  }
  return out;
}

struct Hash32 {
  size_t operator()(const eth::Hash& h) const {
    size_t v = 0;
    std::memcpy(&v, h.bytes.data(), sizeof(v));
    return v;
  }
};

void BM_RoutersPerBlockEvent(benchmark::State& state) {
  auto contracts = eventrouter::testing::LoadRouterLogs().Contracts();
  if (!contracts) {
    state.SkipWithError(contracts.error().Message().c_str());
    return;
  }
  auto broker = pubsub::NewBroker(rt::Context::Background(), logging::NewNoLogger());
  auto routers = eventrouter::NewRouters(broker, *contracts, logging::NewNoCtxLogger());
  std::vector<pubsub::Queue> watchers;
  for (const auto* topic :
       {"tx-new-transaction", "tx-activated", "tx-receipt-proposed", "tx-vote-committed", "tx-vote-revealed",
        "tx-finalized", "tx-accepted", "tx-undetermined", "tx-leader-rotated", "tx-leader-timeout",
        "tx-leader-idleness-processed", "tx-appeal-started", "tx-leader-revealed", "tx-leader-changed", "epoch-advance",
        "epoch-finalize", "timeouts-set", "set-epoch-min-duration"}) {
    watchers.push_back(broker->Subscribe(topic, "watcher"));
  }
  const auto logs = TenLogs();
  const auto ctx = rt::Context::Background();
  size_t published = 0;
  for (auto _ : state) {
    for (const auto& r : routers) benchmark::DoNotOptimize(r->Handle(ctx, 1, logs));
    for (const auto& w : watchers) {
      while (w.TryRecv()) ++published;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["records_per_block"] = static_cast<double>(published) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RoutersPerBlockEvent);

void BM_Topic0LookupPerLog(benchmark::State& state) {
  auto contracts = eventrouter::testing::LoadRouterLogs().Contracts();
  if (!contracts) {
    state.SkipWithError(contracts.error().Message().c_str());
    return;
  }
  const auto logs = TenLogs();
  std::unordered_map<eth::Hash, int, Hash32> kinds;
  for (size_t i = 0; i < logs.size(); ++i) kinds.emplace(logs[i].topics[0], static_cast<int>(i));
  while (kinds.size() < 18) kinds.emplace(eth::Hash::FromBytes(eth::Bytes{static_cast<uint8_t>(kinds.size())}), 0);
  for (auto _ : state) {
    int found = 0;
    for (const auto& l : logs) {
      auto it = kinds.find(l.topics[0]);
      found += it != kinds.end() ? it->second : 0;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Topic0LookupPerLog);

}  // namespace

BENCHMARK_MAIN();
