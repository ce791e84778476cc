// Memory of the HTTP server under hostile or bursty clients.
//
// BM_DeclaredBodyHeap: the heap a request holds while its body is on the way. Each of 100
// requests declares a 10 MiB body and sends 50 bytes of it; "heap_per_request" is the heap in
// use (mallinfo2, mmapped blocks included) per request.
//
// BM_ConnectionStorms: the resident memory over cycles of connection storms against a real
// server on loopback. Each cycle (one iteration) opens STORM_CONNECTIONS connections (default
// 2,000; 9,000 fits the default descriptor limit of 20,000), sends one request on each and
// reads its answer while all are open, then closes them all and waits until the server has
// let go of them. "rss_first_mib" is the resident memory after the first cycle,
// "rss_last_mib" after the last, "rss_growth_kib_per_cycle" the mean growth between them.
// STORM_CYCLES (default 5) sets the cycles.
//
//   STORM_CONNECTIONS=9000 STORM_CYCLES=20 build/default/bench/http/bench_http_memory --benchmark_filter=Storm

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/http/request_reader.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/testing/serve.hpp"

using namespace tw;

namespace {

size_t HeapInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

using http::testing::ResidentBytes;

size_t EnvOr(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

}  // namespace

static void BM_DeclaredBodyHeap(benchmark::State& state) {
  constexpr size_t kRequests = 100;
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n" + std::string(50, 'b');
  double perRequest = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    std::vector<std::unique_ptr<http::RequestReader>> readers;
    for (size_t i = 0; i < kRequests; ++i) {
      auto reader = std::make_unique<http::RequestReader>(64 << 10, 32 << 20);
      reader->Next();
      auto room = reader->Prepare();
      std::memcpy(room.data(), head.data(), head.size());
      reader->Commit(head.size());
      auto step = reader->Parse();
      if (step == http::RequestReader::Step::kHeader) step = reader->Parse();
      if (step != http::RequestReader::Step::kNeedMore) state.SkipWithError("the body should be on the way");
      readers.push_back(std::move(reader));
    }
    perRequest = static_cast<double>(HeapInUse() - before) / kRequests;
    benchmark::DoNotOptimize(readers.data());
  }
  state.counters["heap_per_request"] = perRequest;
}
BENCHMARK(BM_DeclaredBodyHeap)->Unit(benchmark::kMillisecond);

namespace {

int Dial(const sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one answer of the bench route (a fixed body of 2 bytes after the head).
bool ReadAnswer(int fd) {
  std::string got;
  char buf[1024];
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() >= end + 4 + 2) return true;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

static void BM_ConnectionStorms(benchmark::State& state) {
  const size_t connections = EnvOr("STORM_CONNECTIONS", 2000);
  http::Server server({.handlerThreads = 8});
  server.Add("POST", "/", [](http::Request& req, http::Response& res) -> rt::Error {
    res.Send(200, "application/json", req.body);
    return {};
  });
  http::testing::Serving serving(server);
  const std::string& a = serving.Addr();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

  const size_t idleHeap = HeapInUse();
  std::vector<int> fds;
  fds.reserve(connections);
  size_t rssFirst = 0, rssLast = 0, cycles = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < connections; ++i) {
      int fd = Dial(addr);
      if (fd < 0 || ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        state.SkipWithError("dial or write failed (descriptor limit?)");
        break;
      }
      fds.push_back(fd);
    }
    for (int fd : fds) {
      if (!ReadAnswer(fd)) state.SkipWithError("no answer");
    }
    for (int fd : fds) ::close(fd);
    fds.clear();
    // The server lets go of the connections as it reads their ends.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (HeapInUse() > idleHeap + (4u << 20) && std::chrono::steady_clock::now() < until) {
      state.PauseTiming();
      ::usleep(10'000);
      state.ResumeTiming();
    }
    const size_t rss = ResidentBytes();
    if (cycles++ == 0) rssFirst = rss;
    rssLast = rss;
  }
  state.counters["rss_first_mib"] = static_cast<double>(rssFirst) / (1 << 20);
  state.counters["rss_last_mib"] = static_cast<double>(rssLast) / (1 << 20);
  state.counters["rss_growth_kib_per_cycle"] =
      cycles > 1 ? (static_cast<double>(rssLast) - static_cast<double>(rssFirst)) / 1024 / static_cast<double>(cycles - 1) : 0;
  state.counters["heap_in_use_mib"] = static_cast<double>(HeapInUse()) / (1 << 20);
}
BENCHMARK(BM_ConnectionStorms)->Iterations(static_cast<benchmark::IterationCount>(EnvOr("STORM_CYCLES", 5)))->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
