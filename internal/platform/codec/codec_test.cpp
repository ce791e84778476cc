/*
 * Pins the byte format with one fixed encoding, round-trips every kind of value and feeds broken
 * input to DecodeAll, which must answer with ErrMalformed.
 */
#include "internal/platform/codec/codec.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tw::codec {
namespace {

TEST(Codec, ObjectRoundTripAndStableBytes) {
  Value mark(Object{{"BlockNumber", Value(uint64_t{300})}});
  // tag object, 1 field, name "BlockNumber", tag uint, LEB128 of 300
  Bytes want = {0x08, 0x01, 0x0B, 'B', 'l', 'o', 'c', 'k', 'N', 'u', 'm', 'b', 'e', 'r', 0x03, 0xAC, 0x02};
  // Literal bytes catch a format change that a round trip would miss when encoder and decoder
  // change together.
  EXPECT_EQ(Encode(mark), want);

  // The extremes need the longest integers: the unsigned maximum and the zig-zagged int64_t
  // minimum are both 2^64 - 1, ten bytes each.
  Value nested(Object{
      {"u", Value(std::numeric_limits<uint64_t>::max())},
      {"i", Value(int64_t{-5})},
      {"min", Value(std::numeric_limits<int64_t>::min())},
      {"b", Value::Blob(Bytes{0, 1, 2})},
      {"t", Value::Str("hé")},
      {"l", Value(List{Value(), Value(true), Value(false), Value(Object{})})},
  });
  Bytes enc = Encode(nested);
  auto back = DecodeAll(enc);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, nested);
  EXPECT_EQ(*back->Field("i").value()->AsInt(), -5);
  EXPECT_TRUE(rt::Is(back->Field("zz").error(), ErrMissingField));
  EXPECT_TRUE(rt::Is(back->Field("u").value()->AsText().error(), ErrType));
}

TEST(Codec, ValuesFollowOneAnother) {
  Bytes buf;
  EncodeTo(Value(uint64_t{1}), buf);
  EncodeTo(Value::Str("x"), buf);
  std::span<const uint8_t> in(buf);
  // Each Decode moves in past one value, so the order of these calls must match the order of
  // encoding.
  EXPECT_EQ(*Decode(in).value().AsUint(), 1u);
  EXPECT_EQ(**Decode(in).value().AsText(), "x");
  EXPECT_TRUE(in.empty());
}

TEST(Codec, MalformedInputFailsWithoutCrashing) {
  Bytes deep(200, 0x07);  // list of 1 ... nested far too deep
  // Tag 0x07 and count 0x01 alternate, so 200 bytes describe 100 nested lists, beyond kMaxDepth.
  for (size_t i = 1; i < deep.size(); i += 2) deep[i] = 0x01;
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"unknown tag", {0x09}},
      {"truncated varint", {0x03, 0x80}},
      {"varint overflow", {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"length beyond data", {0x05, 0x05, 0x01}},
      {"huge count", {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"field name beyond data", {0x08, 0x01, 0x09, 'a'}},
      {"field without value", {0x08, 0x01, 0x01, 'a'}},
      {"trailing bytes", {0x00, 0x00}},
      {"too deep", deep},
  };
  for (const auto& c : cases) {
    // In the overflow case the tenth integer byte is 0x7F, above the allowed 1; the huge count is
    // 2^32 - 1 with no bytes left.
    auto v = DecodeAll(c.data);
    EXPECT_FALSE(v.has_value()) << c.name;
    if (!v) {
      EXPECT_TRUE(rt::Is(v.error(), ErrMalformed)) << c.name;
    }
  }
}

}  // namespace
}  // namespace tw::codec
