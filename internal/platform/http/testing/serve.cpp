/*
 * Runs a server in a background task for the length of a test, with a few helpers for waiting and
 * measuring. The Serving constructor starts the task and returns once the server is bound or has
 * failed to start; Stop asks it to shut down and joins the task. The server is held by reference,
 * so it must outlive the Serving object.
 */
#include "internal/platform/http/testing/serve.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>

namespace tw::http::testing {

size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  // statm counts in pages: 2560 resident pages of 4096 bytes make 10485760 bytes.
  return got == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

bool Eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the clock, so it is evaluated at least once.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

rt::Context TestCtx() {
  static const auto ctx = rt::WithTimeout(rt::Context::Background(), std::chrono::seconds(300)).first;
  return ctx;
}

Serving::Serving(Server& server, std::string_view address, std::string_view network)
    : server_(server), group_(threads::NewGroupNamed(rt::Context::Background(), "test-server")) {
  std::string net(network);
  std::string addr(address);
  auto served = served_;
  group_.Go([&server, net, addr, served](const rt::Context&) -> rt::Error {
    *served = server.ListenAndServe(net, addr);
    return {};
  });
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), std::chrono::seconds(10));
  auto bound = server_.WaitAddr(ctx);
  cancel();
  if (bound) {
    addr_ = *bound;
  } else {
    // Holds the listen failure, or the context's error when no address came within 10 s.
    startErr_ = bound.error();
  }
}

rt::Error Serving::Stop(std::chrono::milliseconds timeout) {
  // A second call returns success without repeating the first result, so the destructor may follow
  // an explicit Stop.
  if (stopped_) return {};
  stopped_ = true;
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), timeout);
  rt::Error err = server_.Shutdown(ctx);
  cancel();
  group_.Wait();
  return err;
}

rt::Error Serving::Served() {
  // Joining first makes the task's write to served_ visible here; this blocks until the server has
  // ended.
  group_.Wait();
  return *served_;
}

Serving::~Serving() { Stop(); }

}  // namespace tw::http::testing
