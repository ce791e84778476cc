#include "internal/node/api/app/http/handlers/rpc/wsprotocol/handler.hpp"

#include "internal/node/api/app/http/handlers/rpc/decode.hpp"
#include "internal/platform/eth/keyfile.hpp"
#include "internal/platform/jsonraw/jsonraw.hpp"

namespace tw::wsprotocol {
namespace {

constexpr std::string_view kSubscribe = "_subscribe";
constexpr std::string_view kUnsubscribe = "_unsubscribe";

bool IsMethodWithSuffix(std::string_view method, std::string_view suffix) {
  return method.size() > suffix.size() && method.ends_with(suffix);
}

std::string NotificationFrame(const std::string& ns, const std::string& localID, std::string_view result) {
  std::string out = R"({"jsonrpc":"2.0","method":)";
  out += rpc::QuoteJSON(ns + "_subscription");
  out += R"(,"params":{"subscription":)";
  out += rpc::QuoteJSON(localID);
  out += R"(,"result":)";
  out += result;
  out += "}}";
  return out;
}

}  // namespace

// The reader of one connection.
class RequestHandler::Session {
 public:
  Session(RequestHandler& h, std::shared_ptr<Connection> conn) : h_(h), conn_(std::move(conn)) {}

  void Run() {
    http::WebSocketConn& ws = conn_->WS();
    const rt::Duration readLimit = 2 * h_.cfg_.PingInterval;
    ws.OnPong([&ws, readLimit](std::string_view) { ws.SetReadDeadline(rt::RealClock().Now() + readLimit); });
    for (;;) {
      ws.SetReadDeadline(rt::RealClock().Now() + readLimit);
      auto msg = ws.Read(conn_->Ctx());
      if (!msg) {
        h_.logger_->Debug(conn_->Ctx(), "ws read ended", "conn", conn_->ID(), "error", msg.error());
        break;
      }
      h_.Count("tarnwell_node_ws_inbound_messages_received_total");
      HandleMessage(msg->data);
    }
    h_.hub_->CancelAll(conn_->ID());
    conn_->Close();
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), std::chrono::seconds{1});
    (void)ws.Close(ctx);
    cancel();
  }

 private:
  rt::Context CallContext() const { return rpc::WithClientIP(conn_->Ctx(), conn_->RemoteIP()); }

  void HandleMessage(std::string_view text) {
    auto decoded = rpc::DecodeRequest(text);
    if (!decoded) {
      SendError(std::nullopt, rpc::kParseError, "Parse error: " + decoded.error().Message());
      return;
    }
    rpc::Request& req = *decoded;
    if (req.JSONRPC != "2.0" || req.Method.empty()) {
      SendError(req.ID, rpc::kInvalidRequest, "Invalid Request");
      return;
    }
    if (req.ID == 0) req.ID = 1;
    if (h_.filterer_ && !h_.filterer_->IsEnabled(req.Method)) {
      SendError(req.ID, rpc::kMethodNotSupported, "method not supported: " + req.Method);
      return;
    }
    bool charged = false;
    if (h_.limiter_ && !conn_->RemoteIP().empty()) {
      if (!h_.limiter_->Allow(conn_->RemoteIP(), req.Method)) {
        SendError(req.ID, rpc::kRateLimitExceeded, "rate limit exceeded for " + req.Method);
        return;
      }
      charged = true;
    }
    if (IsMethodWithSuffix(req.Method, kSubscribe)) {
      HandleSubscribe(req);
    } else if (IsMethodWithSuffix(req.Method, kUnsubscribe)) {
      HandleUnsubscribe(req);
    } else {
      HandleNonSubscribe(req, charged);
    }
  }

  void HandleSubscribe(const rpc::Request& req) {
    std::string ns = req.Method.substr(0, req.Method.size() - kSubscribe.size());
    std::weak_ptr<Connection> weak = conn_;
    RequestHandler& h = h_;
    SinkBuilder sinks = [weak, &h](const std::string& localID, const std::string& sinkNs) -> NotificationSink {
      return [weak, &h, localID, sinkNs](std::string_view result) -> rt::Error {
        auto conn = weak.lock();
        if (!conn) return rt::ErrClosed;
        rt::Error err = conn->Send(NotificationFrame(sinkNs, localID, result));
        if (rt::Is(err, errOutboxFull)) {
          h.Count("tarnwell_node_ws_inbound_slow_consumer_drops_total");
          conn->Close();
        } else if (!err) {
          h.Count("tarnwell_node_ws_inbound_messages_sent_total");
        }
        return err;
      };
    };
    auto localID = h_.hub_->Subscribe(CallContext(), conn_->ID(), req.Method, req.Params, sinks);
    if (!localID) {
      h_.Count("tarnwell_node_ws_inbound_subscribe_total", {{"outcome", "error"}, {"namespace", ns}});
      const rt::Error& err = localID.error();
      if (rt::Is(err, errSubscriptionLimit)) {
        SendError(req.ID, rpc::kServerError, "subscription limit reached");
      } else if (rt::Is(err, errProviderNotFound)) {
        SendError(req.ID, rpc::kMethodNotFound, "subscribe namespace not supported: " + ns);
      } else {
        SendError(req.ID, rpc::kInternalError, err.Message());
      }
      return;
    }
    h_.Count("tarnwell_node_ws_inbound_subscribe_total", {{"outcome", "success"}, {"namespace", ns}});
    h_.AddSubscriptions(ns, 1);
    rpc::Response r;
    r.Result = rpc::QuoteJSON(*localID);
    r.ID = req.ID;
    SendResponse(r);
  }

  void HandleUnsubscribe(const rpc::Request& req) {
    if (req.Params.empty()) {
      SendError(req.ID, rpc::kInvalidParams, "missing subscription id");
      return;
    }
    if (jsonraw::KindOf(req.Params[0]) != "string") {
      SendError(req.ID, rpc::kInvalidParams, "invalid subscription id");
      return;
    }
    std::string ns = req.Method.substr(0, req.Method.size() - kUnsubscribe.size());
    bool found = h_.hub_->Unsubscribe(conn_->ID(), jsonraw::StringValue(req.Params[0]));
    if (found) h_.AddSubscriptions(ns, -1);
    h_.Count("tarnwell_node_ws_inbound_unsubscribe_total", {{"namespace", ns}, {"outcome", found ? "success" : "not_found"}});
    rpc::Response r;
    r.Result = found ? "true" : "false";
    r.ID = req.ID;
    SendResponse(r);
  }

  void HandleNonSubscribe(const rpc::Request& req, bool charged) {
    rt::Context ctx = CallContext();
    if (charged) ctx = processor::WithRateLimitCharged(ctx);
    auto out = h_.processor_->Process(ctx, {req});
    if (!out) {
      SendError(req.ID, rpc::kInternalError, "Internal error");
      return;
    }
    if (out->empty()) {
      SendError(req.ID, rpc::kInternalError, "no response from processor");
      return;
    }
    SendResponse(out->front());
  }

  void SendError(std::optional<int64_t> id, rpc::ErrorCode code, std::string message) {
    SendResponse(rpc::ErrorResponse(id, code, std::move(message)));
  }

  void SendResponse(const rpc::Response& r) {
    rt::Error err = conn_->Send(rpc::EncodeResponse(r));
    if (rt::Is(err, errOutboxFull)) {
      h_.Count("tarnwell_node_ws_inbound_slow_consumer_drops_total");
      conn_->Close();
    } else if (!err) {
      h_.Count("tarnwell_node_ws_inbound_messages_sent_total");
    }
  }

  RequestHandler& h_;
  std::shared_ptr<Connection> conn_;
};

