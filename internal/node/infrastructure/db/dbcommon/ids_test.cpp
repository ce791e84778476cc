/*
 * Pins down the text, JSON and byte forms of the identifiers and the limits of version arithmetic.
 * Stored keys depend on the byte forms, above all on versions sorting as bytes in the same order
 * as they do as numbers.
 */
#include "internal/node/infrastructure/db/dbcommon/ids.hpp"

#include <string>

#include <gtest/gtest.h>

#include "internal/platform/rt/panic.hpp"

namespace tw::dbcommon {
namespace {

// Marking both ends of the id makes a reversed or shortened copy show up.
TxID IdOf(uint8_t first, uint8_t last) {
  TxID id;
  id.bytes[0] = first;
  id.bytes[31] = last;
  return id;
}

TEST(Identifiers, TextAndJsonForms) {
  const std::string zeros(64, '0');
  const std::string ab = "ab" + std::string(60, '0') + "0f";
  struct Case {
    std::string text, json;
  } cases[] = {
      {TxID{}.String(), TxID{}.MarshalJSON()},
      {NewTxUID(TxID{}, 0).String(), NewTxUID(TxID{}, 0).MarshalJSON()},
      {NewTxUID(IdOf(0xAB, 0x0F), 255).String(), NewTxUID(IdOf(0xAB, 0x0F), 255).MarshalJSON()},
  };
  EXPECT_EQ(cases[0].text, "0x" + zeros);
  EXPECT_EQ(cases[1].text, "0x" + zeros + "::0");
  EXPECT_EQ(cases[2].text, "0x" + ab + "::255");
  for (const auto& c : cases) EXPECT_EQ(c.json, "\"" + c.text + "\"");
  // Two quotes, "0x" and 64 digits make 68 characters.
  EXPECT_EQ(TxID{}.MarshalJSON().size(), 68u);

  // The largest 128-bit value, 2^128 - 1, far beyond what 64-bit formatting could print.
  EXPECT_EQ(SeqIDMax.MarshalJSON(), "340282366920938463463374607431768211455");
  EXPECT_EQ(SeqIDZero.MarshalJSON(), "0");
  EXPECT_EQ(SeqID(1234567890123456789ull).DebugStr(), "1234567890123456789");
}

TEST(Identifiers, TxUIDBytes) {
  TxUID u = NewTxUID(IdOf(1, 2), 7);
  auto bytes = u.ToBytes();
  ASSERT_EQ(bytes.size(), 33u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[31], 2);
  EXPECT_EQ(bytes[32], 7);
  EXPECT_EQ(TxUIDFromBytes(bytes), u);
  EXPECT_EQ(u.TxId(), IdOf(1, 2));
  EXPECT_EQ(u.Round(), 7);
  EXPECT_TRUE(TxUID{}.IsZero());
  EXPECT_FALSE(u.IsZero());
}

TEST(Identifiers, SeqIDByteOrderIsNumericOrder) {
  auto one = SeqID(1).ToBytes();
  std::vector<uint8_t> want(16, 0);
  want[15] = 1;
  EXPECT_EQ(one, want);
  EXPECT_EQ(SeqIDFromBytes(one), SeqID(1));

  // Ascending values on both sides of byte and 64-bit boundaries, since neighbours are compared
  // below. With the low byte first, 256 would sort before 255.
  const Uint128 values[] = {0, 1, 255, 256, 65535, ~uint64_t{0}, Uint128{1} << 64, (Uint128{1} << 64) + 1,
                            SeqIDMax.Value() - 1, SeqIDMax.Value()};
  for (size_t i = 0; i + 1 < std::size(values); ++i) {
    SeqID a(values[i]), b(values[i + 1]);
    // Vectors compare byte by byte from the front, so this checks the order of the encoded form.
    EXPECT_LT(a.ToBytes(), b.ToBytes()) << a.DebugStr() << " vs " << b.DebugStr();
    EXPECT_TRUE(a.Less(b));
    EXPECT_TRUE(a.LessEq(b));
    EXPECT_FALSE(b.LessEq(a));
    EXPECT_EQ(SeqIDFromBytes(a.ToBytes()), a);
  }
  EXPECT_TRUE(SeqID(5).LessEq(SeqID(5)));
  EXPECT_FALSE(SeqID(5).Less(SeqID(5)));

  std::vector<uint8_t> two = SeqID(2).ToBytes();
  // A 17th byte shows that FetchSeqID takes 16 and returns the remainder.
  two.push_back(0xEE);
  auto [v, rest] = FetchSeqID(two);
  EXPECT_EQ(v, SeqID(2));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], 0xEE);
}

TEST(Identifiers, NextAndPrevAcrossTheLowWord) {
  // All 64 low bits are set, so Next has to carry into the upper half and Prev has to borrow back
  // from it.
  SeqID low(~uint64_t{0});
  EXPECT_EQ(low.Next(), SeqID(Uint128{1} << 64));
  EXPECT_EQ(low.Next().Prev(), low);
  EXPECT_EQ(low.Next().DebugStr(), "18446744073709551616");
  // Both ends of the range must panic instead of wrapping round.
  EXPECT_THROW(SeqIDMax.Next(), rt::PanicError);
  EXPECT_THROW(SeqIDZero.Prev(), rt::PanicError);
}

}  // namespace
}  // namespace tw::dbcommon
