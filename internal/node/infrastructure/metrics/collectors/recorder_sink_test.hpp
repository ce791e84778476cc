#pragma once

// A collectors' sink over the test recorder, and host figures that a test scripts.

#include <mutex>

#include "internal/node/infrastructure/metrics/collectors/sink.hpp"
#include "test/support/support.hpp"

namespace tw::collectors {

inline const rt::Context& Bg() {
  static const rt::Context ctx = rt::Context::Background();
  return ctx;
}

struct RecorderSink final : MetricsSink {
  testsupport::MetricsRecorder rec;
  std::mutex mu;
  std::vector<std::string> order;  // "set name" / "add name", as written
  void IncrementCounterBy(const std::string& name, double value, const metrics::Labels& labels) override {
    rec.Add(name, value, labels);
    std::lock_guard lock(mu);
    order.push_back("add " + name);
  }
  void SetGauge(const std::string& name, double value, const metrics::Labels& labels) override {
    rec.Set(name, value, labels);
    std::lock_guard lock(mu);
    order.push_back("set " + name);
  }
  size_t Writes(const std::string& name) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& o : order) n += (o == "set " + name || o == "add " + name);
    return n;
  }
};

// Every figure is what the test put there; an error when it set one.
struct ScriptedStats final : SystemStats {
  mutable std::mutex mu;
  rt::Error openErr, cpuErr, timesErr, memErr, memPercentErr, hostErr, netErr, diskErr;
  double cpuPercent = 0;
  procstat::CPUTimes times;
  procstat::Process::Sizes sizes;
  float memPercent = 0;
  procstat::MemInfo host;
  std::vector<procstat::NetDev> net;
  procstat::DiskUsage disk;
  // Per process id, when set (for several tracked processes).
  std::map<pid_t, double> cpuByPid;
  std::map<pid_t, procstat::CPUTimes> timesByPid;
  std::map<pid_t, procstat::Process::Sizes> sizesByPid;

  template <class T>
  rt::Result<T> Get(const rt::Error& err, const T& v) const {
    std::lock_guard lock(mu);
    if (err) return err;
    return v;
  }
  template <class T>
  rt::Result<T> ByPid(const rt::Error& err, const std::map<pid_t, T>& m, const T& v, pid_t pid) const {
    std::lock_guard lock(mu);
    if (err) return err;
    auto it = m.find(pid);
    return it == m.end() ? v : it->second;
  }
  rt::Result<procstat::Process> OpenProcess(pid_t pid) const override {
    std::lock_guard lock(mu);
    if (openErr) return openErr;
    return procstat::Process(pid, 1, std::chrono::system_clock::now());
  }
  rt::Result<double> CPUPercent(const procstat::Process& p) const override {
    return ByPid(cpuErr, cpuByPid, cpuPercent, p.Pid());
  }
  rt::Result<procstat::CPUTimes> CPUTimes(const procstat::Process& p) const override {
    return ByPid(timesErr, timesByPid, times, p.Pid());
  }
  rt::Result<procstat::Process::Sizes> Memory(const procstat::Process& p) const override {
    return ByPid(memErr, sizesByPid, sizes, p.Pid());
  }
  rt::Result<float> MemoryPercent(const procstat::Process&) const override { return Get(memPercentErr, memPercent); }
  rt::Result<procstat::MemInfo> HostMemory() const override { return Get(hostErr, host); }
  rt::Result<std::vector<procstat::NetDev>> NetDev() const override { return Get(netErr, net); }
  rt::Result<procstat::DiskUsage> DiskUsage(const std::string&) const override { return Get(diskErr, disk); }
};

}  // namespace tw::collectors
