#pragma once

// 256-bit unsigned and signed integers and arbitrary-precision integers (Boost.Multiprecision).
// Include only where the arithmetic is needed: the header is heavy.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "internal/platform/rt/error.hpp"

namespace tw::eth {

using U256 = boost::multiprecision::uint256_t;
using I256 = boost::multiprecision::int256_t;
using BigInt = boost::multiprecision::cpp_int;

// 32-byte big-endian form of a 256-bit integer, and back.
std::array<uint8_t, 32> U256ToBytes(const U256& v);
U256 U256FromBytes(std::span<const uint8_t> b);  // at most 32 bytes, big-endian
// "0x" hex without leading zeros ("0x0" for zero), as JSON-RPC quantities.
std::string U256ToHex(const U256& v);
std::string BigIntToHex(const BigInt& v);
rt::Result<U256> ParseU256Hex(std::string_view text);
rt::Result<BigInt> ParseBigIntHex(std::string_view text);

}  // namespace tw::eth
