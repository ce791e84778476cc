/*
 * Runs the node's calls and subscriptions over WebSocket connections that are replaced as they
 * die. Typed reads go through wsCallWithRedial, which shares redialIfStale with a background
 * probe; subscriptions go through muxFor and Dial, on the client's own connection or on a relay
 * slot. closeMu_ ties these paths to Close: once the client is built, a new connection is stored
 * or a background task started only after closed_ was found false under it. Where locks nest,
 * closeMu_ is taken before refMu_, and redialMu_ or muxMu_ before both.
 */
#include "internal/node/infrastructure/rollup/wss_client.hpp"

#include <boost/json.hpp>

#include "internal/platform/httpclient/httpclient.hpp"
#include "internal/platform/rt/panic.hpp"

namespace tw::rollup {
namespace {

// Plain calls over a connection of their own.
class MuxCaller final : public ethrpc::Caller {
 public:
  explicit MuxCaller(std::shared_ptr<MuxConn> mux) : mux_(std::move(mux)) {}
  rt::Result<std::string> CallRaw(const rt::Context& ctx, std::string_view method, const std::vector<std::string>& params) override {
    return mux_->sendRequest(ctx, method, params);
  }
  // Sends the elements one after another, each as a request of its own. An element's failure stays
  // in its own error and the rest still go out; only the end of ctx stops the batch, leaving the
  // later elements untouched.
  rt::Error BatchCall(const rt::Context& ctx, std::vector<ethrpc::BatchElem>& batch) override {
    for (auto& e : batch) {
      auto r = mux_->sendRequest(ctx, e.method, e.params);
      if (r) {
        e.result = std::move(*r);
      } else if (ctx.Done()) {
        return r.error();
      } else {
        e.error = r.error();
      }
    }
    return {};
  }

