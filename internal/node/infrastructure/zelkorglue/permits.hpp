#pragma once

// Host capacity and the two permit counts of the Zelkor manager: one for normal operation,
// a larger one for catching up. Derived from the host unless configured.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/node/config/config.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::zelkorglue {

// The host probes, replaceable in tests.
struct HostProbes {
  std::function<rt::Result<uint64_t>()> TotalMemory;  // bytes
  std::function<int()> CPUs;                          // logical processors usable by the process
};
HostProbes SystemProbes();

int64_t DiscoverHostCapacity(const rt::Context& ctx, logging::CtxLogger& log, const HostProbes& probes);
int64_t ResolvePermits(const rt::Context& ctx, logging::CtxLogger& log, std::optional<int64_t> configured, int64_t capacity,
                       std::string_view label, bool clamp);
// (permits, sync permits); both 0 without probing when the node does not start the manager.
std::pair<int64_t, int64_t> ResolveAll(const rt::Context& ctx, logging::CtxLogger& log, const config::ZelkorConfig& cfg,
                                       const HostProbes& probes = SystemProbes());

}  // namespace tw::zelkorglue
