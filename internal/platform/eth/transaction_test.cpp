/*
 * Checks signing, encoding, decoding and sender recovery against the reference vectors that V()
 * supplies. FromFields rebuilds the unsigned transaction from a vector's JSON fields, and the main
 * test carries it through every stage, comparing each result with the recorded one. The other
 * tests start from a good vector and change one thing, such as the chain id, the S value or a
 * single RLP item, so that the expected error has one cause. They depend on the vectors' names and
 * on the position of each field in the RLP list.
 */
#include "internal/platform/eth/transaction.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/platform/eth/rlp.hpp"
#include "internal/platform/eth/vectors_test.hpp"

namespace tw::eth {
namespace {

// The first key in the vectors signs all the reference transactions; substr(2) drops its 0x.
PrivateKey VectorKey() { return *PrivateKey::FromHex(testing::Str(V().at("keys").as_array()[0], "privateKey").substr(2)); }

// A missing field reads as 0, the default in Transaction, so a vector lists only the fields its
// type has.
U256 Quantity(const boost::json::object& f, std::string_view key) {
  auto it = f.find(key);
  return it == f.end() ? U256(0) : *ParseU256Hex(std::string_view(it->value().as_string()));
}

// The unsigned transaction described by a vector's fields, and its chain id.
std::pair<Transaction, U256> FromFields(const boost::json::object& f) {
  Transaction tx;
  tx.type = static_cast<TxType>(static_cast<uint8_t>(Quantity(f, "type")));
  U256 chainId = Quantity(f, "chainId");
  // An unsigned legacy transaction keeps chain id 0. Its real one travels in the returned pair and
  // is set by WithSignature; setting it here as well would hide a failure to do so.
  if (tx.type != TxType::kLegacy) tx.chainId = chainId;
  tx.nonce = static_cast<uint64_t>(Quantity(f, "nonce"));
  tx.gasPrice = Quantity(f, "gasPrice");
  tx.gasTipCap = Quantity(f, "maxPriorityFeePerGas");
  tx.gasFeeCap = Quantity(f, "maxFeePerGas");
  tx.gas = static_cast<uint64_t>(Quantity(f, "gasLimit"));
  // A JSON null leaves the recipient absent, which means contract creation.
  if (f.at("to").is_string()) tx.to = *Address::Parse(std::string_view(f.at("to").as_string()));
  tx.value = Quantity(f, "value");
  tx.data = *HexDecode(std::string_view(f.at("data").as_string()));
  if (auto it = f.find("accessList"); it != f.end()) {
    for (const auto& t : it->value().as_array()) {
      AccessTuple at;
      at.address = *Address::Parse(std::string_view(t.at("address").as_string()));
      for (const auto& k : t.at("storageKeys").as_array()) at.storageKeys.push_back(*Hash::Parse(std::string_view(k.as_string())));
      tx.accessList.push_back(std::move(at));
    }
  }
  tx.blobFeeCap = Quantity(f, "maxFeePerBlobGas");
  if (auto it = f.find("blobVersionedHashes"); it != f.end()) {
    for (const auto& h : it->value().as_array()) tx.blobHashes.push_back(*Hash::Parse(std::string_view(h.as_string())));
  }
  return {tx, chainId};
}

TEST(TransactionTest, MatchesReferenceTransactions) {
  PrivateKey key = VectorKey();
  for (const auto& c : V().at("transactions").as_array()) {
    SCOPED_TRACE(testing::Str(c, "name"));
    auto [tx, chainId] = FromFields(c.at("fields").as_object());
    // Compared before signing, so a wrong field order shows here and not merely as a wrong
    // signature.
    EXPECT_EQ(SigningHash(tx, chainId).Hex(), testing::Str(c, "signingHash"));

    auto signedTx = SignTransaction(tx, chainId, key);
    ASSERT_TRUE(signedTx) << signedTx.error().Message();
    Bytes raw = EncodeTransaction(*signedTx);
    EXPECT_EQ(HexEncode0x(raw), testing::Str(c, "raw"));
    EXPECT_EQ(TransactionHash(*signedTx).Hex(), testing::Str(c, "hash"));

    // Decodes the recorded bytes rather than the ones just encoded, so an error made in both
    // directions cannot cancel itself out.
    auto decoded = DecodeTransaction(testing::HexBytes(c, "raw"));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(*decoded, *signedTx);
    // Vectors without a chain id must be accepted under whatever chain the signer has; 1 serves as
    // an example.
    auto from = TransactionSender(*decoded, chainId == 0 ? U256(1) : chainId);
    ASSERT_TRUE(from) << from.error().Message();
    EXPECT_EQ(from->Hex(), testing::Str(c, "from"));
  }
}

// Throws for an unknown name, so a renamed vector fails the test at once.
const boost::json::value& VectorNamed(std::string_view name) {
  for (const auto& c : V().at("transactions").as_array()) {
    if (testing::Str(c, "name") == name) return c;
  }
  throw std::runtime_error("no vector " + std::string(name));
}

TEST(TransactionTest, SignerChecksChainId) {
  auto [tx, chainId] = FromFields(VectorNamed("dynamic-fee").at("fields").as_object());
  Signature sig = SignHash(SigningHash(tx, chainId).bytes, VectorKey());
  // The signature fits chainId, but the refusal comes from comparing the transaction's own chain
  // id with chainId + 1, before the signature matters.
  auto wrong = WithSignature(tx, chainId + 1, sig);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(rt::Is(wrong.error(), ErrInvalidChainId));

  Transaction unset = tx;
  unset.chainId = 0;  // takes the signer's chain id
  auto ok = WithSignature(unset, chainId, sig);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->chainId, chainId);

