#pragma once

// What the periodic collectors need of the metrics service, and the host and process figures
// they read, behind interfaces so that tests can script them.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/metrics/registry.hpp"
#include "internal/platform/procstat/procstat.hpp"

namespace tw::collectors {

class MetricsSink {
 public:
  virtual ~MetricsSink() = default;
  virtual void IncrementCounterBy(const std::string& name, double value, const metrics::Labels& labels) = 0;
  virtual void SetGauge(const std::string& name, double value, const metrics::Labels& labels) = 0;
};

// Host and process statistics as the collectors read them.
class SystemStats {
 public:
  virtual ~SystemStats() = default;
  virtual rt::Result<procstat::Process> OpenProcess(pid_t pid) const = 0;
  // CPU seconds (user, system and block-I/O waits) over the process's age, times 100.
  virtual rt::Result<double> CPUPercent(const procstat::Process& p) const = 0;
  virtual rt::Result<procstat::CPUTimes> CPUTimes(const procstat::Process& p) const = 0;
  virtual rt::Result<procstat::Process::Sizes> Memory(const procstat::Process& p) const = 0;
  // The resident size as a percentage of the host's physical memory.
  virtual rt::Result<float> MemoryPercent(const procstat::Process& p) const = 0;
  virtual rt::Result<procstat::MemInfo> HostMemory() const = 0;
  // Every interface of the process's network namespace, loopback included.
  virtual rt::Result<std::vector<procstat::NetDev>> NetDev() const = 0;
  virtual rt::Result<procstat::DiskUsage> DiskUsage(const std::string& path) const = 0;
};

// The figures of /proc and statvfs.
std::shared_ptr<const SystemStats> HostStats();

}  // namespace tw::collectors
