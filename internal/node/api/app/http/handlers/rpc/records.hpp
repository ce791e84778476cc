#pragma once

// The JSON-RPC 2.0 records every transport of the node shares: one call as received, one
// answer, the error object, the client address that travels with a call, and the error codes.
//
// Values that the node passes on without looking into (parameters, results, error data) are
// kept as the JSON text they arrived as, so a relayed number is never rounded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::rpc {

// JSON text of one value, already validated.
using RawMessage = std::string;

using ErrorCode = int64_t;

inline constexpr ErrorCode kParseError = -32700;
inline constexpr ErrorCode kInvalidRequest = -32600;
inline constexpr ErrorCode kMethodNotFound = -32601;
inline constexpr ErrorCode kInvalidParams = -32602;
inline constexpr ErrorCode kInternalError = -32603;
inline constexpr ErrorCode kServerError = -32000;
inline constexpr ErrorCode kNotFound = -32001;
inline constexpr ErrorCode kMethodNotSupported = -32004;
inline constexpr ErrorCode kRateLimitExceeded = -32005;

// One call. Params holds each positional parameter as received; ID the "id" as sent (a JSON
// number or string, or null), answered back byte for byte. A call without "id" is a
// notification: it runs, but nothing answers it. NamedParams: "params" was an object
// (parameters by name; Params is then empty).
struct Request {
  std::string JSONRPC;
  std::string Method;
  std::vector<RawMessage> Params;
  std::optional<RawMessage> ID;
  bool NamedParams = false;
};

inline bool IsNotification(const Request& r) { return !r.ID; }

// A JSON-RPC error object; also an error value that handlers return (possibly wrapped) to
// choose the answer.
class NodeError final : public rt::ErrorValue {
 public:
  NodeError(ErrorCode code, std::string message, std::optional<RawMessage> data = std::nullopt)
      : code_(code), message_(std::move(message)), data_(std::move(data)) {}
  // "code: <code>, message: <message>, data: <data or <nil>>"
  std::string Message() const override;
  ErrorCode Code() const { return code_; }
  const std::string& Text() const { return message_; }
  const std::optional<RawMessage>& Data() const { return data_; }

 private:
  ErrorCode code_;
  std::string message_;
  std::optional<RawMessage> data_;
};

rt::Error NewNodeError(ErrorCode code, std::string message, std::optional<RawMessage> data = std::nullopt);

struct Response {
  std::string JSONRPC = "2.0";
  RawMessage Result = "null";  // written only when there is no error
  std::optional<NodeError> Error;
  std::optional<RawMessage> ID;  // the request's, as sent; none: written as null
};

// A response carrying only an error.
Response ErrorResponse(std::optional<RawMessage> id, ErrorCode code, std::string message);

// {"jsonrpc":…,"result":…,"id":…}, or {"jsonrpc":…,"error":{…},"id":…} when the error is set:
// keys in that order, never both "result" and "error".
std::string EncodeResponse(const Response& r);
// A JSON array of the responses; "null" when there are none.
std::string EncodeResponses(const std::vector<Response>& rs);
// A JSON string literal of the text.
std::string QuoteJSON(std::string_view text);

// What a client sent, as the node repeats it in an error message, an answer or a log line:
// utils::Cut, by default at the echo length.
inline constexpr size_t kEchoBytes = 256;
std::string Cut(std::string_view text, size_t max = kEchoBytes);
// The same for a text of which only the beginning is at hand: whole is the length of all of it.
std::string Cut(std::string_view text, size_t max, size_t whole);

// A method the node does not know.
class MethodNotFoundError final : public rt::ErrorValue {
 public:
  explicit MethodNotFoundError(std::string method) : MethodName(std::move(method)) {}
  std::string Message() const override { return "method not found: " + Cut(MethodName); }
  std::string MethodName;
};

// The client's address, for rate limits.
rt::Context WithClientIP(const rt::Context& ctx, std::string ip);
std::optional<std::string> ClientIPFromContext(const rt::Context& ctx);

}  // namespace tw::rpc
