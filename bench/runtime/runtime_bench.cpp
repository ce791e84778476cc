// Broker publish cost, the cost of writing one JSON log line and of a request's time-out context.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "internal/platform/rt/clock.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/logging/node_logger.hpp"
#include "internal/shared/infrastructure/pubsub/pubsub.hpp"

namespace tw {
namespace {

struct Header {
  uint64_t number;
  std::array<uint8_t, 32> hash;
};

class NullWriter final : public logging::LineWriter {
 public:
  void WriteLine(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

logging::LoggerPtr BenchLogger(logging::LogLevel fileLevel) {
  auto l = logging::NewNodeLogger(logging::LogLevel::kFatal);
  l->SetFileOutput(std::make_shared<NullWriter>(), fileLevel);
  return l;
}

// Publish to n subscribers; queues are drained (outside the timing) before they fill.
void BM_BrokerPublish(benchmark::State& state) {
  auto broker = pubsub::NewBroker(rt::Context::Background(), BenchLogger(logging::LogLevel::kInfo));
  std::vector<pubsub::Queue> queues;
  for (int i = 0; i < state.range(0); ++i) queues.push_back(broker->Subscribe(pubsub::kTopicNewHeader, "bench"));
  pubsub::Message msg = Header{42, {}};
  size_t n = 0;
  for (auto _ : state) {
    broker->Publish(pubsub::kTopicNewHeader, msg);
    if (++n % 1024 == 0) {
      state.PauseTiming();
      for (auto& q : queues) {
        while (q.TryRecv()) {
        }
      }
      state.ResumeTiming();
    }
  }
  for (auto& q : queues) broker->Unsubscribe(pubsub::kTopicNewHeader, q);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BrokerPublish)->Arg(1)->Arg(8);

// One line with the node's With fields and six pairs of mixed kinds, timestamp on.
void BM_LogLineSixFields(benchmark::State& state) {
  auto logger = BenchLogger(logging::LogLevel::kDebug)->With("mode", "validator", "network", "testnet");
  const rt::Error err = rt::New("connection refused");
  const std::array<uint8_t, 32> txId{0xab, 0xcd};
  for (auto _ : state) {
    logger->Info("transaction sent", "txId", txId, "attempt", 3, "nonce", uint64_t{1234567}, "method",
                 "proposeReceipt", "error", err, "elapsed", std::chrono::milliseconds{1500});
  }
}
BENCHMARK(BM_LogLineSixFields);

void BM_LogLineBelowMinimum(benchmark::State& state) {
  auto logger = BenchLogger(logging::LogLevel::kInfo);
  for (auto _ : state) logger->Debug("skipped", "attempt", 3, "method", "proposeReceipt");
}
BENCHMARK(BM_LogLineBelowMinimum);

// The same line built and serialised with Boost.JSON, for comparison with the hand encoder.
void BM_BoostJsonSixFields(benchmark::State& state) {
  const std::string hex = "0xabcd000000000000000000000000000000000000000000000000000000000000";
  for (auto _ : state) {
    boost::json::object o;
    o["level"] = "info";
    o["mode"] = "validator";
    o["network"] = "testnet";
    o["caller"] = "/src/internal/node/transact/submit.cpp:120";
    o["txId"] = hex;
    o["attempt"] = 3;
    o["nonce"] = 1234567u;
    o["method"] = "proposeReceipt";
    o["error"] = "connection refused";
    o["elapsed"] = "1.5s";
    o["time"] = "2026-01-01T00:00:00.123456789Z";
    o["message"] = "transaction sent";
    std::string line = boost::json::serialize(o);
    line += '\n';
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_BoostJsonSixFields);

// A request's time-out context, made and ended while an earlier deadline is already queued (the
// common case under load: every new deadline is later than the earliest one).
void BM_TimeoutLaterThanEarliest(benchmark::State& state) {
  using namespace std::chrono_literals;
  auto [earliest, cancelEarliest] = rt::WithTimeout(rt::Context::Background(), 1h);
  for (auto _ : state) {
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 2h);
    benchmark::DoNotOptimize(ctx.State().get());
    cancel();
  }
  cancelEarliest();
}
BENCHMARK(BM_TimeoutLaterThanEarliest);

}  // namespace
}  // namespace tw

BENCHMARK_MAIN();
