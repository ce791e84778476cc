/*
 * Checks filling through the public Deserialize call, from hand-built Value trees into small local
 * records. The records and their field tables supply the targets, ResultMap builds a nested input
 * with a variable key, and a table of cases covers scalar conversions. Many checks compare whole
 * messages, so changing the wording or the nesting of error prefixes in the code under test breaks
 * them.
 */
#include "internal/node/infrastructure/zelkorcalldata/deserialize.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tw::zelkorcalldata {
namespace {

using StorageKey = std::array<uint8_t, 36>;

// Covers two nesting shapes: lists inside a list, and records inside a list that are filled from
// two-element arrays by position.
struct Result {
  std::vector<std::vector<Bytes>> Events;
  std::vector<Tuple2<StorageKey, Bytes>> StorageChanges;
};

// One field for each kind of target in the conversion table, so a case can name the field whose
// rule it exercises.
struct Scalars {
  uint8_t Small = 0;
  uint64_t Big = 0;
  int32_t Signed = 0;
  std::string Text;
  Bytes Blob;
  bool Flag = false;
  std::string Dashed;
  std::optional<int64_t> Maybe;
  Integer Wide;
  eth::Address Addr;
  std::map<std::string, int> Counts;
};

struct Two {
  int A = 0;
  int B = 0;
};

}  // namespace

// The specialisations sit outside the unnamed namespace because a template can be specialised only
// in a namespace that encloses it. They must also come before the tests that instantiate
// Deserialize for these types.
template <>
struct RecordFields<Result> {
  static constexpr std::string_view kName = "Result";
  static constexpr auto Get() {
    return std::tuple{Field("Events", &Result::Events, "events"),
                      Field("StorageChanges", &Result::StorageChanges, "storage_changes")};
  }
};
template <>
struct RecordFields<Scalars> {
  static constexpr std::string_view kName = "Scalars";
  static constexpr auto Get() {
    return std::tuple{Field("Small", &Scalars::Small),   Field("Big", &Scalars::Big),
                      Field("Signed", &Scalars::Signed), Field("Text", &Scalars::Text),
                      Field("Blob", &Scalars::Blob),     Field("Flag", &Scalars::Flag),
                      Field("Dashed", &Scalars::Dashed, "-"), Field("Maybe", &Scalars::Maybe),
                      Field("Wide", &Scalars::Wide),     Field("Addr", &Scalars::Addr),
                      Field("Counts", &Scalars::Counts)};
  }
};
template <>
struct RecordFields<Two> {
  static constexpr std::string_view kName = "Two";
  // The order in this tuple is the order in which array elements are assigned: A first, then B.
  static constexpr auto Get() { return std::tuple{Field("A", &Two::A), Field("B", &Two::B)}; }
};

