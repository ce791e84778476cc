/*
 * Checks the encoders, hashers and the call-data decoder in two ways: against results stored in
 * consensus_encodings.json, and against bytes laid out by hand so that the format itself is
 * visible. The vector tests turn JSON into inputs through Messages and ToHash and compare whole
 * encodings and hashes. The leader data tests also decode what they encoded, and the receipt tests
 * build on the message hash, because it is a part of the receipt's preimage.
 */
#include "internal/node/infrastructure/encoding/encoding.hpp"

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/platform/eth/keccak.hpp"
#include "internal/platform/eth/rlp.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "test/vectors/vectors.hpp"

namespace tw::encoding {
namespace {

using entities::ConsensusLeaderPublicData;
using entities::TransactionType;

eth::Bytes Hex(std::string_view s) { return *eth::HexDecode(s); }
eth::Bytes Bytes(std::initializer_list<uint8_t> b) { return eth::Bytes(b); }
// Shorter input leaves zeros at the end of the hash. The input must not be longer than Hash32, as
// the copy has no bound of its own.
Hash32 ToHash(const eth::Bytes& b) {
  Hash32 h{};
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

// With no outputs the RLP list holds just the six-byte closing string: 86 and its 6 bytes make a
// payload of 7, hence the prefix c7. An output of 01 encodes as itself and an empty output as 80,
// so both add one byte and the prefix becomes c8.
TEST(LeaderPublicDataTest, EncodesAndDecodesAsTheContractsExpect) {
  struct Case {
    std::vector<eth::Bytes> outputs;
    uint8_t code;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {{}, 1, "c786706164646564"},
      {{Bytes({0x01})}, 1, "c80186706164646564"},
      {{eth::Bytes{}}, 0, "c88086706164646564"},
      {{Bytes({0x01})}, 3, ""},  // a timed-out run publishes nothing
  };
  for (const auto& c : cases) {
    auto enc = EncodeConsensusLeaderPublicData({.EqOutputs = c.outputs}, c.code);
    ASSERT_TRUE(enc);
    EXPECT_EQ(eth::HexEncode(*enc), c.hex);
    // Code 3 gave an empty encoding, which the decoder refuses, so there is nothing to read back.
    if (c.code == 3) continue;
    auto dec = DecodeConsensusLeaderPublicData(*enc);
    ASSERT_TRUE(dec) << dec.error().Message();
    EXPECT_EQ(dec->EqOutputs, c.outputs);
  }
}

TEST(LeaderPublicDataTest, MatchesEthersVectors) {
  for (const auto& v : testing::LoadVectors("consensus_encodings.json").at("leaderData").as_array()) {
    ConsensusLeaderPublicData data;
    for (const auto& o : v.at("outputs").as_array()) data.EqOutputs.push_back(Hex(std::string(o.as_string())));
    const auto code = static_cast<uint8_t>(v.at("code").as_int64());
    auto enc = EncodeConsensusLeaderPublicData(data, code);
    ASSERT_TRUE(enc);
    EXPECT_EQ(*enc, testing::HexBytes(v, "encoded"));
    if (code != 3) {
      EXPECT_EQ(DecodeConsensusLeaderPublicData(*enc)->EqOutputs, data.EqOutputs);
    }
  }
}

// Valid input is one list that fills the input exactly, has at least one element and holds only
// strings. For example, c8018670616464 announces a payload of 8 bytes but brings 6, and
// c78670616464656400 has one byte left after its payload of 7.
TEST(LeaderPublicDataTest, DecodeRejectsWhatIsNotOneListOfStrings) {
  struct Case {
    const char* name;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"empty input", ""},
      {"empty list", "c0"},
      {"a string", "8570616464"},
      {"a nested list", "c3c20102"},
      {"trailing bytes", "c78670616464656400"},
      {"truncated", "c8018670616464"},
  };
  for (const auto& c : cases) {
    auto dec = DecodeConsensusLeaderPublicData(Hex(c.hex));
    ASSERT_FALSE(dec) << c.name;
    EXPECT_TRUE(rt::Is(dec.error(), ErrDecodeLeaderPublicData)) << c.name;
    // The error must quote the refused input in hex; for empty input this asks only for the bare
    // "data: ".
    EXPECT_NE(dec.error().Message().find("data: " + c.hex), std::string::npos) << c.name;
  }
}

// The decoder drops the last element by its position without comparing its content, so other
// strings in the closing place pass too. The 70-byte value also takes RLP's long form, used for
// strings above 55 bytes.
TEST(LeaderPublicDataTest, AnySingleElementDecodesToNoOutputs) {
  for (const auto& last : {Bytes({}), Bytes({0x01}), Hex("70616464656400"), eth::Bytes(70, 0xee)}) {
    eth::rlp::ListBuilder b;
    b.String(last);
    auto dec = DecodeConsensusLeaderPublicData(b.Finish());
    ASSERT_TRUE(dec);
    EXPECT_TRUE(dec->EqOutputs.empty());
  }
}

// Builds the messages of one vector set in file order. Value and salt nonce are read as text,
// because a 256-bit number may not fit the int64 used for the message type.
std::vector<bindcommon::IMessagesSubmittedMessage> Messages(const boost::json::value& set) {
  std::vector<bindcommon::IMessagesSubmittedMessage> out;
  for (const auto& m : set.at("messages").as_array()) {
    bindcommon::IMessagesSubmittedMessage msg;
    msg.MessageType = static_cast<uint8_t>(m.at("messageType").as_int64());
    msg.Recipient = *eth::Address::Parse(testing::Str(m, "recipient"));
    msg.Value = eth::U256(testing::Str(m, "value"));
    msg.Data = testing::HexBytes(m, "data");
    msg.OnAcceptance = m.at("onAcceptance").as_bool();
    msg.SaltNonce = eth::U256(testing::Str(m, "saltNonce"));
    out.push_back(std::move(msg));
  }
  return out;
}

TEST(MessagesAndOtherFieldsTest, MatchesEthersVectors) {
  for (const auto& set : testing::LoadVectors("consensus_encodings.json").at("messageSets").as_array()) {
    const auto other = ToHash(testing::HexBytes(set, "otherFieldsHash"));
    auto msgs = Messages(set);
    auto enc = EncodeMessagesAndOtherFields(msgs, other);
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_EQ(*enc, testing::HexBytes(set, "encoded"));
    auto h = HashConsensusMessagesAndOtherFields({.Messages = msgs, .OtherFieldsHash = other});
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, ToHash(testing::HexBytes(set, "hash")));
  }
}

// The encoding is three 32-byte words: the offset of the message array, the other-fields hash, and
// the array length 0. The offset is 64 because two head words precede the array, and big-endian
// order puts that number in byte 31.
TEST(MessagesAndOtherFieldsTest, NoMessagesIsExactly96Bytes) {
  Hash32 other{};
  other.fill(0x42);
  auto enc = EncodeMessagesAndOtherFields({}, other);
  ASSERT_TRUE(enc);
  eth::Bytes want(96, 0);
  want[31] = 64;
  std::copy(other.begin(), other.end(), want.begin() + 32);
  EXPECT_EQ(*enc, want);
  EXPECT_EQ(*HashConsensusMessagesAndOtherFields({.Messages = {}, .OtherFieldsHash = other}), eth::Keccak256(want));
}

TEST(ReceiptHashTest, MatchesEthersVectors) {
  const auto& vectors = testing::LoadVectors("consensus_encodings.json");
  const auto& sets = vectors.at("messageSets").as_array();
  for (const auto& r : vectors.at("receipts").as_array()) {
    // A receipt names its message set by index, so the order of messageSets in the vector file
    // matters.
    const auto& set = sets.at(static_cast<size_t>(r.at("set").as_int64()));
    entities::ConsensusReceipt receipt{
        .Address = *eth::Address::Parse(testing::Str(r, "address")),
        .Salt = eth::U256(testing::Str(r, "salt")),
        .Code = static_cast<uint8_t>(r.at("code").as_int64()),
        .MessagesAndOtherFields = {.Messages = Messages(set),
                                   .OtherFieldsHash = ToHash(testing::HexBytes(set, "otherFieldsHash"))},
    };
    // Checks the vector and not the code: 20 bytes of address, 1 of code, 32 of message hash and
    // 32 of salt make 85.
    ASSERT_EQ(testing::HexBytes(r, "preimage").size(), 85u);
    auto h = HashConsensusReceipt(receipt);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->receiptHash, ToHash(testing::HexBytes(r, "hash")));
    EXPECT_EQ(h->messagesAndOtherFieldsHash, ToHash(testing::HexBytes(r, "messagesAndOtherFieldsHash")));
  }
}

