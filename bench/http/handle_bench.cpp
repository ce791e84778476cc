// Routing and middleware cost of one request, without sockets.

#include <benchmark/benchmark.h>

#include "internal/platform/http/middleware.hpp"
#include "internal/platform/http/server.hpp"

using namespace tw;

// The server and its middleware are set up once; the loop passes each request straight to Handle
// and takes the response as a return value.
static void BM_HandleWithRPCMiddleware(benchmark::State& state) {
  http::Server server({.ipExtractor = http::TrustedProxyIPExtractor(http::DefaultTrustedProxies())});
  server.Use(http::Recover(logging::NewNoLogger()));
  server.Use(http::CORS({.allowOrigins = {"*"}, .allowMethods = {"HEAD", "POST"}, .allowHeaders = {"Content-Type"}}));
  // The log callback only consumes the status, so the cost of writing a log line is not part of
  // the result.
  server.Use(http::RequestLogger([](const http::Request&, const http::RequestLogValues& v) { benchmark::DoNotOptimize(v.status); }));
  server.Add("POST", "/", [](http::Request&, http::Response& res) -> rt::Error {
    res.Send(200, "application/json", R"({"jsonrpc":"2.0","result":"1"})");
    return {};
  });
  for (auto _ : state) {
    // A fresh request is built in each iteration, so its strings and headers are timed along with
    // the handling.
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/";
    req.remoteAddr = "127.0.0.1:5000";
    req.headers.Add("X-Forwarded-For", "198.51.100.1");
    req.headers.Add("Content-Type", "application/json");
    auto res = server.Handle(req);
    benchmark::DoNotOptimize(res.status);
  }
}
BENCHMARK(BM_HandleWithRPCMiddleware);

BENCHMARK_MAIN();
