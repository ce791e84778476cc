// One disk collection of the node collector (a walk summing lstat sizes, then statvfs) over a
// 10,000-file tree, next to `du -sb` on the same tree. du counts the directories' own sizes as
// well, so its byte figure is larger by those.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/node/infrastructure/metrics/collectors/node/node.hpp"

namespace tw::collectors::node {
namespace {

namespace fs = std::filesystem;

// 100 folders of 100 files of 1 to 4,000 bytes, made once and removed at exit.
struct Tree {
  fs::path root = fs::temp_directory_path() / ("tw-disk-bench-" + std::to_string(::getpid()));
  Tree() {
    fs::remove_all(root);
    for (int d = 0; d < 100; ++d) {
      auto dir = root / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::ofstream(dir / ("f" + std::to_string(f))) << std::string(1 + (d * 100 + f) * 37 % 4000, 'x');
      }
    }
  }
  ~Tree() { fs::remove_all(root); }
};

const Tree& TheTree() {
  static const Tree tree;
  return tree;
}

struct lastSize final : MetricsSink {
  double bytes = 0;
  void IncrementCounterBy(const std::string&, double, const metrics::Labels&) override {}
  void SetGauge(const std::string& name, double value, const metrics::Labels&) override {
    if (name == "tarnwell_node_disk_usage_bytes") bytes = value;
  }
};

void BM_NodeDiskCollection(benchmark::State& state) {
  const auto& tree = TheTree();
  auto sink = std::make_shared<lastSize>();
  auto disk = NewDiskCollector(logging::NewLoggerToCtxLogger(logging::NewNoLogger()), sink, std::chrono::seconds(15),
                               Settings{.Paths = {.TarnwellDB = tree.root.string(), .Logs = "", .Keystore = ""}});
  if (!disk) {
    state.SkipWithError(disk.error().Message().c_str());
    return;
  }
  const auto ctx = rt::Context::Background();
  for (auto _ : state) (*disk)->Collect(ctx);
  state.counters["bytes"] = sink->bytes;
  state.counters["files"] = 10000;
}
BENCHMARK(BM_NodeDiskCollection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DuApparentBytes(benchmark::State& state) {
  const auto& tree = TheTree();
  const std::string cmd = "du -sb " + tree.root.string();
  double bytes = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("popen du failed");
      return;
    }
    unsigned long long n = 0;
    if (std::fscanf(p, "%llu", &n) == 1) bytes = static_cast<double>(n);
    ::pclose(p);
  }
  state.counters["bytes"] = bytes;
  state.counters["files"] = 10000;
}
BENCHMARK(BM_DuApparentBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tw::collectors::node
