#pragma once

// The event log's 2,048-bit bloom filters. Bit b is bit b mod 64 of word b div 64; the stored
// form is the 32 words in order, each big-endian. An address's bit is the first two bytes of
// the Keccak-256 hash of its 20 bytes; a topic's bit is its own first two bytes (not hashed,
// whatever its position); both read big-endian and masked to the low 11 bits. Stored blooms
// depend on these rules.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/node/infrastructure/db/dbkeys/keys.hpp"
#include "internal/platform/eth/types.hpp"

namespace tw::events {

using Topic = std::array<uint8_t, 32>;

uint16_t AddressBit(const eth::Address& address);
uint16_t TopicBit(const Topic& topic);

class BloomFilter {
 public:
  static constexpr size_t kWords = 32;

  void setBit(uint16_t b) { words_[(b & 0x7FF) / 64] |= uint64_t{1} << (b % 64); }
  bool HasBit(uint16_t b) const { return (words_[(b & 0x7FF) / 64] >> (b % 64)) & 1; }
  // True when every bit set in other is also set here.
  bool CanHave(const BloomFilter& other) const;
  void Or(const BloomFilter& other);

  dbkeys::BloomBytes Encode() const;
  uint64_t Word(size_t i) const { return words_[i]; }
  void SetWord(size_t i, uint64_t w) { words_[i] = w; }
  bool operator==(const BloomFilter&) const = default;

 private:
  std::array<uint64_t, kWords> words_{};
};

// Reads the 256-byte stored form; fewer bytes is a programming error.
BloomFilter DecodeBloom(std::span<const uint8_t> b);

// A list of filters; a bloom passes when one filter of the list has all its bits set in it.
// An empty list is never in anything.
struct ManyBloomFilter {
  std::vector<BloomFilter> Filters;
  bool CanBeIn(const BloomFilter& bloom) const;
};

// A bloom that several tasks add bits to at once (atomic OR per word).
class AtomicBloom {
 public:
  void setBit(uint16_t b) { words_[(b & 0x7FF) / 64].fetch_or(uint64_t{1} << (b % 64), std::memory_order_relaxed); }
  void Or(const BloomFilter& other);
  BloomFilter Load() const;

 private:
  std::array<std::atomic<uint64_t>, BloomFilter::kWords> words_{};
};

}  // namespace tw::events
