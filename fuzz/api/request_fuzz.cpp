// The JSON-RPC request decoder on arbitrary bytes, as an HTTP body and as a WebSocket message:
// never crashes, and every value it keeps as text (each parameter, the id, also the id of what it
// refuses) is itself valid JSON, so an answer or a relayed call built from it is too.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/node/api/app/http/handlers/rpc/decode.hpp"
#include "internal/platform/jsonraw/jsonraw.hpp"

namespace {

void CheckRequest(const tw::rpc::Request& req) {
  for (const auto& p : req.Params) {
    if (tw::jsonraw::Validate(p)) std::abort();
  }
  tw::rpc::Response r;
  r.Result = req.Params.empty() ? "null" : req.Params.front();
  r.ID = req.ID;
  if (tw::jsonraw::Validate(tw::rpc::EncodeResponse(r))) std::abort();
  r.Error.emplace(-32600, req.Method + req.JSONRPC);
  if (tw::jsonraw::Validate(tw::rpc::EncodeResponse(r))) std::abort();
}

// The answer to what failed to decode (its id, when one was read, included).
void CheckUndecoded(const tw::rt::Error& err) {
  if (tw::jsonraw::Validate(tw::rpc::EncodeResponse(tw::rpc::UndecodedResponse(err)))) std::abort();
}

template <typename R>
void Check(const R& req) {
  if (req) {
    CheckRequest(*req);
  } else {
    CheckUndecoded(req.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = tw::rpc::DecodeBody(text);
  if (body.kind == tw::rpc::DecodedBody::Kind::kSingle) {
    if (body.singleInvalid) {
      CheckUndecoded(body.singleInvalid);
    } else {
      CheckRequest(body.single);
    }
  }
  for (std::string_view element : body.elements) {
    if (tw::jsonraw::Validate(element)) std::abort();
    Check(tw::rpc::DecodeElement(element));
  }
  Check(tw::rpc::DecodeRequest(text));
  return 0;
}
