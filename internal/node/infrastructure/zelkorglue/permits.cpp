/*
 * Turns the host's memory and processor count into a permit capacity and settles the two
 * configured counts against it. ResolveAll drives the rest: it probes the host once through
 * DiscoverHostCapacity, then calls ResolvePermits for the normal count, which is clamped, and for
 * the sync count, which has a larger limit and is not. A failed memory probe is logged and
 * replaced by the floor of 2, so the caller sees no error.
 */
#include "internal/node/infrastructure/zelkorglue/permits.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tw::zelkorglue {

HostProbes SystemProbes() {
  return HostProbes{
      .TotalMemory = []() -> rt::Result<uint64_t> {
        long pages = ::sysconf(_SC_PHYS_PAGES);
        long size = ::sysconf(_SC_PAGE_SIZE);
        if (pages <= 0 || size <= 0) return rt::Errorf("sysconf: {}", std::strerror(errno));
        return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
      },
      .CPUs = [] {
        // The affinity mask holds just the processors this process may run on, which can be fewer
        // than are online; the online count serves when the mask cannot be read.
        cpu_set_t set;
        if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
        return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
      },
  };
}

int64_t DiscoverHostCapacity(const rt::Context& ctx, logging::CtxLogger& log, const HostProbes& probes) {
  auto mem = probes.TotalMemory();
  if (!mem) {
    log.Warn(ctx, "could not detect system memory; falling back to permit floor", "fallback", int64_t{2}, "error", mem.error());
    return 2;
  }
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // The comparison keeps the unsigned subtraction from wrapping below 2 GiB. The division drops
  // fractions, so 3.5 GiB gives 1, which the floor then lifts to 2.
  int64_t memTerm = *mem > 2 * kGiB ? static_cast<int64_t>((*mem - 2 * kGiB) / kGiB) : 0;
  int64_t cpuTerm = 2 * std::max(1, probes.CPUs());
  return std::max<int64_t>(std::min(memTerm, cpuTerm), 2);
}

int64_t ResolvePermits(const rt::Context& ctx, logging::CtxLogger& log, std::optional<int64_t> configured, int64_t capacity,
                       std::string_view label, bool clamp) {
  if (!configured || *configured == 0) {
    log.Info(ctx, "auto-detected Zelkor permits from host capacity", "field", std::string(label), "value", capacity);
    return capacity;
  }
  if (*configured <= capacity) return *configured;
  if (clamp) {
    log.Warn(ctx, "configured Zelkor permits exceeds host capacity; clamping", "field", std::string(label), "configured",
             *configured, "capacity", capacity);
    return capacity;
  }
  log.Warn(ctx, "configured Zelkor permits exceeds host capacity; using configured value", "field", std::string(label),
           "configured", *configured, "capacity", capacity);
  return *configured;
}

std::pair<int64_t, int64_t> ResolveAll(const rt::Context& ctx, logging::CtxLogger& log, const config::ZelkorConfig& cfg,
                                       const HostProbes& probes) {
  if (!cfg.StartManager) return {0, 0};
  int64_t capacity = DiscoverHostCapacity(ctx, log, probes);
  auto opt = [](const std::optional<int>& v) { return v ? std::optional<int64_t>(*v) : std::nullopt; };
  int64_t permits = ResolvePermits(ctx, log, opt(cfg.Permits), capacity, "permits", true);
  // Eight times the capacity is both the default and the warning limit here: a capacity of 8 gives
  // 64.
  int64_t sync = ResolvePermits(ctx, log, opt(cfg.SyncPermits), std::max<int64_t>(8 * capacity, 16), "sync_permits", false);
  return {permits, sync};
}

}  // namespace tw::zelkorglue
