/*
 * Fixes the bit numbering, the hash and topic rules and the subset test of the blooms, which must
 * agree between the writer of an index and its later readers.
 */
#include "internal/node/infrastructure/db/events/bloom.hpp"

#include <gtest/gtest.h>

namespace tw::events {
namespace {

TEST(Bloom, BitPositionsInTheStoredForm) {
  struct Case {
    uint16_t bit;
    size_t byte;
    uint8_t value;
  } cases[] = {
      {0, 7, 0x01}, {7, 7, 0x80}, {8, 6, 0x01}, {63, 0, 0x80}, {64, 15, 0x01}, {2047, 248, 0x80}, {896, 119, 0x01},
  };
  for (const auto& c : cases) {
    BloomFilter f;
    f.setBit(c.bit);
    auto enc = f.Encode();
    // Checks all 256 bytes, so a stray bit fails too. Bit 64 is bit 0 of word 1, which fills bytes
    // 8 to 15 with its lowest byte last, hence byte 15.
    for (size_t i = 0; i < enc.size(); ++i) {
      EXPECT_EQ(enc[i], i == c.byte ? c.value : 0) << "bit " << c.bit << " byte " << i;
    }
    EXPECT_EQ(DecodeBloom(enc), f);
    EXPECT_TRUE(f.HasBit(c.bit));
  }
}

TEST(Bloom, AddressAndTopicBits) {
  // Reference hashes from an independent Keccak-256 implementation.
  eth::Address zero;
  // 0x5380 masked to 11 bits is 0x380, or bit 896.
  EXPECT_EQ(AddressBit(zero), 0x5380 & 0x7FF);
  eth::Address seq;
  for (size_t i = 0; i < 20; ++i) seq.bytes[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(AddressBit(seq), 0xe048 & 0x7FF);

  Topic a{}, b{};
  a[0] = 0x12, a[1] = 0x34, a[2] = 0x01;
  b[0] = 0x12, b[1] = 0x34, b[31] = 0xFF;
  EXPECT_EQ(TopicBit(a), 0x234);
  EXPECT_EQ(TopicBit(a), TopicBit(b));
  EXPECT_EQ(TopicBit(Topic{}), 0);
}

TEST(Bloom, CanHaveAndManyFilters) {
  BloomFilter big, small, other;
  big.setBit(1);
  big.setBit(900);
  small.setBit(900);
  other.setBit(5);
  EXPECT_TRUE(big.CanHave(small));
  EXPECT_FALSE(small.CanHave(big));
  EXPECT_TRUE(big.CanHave(BloomFilter{}));

  EXPECT_FALSE(ManyBloomFilter{}.CanBeIn(big));
  EXPECT_TRUE((ManyBloomFilter{{other, small}}).CanBeIn(big));
  EXPECT_FALSE((ManyBloomFilter{{other}}).CanBeIn(big));
  // One empty filter matches even an empty bloom, whereas an empty list matches nothing.
  EXPECT_TRUE((ManyBloomFilter{{BloomFilter{}}}).CanBeIn(BloomFilter{}));
}

}  // namespace
}  // namespace tw::events
