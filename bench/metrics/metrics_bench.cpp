// The cost of one counter increment through the metrics service (label completion, family
// lookup, checks, series lookup, all under one lock) next to the library's increment on a
// held reference, and of one exposition of a large registry.

#include <benchmark/benchmark.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include "internal/node/infrastructure/metrics/prometheus.hpp"

namespace tw::metrics {
namespace {

// The service is a function-local static, so the first caller builds it and later callers get the
// same one. In the 8-thread run every thread therefore increments the same series and meets the
// others at the service's lock.
std::shared_ptr<Prometheus> Service() {
  static auto svc = NewPrometheusService(logging::NewLoggerToCtxLogger(logging::NewNoLogger()), NewRegistry(),
                                         "0x0000000000000000000000000000000000000001", "vantor");
  return svc;
}

void BM_ServiceIncrementCounter(benchmark::State& state) {
  auto svc = Service();
  // The labels are built once before the loop, so the figure leaves out the cost of making the map
  // but includes what the service does with it.
  const Labels labels{{"method", "eth_call"}, {"provider", "alchemy"}, {"status", "ok"}};
  for (auto _ : state) svc->IncrementCounter("tarnwell_rollup_rpc_requests_total", labels);
}
BENCHMARK(BM_ServiceIncrementCounter)->Threads(1)->Threads(8)->UseRealTime();

// The family and the counter are references into the static registry, which must outlive them. The
// series carries five labels: the three that the service benchmark passes, plus node and network.
prometheus::Counter& HeldCounter() {
  static prometheus::Registry registry;
  static auto& family = prometheus::BuildCounter().Name("bench_requests_total").Help("h").Register(registry);
  static auto& counter = family.Add({{"method", "eth_call"},
                                     {"provider", "alchemy"},
                                     {"status", "ok"},
                                     {"node", "0x0000000000000000000000000000000000000001"},
                                     {"network", "vantor"}});
  return counter;
}

void BM_LibraryIncrementHeldReference(benchmark::State& state) {
  auto& counter = HeldCounter();
  for (auto _ : state) counter.Increment();
}
BENCHMARK(BM_LibraryIncrementHeldReference)->Threads(1)->Threads(8)->UseRealTime();

// Uses a registry of its own, so the series of the other benchmarks do not add to the text. It is
// filled before the loop with 100 gauge names of 100 series each, 10,000 in all, and only Gather
// is timed.
void BM_GatherTenThousandSeries(benchmark::State& state) {
  auto registry = NewRegistry();
  auto svc = NewPrometheusService(logging::NewLoggerToCtxLogger(logging::NewNoLogger()), registry, "n", "vantor");
  for (int f = 0; f < 100; ++f) {
    for (int s = 0; s < 100; ++s) {
      svc->SetGauge("tarnwell_node_bench_" + std::to_string(f), s, {{"series", std::to_string(s)}});
    }
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = registry->Gather();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GatherTenThousandSeries)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::metrics
BENCHMARK_MAIN();
