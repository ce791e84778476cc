// A server for load tests: POST or GET "/" answers a fixed 30-byte JSON body, and so does
// "/quick", added as a quick route (run on the socket task even with a handler pool). It listens on
// the loopback address given (default 127.0.0.1:0), prints "listening <address>" and serves
// until SIGINT or SIGTERM.
//
//   tw_http_bench_server [address] [io threads] [handler threads]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/platform/http/server.hpp"
#include "internal/platform/threads/threads.hpp"

using namespace tw;

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  http::ServerSettings settings;
  settings.ioThreads = argc > 2 ? std::atoi(argv[2]) : 2;
  settings.handlerThreads = argc > 3 ? std::atoi(argv[3]) : 4;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every task started from here inherits it

  http::Server server(settings);
  static const std::string kBody = R"({"jsonrpc":"2.0","result":"1"})";
  auto answer = [](http::Request&, http::Response& res) -> rt::Error {
    res.Send(200, "application/json", kBody);
    return {};
  };
  server.Add("GET", "/", answer);
  server.Add("POST", "/", answer);
  server.AddQuick("GET", "/quick", answer);
  server.AddQuick("POST", "/quick", answer);

  threads::Group group = threads::NewGroupNamed(rt::Context::Background(), "bench-server");
  group.Go([&](const rt::Context&) -> rt::Error {
    rt::Error err = server.Start(address);
    if (!rt::Is(err, http::ErrServerClosed)) {
      std::fprintf(stderr, "serve: %s\n", err.Message().c_str());
      std::exit(1);
    }
    return {};
  });
  auto bound = server.WaitAddr(rt::Context::Background());
  if (!bound) {
    std::fprintf(stderr, "listen: %s\n", bound.error().Message().c_str());
    return 1;
  }
  std::printf("listening %s\n", bound->c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), std::chrono::seconds(5));
  server.Shutdown(ctx);
  cancel();
  group.Wait();
  return 0;
}
