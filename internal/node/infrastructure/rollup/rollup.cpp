/*
 * Sets up access to the chain: an HTTP JSON-RPC client plus two separately dialled WebSocket
 * connections, joined in one client that can redial each of them. Connect runs the three steps in
 * order and stops at the first failure, wrapping it with the name of the step. The health check at
 * the end is independent of all this and works on whichever client it is given.
 */
#include "internal/node/infrastructure/rollup/rollup.hpp"

namespace tw::rollup {
namespace {

connectOptions Apply(const std::vector<ConnectOption>& options) {
  // The pooled transport is only the default: options run after it in list order, so with two
  // WithTransport options the second wins.
  connectOptions o{NewPooledTransport()};
  for (const auto& opt : options) opt(o);
  return o;
}

}  // namespace

ConnectOption WithTransport(std::shared_ptr<httpclient::RoundTripper> transport) {
  // Copied, not moved out, because one option is applied several times: by the RPC step, by the
  // WebSocket step and again on each WebSocket redial.
  return [t = std::move(transport)](connectOptions& o) { o.transport = t; };
}

std::shared_ptr<httpclient::RoundTripper> NewPooledTransport() { return httpclient::NewPooledTransport({}); }

void Conn::Close() {
  if (wss_) wss_->Close();
}

// ctxLogger_ is built from the member, since the parameter has been moved from by then; logger_
// must therefore stay declared before ctxLogger_.
Rollup::Rollup(logging::LoggerPtr logger, RollupConfig config)
    : logger_(std::move(logger)), ctxLogger_(logging::NewLoggerToCtxLogger(logger_)), config_(std::move(config)) {}

std::shared_ptr<Rollup> NewRollup(logging::LoggerPtr logger, RollupConfig config) {
  return std::make_shared<Rollup>(std::move(logger), std::move(config));
}

rt::Result<std::shared_ptr<ethrpc::EthClient>> Rollup::ConnectZkSyncRPC(const rt::Context& ctx,
                                                                         const std::vector<ConnectOption>& options) const {
  const std::string& url = config_.TarnwellChainRpcURL;
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return rt::Wrap("dial Tarnwell Chain RPC", rt::Errorf("no known transport for URL scheme of {}", httpclient::RedactURL(url)));
  }
  auto o = Apply(options);
  auto client = std::make_shared<ethrpc::EthClient>(std::make_shared<ethrpc::HTTPClient>(url, o.transport));
  ctxLogger_->Debug(ctx, "Tarnwell Chain RPC client connected", "url", httpclient::RedactURL(url));
  return client;
}

rt::Result<std::shared_ptr<WSChainClient>> Rollup::ConnectZkSyncWebSocket(const rt::Context& ctx,
                                                                           const std::vector<ConnectOption>& options) const {
  (void)Apply(options);  // the WebSocket dialer has its own transport
  const std::string& url = config_.TarnwellChainWebSocketURL;
  // Dialled without a metrics sink; MuxConn::AdoptMetrics can install one later.
  auto mux = MuxConn::Dial(ctx, url, ctxLogger_, nullptr, config_.Provider, config_.mux);
  if (!mux) return rt::Wrap("dial Tarnwell Chain WebSocket", mux.error());
  ctxLogger_->Info(ctx, "Tarnwell Chain WebSocket client connected", "url", httpclient::RedactURL(url));
  return std::make_shared<WSChainClient>(*mux);
}

rt::Result<std::shared_ptr<MuxConn>> Rollup::ConnectZkSyncWebSocketMux(const rt::Context& ctx,
                                                                        std::shared_ptr<WSSMetrics> metrics) const {
  const std::string& url = config_.TarnwellChainWebSocketURL;
  auto mux = MuxConn::Dial(ctx, url, ctxLogger_, std::move(metrics), config_.Provider, config_.mux);
  if (!mux) return rt::Wrap("dial Tarnwell Chain WebSocket mux", mux.error());
  ctxLogger_->Info(ctx, "Tarnwell Chain WebSocket mux connected", "url", httpclient::RedactURL(url));
  return *mux;
}

rt::Result<std::shared_ptr<Conn>> Rollup::Connect(const rt::Context& ctx, const std::vector<ConnectOption>& options) const {
  auto rpc = ConnectZkSyncRPC(ctx, options);
  if (!rpc) return rt::Wrap("connect zkSync RPC", rpc.error());
  auto ws = ConnectZkSyncWebSocket(ctx, options);
  if (!ws) return rt::Wrap("connect zkSync WebSocket", ws.error());
  auto mux = ConnectZkSyncWebSocketMux(ctx, nullptr);
  // The first WebSocket is already open at this point, so it is closed explicitly before the error
  // is returned.
  if (!mux) {
    (*ws)->Close();
    return rt::Wrap("connect zkSync WebSocket mux", mux.error());
  }
  // The redial functions outlive this call; they keep a copy of the connector.
  auto self = std::make_shared<Rollup>(*this);
  // options is the caller's reference, so the lambda must hold its own copy to be usable after
  // Connect returns.
  DialFunc redial = [self, options](const rt::Context& c) { return self->ConnectZkSyncWebSocket(c, options); };
  // The sink comes from whoever redials, so a replacement connection can count from its dial,
  // unlike the first one, which was given none.
  muxDialFunc muxRedial = [self](const rt::Context& c, std::shared_ptr<WSSMetrics> m) {
    return self->ConnectZkSyncWebSocketMux(c, std::move(m));
  };
  auto wss = NewWSSClient(*ws, *mux, config_.TarnwellChainWebSocketURL, std::move(redial), std::move(muxRedial), logger_,
                          config_.Provider, config_.wss);
  return std::make_shared<Conn>(*rpc, std::move(wss));
}

rt::Error CheckEthereumConnection(const rt::Context& ctx, const ethrpc::EthClient* client, logging::Logger& logger) {
  if (!client) return rt::New("client is nil");
  auto n = client->BlockNumber(ctx);
  if (!n) {
    logger.Error("checkEthereumConnection - error getting block number", "error", n.error());
    return rt::Wrap("failed to get block number", n.error());
  }
  // Height 0 counts as an empty answer, so a chain holding only its genesis block fails the check,
  // while height 1 passes.
  if (*n == 0) {
    logger.Error("checkEthereumConnection - empty block number response");
    return rt::New("empty block number response");
  }
  logger.Debug("Ethereum connection healthy", "blockNumber", *n);
  return {};
}

}  // namespace tw::rollup
