#pragma once

// An unsigned 256-bit number that travels in JSON as a quoted "0x" hexadecimal text without
// leading zeros ("0x0" for zero): the value of a message payload.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/rt/error.hpp"

namespace tw::zelkor {

inline const rt::Sentinel ErrInval{"invalid value"};

struct U256Hex {
  std::array<uint64_t, 4> words{};  // least significant first

  std::string MarshalJSON() const;
  // The quoted text; on failure the value is left unchanged.
  rt::Error UnmarshalJSON(std::string_view json);
  // 32 bytes, big-endian.
  std::array<uint8_t, 32> Bytes() const;
  bool operator==(const U256Hex&) const = default;
};

}  // namespace tw::zelkor
