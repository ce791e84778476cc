#include "internal/utils/blocknumber.hpp"

#include <gtest/gtest.h>

namespace tw::utils {
namespace {

TEST(ParseBlockNumber, Cases) {
  struct Case {
    const char* text;
    const char* value;  // decimal, or null when the text must fail
    const char* error;
  } cases[] = {
      {"0xff", "255", nullptr},
      {"0xFF", "255", nullptr},
      {"0x+1f", "31", nullptr},
      {"123", "123", nullptr},
      {"+7", "7", nullptr},
      {"0", "0", nullptr},
      {"-0", "0", nullptr},
      {"115792089237316195423570985008687907853269984665640564039457584007913129639936",
       "115792089237316195423570985008687907853269984665640564039457584007913129639936", nullptr},
      {"0x", nullptr, "invalid hexadecimal block number"},
      {"0xfg", nullptr, "invalid hexadecimal block number"},
      {"0Xff", nullptr, "invalid decimal block number"},
      {"", nullptr, "invalid decimal block number"},
      {"12a", nullptr, "invalid decimal block number"},
      {" 12", nullptr, "invalid decimal block number"},
      {"-", nullptr, "invalid decimal block number"},
      // A negative number is refused rather than wrapped into a huge block number.
      {"-1", nullptr, "block number must not be negative"},
      {"0x-ff", nullptr, "block number must not be negative"},
  };
  for (const auto& c : cases) {
    auto got = ParseBlockNumber(c.text);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(got->str(), c.value) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
    }
  }
}

// More digits than a 256-bit value takes are refused before they are read (reading a client's
// megabyte of digits would cost quadratic time); a text that is no number stays invalid.
TEST(ParseBlockNumber, LengthBound) {
  struct Case {
    std::string text;
    const char* error;  // null: parses
  } cases[] = {
      {std::string(78, '9'), nullptr},
      {"+" + std::string(78, '9'), nullptr},
      {std::string(79, '1'), "block number too long"},
      {std::string(79, '0'), "block number too long"},
      {"0x" + std::string(64, 'f'), nullptr},
      {"0x" + std::string(65, 'f'), "block number too long"},
      {std::string(10 << 20, '7'), "block number too long"},
      {std::string(100, '1') + "a", "invalid decimal block number"},
      {"0x" + std::string(100, 'f') + "g", "invalid hexadecimal block number"},
  };
  for (const auto& c : cases) {
    auto got = ParseBlockNumber(c.text);
    const std::string shown = c.text.substr(0, 90);
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << shown << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << shown;
      EXPECT_EQ(got.error().Message(), c.error) << shown;
    }
  }
}

TEST(GenerateRandomSalt, FillsAll256BitsAndDiffers) {
  auto a = GenerateRandomSalt();
  auto b = GenerateRandomSalt();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_GE(*a, 0);
  EXPECT_LT(*a, eth::BigInt(1) << 256);
  // The highest byte is used: over 64 draws, some salt has one of the top 8 bits set.
  bool topUsed = false;
  for (int i = 0; i < 64 && !topUsed; ++i) topUsed = (*GenerateRandomSalt() >> 248) != 0;
  EXPECT_TRUE(topUsed);
}

}  // namespace
}  // namespace tw::utils
