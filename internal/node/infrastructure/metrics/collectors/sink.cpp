#include "internal/node/infrastructure/metrics/collectors/sink.hpp"

namespace tw::collectors {
namespace {

class procStats final : public SystemStats {
 public:
  rt::Result<procstat::Process> OpenProcess(pid_t pid) const override { return procstat::Process::Open(pid); }
  rt::Result<double> CPUPercent(const procstat::Process& p) const override { return p.CPUPercent(); }
  rt::Result<procstat::CPUTimes> CPUTimes(const procstat::Process& p) const override { return p.Times(); }
  rt::Result<procstat::Process::Sizes> Memory(const procstat::Process& p) const override { return p.Memory(); }
  rt::Result<float> MemoryPercent(const procstat::Process& p) const override {
    auto sizes = p.Memory();
    if (!sizes) return sizes.error();
    auto host = procstat::ReadMemInfo();
    if (!host) return host.error();
    if (host->totalBytes == 0) return rt::New("host memory total is 0");
    return static_cast<float>(static_cast<double>(sizes->residentBytes) / static_cast<double>(host->totalBytes) * 100);
  }
  rt::Result<procstat::MemInfo> HostMemory() const override { return procstat::ReadMemInfo(); }
  rt::Result<std::vector<procstat::NetDev>> NetDev() const override { return procstat::ReadNetDev(); }
  rt::Result<procstat::DiskUsage> DiskUsage(const std::string& path) const override { return procstat::StatFS(path); }
};

}  // namespace

std::shared_ptr<const SystemStats> HostStats() {
  static const auto stats = std::make_shared<const procStats>();
  return stats;
}

}  // namespace tw::collectors
