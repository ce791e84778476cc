/*
 * Builds a JSON-RPC node for tests, with HTTP and WebSocket on one listener over a chain client
 * the caller supplies. Start wires the processor first, then the optional relay, the subscription
 * hub and the WebSocket handler, and serves only once the routes are registered. Both protocols
 * share one processor. A failure at any step returns its error and drops the partly built node.
 */
#include "internal/node/api/app/http/testing/relay_node.hpp"

#include "internal/node/api/app/http/handlers/rpc/httpprotocol/handler.hpp"
#include "internal/node/api/app/http/handlers/rpc/wsprotocol/upstream.hpp"
#include "internal/node/api/app/http/routes.hpp"

namespace tw::app::testing {
namespace {

// Registers every route as an ordinary one (EchoServer's AddQuick falls back to Add).
class OrdinaryRoutes final : public server::EchoServer {
 public:
  // Keeps a reference, so the wrapped server must outlive this object.
  explicit OrdinaryRoutes(server::EchoServer& inner) : inner_(inner) {}
  void Add(std::string method, std::string path, http::Handler handler, std::vector<http::Middleware> middleware) override {
    inner_.Add(std::move(method), std::move(path), std::move(handler), std::move(middleware));
  }
  std::vector<http::Route> Routes() const override { return inner_.Routes(); }
  void AnswerBodyTooLarge(std::function<void(http::Response&)> answer) override {
    inner_.AnswerBodyTooLarge(std::move(answer));
  }
  rt::Error Shutdown(const rt::Context& ctx) override { return inner_.Shutdown(ctx); }
  rt::Error Start(std::string_view address) override { return inner_.Start(address); }

 private:
  server::EchoServer& inner_;
};

}  // namespace

rt::Result<std::unique_ptr<RelayNode>> RelayNode::Start(const logging::LoggerPtr& logger, std::shared_ptr<zksync::ZkSync> chain,
                                                        RelayNodeSettings settings) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<RelayNode> n(new RelayNode());
  auto ctxLogger = logging::NewLoggerToCtxLogger(logger);
  auto p = processor::NewProcessorProvider(ctxLogger, {}, {}, settings.whitelist, n->tarn,
                                           std::make_shared<processor::testing::FakeDebugHandler>(), chain,
                                           {.maxEntries = settings.rateLimitMaxEntries});
  if (!p) return p.error();
  n->processor = *p;
  // Without a URL no relay is set, and relayed calls use the chain client's blocking ones.
  if (!settings.relayURL.empty()) {
    auto relay = processor::NewMergingRelay(settings.relayURL, settings.relay);
    if (!relay) return relay.error();
    n->processor->SetAsyncRelay(*relay);
  }
  settings.ws.Enabled = true;
  auto hub = wsprotocol::NewHub(settings.ws.Normalised().MaxSubsPerConn);
  for (const char* ns : {"eth", "zks"}) {
    hub->Register(wsprotocol::NewUpstreamProvider(ns, wsprotocol::NewWSSClientSubscriber(chain->WSSClient()), ctxLogger));
  }
  // The rate limiter and method filter come from the processor, so WebSocket calls meet the same
  // ones.
  n->ws = wsprotocol::NewRequestHandler(settings.ws, hub, n->processor, n->processor->RateLimiter(),
                                        n->processor->MethodFilterer(), nullptr, ctxLogger);
  auto s = server::NewRPCServer(logger, {.jsonrpcBodyLimit = 10485760, .http = settings.http});
  if (!s) return s.error();
  n->server_ = *s;
  // These go in first, so an extra route for POST or GET on "/" makes RegisterRoutes below fail.
  if (settings.extraRoutes) settings.extraRoutes(*n->server_);
  OrdinaryRoutes ordinary(*n->server_);
  // The wrapper affects both POST and GET; it lives only for the registration, as the routes
  // themselves land in server_.
  server::EchoServer& routes = settings.quickRoute ? static_cast<server::EchoServer&>(*n->server_) : ordinary;
  TW_RETURN_IF_ERROR(RegisterRoutes(routes, httpprotocol::NewRequestHandler(ctxLogger, n->processor, 10485760, 100), n->ws,
                                    nullptr, "/"));
  n->serving_ = std::make_unique<http::testing::Serving>(*n->server_->Server());
  TW_RETURN_IF_ERROR(n->serving_->StartErr());
  return n;
}

// ws is null when Start failed early. Otherwise it is closed while the listener is still there.
RelayNode::~RelayNode() {
  if (ws) ws->Close();
  serving_.reset();
}

}  // namespace tw::app::testing
