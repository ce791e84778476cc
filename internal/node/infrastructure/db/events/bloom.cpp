/*
 * Maps addresses and topics to bloom bits, tests and merges filters, and converts them to and from
 * their 256 stored bytes. Encode and DecodeBloom must stay exact inverses. AtomicBloom gathers
 * bits from concurrent writers, and Load turns them into a plain filter that can be encoded.
 */
#include "internal/node/infrastructure/db/events/bloom.hpp"

#include "internal/platform/eth/keccak.hpp"
#include "internal/platform/rt/panic.hpp"

namespace tw::events {

uint16_t AddressBit(const eth::Address& address) {
  auto h = eth::Keccak256(address.Span());
  return static_cast<uint16_t>(((h[0] << 8) | h[1]) & 0x7FF);
}

uint16_t TopicBit(const Topic& topic) { return static_cast<uint16_t>(((topic[0] << 8) | topic[1]) & 0x7FF); }

bool BloomFilter::CanHave(const BloomFilter& other) const {
  for (size_t i = 0; i < kWords; ++i) {
    if ((words_[i] & other.words_[i]) != other.words_[i]) return false;
  }
  return true;
}

void BloomFilter::Or(const BloomFilter& other) {
  for (size_t i = 0; i < kWords; ++i) words_[i] |= other.words_[i];
}

dbkeys::BloomBytes BloomFilter::Encode() const {
  dbkeys::BloomBytes out{};
  for (size_t i = 0; i < kWords; ++i) {
    uint64_t w = words_[i];
    // The low byte of w goes to the highest index of its group, so bit 0 of word 0 lands in byte
    // 7.
    for (int j = 7; j >= 0; --j) {
      out[8 * i + static_cast<size_t>(j)] = static_cast<uint8_t>(w);
      w >>= 8;
    }
  }
  return out;
}

BloomFilter DecodeBloom(std::span<const uint8_t> b) {
  // Bytes after the first 256 are ignored.
  if (b.size() < 256) rt::Panic("short bloom");
  BloomFilter f;
  for (size_t i = 0; i < BloomFilter::kWords; ++i) {
    uint64_t w = 0;
    for (size_t j = 0; j < 8; ++j) w = (w << 8) | b[8 * i + j];
    f.SetWord(i, w);
  }
  return f;
}

bool ManyBloomFilter::CanBeIn(const BloomFilter& bloom) const {
  for (const auto& f : Filters) {
    if (bloom.CanHave(f)) return true;
  }
  return false;
}

void AtomicBloom::Or(const BloomFilter& other) {
  for (size_t i = 0; i < BloomFilter::kWords; ++i) {
    // Zero words would change nothing, so they cost no atomic write.
    if (uint64_t w = other.Word(i)) words_[i].fetch_or(w, std::memory_order_relaxed);
  }
}

BloomFilter AtomicBloom::Load() const {
  BloomFilter f;
  // Words are read one by one: bits added during the loop may be partly included.
  for (size_t i = 0; i < BloomFilter::kWords; ++i) f.SetWord(i, words_[i].load(std::memory_order_relaxed));
  return f;
}

}  // namespace tw::events
