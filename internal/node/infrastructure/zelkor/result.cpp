/*
 * Reads and builds execution results whose return data is an encoded map with a "data" entry, and
 * converts submitted messages between their stored and contract forms. The two accessors first
 * check the result's kind, then share ReturnMap, which decodes the bytes and rejects anything
 * without that entry, so their later lookup cannot throw. EncodeMessagesArray turns contract
 * messages into ABI bytes.
 */
#include "internal/node/infrastructure/zelkor/result.hpp"

#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/platform/eth/abi/codec.hpp"
#include "internal/platform/eth/abi/type.hpp"

namespace tw::zelkor {
namespace {

namespace cd = zelkorcalldata;

rt::Result<cd::Map> ReturnMap(const VMResult& r) {
  auto v = cd::Decode(r.ReturnData);
  if (!v) return v.error();
  const auto* m = v->Get<cd::Map>();
  if (m == nullptr) return rt::Wrap("not a map", cd::ErrInvalidCalldata);
  if (!m->contains("data")) return rt::Wrapf(cd::ErrInvalidCalldata, "no data {}", v->String());
  return *m;
}

}  // namespace

void SetToTimeout(VMResult& r) {
  r.Kind = kResultVMError;
  // {"data": "timeout"}
  r.ReturnData = {0x0E, 0x04, 0x64, 0x61, 0x74, 0x61, 0x3C, 0x74, 0x69, 0x6D, 0x65, 0x6F, 0x75, 0x74};
}

VMResult TimeoutResult() {
  VMResult r;
  SetToTimeout(r);
  return r;
}

bool IsSuccessful(const VMResult& r) { return r.Kind == kResultSuccess; }

rt::Result<std::vector<uint8_t>> GetReturnContractResult(const VMResult& r) {
  // Kinds 0, 1 and 2 pass, so the data of a user or VM error can be read here too; kind 3 is
  // refused before decoding.
  if (r.Kind > kResultVMError) return rt::Wrap("not a successful VM result", ErrUnreachable);
  auto m = ReturnMap(r);
  if (!m) return m.error();
  return cd::Encode(m->at("data"));
}

rt::Result<std::string> GetReturnDataMessage(const VMResult& r) {
  // Kind 0 is refused as well as kind 3, since a successful result's data is not an error text.
  if (r.Kind != kResultUserError && r.Kind != kResultVMError) return rt::Wrap("not a VM error result", ErrUnreachable);
  auto m = ReturnMap(r);
  if (!m) return m.error();
  const auto* text = m->at("data").Get<std::string>();
  if (text == nullptr) return rt::Wrap("data is not a string", cd::ErrInvalidCalldata);
  return *text;
}

rt::Result<std::vector<uint8_t>> EncodeMessagesArray(const std::vector<consensusdata::IMessagesSubmittedMessage>& messages) {
  // Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
  // The types and the names below pair up by position, so a new field must go at the same place in
  // both.
  static const rt::Result<eth::abi::Type> type = [] {
    std::vector<eth::abi::Type> parts;
    for (const char* t : {"uint8", "address", "uint256", "bytes", "bool", "uint256"}) parts.push_back(*eth::abi::ParseType(t));
    return eth::abi::ParseType("tuple[]", parts,
                               {"messageType", "recipient", "value", "data", "onAcceptance", "saltNonce"});
  }();
  if (!type) return type.error();
  eth::abi::List list;
  list.reserve(messages.size());
  for (const auto& m : messages) list.push_back(consensusdata::ToAbi(m));
  // The whole list is one argument, so an empty list still encodes as an offset and a zero length,
  // 64 bytes.
  std::vector<eth::abi::Value> args{eth::abi::Value(std::move(list))};
  return eth::abi::Encode(std::span<const eth::abi::Type>(&*type, 1), args);
}

// Value and SaltNonce are byte strings in the stored form and 256-bit integers in the contract
// form; the other fields are copied as they are. FromContractMessage does the reverse, so a new
// field belongs in both.
consensusdata::IMessagesSubmittedMessage ToContractMessage(const trace::SubmittedMessage& m) {
  return consensusdata::IMessagesSubmittedMessage{
      .MessageType = m.MessageType,
      .Recipient = m.Recipient,
      .Value = eth::U256FromBytes(m.Value),
      .Data = m.Data,
      .OnAcceptance = m.OnAcceptance,
      .SaltNonce = eth::U256FromBytes(m.SaltNonce),
  };
}

trace::SubmittedMessage FromContractMessage(const consensusdata::IMessagesSubmittedMessage& m) {
  return trace::SubmittedMessage{
      .MessageType = m.MessageType,
      .Recipient = m.Recipient,
      .Value = eth::U256ToBytes(m.Value),
      .Data = m.Data,
      .OnAcceptance = m.OnAcceptance,
      .SaltNonce = eth::U256ToBytes(m.SaltNonce),
  };
}

}  // namespace tw::zelkor
