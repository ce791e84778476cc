#pragma once

// A JSON-RPC proxy for a FakeServer: forwards each call to an upstream chain unless the test's
// intercept answers it, so a test can script what the chain cannot do (a revert at submission,
// a log index that lags) and leave the rest to a real chain.
//
//   fakechain::RpcProxy proxy(anvil->Url());
//   proxy.SetIntercept([](const std::string& method, const std::string&) -> std::optional<std::string> {
//     if (method == "eth_sendRawTransaction") return R"("error":{"code":3,"message":"execution reverted"})";
//     return std::nullopt;
//   });
//   fake->OnHttp([&](const std::string& body) { return proxy.Answer(body); });

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "test/fakechain/fake_server.hpp"

namespace tw::httpclient {
class RoundTripper;
}

namespace tw::fakechain {

class RpcProxy {
 public:
  // Given a call's method and its params (JSON text), the member to answer with (`"result":…`
  // or `"error":{…}`), or none to forward the call.
  using Intercept = std::function<std::optional<std::string>(const std::string& method, const std::string& params)>;

  explicit RpcProxy(std::string upstreamUrl);
  ~RpcProxy();

  void SetIntercept(Intercept intercept);
  // Answers one call or a batch: intercepted calls by the intercept, the others by the upstream.
  HttpReply Answer(const std::string& body);
  // How many calls of the method came in, and how many of those the intercept answered.
  int Calls(const std::string& method) const;
  int Intercepted(const std::string& method) const;

 private:
  std::string upstream_;
  std::shared_ptr<httpclient::RoundTripper> transport_;
  mutable std::mutex mu_;
  Intercept intercept_;
  std::map<std::string, int> calls_;
  std::map<std::string, int> intercepted_;
};

}  // namespace tw::fakechain
