#pragma once

// The growth of a cumulative byte counter between two samples. A counter that falls (a
// container restart, an interface that vanished) has started again: nothing is added for
// that sample, the current value becomes the baseline, and the fall is logged.

#include <cstdint>
#include <string_view>

#include "internal/platform/logging/logger.hpp"

namespace tw::collectors {

inline uint64_t CounterDelta(const rt::Context& ctx, logging::CtxLogger& logger, std::string_view counter,
                             uint64_t previous, uint64_t current) {
  if (current >= previous) return current - previous;
  logger.Warn(ctx, "network counter rollover detected", "counter", counter, "previous", previous, "current", current,
              "delta", uint64_t{0});
  return 0;
}

}  // namespace tw::collectors