RequestHandler::RequestHandler(config::WebSocketConfig cfg, std::shared_ptr<Hub> hub, std::shared_ptr<processor::Processor> processor,
                               std::shared_ptr<processor::RateLimiter> limiter,
                               std::shared_ptr<const processor::MethodFilterer> filterer, std::shared_ptr<InboundMetrics> metrics,
                               logging::CtxLoggerPtr logger)
    : cfg_(cfg.Normalised()),
      hub_(std::move(hub)),
      processor_(std::move(processor)),
      limiter_(std::move(limiter)),
      filterer_(std::move(filterer)),
      metrics_(std::move(metrics)),
      logger_(std::move(logger)) {
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  stop_ = cancel;
  group_.emplace(threads::NewGroupNamed(ctx, "ws-connections"));
}

RequestHandler::~RequestHandler() { Close(); }

void RequestHandler::Close() {
  std::lock_guard lock(closeMu_);
  if (closed_) return;
  closed_ = true;
  stop_();
  (void)group_->Wait();
}

size_t RequestHandler::TrackedAddresses() const {
  std::lock_guard lock(ipMu_);
  return perIPConns_.size();
}

void RequestHandler::Count(const std::string& name, const Labels& labels) {
  if (metrics_) metrics_->IncrementCounter(name, labels);
}

