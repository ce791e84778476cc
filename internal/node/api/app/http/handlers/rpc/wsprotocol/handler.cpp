#include "internal/node/api/app/http/handlers/rpc/wsprotocol/handler.hpp"

#include <deque>
#include <mutex>
#include <vector>

#include "internal/node/api/app/http/handlers/rpc/decode.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/errortext.hpp"
#include "internal/platform/eth/keyfile.hpp"
#include "internal/platform/http/heap_trim.hpp"
#include "internal/platform/jsonraw/jsonraw.hpp"

namespace tw::wsprotocol {
namespace {

constexpr std::string_view kSubscribe = "_subscribe";
constexpr std::string_view kUnsubscribe = "_unsubscribe";
// After a burst, the heap is trimmed this long after the last connection has gone: once the
// chain side's unsubscribes (each given 10 s) have all ended.
constexpr auto kHeapTrimDelay = std::chrono::seconds{11};
// The requests a connection reads ahead of the one being handled, and their bytes: past either
// the next message waits in the socket.
constexpr size_t kPendingRequests = 16;
constexpr size_t kPendingBytes = 1 << 20;

bool IsMethodWithSuffix(std::string_view method, std::string_view suffix) {
  return method.size() > suffix.size() && method.ends_with(suffix);
}

// A notification frame up to its result, made once per subscription.
std::string NotificationHead(const std::string& ns, const std::string& localID) {
  std::string out = R"({"jsonrpc":"2.0","method":)";
  out += rpc::QuoteJSON(ns + "_subscription");
  out += R"(,"params":{"subscription":)";
  out += rpc::QuoteJSON(localID);
  out += R"(,"result":)";
  return out;
}

// A notification's frame: its subscription's own head, the result that every subscription of
// the head shares, and the close.
http::WSText NotificationFrame(const std::string& head, const SharedResult& result) {
  return http::WSText{.own = head, .shared = result, .tail = "}}"};
}

// Notifications of a subscription that come before the answer to its subscribe wait here until
// the answer has been queued, so that a client always has an id before it sees it. It holds as
// many frames and bytes as an outbox (the first frame whatever its size).
class Gate {
 public:
  using Send = std::function<rt::Error(http::WSText)>;
  Gate(size_t capacity, size_t capacityBytes) : capacity_(capacity), capacityBytes_(capacityBytes) {}

  // Sends the frame when open (under the lock, so that it follows what Open sent), else holds it.
  rt::Error Pass(http::WSText frame, const Send& send) {
    std::lock_guard lock(mu_);
    if (open_) return send(std::move(frame));
    if (held_.size() >= capacity_) return errOutboxFull;
    if (!held_.empty() && heldBytes_ + frame.Size() > capacityBytes_) return errOutboxFull;
    heldBytes_ += frame.Size();
    held_.push_back(std::move(frame));
    return {};
  }

  // The answer is queued: what waits goes out after it, and the rest as it comes.
  void Open(const Send& send) {
    std::lock_guard lock(mu_);
    open_ = true;
    for (auto& frame : held_) {
      if (send(std::move(frame))) break;
    }
    held_.clear();
    heldBytes_ = 0;
  }

