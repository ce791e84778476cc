/*
 * Checks the RLP encoder and decoder against each other, against shared JSON vectors and against
 * handwritten hex. Values built as trees are compared with the output of ListBuilder, and
 * malformed inputs must fail with one particular sentinel. The later tests cover the nesting
 * limit, the integer rules and the element counting of ListReader.
 */
#include "internal/platform/eth/rlp.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "test/vectors/vectors.hpp"

namespace tw::eth::rlp {
namespace {

// JSON arrays become lists and anything else is read as a hex string, so integers appear in the
// vectors as their bytes.
Value FromJson(const boost::json::value& j) {
  Value v;
  if (j.is_array()) {
    v.kind = Kind::kList;
    for (const auto& child : j.as_array()) v.items.push_back(FromJson(child));
  } else {
    v.bytes = *HexDecode(std::string_view(j.as_string()));
  }
  return v;
}

Bytes Hex(std::string_view h) { return *HexDecode(h); }

// Each vector is checked in both directions, so an error made alike by encoder and decoder still
// shows against the stored bytes.
TEST(RlpTest, MatchesReferenceVectors) {
  for (const auto& c : testing::LoadVectors("eth.json").at("rlp").as_array()) {
    Value value = FromJson(c.at("value"));
    Bytes encoded = testing::HexBytes(c, "encoded");
    EXPECT_EQ(EncodeValue(value), encoded) << c.at("encoded");
    auto decoded = DecodeValue(encoded);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(*decoded, value);
  }
}

TEST(RlpTest, BuilderAndScalarsAgreeWithTreeEncoding) {
  // The value is 0x0400: its last zero byte must survive while the 30 leading ones are dropped.
  std::array<uint8_t, 32> big{};
  big[30] = 0x04;
  big[31] = 0x00;
  Bytes built = ListBuilder().Uint(0).Uint(127).Uint(128).Uint(0x0102030405060708).Uint256(big)
                    .List(ListBuilder().String(Hex("636174"))).Finish();
  Value tree{Kind::kList, {}, {}};
  // The same scalars as minimal bytes: 0 is the empty string, and 127 and 128 lie on either side
  // of the single-byte limit.
  for (auto hex : {"", "7f", "80", "0102030405060708", "0400"}) tree.items.push_back({Kind::kString, Hex(hex), {}});
  tree.items.push_back({Kind::kList, {}, {{Kind::kString, Hex("636174"), {}}}});
  EXPECT_EQ(built, EncodeValue(tree));

  // A payload whose length needs three bytes.
  Bytes longString(70000, 0xab);
  // The prefix is 0xb7 + 3 = 0xba, followed by 70000 as 01 11 70.
  Bytes enc = EncodeString(longString);
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 4), Hex("ba011170"));
  auto item = DecodeOne(enc);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->payload.size(), 70000u);
}

TEST(RlpTest, RejectsMalformedInput) {
  struct Case {
    const char* name;
    std::string hex;
    const rt::Sentinel* want;
  };
  // Each input should break just the rule it names. The 112 digits after b90038 are 56 bytes,
  // matching the stated length, so only the leading zero is wrong; b838 is followed by 55 bytes,
  // one too few. The length 2^64-1 would wrap if the header size were added to it.
  const std::vector<Case> cases = {
      {"empty input", "", &ErrTruncated},
      {"single byte with a prefix", "8105", &ErrNonCanonicalSize},
      {"single zero byte with a prefix", "8100", &ErrNonCanonicalSize},
      {"long string form for 5 bytes", "b8050102030405", &ErrNonCanonicalSize},
      {"long list form for 1 byte", "f80101", &ErrNonCanonicalSize},
      {"length with a leading zero", "b90038" + std::string(112, 'a'), &ErrNonCanonicalSize},
      {"string shorter than its prefix", "836162", &ErrTruncated},
      {"list shorter than its prefix", "c30102", &ErrTruncated},
      {"missing length bytes", "b9", &ErrTruncated},
      {"length of 2^64-1", "bfffffffffffffffff", &ErrTruncated},
      {"list length of 2^63", "ff8000000000000000", &ErrTruncated},
      {"long string size beyond input", "b838" + std::string(2 * 55, '1'), &ErrTruncated},
      {"truncated item inside a list", "c181", &ErrTruncated},
      {"non-canonical item inside a list", "c28105", &ErrNonCanonicalSize},
      {"trailing bytes", "0102", &ErrTrailingBytes},
      {"trailing bytes after a list", "c0c0", &ErrTrailingBytes},
  };
  for (const auto& c : cases) {
    // The decoded bytes may be a temporary here because a Value keeps no view of them.
    auto v = DecodeValue(Hex(c.hex));
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(rt::Is(v.error(), *c.want)) << c.name << ": " << v.error().Message();
  }
}

