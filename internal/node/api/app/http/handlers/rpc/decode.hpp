#pragma once

// The one decoder of JSON-RPC requests, for HTTP bodies and WebSocket messages alike. The text
// is checked by the JSON parser first; parameters are then cut out of it as they were written.
// Decoding rules: "params" absent or null is no parameter, any other non-array fails; "id"
// absent is none (a notification), a number, a string or null is kept as its JSON text,
// anything else fails; "jsonrpc" and
// "method" are texts (null leaves them empty); other keys are ignored, the last of duplicate
// keys counts; the JSON null is an empty request.

#include <string>
#include <string_view>
#include <vector>

#include "internal/node/api/app/http/handlers/rpc/records.hpp"

namespace tw::rpc {

// Nesting deeper than this fails to decode.
inline constexpr int kMaxJSONDepth = 64;

// One request from a WebSocket message (or any text).
rt::Result<Request> DecodeRequest(std::string_view text);

// An HTTP body: a single request, a batch (the raw text of each element), or neither.
struct DecodedBody {
  enum class Kind { kSingle, kBatch, kInvalid };
  Kind kind = Kind::kInvalid;
  Request single;
  std::vector<std::string_view> elements;  // views into the body
  std::string singleError;                 // why it is no single request (kInvalid)
  std::string batchError;                  // why it is no batch (kInvalid)
};
DecodedBody DecodeBody(std::string_view body);

// One element of a decoded batch (text already validated by DecodeBody).
rt::Result<Request> DecodeElement(std::string_view element);

}  // namespace tw::rpc
