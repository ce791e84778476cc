/*
 * Assembles the ops, JSON-RPC and admin APIs from their dependency records, leaving handler
 * construction to the APIFactories passed in. BuildApp has the longest path: the query handler,
 * the debug handler and a relay client go into one processor, and the HTTP and WebSocket handlers
 * both serve that processor. Components that need closing are handed to ownTasks as soon as they
 * exist. A failing step ends its build at once and its error is returned to the caller.
 */
#include "internal/node/di/builders/api/api.hpp"

#include "internal/node/api/app/http/handlers/rpc/httpprotocol/handler.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/processor.hpp"
#include "internal/node/api/app/http/handlers/rpc/wsprotocol/handler.hpp"
#include "internal/node/api/app/http/handlers/rpc/wsprotocol/upstream.hpp"
#include "internal/node/api/app/http/routes.hpp"
#include "internal/node/infrastructure/rollup/rollup.hpp"
#include "internal/node/infrastructure/zksync/transport.hpp"

namespace tw::builders {
namespace {

inline const rt::Sentinel ErrWSSClientRequired{"WSSClient is required when WebSocket is enabled"};

// A chain client as the processor's relay client: a chain client of its own (relayUpstream),
// or the chain service only where there is no endpoint for one.
template <class Chain>
class relayClient final : public processor::RPCClient {
 public:
  // Both calls are forwarded unchanged, so retries, caps and breaker behaviour are those of the
  // chain object held here. Any type with these two methods fits.
  explicit relayClient(std::shared_ptr<Chain> chain) : chain_(std::move(chain)) {}
  rt::Error BatchCallContext(const rt::Context& ctx, std::vector<ethrpc::BatchElem>& batch) override {
    return chain_->BatchCallContext(ctx, batch);
  }
  rt::Result<std::string> CallContext(const rt::Context& ctx, std::string_view method,
                                      const std::vector<std::string>& params) override {
    return chain_->CallContext(ctx, method, params);
  }

