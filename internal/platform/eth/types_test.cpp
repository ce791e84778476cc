/*
 * Checks the text and byte forms of addresses, hashes and 256-bit integers against fixed expected
 * values. The round trips parse a literal, confirm with ASSERT_TRUE that there is a result before
 * dereferencing it, then compare the form converted back. Malformed input has to come back as a
 * false result.
 */
#include "internal/platform/eth/types.hpp"

#include <gtest/gtest.h>

#include "internal/platform/eth/uint256.hpp"

namespace tw::eth {
namespace {

TEST(AddressTest, ChecksumTextAndParsing) {
  // EIP-55 examples.
  for (const char* text : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                           "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
    // Lower-casing and dropping the prefix removes the checksum capitals, so Hex() has to work
    // them out from the 20 bytes.
    auto lower = std::string(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    auto a = Address::Parse(lower.substr(2));
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->Hex(), text);
  }
  EXPECT_FALSE(Address::Parse("0x1234"));
  EXPECT_FALSE(Address::Parse("0xzz" + std::string(38, '0')));
}

TEST(HashTest, HexRoundTrip) {
  auto h = Hash::Parse("0x" + std::string(62, '0') + "ff");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->bytes[31], 0xff);
  EXPECT_EQ(h->Hex(), "0x" + std::string(62, '0') + "ff");
  EXPECT_FALSE(HexDecode("0xabc"));
}

TEST(U256Test, QuantitiesAndBytes) {
  EXPECT_EQ(U256ToHex(0), "0x0");
  EXPECT_EQ(U256ToHex(U256(255)), "0xff");
  auto max = ParseU256Hex("0x" + std::string(64, 'f'));
  ASSERT_TRUE(max);
  EXPECT_EQ(*max, std::numeric_limits<U256>::max());
  // 2^256 needs 65 significant digits and is refused, while the longer text below exceeds 64
  // digits only by leading zeros and is accepted.
  EXPECT_FALSE(ParseU256Hex("0x1" + std::string(64, '0')));
  EXPECT_TRUE(ParseU256Hex("0x00" + std::string(64, 'f')));
  EXPECT_FALSE(ParseU256Hex("12"));
  auto b = U256ToBytes(U256(0x0102));
  EXPECT_EQ(b[30], 1);
  EXPECT_EQ(b[31], 2);
  EXPECT_EQ(U256FromBytes(b), U256(0x0102));
}

}  // namespace
}  // namespace tw::eth
