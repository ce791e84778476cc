// The node's JSON-RPC front for load tests, relaying to a chain on a loopback port:
//
//   tw_api_bench_node <chain port> [whitelist (e.g. 127.0.0.1, or "-")] [max buckets] [handler threads]
//                     [relay: "async" (default) or "blocking"] [batches in flight (async)]
//                     [POST / route: "quick" (default, as the node) or "pool"]
//
// prints "listening <address>" and serves until SIGINT or SIGTERM. tarn_syncing is answered by
// a stub handler ("false"). GET /stats answers {"buckets":N,"rss_kb":M,"threads":T}.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/node/api/app/http/testing/relay_node.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/platform/procstat/procstat.hpp"

using namespace tw;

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
  if (rt::Error err = chain.Connect(static_cast<uint16_t>(std::atoi(argv[1])), rt::Context::Background(), logging::NewNoLogger())) {
    std::fprintf(stderr, "connect: %s\n", err.Message().c_str());
    return 1;
  }
  app::testing::RelayNodeSettings settings;
  if (argc > 2 && std::string(argv[2]) != "-") settings.whitelist = {argv[2]};
  if (argc > 3) settings.rateLimitMaxEntries = std::atoi(argv[3]);
  settings.http.ioThreads = 2;
  settings.http.handlerThreads = argc > 4 ? std::atoi(argv[4]) : 8;
  if (argc <= 5 || std::string(argv[5]) != "blocking") settings.relayURL = "http://127.0.0.1:" + std::string(argv[1]) + "/";
  if (argc > 6) settings.relay.maxInFlight = std::atoi(argv[6]);
  if (argc > 7 && std::string(argv[7]) == "pool") settings.quickRoute = false;
  std::shared_ptr<processor::Provider>* processor = nullptr;
  settings.extraRoutes = [&processor](server::EchoServer& s) {
    s.Add("GET", "/stats", [&processor](http::Request&, http::Response& res) -> rt::Error {
      size_t buckets = processor && *processor ? (*processor)->RateLimiter()->Size() : 0;
      auto st = procstat::ReadStatus(::getpid());
      const long rssKB = st ? static_cast<long>(st->residentBytes / 1024) : -1;
      const long threads = st ? static_cast<long>(st->threads) : -1;
      res.Send(200, "application/json",
               "{\"buckets\":" + std::to_string(buckets) + ",\"rss_kb\":" + std::to_string(rssKB) +
                   ",\"threads\":" + std::to_string(threads) + "}");
      return {};
    });
  };
  auto node = app::testing::RelayNode::Start(logging::NewNoLogger(), chain.zk, settings);
  if (!node) {
    std::fprintf(stderr, "start: %s\n", node.error().Message().c_str());
    return 1;
  }
  processor = &(*node)->processor;
  (*node)->tarn->Set("tarn_syncing", "false");
  std::printf("listening %s\n", (*node)->Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  node->reset();
  chain.zk->Close();
  return 0;
}
