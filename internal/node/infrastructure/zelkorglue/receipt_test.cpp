// The consensus receipt of a run: vote codes, messages, and the hash of the other fields,
// whose encoding must equal what the stand-in's own codec writes for the same run.

#include "internal/node/infrastructure/zelkorglue/receipt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/node/infrastructure/zelkorglue/manager_client.hpp"
#include "internal/platform/eth/keccak.hpp"
#include "test/vectors/vectors.hpp"

namespace tw::zelkorglue {
namespace {

namespace cd = zelkorcalldata;
namespace json = boost::json;

// The result is dereferenced unchecked, so callers must pass values that can be encoded.
std::vector<uint8_t> Enc(const cd::Value& v) { return *cd::Encode(v); }

// Value is big-endian, so setting its last byte makes the amount 9. The fields not set here keep
// their defaults.
trace::SubmittedMessage Message() {
  trace::SubmittedMessage m;
  m.MessageType = 1;
  m.Recipient.bytes.fill(0x30);
  m.Value[31] = 9;
  m.Data = {1, 2};
  return m;
}

// The text is wrapped in a calldata map under "data", where the conversion finds it when it looks
// for "timeout". One message is attached whatever the kind, so a failed run has something that
// must stay out of the receipt's list.
zelkor::VMResult Result(uint8_t kind, std::string data) {
  zelkor::VMResult r;
  r.Kind = kind;
  r.ReturnData = Enc(cd::Map{{"data", cd::Value(std::move(data))}});
  r.StorageProof.fill(0xAB);
  r.Messages = {Message()};
  return r;
}

// Returns the keys in the decoded map's own order, which the expected lists follow. Input that
// does not decode fails the test and gives an empty list, so the caller can carry on.
std::vector<std::string> Keys(const std::vector<uint8_t>& encoded) {
  std::vector<std::string> out;
  auto v = cd::Decode(encoded);
  EXPECT_TRUE(v);
  if (!v) return out;
  for (const auto& [k, _] : *v->Get<cd::Map>()) out.push_back(k);
  return out;
}

TEST(ReceiptTest, CodesMessagesAndHashedFields) {
  struct Case {
    std::string name;
    zelkor::VMResult result;
    std::optional<uint32_t> disagreement;
    uint8_t code;
    size_t messages;
    std::vector<std::string> keys;
  };
  // The kind decides the keys and the message count, and a disagreement changes at most the code.
  // Call number 0 is among the cases because it must count as a disagreement and not as an absent
  // one. A success with a disagreement still carries its message.
  std::vector<Case> cases = {
      {"success with one message", Result(0, "ok"), std::nullopt, kVoteSuccess, 1,
       {"resultCode", "returnData", "storageProof"}},
      {"user error", Result(1, "nope"), std::nullopt, kVoteError, 0, {"error", "messages", "resultCode"}},
      {"VM error", Result(2, "broken"), std::nullopt, kVoteError, 0, {"error", "messages", "resultCode"}},
      {"time-out stays a time-out despite a disagreement", Result(2, "timeout"), 3, kVoteTimeout, 0,
       {"error", "messages", "resultCode"}},
      {"user error with a disagreement", Result(1, "nope"), 0, kVoteDisagree, 0, {"error", "messages", "resultCode"}},
      {"success with a disagreement", Result(0, "ok"), 1, kVoteDisagree, 1, {"resultCode", "returnData", "storageProof"}},
  };
  eth::Address validator;
  validator.bytes.fill(0x77);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.result.NondetDisagreementCallNo = c.disagreement;
    auto receipt = NewConsensusReceiptFromResult(c.result, validator, 12345);
    ASSERT_TRUE(receipt) << receipt.error().Message();
    EXPECT_EQ(receipt->Code, c.code);
    EXPECT_EQ(receipt->Address, validator);
    EXPECT_EQ(receipt->Salt, 12345);
    ASSERT_EQ(receipt->MessagesAndOtherFields.Messages.size(), c.messages);
    if (c.messages) {
      EXPECT_EQ(receipt->MessagesAndOtherFields.Messages[0], zelkor::ToContractMessage(Message()));
    }
    auto fields = EncodeOtherFields(c.result);
    ASSERT_TRUE(fields);
    EXPECT_EQ(Keys(*fields), c.keys);
    // Ties the two public functions together: the bytes whose keys were just checked are the ones
    // the receipt hashes.
    EXPECT_EQ(receipt->MessagesAndOtherFields.OtherFieldsHash, eth::Keccak256(*fields));
  }
}

// Kind 3 falls to the default branch of the conversion. The wrapping adds the "converting receipt"
// prefix, yet the cause can still be recognised with rt::Is.
TEST(ReceiptTest, InternalErrorMakesNoReceipt) {
  auto receipt = NewConsensusReceiptFromResult(Result(3, "boom"), {}, 0);
  ASSERT_FALSE(receipt);
  EXPECT_TRUE(rt::Is(receipt.error(), ErrInternalError));
  EXPECT_EQ(receipt.error().Message(), "converting receipt: Zelkor internal error");
}

TEST(ReceiptTest, OneByteOfReturnDataChangesOnlyTheHash) {
  auto a = Result(0, "ok");
  auto b = a;
  // The flipped bit may leave the return data undecodable, which does no harm here: for a
  // successful run it is hashed as raw bytes and not read.
  b.ReturnData.back() ^= 1;
  auto ra = NewConsensusReceiptFromResult(a, {}, 1), rb = NewConsensusReceiptFromResult(b, {}, 1);
  ASSERT_TRUE(ra && rb);
  EXPECT_NE(ra->MessagesAndOtherFields.OtherFieldsHash, rb->MessagesAndOtherFields.OtherFieldsHash);
  // With the hashes made equal, comparing the whole receipts shows that no other field differed.
  rb->MessagesAndOtherFields.OtherFieldsHash = ra->MessagesAndOtherFields.OtherFieldsHash;
  EXPECT_EQ(*ra, *rb);
}

TEST(ReceiptTest, OtherFieldsEqualTheStandinsEncoding) {
  const auto& cases = testing::LoadVectors("calldata.json").at("receipts").as_array();
  // Pinning the count keeps an empty or shortened vector file from passing with the loop doing
  // nothing.
  ASSERT_EQ(cases.size(), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Str(c, "name"));
    zelkor::VMResult r;
    r.Kind = static_cast<uint8_t>(c.at("kind").to_number<int>());
    r.ReturnData = testing::HexBytes(c, "return_data");
    auto proof = testing::HexBytes(c, "storage_proof");
    // The proof is copied into a fixed array with no bound of its own, so its length has to be
    // checked first.
    ASSERT_EQ(proof.size(), 32u);
    std::copy(proof.begin(), proof.end(), r.StorageProof.begin());
    for (const auto& m : c.at("messages").as_array()) {
      trace::SubmittedMessage sm;
      sm.MessageType = static_cast<uint8_t>(m.at("message_type").to_number<int>());
      sm.Recipient = *eth::Address::Parse(testing::Str(m, "recipient"));
      // The amounts are text in the vectors and become big-endian bytes here, the form from which
      // the conversion reads integers.
      sm.Value = eth::U256ToBytes(eth::U256(testing::Str(m, "value")));
      sm.Data = testing::HexBytes(m, "data");
      sm.OnAcceptance = m.at("on_acceptance").as_bool();
      sm.SaltNonce = eth::U256ToBytes(eth::U256(testing::Str(m, "salt_nonce")));
      r.Messages.push_back(sm);
    }
    auto fields = EncodeOtherFields(r);
    ASSERT_TRUE(fields) << fields.error().Message();
    EXPECT_EQ(eth::HexEncode(*fields), testing::Str(c, "other_fields"));
    auto receipt = NewConsensusReceiptFromResult(r, {}, 0);
    ASSERT_TRUE(receipt);
    // Hashes the bytes from the vector file and not the ones encoded above, so the receipt is
    // checked against the outside reference as well.
    EXPECT_EQ(receipt->MessagesAndOtherFields.OtherFieldsHash, eth::Keccak256(testing::HexBytes(c, "other_fields")));
  }
}

}  // namespace
}  // namespace tw::zelkorglue
