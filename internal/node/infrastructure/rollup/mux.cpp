/*
 * Carries many JSON-RPC calls and subscriptions over one WebSocket. Each request takes its id from
 * one counter and leaves a channel or a callback under that id; the connection's own thread then
 * reads frames and matches responses by id and notifications by subscription id. A subscribe is
 * entered in two tables, one for its answer and one that lets the reading thread register the
 * subscription before it reads the next frame. A failed read, a failed ping or an owner letting go
 * leads to a shutdown that runs once: it stores the reason, ends the lifetime and then empties the
 * tables. The subscription handles at the end add the unsubscribe request and the reporting of a
 * lost connection.
 */
#include "internal/node/infrastructure/rollup/mux.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/platform/eth/rpc/client.hpp"
#include "internal/platform/httpclient/httpclient.hpp"
#include "internal/platform/jsonraw/jsonraw.hpp"

namespace tw::rollup {
namespace {

namespace json = boost::json;

// A frame that is not JSON or whose members have the wrong JSON types.
class FrameDecodeError final : public rt::ErrorValue {
 public:
  explicit FrameDecodeError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// Unwraps to ErrMuxClosed and, when there is one, the reason as well, so a caller can match either
// the closing itself or what caused it.
class MuxClosedError final : public rt::ErrorValue {
 public:
  explicit MuxClosedError(rt::Error reason) : reason_(std::move(reason)) {}
  std::string Message() const override {
    return reason_ ? ErrMuxClosed.Message() + ": " + reason_.Message() : ErrMuxClosed.Message();
  }
  std::vector<rt::Error> Unwrap() const override {
    if (reason_) return {ErrMuxClosed, reason_};
    return {ErrMuxClosed};
  }

