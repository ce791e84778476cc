#pragma once

// Conversions between arbitrary-precision integers and 256-bit words.

#include <optional>

#include "internal/platform/eth/uint256.hpp"

namespace tw::bigint {

// None gives 0; otherwise the lowest 256 bits of the absolute value, negated modulo 2^256 when
// the number is negative (so -1 gives 2^256 - 1, and 2^256 + 5 gives 5).
eth::U256 ToUint256(const std::optional<eth::BigInt>& value);

}  // namespace tw::bigint
