#pragma once

// The retry routine: runs an operation until it succeeds, with defaults (30 attempts, 1 s
// between them) that callers extend through options carried in the context.

#include <functional>
#include <memory>
#include <vector>

#include "internal/platform/rt/clock.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::retry {

struct Config {
  int attempts = 30;  // 0: no limit
  rt::Duration delay = std::chrono::seconds{1};
  rt::Duration maxDelay = std::chrono::seconds{1};
  bool doubling = true;  // delay, 2*delay, 4*delay ... capped at maxDelay
  // Called after each failed attempt that the predicate judges retryable (the last one too),
  // with the attempt's index counted from 0.
  std::function<void(int attempt, const rt::Error& err)> onRetry;
  std::function<bool(const rt::Error& err)> retryIf;
  std::shared_ptr<const rt::Clock> clock;  // the real clock when absent
};

// One setting; options are applied in list order, a later one overriding an earlier one.
using Option = std::function<void(Config&)>;

Option Attempts(int n);
Option Delay(rt::Duration d);
Option MaxDelay(rt::Duration d);
Option BackOffDelay();  // doubling delays without a random part
Option FixedDelay();
Option OnRetry(std::function<void(int attempt, const rt::Error& err)> fn);
Option RetryIf(std::function<bool(const rt::Error& err)> fn);
Option WithClock(std::shared_ptr<const rt::Clock> clock);

// A child context whose options are `options` followed by those ctx already carried, so an
// option already in the context prevails.
rt::Context WithRetryOptions(const rt::Context& ctx, std::vector<Option> options);
std::vector<Option> RetryOptions(const rt::Context& ctx);

// Marks err so that Do stops at once.
rt::Error Unrecoverable(rt::Error err);
bool IsUnrecoverable(const rt::Error& err);

rt::Error Do(const rt::Context& ctx, const std::function<rt::Error()>& op);

}  // namespace tw::retry
