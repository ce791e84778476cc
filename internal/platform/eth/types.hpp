#pragma once

// Chain value types: 20-byte addresses, 32-byte hashes and hex text. The 256-bit and
// arbitrary-precision integers are in uint256.hpp (a heavier header).

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/rt/error.hpp"

namespace tw::eth {

using Bytes = std::vector<uint8_t>;

inline const rt::Sentinel ErrInvalidHex{"invalid hex string"};

// Lower-case hex without prefix.
std::string HexEncode(std::span<const uint8_t> data);
// "0x" followed by lower-case hex.
std::string HexEncode0x(std::span<const uint8_t> data);
// Accepts an optional "0x"/"0X" prefix; an odd number of digits is an error.
rt::Result<Bytes> HexDecode(std::string_view text);

template <size_t N>
struct FixedBytes {
  std::array<uint8_t, N> bytes{};

  static constexpr size_t kSize = N;
  auto operator<=>(const FixedBytes&) const = default;
  bool IsZero() const {
    for (uint8_t b : bytes) {
      if (b) return false;
    }
    return true;
  }
  std::span<const uint8_t> Span() const { return bytes; }
  const uint8_t* data() const { return bytes.data(); }
  uint8_t* data() { return bytes.data(); }
  static constexpr size_t size() { return N; }
};

struct Address : FixedBytes<20> {
  // EIP-55 checksummed "0x…" text.
  std::string Hex() const;
  std::string String() const { return Hex(); }
  // With or without "0x"; 40 hex digits in any case.
  static rt::Result<Address> Parse(std::string_view text);
  static Address FromBytes(std::span<const uint8_t> b);  // the last 20 bytes (left-padded)
};

struct Hash : FixedBytes<32> {
  // "0x" and 64 lower-case hex digits.
  std::string Hex() const;
  std::string String() const { return Hex(); }
  static rt::Result<Hash> Parse(std::string_view text);
  static Hash FromBytes(std::span<const uint8_t> b);  // left-padded to 32 bytes
};

}  // namespace tw::eth

template <>
struct std::hash<tw::eth::Address> {
  size_t operator()(const tw::eth::Address& a) const noexcept {
    size_t h = 0;
    for (uint8_t b : a.bytes) h = h * 131 + b;
    return h;
  }
};
template <>
struct std::hash<tw::eth::Hash> {
  size_t operator()(const tw::eth::Hash& a) const noexcept {
    size_t h;
    static_assert(sizeof(h) <= 32);
    std::memcpy(&h, a.bytes.data(), sizeof(h));
    return h;
  }
};
