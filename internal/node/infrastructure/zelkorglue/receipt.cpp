/*
 * Builds the consensus receipt of a run from its result. OtherFields chooses the map's keys and
 * the vote code by result kind, and Encode turns the map into bytes. Both public functions go
 * through Encode, so the bytes one returns are those the other hashes. Any error on the way ends
 * the call before a receipt is filled.
 */
#include "internal/node/infrastructure/zelkorglue/receipt.hpp"

#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/node/infrastructure/zelkorglue/manager_client.hpp"
#include "internal/platform/eth/keccak.hpp"

namespace tw::zelkorglue {
namespace {

namespace cd = zelkorcalldata;

// These key names and value types enter the hash of a failed run, so changing one changes its
// receipt. The salt nonce and value are written as integers, not as their big-endian bytes.
cd::Value MessageValue(const trace::SubmittedMessage& m) {
  return cd::Map{{"Data", cd::Value(cd::Bytes(m.Data))},
                 {"MessageType", cd::Value(cd::Integer(static_cast<unsigned>(m.MessageType)))},
                 {"OnAcceptance", cd::Value(m.OnAcceptance)},
                 {"Recipient", cd::Value(m.Recipient)},
                 {"SaltNonce", cd::Value(cd::Integer::FromBigEndian(m.SaltNonce))},
                 {"Value", cd::Value(cd::Integer::FromBigEndian(m.Value))}};
}

// The vote code travels beside the map and not in it, so a disagreement changes the vote but
// leaves the hash as it was.
struct Fields {
  cd::Map map;
  uint8_t code = 0;
};

rt::Result<Fields> OtherFields(const zelkor::VMResult& r) {
  Fields f;
  f.map.emplace("resultCode", cd::Value(cd::Integer(static_cast<unsigned>(r.Kind))));
  // Failed runs keep their messages in the hashed map alone; the receipt's own list stays empty
  // for them.
  auto addError = [&] {
    f.map.emplace("error", cd::Value(cd::Bytes(r.ReturnData)));
    cd::Array messages;
    for (const auto& m : r.Messages) messages.push_back(MessageValue(m));
    f.map.emplace("messages", cd::Value(std::move(messages)));
  };
  switch (r.Kind) {
    case zelkor::kResultSuccess:
      f.map.emplace("storageProof", cd::Value(cd::Bytes(r.StorageProof.begin(), r.StorageProof.end())));
      f.map.emplace("returnData", cd::Value(cd::Bytes(r.ReturnData)));
      f.code = kVoteSuccess;
      break;
    case zelkor::kResultUserError:
      addError();
      f.code = kVoteError;
      break;
    // A time-out is told from other VM errors by the exact text in the return data, so return data
    // that gives no text fails the whole conversion.
    case zelkor::kResultVMError: {
      auto message = zelkor::GetReturnDataMessage(r);
      if (!message) return rt::Wrap("checking if result is a timeout", message.error());
      f.code = *message == "timeout" ? kVoteTimeout : kVoteError;
      addError();
      break;
    }
    default:
      return rt::Wrap("converting receipt", ErrInternalError);
  }
  // A time-out outranks a disagreement. The test is for presence, so a disagreement at call number
  // 0 counts too.
  if (f.code != kVoteTimeout && r.NondetDisagreementCallNo) f.code = kVoteDisagree;
  return f;
}

struct Encoded {
  std::vector<uint8_t> bytes;
  uint8_t code = 0;
};

rt::Result<Encoded> Encode(const zelkor::VMResult& r) {
  auto f = OtherFields(r);
  if (!f) return f.error();
  auto bytes = cd::Encode(cd::Value(std::move(f->map)));
  if (!bytes) return rt::Wrap("encoding calldata", bytes.error());
  return Encoded{std::move(*bytes), f->code};
}

}  // namespace

rt::Result<std::vector<uint8_t>> EncodeOtherFields(const zelkor::VMResult& result) {
  auto e = Encode(result);
  if (!e) return e.error();
  return std::move(e->bytes);
}

rt::Result<entities::ConsensusReceipt> NewConsensusReceiptFromResult(const zelkor::VMResult& result,
                                                                     const eth::Address& address, const eth::U256& salt) {
  auto e = Encode(result);
  if (!e) return e.error();
  entities::ConsensusReceipt receipt;
  receipt.Address = address;
  receipt.Salt = salt;
  receipt.Code = e->code;
  receipt.MessagesAndOtherFields.OtherFieldsHash = eth::Keccak256(e->bytes);
  if (result.Kind == zelkor::kResultSuccess) {
    for (const auto& m : result.Messages) receipt.MessagesAndOtherFields.Messages.push_back(zelkor::ToContractMessage(m));
  }
  return receipt;
}

}  // namespace tw::zelkorglue