 private:
  std::shared_ptr<MuxConn> mux_;
};

// Both conditions are needed: a deadline error while ctx is still running came from some shorter
// limit, and the caller can still use a redial and a second try.
bool IsCallerContextEnd(const rt::Context& ctx, const rt::Error& err) {
  return ctx.Done() && (rt::Is(err, rt::ErrCanceled) || rt::Is(err, rt::ErrDeadlineExceeded));
}

// The chain answered (an error object, or a reply the decoders refuse): the connection works.
bool IsChainAnswer(const rt::Error& err) {
  return ethrpc::AsJsonRpcError(err) != nullptr || rt::Is(err, ethrpc::ErrNotFound) || rt::Is(err, ethrpc::ErrInvalidReply);
}

// Names the subscription for logs and metrics from the first raw parameter: "logs" with its JSON
// quotes gives logs, while an object, broken JSON or an empty list gives unknown.
std::string SubscriptionType(const std::vector<std::string>& params) {
  if (params.empty()) return "unknown";
  boost::system::error_code ec;
  auto v = boost::json::parse(params.front(), ec);
  if (ec || !v.is_string()) return "unknown";
  return std::string(v.get_string());
}

}  // namespace

// The caller is built from the member mux_, not from the parameter, which has been moved from by
// then; this relies on mux_ being declared before eth_.
WSChainClient::WSChainClient(std::shared_ptr<MuxConn> mux)
    : mux_(std::move(mux)), eth_(std::make_shared<MuxCaller>(mux_)) {}

void WSChainClient::Close() {
  mux_->shutdown(errWSClientClosed);
  mux_->wait();
}

WSSClient::WSSClient(std::shared_ptr<WSChainClient> client, std::shared_ptr<MuxConn> mux, std::string url, DialFunc dial,
                     muxDialFunc muxDial, logging::LoggerPtr logger, std::string provider, WSSSettings settings)
    : rpcClient_(std::move(client)),
      wsURL_(httpclient::RedactURL(url)),
      dial_(std::move(dial)),
      logger_(logging::NewLoggerToCtxLogger(std::move(logger))),
      provider_(std::move(provider)),
      mux_(std::move(mux)),
      muxDial_(std::move(muxDial)),
      settings_(settings) {
  // The health context is separate from the task group's own: cancelling it ends the probe loop, a
  // running probe and the relay dials, and Close can then wait for the group.
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  healthCtx_ = ctx;
  healthCancel_ = cancel;
  healthWG_.emplace(threads::NewGroupNamed(rt::Context::Background(), "ws-health"));
  // At least one slot is kept: 4 relay connections give 4 slots, and 0 still gives one, which
  // queues the subscriptions waiting for the client's own connection.
  slotDials_.resize(std::max<size_t>(Relays(), 1));
  // Without a dial function a dead client could not be replaced, so no periodic probe is started.
  if (dial_ && Current()) {
    healthWG_->Go([this](const rt::Context&) {
      while (!healthCtx_.Sleep(settings_.healthPeriod)) runHealthProbe();
      return rt::Error{};
    });
  }
}

std::shared_ptr<WSSClient> NewWSSClient(std::shared_ptr<WSChainClient> client, std::shared_ptr<MuxConn> mux, std::string url,
                                        DialFunc dial, muxDialFunc muxDial, logging::LoggerPtr logger, std::string provider,
                                        WSSSettings settings) {
  return std::make_shared<WSSClient>(std::move(client), std::move(mux), std::move(url), std::move(dial), std::move(muxDial),
                                     std::move(logger), std::move(provider), settings);
}

// Tasks of the group capture this, so they must have ended before the members go. After an
// explicit Close this call returns at once.
WSSClient::~WSSClient() { Close(); }

// Hands out a shared reference, so a client swapped out during a call stays alive until that call
// lets go of it. Null once Close has taken it.
std::shared_ptr<WSChainClient> WSSClient::Current() const {
  std::lock_guard lock(refMu_);
  return rpcClient_;
}

std::shared_ptr<MuxConn> WSSClient::CurrentMuxConn() const {
  std::lock_guard lock(refMu_);
  return mux_;
}

std::shared_ptr<WSSMetrics> WSSClient::Metrics() const {
  std::lock_guard lock(metricsMu_);
  return metrics_;
}

// The sink is copied out under its lock and called after the lock is released. Without a sink the
// event is dropped.
void WSSClient::recordCounter(const std::string& name, Labels labels) {
  if (auto m = Metrics()) {
    labels["provider"] = provider_;
    m->IncrementCounter(name, labels);
  }
}

void WSSClient::recordHealthy(double v) {
  if (auto m = Metrics()) m->SetGauge("tarnwell_rollup_ws_rpc_healthy", v, {{"provider", provider_}});
}

// The sink is stored before the connection adopts it, so that a connection dialled afterwards
// receives it through Dial.
void WSSClient::SetMetrics(std::shared_ptr<WSSMetrics> metrics) {
  {
    std::lock_guard lock(metricsMu_);
    metrics_ = metrics;
  }
  // The connection counts itself as it takes the sink.
  if (auto mux = CurrentMuxConn(); mux && metrics) mux->AdoptMetrics(metrics);
}

void WSSClient::RecordReconnection(const std::string& subscriptionType, const std::string& outcome) {
  recordCounter("tarnwell_rollup_ws_reconnections_total", {{"subscription_type", subscriptionType}, {"outcome", outcome}});
}

// Asks the current client once: unlike the reads further down, a failure here neither redials nor
// touches the health gauge. ChainID does the same.
rt::Result<ethrpc::BigInt> WSSClient::NetworkID(const rt::Context& ctx) {
  auto c = Current();
  if (!c) return errWSClientClosed;
  return c->Eth().NetworkID(ctx);
}

rt::Result<ethrpc::BigInt> WSSClient::ChainID(const rt::Context& ctx) {
  auto c = Current();
  if (!c) return errWSClientClosed;
  return c->Eth().ChainID(ctx);
}

// Runs call on the current client and, if the transport failed, once more on a redialled one. call
// can therefore run twice and must be repeatable. When no second try was possible the caller gets
// the first error, not the redial's.
template <class T>
rt::Result<T> WSSClient::wsCallWithRedial(const rt::Context& ctx, const std::function<rt::Result<T>(const ethrpc::EthClient&)>& call) {
  auto client = Current();
  if (!client) {
    recordHealthy(0);
    return errWSClientClosed;
  }
  auto first = call(client->Eth());
  if (first) {
    recordHealthy(1);
    return first;
  }
  const rt::Error firstErr = first.error();
  if (IsCallerContextEnd(ctx, firstErr)) {
    // The caller has no time left for a redial, yet the connection may be what used it up, so a
    // background probe checks it instead.
    kickHealthProbe();
    return firstErr;
  }
  // An answer from the chain, even a refusal, would be the same on a new connection, so the gauge
  // is left as it was and nothing is redialled.
  if (IsChainAnswer(firstErr) || !dial_) return firstErr;
  if (auto err = redialIfStale(ctx, client)) {
    // An error value is always written under "error"; the first one goes as text so that the
    // line keeps both under their own keys.
    logger_->Warn(ctx, "ws rpc redial failed", "error", err, "original_error", firstErr.Message());
    recordHealthy(0);
    return firstErr;
  }
  auto fresh = Current();
  // Close can take the client away between the redial and this read.
  if (!fresh) {
    recordHealthy(0);
    return firstErr;
  }
  auto retry = call(fresh->Eth());
  recordHealthy(retry ? 1 : 0);
  return retry;
}

// Replaces the chain client if it is still the one the caller saw fail. When two calls fail on
// client A, the first dials B under redialMu_; the second then finds B instead of A and returns
// success without dialling.
rt::Error WSSClient::redialIfStale(const rt::Context& ctx, const std::shared_ptr<WSChainClient>& stale) {
  if (!dial_) return ErrDialFactoryNil;
  std::lock_guard redial(redialMu_);
  {
    std::lock_guard lock(closeMu_);
    if (closed_) return errWSClientClosed;
  }
  if (Current() != stale) return {};
  // The dial ends with the caller's context or after redialTimeout, 10 s by default, whichever
  // comes first.
  auto [dctx, cancel] = rt::WithTimeout(ctx, settings_.redialTimeout);
  auto fresh = dial_(dctx);
  cancel();
  if (!fresh) {
    recordCounter("tarnwell_rollup_ws_rpc_redials_total", {{"outcome", "error"}});
    return rt::Wrap("redial ws rpc", fresh.error());
  }
  std::shared_ptr<WSChainClient> old;
  {
    // The check and the swap share one closeMu_ section. Either the swap comes first and Close
    // later takes the fresh client, or closed_ is already set and the fresh client is closed here.
    std::lock_guard lock(closeMu_);
    if (closed_) {
      (*fresh)->Close();
      recordCounter("tarnwell_rollup_ws_rpc_redials_total", {{"outcome", "error"}});
      return ErrClosedDuringRedial;
    }
    {
      std::lock_guard ref(refMu_);
      old = std::exchange(rpcClient_, *fresh);
    }
    recordCounter("tarnwell_rollup_ws_rpc_redials_total", {{"outcome", "success"}});
  }
  logger_->Info(ctx, "redialed ws rpc client", "url", wsURL_);
  // Closed only after the swap and outside closeMu_ and refMu_, because Close waits for the
  // connection; new calls already get the fresh client.
  if (old) old->Close();
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(onRedialMu_);
    listeners = onRedial_;
  }
  // The listeners run from a copy, so one may register another. redialMu_ is still held, so a
  // listener must not cause a redial on this same thread.
  for (const auto& fn : listeners) fn();
  return {};
}