  auto decoded = DecodeTransaction(testing::HexBytes(VectorNamed("legacy-eip155"), "raw"));
  ASSERT_TRUE(decoded);
  // The legacy transaction's chain id was derived from its V while decoding; it is not 5.
  EXPECT_TRUE(rt::Is(TransactionSender(*decoded, 5).error(), ErrInvalidChainId));
}

TEST(TransactionTest, SenderRejectsHighS) {
  auto decoded = DecodeTransaction(testing::HexBytes(VectorNamed("dynamic-fee"), "raw"));
  ASSERT_TRUE(decoded);
  // (r, n - s) with the other parity is the same signature in its malleable form.
  const U256 n = *ParseU256Hex("0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  Transaction high = *decoded;
  high.s = n - decoded->s;
  // The parity must flip along with S. Otherwise the pair would not be the equivalent signature,
  // and the test would no longer show that the low-S rule alone refuses it.
  high.v = 1 - decoded->v;
  auto from = TransactionSender(high, decoded->chainId);
  ASSERT_FALSE(from);
  EXPECT_TRUE(rt::Is(from.error(), ErrInvalidTxSignature));
}

TEST(TransactionTest, DecoderRejectsMalformedRawTransactions) {
  // Every strict prefix of every reference transaction is an error, never a crash.
  for (const auto& c : V().at("transactions").as_array()) {
    Bytes raw = testing::HexBytes(c, "raw");
    // Length 0 reaches the check for empty input; length 1 of a typed transaction leaves a type
    // byte with no payload.
    for (size_t len = 0; len < raw.size(); ++len) {
      EXPECT_FALSE(DecodeTransaction(std::span<const uint8_t>(raw).first(len))) << testing::Str(c, "name") << " " << len;
    }
    // One byte too many must fail as well, or two different inputs would decode to the same
    // transaction.
    Bytes trailing = raw;
    trailing.push_back(0);
    EXPECT_FALSE(DecodeTransaction(trailing));
  }

  Bytes dyn = testing::HexBytes(VectorNamed("dynamic-fee"), "raw");
  auto body = rlp::DecodeValue(std::span<const uint8_t>(dyn).subspan(1));
  ASSERT_TRUE(body);
  // Encoding the changed value anew gives correct RLP lengths, so the decoder meets the intended
  // fault and not a broken list header.
  auto reencode = [](uint8_t type, const rlp::Value& v) {
    Bytes out = {type};
    Bytes enc = rlp::EncodeValue(v);
    out.insert(out.end(), enc.begin(), enc.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes raw;
    const rt::Sentinel* want;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown type", reencode(0x05, *body), &ErrTxTypeNotSupported});
  // 0x83 announces a string of three bytes and three follow, so the item is complete and only its
  // kind is wrong.
  cases.push_back({"string where a list belongs", Bytes{0x02, 0x83, 1, 2, 3}, &ErrInvalidTxEncoding});
  cases.push_back({"prefix byte 0x80", Bytes{0x80}, &ErrInvalidTxEncoding});
  {
    rlp::Value v = *body;
    v.items.pop_back();
    cases.push_back({"missing s", reencode(0x02, v), &ErrInvalidTxEncoding});
  }
  {
    rlp::Value v = *body;
    // The payload has twelve items; this thirteenth is caught when Signature checks for the end of
    // the list.
    v.items.push_back({rlp::Kind::kString, {1}, {}});
    cases.push_back({"extra field", reencode(0x02, v), &ErrInvalidTxEncoding});
  }
  {
    rlp::Value v = *body;
    // Items count from 0: chain id, nonce, tip, fee cap, gas, recipient, value, data, access list,
    // then y parity at 9, r and s.
    v.items[9].bytes = {2};
    cases.push_back({"y parity 2", reencode(0x02, v), &ErrInvalidTxSignature});
  }
  {
    rlp::Value v = *body;
    v.items[5].bytes.resize(19);
    cases.push_back({"19-byte recipient", reencode(0x02, v), &ErrInvalidTxEncoding});
  }
  {
    rlp::Value v = *body;
    // The value is still 1, but RLP integers must use the shortest form.
    v.items[1].bytes = {0, 1};
    cases.push_back({"nonce with a leading zero", reencode(0x02, v), &ErrInvalidTxEncoding});
  }
  {
    rlp::Value v = *body;
    // Nine bytes are 72 bits, more than the 64 of the nonce.
    v.items[1].bytes = Bytes(9, 1);
    cases.push_back({"nonce above 64 bits", reencode(0x02, v), &ErrInvalidTxEncoding});
  }
  {
    rlp::Value v = *body;
    // An access list with one tuple that holds just a 20-byte address; the key list may be empty
    // but not missing.
    v.items[8] = {rlp::Kind::kList, {}, {{rlp::Kind::kList, {}, {{rlp::Kind::kString, Bytes(20, 1), {}}}}}};
    cases.push_back({"access tuple without keys", reencode(0x02, v), &ErrInvalidTxEncoding});
  }
  {
    Bytes blob = testing::HexBytes(VectorNamed("blob"), "raw");
    auto b = rlp::DecodeValue(std::span<const uint8_t>(blob).subspan(1));
    ASSERT_TRUE(b);
    // The recipient sits at 5 in blob transactions too. Empty is fine for other types but not for
    // this one.
    b->items[5].bytes.clear();
    cases.push_back({"blob transaction creating a contract", reencode(0x03, *b), &ErrInvalidTxEncoding});
  }
  {
    Bytes legacy = testing::HexBytes(VectorNamed("legacy-eip155"), "raw");
    auto l = rlp::DecodeValue(legacy);
    ASSERT_TRUE(l);
    // A legacy list has V at 6, after nonce, gas price, gas, recipient, value and data. 30 lies in
    // the gap between 28 and 35.
    l->items[6].bytes = {30};
    cases.push_back({"legacy v 30", rlp::EncodeValue(*l), &ErrInvalidTxSignature});
  }
  for (const auto& c : cases) {
    auto tx = DecodeTransaction(c.raw);
    ASSERT_FALSE(tx) << c.name;
    EXPECT_TRUE(rt::Is(tx.error(), *c.want)) << c.name << ": " << tx.error().Message();
  }
}

}  // namespace
}  // namespace tw::eth
