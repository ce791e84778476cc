// The node's JSON-RPC front for load tests, relaying to a chain on a loopback port:
//
//   tw_api_bench_node <chain port> [whitelist (e.g. 127.0.0.1, or "-")] [max buckets] [handler threads]
//                     [relay: "async" (default) or "blocking"] [batches in flight (async)]
//                     [POST / route: "quick" (default, as the node) or "pool"]
//
// prints "listening <address>" and serves until SIGINT or SIGTERM. tarn_syncing and tarn_call
// are answered by a stub handler ("false", "called"); a tarn_call takes TW_TARN_CALL_MS
// milliseconds (default none), as a long contract run would. GET /stats answers {"buckets":N,"rss_kb":M,"threads":T,"ws_conns":C,"cpu_ms":U} (U: the
// process's CPU time, user and system).
//
// The WebSocket limits come from the environment, each the node's default when unset or not
// positive: TW_WS_MAX_CONNS, TW_WS_MAX_CONNS_PER_IP, TW_WS_MAX_SUBS_PER_CONN and
// TW_WS_PING_INTERVAL_MS (the node drops a client that sends nothing, not even a pong, for two
// ping intervals); TW_WS_RELAY_CONNECTIONS sets the chain connections that carry the clients'
// subscriptions (default 4; 0: the chain client's own); TW_IO_THREADS the server's socket tasks
// (default 2); TW_METRICS=prometheus has the chain side count into the node's own metrics sink
// (a registry of its own here), as the node does, instead of the test recorder.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/node/api/app/http/testing/relay_node.hpp"
#include "internal/node/di/builders/infrastructure/metrics_adapter.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/platform/procstat/procstat.hpp"

using namespace tw;

namespace {

int EnvInt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tw_api_bench_node <chain port> [whitelist] [max buckets]\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zksync::testing::ChainClient chain;
  if (const char* relays = std::getenv("TW_WS_RELAY_CONNECTIONS")) chain.wss.relayConnections = std::atoi(relays);
  if (const char* sink = std::getenv("TW_METRICS"); sink && std::string(sink) == "prometheus") {
    chain.wssMetrics = builders::NewMetricsAdapter(metrics::NewPrometheusService(
        logging::NewLoggerToCtxLogger(logging::NewNoLogger()), metrics::NewRegistry(), "bench", "bench"));
  }
  if (rt::Error err = chain.Connect(static_cast<uint16_t>(std::atoi(argv[1])), rt::Context::Background(), logging::NewNoLogger())) {
    std::fprintf(stderr, "connect: %s\n", err.Message().c_str());
    return 1;
  }
  app::testing::RelayNodeSettings settings;
  if (argc > 2 && std::string(argv[2]) != "-") settings.whitelist = {argv[2]};
  if (argc > 3) settings.rateLimitMaxEntries = std::atoi(argv[3]);
  settings.http.ioThreads = EnvInt("TW_IO_THREADS") > 0 ? EnvInt("TW_IO_THREADS") : 2;
  settings.http.handlerThreads = argc > 4 ? std::atoi(argv[4]) : 8;
  if (argc <= 5 || std::string(argv[5]) != "blocking") settings.relayURL = "http://127.0.0.1:" + std::string(argv[1]) + "/";
  if (argc > 6) settings.relay.maxInFlight = std::atoi(argv[6]);
  if (argc > 7 && std::string(argv[7]) == "pool") settings.quickRoute = false;
  settings.ws.MaxConns = EnvInt("TW_WS_MAX_CONNS");
  settings.ws.MaxConnsPerIP = EnvInt("TW_WS_MAX_CONNS_PER_IP");
  settings.ws.MaxSubsPerConn = EnvInt("TW_WS_MAX_SUBS_PER_CONN");
  settings.ws.PingInterval = std::chrono::milliseconds{EnvInt("TW_WS_PING_INTERVAL_MS")};
  std::atomic<app::testing::RelayNode*> started{nullptr};  // set once the node serves
  settings.extraRoutes = [&started](server::EchoServer& s) {
    s.Add("GET", "/stats", [&started](http::Request&, http::Response& res) -> rt::Error {
      app::testing::RelayNode* n = started.load();
      size_t buckets = n ? n->processor->RateLimiter()->Size() : 0;
      int64_t wsConns = n ? n->ws->ActiveConns() : 0;
      auto st = procstat::ReadStatus(::getpid());
      const long rssKB = st ? static_cast<long>(st->residentBytes / 1024) : -1;
      const long threads = st ? static_cast<long>(st->threads) : -1;
      auto cpu = procstat::ReadStat(::getpid());
      const long cpuMS = cpu ? static_cast<long>((cpu->utimeTicks + cpu->stimeTicks) * 1000 / procstat::TicksPerSecond()) : -1;
      res.Send(200, "application/json",
               "{\"buckets\":" + std::to_string(buckets) + ",\"rss_kb\":" + std::to_string(rssKB) +
                   ",\"threads\":" + std::to_string(threads) + ",\"ws_conns\":" + std::to_string(wsConns) +
                   ",\"cpu_ms\":" + std::to_string(cpuMS) + "}");
      return {};
    });
  };
  auto node = app::testing::RelayNode::Start(logging::NewNoLogger(), chain.zk, settings);
  if (!node) {
    std::fprintf(stderr, "start: %s\n", node.error().Message().c_str());
    return 1;
  }
  started.store(node->get());
  (*node)->tarn->Set("tarn_syncing", "false");
  (*node)->tarn->Set("tarn_call", R"("called")");
  if (const int callMS = EnvInt("TW_TARN_CALL_MS"); callMS > 0) {
    (*node)->tarn->SetHook("tarn_call", [callMS](const rt::Context& ctx) { (void)ctx.Sleep(std::chrono::milliseconds{callMS}); });
  }
  std::printf("listening %s\n", (*node)->Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  started.store(nullptr);
  node->reset();
  chain.zk->Close();
  return 0;
}