void WSSClient::OnRedial(std::function<void()> fn) {
  std::lock_guard lock(onRedialMu_);
  onRedial_.push_back(std::move(fn));
}

// Asks for the chain id within probeTimeout and redials if the transport failed. The gauge falls
// to 0 on a failure and stays there after a redial, until a later call or probe succeeds.
void WSSClient::runHealthProbe() {
  try {
    auto client = Current();
    if (!client) {
      recordHealthy(0);
      return;
    }
    auto [ctx, cancel] = rt::WithTimeout(healthCtx_, settings_.probeTimeout);
    auto r = client->Eth().ChainID(ctx);
    cancel();
    if (r) {
      recordHealthy(1);
      return;
    }
    recordHealthy(0);
    // No redial when the client is closing, or when the chain did answer, if only with an error.
    if (healthCtx_.Done() || IsChainAnswer(r.error())) return;
    if (auto err = redialIfStale(healthCtx_, client)) {
      logger_->Warn(healthCtx_, "ws rpc health probe redial failed", "error", err);
    }
  } catch (...) {
    // Stopping the exception here keeps the periodic loop going and lets a kicked probe reach the
    // line that clears probeInFlight_.
    auto info = rt::DescribeCurrentException();
    logger_->Error(healthCtx_, "ws rpc health probe panicked", "panic", info.value, "stack", info.stack);
  }
}

