#include "internal/node/infrastructure/metrics/collectors/process_tracker.hpp"

#include <mutex>

#include "internal/platform/eth/keyfile.hpp"

namespace tw::collectors {

ProcessTracker::ProcessTracker(logging::LoggerPtr logger) : logger_(std::move(logger)) {}

std::shared_ptr<ProcessTracker> NewProcessTracker(logging::LoggerPtr logger) {
  return std::make_shared<ProcessTracker>(std::move(logger));
}

rt::Result<std::string> ProcessTracker::RegisterProcess(const std::string& component, pid_t pid) {
  std::unique_lock lock(mu_);
  if (auto it = activeProcesses_.find(component); it != activeProcesses_.end()) {
    for (const auto& [id, p] : it->second) {
      if (p.PID == pid) return id;
    }
  }
  auto handle = procstat::Process::Open(pid);
  if (!handle) return handle.error();
  std::string id = eth::NewUUIDv4();
  activeProcesses_[component].emplace(
      id, TrackedProcess{.ID = id, .PID = pid, .Component = component, .StartTime = std::chrono::system_clock::now(),
                         .Process = *handle});
  return id;
}

void ProcessTracker::UnregisterProcess(const std::string& component, const std::string& processID) {
  std::unique_lock lock(mu_);
  auto it = activeProcesses_.find(component);
  if (it == activeProcesses_.end()) return;
  auto p = it->second.find(processID);
  if (p == it->second.end()) return;
  RecordFinalLocked(p->second);
  it->second.erase(p);
  if (it->second.empty()) activeProcesses_.erase(it);
}

void ProcessTracker::RecordFinalLocked(const TrackedProcess& p) {
  auto& agg = aggregatedMetrics_[p.Component];
  if (auto t = p.Process.Times()) agg.TotalCPUTime += t->user + t->system;
  if (auto rss = p.Process.ResidentBytes(); rss && *rss > agg.PeakMemoryBytes) agg.PeakMemoryBytes = *rss;
  agg.TotalProcesses++;
  agg.LastCompletedAt = std::chrono::system_clock::now();
}

std::vector<TrackedProcess> ProcessTracker::GetActiveProcesses(const std::string& component) const {
  std::shared_lock lock(mu_);
  std::vector<TrackedProcess> out;
  if (auto it = activeProcesses_.find(component); it != activeProcesses_.end()) {
    for (const auto& [id, p] : it->second) out.push_back(p);
  }
  return out;
}

AggregatedMetrics ProcessTracker::GetAggregatedMetrics(const std::string& component) const {
  std::shared_lock lock(mu_);
  auto it = aggregatedMetrics_.find(component);
  return it == aggregatedMetrics_.end() ? AggregatedMetrics{} : it->second;
}

rt::Result<CurrentMetrics> ProcessTracker::GetCurrentMetrics(const std::string& component) const {
  std::shared_lock lock(mu_);
  CurrentMetrics out;
  auto it = activeProcesses_.find(component);
  if (it == activeProcesses_.end()) return out;
  out.ActiveProcesses = static_cast<int64_t>(it->second.size());
  for (const auto& [id, p] : it->second) {
    if (auto cpu = p.Process.CPUPercent()) out.TotalCPUPercent += *cpu;
    if (auto rss = p.Process.ResidentBytes()) out.TotalMemoryBytes += *rss;
  }
  return out;
}

void ProcessTracker::CleanupStaleProcesses() {
  std::unique_lock lock(mu_);
  for (auto it = activeProcesses_.begin(); it != activeProcesses_.end();) {
    for (auto p = it->second.begin(); p != it->second.end();) {
      auto running = p->second.Process.IsRunning();
      if (!running || !*running) {
        RecordFinalLocked(p->second);
        p = it->second.erase(p);
      } else {
        ++p;
      }
    }
    it = it->second.empty() ? activeProcesses_.erase(it) : std::next(it);
  }
}

void ProcessTracker::SetZelkorProvider(std::shared_ptr<const ZelkorProcessProvider> provider) {
  std::unique_lock lock(mu_);
  zelkorProvider_ = std::move(provider);
}

void ProcessTracker::UpdateZelkorProcesses() {
  std::shared_ptr<const ZelkorProcessProvider> provider;
  logging::LoggerPtr logger;
  {
    std::shared_lock lock(mu_);
    provider = zelkorProvider_;
    logger = logger_;
  }
  if (!provider) return;
  for (const auto& [name, process] : provider->GetProcesses()) {
    if (!process) continue;
    pid_t pid = process->Pid();
    if (pid <= 0) continue;
    if (auto id = RegisterProcess(name, pid); !id && logger) {
      logger->Warn("failed to register zelkor process", "name", name, "pid", static_cast<int64_t>(pid), "error",
                   id.error());
    }
  }
  CleanupStaleProcesses();
}

}  // namespace tw::collectors