 private:
  std::shared_ptr<Chain> chain_;
};

// What relays clients' calls that wait on a task: not the node's own chain client, whose breaker
// and retries carry the engine's reads and transactions, but a transport of its own over its own
// connections, with one attempt per call, a cap in flight and on answers, and a breaker of its
// own, so that nothing a client sends can open the node's breaker or spend its retries.
rt::Result<std::shared_ptr<processor::RPCClient>> relayUpstream(const rt::Context& ctx, const app::Dependencies& deps) {
  if (deps.RelayURL.empty()) {
    // Without a URL the relay shares the node's chain service, and none of the limits set below
    // apply.
    return std::shared_ptr<processor::RPCClient>(std::make_shared<relayClient<services::zksync::Service>>(deps.ZkSync));
  }
  // Zero and negative settings both take the default of 16.
  const int inFlight = deps.RelayMaxInFlight > 0 ? deps.RelayMaxInFlight : kDefaultRelayMaxInFlight;
  zksync::TransportSettings settings;
  // Keeping as many idle connections as calls may be in flight lets a full burst reuse its
  // connections instead of dialling again.
  settings.pool.maxIdleConns = inFlight;
  settings.pool.maxIdleConnsPerHost = inFlight;
  // The response cap falls back in the same way: 0 gives 32 << 20, which is 33554432 bytes.
  settings.limits = {
      .attempts = 1,
      .maxInFlight = inFlight,
      .maxResponseBytes = static_cast<size_t>(deps.RelayMaxResponseBytes > 0 ? deps.RelayMaxResponseBytes
                                                                             : kDefaultRelayMaxResponseBytes),
  };
  // Clients' failures are theirs: no WARN line of the transport's for them.
  auto transport = zksync::NewTransport(logging::NewNoLogger(), nullptr, "relay", settings);
  rollup::RollupConfig chain;
  chain.TarnwellChainRpcURL = deps.RelayURL;
  // The transport built above is passed in here, which is what puts the relay's own limits on this
  // client.
  auto rpc = rollup::NewRollup(logging::NewNoLogger(), chain)->ConnectZkSyncRPC(ctx, {rollup::WithTransport(transport)});
  if (!rpc) return rpc.error();
  return std::shared_ptr<processor::RPCClient>(std::make_shared<relayClient<ethrpc::EthClient>>(*rpc));
}

// A null handler with an empty path stands for WebSocket being off.
struct wsHandler {
  std::shared_ptr<wsprotocol::RequestHandler> handler;
  std::string path;
};

rt::Result<wsHandler> buildWSHandler(const rt::Context&, const std::shared_ptr<processor::Provider>& p,
                                     const app::Dependencies& deps) {
  // Absent or disabled settings are a success with an empty result, so BuildApp goes on and
  // registers the routes without a WebSocket handler.
  if (!deps.WebSocket || !deps.WebSocket->Enabled) return wsHandler{};
  if (!deps.WSSClient) return rt::Error{ErrWSSClientRequired};
  // Works on a copy, as deps is const and its settings stay as given.
  config::WebSocketConfig settings = *deps.WebSocket;
  // The shared origins must be filled in before the checks below, otherwise an inherited "*" would
  // not be seen by AllowsAnyOrigin and no warning would be logged.
  if (settings.Origins.empty()) settings.Origins = deps.AllowedOrigins;
  settings = settings.Normalised();
  if (settings.AllowsAnyOrigin()) {
    deps.Logger->Warn(rt::Context::Background(),
                      "inbound WebSocket endpoint configured with permissive origins (\"*\"); tighten "
                      "rpc.allowed_origins (or rpc.websocket.origins override) for production");
  }
  auto hub = wsprotocol::NewHub(settings.MaxSubsPerConn);
  // Each namespace gets a subscriber of its own, but both run over the same WSSClient.
  for (const char* ns : {"eth", "zks"}) {
    hub->Register(wsprotocol::NewUpstreamProvider(ns, wsprotocol::NewWSSClientSubscriber(deps.WSSClient), deps.Logger));
  }
  // The rate limiter and method filter come from the processor that also serves HTTP, so WebSocket
  // requests are handled under the same objects.
  auto handler = wsprotocol::NewRequestHandler(settings, hub, p, p->RateLimiter(), p->MethodFilterer(), nullptr,
                                               deps.Logger);
  return wsHandler{.handler = handler, .path = settings.Path};
}

}  // namespace

APIFactories DefaultAPIFactories() {
  APIFactories f;
  AddDefaultHandlerFactories(f);
  return f;
}

rt::Error BuildOPS(const rt::Context&, const ops::Dependencies& deps, const APIFactories& factories) {
  eth::Address balanceAddress;
  // An empty or unparsable operator address becomes the zero address rather than an error, so the
  // ops API still starts.
  if (!deps.OperatorAddress.empty()) balanceAddress = eth::Address::Parse(deps.OperatorAddress).value_or(eth::Address{});
  auto handlers = factories.OpsHandlers(deps, balanceAddress);
  if (!handlers) return rt::Wrap("build ops handlers", handlers.error());
  // The guard is built for the operator role and handed to the route table, where it protects the
  // snapshot route.
  auto guard = server::RequireRole(deps.AdminTokens, deps.OpsLogger, {server::Role::kOperator});
  if (auto err = factories.OpsRoutes(*deps.Server, *handlers, guard)) {
    return rt::Wrap("failed to register http routes", err);
  }
  return {};
}

rt::Error BuildApp(const rt::Context& ctx, const app::Dependencies& deps, const APIFactories& factories,
                   const TaskOwnerSink& ownTasks) {
  auto query = factories.QueryHandler(deps);
  if (!query) return rt::Wrap("build app: create query handler", query.error());
  auto debug = factories.DebugHandler(deps);
  if (!debug) return rt::Wrap("build app: create debug handler", debug.error());
  auto upstream = relayUpstream(ctx, deps);
  if (!upstream) return rt::Wrap("build app: create relay client", upstream.error());
  processor::RateLimiterSettings limits{.maxEntries = deps.RateLimitMaxEntries};
  // Only a positive prefix replaces the default of RateLimiterSettings.
  if (deps.ClientIPv6Prefix > 0) limits.clientV6PrefixBits = deps.ClientIPv6Prefix;
  auto p = processor::NewProcessorProvider(deps.Logger, deps.EndpointsConfig.Groups, deps.EndpointsConfig.Methods,
                                           deps.RateLimitWhitelist, *query, *debug, *upstream, limits);
  if (!p) return rt::Wrap("build app: create processor", p.error());
  if (!deps.RelayURL.empty()) {
    // A URL that NewMergingRelay does not accept is no failure: the processor already has the
    // upstream client and is left without an async relay.
    if (auto relay = processor::NewMergingRelay(deps.RelayURL)) {
      (*p)->SetAsyncRelay(*relay);
      // The closure captures its own copy of the handle, so Close can still be called after this
      // function has returned.
      ownTasks([r = *relay] { r->Close(); });
    }
  }
  auto httpHandler = httpprotocol::NewRequestHandler(deps.Logger, *p, deps.MaxRequestBodyBytes, deps.MaxBatchSize);
  auto ws = buildWSHandler(ctx, *p, deps);
  if (!ws) return rt::Wrap("build app: create ws handler", ws.error());
  // Handed over before the routes are registered, so the handler can still be closed by the owner
  // if registration fails.
  if (ws->handler) ownTasks([h = ws->handler] { h->Close(); });
  // The handler and the separate server may each be null here: the first when WebSocket is off,
  // the second when it has no port of its own.
  if (auto err = tw::app::RegisterRoutes(*deps.Server, httpHandler, ws->handler, deps.WSServer.get(), ws->path)) {
    return rt::Wrap("build app: register routes", err);
  }
  return {};
}

rt::Error BuildAdmin(const rt::Context&, const admin::Dependencies& deps, const APIFactories& factories) {
  // The error is passed on without the added context that BuildOPS and BuildApp give theirs.
  return factories.Admin(deps);
}

}  // namespace tw::builders