 private:
  rt::Error reason_;
};

// One decoded frame. The id stays raw text here because RouteResponse is the one that checks
// whether it is a usable number.
struct Incoming {
  std::optional<std::string> id;  // raw JSON
  std::optional<std::string> method;
  MuxReply reply;
  std::optional<std::string> params;  // raw JSON
};

// Counted for each notification: made once.
const std::string kReceivedTotal = "tarnwell_rollup_ws_messages_received_total";
const std::string kDroppedTotal = "tarnwell_rollup_ws_messages_dropped_total";
const std::string kActiveSubscriptions = "tarnwell_rollup_ws_active_subscriptions";
const std::string kActiveConnections = "tarnwell_rollup_ws_mux_active_connections";
// Subscribes given up whose late confirmation is still unsubscribed, per connection: beyond
// this the oldest is forgotten.
constexpr size_t kMaxLateSubscribes = 1024;

rt::Error DecodeFailure(std::string why) { return rt::MakeError<FrameDecodeError>(std::move(why)); }

rt::Result<Incoming> DecodeIncoming(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return DecodeFailure(fmt::format("invalid character in frame: {}", ec.message()));
  if (!v.is_object()) return DecodeFailure("frame is not a JSON object");
  const auto& o = v.get_object();
  Incoming in;
  if (const auto* j = o.if_contains("jsonrpc"); j && !j->is_string() && !j->is_null()) return DecodeFailure("jsonrpc is not a string");
  // An id of null is kept as the text "null", so the frame still counts as a response;
  // RouteResponse then logs it and goes no further.
  if (const auto* id = o.if_contains("id")) in.id = json::serialize(*id);
  if (const auto* m = o.if_contains("method"); m && !m->is_null()) {
    if (!m->is_string()) return DecodeFailure("method is not a string");
    in.method = std::string(m->get_string());
  }
  // Results and params pass on as written, so a big integer stays exact.
  if (o.contains("result")) in.reply.result = std::string(jsonraw::Member(text, "result"));
  // An error of null counts as no error, so a reply with both "result" and "error": null is a
  // success.
  if (const auto* e = o.if_contains("error"); e && !e->is_null()) {
    if (!e->is_object()) return DecodeFailure("error is not an object");
    const auto& eo = e->get_object();
    if (const auto* c = eo.if_contains("code"); c && !c->is_null()) {
      if (!c->is_int64() && !c->is_uint64()) return DecodeFailure("error code is not an integer");
      in.reply.code = c->to_number<int64_t>();
    }
    if (const auto* m = eo.if_contains("message"); m && !m->is_null()) {
      if (!m->is_string()) return DecodeFailure("error message is not a string");
      in.reply.message = std::string(m->get_string());
    }
    in.reply.hasError = true;
  }
  if (o.contains("params")) in.params = std::string(jsonraw::Member(text, "params"));
  return in;
}

rt::Error RPCErrorOf(const MuxReply& r) {
  return rt::MakeError<ethrpc::JsonRpcError>(r.code, r.message, std::nullopt,
                                             fmt::format("rpc error: code={} message={}", r.code, r.message));
}

}  // namespace

// The base sink offers no ready counter. On null, RouteNotification falls back to IncrementCounter
// by name and labels for each notification.
std::shared_ptr<WSSCounter> WSSMetrics::Counter(const std::string&, const Labels&) { return nullptr; }

// Turns changes into the absolute values that SetGauge takes, with one sum per name and label set.
// Two connections with the same labels that each add 1 set the gauge to 1 and then 2; when one
// ends it is set back to 1. SetGauge is called under the lock so that the values reach it in the
// order of the sums.
void WSSMetrics::AddGauge(const std::string& name, double delta, const Labels& labels) {
  std::lock_guard lock(sumsMu_);
  double& sum = sums_[{name, labels}];
  sum += delta;
  SetGauge(name, sum, labels);
}

// Gives the key under which subscriptions are stored. The string "0x1a" loses its quotes and
// becomes 0x1a, while the number 7 becomes the text 7, so an id sent as 7 or as "7" finds the same
// entry. Null, objects and other kinds are errors.
rt::Result<std::string> parseSubID(std::string_view raw) {
  if (!jsonraw::Validate(raw)) {
    const std::string_view value = jsonraw::Trim(raw);
    const std::string_view kind = jsonraw::KindOf(value);
    if (kind == "string") return jsonraw::StringValue(value);
    if (kind == "number") return std::string(value);
  }
  return rt::Errorf("cannot parse subscription ID: {}", raw);
}

// Gives the reason label for the disconnection counter. An error of an unrecognised type falls
// under peer_closed, and no error gives an empty label.
std::string classifyReadError(const rt::Error& err) {
  if (!err) return {};
  if (const auto* r = rt::As<wsclient::ReadError>(err)) {
    if (r->Failure() == wsclient::ReadFailure::kTimeout) return "read_timeout";
    return "peer_closed";
  }
  if (rt::As<FrameDecodeError>(err)) return "decode_error";
  return "peer_closed";
}

// Returns a connection that is already reading and pinging. A failed dial is counted with the HTTP
// status of the handshake, for example "401", or "none" when the error carries no status.
rt::Result<std::shared_ptr<MuxConn>> MuxConn::Dial(const rt::Context& ctx, const std::string& url,
                                                   logging::CtxLoggerPtr logger, std::shared_ptr<WSSMetrics> metrics,
                                                   std::string provider, const MuxSettings& settings) {
  auto conn = wsclient::Dial(ctx, url, settings.dial);
  if (!conn) {
    std::string status = "none";
    if (const auto* h = rt::As<wsclient::HandshakeError>(conn.error()); h && h->Status() != 0) {
      status = std::to_string(h->Status());
    }
    if (metrics) {
      metrics->IncrementCounter("tarnwell_rollup_ws_connection_errors_total", {{"provider", provider}, {"handshake_status", status}});
    }
    return rt::Wrap(fmt::format("dial WebSocket (handshake_status={})", status), conn.error());
  }
  std::shared_ptr<MuxConn> mux(new MuxConn(std::move(*conn), std::move(logger), std::move(metrics), std::move(provider), settings));
  mux->Start();
  return mux;
}

MuxConn::MuxConn(std::shared_ptr<wsclient::Conn> conn, logging::CtxLoggerPtr logger, std::shared_ptr<WSSMetrics> metrics,
                 std::string provider, const MuxSettings& settings)
    : conn_(std::move(conn)), logger_(std::move(logger)), metrics_(std::move(metrics)), provider_(std::move(provider)),
      settings_(settings) {
  // The lifetime hangs on the background context and not on the one given to Dial, so a dial
  // time-out that runs out later does not end a working connection.
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  lifetime_ = ctx;
  cancel_ = cancel;
}

MuxConn::~MuxConn() {
  shutdown(rt::Error{});
  wait();
  // The connection's thread runs this object's reading: it ends here, before the members do.
  if (!conn_->OnOwnThread()) conn_->Join();
}

void MuxConn::Start() {
  // PingLoop's pings draw pongs, which keep a quiet connection's deadline moving. This needs a
  // pingPeriod shorter than readTimeout, or the deadline passes before a pong can renew it.
  conn_->SetPongHandler([this] { conn_->SetReadDeadline(std::chrono::steady_clock::now() + settings_.readTimeout); });
  {
    std::lock_guard lock(metricsMu_);
    if (metrics_) CountConnectionLocked();
  }
  // Set before reading starts: from then on RenewReadDeadline uses it on the connection's thread
  // without a lock.
  lastRenewal_ = std::chrono::steady_clock::now();
  conn_->SetReadDeadline(lastRenewal_ + settings_.readTimeout);
  // Frames are routed on the connection's own thread as they come, so that a notification
  // reaches its listener without a hand-off between threads.
  conn_->StartReading([this](std::string_view frame) { OnFrame(frame); }, [this](const rt::Error& err) { OnReadEnd(err); });
  group_.emplace(threads::NewGroupNamed(rt::Context::Background(), "ws-mux"));
  group_->Go([this](const rt::Context&) {
    PingLoop();
    return rt::Error{};
  });
}

// Needs metricsMu_ held and metrics_ set. counted_ tells shutdown that there is a 1 on the gauge
// to take back.
void MuxConn::CountConnectionLocked() {
  metrics_->IncrementCounter("tarnwell_rollup_ws_connections_total", {{"provider", provider_}});
  metrics_->AddGauge(kActiveConnections, 1, {{"provider", provider_}});
  counted_ = true;
}

// Attaches a sink to a connection dialled without one. Returns false if there is a sink already or
// the connection has ended. The sink must not be null, as it is used at once.
bool MuxConn::AdoptMetrics(std::shared_ptr<WSSMetrics> metrics) {
  // The subscriptions registered so far join the gauge with the connection.
  std::lock_guard subs(subsMu_);
  // subsMu_ comes before metricsMu_, the same order as in AddSub and RemoveSub, which reach
  // Metrics() with subsMu_ held. Holding both keeps a subscription from being registered between
  // the setting of the sink and the loop, where it would be counted twice.
  std::lock_guard lock(metricsMu_);
  if (metrics_ || lifetime_.Done()) return false;
  metrics_ = std::move(metrics);
  CountConnectionLocked();
  for (const auto& [type, n] : typeCounts_) {
    if (n > 0) metrics_->AddGauge(kActiveSubscriptions, static_cast<double>(n), {{"subscription_type", type}, {"provider", provider_}});
  }
  return true;
}

void MuxConn::Join() {
  shutdown(rt::Error{});
  wait();
  if (!conn_->OnOwnThread()) conn_->Join();
}

// Hands out a copy of the pointer, so the sink is called outside metricsMu_ and stays alive for
// that call.
std::shared_ptr<WSSMetrics> MuxConn::Metrics() const {
  std::lock_guard lock(metricsMu_);
  return metrics_;
}

void MuxConn::Count(const std::string& name, Labels labels) const {
  if (auto m = Metrics()) {
    labels["provider"] = provider_;
    m->IncrementCounter(name, labels);
  }
}

// Uses the labels that RouteResponse prepared at confirmation, so no label map is built for each
// notification.
void MuxConn::CountFor(const std::string& name, const MuxSub& sub) const {
  if (auto m = Metrics()) m->IncrementCounter(name, sub.countLabels);
}

void MuxConn::AddToSubsGauge(const std::string& type, double delta) {
  if (auto m = Metrics()) m->AddGauge(kActiveSubscriptions, delta, {{"subscription_type", type}, {"provider", provider_}});
}

void MuxConn::OnFrame(std::string_view frame) {
  if (lifetime_.Done()) return;
  // A separate load and store do in place of an atomic add because frames arrive on one thread,
  // which alone advances the count here.
  framesRead_.store(framesRead_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  RenewReadDeadline();
  // Nearly every frame is a notification: it is routed from its text, without a document.
  if (RouteIfNotification(frame)) return;
  auto in = DecodeIncoming(frame);
  // One undecodable frame ends the whole connection, counted as decode_error.
  if (!in) return OnReadEnd(in.error());
  // The id is looked at first, so a frame with both an id and a method is taken as a response.
  if (in->id) {
    RouteResponse(*in->id, std::move(in->reply));
  } else if (in->method && in->method->ends_with("_subscription")) {
    RouteNotification(in->params.value_or("null"));
  } else {
    logger_->Debug(lifetime_, "unrecognised WebSocket frame", "method", in->method.value_or(""));
  }
}

void MuxConn::OnReadEnd(const rt::Error& err) {
  // Closing the socket in shutdown can itself make the read fail. The lifetime has ended by then,
  // so that failure is not counted as a disconnection.
  if (lifetime_.Done()) return;
  Count("tarnwell_rollup_ws_disconnections_total", {{"reason", classifyReadError(err)}});
  shutdown(rt::Wrap("read WebSocket message", err));
}

// Counted as read_timeout, the label classifyReadError gives to a passed read deadline, and then
// shut down with the caller's reason.
void MuxConn::ShutdownSilent(rt::Error reason) {
  if (lifetime_.Done()) return;
  Count("tarnwell_rollup_ws_disconnections_total", {{"reason", "read_timeout"}});
  shutdown(std::move(reason));
}

// The first ping goes out one pingPeriod after the start. shutdown can be called from this thread
// because it leaves the joining of the group to wait().
void MuxConn::PingLoop() {
  while (!lifetime_.Sleep(settings_.pingPeriod)) {
    if (rt::Error err = conn_->WritePing(settings_.writeTimeout)) {
      shutdown(rt::Wrap("ping write", err));
      return;
    }
  }
}

// Needs subsMu_ held. The result tells whether the subscription went into the table.
bool MuxConn::AddSub(const std::shared_ptr<MuxSub>& sub) {
  // unregisterSub sets closed before it takes the lock, and shutdown ends the lifetime before
  // it takes the table: a subscription given up or outlived is not registered after them.
  if (sub->closed.load() || lifetime_.Done()) return false;
  auto [it, inserted] = subs_.try_emplace(sub->localId, sub);
  // The chain has given an id that is still in the table: the newcomer takes the entry. The old
  // type's count goes down by one and the new type's up by one, so the gauge still equals the
  // number of entries.
  if (!inserted) {
    --typeCounts_[it->second->type];
    AddToSubsGauge(it->second->type, -1);
    it->second = sub;
  }
  ++typeCounts_[sub->type];
  AddToSubsGauge(sub->type, 1);
  sub->registered = true;
  return true;
}

bool MuxConn::RemoveSub(const std::shared_ptr<MuxSub>& sub) {
  auto it = subs_.find(sub->localId);
  // Compares the subscription and not just the id: if another has taken over the id, giving up the
  // old one must leave the newcomer in place. Needs subsMu_ held, like AddSub.
  if (it == subs_.end() || it->second != sub) return false;
  subs_.erase(it);
  --typeCounts_[sub->type];
  AddToSubsGauge(sub->type, -1);
  return true;
}

// Needs pendingSubsMu_ held. With 1024 entries present, the next one makes 1025 and the lowest id
// goes, which leaves 1024.
void MuxConn::RememberLateLocked(uint64_t id, std::string ns) {
  lateSubs_[id] = std::move(ns);
  if (lateSubs_.size() > kMaxLateSubscribes) lateSubs_.erase(lateSubs_.begin());  // ids grow: the oldest
}

// Sends the id back as the raw JSON it came in, quotes included. It runs on the reading thread, so
// the request must not wait for its answer, which that same thread would have to read.
void MuxConn::UnsubscribeLate(const std::string& ns, const std::string& rawId) {
  logger_->Debug(lifetime_, "late subscription confirmation unsubscribed", "namespace", ns, "subID", rawId);
  sendRequestAsync(ns + "_unsubscribe", {rawId}, settings_.unsubscribeTimeout, [](rt::Result<std::string>) {});
}

void MuxConn::RouteResponse(const std::string& rawId, MuxReply reply) {
  boost::system::error_code ec;
  json::value v = json::parse(rawId, ec);
  // The parser gives 7 as a signed integer and only values above the signed range as unsigned, so
  // both kinds are accepted. -1, "7" and null are refused.
  if (ec || !(v.is_uint64() || (v.is_int64() && v.get_int64() >= 0))) {
    logger_->Warn(lifetime_, "response with unparseable id", "raw", rawId, "error",
                  rt::Errorf("cannot unmarshal {} into an unsigned 64-bit id", rawId));
    return;
  }
  const uint64_t id = v.is_uint64() ? v.get_uint64() : static_cast<uint64_t>(v.get_int64());
  std::shared_ptr<MuxSub> sub;
  std::optional<std::string> late;  // the namespace of a subscribe given up
  {
    std::lock_guard lock(pendingSubsMu_);
    if (auto it = pendingSubs_.find(id); it != pendingSubs_.end()) {
      sub = it->second;
      pendingSubs_.erase(it);
      // Whoever finds the entry gone reads the id after this.
      if (!reply.hasError) {
        if (auto local = parseSubID(reply.result)) sub->localId = std::move(*local);
      }
    } else if (auto l = lateSubs_.find(id); l != lateSubs_.end()) {
      late = std::move(l->second);
      lateSubs_.erase(l);
    }
  }
  if (late) {
    // Its caller has had its failure: nothing waits for this answer.
    if (!reply.hasError) UnsubscribeLate(*late, reply.result);
    return;
  }
  if (sub && !sub->localId.empty()) {
    sub->countLabels = {{"subscription_type", sub->type}, {"provider", provider_}};
    // Taken once here, so that counting each notification takes no lock of the sink's.
    if (auto m = Metrics()) sub->received = m->Counter(kReceivedTotal, sub->countLabels);
    std::lock_guard lock(subsMu_);
    // Refused if the caller has given up meanwhile or the connection has ended. The reply still
    // goes on to whoever waits for it below.
    AddSub(sub);
  }
  std::optional<rt::Chan<MuxReply>> ch;
  AsyncReply async;
  {
    std::lock_guard lock(pendingMu_);
    // The channel is copied and its entry left, because the waiting sendRequest or
    // sendSubscribeRequest erases it on return. A callback has no such owner and is taken out
    // here.
    if (auto it = pending_.find(id); it != pending_.end()) {
      ch = it->second;
    } else if (auto a = asyncPending_.find(id); a != asyncPending_.end()) {
      async = std::move(a->second);
      asyncPending_.erase(a);
    }
  }
  // The channel holds one reply, so the reading thread does not block even if the caller has not
  // begun to wait. A second response with the same id finds it full and is discarded.
  if (ch) ch->TrySend(std::move(reply));
  // Runs with no lock held, since a callback may send a new request, which takes pendingMu_ again.
  if (async) {
    if (reply.hasError) return async(RPCErrorOf(reply));
    async(std::move(reply.result));
  }
}

void MuxConn::RouteNotification(std::string_view params) {
  // params is the text of a frame that has passed the JSON parser: it is cut, never decoded.
  std::string_view subv;
  std::string_view result = "null";
  if (!jsonraw::ForEachMember(params, [&](std::string_view key, std::string_view value) {
        if (key == "subscription") subv = value;
        if (key == "result") result = value;
      })) {
    logger_->Debug(lifetime_, "notification with unparseable params", "error", rt::New("params is not an object"));
    return;
  }
  // A missing subscription member is read as null, which parseSubID refuses, so it ends in the
  // same log line as a malformed one.
  auto subId = parseSubID(subv.empty() ? "null" : subv);
  if (!subId) {
    logger_->Debug(lifetime_, "notification with unparseable subid", "error", subId.error());
    return;
  }
  // The lookup and the offer happen under the subscription lock so that no result is offered
  // to an inbox that unregisterSub or shutdown has closed.
  std::lock_guard lock(subsMu_);
  auto it = subs_.find(*subId);
  // An unknown id is passed over quietly: the chain may have sent results before it handled an
  // unsubscribe.
  if (it == subs_.end()) return;
  const auto& sub = it->second;
  if (sub->received) {
    sub->received->Increment();
  } else {
    CountFor(kReceivedTotal, *sub);
  }
  if (sub->listener) {
    // The listener runs on the reading thread with subsMu_ held. Until it returns, no further
    // frame is read and no other thread can finish giving a subscription up, so it must be quick.
    sub->listener->OnSharedNotification(Shared(result));
    return;
  }
  // A full inbox loses the newest result instead of holding up the thread that serves every other
  // subscription. With room for two and two unread, the third is counted both as received and as
  // dropped.
  if (!sub->inbox.TrySend(std::string(result))) {
    CountFor(kDroppedTotal, *sub);
  }
}

// The quick path for notifications. False means that nothing was routed and OnFrame must decode
// the frame in full.
bool MuxConn::RouteIfNotification(std::string_view frame) {
  if (jsonraw::Validate(frame)) return false;  // the decoder tells what is wrong
  bool hasId = false;
  bool badJsonrpc = false;
  std::string_view method;
  std::string_view params;
  if (!jsonraw::ForEachMember(frame, [&](std::string_view key, std::string_view value) {
        if (key == "id") hasId = true;
        if (key == "method") method = value;
        if (key == "params") params = value;
        if (key == "jsonrpc") {
          std::string_view kind = jsonraw::KindOf(value);
          badJsonrpc = kind != "string" && kind != "null";
        }
      })) {
    return false;
  }
  // Left to the decoder: an id makes the frame a response, and a jsonrpc that is neither a string
  // nor null is an error there.
  if (hasId || badJsonrpc || jsonraw::KindOf(method) != "string") return false;
  if (!jsonraw::StringValue(method).ends_with("_subscription")) return false;
  RouteNotification(params.empty() ? "null" : params);
  return true;
}

SharedResult MuxConn::Shared(std::string_view result) {
  // The chain sends a head to each of its subscriptions in a frame of its own, one right after
  // the other: the same bytes each time, kept once for all of them.
  if (!lastResult_ || *lastResult_ != result) lastResult_ = std::make_shared<const std::string>(result);
  return lastResult_;
}

void MuxConn::RenewReadDeadline() {
  // Every frame shows the peer is there, but a timer re-armed for each of thousands of frames a
  // second costs more than the rest of the frame: renewed once an eighth of it has passed.
  const auto now = std::chrono::steady_clock::now();
  // With a readTimeout of 40 s, a frame less than 5 s after the last renewal leaves the deadline
  // alone. It then still lies more than 35 s ahead, so silence is noticed at most an eighth early.
  if (now - lastRenewal_ < settings_.readTimeout / 8) return;
  lastRenewal_ = now;
  conn_->SetReadDeadline(now + settings_.readTimeout);
}

rt::Error MuxConn::Write(std::string_view frame) { return conn_->WriteText(frame, settings_.writeTimeout); }

void MuxConn::StartAsync(uint64_t id, std::string frame, std::optional<rt::Duration> timeout, AsyncReply done) {
  {
    std::lock_guard lock(pendingMu_);
    // Checked under the lock that shutdown takes after ending the lifetime: a callback is either
    // stored in time for shutdown to find it or refused here.
    if (!lifetime_.Done()) {
      asyncPending_[id] = std::move(done);
      // Cleared by hand because a moved-from function need not test as empty, and the test below
      // decides whether to fail the call at once.
      done = nullptr;
    }
  }
  // On an ended connection the callback runs right here, on the caller's thread and before the
  // sending method returns.
  if (done) return done(shutdownErr());
  // The reading thread runs both callbacks, and this object outlives it.
  if (timeout) {
    conn_->After(*timeout, [this, id] {
      if (auto late = TakeAsync(id)) late(rt::Error(rt::ErrDeadlineExceeded));
    });
  }
  conn_->WriteTextAsync(std::move(frame), settings_.writeTimeout, [this, id](rt::Error err) {
    if (!err) return;
    if (auto failed = TakeAsync(id)) failed(rt::Wrap("write request", err));
  });
}

// Settles who answers an asynchronous call. The response, the time-out, a failed write and
// shutdown each remove the entry under pendingMu_, and the one that finds it runs the callback, so
// it runs once.
MuxConn::AsyncReply MuxConn::TakeAsync(uint64_t id) {
  std::lock_guard lock(pendingMu_);
  auto it = asyncPending_.find(id);
  if (it == asyncPending_.end()) return nullptr;
  AsyncReply done = std::move(it->second);
  asyncPending_.erase(it);
  return done;
}

void MuxConn::sendRequestAsync(std::string_view method, const std::vector<std::string>& params,
                               std::optional<rt::Duration> timeout, AsyncReply done) {
  // The same counter numbers blocking and asynchronous requests, so an id stands in pending_ or in
  // asyncPending_, not in both.
  const uint64_t id = ++nextId_;
  StartAsync(id, ethrpc::EncodeRequest(id, method, params), timeout, std::move(done));
}

void MuxConn::sendSubscribeRequestAsync(std::string_view ns, std::string type, const std::vector<std::string>& params,
                                        std::shared_ptr<MuxListener> listener, std::optional<rt::Duration> timeout,
                                        std::function<void(rt::Result<Subscribed>)> done) {
  const uint64_t id = ++nextId_;
  // Results go straight to the listener, so the inbox needs no more than the smallest size.
  auto sub = std::make_shared<MuxSub>(std::move(type), 1);
  sub->listener = std::move(listener);
  {
    // Entered before the request is written, or a quick confirmation would find no subscription to
    // register.
    std::lock_guard lock(pendingSubsMu_);
    pendingSubs_[id] = sub;
  }
  // A confirmed subscription is registered by RouteResponse before this runs, so that no
  // notification that follows the confirmation is missed.
  auto answered = [this, id, sub, ns = std::string(ns), done = std::move(done)](rt::Result<std::string> result) {
    if (result) {
      // Confirmed as the connection ended: the subscription would never hear of that end.
      if (!sub->localId.empty() && !sub->registered) return done(shutdownErr());
      return done(Subscribed{sub, std::move(*result)});
    }
    bool stillPending;
    {
      std::lock_guard lock(pendingSubsMu_);
      // Tells how far the answer got. One erased entry means that no response has been routed;
      // none means that RouteResponse took it and, for a confirmation, set localId under this
      // lock.
      stillPending = pendingSubs_.erase(id) > 0;
      // Given up before the chain answered (the time-out runs on the reading thread, as the
      // routing of the answer does): a confirmation that comes later is ended there.
      if (stillPending && rt::Is(result.error(), rt::ErrDeadlineExceeded) && Alive()) RememberLateLocked(id, ns);
    }
    // Confirmed, yet the call failed: shutdown on another thread can take the callback after
    // RouteResponse has taken the subscription.
    if (!stillPending && !sub->localId.empty()) unregisterSub(sub);
    done(result.error());
  };
  StartAsync(id, ethrpc::EncodeRequest(id, std::string(ns) + "_subscribe", params), timeout, std::move(answered));
}

rt::Error MuxConn::Register(uint64_t id, const rt::Chan<MuxReply>& ch) {
  std::lock_guard lock(pendingMu_);
  if (lifetime_.Done()) return shutdownErr();
  // shutdown does not empty pending_. A waiter learns of the end through the lifetime that Await
  // watches, and its own Cleanup removes the entry.
  pending_[id] = ch;
  return {};
}

rt::Result<std::string> MuxConn::Await(const rt::Context& ctx, const rt::Chan<MuxReply>& ch) {
  std::optional<MuxReply> reply;
  auto which = rt::Select(ctx, rt::DoneCase(lifetime_), rt::RecvCase(ch, reply));
  if (!which) return which.error();
  // Case 0 is the lifetime ending and case 1 the reply. The end of ctx has already been returned
  // as an error above.
  if (*which == 0 || !reply) return shutdownErr();
  if (reply->hasError) return RPCErrorOf(*reply);
  return std::move(reply->result);
}

// Blocks until the reply, the end of ctx or the end of the connection. It must not be called on
// the reading thread, which is the one that delivers the reply.
rt::Result<std::string> MuxConn::sendRequest(const rt::Context& ctx, std::string_view method,
                                             const std::vector<std::string>& params) {
  const uint64_t id = ++nextId_;
  // Room for one reply lets RouteResponse deliver before Await has begun to receive.
  rt::Chan<MuxReply> ch(1);
  TW_RETURN_IF_ERROR(Register(id, ch));
  struct Cleanup {
    MuxConn* m;
    uint64_t id;
    ~Cleanup() {
      std::lock_guard lock(m->pendingMu_);
      m->pending_.erase(id);
    }
  } cleanup{this, id};
  if (auto err = Write(ethrpc::EncodeRequest(id, method, params))) return rt::Wrap("write request", err);
  return Await(ctx, ch);
}

rt::Result<MuxConn::Subscribed> MuxConn::sendSubscribeRequest(const rt::Context& ctx, std::string_view ns, std::string type,
                                                              const std::vector<std::string>& params) {
  const uint64_t id = ++nextId_;
  rt::Chan<MuxReply> ch(1);
  auto sub = std::make_shared<MuxSub>(std::move(type), settings_.inboxSize);
  TW_RETURN_IF_ERROR(Register(id, ch));
  {
    std::lock_guard lock(pendingSubsMu_);
    pendingSubs_[id] = sub;
  }
  bool ok = false;
  // Declared after sub and ok, which it refers to, so it is destroyed before them. It runs on
  // every return below and reads ok as it stands then.
  struct Cleanup {
    MuxConn* m;
    uint64_t id;
    const std::shared_ptr<MuxSub>& sub;
    const bool& ok;
    ~Cleanup() {
      {
        std::lock_guard lock(m->pendingMu_);
        m->pending_.erase(id);
      }
      if (ok) return;
      bool stillPending;
      {
        std::lock_guard lock(m->pendingSubsMu_);
        stillPending = m->pendingSubs_.erase(id) > 0;
      }
      // The confirmation came in while the caller was giving up, for instance as ctx ran out:
      // without this the subscription would stay in the table with no owner.
      if (!stillPending && !sub->localId.empty()) m->unregisterSub(sub);
    }
  } cleanup{this, id, sub, ok};
  if (auto err = Write(ethrpc::EncodeRequest(id, std::string(ns) + "_subscribe", params))) {
    return rt::Wrap("write subscribe request", err);
  }
  auto result = Await(ctx, ch);
  if (!result) return result.error();
  ok = true;
  return Subscribed{sub, std::move(*result)};
}

void MuxConn::unregisterSub(const std::shared_ptr<MuxSub>& sub) {
  // Whichever of this and shutdown sets closed first closes the inbox, and the other leaves it
  // alone. Repeated calls do nothing.
  if (sub->closed.exchange(true)) return;
  std::lock_guard lock(subsMu_);
  RemoveSub(sub);
  sub->inbox.Close();
  // Cleared under the lock that RouteNotification holds while it calls the listener, so no later
  // notification can reach it.
  sub->listener = nullptr;
}

void MuxConn::shutdown(rt::Error reason) {
  std::call_once(shutdownOnce_, [&] {
    {
      std::lock_guard lock(reasonMu_);
      reason_ = reason;
    }
    // The reason is stored and its lock released by now: this wakes waiters and subscription
    // watches, which call shutdownErr at once.
    cancel_();
    conn_->Close();
    const rt::Error lost = shutdownErr();
    std::unordered_map<std::string, std::shared_ptr<MuxSub>> taken;
    {
      std::lock_guard lock(subsMu_);
      taken.swap(subs_);
      // This connection's share of the gauges goes.
      for (const auto& [type, n] : typeCounts_) {
        // A type with 3 entries takes 3 off the gauge. The table is already empty, so a later
        // RemoveSub finds nothing and does not lower it again.
        if (n > 0) AddToSubsGauge(type, -static_cast<double>(n));
      }
      typeCounts_.clear();
      for (auto& [id, sub] : taken) {
        // Already claimed by unregisterSub, which closes the inbox itself once it gets the lock.
        if (sub->closed.exchange(true)) continue;
        sub->inbox.Close();
        if (auto listener = std::exchange(sub->listener, nullptr)) listener->OnLost(lost);
      }
    }
    std::map<uint64_t, AsyncReply> calls;
    {
      std::lock_guard lock(pendingMu_);
      calls.swap(asyncPending_);
    }
    // Run outside pendingMu_, as a callback may start another request; that one is refused because
    // the lifetime has ended.
    for (auto& [id, done] : calls) done(lost);
    {
      std::lock_guard lock(pendingSubsMu_);
      lateSubs_.clear();
    }
    std::lock_guard lock(metricsMu_);
    // An AdoptMetrics that got in before the lifetime ended has set counted_, and one that comes
    // after is refused, so what was added is taken back once.
    if (counted_) metrics_->AddGauge(kActiveConnections, -1, {{"provider", provider_}});
    counted_ = false;
  });
}

// Built from the stored reason at each call. When the owner ended the connection the reason is
// empty, and the error is plain ErrMuxClosed.
rt::Error MuxConn::shutdownErr() const {
  std::lock_guard lock(reasonMu_);
  return rt::MakeError<MuxClosedError>(reason_);
}

void MuxConn::wait() {
  if (group_) group_->Wait();
}

// An empty optional means that no value was received, which differs from an optional that holds an
// empty error.
std::optional<rt::Error> RecvErr(const rt::Context& ctx, const rt::Chan<rt::Error>& ch) {
  auto err = ch.Recv(ctx);
  if (!err) return std::nullopt;
  return *err;
}

Subscription::Subscription(std::shared_ptr<MuxConn> mux, std::shared_ptr<MuxSub> sub, std::string ns, std::string rawId,
                           logging::CtxLoggerPtr logger)
    : mux_(std::move(mux)), sub_(std::move(sub)), namespace_(std::move(ns)), rawId_(std::move(rawId)), logger_(std::move(logger)) {
  watch_ = mux_->Lifetime().OnDone([this] { EndWatch(true); });
}

// The watch's callback uses this object, so it is taken off before the members go. Nothing is sent
// to the chain here: the owner calls Unsubscribe for that.
Subscription::~Subscription() { watch_.Reset(); }

// The first call decides how the error channel ends: with one error when the connection was lost,
// or closed without one after Unsubscribe. watchDone_ keeps the second call from closing it again.
void Subscription::EndWatch(bool connectionEnded) {
  std::lock_guard lock(mu_);
  if (watchDone_) return;
  watchDone_ = true;
  if (connectionEnded) err_.TrySend(mux_->shutdownErr());
  err_.Close();
}

void Subscription::Unsubscribe() {
  std::call_once(unsubscribeOnce_, [this] {
    // Comes first, so that a connection lost during the request below is not reported to a caller
    // who is already leaving.
    EndWatch(false);
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), mux_->Settings().unsubscribeTimeout);
    auto r = mux_->sendRequest(ctx, namespace_ + "_unsubscribe", {rawId_});
    if (!r) {
      logger_->Debug(ctx, "unsubscribe failed", "namespace", namespace_, "subID", sub_->localId, "error", r.error());
    }
    cancel();
    // Done whether or not the chain answered. Until then results still go to the inbox, for at
    // most about unsubscribeTimeout.
    mux_->unregisterSub(sub_);
  });
}

ListenedSubscription::ListenedSubscription(std::shared_ptr<MuxConn> mux, std::shared_ptr<MuxSub> sub, std::string ns,
                                           std::string rawId, logging::CtxLoggerPtr logger)
    : mux_(std::move(mux)), sub_(std::move(sub)), namespace_(std::move(ns)), rawId_(std::move(rawId)), logger_(std::move(logger)) {}

ListenedSubscription::~ListenedSubscription() { Unsubscribe(); }

void ListenedSubscription::Unsubscribe() {
  std::call_once(once_, [this] {
    // The reverse of Subscription's order: the listener is cut off first, and the chain is then
    // told without waiting for its answer.
    mux_->unregisterSub(sub_);
    if (!mux_->Alive()) return;
    mux_->sendRequestAsync(namespace_ + "_unsubscribe", {rawId_}, mux_->Settings().unsubscribeTimeout,
                           [logger = logger_, ns = namespace_, id = sub_->localId](rt::Result<std::string> r) {
                             if (!r) {
                               logger->Debug(rt::Context::Background(), "unsubscribe failed", "namespace", ns, "subID", id,
                                             "error", r.error());
                             }
                           });
  });
}

TypedSubscription::TypedSubscription(Forward forward) {
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  quit_ = ctx;
  cancel_ = cancel;
  group_.emplace(threads::NewGroupNamed(rt::Context::Background(), "ws-subscription"));
  // forward runs on a thread of its own until it returns. An error it returns is put in err_
  // before the close, so a reader who finds the channel closed and empty knows that it ended
  // without one.
  group_->Go([this, forward = std::move(forward)](const rt::Context&) {
    rt::Error err = forward(quit_);
    if (err) err_.TrySend(err);
    err_.Close();
    return rt::Error{};
  });
}

TypedSubscription::~TypedSubscription() { Unsubscribe(); }

// Waits for forward to return, so forward must heed the end of quit_ and must not call this
// itself, or it would wait for its own thread.
void TypedSubscription::Unsubscribe() {
  std::call_once(once_, [this] {
    cancel_();
    group_->Wait();
  });
}

}  // namespace tw::rollup
