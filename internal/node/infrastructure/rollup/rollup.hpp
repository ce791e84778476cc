#pragma once

// The chain connector: turns the settlement-chain settings into live connections. Connect
// gives the node's one bundle (Conn): an HTTP chain client for ordinary calls and the
// health-probed WebSocket client that also owns the subscription multiplexer.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/node/infrastructure/rollup/wss_client.hpp"
#include "internal/platform/eth/rpc/eth_client.hpp"
#include "internal/platform/httpclient/httpclient.hpp"

namespace tw::rollup {

struct RollupConfig {
  std::string TarnwellChainRpcURL;
  std::string TarnwellChainWebSocketURL;
  std::string Provider;
  // Periods and limits of the WebSocket side; tests shorten them.
  MuxSettings mux;
  WSSSettings wss;
};

struct connectOptions {
  std::shared_ptr<httpclient::RoundTripper> transport;
};
using ConnectOption = std::function<void(connectOptions&)>;
ConnectOption WithTransport(std::shared_ptr<httpclient::RoundTripper> transport);

// The default transport: a pooled transport of its own for every dialling call.
std::shared_ptr<httpclient::RoundTripper> NewPooledTransport();

using WSSClientPtr = std::shared_ptr<WSSClient>;

class Conn {
 public:
  Conn(std::shared_ptr<ethrpc::EthClient> rpc, WSSClientPtr wss) : rpc_(std::move(rpc)), wss_(std::move(wss)) {}
  const std::shared_ptr<ethrpc::EthClient>& RPCClient() const { return rpc_; }
  const WSSClientPtr& WSSClient() const { return wss_; }
  void Close();

 private:
  std::shared_ptr<ethrpc::EthClient> rpc_;
  WSSClientPtr wss_;
};

class Rollup {
 public:
  Rollup(logging::LoggerPtr logger, RollupConfig config);

  rt::Result<std::shared_ptr<Conn>> Connect(const rt::Context& ctx, const std::vector<ConnectOption>& options = {}) const;
  rt::Result<std::shared_ptr<ethrpc::EthClient>> ConnectZkSyncRPC(const rt::Context& ctx,
                                                                   const std::vector<ConnectOption>& options = {}) const;
  rt::Result<std::shared_ptr<WSChainClient>> ConnectZkSyncWebSocket(const rt::Context& ctx,
                                                                    const std::vector<ConnectOption>& options = {}) const;
  rt::Result<std::shared_ptr<MuxConn>> ConnectZkSyncWebSocketMux(const rt::Context& ctx, std::shared_ptr<WSSMetrics> metrics) const;

 private:
  logging::LoggerPtr logger_;
  logging::CtxLoggerPtr ctxLogger_;
  RollupConfig config_;
};

std::shared_ptr<Rollup> NewRollup(logging::LoggerPtr logger, RollupConfig config);

// The doctor's connection check: eth_blockNumber must answer with a block above 0.
rt::Error CheckEthereumConnection(const rt::Context& ctx, const ethrpc::EthClient* client, logging::Logger& logger);

}  // namespace tw::rollup