void WSSClient::kickHealthProbe() {
  // The flag allows one kicked probe at a time, however many calls time out together; the periodic
  // loop does not use it. dial_ is tested first so that the flag is not set when no probe will
  // follow.
  if (!dial_ || probeInFlight_.exchange(true)) return;
  // Held across Go, so that no task joins the group after Close has set closed_ and begun to wait
  // for it.
  std::lock_guard lock(closeMu_);
  if (closed_) {
    probeInFlight_ = false;
    return;
  }
  healthWG_->Go([this](const rt::Context&) {
    runHealthProbe();
    probeInFlight_ = false;
    return rt::Error{};
  });
}

rt::Result<std::shared_ptr<MuxConn>> WSSClient::currentMux(const rt::Context& ctx) { return muxFor(ctx, kOwnConnection); }

rt::Result<std::shared_ptr<MuxConn>> WSSClient::muxFor(const rt::Context& ctx, size_t slot) {
  {
    std::lock_guard lock(closeMu_);
    if (closed_) return errWSClientClosed;
  }
  if (auto m = AliveMuxFor(slot)) return m;
  if (slot != kOwnConnection) return Dial(ctx, slot);  // one dialling task per slot: no lock
  std::lock_guard muxLock(muxMu_);
  // Looked up again under the lock: a caller that waited for another's dial finds that connection
  // alive and does not dial a second one.
  if (auto m = AliveMuxFor(slot)) return m;
  return Dial(ctx, slot);
}

// Dials unconditionally and stores the result in its slot. muxFor has already found no live
// connection there and makes sure that one caller at a time dials a given slot.
rt::Result<std::shared_ptr<MuxConn>> WSSClient::Dial(const rt::Context& ctx, size_t slot) {
  if (!muxDial_) return ErrMuxDialFactoryNil;
  const bool own = slot == kOwnConnection;
  auto fresh = muxDial_(ctx, Metrics());
  if (!fresh) return rt::Wrap(own ? "redial ws mux" : "dial ws relay connection", fresh.error());
  std::shared_ptr<MuxConn> old;
  {
    std::lock_guard lock(closeMu_);
    // Close may have run during the dial. It would not see this connection, so it is ended and
    // joined here.
    if (closed_) {
      (*fresh)->shutdown(errWSClientClosed);
      (*fresh)->Join();
      return errWSClientClosed;
    }
    std::lock_guard ref(refMu_);
    if (own) {
      old = std::exchange(mux_, *fresh);
    } else {
      // Slots fill in any order: dialling slot 2 first grows the list to 3 and leaves slots 0 and
      // 1 null, which AliveMuxFor and Close both allow for.
      if (relayMuxes_.size() <= slot) relayMuxes_.resize(slot + 1);
      old = std::exchange(relayMuxes_[slot], *fresh);
    }
  }
  if (own) {
    logger_->Info(ctx, "redialed ws mux", "url", wsURL_);
  } else {
    logger_->Debug(ctx, "dialed ws relay connection", "url", wsURL_, "slot", slot);
  }
  // The connection replaced has ended; its threads are joined here, so that whichever holder
  // lets go of it last (a client's subscription, on a socket task) waits for nothing.
  if (old) old->Join();
  return *fresh;
}

size_t WSSClient::Relays() const {
  return settings_.relayConnections > 0 ? static_cast<size_t>(settings_.relayConnections) : 0;
}

// Turns a slotDials_ index into a connection slot. Without relay connections index 0 stands for
// the client's own connection.
size_t WSSClient::SlotOf(size_t index) const { return Relays() ? index : kOwnConnection; }