void RequestHandler::Gauge(const std::string& name, double value, const Labels& labels) {
  if (metrics_) metrics_->SetGauge(name, value, labels);
}

void RequestHandler::AddSubscriptions(const std::string& ns, int delta) {
  if (!metrics_) return;
  std::lock_guard lock(subsGaugeMu_);
  int64_t& n = subsGauge_[ns];
  n += delta;
  Gauge("tarnwell_node_ws_inbound_subscriptions_active", static_cast<double>(n), {{"namespace", ns}});
}

bool RequestHandler::AcquireSlot(const std::string& ip) {
  // Both caps are checked and taken in one step, so concurrent handshakes never pass them.
  std::lock_guard lock(ipMu_);
  if (cfg_.MaxConns > 0 && activeConns_.load() >= cfg_.MaxConns) {
    Count("tarnwell_node_ws_inbound_upgrade_rejections_total", {{"reason", "max_conns"}});
    return false;
  }
  int& n = perIPConns_[ip];
  if (cfg_.MaxConnsPerIP > 0 && n >= cfg_.MaxConnsPerIP) {
    Count("tarnwell_node_ws_inbound_upgrade_rejections_total", {{"reason", "max_conns_per_ip"}});
    return false;
  }
  ++n;
  Gauge("tarnwell_node_ws_inbound_connections_active", static_cast<double>(++activeConns_));
  return true;
}

void RequestHandler::ReleaseSlot(const std::string& ip) {
  std::lock_guard lock(ipMu_);
  auto it = perIPConns_.find(ip);
  if (it != perIPConns_.end() && --it->second <= 0) perIPConns_.erase(it);
  Gauge("tarnwell_node_ws_inbound_connections_active", static_cast<double>(--activeConns_));
}

bool RequestHandler::CheckOrigin(const http::Request& req) {
  std::string_view origin = req.headers.Get("Origin");
  for (const auto& allowed : cfg_.Origins) {
    if (allowed == "*" || allowed == origin) return true;
  }
  Count("tarnwell_node_ws_inbound_upgrade_rejections_total", {{"reason", "origin_denied"}});
  return false;
}

rt::Error RequestHandler::Handle(http::Request& req, http::Response& res) {
  const std::string ip = req.realIP;
  if (!AcquireSlot(ip)) {
    res.NoContent(429);
    return {};
  }
  bool handedOver = false;
  struct Release {
    RequestHandler& h;
    const std::string& ip;
    bool& handedOver;
    ~Release() {
      if (!handedOver) h.ReleaseSlot(ip);
    }
  } release{*this, ip, handedOver};

  if (!CheckOrigin(req)) return http::NewHTTPError(403);
  auto ws = http::Upgrade(req, res, {.allowedOrigins = {"*"}, .maxMessageBytes = static_cast<size_t>(cfg_.MaxMessageBytes)});
  if (!ws) {
    logger_->Debug(req.Ctx(), "ws upgrade failed", "ip", ip, "error", ws.error());
    return ws.error();
  }
  Count("tarnwell_node_ws_inbound_connections_total");
  auto conn = NewConnection(eth::NewUUIDv4(), ip, *ws,
                            ConnectionConfig{.outboxSize = cfg_.OutboxSize,
                                             .writeTimeout = std::chrono::duration_cast<rt::Duration>(cfg_.WriteTimeout),
                                             .pingInterval = std::chrono::duration_cast<rt::Duration>(cfg_.PingInterval)},
                            logger_, *group_);
  handedOver = true;
  group_->Go([this, conn, ip](const rt::Context&) {
    Session(*this, conn).Run();
    ReleaseSlot(ip);
    return rt::Error{};
  });
  return {};
}

std::shared_ptr<RequestHandler> NewRequestHandler(config::WebSocketConfig cfg, std::shared_ptr<Hub> hub,
                                                  std::shared_ptr<processor::Processor> processor,
                                                  std::shared_ptr<processor::RateLimiter> limiter,
                                                  std::shared_ptr<const processor::MethodFilterer> filterer,
                                                  std::shared_ptr<InboundMetrics> metrics, logging::CtxLoggerPtr logger) {
  return std::make_shared<RequestHandler>(std::move(cfg), std::move(hub), std::move(processor), std::move(limiter),
                                          std::move(filterer), std::move(metrics), std::move(logger));
}

}  // namespace tw::wsprotocol
