#pragma once

// One multiplexed WebSocket connection to the settlement chain: calls matched to answers by
// request id, notifications routed to their subscription by the chain's subscription id,
// pings every 30 s and a read deadline (renewed by pongs) that detects a silent peer.

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/rt/chan.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/wsclient/wsclient.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::rollup {

using Labels = std::map<std::string, std::string>;

// One series of a counter, taken once and counted without looking it up again.
class WSSCounter {
 public:
  virtual ~WSSCounter() = default;
  virtual void Increment() = 0;
};

// The metrics sink of the WebSocket client and of its connections.
class WSSMetrics {
 public:
  virtual ~WSSMetrics() = default;
  virtual void IncrementCounter(const std::string& name, const Labels& labels) = 0;
  virtual void SetGauge(const std::string& name, double value, const Labels& labels) = 0;
  // The series of a counter, for a count made many times (each notification of a
  // subscription); none: the caller counts through IncrementCounter.
  virtual std::shared_ptr<WSSCounter> Counter(const std::string& name, const Labels& labels);
  // Adds delta to a gauge that several connections report into, which shows the sum of what
  // they have added (kept here, per name and labels).
  void AddGauge(const std::string& name, double delta, const Labels& labels);

 private:
  std::mutex sumsMu_;
  std::map<std::pair<std::string, Labels>, double> sums_;
};
using muxMetrics = WSSMetrics;

inline const rt::Sentinel ErrMuxClosed{"ws mux closed"};
inline const rt::Sentinel errSubscribeQuit{"subscription consumer quit"};

struct MuxSettings {
  rt::Duration readTimeout = std::chrono::seconds{60};
  rt::Duration pingPeriod = std::chrono::seconds{30};
  rt::Duration writeTimeout = std::chrono::seconds{10};
  size_t inboxSize = 64;
  rt::Duration unsubscribeTimeout = std::chrono::seconds{10};
  wsclient::DialSettings dial;
};

// An answer to one call.
struct MuxReply {
  bool hasError = false;
  int64_t code = 0;
  std::string message;
  std::string result;  // raw JSON
};

// A notification's result text, one for every subscription the chain sent the same bytes to.
using SharedResult = std::shared_ptr<const std::string>;

// Takes one subscription's notifications on the connection's reading thread, one call at a
// time: each notification's result, then at most one OnLost when the connection ends. Never
// called again once the subscription is unregistered. All must be short and must not wait.
class MuxListener {
 public:
  virtual ~MuxListener() = default;
  virtual void OnNotification(std::string_view result) = 0;
  // What the connection calls: the result as a text that other subscriptions of the same head
  // get too, to keep rather than copy.
  virtual void OnSharedNotification(const SharedResult& result) { OnNotification(*result); }
  virtual void OnLost(const rt::Error& reason) = 0;
};

// One subscription inside a connection: its notifications go to the listener when it has one,
// else into the inbox.
struct MuxSub {
  // The chain's subscription id as text; empty until confirmed. Set with the removal of the
  // pending entry, under the connection's pending-subscription lock.
  std::string localId;
  std::string type;
  rt::Chan<std::string> inbox;
  std::atomic<bool> closed{false};
  std::shared_ptr<MuxListener> listener;  // under the connection's subscription lock
  Labels countLabels;  // of its notifications' counts, made once it is confirmed
  std::shared_ptr<WSSCounter> received;  // its notifications' count, taken once it is confirmed
  bool registered = false;  // the connection's reading thread only: in the subscription table
  MuxSub(std::string t, size_t capacity) : type(std::move(t)), inbox(capacity) {}
};

// "cannot parse subscription ID: %s" unless raw is a JSON string (its text) or number (its digits).
rt::Result<std::string> parseSubID(std::string_view raw);
// The disconnection reason of a failed read: "read_timeout", "peer_closed" or "decode_error".
std::string classifyReadError(const rt::Error& err);

class MuxConn {
 public:
  static rt::Result<std::shared_ptr<MuxConn>> Dial(const rt::Context& ctx, const std::string& url,
                                                   logging::CtxLoggerPtr logger, std::shared_ptr<WSSMetrics> metrics,
                                                   std::string provider, const MuxSettings& settings = {});
  ~MuxConn();
  MuxConn(const MuxConn&) = delete;
  MuxConn& operator=(const MuxConn&) = delete;

  rt::Result<std::string> sendRequest(const rt::Context& ctx, std::string_view method, const std::vector<std::string>& params);
  struct Subscribed {
    std::shared_ptr<MuxSub> sub;
    std::string rawId;  // exactly as the chain answered
  };
  rt::Result<Subscribed> sendSubscribeRequest(const rt::Context& ctx, std::string_view ns, std::string type,
                                              const std::vector<std::string>& params);

  // The same without waiting: done runs once, on the connection's reading thread (or on the
  // task that shuts the connection down), maybe before the call returns. It must not wait.
  using AsyncReply = std::function<void(rt::Result<std::string>)>;
  // timeout: the call fails with rt::ErrDeadlineExceeded when no answer has come by then;
  // none: it waits as long as the connection lives.
  void sendRequestAsync(std::string_view method, const std::vector<std::string>& params,
                        std::optional<rt::Duration> timeout, AsyncReply done);
  // A subscription whose notifications go to listener from the moment the chain confirms it.
  // timeout: it fails with rt::ErrDeadlineExceeded when the chain has not answered by then, and
  // a confirmation that comes later is unsubscribed at once; none: it waits as long as the
  // connection lives.
  void sendSubscribeRequestAsync(std::string_view ns, std::string type, const std::vector<std::string>& params,
                                 std::shared_ptr<MuxListener> listener, std::optional<rt::Duration> timeout,
                                 std::function<void(rt::Result<Subscribed>)> done);
  void unregisterSub(const std::shared_ptr<MuxSub>& sub);
  void shutdown(rt::Error reason);
  // The owner found the chain silent on this connection (nothing read within a limit): it ends
  // as one whose read deadline passed, counted as a "read_timeout" disconnection.
  void ShutdownSilent(rt::Error reason);
  rt::Error shutdownErr() const;
  void wait();
  // Shuts down and waits until the reading thread has ended too, so that letting go of the
  // connection afterwards waits for nothing on any task. Not on the connection's own thread.
  void Join();

  const rt::Context& Lifetime() const { return lifetime_; }
  bool Alive() const { return !lifetime_.Done(); }
  // Answers and notifications read so far (pongs are not counted: the chain's WebSocket layer
  // sends them even while its JSON-RPC side is stuck).
  uint64_t FramesRead() const { return framesRead_.load(std::memory_order_relaxed); }
  const MuxSettings& Settings() const { return settings_; }
  // Installs a sink on a connection dialled without one; false when it already had one.
  bool AdoptMetrics(std::shared_ptr<WSSMetrics> metrics);

 private:
  // Registers id's reply channel unless the connection has ended.
  rt::Error Register(uint64_t id, const rt::Chan<MuxReply>& ch);
  // Registers an asynchronous call and writes its request.
  void StartAsync(uint64_t id, std::string frame, std::optional<rt::Duration> timeout, AsyncReply done);
  AsyncReply TakeAsync(uint64_t id);
  rt::Result<std::string> Await(const rt::Context& ctx, const rt::Chan<MuxReply>& ch);
  MuxConn(std::shared_ptr<wsclient::Conn> conn, logging::CtxLoggerPtr logger, std::shared_ptr<WSSMetrics> metrics,
          std::string provider, const MuxSettings& settings);
  void Start();
  void OnFrame(std::string_view frame);
  void OnReadEnd(const rt::Error& err);
  void PingLoop();
  void RouteResponse(const std::string& rawId, MuxReply reply);
  void RouteNotification(std::string_view params);
  // Routes a well-formed notification frame; false for anything else.
  bool RouteIfNotification(std::string_view frame);
  void RenewReadDeadline();  // the connection's thread only
  // The result as a shared text: the one made for the notification before when the bytes are
  // the same (the connection's thread only).
  SharedResult Shared(std::string_view result);
  rt::Error Write(std::string_view frame);
  std::shared_ptr<WSSMetrics> Metrics() const;
  void Count(const std::string& name, Labels labels) const;
  // A count of one of the subscription's notifications, with the labels it was given once.
  void CountFor(const std::string& name, const MuxSub& sub) const;
  // Under subsMu_, as the three below. The gauge of active subscriptions is the sum over the
  // connections that share the sink: each adds its own changes.
  void AddToSubsGauge(const std::string& type, double delta);
  // Registers a confirmed subscription, unless it has been given up or the connection has ended.
  bool AddSub(const std::shared_ptr<MuxSub>& sub);
  bool RemoveSub(const std::shared_ptr<MuxSub>& sub);
  // Counts the connection (under metricsMu_, with a sink).
  void CountConnectionLocked();
  // A subscribe given up before the chain answered (under pendingSubsMu_).
  void RememberLateLocked(uint64_t id, std::string ns);
  // The chain confirmed a subscribe given up: it ends there.
  void UnsubscribeLate(const std::string& ns, const std::string& rawId);

  std::shared_ptr<wsclient::Conn> conn_;
  logging::CtxLoggerPtr logger_;
  mutable std::mutex metricsMu_;
  std::shared_ptr<WSSMetrics> metrics_;
  bool counted_ = false;  // under metricsMu_: in the gauge of active connections
  std::string provider_;
  MuxSettings settings_;
  std::atomic<uint64_t> nextId_{0};
  std::atomic<uint64_t> framesRead_{0};  // written by the connection's thread only
  std::chrono::steady_clock::time_point lastRenewal_{};  // the connection's thread only
  SharedResult lastResult_;                                // the connection's thread only
  std::mutex pendingMu_;
  std::map<uint64_t, rt::Chan<MuxReply>> pending_;
  std::map<uint64_t, AsyncReply> asyncPending_;
  mutable std::mutex subsMu_;
  std::unordered_map<std::string, std::shared_ptr<MuxSub>> subs_;  // by the chain's id: looked up per notification
  std::map<std::string, size_t> typeCounts_;  // subs_ by type, under subsMu_
  std::mutex pendingSubsMu_;
  std::map<uint64_t, std::shared_ptr<MuxSub>> pendingSubs_;
  std::map<uint64_t, std::string> lateSubs_;  // under pendingSubsMu_: request id -> namespace
  rt::Context lifetime_;
  rt::CancelFunc cancel_;
  std::once_flag shutdownOnce_;
  mutable std::mutex reasonMu_;
  rt::Error reason_;
  std::optional<threads::Group> group_;
};

class WSSClient;

// The next error on an error channel: none once it is closed and drained or ctx ends.
std::optional<rt::Error> RecvErr(const rt::Context& ctx, const rt::Chan<rt::Error>& ch);

// A caller's handle on one subscription.
class Subscription {
 public:
  Subscription(std::shared_ptr<MuxConn> mux, std::shared_ptr<MuxSub> sub, std::string ns, std::string rawId,
               logging::CtxLoggerPtr logger);
  ~Subscription();
  rt::Chan<std::string> Notifications() const { return sub_->inbox; }
  rt::Chan<rt::Error> Err() const { return err_; }
  void Unsubscribe();
  const std::string& RawID() const { return rawId_; }
  const std::string& LocalID() const { return sub_->localId; }

 private:
  void EndWatch(bool connectionEnded);

  std::shared_ptr<MuxConn> mux_;
  std::shared_ptr<MuxSub> sub_;
  std::string namespace_;
  std::string rawId_;
  logging::CtxLoggerPtr logger_;
  rt::Chan<rt::Error> err_{1};
  std::mutex mu_;
  bool watchDone_ = false;
  rt::Registration watch_;
  std::once_flag unsubscribeOnce_;
};

// A caller's handle on one subscription with a listener (sendSubscribeRequestAsync).
class ListenedSubscription {
 public:
  ListenedSubscription(std::shared_ptr<MuxConn> mux, std::shared_ptr<MuxSub> sub, std::string ns, std::string rawId,
                       logging::CtxLoggerPtr logger);
  ~ListenedSubscription();
  // Once, without waiting: the listener is not called again after this returns; the chain's
  // unsubscribe goes out and is answered later (a failure is logged at debug level).
  void Unsubscribe();

 private:
  std::shared_ptr<MuxConn> mux_;
  std::shared_ptr<MuxSub> sub_;
  std::string namespace_;
  std::string rawId_;
  logging::CtxLoggerPtr logger_;
  std::once_flag once_;
};

// The handle of a typed subscription (new heads, logs): an error channel that delivers at most
// one error and is then closed, and Unsubscribe, which stops the forwarder and waits for it.
class TypedSubscription {
 public:
  using Forward = std::function<rt::Error(const rt::Context& quit)>;
  explicit TypedSubscription(Forward forward);
  ~TypedSubscription();
  rt::Chan<rt::Error> Err() const { return err_; }
  void Unsubscribe();

 private:
  rt::Chan<rt::Error> err_{1};
  rt::Context quit_;
  rt::CancelFunc cancel_;
  std::optional<threads::Group> group_;
  std::once_flag once_;
};

}  // namespace tw::rollup
