// The calldata codec on a run's result map (100 storage changes, 10 events) in MB/s, and the
// node-side cost of one host call through the host-call loop next to a bare round trip on
// the same kind of Unix socket. The stand-in's Python codec on the same bytes is timed by
// python_codec_bench.py beside this file, for the ratio.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include "internal/node/infrastructure/zelkor/hostloop.hpp"
#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/platform/http/socket.hpp"

namespace tw {
namespace {

namespace cd = zelkorcalldata;

cd::Value ResultMap() {
  cd::Array changes, events;
  for (int i = 0; i < 100; ++i) {
    changes.push_back(cd::Value(cd::Array{cd::Value(cd::Bytes(36, static_cast<uint8_t>(i))),
                                          cd::Value(cd::Bytes(64, static_cast<uint8_t>(i + 1)))}));
  }
  for (int i = 0; i < 10; ++i) {
    events.push_back(cd::Value(cd::Array{cd::Value(cd::Bytes(32, 1)), cd::Value(cd::Bytes(32, 2)),
                                         cd::Value(cd::Bytes(128, static_cast<uint8_t>(i)))}));
  }
  return cd::Value(cd::Map{{"data", cd::Value(cd::Map{{"value", cd::Value(42)}, {"note", cd::Value("ok")}})},
                           {"events", cd::Value(std::move(events))},
                           {"storage_changes", cd::Value(std::move(changes))}});
}

void BM_DecodeResultMap(benchmark::State& state) {
  auto bytes = *cd::Encode(ResultMap());
  for (auto _ : state) benchmark::DoNotOptimize(cd::Decode(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeResultMap);

void BM_EncodeResultMap(benchmark::State& state) {
  auto v = ResultMap();
  size_t n = cd::Encode(v)->size();
  for (auto _ : state) benchmark::DoNotOptimize(cd::Encode(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EncodeResultMap);

// A return data of 1 MiB of one-byte values, decoded whole and bounded as a run's result is
// (8 times its bytes): what the decoded values take per input byte, and how soon the bounded
// decode refuses it. Storage changes of the same size for the ratio a real result has.
cd::Bytes OneByteValues(size_t n) {
  cd::Bytes b;
  uint64_t header = static_cast<uint64_t>(n) * 8 + 5;  // an array of n
  while (header >= 0x80) {
    b.push_back(static_cast<uint8_t>((header & 0x7F) | 0x80));
    header >>= 7;
  }
  b.push_back(static_cast<uint8_t>(header));
  b.insert(b.end(), n, 0x09);  // the integer 1
  return b;
}

void BM_DecodeOneByteValues(benchmark::State& state) {
  const bool bounded = state.range(0) != 0;
  auto bytes = OneByteValues(size_t{1} << 20);
  uint64_t footprint = 0;
  for (auto _ : state) {
    auto v = bounded ? cd::Decode(bytes, cd::DecodeLimits{.MaxBytes = 8 * bytes.size()}) : cd::Decode(bytes);
    if (v) footprint = cd::Footprint(*v);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["decoded_per_byte"] = static_cast<double>(footprint) / static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeOneByteValues)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DecodeStorageChanges(benchmark::State& state) {
  cd::Array changes;
  for (int i = 0; i < 14000; ++i) {
    changes.push_back(cd::Value(cd::Array{cd::Value(cd::Bytes(36, static_cast<uint8_t>(i))), cd::Value(cd::Bytes(32, 1))}));
  }
  auto bytes = *cd::Encode(cd::Map{{"storage_changes", cd::Value(std::move(changes))}});
  uint64_t footprint = 0;
  for (auto _ : state) {
    auto v = cd::Decode(bytes, cd::DecodeLimits{.MaxBytes = 8 * bytes.size()});
    if (v) footprint = cd::Footprint(*v);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["decoded_per_byte"] = static_cast<double>(footprint) / static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeStorageChanges)->Unit(benchmark::kMillisecond);

// A bare round trip: one byte each way over a socketpair.
void BM_UnixRoundTrip(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  auto g = threads::NewGroup(rt::Context::Background());
  g.Go([fd = fds[1]](const rt::Context&) {
    char b;
    while (::read(fd, &b, 1) == 1) {
      if (::write(fd, &b, 1) != 1) break;
    }
    return rt::Error{};
  });
  char b = 13;
  for (auto _ : state) {
    if (::write(fds[0], &b, 1) != 1 || ::read(fds[0], &b, 1) != 1) state.SkipWithError("socket");
  }
  ::shutdown(fds[0], SHUT_RDWR);
  (void)g.Wait();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_UnixRoundTrip);

class OneConn final : public netwrapper::Listener {
 public:
  explicit OneConn(std::unique_ptr<netwrapper::Conn> c) : c_(std::move(c)) {}
  rt::Result<std::unique_ptr<netwrapper::Conn>> Accept() override {
    if (!c_) return rt::Error(http::ErrNetClosed);
    return std::move(c_);
  }
  std::string Addr() const override { return "pair"; }
  rt::Error Close() override { return {}; }

 private:
  std::unique_ptr<netwrapper::Conn> c_;
};

// One host call (the remaining-fuel query) through the node's host-call loop.
void BM_HostCallRoundTrip(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  zelkor::Runner r;
  r.data.Logger = logging::NewNoCtxLogger();
  r.data.FeeTracker = fees::NewTracker(fees::Fees{.Time = std::chrono::hours(1), .Storage = 0, .ChainReceipt = 0}, 1);
  OneConn l(http::AdoptConn(fds[0]));
  zelkor::NetConnCord cord;
  auto g = threads::NewGroup(rt::Context::Background());
  g.Go([&](const rt::Context& ctx) {
    (void)zelkor::HostLoop(r, ctx, l, cord);
    return rt::Error{};
  });
  uint8_t call = zelkor::kRemainingFuelAsTarn;
  uint8_t reply[9];
  for (auto _ : state) {
    if (::write(fds[1], &call, 1) != 1) state.SkipWithError("socket");
    size_t got = 0;
    while (got < sizeof reply) {
      ssize_t n = ::read(fds[1], reply + got, sizeof reply - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  ::shutdown(fds[1], SHUT_RDWR);
  (void)g.Wait();
  ::close(fds[1]);
}
BENCHMARK(BM_HostCallRoundTrip);

}  // namespace
}  // namespace tw

BENCHMARK_MAIN();
