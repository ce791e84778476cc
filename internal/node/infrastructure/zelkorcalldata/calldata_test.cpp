/*
 * Checks the calldata encoder and decoder against fixed bytes and against each other. One group of
 * tests reads calldata.json: FromVector turns a described value into a Value, which is encoded,
 * decoded and compared with the hex in the vector, or with the sentinel that SentinelNamed looks
 * up. The rest use literals written here: typed C++ inputs with their exact encodings, failing
 * inputs with their exact messages, and decodes that press on nesting, announced counts and the
 * memory limit. The tests can run in any order, though the memory test reads the peak of the whole
 * process.
 */
#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <unistd.h>

#include "internal/platform/procstat/procstat.hpp"
#include "test/vectors/vectors.hpp"

namespace tw::zelkorcalldata {
namespace {

namespace json = boost::json;

// Bad hex is reported with EXPECT because ASSERT cannot be used in a function that returns a
// value; the test then goes on with empty bytes.
Bytes Hex(std::string_view h) {
  auto b = eth::HexDecode(h);
  EXPECT_TRUE(b.has_value()) << h;
  return b ? *b : Bytes{};
}

std::string ToHex(const Bytes& b) { return eth::HexEncode(b); }

// A vector file value description ({"t": kind, "v": ...}) as a Value.
Value FromVector(const json::value& d) {
  const auto& o = d.as_object();
  std::string t(o.at("t").as_string());
  if (t == "null") return Value();
  if (t == "bool") return Value(o.at("v").as_bool());
  // Integers come as decimal text, so a vector can hold numbers wider than 64 bits. The text must
  // be a valid number, because the parse result is used directly.
  if (t == "int") return Value(*Integer::Parse(std::string(o.at("v").as_string())));
  if (t == "bytes") return Value(Hex(std::string(o.at("v").as_string())));
  if (t == "text") {
    // Text given as hex carries its raw bytes, which lets a vector describe a string that is not
    // valid UTF-8.
    if (o.contains("hex")) {
      Bytes raw = Hex(std::string(o.at("hex").as_string()));
      return Value(std::string(raw.begin(), raw.end()));
    }
    return Value(std::string(o.at("v").as_string()));
  }
  if (t == "address") {
    eth::Address a;
    Bytes b = Hex(std::string(o.at("v").as_string()));
    // The vector must give no more than 20 bytes, the room there is in the address.
    std::copy(b.begin(), b.end(), a.bytes.begin());
    return Value(a);
  }
  if (t == "float") return Value(o.at("v").to_number<double>());
  if (t == "array") {
    Array a;
    for (const auto& e : o.at("v").as_array()) a.push_back(FromVector(e));
    return Value(std::move(a));
  }
  if (t == "map") {
    Map m;
    // A map is a list of [key, value] pairs and not a JSON object, so a key can be a described
    // value as well as plain text. If a key repeats, the later pair replaces the earlier one.
    for (const auto& pair : o.at("v").as_array()) {
      const auto& key = pair.as_array()[0];
      if (key.is_string()) {
        m[std::string(key.as_string())] = FromVector(pair.as_array()[1]);
      } else {
        // A described key that is not text becomes the empty key, which is why EncodeErrors asks
        // HasNonTextKey first. The Value that Get points into is a temporary and lives until the
        // end of this statement, long enough for the key to be copied.
        m[FromVector(key).Get<std::string>() ? *FromVector(key).Get<std::string>() : ""] = FromVector(pair.as_array()[1]);
      }
    }
    return Value(std::move(m));
  }
  // An unknown kind marks the test as failed and goes on with a null value.
  ADD_FAILURE() << "unknown kind " << t;
  return Value();
}

// True when the description holds a map keyed by something other than text, which a Value
// cannot hold: such inputs go through the typed encoder instead.
bool HasNonTextKey(const json::value& d) {
  const auto& o = d.as_object();
  // Only the outermost value is examined: a map with integer keys inside an array returns false
  // here.
  if (o.at("t").as_string() != "map") return false;
  for (const auto& pair : o.at("v").as_array()) {
    const auto& key = pair.as_array()[0];
    if (!key.is_string() && key.as_object().at("t").as_string() != "text") return true;
  }
  return false;
}

// The name must be one of those in the table, since the lookup result is used without a check. The
// table is static, so the returned reference stays valid after the call.
const rt::Error& SentinelNamed(std::string_view name) {
  static const std::map<std::string, rt::Error, std::less<>> byName = {
      {"ErrInvalidUTF8", ErrInvalidUTF8},         {"ErrUnsupportedType", ErrUnsupportedType},
      {"ErrInvalidMapKey", ErrInvalidMapKey},     {"ErrEncodingFailed", ErrEncodingFailed},
      {"ErrInvalidCalldata", ErrInvalidCalldata}, {"ErrUnexpectedEnd", ErrUnexpectedEnd},
  };
  return byName.find(name)->second;
}

TEST(CalldataVectors, RoundTrip) {
  const auto& cases = testing::LoadVectors("calldata.json").at("roundtrip").as_array();
  // Without this check an empty vector list would let the loop below pass without testing
  // anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    std::string name(c.at("name").as_string());
    std::string hex(c.at("hex").as_string());
    Value v = FromVector(c.at("value"));
    auto enc = Encode(v);
    // ASSERT leaves the test on failure, so the dereference below is reached only with a result;
    // the cases after a failed one do not run.
    ASSERT_TRUE(enc) << name << ": " << enc.error().Message();
    EXPECT_EQ(ToHex(*enc), hex) << name;
    auto dec = Decode(Hex(hex));
    ASSERT_TRUE(dec) << name << ": " << dec.error().Message();
    EXPECT_EQ(*dec, v) << name;
    // Encoding the decoded value again shows that decoding kept everything the bytes depend on.
    auto again = Encode(*dec);
    ASSERT_TRUE(again) << name;
    EXPECT_EQ(ToHex(*again), hex) << name;
  }
}

// The decoder accepts more than the one form the encoder writes. Such input must decode to the
// same Value as its canonical form, and encoding that Value must give canonical_hex.
TEST(CalldataVectors, NonCanonicalInputDecodes) {
  for (const auto& c : testing::LoadVectors("calldata.json").at("decode").as_array()) {
    std::string name(c.at("name").as_string());
    auto dec = Decode(Hex(std::string(c.at("hex").as_string())));
    ASSERT_TRUE(dec) << name << ": " << dec.error().Message();
    EXPECT_EQ(*dec, FromVector(c.at("value"))) << name;
    auto enc = Encode(*dec);
    ASSERT_TRUE(enc) << name;
    EXPECT_EQ(ToHex(*enc), std::string(c.at("canonical_hex").as_string())) << name;
  }
}

TEST(CalldataVectors, DecodeErrors) {
  for (const auto& c : testing::LoadVectors("calldata.json").at("decode_errors").as_array()) {
    std::string name(c.at("name").as_string());
    auto dec = Decode(Hex(std::string(c.at("hex").as_string())));
    ASSERT_FALSE(dec) << name;
    EXPECT_TRUE(rt::Is(dec.error(), SentinelNamed(std::string(c.at("error").as_string())))) << name;
    // The whole message is compared as well as the sentinel, so rewording an error or its context
    // breaks the vectors.
    EXPECT_EQ(dec.error().Message(), std::string(c.at("message").as_string())) << name;
  }
}

TEST(CalldataVectors, EncodeErrors) {
  for (const auto& c : testing::LoadVectors("calldata.json").at("encode_errors").as_array()) {
    std::string name(c.at("name").as_string());
    // A map with keys that are not text has no Value to encode, so a fixed integer-keyed map takes
    // its place; the keys and values in the vector are not used in that case.
    rt::Result<Bytes> enc = HasNonTextKey(c.at("value")) ? Encode(std::map<int64_t, int64_t>{{1, 2}})
                                                         : Encode(FromVector(c.at("value")));
    ASSERT_FALSE(enc) << name;
    EXPECT_TRUE(rt::Is(enc.error(), SentinelNamed(std::string(c.at("error").as_string())))) << name;
    // The message is optional in these vectors, while the sentinel is checked for every case.
    if (c.as_object().contains("message")) {
      EXPECT_EQ(enc.error().Message(), std::string(c.at("message").as_string())) << name;
    }
  }
}

// A record with a field table and one without public fields.
struct Pair {
  int64_t V1 = 0;
  std::string V2;
};
// With no fields, AppendRecord writes only the header of a map with zero entries: 0 << 3 | 6 = 06.
struct Empty {};
// Needs no field table: Append looks for ToCalldata before it looks for a record, and encodes the
// returned array in place of the struct, here 0d for one element and 5 << 3 | 1 = 0x29.
struct Hooked {
  int secret = 5;
  Value ToCalldata() const { return Value(Array{Value(secret)}); }
};

}  // namespace