 private:
  const size_t capacity_;
  const size_t capacityBytes_;
  std::mutex mu_;
  bool open_ = false;
  std::vector<http::WSText> held_;
  size_t heldBytes_ = 0;
};

// Counted for each frame queued: made once.
const std::string kSlowConsumerDrops = "tarnwell_node_ws_inbound_slow_consumer_drops_total";
const std::string kMessagesSent = "tarnwell_node_ws_inbound_messages_sent_total";

void CountOn(const std::shared_ptr<InboundMetrics>& metrics, const std::string& name) {
  if (metrics) metrics->IncrementCounter(name, {});
}

// A frame's queueing as the metrics see it: a full outbox costs the client its connection.
rt::Error Counted(Connection& conn, const std::shared_ptr<InboundMetrics>& metrics, rt::Error err, bool countSent = true) {
  if (rt::Is(err, errOutboxFull)) {
    CountOn(metrics, kSlowConsumerDrops);
    conn.Close();
  } else if (!err && countSent) {
    CountOn(metrics, kMessagesSent);
  }
  return err;
}

}  // namespace

// One connection: reads messages into a short queue and handles them one at a time, in order,
// while the next read waits (so that the client's pongs are seen during a long call); reading
// stops only while the queue is full. Everything here runs on the connection's own task; the
// session ends when the connection does, whatever ended it.
class RequestHandler::Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<RequestHandler> h, std::shared_ptr<Connection> conn, http::PoolRunner pool)
      : h_(std::move(h)), conn_(std::move(conn)), pool_(std::move(pool)) {}

  void Start() {
    conn_->Start([self = shared_from_this()] { self->Teardown(); });
    ReadNext();
  }

  // From any task: the connection closes, and the session ends on its own task.
  void End() { conn_->Close(); }

 private:
  bool PendingFull() const { return pending_.size() >= kPendingRequests || pendingBytes_ >= kPendingBytes; }

  void ReadNext() {
    if (ended_ || reading_ || PendingFull()) return;
    reading_ = true;
    conn_->WS().Read([self = shared_from_this()](rt::Result<http::WSMessage> msg) { self->OnMessage(std::move(msg)); });
  }

  // Runs fn on the connection's task (at once when already there).
  void OnTask(std::function<void()> fn) { conn_->WS().Dispatch(std::move(fn)); }

  void OnMessage(rt::Result<http::WSMessage> msg) {
    reading_ = false;
    if (ended_) return;
    if (!msg) {
      h_->logger_->Debug(conn_->Ctx(), "ws read ended", "conn", conn_->ID(), "error", msg.error());
      return conn_->Close();  // the end comes back through Teardown
    }
    conn_->RenewReadDeadline();
    h_->Count("tarnwell_node_ws_inbound_messages_received_total");
    pendingBytes_ += msg->data.size();
    pending_.push_back(std::move(msg->data));
    ReadNext();
    HandleNext();
  }

  // Handles what waits, one message at a time; a message whose answer comes later ends with
  // Finished, which goes on from there.
  void HandleNext() {
    if (handling_) return;
    handling_ = true;
    while (!ended_ && !busy_ && !pending_.empty()) {
      std::string text = std::move(pending_.front());
      pending_.pop_front();
      pendingBytes_ -= text.size();
      busy_ = true;
      HandleMessage(text);
    }
    handling_ = false;
    ReadNext();
  }

  void Finished() {
    busy_ = false;
    HandleNext();
  }

  // The connection has ended (on its task): its calls' context has ended with it, its
  // subscriptions end, and its slot is given back at once.
  void Teardown() {
    if (ended_) return;
    ended_ = true;
    pending_.clear();
    pendingBytes_ = 0;
    h_->hub_->CancelAll(conn_->ID());
    conn_->Close();
    h_->ReleaseSlot(conn_->RemoteIP());
    h_->Leave(this);
  }

  rt::Context CallContext() const { return rpc::WithClientIP(conn_->Ctx(), conn_->RemoteIP()); }

  void HandleMessage(std::string_view text) {
    auto decoded = rpc::DecodeRequest(text);
    if (!decoded) {
      Send(rpc::UndecodedResponse(decoded.error()));
      return Finished();
    }
    rpc::Request& req = *decoded;
    if (req.JSONRPC != "2.0" || req.Method.empty()) {
      Send(rpc::ErrorResponse(req.ID, rpc::kInvalidRequest, "Invalid Request"));
      return Finished();
    }
    if (req.NamedParams) {
      if (req.ID) Send(rpc::NamedParamsResponse(req));
      return Finished();
    }
    if (h_->filterer_ && !h_->filterer_->IsEnabled(req.Method)) {
      SendError(req.ID, rpc::kMethodNotSupported, "method not supported: " + rpc::Cut(req.Method));
      return Finished();
    }
    bool charged = false;
    if (h_->limiter_ && !conn_->RemoteIP().empty()) {
      if (!h_->limiter_->Allow(conn_->RemoteIP(), req.Method)) {
        SendError(req.ID, rpc::kRateLimitExceeded, "rate limit exceeded for " + rpc::Cut(req.Method));
        // The connection's next message waits until a token is back (and its reader, once
        // what waits is full): a client looping on refusals gets no more than its rate of them.
        const rt::Duration hold = h_->limiter_->TokenTime(req.Method);
        if (hold <= rt::Duration{0}) return Finished();
        return processor::RunAfter(conn_->Ctx(), hold, [self = shared_from_this()] {
          self->OnTask([self] { self->Finished(); });
        });
      }
      charged = true;
    }
    if (IsMethodWithSuffix(req.Method, kSubscribe)) return HandleSubscribe(req);
    if (IsMethodWithSuffix(req.Method, kUnsubscribe)) return HandleUnsubscribe(req);
    HandleNonSubscribe(std::move(req), charged);
  }

  void HandleSubscribe(const rpc::Request& req) {
    std::string ns = req.Method.substr(0, req.Method.size() - kSubscribe.size());
    auto gate = std::make_shared<Gate>(static_cast<size_t>(std::max(1, h_->cfg_.OutboxSize)),
                                       static_cast<size_t>(std::max<int64_t>(1, h_->cfg_.OutboxBytes)));
    SinkBuilder sinks = [weak = std::weak_ptr<Connection>(conn_), gate, metrics = h_->metrics_](
                            const std::string& localID, const std::string& sinkNs) -> NotificationSink {
      return [weak, gate, metrics, head = NotificationHead(sinkNs, localID)](const SharedResult& result) -> rt::Error {
        auto conn = weak.lock();
        if (!conn) return rt::ErrClosed;
        rt::Error err = gate->Pass(NotificationFrame(head, result), [&conn](http::WSText f) { return conn->Send(std::move(f)); });
        return Counted(*conn, metrics, std::move(err));
      };
    };
    h_->hub_->Subscribe(CallContext(), conn_->ID(), req.Method, req.Params, sinks,
                        [self = shared_from_this(), gate, id = req.ID, ns](rt::Result<std::string> localID) mutable {
                          auto shared = std::make_shared<rt::Result<std::string>>(std::move(localID));
                          self->OnTask([self, gate, id, ns = std::move(ns), shared] { self->OnSubscribed(*gate, id, ns, *shared); });
                        });
  }

  void OnSubscribed(Gate& gate, std::optional<rpc::RawMessage> id, const std::string& ns, const rt::Result<std::string>& localID) {
    if (ended_) {
      // The connection ended while the chain confirmed: the subscription ends at once.
      if (localID) h_->hub_->Unsubscribe(conn_->ID(), *localID);
      return;
    }
    if (!localID) {
      h_->Count("tarnwell_node_ws_inbound_subscribe_total", {{"outcome", "error"}, {"namespace", ns}});
      const rt::Error& err = localID.error();
      if (rt::Is(err, errSubscriptionLimit)) {
        SendError(id, rpc::kServerError, "subscription limit reached");
      } else if (rt::Is(err, errProviderNotFound)) {
        SendError(id, rpc::kMethodNotFound, "subscribe namespace not supported: " + rpc::Cut(ns));
      } else if (ethrpc::AsJsonRpcError(err)) {
        SendError(id, rpc::kInternalError, err.Message());  // the chain's own answer
      } else {
        // The chain's connection failed; its endpoint is for the log only.
        h_->logger_->Warn(conn_->Ctx(), "ws subscribe failed", "conn", conn_->ID(), "error", err);
        SendError(id, rpc::kInternalError, std::string(processor::kChainUnavailable));
      }
      return Finished();
    }
    h_->Count("tarnwell_node_ws_inbound_subscribe_total", {{"outcome", "success"}, {"namespace", ns}});
    h_->AddSubscriptions(ns, 1);
    rpc::Response r;
    r.Result = rpc::QuoteJSON(*localID);
    r.ID = id;
    SendResponse(r);
    // The held notifications were counted as sent when they were held.
    gate.Open([this](http::WSText f) { return Counted(*conn_, h_->metrics_, conn_->Send(std::move(f)), false); });
    Finished();
  }

  void HandleUnsubscribe(const rpc::Request& req) {
    if (req.Params.empty()) {
      SendError(req.ID, rpc::kInvalidParams, "missing subscription id");
      return Finished();
    }
    if (jsonraw::KindOf(req.Params[0]) != "string") {
      SendError(req.ID, rpc::kInvalidParams, "invalid subscription id");
      return Finished();
    }
    std::string ns = req.Method.substr(0, req.Method.size() - kUnsubscribe.size());
    // The subscription's sink is done with before the answer is queued: nothing of it follows.
    bool found = h_->hub_->Unsubscribe(conn_->ID(), jsonraw::StringValue(req.Params[0]));
    if (found) h_->AddSubscriptions(ns, -1);
    h_->Count("tarnwell_node_ws_inbound_unsubscribe_total", {{"namespace", ns}, {"outcome", found ? "success" : "not_found"}});
    rpc::Response r;
    r.Result = found ? "true" : "false";
    r.ID = req.ID;
    SendResponse(r);
    Finished();
  }

  void HandleNonSubscribe(rpc::Request req, bool charged) {
    rt::Context ctx = CallContext();
    if (charged) ctx = processor::WithRateLimitCharged(ctx);
    const std::optional<rpc::RawMessage> id = req.ID;
    auto self = shared_from_this();
    std::vector<rpc::Request> requests;
    requests.push_back(std::move(req));
    h_->processor_->ProcessAsync(
        ctx, std::move(requests),
        [self, id](rt::Result<std::vector<rpc::Response>> out) {
          auto shared = std::make_shared<rt::Result<std::vector<rpc::Response>>>(std::move(out));
          self->OnTask([self, id, shared] { self->OnProcessed(id, std::move(*shared)); });
        },
        [self, id](std::function<void()> work) {
          if (self->pool_ && self->pool_(std::move(work))) return true;
          // The handler pool cannot take the call: it is answered at once, and dropped.
          self->OnTask([self, id] { self->OnProcessed(id, rt::Error(rt::New("handler pool full"))); });
          return true;
        });
  }

  void OnProcessed(const std::optional<rpc::RawMessage>& id, rt::Result<std::vector<rpc::Response>> out) {
    if (ended_) return;
    if (!out) {
      SendError(id, rpc::kInternalError, "Internal error");
    } else if (out->empty()) {
      SendError(id, rpc::kInternalError, "no response from processor");
    } else {
      SendResponse(out->front());
    }
    Finished();
  }

  // The answer to a request; a notification (a request without id) gets none.
  void SendError(const std::optional<rpc::RawMessage>& id, rpc::ErrorCode code, std::string message) {
    if (id) Send(rpc::ErrorResponse(id, code, std::move(message)));
  }
  void SendResponse(const rpc::Response& r) {
    if (r.ID) Send(r);
  }

  void Send(const rpc::Response& r) { (void)Counted(*conn_, h_->metrics_, conn_->Send(rpc::EncodeResponse(r))); }

  std::shared_ptr<RequestHandler> h_;
  std::shared_ptr<Connection> conn_;
  http::PoolRunner pool_;
  std::deque<std::string> pending_;  // read, not yet handled
  size_t pendingBytes_ = 0;
  bool reading_ = false;   // a read waits
  bool busy_ = false;      // a message is being handled
  bool handling_ = false;  // HandleNext is on the stack
  bool ended_ = false;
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
      logger_(std::move(logger)),
      budget_(std::make_shared<OutboxBudget>(cfg_.TotalOutboxBytes)) {}

