/*
 * Repeats an operation until it succeeds or a rule stops it. Do takes options, prerequisites and
 * post-conditions from the context, wraps the operation in the checks and passes it to Retry.
 * Retry applies the options to a Config in order and loops, with NextDelay giving the wait between
 * attempts. The unrecoverable mark travels inside the error from Unrecoverable to the loop, which
 * takes it off before it returns the error.
 */
#include "internal/shared/helpers/retry/retry.hpp"

#include <bit>
#include <limits>
#include <random>

namespace tw::retry {
namespace {

using namespace std::chrono_literals;

const rt::ContextKey<std::vector<Option>> kOptionsKey{"retry.options"};
const rt::ContextKey<std::vector<PreRequisiteFunc>> kPreRequisitesKey{"retry.prerequisites"};
const rt::ContextKey<std::vector<PostConditionFunc>> kPostConditionsKey{"retry.postconditions"};

// A mark that does not show: the message is the cause's own, and Unwrap exposes the cause to tests
// on the error chain.
class UnrecoverableError final : public rt::ErrorValue {
 public:
  explicit UnrecoverableError(rt::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<rt::Error> Unwrap() const override { return {cause_}; }
  const rt::Error& Cause() const { return cause_; }

 private:
  rt::Error cause_;
};

// The error without the unrecoverable mark on top.
rt::Error Unpack(const rt::Error& err) {
  if (const auto* u = dynamic_cast<const UnrecoverableError*>(err.Value())) return u->Cause();
  return err;
}

bool IsContextError(const rt::Error& err) { return rt::Is(err, rt::ErrCanceled) || rt::Is(err, rt::ErrDeadlineExceeded); }

// Only a positive b can pass the maximum, so only that case is checked. The test subtracts from
// the maximum because a + b itself would already overflow.
rt::Duration SaturatingAdd(rt::Duration a, rt::Duration b) {
  if (b > rt::Duration::zero() && a > rt::Duration::max() - b) return rt::Duration::max();
  return a + b;
}

// The cap comes after the jitter, so it bounds the whole wait. With Do's 1 s delay and 1 s cap,
// attempt 0 gives 1 s plus jitter and attempt 3 gives 8 s plus jitter; both become 1 s. A negative
// result from a custom delayType becomes zero.
rt::Duration NextDelay(const Config& c, unsigned n, const rt::Error& err) {
  rt::Duration d = c.delayType ? c.delayType(n, err, c) : CombineDelay({BackOffDelay, RandomDelay})(n, err, c);
  if (c.maxDelay > rt::Duration::zero() && d > c.maxDelay) d = c.maxDelay;
  return std::max(d, rt::Duration::zero());
}

template <class T>
std::vector<T> Read(const rt::Context& ctx, const rt::ContextKey<std::vector<T>>& key) {
  const auto* v = ctx.Value(key);
  return v ? *v : std::vector<T>{};
}

// New entries go before those ctx holds: adding {A} to {B} gives {A, B}. For options the later B
// therefore wins; for checks A runs first. Read returns a copy, so the parent context keeps its
// list.
template <class T>
rt::Context Prepend(const rt::Context& ctx, const rt::ContextKey<std::vector<T>>& key, std::vector<T> front) {
  for (auto& t : Read(ctx, key)) front.push_back(std::move(t));
  return rt::WithValue(ctx, key, std::move(front));
}

}  // namespace

Option WithContext(const rt::Context& ctx) {
  return [ctx](Config& c) { c.context = ctx; };
}
Option LastErrorOnly(bool on) {
  return [on](Config& c) { c.lastErrorOnly = on; };
}
Option Attempts(unsigned n) {
  return [n](Config& c) { c.attempts = n; };
}
Option Delay(rt::Duration d) {
  return [d](Config& c) { c.delay = d; };
}
Option MaxDelay(rt::Duration d) {
  return [d](Config& c) { c.maxDelay = d; };
}
Option MaxJitter(rt::Duration d) {
  return [d](Config& c) { c.maxJitter = d; };
}
Option DelayType(DelayTypeFunc f) {
  return [f = std::move(f)](Config& c) { c.delayType = f; };
}
Option OnRetry(OnRetryFunc f) {
  return [f = std::move(f)](Config& c) { c.onRetry = f; };
}
Option RetryIf(RetryIfFunc f) {
  return [f = std::move(f)](Config& c) { c.retryIf = f; };
}
Option WithClock(std::shared_ptr<const rt::Clock> clock) {
  return [clock = std::move(clock)](Config& c) { c.clock = clock; };
}

rt::Duration BackOffDelay(unsigned n, const rt::Error&, const Config& config) {
  // At least one tick, so that a zero or negative delay still has a top bit to work with and can
  // double.
  const auto base = std::max<rt::Duration::rep>(config.delay.count(), 1);
  // Shifting beyond the top bit would overflow.
  const unsigned maxN = 62 - static_cast<unsigned>(std::bit_width(static_cast<uint64_t>(base)) - 1);
  return rt::Duration{base << std::min(n, maxN)};
}

rt::Duration FixedDelay(unsigned, const rt::Error&, const Config& config) { return config.delay; }

rt::Duration RandomDelay(unsigned, const rt::Error&, const Config& config) {
  if (config.maxJitter <= rt::Duration::zero()) return rt::Duration::zero();
  // One generator per thread, so concurrent retry loops need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<rt::Duration::rep> dist(0, config.maxJitter.count() - 1);
  return rt::Duration{dist(rng)};
}

DelayTypeFunc CombineDelay(std::vector<DelayTypeFunc> delays) {
  return [delays = std::move(delays)](unsigned n, const rt::Error& err, const Config& c) {
    rt::Duration total{};
    for (const auto& d : delays) total = SaturatingAdd(total, d(n, err, c));
    return total;
  };
}

rt::Error Unrecoverable(rt::Error err) {
  // An empty error means success and must stay empty; marking it would turn it into a failure.
  if (!err) return err;
  return rt::MakeError<UnrecoverableError>(std::move(err));
}

bool IsRecoverable(const rt::Error& err) { return rt::As<UnrecoverableError>(err) == nullptr; }

rt::Error Retry(const Operation& op, const std::vector<Option>& options) {
  Config c;
  c.clock = rt::RealClockPtr();
  for (const auto& opt : options) opt(c);
  // An option may have set the clock to null.
  if (!c.clock) c.clock = rt::RealClockPtr();
  // A context that has already ended means that op is not run at all.
  if (c.context.Done()) return c.context.Cause();

  std::vector<rt::Error> errors;
  for (unsigned n = 0;; ++n) {
    rt::Error err = op();
    if (!err) return {};
    errors.push_back(Unpack(err));
    if (!IsRecoverable(err) || (c.retryIf && !c.retryIf(err))) break;
    // With attempts = 3 the loop ends at n = 2, before onRetry and without a wait after the last
    // attempt.
    if (c.attempts != 0 && n + 1 >= c.attempts) break;
    if (c.onRetry) c.onRetry(n, err);
    // The wait after attempt n is numbered n: the first one is the base delay itself.
    if (c.clock->Sleep(c.context, NextDelay(c, n, err))) {
      if (c.lastErrorOnly) return c.context.Cause();
      errors.push_back(c.context.Cause());
      return rt::Join(std::move(errors));
    }
    if (!c.lastErrorOnly && c.attempts == 0) errors.clear();  // unbounded: keep only the latest
  }
  return c.lastErrorOnly ? errors.back() : rt::Join(std::move(errors));
}

rt::Context WithRetryOptions(const rt::Context& ctx, std::vector<Option> options) {
  return Prepend(ctx, kOptionsKey, std::move(options));
}

rt::Context WithPreRequisites(const rt::Context& ctx, std::vector<PreRequisiteFunc> checks) {
  return Prepend(ctx, kPreRequisitesKey, std::move(checks));
}

rt::Context WithPostConditions(const rt::Context& ctx, std::vector<PostConditionFunc> checks) {
  return Prepend(ctx, kPostConditionsKey, std::move(checks));
}

std::vector<Option> RetryOptions(const rt::Context& ctx) { return Read(ctx, kOptionsKey); }
std::vector<PreRequisiteFunc> PreRequisites(const rt::Context& ctx) { return Read(ctx, kPreRequisitesKey); }
std::vector<PostConditionFunc> PostConditions(const rt::Context& ctx) { return Read(ctx, kPostConditionsKey); }

rt::Error Do(const rt::Context& ctx, const Operation& op) {
  const auto pre = PreRequisites(ctx);
  const auto post = PostConditions(ctx);
  std::vector<Option> options = {WithContext(ctx), LastErrorOnly(true), Attempts(30), Delay(1s), MaxDelay(1s)};
  // Appended after the defaults, so the caller's options override them.
  for (auto& o : RetryOptions(ctx)) options.push_back(std::move(o));

  unsigned failed = 0;
  rt::Error remembered;
  rt::Error result = Retry(
      [&]() -> rt::Error {
        for (const auto& check : pre) {
          // Marked unrecoverable, so a failed prerequisite ends the loop before op runs. It is not
          // counted in failed.
          if (rt::Error err = check()) return Unrecoverable(rt::Wrap("prerequisite check failed", err));
        }
        if (rt::Error err = op()) {
          ++failed;
          // A context error says nothing about why the operation failed, so it does not replace an
          // earlier, more telling one.
          if (!IsContextError(err)) remembered = err;
          return err;
        }
        for (const auto& check : post) {
          if (rt::Error err = check()) {
            ++failed;
            remembered = err;
            return rt::Wrap("post-condition check failed", err);
          }
        }
        return {};
      },
      options);

  // If two attempts fail with "refused" and the context ends during the next wait, the caller gets
  // "after 2 failed attempts, <context error>: refused" instead of the bare context error.
  if (result && IsContextError(result) && remembered) {
    // ctx may still be live when the operation failed on a deadline of its own; then the text
    // comes from that result.
    rt::Error ctxErr = ctx.Err() ? ctx.Err() : result;
    return rt::Wrapf(remembered, "after {} failed attempts, {}", failed, ctxErr.Message());
  }
  return result;
}

}  // namespace tw::retry
