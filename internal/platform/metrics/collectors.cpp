// The process and runtime collectors every node registry carries.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

#include "internal/platform/metrics/registry.hpp"
#include "internal/platform/procstat/procstat.hpp"

namespace tw::metrics {
namespace {

// Wraps a single value as a family with one sample and no labels of its own; constant labels given
// at registration are merged in later by the registry.
CollectedFamily One(std::string name, std::string help, Kind kind, double value) {
  return {.name = std::move(name), .help = std::move(help), .kind = kind, .samples = {{Labels{}, value}}};
}

// Reports the soft limit, the one the kernel enforces. The result -1 stands for an unlimited
// resource and also for a failed call, so the two cannot be told apart in the output.
double Limit(int resource) {
  struct rlimit lim {};
  if (::getrlimit(resource, &lim) != 0) return -1;
  return lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(lim.rlim_cur);
}

// Keeps no state between scrapes: each Collect reads the process's figures anew.
class ProcessCollector final : public Collector {
 public:
  // The registry reserves these names at registration and does not compare them with what Collect
  // returns, so a family added to Collect must be listed here too. Collect may return fewer.
  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total",     "process_resident_memory_bytes", "process_virtual_memory_bytes",
            "process_virtual_memory_max_bytes", "process_open_fds",          "process_max_fds",
            "process_start_time_seconds",    "process_threads"};
  }

  // A figure that cannot be read is left out of this scrape.
  std::vector<CollectedFamily> Collect() const override {
    std::vector<CollectedFamily> out;
    // One read feeds five families: CPU time, both memory sizes, start time and threads. If it
    // fails, all five are missing from the scrape, while the limits and the descriptor count are
    // still tried.
    if (auto st = procstat::ReadStat(::getpid())) {
      // The kernel counts CPU time in ticks: 250 user and 50 system ticks at 100 per second give
      // 3.0 seconds.
      double tck = static_cast<double>(procstat::TicksPerSecond());
      out.push_back(One("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                        Kind::kCounter, static_cast<double>(st->utimeTicks + st->stimeTicks) / tck));
      out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.", Kind::kGauge,
                        static_cast<double>(st->residentBytes)));
      out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.", Kind::kGauge,
                        static_cast<double>(st->virtualBytes)));
      // The start time can fail on its own, in which case only this family is left out.
      if (auto created = procstat::CreationTime(*st)) {
        out.push_back(One("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                          Kind::kGauge,
                          std::chrono::duration<double>(created->time_since_epoch()).count()));
      }
      out.push_back(One("process_threads", "Number of OS threads in the process.", Kind::kGauge,
                        static_cast<double>(st->threads)));
    }
    out.push_back(One("process_virtual_memory_max_bytes",
                      "Maximum amount of virtual memory available in bytes (-1 when unlimited).", Kind::kGauge,
                      Limit(RLIMIT_AS)));
    if (auto fds = procstat::OpenFDs(::getpid())) {
      out.push_back(One("process_open_fds", "Number of open file descriptors.", Kind::kGauge,
                        static_cast<double>(*fds)));
    }
    out.push_back(One("process_max_fds", "Maximum number of open file descriptors (-1 when unlimited).",
                      Kind::kGauge, Limit(RLIMIT_NOFILE)));
    return out;
  }
};

// Takes its five figures from a single allocator query, so they stem from the same call.
class RuntimeCollector final : public Collector {
 public:
  std::vector<std::string> Names() const override {
    return {"runtime_heap_arena_bytes", "runtime_heap_in_use_bytes", "runtime_heap_free_bytes",
            "runtime_heap_mmap_bytes", "runtime_heap_mmap_regions"};
  }

  std::vector<CollectedFamily> Collect() const override {
    // The fields are size_t, unlike the int fields of the older mallinfo, which wrap on large
    // heaps. uordblks does not cover mmapped blocks, so hblkhd is added for the in-use figure: 3
    // MB and 5 MB give 8 MB. Adding the mmap family to that figure would count those bytes twice.
    struct mallinfo2 mi = ::mallinfo2();
    return {
        One("runtime_heap_arena_bytes", "Bytes the allocator took from the system with sbrk.", Kind::kGauge,
            static_cast<double>(mi.arena)),
        One("runtime_heap_in_use_bytes", "Bytes of allocated heap blocks, mmapped ones included.", Kind::kGauge,
            static_cast<double>(mi.uordblks + mi.hblkhd)),
        One("runtime_heap_free_bytes", "Bytes of free heap blocks the allocator keeps.", Kind::kGauge,
            static_cast<double>(mi.fordblks)),
        One("runtime_heap_mmap_bytes", "Bytes in blocks the allocator mapped with mmap.", Kind::kGauge,
            static_cast<double>(mi.hblkhd)),
        One("runtime_heap_mmap_regions", "Number of blocks the allocator mapped with mmap.", Kind::kGauge,
            static_cast<double>(mi.hblks)),
    };
  }
};

}  // namespace

// Both factories return a collector that belongs to no registry yet; it is scraped once it has
// been passed to Register.
std::shared_ptr<const Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }
std::shared_ptr<const Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace tw::metrics
