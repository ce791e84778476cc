#pragma once

// The system's cryptographic random source.

#include <cstdint>
#include <span>

#include "internal/platform/rt/error.hpp"

namespace tw::utils {

// Fills out with random bytes from the kernel's source; fails only when the source does.
rt::Error RandomBytes(std::span<uint8_t> out);

}  // namespace tw::utils
