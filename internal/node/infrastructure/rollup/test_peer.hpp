/*
 * Builds and takes apart the JSON-RPC text a scripted peer exchanges with a client, and records
 * the metrics that client reports. A test parses a request with ParseReq and passes its id to
 * Result or ErrorReply, so the reply matches the request.
 */
#pragma once

// Small helpers for scripting the fake chain's WebSocket side in this folder's tests.

#include <string>

#include <boost/json.hpp>

#include "test/support/support.hpp"

namespace tw::rollup::testing {

struct Req {
  std::string id;  // raw JSON
  std::string method;
  boost::json::array params;
};

inline Req ParseReq(const std::string& msg) {
  auto v = boost::json::parse(msg).as_object();
  Req r;
  r.id = boost::json::serialize(v["id"]);
  r.method = std::string(v["method"].as_string());
  // Without an array under "params", the request keeps an empty params list.
  if (v["params"].is_array()) r.params = v["params"].as_array();
  return r;
}

// raw is pasted in unquoted: id 7 and raw true give {"jsonrpc":"2.0","id":7,"result":true}, so a
// string result must bring its own quotes.
inline std::string Result(const std::string& id, const std::string& raw) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + raw + "}";
}

inline std::string ErrorReply(const std::string& id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + "\"}}";
}

inline std::string Notification(const std::string& subRaw, const std::string& resultRaw) {
  return R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":)" + subRaw + R"(,"result":)" + resultRaw + "}}";
}

// The number 0x3e8 is block 1000.
inline constexpr const char* kHeader =
    R"({"hash":"0x0000000000000000000000000000000000000000000000000000000000000aaa","parentHash":"0x0000000000000000000000000000000000000000000000000000000000000001","number":"0x3e8","gasLimit":"0x1","timestamp":"0x2","l1BatchNumber":"0x1"})";

class RecordingWSSMetrics final : public WSSMetrics {
 public:
  testsupport::MetricsRecorder rec;
  void IncrementCounter(const std::string& n, const Labels& l) override { rec.Add(n, 1, l); }
  void SetGauge(const std::string& n, double v, const Labels& l) override { rec.Set(n, v, l); }
};

}  // namespace tw::rollup::testing
