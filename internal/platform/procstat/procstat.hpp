#pragma once

// Process and host figures read from /proc and the file system: the statistics of one
// process (CPU ticks with block-I/O waits, creation time, resident and virtual size, threads)
// and its status (threads, resident size and its high-water mark), host memory, network
// interface counters, file-system usage and the size of a directory.
// Every reader parses bounded text and returns an error for anything it cannot read.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/rt/error.hpp"

namespace tw::procstat {

inline const rt::Sentinel ErrNoProcess{"process does not exist"};

// The fields of /proc/<pid>/stat the node uses; times in clock ticks, sizes in bytes.
struct Stat {
  pid_t pid = 0;
  char state = '?';
  uint64_t utimeTicks = 0;
  uint64_t stimeTicks = 0;
  uint64_t blkioTicks = 0;  // delayacct_blkio_ticks: time spent waiting for block I/O
  uint64_t startTicks = 0;  // since boot
  int64_t threads = 0;
  uint64_t virtualBytes = 0;
  uint64_t residentBytes = 0;
};

// Parses the text of a stat file (the command name may hold blanks and parentheses).
rt::Result<Stat> ParseStat(std::string_view text);
// /proc/<pid>/stat; ErrNoProcess when no such process exists.
rt::Result<Stat> ReadStat(pid_t pid);

// The figures of /proc/<pid>/status the benchmarks watch; sizes in bytes.
struct Status {
  int64_t threads = 0;
  uint64_t residentBytes = 0;      // VmRSS
  uint64_t peakResidentBytes = 0;  // VmHWM: the highest resident size since the process began
  uint64_t virtualBytes = 0;       // VmSize
  uint64_t peakVirtualBytes = 0;   // VmPeak: the highest virtual size since the process began (0 when absent)
};
rt::Result<Status> ParseStatus(std::string_view text);
// /proc/<pid>/status; ErrNoProcess when no such process exists.
rt::Result<Status> ReadStatus(pid_t pid);

uint64_t TicksPerSecond();
// The host's boot time (btime of /proc/stat).
rt::Result<std::chrono::system_clock::time_point> BootTime();
// When a process with these statistics was created.
rt::Result<std::chrono::system_clock::time_point> CreationTime(const Stat& stat);

// Entries in /proc/<pid>/fd.
rt::Result<uint64_t> OpenFDs(pid_t pid);

struct MemInfo {
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  uint64_t availableBytes = 0;
};
rt::Result<MemInfo> ParseMemInfo(std::string_view text);
rt::Result<MemInfo> ReadMemInfo();

struct NetDev {
  std::string name;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
};
rt::Result<std::vector<NetDev>> ParseNetDev(std::string_view text);
// /proc/net/dev of the calling process's network namespace.
rt::Result<std::vector<NetDev>> ReadNetDev();

struct DiskUsage {
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;   // for unprivileged users
  uint64_t usedBytes = 0;
};
rt::Result<DiskUsage> StatFS(const std::string& path);

// The bytes of every regular file below path; links are counted as themselves and never
// followed, and entries that vanish during the walk are skipped.
rt::Result<uint64_t> DirSize(const std::string& path);

// Walks the tree below path without following links and adds up the size of every entry
// that is not a directory (a link counts with its own size). An entry that cannot be reached
// (the root included, or a directory that cannot be read) is reported as kAccess, one whose
// file information cannot be read as kInfo, and the walk goes on; a missing root gives 0.
enum class WalkIssue { kAccess, kInfo };
using WalkErrorFunc = std::function<void(WalkIssue issue, const std::string& path, const rt::Error& err)>;
uint64_t WalkSize(const std::string& path, const WalkErrorFunc& onError);

struct CPUTimes {
  double user = 0;    // seconds
  double system = 0;
  double iowait = 0;
};

// One process, recognised by its id and its creation time so that a later process that
// reuses the id is not taken for it.
class Process {
 public:
  // ErrNoProcess when no process has this id.
  static rt::Result<Process> Open(pid_t pid);

  pid_t Pid() const { return pid_; }
  std::chrono::system_clock::time_point Created() const { return created_; }
  // The process exists and has the creation time seen by Open.
  rt::Result<bool> IsRunning() const;
  rt::Result<CPUTimes> Times() const;
  rt::Result<uint64_t> ResidentBytes() const;
  struct Sizes {
    uint64_t residentBytes = 0;
    uint64_t virtualBytes = 0;
  };
  rt::Result<Sizes> Memory() const;
  // CPU seconds (user, system and block-I/O waits) over the wall-clock age, times 100.
  rt::Result<double> CPUPercent() const;

  // A handle for a process seen earlier with this start time (ticks since boot).
  Process(pid_t pid, uint64_t startTicks, std::chrono::system_clock::time_point created)
      : pid_(pid), startTicks_(startTicks), created_(created) {}

 private:
  rt::Result<Stat> Current() const;

  pid_t pid_;
  uint64_t startTicks_;
  std::chrono::system_clock::time_point created_;
};

}  // namespace tw::procstat