// A connection that has ended counts as none, so null means that the caller has to dial or pick
// another slot.
std::shared_ptr<MuxConn> WSSClient::AliveMuxFor(size_t slot) const {
  if (slot == kOwnConnection) {
    auto m = CurrentMuxConn();
    return m && m->Alive() ? m : nullptr;
  }
  std::lock_guard ref(refMu_);
  if (slot < relayMuxes_.size() && relayMuxes_[slot] && relayMuxes_[slot]->Alive()) return relayMuxes_[slot];
  return nullptr;
}

// This and the five reads below differ only in the method called. The lambdas capture by
// reference, which holds because wsCallWithRedial runs them before it returns.
rt::Result<ethrpc::Bytes> WSSClient::CallContract(const rt::Context& ctx, const ethrpc::CallMsg& msg, const ethrpc::BlockNumber& block) {
  return wsCallWithRedial<ethrpc::Bytes>(ctx, [&](const ethrpc::EthClient& c) { return c.CallContract(ctx, msg, block); });
}
rt::Result<ethrpc::Bytes> WSSClient::CodeAt(const rt::Context& ctx, const ethrpc::Address& a, const ethrpc::BlockNumber& block) {
  return wsCallWithRedial<ethrpc::Bytes>(ctx, [&](const ethrpc::EthClient& c) { return c.CodeAt(ctx, a, block); });
}
rt::Result<ethrpc::BigInt> WSSClient::BalanceAt(const rt::Context& ctx, const ethrpc::Address& a, const ethrpc::BlockNumber& block) {
  return wsCallWithRedial<ethrpc::BigInt>(ctx, [&](const ethrpc::EthClient& c) { return c.BalanceAt(ctx, a, block); });
}
rt::Result<uint64_t> WSSClient::NonceAt(const rt::Context& ctx, const ethrpc::Address& a, const ethrpc::BlockNumber& block) {
  return wsCallWithRedial<uint64_t>(ctx, [&](const ethrpc::EthClient& c) { return c.NonceAt(ctx, a, block); });
}
rt::Result<ethrpc::Header> WSSClient::HeaderByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) {
  return wsCallWithRedial<ethrpc::Header>(ctx, [&](const ethrpc::EthClient& c) { return c.HeaderByNumber(ctx, block); });
}
rt::Result<ethrpc::Block> WSSClient::BlockByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) {
  return wsCallWithRedial<ethrpc::Block>(ctx, [&](const ethrpc::EthClient& c) { return c.BlockByNumber(ctx, block); });
}

// Waits for the chain's confirmation, and first for a dial if needed. It uses the client's own
// connection, not the relay ones.
rt::Result<std::shared_ptr<Subscription>> WSSClient::Subscribe(const rt::Context& ctx, const std::string& ns,
                                                               const std::vector<std::string>& params) {
  auto mux = currentMux(ctx);
  if (!mux) return mux.error();
  const std::string type = SubscriptionType(params);
  auto sub = (*mux)->sendSubscribeRequest(ctx, ns, type, params);
  if (!sub) return sub.error();
  logger_->Debug(ctx, "WebSocket subscription established", "namespace", ns, "type", type, "subID", sub->sub->localId);
  return std::make_shared<Subscription>(*mux, sub->sub, ns, sub->rawId, logger_);
}

void WSSClient::SubscribeOn(const std::shared_ptr<MuxConn>& mux, WaitingSubscribe w) {
  const std::string type = SubscriptionType(w.params);
  // Anything the chain sends on the connection before the subscribe's deadline shows that it
  // is there, only slow to answer this one.
  const uint64_t framesBefore = mux->FramesRead();
  // The callback holds the connection weakly: it runs on the connection's own thread, which
  // must never hold its last reference.
  mux->sendSubscribeRequestAsync(
      w.ns, type, w.params, std::move(w.listener), settings_.relaySubscribeTimeout,
      [weak = std::weak_ptr<MuxConn>(mux), ns = w.ns, type, logger = logger_, url = wsURL_, framesBefore,
       done = std::move(w.done)](rt::Result<MuxConn::Subscribed> sub) {
        if (!sub) {
          if (rt::Is(sub.error(), rt::ErrDeadlineExceeded)) {
            // Unanswered, and nothing else came: the connection is kept but nothing moves on
            // it. Its subscriptions would hear nothing until its read deadline, or never while
            // the chain still answers pings.
            if (auto m = weak.lock(); m && m->Alive() && m->FramesRead() == framesBefore) {
              logger->Warn(rt::Context::Background(), "chain WebSocket stalled, ending the connection", "url", url,
                           "namespace", ns, "type", type);
              m->ShutdownSilent(ErrChainStalled);
            }
          }
          return done(sub.error());
        }
        auto m = weak.lock();
        if (!m) return done(rt::Error(ErrMuxClosed));
        logger->Debug(rt::Context::Background(), "WebSocket subscription established", "namespace", ns, "type", type, "subID",
                      sub->sub->localId);
        done(std::make_shared<ListenedSubscription>(std::move(m), sub->sub, ns, sub->rawId, logger));
      });
}

