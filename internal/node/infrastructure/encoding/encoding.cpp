/*
 * Turns consensus data into exact bytes and hashes, and decodes leader data and call data back.
 * Two formats are in use: RLP lists of strings for leader outputs and call data, where both
 * decoders share one list reader, and ABI encoding for messages, whose hash then feeds the receipt
 * hash. Element order, field widths and the trailing marker all shape the output, so changing any
 * of them changes the bytes or hashes that other parties must reproduce.
 */
#include "internal/node/infrastructure/encoding/encoding.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/platform/eth/abi/codec.hpp"
#include "internal/platform/eth/abi/type.hpp"
#include "internal/platform/eth/abi/value.hpp"
#include "internal/platform/eth/abi/value_int.hpp"
#include "internal/platform/eth/keccak.hpp"
#include "internal/platform/eth/rlp.hpp"
#include "internal/platform/eth/uint256.hpp"

namespace tw::encoding {
namespace {

constexpr std::string_view kPadded = "padded";

// (tuple(uint8,address,uint256,bytes,bool,uint256)[] messages, bytes32 otherFieldsHash)
const std::vector<eth::abi::Type>& MessagesTypes() {
  // Built once on first use and then shared; the language makes that initialization thread-safe.
  // The component types, their names and the fields produced by bindcommon::ToAbi have to agree in
  // order.
  static const std::vector<eth::abi::Type> types = [] {
    std::vector<eth::abi::Type> components;
    for (const char* t : {"uint8", "address", "uint256", "bytes", "bool", "uint256"}) {
      components.push_back(*eth::abi::ParseType(t));
    }
    return std::vector<eth::abi::Type>{
        *eth::abi::ParseType("tuple[]", components,
                             {"messageType", "recipient", "value", "data", "onAcceptance", "saltNonce"}),
        *eth::abi::ParseType("bytes32"),
    };
  }();
  return types;
}

// "invalid transaction type: 7", still the sentinel for rt::Is.
class InvalidTypeError final : public rt::ErrorValue {
 public:
  explicit InvalidTypeError(int t) : type_(t) {}
  std::string Message() const override { return fmt::format("{}: {}", ErrInvalidTransactionType.Message(), type_); }
  std::vector<rt::Error> Unwrap() const override { return {ErrInvalidTransactionType}; }

