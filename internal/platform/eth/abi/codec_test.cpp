/*
 * Exercises type parsing, encoding and strict decoding together, mostly by building types from
 * text, encoding values and comparing the hex or the decoded list. Small helpers unwrap parse
 * results without checking them, so they suit well-formed input, while malformed type names go
 * straight to ParseType. Success cases assert the result before dereferencing it. Failure cases
 * run from tables whose type, name or text label tells which row broke.
 */
#include "internal/platform/eth/abi/codec.hpp"

#include <gtest/gtest.h>

#include "internal/platform/eth/abi/value_int.hpp"

namespace tw::eth::abi {
namespace {

// Dereferences the result unchecked, so the text must be a type ParseType accepts.
Type T(std::string_view text) { return *ParseType(text); }

Type Tuple(std::vector<Type> comps) { return *ParseType("tuple", std::move(comps)); }

Bytes Hex(std::string_view text) { return *HexDecode(text); }

// Left-pads every item with zeros to 64 hex digits, one ABI word, and joins them: "100" becomes 61
// zeros followed by 100. An item must not exceed 64 digits, because the padding length is an
// unsigned subtraction.
std::string Words(std::initializer_list<std::string_view> words) {
  std::string out;
  for (auto w : words) out += std::string(64 - w.size(), '0') + std::string(w);
  return out;
}

// The head column separates static from dynamic layout: uint8[3] sits inline as 3 * 32 = 96 bytes,
// while string[2] has dynamic elements and so takes a single 32-byte offset.
TEST(AbiType, CanonicalAndDynamic) {
  struct Case {
    Type type;
    std::string canonical;
    bool dynamic;
    size_t head;
  } cases[] = {
      {T("uint"), "uint256", false, 32},
      {T("int8"), "int8", false, 32},
      {T("bytes4"), "bytes4", false, 32},
      {T("address[]"), "address[]", true, 32},
      {T("uint8[3]"), "uint8[3]", false, 96},
      {T("string[2]"), "string[2]", true, 32},
      {Tuple({T("uint8"), T("address")}), "(uint8,address)", false, 64},
      {*ParseType("tuple[]", {T("bytes"), T("bool")}), "(bytes,bool)[]", true, 32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.Canonical(), c.canonical);
    EXPECT_EQ(c.type.IsDynamic(), c.dynamic) << c.canonical;
    EXPECT_EQ(c.type.HeadSize(), c.head) << c.canonical;
  }
  // The rejected names cover different rules: a width that is no multiple of 8 (uint7), widths
  // over the limit (uint264, bytes33), a leading zero (int08), a zero length, and a bad element
  // type found by the recursive parse (x[]).
  for (auto bad : {"uint7", "uint264", "bytes0", "bytes33", "int08", "fixed", "uint8[0]", "x[]"}) {
    EXPECT_FALSE(ParseType(bad)) << bad;
  }
}

TEST(AbiCodec, EncodesTheStandardExample) {
  // f(uint256,uint32[],bytes10,bytes) with (0x123, [0x456, 0x789], "1234567890", "Hello, world!").
  std::vector<Type> types{T("uint256"), T("uint32[]"), T("bytes10"), T("bytes")};
  // Fixed starts as a zero word, so copying ten characters to its front leaves the 22 padding
  // bytes clean.
  Fixed ten;
  std::string digits = "1234567890";
  std::copy(digits.begin(), digits.end(), ten.word.begin());
  std::string hello = "Hello, world!";
  std::vector<Value> values{Value::Uint(0x123), Value(List{Value::Uint(0x456), Value::Uint(0x789)}),
                            Value(ten), Value(Bytes(hello.begin(), hello.end()))};
  auto enc = Encode(types, values);
  ASSERT_TRUE(enc);
  // The head is four words, so the first tail starts at 0x80. The uint32[] tail takes a length and
  // two elements, 96 bytes, which puts the bytes tail at 0xe0; its length d is 13. The bytes10
  // value is static and stays in the head.
  EXPECT_EQ(HexEncode(*enc),
            Words({"123", "80", "3132333435363738393000000000000000000000000000000000000000000000",
                   "e0", "2", "456", "789", "d",
                   "48656c6c6f2c20776f726c642100000000000000000000000000000000000000"}));
  auto dec = Decode(types, *enc);
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(*dec, List(values.begin(), values.end()));
}

TEST(AbiCodec, RoundTripsNestedDynamicValues) {
  Type msg = Tuple({T("uint8"), T("address"), T("uint256"), T("bytes"), T("bool"), T("uint256")});
  // Reuses the components of msg, so the slice elements have exactly the shape that m1 and m2 are
  // built to.
  Type msgs = *ParseType("tuple[]", msg.components);
  Type outer = Tuple({T("bytes32"), msgs, T("string[]"), T("int256"), T("uint64[2]")});
  Address a = *Address::Parse("0x00000000000000000000000000000000000000aa");
  // 1 << 200 does not fit in 64 bits, so the word has to survive beyond what Value::Uint can
  // build.
  Value m1(List{Value::Uint(1), Value(a), FromU256(eth::U256(1) << 200), Value(Bytes{1, 2, 3}),
                Value(true), Value::Uint(0)});
  // Seventy bytes fill two words and part of a third, which exercises tail padding across words.
  Value m2(List{Value::Uint(0), Value(Address{}), Value::Uint(0), Value(Bytes(70, 0xee)), Value(false),
                Value::Uint(9)});
  Fixed id;
  id.word.fill(0x11);
  // The strings are wrapped in std::string because a bare literal would convert to bool and select
  // that constructor of Value.
  Value v(List{Value(id), Value(List{m1, m2}), Value(List{Value(std::string("")), Value(std::string("x"))}),
               FromI256(eth::I256(-5)), Value(List{Value::Uint(~0ull), Value::Uint(7)})});
  std::vector<Type> types{outer, T("uint8[]")};
  std::vector<Value> values{v, Value(List{})};
  auto enc = Encode(types, values);
  ASSERT_TRUE(enc) << enc.error().Message();
  auto dec = Decode(types, *enc);
  ASSERT_TRUE(dec) << dec.error().Message();
  // Value equality also compares which variant alternative is held, so a decoder returning Bytes
  // for a string would fail here.
  EXPECT_EQ((*dec)[0], v);
  EXPECT_EQ(AsI256(AsList((*dec)[0])[3]), eth::I256(-5));
  EXPECT_TRUE(AsList((*dec)[1]).empty());
}

// Rows fail by range (256 needs nine bits, 128 is above the int8 maximum of 127), by variant
// alternative (an integer for bool, Bytes for string), by element count, or by a nonzero fifth
// byte in a bytes4.
TEST(AbiCodec, EncoderRefusesValuesOfTheWrongShape) {
  struct Case {
    Type type;
    Value value;
  } cases[] = {
      {T("uint8"), Value::Uint(256)},
      {T("int8"), Value::Uint(128)},
      {T("bool"), Value::Uint(1)},
      {T("address"), Value(Bytes{})},
      {T("bytes4"), Value::Hash(eth::Hash{{{0, 0, 0, 0, 1}}})},
      {T("uint8[2]"), Value(List{Value::Uint(1)})},
      {Tuple({T("bool")}), Value(List{})},
      {T("string"), Value(Bytes{})},
  };
  for (const auto& c : cases) {
    std::vector<Type> types{c.type};
    std::vector<Value> values{c.value};
    EXPECT_FALSE(Encode(types, values)) << c.type.Canonical();
  }
  // The lowest int8 must still encode, which pins the signed range at its lower edge.
  EXPECT_TRUE(Encode(std::vector<Type>{T("int8")}, std::vector<Value>{FromI256(eth::I256(-128))}));
}

TEST(AbiCodec, DecoderRefusesMalformedData) {
  // This is 2^64 - 1, the largest 64-bit length; adding an offset to it or multiplying it by 32
  // would wrap in 64-bit arithmetic.
  const std::string big = "ffffffffffffffff";
  struct Case {
    std::string name;
    std::vector<Type> types;
    std::string hex;
    std::string want;  // exact text, or empty when any failure will do
  } cases[] = {
      {"uint8 above 255", {T("uint8")}, Words({"100"}), "abi: improperly encoded uint8 value"},
      {"uint8 high byte", {T("uint8")}, Words({"1" + std::string(63, '0')}),
       "abi: improperly encoded uint8 value"},
      {"uint64 above range", {T("uint64")}, Words({"10000000000000000"}),
       "abi: improperly encoded uint64 value"},
      {"int8 not sign-extended", {T("int8")}, Words({"80"}), "abi: improperly encoded int8 value"},
      {"bool word 2", {T("bool")}, Words({"2"}), "abi: improperly encoded boolean value"},
      {"address with dirty padding", {T("address")}, Words({"1" + std::string(40, '0')}),
       "abi: improperly encoded address value"},
      {"bytes4 with dirty padding", {T("bytes4")}, Words({"1"}), "abi: improperly encoded bytes4 value"},
      {"offset past the end", {T("bytes")}, Words({"40"}), ""},
      {"offset above 64 bits", {T("bytes")}, Words({"10000000000000000"}), ""},
      {"length near 2^64", {T("bytes")}, Words({"20", big}), ""},
      {"slice length near 2^64", {T("uint256[]")}, Words({"20", big}), ""},
      {"slice longer than its data", {T("uint256[]")}, Words({"20", "3", "1", "2"}), ""},
      {"tuple slice longer than its data", {*ParseType("tuple[]", {T("bytes")})}, Words({"20", "1000"}), ""},
      {"truncated word", {T("uint256")}, std::string(62, '0'), ""},
      {"truncated second value", {T("uint256"), T("bool")}, Words({"1"}), ""},
      {"empty data", {T("address")}, "", ""},
      {"truncated bytes body", {T("string")}, Words({"20", "21", "41"}), ""},
      {"static array past the end", {T("uint8[3]")}, Words({"1", "2"}), ""},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.types, Hex(c.hex));
    // Must stop the test on an unexpected success, since the next check reads the error.
    ASSERT_FALSE(r) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

TEST(AbiCodec, ZeroValuesHaveTheTypesShape) {
  Type t = Tuple({T("uint8"), T("address[]"), T("bytes32[2]")});
  Value z = ZeroValue(t);
  // CheckValue returns an error that tests false when there is none, so this expects the zero
  // value to be accepted.
  EXPECT_FALSE(CheckValue(t, z));
  // Component 2 is a fixed array, which must hold both its elements even when zero, unlike a
  // slice, whose zero value is empty.
  EXPECT_EQ(AsList(AsList(z)[2]).size(), 2u);
}

}  // namespace
}  // namespace tw::eth::abi
