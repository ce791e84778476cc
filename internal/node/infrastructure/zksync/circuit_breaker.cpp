/*
 * Decides for each request whether it may go out, and moves between closed, open and half-open
 * according to the results reported back. PreCheck is asked before a request and is where an
 * expired window turns half-open, so no timer is needed. Observe takes the outcome afterwards,
 * keeps the failure counts and opens, reopens or closes the breaker. Both work under one mutex and
 * hand back a transition when the call caused one.
 */
#include "internal/node/infrastructure/zksync/circuit_breaker.hpp"

#include <algorithm>

namespace tw::zksync {

// Any other name counts as a non-write, including "batch", so a write block lets it through.
bool isWriteMethod(std::string_view method) { return method == "eth_sendRawTransaction"; }

CircuitBreaker::CircuitBreaker(std::shared_ptr<const rt::Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<CircuitBreaker> NewCircuitBreaker() { return std::make_shared<CircuitBreaker>(rt::RealClockPtr()); }

std::shared_ptr<CircuitBreaker> newCircuitBreakerWithClock(std::shared_ptr<const rt::Clock> clock) {
  return std::make_shared<CircuitBreaker>(std::move(clock));
}

std::string CircuitBreaker::StateText(State s) {
  switch (s) {
    case State::kClosed: return "closed";
    case State::kHalfOpen: return "half-open";
    case State::kOpen: return "open";
  }
  return "unknown";
}

int CircuitBreaker::StateGauge() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(state_);
}

CircuitBreaker::Check CircuitBreaker::PreCheck(std::string_view method) {
  std::lock_guard lock(mu_);
  // The comparison is strict: at exactly openUntil_ the breaker is still open.
  if (state_ == State::kOpen && clock_->Now() > openUntil_) {
    state_ = State::kHalfOpen;
    return Check{false, CircuitTransition{"open", "half-open", "t_open_expired"}};
  }
  if (state_ == State::kOpen) {
    switch (mode_) {
      case Mode::kWriteBlock: return Check{isWriteMethod(method), std::nullopt};
      case Mode::kFullBlock: return Check{true, std::nullopt};
      case Mode::kNone: return Check{false, std::nullopt};
    }
  }
  return Check{false, std::nullopt};
}

// Open and Reopen expect the caller to hold mu_, and they read the old state for the transition
// before overwriting it.
CircuitTransition CircuitBreaker::Open(Mode mode, std::string reason) {
  CircuitTransition t{StateText(state_), "open", std::move(reason)};
  state_ = State::kOpen;
  mode_ = mode;
  currentOpenDuration_ = cbOpenInitial;
  openUntil_ = clock_->Now() + currentOpenDuration_;
  return t;
}

CircuitTransition CircuitBreaker::Reopen(std::string reason) {
  CircuitTransition t{StateText(state_), "open", std::move(reason)};
  state_ = State::kOpen;
  // Repeated probe failures give windows of 20, 30 and 30 seconds after the initial 10, since 40
  // is cut to the cap. The mode is kept, so a write block reopens as a write block.
  currentOpenDuration_ = std::clamp<rt::Duration>(currentOpenDuration_ * 2, cbOpenInitial, cbOpenCap);
  openUntil_ = clock_->Now() + currentOpenDuration_;
  return t;
}

std::optional<CircuitTransition> CircuitBreaker::Observe(std::string_view method, CircuitOutcome outcome) {
  std::lock_guard lock(mu_);
  const bool write = isWriteMethod(method);
  switch (outcome) {
    case CircuitOutcome::kOther:
      return std::nullopt;
    case CircuitOutcome::kSuccess:
      endpointFailCount_ = 0;
      // A successful read says nothing about writes, so it leaves their count standing.
      if (write) writeFailCount_ = 0;
      if (state_ == State::kHalfOpen) {
        state_ = State::kClosed;
        mode_ = Mode::kNone;
        currentOpenDuration_ = {};
        return CircuitTransition{"half-open", "closed", "probe_success"};
      }
      return std::nullopt;
    case CircuitOutcome::kProviderFail:
      break;
  }
  // Failures count in every state, and opening does not reset them, which is what lets a write
  // block grow into a full one.
  ++endpointFailCount_;
  if (write) ++writeFailCount_;
  switch (state_) {
    case State::kClosed:
      // Writes are checked first, so when both limits are reached at once only writes are blocked.
      if (writeFailCount_ >= cbWriteFailThreshold) return Open(Mode::kWriteBlock, "write_trigger");
      if (endpointFailCount_ >= cbEndpointFailThreshold) return Open(Mode::kFullBlock, "endpoint_trigger");
      return std::nullopt;
    case State::kHalfOpen:
      return Reopen("probe_failure");
    case State::kOpen:
      if (mode_ == Mode::kWriteBlock && endpointFailCount_ >= cbEndpointFailThreshold) {
        // openUntil_ stays as it was, so the upgrade widens the block without prolonging it.
        mode_ = Mode::kFullBlock;
        return CircuitTransition{"open", "open", "upgrade_to_full"};
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tw::zksync