// Empties every queue and clears the dialing marks. The callbacks run after dialMu_ is released,
// so they may call back into this client.
void WSSClient::FailWaitingSubscribes() {
  std::vector<WaitingSubscribe> waiting;
  {
    std::lock_guard dial(dialMu_);
    for (auto& slot : slotDials_) {
      slot.dialing = false;
      for (auto& w : slot.waiting) waiting.push_back(std::move(w));
      slot.waiting.clear();
    }
  }
  for (auto& w : waiting) w.done(rt::Error(errWSClientClosed));
}

void WSSClient::SubscribeAsync(const rt::Context& ctx, const std::string& ns, const std::vector<std::string>& params,
                               std::shared_ptr<MuxListener> listener, ListenedDone done) {
  if (ctx.Done()) return done(ctx.Err());
  {
    std::lock_guard lock(closeMu_);
    if (closed_) return done(rt::Error(errWSClientClosed));
  }
  const size_t relays = Relays();
  // With 4 relays, a counter at 5 gives index 1; if that connection is down, slots 2, 3 and 0 are
  // tried in that order.
  const size_t index = relays ? static_cast<size_t>(nextRelay_++ % relays) : 0;
  WaitingSubscribe subscribe{ctx, ns, params, std::move(listener), std::move(done)};
  if (auto m = AliveMuxFor(SlotOf(index))) return SubscribeOn(m, std::move(subscribe));
  // Its connection is down: another one that is up takes it, while its own is dialled.
  std::shared_ptr<MuxConn> live;
  for (size_t i = 1; i < relays && !live; ++i) live = AliveMuxFor((index + i) % relays);
  bool start;
  {
    // Queueing and marking the slot as dialling are one step, matched by the end of DialRounds: a
    // queued subscription either finds a task that will still serve it or starts one.
    std::lock_guard dial(dialMu_);
    SlotDial& slot = slotDials_[index];
    if (!live) slot.waiting.push_back(std::move(subscribe));
    start = !std::exchange(slot.dialing, true);
  }
  if (start) {
    std::unique_lock closing(closeMu_);
    if (closed_) {
      // Unlocked first because the callbacks may take closeMu_ again. subscribe still holds its
      // callback only if live was found; otherwise it was moved into the queue and has just been
      // failed there.
      closing.unlock();
      FailWaitingSubscribes();
      if (live) subscribe.done(rt::Error(errWSClientClosed));
      return;
    }
    healthWG_->Go([this, index](const rt::Context&) {
      DialRounds(index);
      return rt::Error{};
    });
  }
  if (live) SubscribeOn(live, std::move(subscribe));
}

void WSSClient::DialRounds(size_t index) {
  for (;;) {
    // One dial; its outcome is every waiting subscription's, those that came during it too.
    auto mux = muxFor(healthCtx_, SlotOf(index));
    std::vector<WaitingSubscribe> waiting;
    {
      std::lock_guard lock(dialMu_);
      // The queue is emptied before anything is run, so callbacks and subscribes happen without
      // dialMu_, and newcomers gather for the next round.
      waiting.swap(slotDials_[index].waiting);
    }
    for (auto& w : waiting) {
      if (w.ctx.Done()) {
        w.done(w.ctx.Err());  // its client has gone meanwhile
      } else if (!mux) {
        w.done(mux.error());
      } else {
        SubscribeOn(*mux, std::move(w));
      }
    }
    std::lock_guard lock(dialMu_);
    // The emptiness test and the clearing of the mark share one lock, so no subscription can slip
    // in between and be left without a dialling task.
    if (slotDials_[index].waiting.empty()) {
      slotDials_[index].dialing = false;
      return;
    }
  }
}

