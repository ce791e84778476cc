#pragma once

// The chain transport's circuit breaker. Repeated provider failures of signed-transaction
// submissions block only "eth_sendRawTransaction"; repeated provider failures of any request
// block everything. After an open window requests go out again as probes: the first success
// closes the breaker, the first provider failure reopens it for a longer window.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/rt/clock.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::zksync {

inline const rt::Sentinel ErrCircuitOpen{"transport circuit breaker is open"};

enum class CircuitOutcome { kSuccess = 0, kProviderFail = 1, kOther = 2 };
inline constexpr CircuitOutcome OutcomeSuccess = CircuitOutcome::kSuccess;
inline constexpr CircuitOutcome OutcomeProviderFail = CircuitOutcome::kProviderFail;
inline constexpr CircuitOutcome OutcomeOther = CircuitOutcome::kOther;

struct CircuitTransition {
  std::string from;
  std::string to;
  std::string reason;
  bool operator==(const CircuitTransition&) const = default;
};

inline constexpr int cbWriteFailThreshold = 5;
inline constexpr int cbEndpointFailThreshold = 8;
inline constexpr rt::Duration cbOpenInitial = std::chrono::seconds{10};
inline constexpr rt::Duration cbOpenCap = std::chrono::seconds{30};

bool isWriteMethod(std::string_view method);

class CircuitBreaker {
 public:
  explicit CircuitBreaker(std::shared_ptr<const rt::Clock> clock);

  struct Check {
    bool blocked = false;
    std::optional<CircuitTransition> transition;
  };
  Check PreCheck(std::string_view method);
  std::optional<CircuitTransition> Observe(std::string_view method, CircuitOutcome outcome);
  int StateGauge() const;

 private:
  enum class State { kClosed = 0, kHalfOpen = 1, kOpen = 2 };
  enum class Mode { kNone = 0, kWriteBlock = 1, kFullBlock = 2 };
  static std::string StateText(State s);
  CircuitTransition Open(Mode mode, std::string reason);
  CircuitTransition Reopen(std::string reason);

  mutable std::mutex mu_;
  State state_ = State::kClosed;
  Mode mode_ = Mode::kNone;
  int writeFailCount_ = 0;
  int endpointFailCount_ = 0;
  rt::SteadyTime openUntil_{};
  rt::Duration currentOpenDuration_{};
  std::shared_ptr<const rt::Clock> clock_;
};

// A closed breaker on the system clock.
std::shared_ptr<CircuitBreaker> NewCircuitBreaker();
std::shared_ptr<CircuitBreaker> newCircuitBreakerWithClock(std::shared_ptr<const rt::Clock> clock);

}  // namespace tw::zksync
