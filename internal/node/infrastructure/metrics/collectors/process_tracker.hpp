#pragma once

// Follows the Zelkor child processes per component and keeps running totals of the finished
// ones. A tracked process is recognised by its id and creation time, so a later process that
// reuses the id is not mistaken for it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/platform/logging/logger.hpp"
#include "internal/platform/procstat/procstat.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::collectors {

// One child process of the Zelkor integration.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual pid_t Pid() const = 0;
};

class ZelkorProcessProvider {
 public:
  virtual ~ZelkorProcessProvider() = default;
  // Process name to process; an absent (null) process is skipped.
  virtual std::map<std::string, std::shared_ptr<const ChildProcess>> GetProcesses() const = 0;
};

struct TrackedProcess {
  std::string ID;  // random version-4 UUID
  pid_t PID = 0;
  std::string Component;
  std::chrono::system_clock::time_point StartTime{};
  procstat::Process Process;
};

struct CurrentMetrics {
  int64_t ActiveProcesses = 0;
  double TotalCPUPercent = 0;
  uint64_t TotalMemoryBytes = 0;
};

struct AggregatedMetrics {
  double TotalCPUTime = 0;  // user + system seconds of finished processes
  uint64_t PeakMemoryBytes = 0;
  int64_t TotalProcesses = 0;
  std::chrono::system_clock::time_point LastCompletedAt{};
};

class ProcessTracker {
 public:
  explicit ProcessTracker(logging::LoggerPtr logger);

  // The tracking id; the same id for a pid the component already tracks. Fails when no such
  // process exists.
  rt::Result<std::string> RegisterProcess(const std::string& component, pid_t pid);
  void UnregisterProcess(const std::string& component, const std::string& processID);
  std::vector<TrackedProcess> GetActiveProcesses(const std::string& component) const;
  AggregatedMetrics GetAggregatedMetrics(const std::string& component) const;
  rt::Result<CurrentMetrics> GetCurrentMetrics(const std::string& component) const;
  // Moves every process that is gone (or whose id now names another process) into its
  // component's totals.
  void CleanupStaleProcesses();
  void SetZelkorProvider(std::shared_ptr<const ZelkorProcessProvider> provider);
  // Registers what the provider lists, then sweeps; nothing without a provider.
  void UpdateZelkorProcesses();

 private:
  void RecordFinalLocked(const TrackedProcess& p);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, TrackedProcess>> activeProcesses_;
  std::map<std::string, AggregatedMetrics> aggregatedMetrics_;
  std::shared_ptr<const ZelkorProcessProvider> zelkorProvider_;
  logging::LoggerPtr logger_;
};

std::shared_ptr<ProcessTracker> NewProcessTracker(logging::LoggerPtr logger);

}  // namespace tw::collectors