// Wraps a raw subscription in a forwarding function that decodes each notification and sends it to
// ch. It ends without an error when the consumer quits, and otherwise with the subscription's
// error, a decoding failure or a failed send.
template <class T>
rt::Result<std::shared_ptr<TypedSubscription>> WSSClient::SubscribeTyped(const rt::Context& ctx, std::vector<std::string> params,
                                                                         rt::Chan<T> ch,
                                                                         std::function<rt::Result<T>(std::string_view)> decode,
                                                                         std::string_view failPhrase) {
  auto sub = Subscribe(ctx, "eth", params);
  if (!sub) return sub.error();
  std::shared_ptr<Subscription> s = *sub;
  // Copied because the forwarding function outlives this call, while the view need not.
  std::string phrase(failPhrase);
  auto forward = [s, ch, decode, phrase](const rt::Context& quit) -> rt::Error {
    struct End {
      // Unsubscribes on every way out of the loop, including a decoding failure or an exception.
      std::shared_ptr<Subscription> s;
      ~End() { s->Unsubscribe(); }
    } end{s};
    auto errCh = s->Err();
    auto notes = s->Notifications();
    for (;;) {
      std::optional<rt::Error> e;
      std::optional<std::string> note;
      auto which = rt::Select(quit, rt::RecvCase(errCh, e), rt::RecvCase(notes, note));
      if (!which) return {};
      if (*which == 0) return e ? *e : rt::Error{};
      if (!note) {
        // The notifications have ended, so the reason is taken from the error channel; if the
        // consumer quits first, there is none to report.
        return RecvErr(quit, errCh).value_or(rt::Error{});
      }
      auto value = decode(*note);
      if (!value) return rt::Wrap(phrase, value.error());
      if (auto err = ch.Send(quit, std::move(*value))) {
        if (quit.Done()) return {};  // the consumer quit
        return err;
      }
    }
  };
  return std::make_shared<TypedSubscription>(std::move(forward));
}

rt::Result<std::shared_ptr<TypedSubscription>> WSSClient::SubscribeNewHead(const rt::Context& ctx, rt::Chan<ethrpc::Header> ch) {
  return SubscribeTyped<ethrpc::Header>(ctx, {ethrpc::EncodeString("newHeads")}, std::move(ch), ethrpc::DecodeHeader,
                                        "unmarshal header");
}

rt::Result<std::shared_ptr<TypedSubscription>> WSSClient::SubscribeFilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& query,
                                                                              rt::Chan<ethrpc::Log> ch) {
  // A query that cannot be encoded fails here, before any connection is needed.
  auto filter = ethrpc::EncodeFilterArg(query);
  if (!filter) return filter.error();
  return SubscribeTyped<ethrpc::Log>(ctx, {ethrpc::EncodeString("logs"), *filter}, std::move(ch), ethrpc::DecodeLog,
                                     "unmarshal log");
}

// Shuts down in a fixed order: mark as closed, cancel and wait for the background tasks, fail the
// queued subscribes, then end the connections. A second call returns at once, even if the first is
// still at work. It must not be called from a task of the group, which would wait for itself.
void WSSClient::Close() {
  {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
  }
  healthCancel_();
  healthWG_->Wait();
  FailWaitingSubscribes();
  std::shared_ptr<WSChainClient> client;
  std::shared_ptr<MuxConn> mux;
  {
    std::lock_guard ref(refMu_);
    // The references are taken under refMu_ but closed after it is released, since joining a
    // connection can take time and readers need that lock.
    client = std::exchange(rpcClient_, nullptr);
    mux = std::exchange(mux_, nullptr);
  }
  std::vector<std::shared_ptr<MuxConn>> relays;
  {
    std::lock_guard ref(refMu_);
    relays.swap(relayMuxes_);
  }
  if (client) client->Close();
  if (mux) relays.push_back(std::move(mux));
  for (auto& m : relays) {
    if (!m) continue;
    m->shutdown(errWSClientClosed);
    m->Join();
  }
}

}  // namespace tw::rollup
