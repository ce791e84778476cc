#pragma once

// JSON-RPC 2.0 clients of the settlement chain. A Caller sends one call or one batch and hands
// back raw JSON results; HTTPClient is the Caller over an HTTP transport.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/httpclient/httpclient.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::ethrpc {

// A result that is JSON null where the call needs a value (an unknown block or receipt).
inline const rt::Sentinel ErrNotFound{"not found"};
inline const rt::Sentinel ErrMissingBatchResponse{"response batch did not contain a response to this call"};
inline const rt::Sentinel ErrClientClosed{"client is closed"};

// An error object answered by the chain; the connection works.
class JsonRpcError final : public rt::ErrorValue {
 public:
  JsonRpcError(int64_t code, std::string message, std::optional<std::string> data, std::string text)
      : code_(code), message_(std::move(message)), data_(std::move(data)), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  int64_t Code() const { return code_; }
  const std::string& ErrorMessage() const { return message_; }
  const std::optional<std::string>& Data() const { return data_; }  // raw JSON

 private:
  int64_t code_;
  std::string message_;
  std::optional<std::string> data_;
  std::string text_;
};

// An error object whose text is the chain's message.
rt::Error NewJsonRpcError(int64_t code, std::string message, std::optional<std::string> data = std::nullopt);
const JsonRpcError* AsJsonRpcError(const rt::Error& err);

// A request that did not reach the endpoint or got no answer from it (the transport's failure,
// or the caller's context ending on the way): "Post \"<scheme://host:port>\": <cause>".
class PostError final : public rt::ErrorValue {
 public:
  PostError(std::string endpoint, rt::Error cause) : endpoint_(std::move(endpoint)), cause_(std::move(cause)) {}
  std::string Message() const override { return "Post \"" + endpoint_ + "\": " + cause_.Message(); }
  std::vector<rt::Error> Unwrap() const override { return {cause_}; }
  const std::string& Endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  rt::Error cause_;
};

// A non-2xx HTTP answer.
class HTTPError final : public rt::ErrorValue {
 public:
  HTTPError(int statusCode, std::string body) : statusCode_(statusCode), body_(std::move(body)) {}
  std::string Message() const override;
  int StatusCode() const { return statusCode_; }
  const std::string& Body() const { return body_; }

 private:
  int statusCode_;
  std::string body_;
};

struct BatchElem {
  std::string method;
  std::vector<std::string> params;  // raw JSON values
  std::string result;               // raw JSON, filled in on success
  rt::Error error;                  // the call's own failure
};

class Caller {
 public:
  virtual ~Caller() = default;
  // The raw "result" of one call; an error answer is a JsonRpcError.
  virtual rt::Result<std::string> CallRaw(const rt::Context& ctx, std::string_view method,
                                          const std::vector<std::string>& params) = 0;
  // One batch: the returned error is the batch's own failure (transport, framing); each
  // element's result or error is filled in otherwise.
  virtual rt::Error BatchCall(const rt::Context& ctx, std::vector<BatchElem>& batch) = 0;
  virtual void Close() {}
};

// The JSON-RPC request text {"jsonrpc":"2.0","id":id,"method":…,"params":[…]}.
std::string EncodeRequest(uint64_t id, std::string_view method, const std::vector<std::string>& params);
// A batch's request text, its calls numbered from firstId in order.
std::string EncodeBatch(uint64_t firstId, const std::vector<BatchElem>& batch);
// Fills in each element's result or error from the answer to EncodeBatch(firstId, batch) (matched
// by id, in any order); the error is the batch's own failure (not JSON-RPC, one error object).
rt::Error DecodeBatch(std::string_view resp, uint64_t firstId, std::vector<BatchElem>& batch);

class HTTPClient final : public Caller {
 public:
  HTTPClient(std::string url, std::shared_ptr<httpclient::RoundTripper> transport);
  rt::Result<std::string> CallRaw(const rt::Context& ctx, std::string_view method,
                                  const std::vector<std::string>& params) override;
  rt::Error BatchCall(const rt::Context& ctx, std::vector<BatchElem>& batch) override;
  const std::string& Endpoint() const { return endpoint_; }

 private:
  rt::Result<std::string> Post(const rt::Context& ctx, std::string body);

  std::string url_;
  std::string endpoint_;  // scheme://host:port
  std::shared_ptr<httpclient::RoundTripper> transport_;
  std::atomic<uint64_t> nextId_{0};
};

}  // namespace tw::ethrpc
