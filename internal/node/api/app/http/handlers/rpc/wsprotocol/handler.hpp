#pragma once

// JSON-RPC over WebSocket: connection slots in all and per client address, the origin rule,
// the upgrade, and per connection a reader (one request per message, answered in order; eth_
// and zks_ subscriptions through the hub) and a writer. Everything of a connection runs on its
// own task of the server's event loop, as asynchronous reads, writes and timers: no thread per
// connection or per subscription. A call that may block goes to the server's handler pool, a
// relayed one out through the relay; a connection's messages are handled one at a time, in
// order, while the next ones are read ahead (a few). Whatever ends a connection ends its calls'
// context, its subscriptions and its slot at once. Handle (a quick route) returns at once; Close
// ends every connection and waits until each has let go of its slot.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/node/api/app/http/handlers/rpc/processor/processor.hpp"
#include "internal/node/api/app/http/handlers/rpc/wsprotocol/connection.hpp"
#include "internal/node/api/app/http/handlers/rpc/wsprotocol/hub.hpp"
#include "internal/node/config/config.hpp"
#include "internal/node/infrastructure/server/echo_server.hpp"

namespace tw::wsprotocol {

using Labels = std::map<std::string, std::string>;

class InboundMetrics {
 public:
  virtual ~InboundMetrics() = default;
  virtual void IncrementCounter(const std::string& name, const Labels& labels) = 0;
  virtual void SetGauge(const std::string& name, double value, const Labels& labels) = 0;
};

class RequestHandler final : public server::EchoHandler, public std::enable_shared_from_this<RequestHandler> {
 public:
  // cfg: normalised. limiter, filterer, metrics may be null.
  RequestHandler(config::WebSocketConfig cfg, std::shared_ptr<Hub> hub, std::shared_ptr<processor::Processor> processor,
                 std::shared_ptr<processor::RateLimiter> limiter, std::shared_ptr<const processor::MethodFilterer> filterer,
                 std::shared_ptr<InboundMetrics> metrics, logging::CtxLoggerPtr logger);
  ~RequestHandler() override;

  rt::Error Handle(http::Request& req, http::Response& res) override;
  // Ends every connection and waits for their tasks.
  void Close();

  int64_t ActiveConns() const { return activeConns_.load(); }
  // Addresses with at least one open connection.
  size_t TrackedAddresses() const;

 private:
  class Session;

  bool AcquireSlot(const std::string& ip);
  std::string SlotKey(const std::string& ip) const;
  void ReleaseSlot(const std::string& ip);
  // The sessions still open, for Close; a session leaves when it has ended.
  bool Join(const std::shared_ptr<Session>& session);
  void Leave(const Session* session);
  bool CheckOrigin(const http::Request& req);
  void Count(const std::string& name, const Labels& labels = {});
  void Gauge(const std::string& name, double value, const Labels& labels = {});
  void AddSubscriptions(const std::string& ns, int delta);

  config::WebSocketConfig cfg_;
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<processor::Processor> processor_;
  std::shared_ptr<processor::RateLimiter> limiter_;
  std::shared_ptr<const processor::MethodFilterer> filterer_;
  std::shared_ptr<InboundMetrics> metrics_;
  logging::CtxLoggerPtr logger_;

  std::shared_ptr<OutboxBudget> budget_;  // the bytes waiting on all connections
  std::atomic<int64_t> activeConns_{0};
  mutable std::mutex ipMu_;
  std::map<std::string, int> perIPConns_;  // only addresses with open connections
  int64_t peakConns_ = 0;                  // under ipMu_: the most open since the last trim
  std::mutex subsGaugeMu_;
  std::map<std::string, int64_t> subsGauge_;

  std::mutex sessionsMu_;
  std::condition_variable sessionsChanged_;
  std::map<const Session*, std::weak_ptr<Session>> sessions_;
  bool closed_ = false;  // under sessionsMu_
};

std::shared_ptr<RequestHandler> NewRequestHandler(config::WebSocketConfig cfg, std::shared_ptr<Hub> hub,
                                                  std::shared_ptr<processor::Processor> processor,
                                                  std::shared_ptr<processor::RateLimiter> limiter,
                                                  std::shared_ptr<const processor::MethodFilterer> filterer,
                                                  std::shared_ptr<InboundMetrics> metrics, logging::CtxLoggerPtr logger);

}  // namespace tw::wsprotocol