 private:
  int type_;
};

// The strings of exactly one RLP list holding strings only; more than `most` fails.
rt::Result<std::vector<eth::Bytes>> StringList(std::span<const uint8_t> data, size_t most) {
  auto item = eth::rlp::DecodeOne(data);
  if (!item) return item.error();
  auto reader = eth::rlp::ListReader::Open(*item);
  if (!reader) return reader.error();
  std::vector<eth::Bytes> out;
  while (!reader->Done()) {
    // Tested before the next read, so exactly `most` strings are accepted: with a limit of 2, a
    // third element fails before it is copied.
    if (out.size() == most) return rt::Error(eth::rlp::ErrTooManyElements);
    auto s = reader->NextString();
    if (!s) return s.error();
    out.emplace_back(s->begin(), s->end());
  }
  return out;
}

eth::abi::Value Fixed32(const Hash32& h) {
  eth::abi::Fixed f;
  f.word = h;
  return eth::abi::Value(f);
}

}  // namespace

rt::Result<eth::Bytes> EncodeConsensusLeaderPublicData(const entities::ConsensusLeaderPublicData& data, uint8_t code) {
  // Any outputs present are ignored for this code. The empty result is not an RLP list, so
  // DecodeConsensusLeaderPublicData rejects it and callers have to handle code 3 before decoding.
  if (code == 3) return eth::Bytes{};
  eth::rlp::ListBuilder list;
  for (const auto& out : data.EqOutputs) list.String(out);
  // The marker always comes last. Outputs {01} and {02 03} give cb 01 82 02 03 86 70 61 64 64 65
  // 64, where 86 announces the six letters of the marker.
  list.String(std::span(reinterpret_cast<const uint8_t*>(kPadded.data()), kPadded.size()));
  return list.Finish();
}

rt::Result<entities::ConsensusLeaderPublicData> DecodeConsensusLeaderPublicData(std::span<const uint8_t> data) {
  // Adds the whole input in hex to the message and joins the underlying cause to it.
  auto fail = [&](rt::Error cause) {
    return rt::Join(rt::Wrapf(rt::Error(ErrDecodeLeaderPublicData), "data: {}", eth::HexEncode(data)), std::move(cause));
  };
  auto list = StringList(data, SIZE_MAX);
  if (!list) return fail(list.error());
  auto& elements = *list;
  // An empty list has no trailing element to drop: it is not leader data.
  if (elements.empty()) return fail(rt::Error(eth::rlp::ErrTooFewElements));
  // A list of a, b and the marker yields {a, b}; a list holding the marker alone yields no
  // outputs, which is valid.
  elements.pop_back();
  return entities::ConsensusLeaderPublicData{.EqOutputs = std::move(elements)};
}

rt::Result<eth::Bytes> EncodeMessagesAndOtherFields(const std::vector<bindcommon::IMessagesSubmittedMessage>& messages,
                                                    const Hash32& otherFieldsHash) {
  eth::abi::List list;
  list.reserve(messages.size());
  for (const auto& m : messages) list.push_back(bindcommon::ToAbi(m));
  // The values must stand in the same order as MessagesTypes. With no messages the encoding is
  // still 96 bytes: the array offset, the hash and a zero length.
  const std::vector<eth::abi::Value> values{eth::abi::Value(std::move(list)), Fixed32(otherFieldsHash)};
  auto out = eth::abi::Encode(MessagesTypes(), values);
  if (!out) return rt::Wrap("abi pack for messages", out.error());
  return out;
}

rt::Result<Hash32> HashConsensusMessagesAndOtherFields(const entities::ConsensusMessagesAndOtherFields& fields) {
  auto packed = EncodeMessagesAndOtherFields(fields.Messages, fields.OtherFieldsHash);
  if (!packed) return packed.error();
  return eth::Keccak256(*packed);
}

rt::Result<ReceiptHashes> HashConsensusReceipt(const entities::ConsensusReceipt& receipt) {
  auto m = HashConsensusMessagesAndOtherFields(receipt.MessagesAndOtherFields);
  if (!m) return m.error();
  // Fixed widths stand in for separators: address at 0 to 19, code at 20, inner hash at 21 to 52,
  // salt at 53 to 84, which makes 85 bytes.
  std::array<uint8_t, 85> buf{};
  std::copy(receipt.Address.bytes.begin(), receipt.Address.bytes.end(), buf.begin());
  buf[20] = receipt.Code;
  std::copy(m->begin(), m->end(), buf.begin() + 21);
  const auto salt = eth::U256ToBytes(receipt.Salt);
  std::copy(salt.begin(), salt.end(), buf.begin() + 53);
  // The inner hash is returned as well, since it cannot be recovered from the receipt hash.
  return ReceiptHashes{.receiptHash = eth::Keccak256(buf), .messagesAndOtherFieldsHash = *m};
}

rt::Result<TxCallData> DecodeTxCallData(entities::TransactionType txType, std::span<const uint8_t> data,
                                        bool allowRead) {
  // The type alone decides how many strings the list must have. An unknown type or a disallowed
  // read fails before data is looked at, and without ErrTxCallDataDecode.
  size_t want = 0;
  switch (txType) {
    case entities::TransactionType::kCall:
      want = 2;
      break;
    case entities::TransactionType::kDeploy:
      want = 3;
      break;
    case entities::TransactionType::kReadOnlyCall:
      if (!allowRead) return rt::Wrapf(rt::Error(ErrInvalidTransactionType), "txType: {}", static_cast<int>(txType));
      want = 2;
      break;
    default:
      return rt::MakeError<InvalidTypeError>(static_cast<int>(txType));
  }
  auto fail = [](rt::Error cause) { return rt::Join(std::move(cause), rt::Error(ErrTxCallDataDecode)); };
  auto list = StringList(data, want);
  if (!list) return fail(list.error());
  auto& parts = *list;
  // StringList has already refused longer lists, so after this check there are exactly `want`
  // parts and the indexing below stays in range.
  if (parts.size() < want) return fail(rt::Error(eth::rlp::ErrTooFewElements));
  TxCallData out;
  if (want == 3) out.code = std::move(parts[0]);
  // Counting from the end serves both layouts: with two parts calldata is parts[0] and extra
  // parts[1], with three they are parts[1] and parts[2]. For the two-part types code stays empty.
  out.calldata = std::move(parts[want - 2]);
  out.extra = std::move(parts[want - 1]);
  return out;
}

}  // namespace tw::encoding