// The unnamed namespace is closed above because a specialization must be declared in a namespace
// that encloses its template. V2 is listed before V1 on purpose of the sorting case: writing
// fields in table order would give different bytes.
template <>
struct RecordFields<Pair> {
  static constexpr std::string_view kName = "Pair";
  static constexpr auto Get() { return std::tuple{Field("V2", &Pair::V2), Field("V1", &Pair::V1)}; }
};
template <>
struct RecordFields<Empty> {
  static constexpr std::string_view kName = "Empty";
  static constexpr auto Get() { return std::tuple{}; }
};

namespace {

// Consensus hashes these encodings, so a changed byte here is a change of the format itself.
TEST(CalldataEncode, TypedValues) {
  eth::Address addr;
  for (int i = 0; i < 20; ++i) addr.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
  std::optional<int> none;
  const Pair* nullRecord = nullptr;
  struct Case {
    std::string name;
    rt::Result<Bytes> got;
    std::string hex;
  };
  // Headers are payload << 3 | kind. Pair has two entries, 2 << 3 | 6 = 0x16; then come the key V1
  // after its length 02, 7 << 3 | 1 = 0x39, and V2 with 1 << 3 | 4 = 0x0c before the x. The int8
  // -128 is stored as -(-128 + 1) = 127, and 127 << 3 | 2 = 1018 splits into fa 07. An address has
  // the lead byte 0x18 and no length, while the same 20 bytes as an array get 20 << 3 | 3 = 163,
  // or a3 01.
  std::vector<Case> cases = {
      {"record fields sorted by name", Encode(Pair{7, "x"}), "16025631390256320c78"},
      {"record without public fields", Encode(Empty{}), "06"},
      {"null reference to a record", Encode(nullRecord), "00"},
      {"absent optional", Encode(none), "00"},
      {"int8 -128", Encode(int8_t{-128}), "fa07"},
      {"uint64 max", Encode(UINT64_MAX), "f9ffffffffffffffff0f"},
      {"int64 min", Encode(INT64_MIN), "faffffffffffffffff07"},
      {"2^64 as Integer", Encode(*Integer::Parse("18446744073709551616")), "81808080808080808010"},
      {"address", Encode(addr), "180102030405060708090a0b0c0d0e0f1011121314"},
      {"20-byte array is a byte string", Encode(addr.bytes), "a3010102030405060708090a0b0c0d0e0f1011121314"},
      {"Raw is a byte string", Encode(Raw{{0x61, 0x62, 0x63}}), "1b616263"},
      {"list of texts", Encode(std::vector<std::string>{"a", ""}), "150c6104"},
      {"map of text keys", Encode(std::map<std::string, bool>{{"b", true}, {"B", false}}), "16014208016210"},
      {"ToCalldata replaces the value", Encode(Hooked{}), "0d29"},
      {"empty list", Encode(std::vector<int>{}), "05"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().Message();
    EXPECT_EQ(ToHex(*c.got), c.hex) << c.name;
  }
}

TEST(CalldataEncode, UnsupportedInputs) {
  struct Case {
    std::string name;
    rt::Result<Bytes> got;
    rt::Error sentinel;
    std::string message;
  };
  // The empty integer-keyed map fails too, because the key type is tested at compile time and not
  // per entry. In the last case the error matches ErrEncodingFailed, and the index in its message
  // counts from zero, so the third element is 2.
  std::vector<Case> cases = {
      {"float", Encode(1.5), ErrUnsupportedType, "unsupported kind float64: unsupported type for calldata encoding"},
      {"map keyed by integers", Encode(std::map<int64_t, int>{{1, 2}}), ErrInvalidMapKey, "got int: map keys must be strings"},
      {"empty map keyed by integers", Encode(std::map<int, int>{}), ErrInvalidMapKey, "got int: map keys must be strings"},
      {"text not UTF-8", Encode(std::string("\xff")), ErrInvalidUTF8, "invalid UTF-8 string"},
      {"map key not UTF-8", Encode(std::map<std::string, int>{{"a\xff", 1}}), ErrInvalidUTF8,
       "map key \"a\\xff\": invalid UTF-8 string"},
      {"third element fails", Encode(std::vector<Value>{Value(1), Value(2), Value(3.0)}), ErrEncodingFailed,
       "encoding array element 2: unsupported kind float64: unsupported type for calldata encoding: calldata encoding failed"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(rt::Is(c.got.error(), c.sentinel)) << c.name;
    EXPECT_EQ(c.got.error().Message(), c.message) << c.name;
  }
}

TEST(CalldataIntegers, BeyondSixtyFourBitsRoundTrip) {
  // The values sit on both sides of the 64-bit edge. A negative v is stored as -(v + 1), so -2^64
  // has the payload 2^64 - 1, the largest that fits in 64 bits, and -2^64 - 1 is the first that
  // does not.
  for (std::string dec : {"340282366920938463463374607431768211455", "-340282366920938463463374607431768211456",
                          "-18446744073709551617", "-18446744073709551616", "18446744073709551615",
                          "-9223372036854775808", "115792089237316195423570985008687907853269984665640564039457584007913129639935"}) {
    Integer i = *Integer::Parse(dec);
    EXPECT_EQ(i.String(), dec);
    auto enc = Encode(i);
    ASSERT_TRUE(enc) << dec;
    auto back = Decode(*enc);
    ASSERT_TRUE(back) << dec << ": " << back.error().Message();
    ASSERT_NE(back->Get<Integer>(), nullptr) << dec;
    EXPECT_EQ(back->Get<Integer>()->String(), dec);
  }
}

TEST(CalldataDecode, NestingIsBounded) {
  // The byte 0x0d is an array header with one element (1 << 3 | 5), so a run of them nests arrays;
  // the closing 0x05 is an empty array and adds one more level.
  auto nested = [](int depth, uint8_t open) {
    Bytes b(static_cast<size_t>(depth), open);
    b.push_back(0x05);
    return b;
  };
  // 1,024 arrays each holding one: the innermost empty one is the 1,025th level.
  EXPECT_TRUE(Decode(nested(kMaxNesting - 1, 0x0d)));
  auto deep = Decode(nested(kMaxNesting, 0x0d));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(rt::Is(deep.error(), ErrInvalidCalldata));
  EXPECT_THAT(deep.error().Message(), ::testing::EndsWith("nesting deeper than 1024: invalid calldata format"));
  // A million levels fail the same way without using the stack.
  auto veryDeep = Decode(nested(1'000'000, 0x0d));
  ASSERT_FALSE(veryDeep);
  EXPECT_TRUE(rt::Is(veryDeep.error(), ErrInvalidCalldata));
  // Maps count too: {"a": {"a": ...}}.
  Bytes maps;
  // Each round opens a one-entry map: 1 << 3 | 6 = 0x0e, the key length 01 and the letter a. The
  // null that ends the run is no container, so the loop itself has to go one past the limit.
  for (int i = 0; i < kMaxNesting + 1; ++i) maps.insert(maps.end(), {0x0e, 0x01, 0x61});
  maps.push_back(0x00);
  auto deepMaps = Decode(maps);
  ASSERT_FALSE(deepMaps);
  EXPECT_THAT(deepMaps.error().Message(), ::testing::HasSubstr("nesting deeper than 1024"));
}

TEST(CalldataDecode, HugeCountDoesNotReserve) {
  // 2^40 elements announced, three given: fails at index 3 (the vector table checks the
  // message); also with 2^60 so that a reservation of the count could not succeed.
  for (std::string hex : {"85808080808002090909", "85808080808080808001090909"}) {
    // In the first string the last header byte, 02, stands 42 bits up: 2 << 42 is 2^43, and
    // dropping the three kind bits leaves a count of 2^40. Each 09 that follows is the integer 1.
    auto dec = Decode(Hex(hex));
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error().Message(), "decoding array element 3: unexpected end of data") << hex;
  }
}

TEST(CalldataDecode, ALimitBoundsTheDecodedValues) {
  const std::vector<Value> values = {
      Value(),
      Value(true),
      Value(Integer(0)),
      Value(-1),
      Value(*Integer::Parse("-340282366920938463463374607431768211456")),
      Value(Bytes{}),
      Value(Bytes(40, 1)),
      Value(std::string("short")),
      Value(std::string(40, 'x')),
      Value(Array{}),
      Value(Array{Value(1), Value(Bytes(3, 1)), Value(Array{Value()})}),
      Value(Map{{"k", Value(1)}, {std::string(20, 'k'), Value(Array{Value(), Value("t")})}}),
  };
  // Each value decodes within exactly its footprint, and not within a byte less.
  for (const auto& v : values) {
    SCOPED_TRACE(v.String());
    auto enc = Encode(v);
    ASSERT_TRUE(enc);
    const uint64_t footprint = Footprint(v);
    auto within = Decode(*enc, DecodeLimits{.MaxBytes = footprint});
    ASSERT_TRUE(within) << within.error().Message();
    EXPECT_EQ(*within, v);
    // One byte less must fail, which shows that the decoder charges exactly what Footprint counts.
    auto beyond = Decode(*enc, DecodeLimits{.MaxBytes = footprint - 1});
    ASSERT_FALSE(beyond);
    EXPECT_TRUE(rt::Is(beyond.error(), ErrInvalidCalldata));
    EXPECT_THAT(beyond.error().Message(), ::testing::EndsWith("decoded value too large for its limit: invalid calldata format"));
    EXPECT_TRUE(rt::Is(beyond.error(), ErrOverLimit));
  }
  // A one-byte element takes a whole value's slot: unbounded, a thousand of them take more
  // than forty times their bytes.
  auto many = *Encode(Value(Array(1000, Value())));
  auto whole = Decode(many);
  ASSERT_TRUE(whole);
  EXPECT_GT(Footprint(*whole), 40 * many.size());
  // The input is 1002 bytes, a two-byte header and 1000 nulls, so the limit is 8016 bytes while
  // the whole value takes more than 40080.
  auto cut = Decode(many, DecodeLimits{.MaxBytes = 8 * many.size()});
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().Message(), ::testing::StartsWith("decoding array element "));
  // An announced count beyond the input still fails where the input ends.
  auto huge = Decode(Hex("85808080808002090909"), DecodeLimits{.MaxBytes = 1000});
  ASSERT_FALSE(huge);
  // The three integers fit in the budget, so the input runs out first and the limit is not what
  // the error reports.
  EXPECT_EQ(huge.error().Message(), "decoding array element 3: unexpected end of data");
}

// Arrays nested in one another that each declare far more elements than they hold reserve
// from one budget: 32 levels of 2^30 declared elements over 2 MiB of input, within a limit of
// 64 MiB, fail without reserving 64 MiB a level (the process's peak virtual size stays far
// below the 2 GiB that would take).
TEST(CalldataDecode, NestedArraysReserveFromOneBudget) {
  // Writes the shortest LEB128 form, seven bits at a time from the low end, with the top bit set
  // while more follow. Tag 5 with 2^30 gives 85 80 80 80 20.
  auto header = [](uint64_t tag, uint64_t payload, Bytes& out) {
    for (uint64_t h = payload << 3 | tag;; h >>= 7) {
      out.push_back(static_cast<uint8_t>((h & 0x7F) | (h > 0x7F ? 0x80 : 0)));
      if (h <= 0x7F) break;
    }
  };
  Bytes in;
  for (int i = 0; i < 32; ++i) header(5, uint64_t{1} << 30, in);
  // The long byte string keeps the bound from the remaining input high: some two million elements
  // could still follow at every level, so it is the shared budget that must hold the reservations
  // down.
  header(3, 2 << 20, in);
  in.resize(in.size() + (2 << 20), 0x01);
  // Read after the input is built, so that the input's own memory is already in the starting
  // figure.
  auto before = procstat::ReadStatus(::getpid());
  ASSERT_TRUE(before) << before.error().Message();
  auto dec = Decode(in, DecodeLimits{.MaxBytes = 64 << 20});
  ASSERT_FALSE(dec);
  EXPECT_TRUE(rt::Is(dec.error(), ErrInvalidCalldata));
  auto after = procstat::ReadStatus(::getpid());
  ASSERT_TRUE(after) << after.error().Message();
  // (An earlier test of the same process may have set the peak higher already.)
  EXPECT_LE(after->peakVirtualBytes, std::max(before->peakVirtualBytes, before->virtualBytes + (uint64_t{512} << 20)))
      << "virtual size before " << before->virtualBytes << ", peak after " << after->peakVirtualBytes;
}

TEST(CalldataValue, TextForms) {
  Map m{{"data", Value("boom")}, {"n", Value(Array{Value(1), Value()})}};
  EXPECT_EQ(Value(m).String(), "map[data:boom n:[1 <nil>]]");
  // The type name ends up in conversion errors such as those of StoreAddress, so it is part of
  // their text.
  EXPECT_EQ(Value(Integer(int64_t{-5})).TypeName(), "*big.Int");
}

}  // namespace
}  // namespace tw::zelkorcalldata
