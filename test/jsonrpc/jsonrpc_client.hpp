#pragma once

// A blocking JSON-RPC 2.0 client over HTTP for tests. Not the node's chain client: it keeps no
// connection state beyond one call and knows nothing of retries.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "internal/platform/rt/error.hpp"

namespace tw::testing {

// A JSON-RPC error object returned by the peer.
struct RpcError : rt::ErrorValue {
  RpcError(int64_t c, std::string m) : code(c), message(std::move(m)) {}
  std::string Message() const override { return "rpc error " + std::to_string(code) + ": " + message; }
  int64_t code;
  std::string message;
};

class JsonRpcClient {
 public:
  explicit JsonRpcClient(std::string url, std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : url_(std::move(url)), timeout_(timeout) {}

  // The call's "result"; an RpcError (see rt::As) when the peer answered with "error".
  rt::Result<boost::json::value> Call(std::string_view method, boost::json::array params = {}) const;

 private:
  std::string url_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tw::testing
