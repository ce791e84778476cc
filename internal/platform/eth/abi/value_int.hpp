#pragma once

// Conversions between codec integers and the 256-bit integer types.

#include "internal/platform/eth/abi/value.hpp"
#include "internal/platform/eth/uint256.hpp"

namespace tw::eth::abi {

Value FromU256(const eth::U256& v);
Value FromI256(const eth::I256& v);
eth::U256 AsU256(const Value& v);
eth::I256 AsI256(const Value& v);

}  // namespace tw::eth::abi
