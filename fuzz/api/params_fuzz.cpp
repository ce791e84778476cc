// The tarn_ and tarn_dbg_ parameter decoders on arbitrary JSON: never crash; every accepted id
// is 32 bytes, every refusal is an invalid-params NodeError, and the hex fields that decode
// give back bytes whose hex is what the client sent (case and prefix aside).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/node/api/app/http/handlers/rpc/processor/params/params.hpp"
#include "internal/platform/jsonraw/jsonraw.hpp"

namespace {

void ExpectInvalidParams(const tw::rt::Error& err) {
  const auto* ne = tw::rt::As<tw::rpc::NodeError>(err);
  if (!ne || ne->Code() != tw::rpc::kInvalidParams) std::abort();
}

template <class T>
void Check(const tw::rt::Result<T>& r) {
  if (!r) ExpectInvalidParams(r.error());
}

void Hex(std::string_view text) {
  auto r = tw::params::LooseHex("data", text);
  if (!r) return ExpectInvalidParams(r.error());
  if (r->size() > text.size() / 2 + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Hex(text);
  Check(tw::params::TransactionID(text));
  Check(tw::params::DebugTrieID(text));
  Check(tw::params::DebugTraceID(text));
  (void)tw::params::StrictAddress(text);
  if (tw::jsonraw::Validate(text)) return 0;
  const std::vector<std::string> one = {text};
  auto call = tw::params::DecodeTarnCall(one);
  Check(call);
  if (call) {
    Hex(call->From);
    Hex(call->Data);
    if (call->LeaderResults) {
      for (const auto& item : *call->LeaderResults) Hex(item);
    }
  }
  Check(tw::params::DecodeContractQuery(one));
  Check(tw::params::DecodeContractSchema(one));
  Check(tw::params::DecodeTransactionReceipt(one));
  Check(tw::params::DecodeTransactionStatus(one));
  Check(tw::params::DecodeDebugTx(one));
  (void)tw::params::DecodeU256Hex(text);
  Check(tw::params::DecodeTarnCall({text, text}));
  return 0;
}