TEST(RlpTest, BoundsNesting) {
  Bytes nested = {0xc0};
  // Gives 301 nested lists with the innermost one, above the default limit of 128 and below the
  // 400 passed at the end.
  for (int i = 0; i < 300; ++i) nested = EncodeList(std::vector<Bytes>{nested});
  auto v = DecodeValue(nested);
  ASSERT_FALSE(v);
  EXPECT_TRUE(rt::Is(v.error(), ErrTooDeep));
  EXPECT_TRUE(DecodeValue(nested, 400));
}

TEST(RlpTest, IntegersMustBeCanonical) {
  struct Case {
    std::string hex;
    const rt::Sentinel* want;  // null: accepted
    uint64_t value;
  };
  // All of these are well-formed items, so DecodeOne accepts them and only ToUint64 may refuse.
  // The overflow case is 01 and eight zero bytes, which is 2^64.
  const std::vector<Case> cases = {
      {"80", nullptr, 0},
      {"01", nullptr, 1},
      {"7f", nullptr, 127},
      {"8180", nullptr, 128},
      {"88ffffffffffffffff", nullptr, UINT64_MAX},
      {"00", &ErrNonCanonicalInt, 0},
      {"820001", &ErrNonCanonicalInt, 0},
      {"89010000000000000000", &ErrUintOverflow, 0},
      {"c0", &ErrExpectedString, 0},
  };
  for (const auto& c : cases) {
    // Kept in a variable because the item's spans point into it.
    Bytes in = Hex(c.hex);
    auto item = DecodeOne(in);
    ASSERT_TRUE(item) << c.hex;
    auto v = ToUint64(*item);
    if (!c.want) {
      ASSERT_TRUE(v) << c.hex << ": " << v.error().Message();
      EXPECT_EQ(*v, c.value);
    } else {
      ASSERT_FALSE(v) << c.hex;
      EXPECT_TRUE(rt::Is(v.error(), *c.want)) << c.hex;
    }
  }
  // a1 announces 33 bytes (0x80 + 33), one more than a 256-bit integer holds.
  Bytes big = Hex("a1" + std::string(66, '1'));
  auto tooBig = DecodeOne(big);
  ASSERT_TRUE(tooBig);
  EXPECT_TRUE(rt::Is(ToUint256(*tooBig).error(), ErrUintOverflow));
}

TEST(RlpTest, ListReaderCountsElements) {
  Bytes enc = ListBuilder().Uint(5).String(Hex("aa")).Finish();
  auto item = DecodeOne(enc);
  ASSERT_TRUE(item);
  auto r = ListReader::Open(*item);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->NextUint64(), 5u);
  // One element is still unread, so Finish fails; it does not move the reader, and reading can go
  // on.
  EXPECT_TRUE(rt::Is(r->Finish(), ErrTooManyElements));
  EXPECT_EQ(r->NextString()->size(), 1u);
  // An empty error converts to false, so this expects success.
  EXPECT_FALSE(r->Finish());
  EXPECT_TRUE(rt::Is(r->Next().error(), ErrTooFewElements));
  EXPECT_TRUE(rt::Is(ListReader::Open(*DecodeOne(Hex("80"))).error(), ErrExpectedList));
}

}  // namespace
}  // namespace tw::eth::rlp