namespace {

// Parentheses matter: they make n copies of b, while braces would build a list holding the two
// values n and b.
Bytes Filled(size_t n, uint8_t b) { return Bytes(n, b); }

// The key's length is left to the caller so that the same tree can test an exact, a short and a
// long storage key.
Value ResultMap(Bytes key) {
  return Value(Map{
      {"events", Value(Array{Value(Array{Value(Filled(32, 1)), Value(Filled(3, 2)), Value(Bytes{0xdd})})})},
      {"storage_changes", Value(Array{Value(Array{Value(std::move(key)), Value(Bytes{0x07})})})},
  });
}

TEST(Deserialize, TargetMustBeAPointer) {
  Result* none = nullptr;
  // The input is valid, so the null target is the one possible cause of the failure.
  EXPECT_TRUE(rt::Is(Deserialize(ResultMap(Filled(36, 9)), none), ErrTargetNotPointer));
}

TEST(Deserialize, RunResultRecord) {
  Result r;
  // ASSERT is used because the lines below index into the lists, which would be empty if filling
  // had failed.
  ASSERT_FALSE(Deserialize(ResultMap(Filled(36, 9)), &r));
  ASSERT_EQ(r.Events.size(), 1u);
  EXPECT_EQ(r.Events[0], (std::vector<Bytes>{Filled(32, 1), Filled(3, 2), Bytes{0xdd}}));
  ASSERT_EQ(r.StorageChanges.size(), 1u);
  StorageKey k;
  k.fill(9);
  EXPECT_EQ(r.StorageChanges[0].V1, k);
  EXPECT_EQ(r.StorageChanges[0].V2, Bytes{0x07});

  // 30 bytes go to the front of the 36-byte key. The last six stay zero because the list element
  // was value-initialised before filling.
  Result shortKey;
  ASSERT_FALSE(Deserialize(ResultMap(Filled(30, 9)), &shortKey));
  StorageKey front{};
  std::fill_n(front.begin(), 30, 9);
  EXPECT_EQ(shortKey.StorageChanges[0].V1, front);

  // One byte too many is an error, not a cut. The expected text shows the path added on the way
  // out: record field, list index, then the position inside the pair.
  Result longKey;
  auto err = Deserialize(ResultMap(Filled(37, 9)), &longKey);
  ASSERT_TRUE(err);
  EXPECT_TRUE(rt::Is(err, ErrTypeConversion));
  EXPECT_EQ(err.Message(),
            "field StorageChanges: slice index 0: field V1 (index 0): []byte -> [36]byte (length 37): cannot convert type");
}

TEST(Deserialize, KeysAndAbsentValues) {
  Scalars s;
  s.Text = "kept";
  s.Small = 3;
  // Three ways to leave things alone or not: "Unknown" matches no field and is ignored, the null
  // for Small keeps 3, and Text is absent and keeps its value.
  ASSERT_FALSE(Deserialize(Value(Map{{"Unknown", Value(1)}, {"Small", Value()}, {"Dashed", Value("d")}}), &s));
  EXPECT_EQ(s.Text, "kept");
  EXPECT_EQ(s.Small, 3);
  EXPECT_EQ(s.Dashed, "d");  // tagged "-", filled under its own name
}

TEST(Deserialize, ArrayFillsRecordByPosition) {
  Two t;
  // The third element has no field and is dropped without an error, unlike surplus elements for a
  // std::array.
  ASSERT_FALSE(Deserialize(Value(Array{Value(1), Value(2), Value(3)}), &t));
  EXPECT_EQ(t.A, 1);
  EXPECT_EQ(t.B, 2);
  Two partial{5, 6};
  // One element reaches A; B keeps the 6 it had before the call.
  ASSERT_FALSE(Deserialize(Value(Array{Value(9)}), &partial));
  EXPECT_EQ(partial.A, 9);
  EXPECT_EQ(partial.B, 6);
  EXPECT_EQ(Deserialize(Value("x"), &t).Message(), "type string: cannot convert value to struct");
}

TEST(Deserialize, Conversions) {
  struct Case {
    std::string name;
    Value in;
    std::string error;  // empty: success
    std::function<void(const Scalars&)> check;
  };
  // 2^64 is the smallest number that needs a second limb, so it lies just past the uint64_t range.
  Integer two64 = *Integer::Parse("18446744073709551616");
  // Each input is a map with a single key, hence the "field ..." prefix in the errors. 300 is
  // 0x12C, whose low byte 0x2C is 44. Bytes convert to text, but text does not convert to bytes,
  // because Blob is filled by the list rule, which takes bytes or arrays.
  std::vector<Case> cases = {
      {"300 into uint8 truncates", Map{{"Small", Value(300)}}, "", [](const Scalars& s) { EXPECT_EQ(s.Small, 44); }},
      {"2^64 into uint64 overflows", Map{{"Big", Value(two64)}}, "field Big: big.Int -> uint64 (overflow): cannot convert type", nullptr},
      {"-1 into unsigned overflows", Map{{"Big", Value(-1)}}, "field Big: big.Int -> uint64 (overflow): cannot convert type", nullptr},
      {"integer into text is decimal", Map{{"Text", Value(two64)}}, "", [](const Scalars& s) { EXPECT_EQ(s.Text, "18446744073709551616"); }},
      {"integer into bool fails", Map{{"Flag", Value(1)}}, "field Flag: big.Int -> bool: cannot convert type", nullptr},
      {"text into bytes fails", Map{{"Blob", Value("x")}}, "field Blob: got string: expected slice", nullptr},
      {"bytes into text", Map{{"Text", Value(Bytes{0x68, 0x69})}}, "", [](const Scalars& s) { EXPECT_EQ(s.Text, "hi"); }},
      {"text into bool", Map{{"Flag", Value("True")}}, "", [](const Scalars& s) { EXPECT_TRUE(s.Flag); }},
      {"bad bool text", Map{{"Flag", Value("yes")}}, "field Flag: parsing \"yes\": invalid syntax", nullptr},
      {"text into int32", Map{{"Signed", Value("-12")}}, "", [](const Scalars& s) { EXPECT_EQ(s.Signed, -12); }},
      {"text into big integer", Map{{"Wide", Value("-99999999999999999999")}}, "",
       [](const Scalars& s) { EXPECT_EQ(s.Wide.String(), "-99999999999999999999"); }},
      {"bad big integer text", Map{{"Wide", Value("12a")}}, "field Wide: string -> big.Int (invalid: \"12a\"): cannot convert type", nullptr},
      {"integer into optional", Map{{"Maybe", Value(-4)}}, "", [](const Scalars& s) { EXPECT_EQ(s.Maybe, -4); }},
      {"address from 20 bytes", Map{{"Addr", Value(Filled(20, 0xab))}}, "",
       [](const Scalars& s) { EXPECT_EQ(s.Addr.bytes[19], 0xab); }},
      {"address from 19 bytes", Map{{"Addr", Value(Filled(19, 1))}},
       "field Addr: []byte -> address (length 19, expected 20): cannot convert type", nullptr},
      {"address from hex text", Map{{"Addr", Value("0X" + std::string(40, 'c'))}}, "",
       [](const Scalars& s) { EXPECT_EQ(s.Addr.bytes[0], 0xcc); }},
      {"address from bad text", Map{{"Addr", Value("0x12")}},
       "field Addr: string -> address (invalid hex: 0x12): cannot convert type", nullptr},
      {"address from a list of decoded integers", Map{{"Addr", Value(Array(20, Value(1)))}},
       "field Addr: type *big.Int -> byte at index 0: cannot convert type", nullptr},
      {"address from a bool", Map{{"Addr", Value(true)}}, "field Addr: type bool -> address: cannot convert type", nullptr},
      {"map of counts", Map{{"Counts", Value(Map{{"a", Value(1)}})}}, "",
       [](const Scalars& s) { EXPECT_EQ(s.Counts.at("a"), 1); }},
      {"map value error", Map{{"Counts", Value(Map{{"a", Value("x")}})}},
       "field Counts: map value error\nparsing \"x\": invalid syntax", nullptr},
      {"map from a list", Map{{"Counts", Value(Array{})}}, "field Counts: got []interface {}: expected map", nullptr},
  };
  for (auto& c : cases) {
    // A fresh record for each case keeps values from an earlier one out of the checks.
    Scalars s;
    auto err = Deserialize(c.in, &s);
    if (c.error.empty()) {
      // EXPECT lets the remaining cases run after a failure, and c.name tells which one it was.
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      if (c.check) c.check(s);
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.name;
    }
  }
}

TEST(Deserialize, FixedArrays) {
  std::array<int, 2> small{};
  // A plain int target appears as int32 in the message.
  EXPECT_EQ(Deserialize(Value(Array{Value(1), Value(2), Value(3)}), &small).Message(),
            "slice/array -> [2]int32 (length 3): cannot convert type");
  std::array<int, 3> room{7, 7, 7};
  ASSERT_FALSE(Deserialize(Value(Array{Value(1)}), &room));
  // The untouched 7s show that a short array does not clear the rest.
  EXPECT_EQ(room, (std::array<int, 3>{1, 7, 7}));
  EXPECT_TRUE(rt::Is(Deserialize(Value("x"), &room), ErrExpectedSliceOrArray));
}

}  // namespace
}  // namespace tw::zelkorcalldata