// The preimage by position: bytes 0 to 19 are the zero address, 20 the code, 21 to 52 the message
// hash and 53 to 84 the big-endian salt, so a salt of 1 sets only byte 84. The message hash is
// copied from the result, so this test proves its place, not its value.
TEST(ReceiptHashTest, SaltOneEntersAs31ZerosThenOne) {
  entities::ConsensusReceipt receipt{.Address = {}, .Salt = 1, .Code = 2, .MessagesAndOtherFields = {}};
  auto h = HashConsensusReceipt(receipt);
  ASSERT_TRUE(h);
  eth::Bytes pre(85, 0);
  pre[20] = 2;
  std::copy(h->messagesAndOtherFieldsHash.begin(), h->messagesAndOtherFieldsHash.end(), pre.begin() + 21);
  pre[84] = 1;
  EXPECT_EQ(h->receiptHash, eth::Keccak256(pre));
}

TEST(TxCallDataTest, DecodesByType) {
  auto two = eth::rlp::ListBuilder().String(Bytes({0xca})).String(Bytes({0xe0})).Finish();
  auto three = eth::rlp::ListBuilder().String(Bytes({0xc0, 0xde})).String(Bytes({0xca})).String(Bytes({})).Finish();
  // Has the two elements a call needs, but the second is a list where a string is expected.
  auto nested = eth::rlp::ListBuilder().String(Bytes({0xca})).List(eth::rlp::ListBuilder()).Finish();
  auto trailing = two;
  trailing.push_back(0x00);
  struct Case {
    const char* name;
    TransactionType type;
    eth::Bytes data;
    bool allowRead;
    std::optional<TxCallData> want;
    // Null in the cases that expect a value; the loop continues before it would be dereferenced.
    const rt::Sentinel* err;
    std::string text;
  };
  // The element count must fit the type: two for a call, three for a deploy. allowRead admits only
  // the read-only type, as type 7 is refused even with it set. The bytes 81 ff are a well-formed
  // RLP string, so that case fails for not being a list.
  const std::vector<Case> cases = {
      {"call", TransactionType::kCall, two, false, TxCallData{{}, Bytes({0xca}), Bytes({0xe0})}, nullptr, ""},
      {"deploy", TransactionType::kDeploy, three, false, TxCallData{Bytes({0xc0, 0xde}), Bytes({0xca}), {}}, nullptr, ""},
      {"read allowed", TransactionType::kReadOnlyCall, two, true, TxCallData{{}, Bytes({0xca}), Bytes({0xe0})}, nullptr,
       ""},
      {"deploy with two", TransactionType::kDeploy, two, false, std::nullopt, &ErrTxCallDataDecode, ""},
      {"call with three", TransactionType::kCall, three, false, std::nullopt, &ErrTxCallDataDecode, ""},
      {"nested element", TransactionType::kCall, nested, false, std::nullopt, &ErrTxCallDataDecode, ""},
      {"trailing bytes", TransactionType::kCall, trailing, false, std::nullopt, &ErrTxCallDataDecode, ""},
      {"not a list", TransactionType::kCall, Bytes({0x81, 0xff}), false, std::nullopt, &ErrTxCallDataDecode, ""},
      {"empty", TransactionType::kCall, {}, false, std::nullopt, &ErrTxCallDataDecode, ""},
      {"read refused", TransactionType::kReadOnlyCall, two, false, std::nullopt, &ErrInvalidTransactionType,
       "txType: 2: invalid transaction type"},
      {"unknown type", static_cast<TransactionType>(7), two, true, std::nullopt, &ErrInvalidTransactionType,
       "invalid transaction type: 7"},
  };
  for (const auto& c : cases) {
    auto got = DecodeTxCallData(c.type, c.data, c.allowRead);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->code, c.want->code) << c.name;
      EXPECT_EQ(got->calldata, c.want->calldata) << c.name;
      EXPECT_EQ(got->extra, c.want->extra) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(rt::Is(got.error(), *c.err)) << c.name << ": " << got.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().Message(), c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace tw::encoding
