/*
 * Maps an item's Keccak-256 hash to three byte-and-mask pairs, which the membership test and the
 * insertion share so that they agree on positions.
 */
#include "internal/platform/eth/bloom.hpp"

#include <array>

#include "internal/platform/eth/keccak.hpp"

namespace tw::eth {
namespace {

struct BitPos {
  size_t byte;
  uint8_t mask;
};

std::array<BitPos, 3> Positions(std::span<const uint8_t> item) {
  const Hash32 h = Keccak256(item);
  std::array<BitPos, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    // Bytes 0x12, 0x34 give 0x1234 & 2047 = 564, so byte 255 - 70 = 185 and mask 1 << 4; bit 0 is
    // in the last byte.
    const unsigned bit = ((static_cast<unsigned>(h[2 * i]) << 8) | h[2 * i + 1]) & 2047u;
    out[i] = {kLogsBloomSize - 1 - bit / 8, static_cast<uint8_t>(1u << (bit % 8))};
  }
  return out;
}

}  // namespace

bool LogsBloomContains(std::span<const uint8_t> bloom, std::span<const uint8_t> item) {
  if (bloom.size() != kLogsBloomSize) return false;
  for (const auto& p : Positions(item)) {
    if ((bloom[p.byte] & p.mask) == 0) return false;
  }
  return true;
}

void LogsBloomAdd(std::span<uint8_t, kLogsBloomSize> bloom, std::span<const uint8_t> item) {
  for (const auto& p : Positions(item)) bloom[p.byte] |= p.mask;
}

}  // namespace tw::eth
