#pragma once

// The 2,048-bit logs bloom of Ethereum block headers and receipts: an item (an emitting address
// or a topic) sets three bits, each taken from a pair of bytes of its Keccak-256 hash.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tw::eth {

inline constexpr size_t kLogsBloomSize = 256;

// True when all three of the item's bits are set; false for a bloom that is not 256 bytes long.
bool LogsBloomContains(std::span<const uint8_t> bloom, std::span<const uint8_t> item);

// Sets the item's three bits (bloom must be 256 bytes long).
void LogsBloomAdd(std::span<uint8_t, kLogsBloomSize> bloom, std::span<const uint8_t> item);

}  // namespace tw::eth