RequestHandler::~RequestHandler() { Close(); }

void RequestHandler::Close() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(sessionsMu_);
    closed_ = true;
    for (auto& [ptr, weak] : sessions_) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) s->End();
  open.clear();
  // Each session ends on its connection's task; a server whose loops have already stopped
  // leaves nothing to wait for there, so the wait is bounded.
  std::unique_lock lock(sessionsMu_);
  if (!sessionsChanged_.wait_for(lock, std::chrono::seconds{10}, [&] { return sessions_.empty(); })) {
    logger_->Warn(rt::Context::Background(), "ws connections still open at close", "count", sessions_.size());
  }
}

bool RequestHandler::Join(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(sessionsMu_);
  if (closed_) return false;
  sessions_[session.get()] = session;
  return true;
}

void RequestHandler::Leave(const Session* session) {
  std::lock_guard lock(sessionsMu_);
  sessions_.erase(session);
  sessionsChanged_.notify_all();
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

// An address's connections count under its client key (an IPv6 one by its network), as its
// rate limits do.
std::string RequestHandler::SlotKey(const std::string& ip) const {
  return limiter_ ? limiter_->ClientKey(ip) : http::ClientKey(ip);
}

bool RequestHandler::AcquireSlot(const std::string& ip) {
  // Both caps are checked and taken in one step, so concurrent handshakes never pass them.
  std::lock_guard lock(ipMu_);
  if (cfg_.MaxConns > 0 && activeConns_.load() >= cfg_.MaxConns) {
    Count("tarnwell_node_ws_inbound_upgrade_rejections_total", {{"reason", "max_conns"}});
    return false;
  }
  int& n = perIPConns_[SlotKey(ip)];
  if (cfg_.MaxConnsPerIP > 0 && n >= cfg_.MaxConnsPerIP) {
    Count("tarnwell_node_ws_inbound_upgrade_rejections_total", {{"reason", "max_conns_per_ip"}});
    return false;
  }
  ++n;
  const int64_t open = ++activeConns_;
  peakConns_ = std::max(peakConns_, open);
  Gauge("tarnwell_node_ws_inbound_connections_active", static_cast<double>(open));
  return true;
}

void RequestHandler::ReleaseSlot(const std::string& ip) {
  std::lock_guard lock(ipMu_);
  auto it = perIPConns_.find(SlotKey(ip));
  if (it != perIPConns_.end() && --it->second <= 0) perIPConns_.erase(it);
  const int64_t open = --activeConns_;
  Gauge("tarnwell_node_ws_inbound_connections_active", static_cast<double>(open));
  // The last client of a burst has gone: what the burst took of the heap (frames, outboxes, the
  // subscriptions' records, spread over the arenas of the loop threads and the chain client's)
  // goes back to the system rather than staying with the process.
  if (open == 0 && peakConns_ >= static_cast<int64_t>(http::kHeapTrimBurst)) {
    peakConns_ = 0;
    http::TrimHeapSoon(kHeapTrimDelay);
  }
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
  if (!CheckOrigin(req)) {
    ReleaseSlot(ip);
    return http::NewHTTPError(403);
  }
  // From here the slot is given back by the session when it ends, or here when no session
  // comes of it.
  rt::Error err = http::Upgrade(
      req, res, {.allowedOrigins = {"*"}, .maxMessageBytes = static_cast<size_t>(cfg_.MaxMessageBytes)},
      [self = shared_from_this(), ip, pool = http::HandlerPool(req)](rt::Result<std::shared_ptr<http::WebSocketConn>> ws) {
        if (!ws) {
          self->logger_->Debug(rt::Context::Background(), "ws upgrade failed", "ip", ip, "error", ws.error());
          self->ReleaseSlot(ip);
          return;
        }
        self->Count("tarnwell_node_ws_inbound_connections_total");
        auto conn = NewConnection(
            eth::NewUUIDv4(), ip, *ws,
            ConnectionConfig{.outboxSize = self->cfg_.OutboxSize,
                             .outboxBytes = self->cfg_.OutboxBytes,
                             .budget = self->budget_,
                             .writeTimeout = std::chrono::duration_cast<rt::Duration>(self->cfg_.WriteTimeout),
                             .pingInterval = std::chrono::duration_cast<rt::Duration>(self->cfg_.PingInterval)},
            self->logger_);
        auto session = std::make_shared<Session>(self, conn, pool);
        if (!self->Join(session)) {
          conn->Close();
          self->ReleaseSlot(ip);
          return;
        }
        session->Start();
      });
  if (err) {
    logger_->Debug(req.Ctx(), "ws upgrade failed", "ip", ip, "error", err);
    ReleaseSlot(ip);
    return err;
  }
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
