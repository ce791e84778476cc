#pragma once

// The node's JSON-RPC front as the app builder wires it (processor, HTTP and WebSocket
// handlers on one RPC listener, eth/zks subscriptions through the chain's WebSocket client),
// over a given chain client and scripted local handlers, serving on a free loopback port.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/node/api/app/http/handlers/rpc/processor/testing/fakes.hpp"
#include "internal/node/api/app/http/handlers/rpc/wsprotocol/handler.hpp"
#include "internal/node/infrastructure/server/servers.hpp"
#include "internal/node/infrastructure/zksync/zksync.hpp"
#include "internal/platform/http/testing/serve.hpp"

namespace tw::app::testing {

struct RelayNodeSettings {
  std::vector<std::string> whitelist{};
  int rateLimitMaxEntries = 0;  // 0: the default
  config::WebSocketConfig ws{};  // Enabled is set
  server::HTTPSettings http{};
  // The chain's HTTP endpoint for relaying without a task waiting on each call (a merging
  // relay); empty: through the chain client's blocking calls.
  std::string relayURL{};
  processor::MergingRelaySettings relay{};
  // Adds routes of the caller's before the JSON-RPC ones.
  std::function<void(server::EchoServer&)> extraRoutes{};
  // false: POST / as an ordinary route, run on the handler pool (for comparisons).
  bool quickRoute = true;
};

class RelayNode {
 public:
  static rt::Result<std::unique_ptr<RelayNode>> Start(const logging::LoggerPtr& logger, std::shared_ptr<zksync::ZkSync> chain,
                                                      RelayNodeSettings settings = {});
  ~RelayNode();

  std::string HttpURL() const { return "http://" + serving_->Addr() + "/"; }
  std::string WsURL() const { return "ws://" + serving_->Addr() + "/"; }
  const std::string& Addr() const { return serving_->Addr(); }

  std::shared_ptr<processor::testing::FakeTarnwellHandler> tarn = std::make_shared<processor::testing::FakeTarnwellHandler>();
  std::shared_ptr<processor::Provider> processor;
  std::shared_ptr<wsprotocol::RequestHandler> ws;

 private:
  RelayNode() = default;
  std::shared_ptr<server::EchoServerProvider> server_;
  std::unique_ptr<http::testing::Serving> serving_;
};

}  // namespace tw::app::testing
