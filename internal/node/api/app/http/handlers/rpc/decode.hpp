#pragma once

// The one decoder of JSON-RPC requests, for HTTP bodies and WebSocket messages alike. The text
// is checked by the JSON parser first; parameters are then cut out of it as they were written.
// A text that is no JSON fails as a parse error; JSON that is no request (not an object, or a
// member of the wrong kind) fails with an InvalidRequestError. Decoding rules: "params" absent
// or null is no parameter, an array its elements, an object parameters by name (NamedParams),
// anything else fails; "id" absent is none (a notification), a number, a string or null is
// kept as its JSON text, anything else fails; "jsonrpc" and "method" are texts (null leaves
// them empty); other keys are ignored, the last of duplicate keys counts; the JSON null is an
// empty request.

#include <string>
#include <string_view>
#include <vector>

#include "internal/node/api/app/http/handlers/rpc/records.hpp"

namespace tw::rpc {

// Nesting deeper than this fails to decode.
inline constexpr int kMaxJSONDepth = 64;

// JSON that is no valid request: answered -32600 under its id when the id could be read.
class InvalidRequestError final : public rt::ErrorValue {
 public:
  InvalidRequestError(std::string why, std::optional<RawMessage> id) : why_(std::move(why)), id_(std::move(id)) {}
  std::string Message() const override { return why_; }
  const std::optional<RawMessage>& ID() const { return id_; }

 private:
  std::string why_;
  std::optional<RawMessage> id_;
};

// The answer to a text that failed to decode: -32600 "Invalid Request: <why>" for JSON that is
// no valid request, -32700 "Parse error: <why>" for a text that is no JSON.
Response UndecodedResponse(const rt::Error& err);

// The answer to a valid request whose parameters came by name, which no method of the node
// takes (they all take a list): -32602 under its id.
Response NamedParamsResponse(const Request& req);

// One request from a WebSocket message (or any text).
rt::Result<Request> DecodeRequest(std::string_view text);

// An HTTP body: a single request (or why the JSON is none), a batch (the raw text of each
// element), or no JSON at all.
struct DecodedBody {
  enum class Kind { kSingle, kBatch, kInvalid };
  Kind kind = Kind::kInvalid;
  Request single;
  rt::Error singleInvalid;                 // kSingle: the InvalidRequestError of a JSON value that is no request
  std::vector<std::string_view> elements;  // views into the body
  std::string singleError;                 // why it is no single request (kInvalid: no JSON)
  std::string batchError;                  // why it is no batch (kInvalid: no JSON)
};
DecodedBody DecodeBody(std::string_view body);

// One element of a decoded batch (text already validated by DecodeBody).
rt::Result<Request> DecodeElement(std::string_view element);

}  // namespace tw::rpc
