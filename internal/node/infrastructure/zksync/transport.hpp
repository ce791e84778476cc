#pragma once

// The instrumented HTTP transport under the chain's JSON-RPC client: it learns each request's
// JSON-RPC method, asks the circuit breaker, retries time-outs, classifies failures into a
// closed vocabulary of error types and faults, records metrics, marks retry-worthy failures
// with rpc::ErrTransient and reports each outcome to the breaker. HTTP error statuses and
// JSON-RPC errors are not turned into errors here.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/node/infrastructure/zksync/circuit_breaker.hpp"
#include "internal/platform/httpclient/httpclient.hpp"
#include "internal/platform/rt/clock.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::zksync {

using Labels = std::map<std::string, std::string>;

class TransportMetrics {
 public:
  virtual ~TransportMetrics() = default;
  virtual void IncrementCounter(const std::string& name, const Labels& labels) = 0;
  virtual void IncrementCounterBy(const std::string& name, double value, const Labels& labels) = 0;
  virtual void ObserveHistogram(const std::string& name, double value, const Labels& labels) = 0;
  virtual void SetGauge(const std::string& name, double value, const Labels& labels) = 0;
};

struct RPCError {
  int64_t code = 0;
  std::string message;
  bool operator==(const RPCError&) const = default;
};

inline constexpr int RetryMaxAttempts = 5;
inline constexpr rt::Duration RetryBaseDelay = std::chrono::seconds{1};
inline constexpr rt::Duration RetryMaxDelay = std::chrono::seconds{30};
inline constexpr size_t maxRPCResponseBodyRead = 1 << 20;

struct ErrorClass {
  std::string errorType;  // empty: none
  std::string fault;      // empty: none
  bool operator==(const ErrorClass&) const = default;
};

struct StatusClass {
  std::string statusClass;
  ErrorClass error;
};

// The transport error type of a failed attempt (first matching rule).
std::string classifyError(const rt::Error& err);
bool isTransientErrType(std::string_view errorType);
std::string faultForTransportError(std::string_view errorType);
StatusClass classifyHTTPStatus(int status);
ErrorClass classifyRPCError(int64_t code, std::string_view message);
// The JSON-RPC error objects in the first maxRPCResponseBodyRead bytes of a body, in order.
std::vector<RPCError> extractRPCResponseErrors(const httpclient::Response* resp);
// The JSON-RPC method of a request body: "unknown", "batch" or the "method" member.
std::string extractRPCMethod(const std::optional<std::string>& body);

bool IsRollupTimeoutError(const rt::Error& err);

// A request refused because the transport has its cap of requests in flight.
inline const rt::Sentinel ErrTransportBusy{"too many chain requests in flight"};

// What sets a transport apart: the node's own takes the defaults; the one that relays clients'
// calls takes one attempt, a cap in flight and a cap on answers.
struct TransportLimits {
  // Attempts of a request that times out; 1: no retry.
  int attempts = RetryMaxAttempts;
  // Requests in flight at once; past it a request is refused at once (ErrTransportBusy) and
  // nothing of it reaches the breaker. 0: no cap.
  int64_t maxInFlight = 0;
  // An answer longer than this fails its request (httpclient::ErrResponseTooLarge). 0: none.
  size_t maxResponseBytes = 0;
};

class Transport final : public httpclient::RoundTripper {
 public:
  Transport(logging::LoggerPtr logger, std::shared_ptr<httpclient::RoundTripper> upstream,
            std::shared_ptr<TransportMetrics> metrics, std::string provider, std::shared_ptr<CircuitBreaker> breaker,
            std::shared_ptr<const rt::Clock> clock, TransportLimits limits = {});

  rt::Result<httpclient::Response> RoundTrip(const httpclient::Request& req) override;
  int64_t Inflight() const { return inflight_.load(); }

 private:
  void Count(const std::string& name, Labels labels) const;
  void CountBy(const std::string& name, double v, Labels labels) const;
  void Gauge(const std::string& name, double v, Labels labels = {}) const;
  void Observe(const std::string& name, double v, Labels labels) const;
  void RecordTransition(const std::optional<CircuitTransition>& t) const;

  std::shared_ptr<httpclient::RoundTripper> upstream_;
  logging::CtxLoggerPtr logger_;
  std::shared_ptr<TransportMetrics> metrics_;
  std::string provider_;
  std::atomic<int64_t> inflight_{0};
  std::shared_ptr<CircuitBreaker> breaker_;
  std::shared_ptr<const rt::Clock> clock_;
  TransportLimits limits_;
  std::atomic<int64_t> admitted_{0};  // under limits_.maxInFlight
};

// clock: the clock of retry waits and of the breaker; the system clock when absent.
struct TransportSettings {
  httpclient::PooledTransportSettings pool;
  std::shared_ptr<const rt::Clock> clock;
  TransportLimits limits{};
};

std::shared_ptr<Transport> NewTransport(logging::LoggerPtr logger, std::shared_ptr<TransportMetrics> metrics,
                                        std::string provider, const TransportSettings& settings = {});
std::shared_ptr<Transport> NewTransportWithUpstream(logging::LoggerPtr logger, std::shared_ptr<httpclient::RoundTripper> upstream,
                                                    std::shared_ptr<TransportMetrics> metrics, std::string provider,
                                                    std::shared_ptr<const rt::Clock> clock = nullptr);
std::shared_ptr<Transport> NewTransportWithBreaker(logging::LoggerPtr logger, std::shared_ptr<httpclient::RoundTripper> upstream,
                                                   std::shared_ptr<TransportMetrics> metrics, std::string provider,
                                                   std::shared_ptr<CircuitBreaker> breaker,
                                                   std::shared_ptr<const rt::Clock> clock = nullptr,
                                                   TransportLimits limits = {});

}  // namespace tw::zksync
