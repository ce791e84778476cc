// The JSON-RPC request path without sockets: decoding a batch, and a local call through the
// processor (filter, rate limiter, handler, encoding).

#include <benchmark/benchmark.h>

#include "internal/node/api/app/http/handlers/rpc/decode.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/processor.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/testing/fakes.hpp"

using namespace tw;

static void BM_DecodeBatch20(benchmark::State& state) {
  std::string body = "[";
  for (int i = 0; i < 20; ++i) {
    // The comma precedes every element but the first. Adding 10 keeps the address suffix at two
    // digits (10 to 29), so all addresses have equal length, while the ids run from 1 to 20.
    body += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"eth_getBalance","params":["0x00000000000000000000000000000000000000)" +
            std::to_string(10 + i) + R"(","latest"],"id":)" + std::to_string(i + 1) + "}";
  }
  body += "]";
  for (auto _ : state) {
    auto b = rpc::DecodeBody(body);
    // Splitting the body and decoding its elements are separate steps; both are timed.
    for (auto e : b.elements) benchmark::DoNotOptimize(rpc::DecodeElement(e));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeBatch20);

static void BM_ProcessLocalCall(benchmark::State& state) {
  // The handler returns a preset answer, so the figure is mostly the processor's own work.
  auto tarn = std::make_shared<processor::testing::FakeTarnwellHandler>();
  tarn->Set("tarn_syncing", "false");
  auto p = *processor::NewProcessorProvider(logging::NewLoggerToCtxLogger(logging::NewNoLogger()), {}, {}, {"127.0.0.1"}, tarn,
                                            nullptr, nullptr);
  // The context carries the client address, here the same one the provider was given in its list.
  rt::Context ctx = rpc::WithClientIP(rt::Context::Background(), "127.0.0.1");
  std::vector<rpc::Request> reqs = {rpc::Request{.JSONRPC = "2.0", .Method = "tarn_syncing", .Params = {}, .ID = "1"}};
  for (auto _ : state) {
    auto out = p->Process(ctx, reqs);
    // Encoding the responses is part of the timed work.
    benchmark::DoNotOptimize(rpc::EncodeResponses(*out));
  }
}
BENCHMARK(BM_ProcessLocalCall);

static void BM_RateLimiterAllow(benchmark::State& state) {
  auto rl = processor::NewRateLimiter({}, {}, {});
  uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rl->Allow("10.0.0." + std::to_string(i++ % 200), "eth_call"));
}
BENCHMARK(BM_RateLimiterAllow);
BENCHMARK_MAIN();
