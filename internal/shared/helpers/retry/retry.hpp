#pragma once

// The retry routine. Do runs an operation until it succeeds, with the node's defaults (30
// attempts, 1 s between them) that each caller extends through its context:
//
//   auto ctx2 = retry::WithRetryOptions(ctx, {retry::Attempts(5), retry::OnRetry(logRetry)});
//   rt::Error err = retry::Do(ctx2, [&] { return client.Call(ctx2, ...); });
//
// Options are applied in list order, a later one overriding an earlier one. Wrap an error
// with Unrecoverable to stop at once.

#include <functional>
#include <memory>
#include <vector>

#include "internal/platform/rt/clock.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::retry {

struct Config;

// The wait after the failed attempt n (from 0), before attempt n + 1.
using DelayTypeFunc = std::function<rt::Duration(unsigned n, const rt::Error& err, const Config& config)>;
// Called before each retry with the number of the attempt that failed (from 0) and its error.
using OnRetryFunc = std::function<void(unsigned n, const rt::Error& err)>;
using RetryIfFunc = std::function<bool(const rt::Error& err)>;
using PreRequisiteFunc = std::function<rt::Error()>;
using PostConditionFunc = std::function<rt::Error()>;
using Operation = std::function<rt::Error()>;

// The settings of one retry loop.
struct Config {
  rt::Context context;         // retrying stops when it ends
  bool lastErrorOnly = false;  // else every attempt's error, joined
  unsigned attempts = 10;      // 0: no limit
  rt::Duration delay = std::chrono::milliseconds{100};
  rt::Duration maxDelay{};  // 0: no cap
  rt::Duration maxJitter = std::chrono::milliseconds{100};
  DelayTypeFunc delayType;  // default: back-off doubling plus random jitter
  OnRetryFunc onRetry;
  RetryIfFunc retryIf;  // default: retry every recoverable error
  std::shared_ptr<const rt::Clock> clock;
};

using Option = std::function<void(Config&)>;

Option WithContext(const rt::Context& ctx);
Option LastErrorOnly(bool on);
Option Attempts(unsigned n);
Option Delay(rt::Duration d);
Option MaxDelay(rt::Duration d);
Option MaxJitter(rt::Duration d);
Option DelayType(DelayTypeFunc f);
Option OnRetry(OnRetryFunc f);
Option RetryIf(RetryIfFunc f);
// The clock the waits between attempts run on.
Option WithClock(std::shared_ptr<const rt::Clock> clock);

// delay × 2^n: the base delay, then twice it, four times… (the first wait is n = 0).
rt::Duration BackOffDelay(unsigned n, const rt::Error& err, const Config& config);
rt::Duration FixedDelay(unsigned n, const rt::Error& err, const Config& config);
// A random duration below maxJitter.
rt::Duration RandomDelay(unsigned n, const rt::Error& err, const Config& config);
// The sum of the given delays.
DelayTypeFunc CombineDelay(std::vector<DelayTypeFunc> delays);

// Marks err so that the loop stops at once; the loop returns err itself.
rt::Error Unrecoverable(rt::Error err);
bool IsRecoverable(const rt::Error& err);

// The plain retry loop: runs op until it succeeds, an error is unrecoverable or not to be
// retried, the attempts are used up, or the context ends (then the context's cause, or with
// every error when lastErrorOnly is off).
rt::Error Retry(const Operation& op, const std::vector<Option>& options);

// A child context whose retry options are `options` followed by those ctx already carries,
// so an option already in the context prevails.
rt::Context WithRetryOptions(const rt::Context& ctx, std::vector<Option> options);
// Checks run before every attempt (the first failure ends the loop) and conditions checked
// after every successful run (a failure fails the attempt).
rt::Context WithPreRequisites(const rt::Context& ctx, std::vector<PreRequisiteFunc> checks);
rt::Context WithPostConditions(const rt::Context& ctx, std::vector<PostConditionFunc> checks);

std::vector<Option> RetryOptions(const rt::Context& ctx);
std::vector<PreRequisiteFunc> PreRequisites(const rt::Context& ctx);
std::vector<PostConditionFunc> PostConditions(const rt::Context& ctx);

// Runs op until it succeeds: 30 attempts, 1 s apart, then the context's extra options. When
// the context ends after an attempt failed with an error of its own, returns that error
// wrapped as "after <n> failed attempts, <context error>: <error>".
rt::Error Do(const rt::Context& ctx, const Operation& op);

}  // namespace tw::retry
