#pragma once

// JSON-RPC answers for a FakeServer: each method is answered with a scripted member text
// (`"result":…` or `"error":{…}`) written into the reply as it is, so a test controls every
// byte; methods without a script get no answer in a batch (a missing reply).
//
//   fakechain::RpcScript script;
//   script.Set("eth_blockNumber", R"("result":"0x10")");
//   fake->OnHttp([&](const std::string& body) { return script.Answer(body); });

#include <map>
#include <mutex>
#include <string>

#include "test/fakechain/fake_server.hpp"

namespace tw::fakechain {

class RpcScript {
 public:
  void Set(std::string method, std::string member);
  // Answers one call or a batch of calls; a body that is no JSON-RPC request gets 400.
  HttpReply Answer(const std::string& body);
  // The last request body answered.
  std::string LastBody() const;
  // The methods received, in order.
  std::vector<std::string> Methods() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> members_;
  std::string lastBody_;
  std::vector<std::string> methods_;
};

}  // namespace tw::fakechain
