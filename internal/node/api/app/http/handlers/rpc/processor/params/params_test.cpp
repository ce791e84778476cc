/*
 * Feeds the decoders literal JSON and hex texts and checks either the exact message a client would
 * get or the decoded value. Failures go through one helper that turns a result into its message,
 * so a table row states success as an empty string. Where tests loop over a table, the input is
 * mostly streamed into the expectation, so that a failing row names itself. The tests share only
 * that helper and one constant of hex digits and keep no state, so they can run in any order.
 */
#include "internal/node/api/app/http/handlers/rpc/processor/params/params.hpp"

#include <gtest/gtest.h>

namespace tw::params {
namespace {

// The -32602 message of a failure, or "" on success.
template <class T>
std::string Failure(const rt::Result<T>& r) {
  if (r) return "";
  // An error of another type comes back as a text that no expected message equals, so the
  // comparison in the caller fails and shows the cause. The code is compared here for each
  // failure, which lets the callers state texts alone. EXPECT_EQ is needed rather than ASSERT_EQ,
  // because a fatal assertion can't be used in a function that returns a value.
  auto ne = rt::As<rpc::NodeError>(r.error());
  if (!ne) return "not a NodeError: " + r.error().Message();
  EXPECT_EQ(ne->Code(), rpc::kInvalidParams);
  return ne->Text();
}

// 64 digits, 32 bytes. It starts with a zero digit, so dropping the first digit and padding it
// back gives the same bytes; the odd-length cases below rest on that.
const std::string k64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The count is tested through two of the decoders. Both elements of a pair are objects that would
// decode, so the refusal must come from the count.
TEST(OneParam, CountsInTheMessage) {
  EXPECT_EQ(Failure(DecodeTarnCall({})), "invalid number of parameters, expected 1, got 0");
  EXPECT_EQ(Failure(DecodeTarnCall({"{}", "{}"})), "invalid number of parameters, expected 1, got 2");
  EXPECT_EQ(Failure(DecodeDebugTx({"{}", "{}"})), "invalid number of parameters, expected 1, got 2");
  EXPECT_EQ(Failure(DecodeDebugTx({})), "invalid number of parameters, expected 1, got 0");
}

TEST(DecodeTarnCall, ObjectShapeAndFieldTypes) {
  struct Case {
    std::string param;
    std::string failure;  // "" accepted
  };
  const std::string object = "invalid parameter: expected object";
  // Null is accepted for the text fields and the list but refused for "value", which must be a hex
  // string. The two long "gas" rows sit on either side of the limit: 64 digits of f are the
  // largest 256-bit number, and 65 no longer fit.
  const std::vector<Case> cases = {
      {R"("a string")", object},
      {R"([1])", object},
      {R"(42)", object},
      {R"(null)", ""},
      {R"({})", ""},
      {R"({"value": 1})", object},
      {R"({"value": null})", object},
      {R"({"value": "0x01"})", object},
      {R"({"value": "0x"})", object},
      {R"({"value": "12"})", object},
      {R"({"value": "0x0"})", ""},
      {R"({"value": "0X1f"})", ""},
      {R"({"gas": "100"})", object},
      {R"({"gas": "0x)" + std::string(65, 'f') + R"("})", object},
      {R"({"gas": "0x)" + std::string(64, 'f') + R"("})", ""},
      {R"({"from": 5})", object},
      {R"({"from": null, "to": null})", ""},
      {R"({"leader_results": "0x00"})", object},
      {R"({"leader_results": [1]})", object},
      {R"({"leader_results": null})", ""},
      {R"({"unknown": {"deep": [1, 2]}})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Failure(DecodeTarnCall({c.param})), c.failure) << c.param;
  }
}

TEST(DecodeTarnCall, KeysIgnoreCaseAndEmptyMeansEmpty) {
  auto r = DecodeTarnCall({R"({"FROM":"0x01","To":"0x02","DATA":"0xff","BlockNumber":"7","STATUS":"finalized",
      "Leader_Results":["0x01",""],"TYPE":"read","Value":"0x0","GAS":"0x10"})"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->From, "0x01");
  EXPECT_EQ(r->To, "0x02");
  EXPECT_EQ(r->Data, "0xff");
  EXPECT_EQ(r->BlockNumber, "7");
  EXPECT_EQ(r->Status, "finalized");
  ASSERT_TRUE(r->LeaderResults);
  EXPECT_EQ(*r->LeaderResults, (std::vector<std::string>{"0x01", ""}));
  EXPECT_EQ(r->Type, "read");
  EXPECT_EQ(r->GasLimit, 16);

  auto empty = DecodeTarnCall({"null"});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->LeaderResults);
  EXPECT_EQ(empty->Type, "");
  EXPECT_EQ(empty->GasLimit, 0);

  // An empty list is not the same as no list: the optional is set and holds zero elements, while
  // the null parameter above leaves it unset.
  auto emptyList = DecodeTarnCall({R"({"leader_results": []})"});
  ASSERT_TRUE(emptyList);
  ASSERT_TRUE(emptyList->LeaderResults);
  EXPECT_TRUE(emptyList->LeaderResults->empty());
}

TEST(LooseHex, PrefixPaddingCaseAndRefusal) {
  struct Case {
    std::string text;
    eth::Bytes bytes;
    std::string failure;
  };
  // "abc" becomes "0abc" and so the bytes 0a and bc. The failure quotes the text as given, prefix
  // included; a text of 1000 characters is cut to its first 256, followed by its full length.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"0x", {}, ""},
      {"0X", {}, ""},
      {"0xABcd", {0xab, 0xcd}, ""},
      {"abc", {0x0a, 0xbc}, ""},
      {"0x1", {0x01}, ""},
      {"0xzz", {}, "invalid hex format for data: 0xzz"},
      {"0x12g4", {}, "invalid hex format for data: 0x12g4"},
      {"hello", {}, "invalid hex format for data: hello"},
      {"0x 12", {}, "invalid hex format for data: 0x 12"},
      {std::string(1000, 'q'), {}, "invalid hex format for data: " + std::string(256, 'q') + "...[1000 bytes]"},
  };
  for (const auto& c : cases) {
    auto r = LooseHex("data", c.text);
    EXPECT_EQ(Failure(r), c.failure) << c.text;
    // A refused text has no value to compare, so the bytes are read on success only.
    if (r) {
      EXPECT_EQ(*r, c.bytes) << c.text;
    }
  }
}

TEST(LooseAddress, LastTwentyBytesLeftPadded) {
  auto shortAddr = LooseAddress("to", "0x01");
  ASSERT_TRUE(shortAddr);
  EXPECT_EQ(shortAddr->Hex(), "0x0000000000000000000000000000000000000001");
  // 42 digits make 21 bytes; the leading ff is dropped and the last 20 bytes stay.
  auto longAddr = LooseAddress("to", "0xff" + std::string(40, '1'));
  ASSERT_TRUE(longAddr);
  EXPECT_EQ(eth::HexEncode(longAddr->Span()), std::string(40, '1'));
  EXPECT_EQ(Failure(LooseAddress("to", "not-an-address")), "invalid hex format for to: not-an-address");
  EXPECT_EQ(Failure(LooseAddress("from", "0xq")), "invalid hex format for from: 0xq");
}

TEST(StrictAddress, ExactlyFortyDigits) {
  EXPECT_TRUE(StrictAddress("0x" + std::string(40, 'a')));
  EXPECT_TRUE(StrictAddress("0X" + std::string(40, 'A')));
  EXPECT_TRUE(StrictAddress(std::string(40, '1')));
  // 39 digits are refused here, where LooseAddress would pad them with a zero.
  EXPECT_FALSE(StrictAddress("0x" + std::string(39, 'a')));
  EXPECT_FALSE(StrictAddress("0x" + std::string(41, 'a')));
  EXPECT_FALSE(StrictAddress("0x" + std::string(39, 'a') + "g"));
}

TEST(TransactionID, ThirtyTwoBytesOfLooseHex) {
  const std::string msg = "invalid transaction ID format, must be 32 bytes long hex encoded string: ";
  struct Case {
    std::string text;
    std::string failure;
  };
  // Length is judged after padding: 63 digits become 32 bytes and pass, 62 digits are 31 bytes and
  // fail, 65 digits become 33 bytes and fail. The message carries the text in quotes, with a quote
  // inside it escaped, and cuts a very long one; 5 << 20 is 5242880 characters.
  const std::vector<Case> cases = {
      {"0x" + k64, ""},
      {k64, ""},
      {"0X" + k64, ""},
      {"0x" + k64.substr(1), ""},  // 63 digits: a leading zero nibble
      {"0x" + k64.substr(2), msg + "\"0x" + k64.substr(2) + "\""},
      {"0x" + k64 + "a", msg + "\"0x" + k64 + "a\""},
      {"0x" + k64 + "zz", msg + "\"0x" + k64 + "zz\""},
      {"0x" + k64.substr(1) + "z", msg + "\"0x" + k64.substr(1) + "z\""},
      {"", msg + "\"\""},
      {"a\"b", msg + "\"a\\\"b\""},
      {std::string(5 << 20, 'a'), msg + "\"" + std::string(256, 'a') + "...[5242880 bytes]\""},
  };
  // Only the first 100 characters are streamed, or a failure of the last row would print five
  // million.
  for (const auto& c : cases) EXPECT_EQ(Failure(TransactionID(c.text)), c.failure) << c.text.substr(0, 100);
}

TEST(DebugIDs, TrieAndTraceForms) {
  const std::string notHex = "invalid transaction hash: not a hex string";
  auto got = [](int n) { return "invalid transaction hash: expected 32-byte hex string, got " + std::to_string(n) + " bytes"; };
  struct Case {
    std::string text;
    std::string trie;
    std::string trace;
  };
  // The same text can pass one form and fail the other. Bare k64 loses two digits in the trie
  // form, which leaves 62 digits or 31 bytes, while the trace form takes it whole. The row with
  // "a" and "z" after k64 has the wrong length too, yet reports the character, so the digit check
  // has to win over the length check.
  const std::vector<Case> cases = {
      {"0x" + k64, "", ""},
      {k64, got(31), ""},                               // the trie drops two characters unchecked
      {"0x" + k64.substr(1), got(31), ""},              // 63 digits
      {"0x" + k64 + "a", "", got(33)},                  // 65 digits: the trie ignores the lone digit
      {"0x" + k64 + "zz", notHex, notHex},              // trailing non-hex
      {"0x" + k64.substr(1) + "z", notHex, notHex},     // 63 digits and a non-hex character
      {"0x" + k64 + "a" + "z", notHex, notHex},         // 65 digits and a non-hex character
      {"x", got(0), notHex},
      {"", got(0), got(0)},
      {"0X" + k64, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Failure(DebugTrieID(c.text)), c.trie) << "trie " << c.text;
    EXPECT_EQ(Failure(DebugTraceID(c.text)), c.trace) << "trace " << c.text;
  }
  // The 63 digits get their zero in front, not behind, so the value is unchanged.
  auto padded = DebugTraceID("0x" + k64.substr(1));
  ASSERT_TRUE(padded);
  EXPECT_EQ(eth::HexEncode(padded->Span()), "0" + k64.substr(1));
}

TEST(DecodeDebugTx, RoundIsAByte) {
  struct Case {
    std::string param;
    bool ok;
    uint8_t round;
  };
  // 256 and -1 must fail instead of wrapping into a byte, and 1e1 is refused although its value,
  // 10, would fit. In the rows that fail, the round is a filler that is not compared.
  const std::vector<Case> cases = {
      {R"({"txID":"0x00"})", true, 0},      {R"({"txID":"0x00","round":255})", true, 255},
      {R"({"round":256})", false, 0},       {R"({"round":-1})", false, 0},
      {R"({"round":1.5})", false, 0},       {R"({"round":"1"})", false, 0},
      {R"({"round":1e1})", false, 0},       {R"({"txID":1})", false, 0},
      {R"({"round":null})", true, 0},       {R"("x")", false, 0},
      {R"({"TXID":"ab","ROUND":3})", true, 3},
  };
  for (const auto& c : cases) {
    auto r = DecodeDebugTx({c.param});
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.param;
    if (r) {
      EXPECT_EQ(r->Round, c.round) << c.param;
    }
    if (!r) {
      EXPECT_EQ(Failure(r), "invalid parameter: expected object");
    }
  }
}

TEST(DecodeTransactionStatus, TimestampIsAnInteger) {
  struct Case {
    std::string param;
    bool ok;
    std::optional<int64_t> ts;
  };
  // A timestamp of 0 must stay distinct from a missing one, which is why whole optionals are
  // compared. 9223372036854775807 is the largest int64_t; one more has to fail, not wrap or round.
  const std::vector<Case> cases = {
      {R"({"txId":"0x1"})", true, std::nullopt},
      {R"({"txId":"0x1","timestamp":0})", true, 0},
      {R"({"timestamp":-5})", true, -5},
      {R"({"timestamp":9223372036854775807})", true, INT64_MAX},
      {R"({"timestamp":9223372036854775808})", false, std::nullopt},
      {R"({"timestamp":1.5})", false, std::nullopt},
      {R"({"timestamp":"1"})", false, std::nullopt},
      {R"({"timestamp":null})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = DecodeTransactionStatus({c.param});
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.param;
    if (r) {
      EXPECT_EQ(r->Timestamp, c.ts) << c.param;
    }
  }
}

}  // namespace
}  // namespace tw::params
