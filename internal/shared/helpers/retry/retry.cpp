#include "internal/shared/helpers/retry/retry.hpp"

#include <algorithm>

namespace tw::retry {
namespace {

const rt::ContextKey<std::vector<Option>> kOptionsKey{"retry.options"};

class UnrecoverableError final : public rt::ErrorValue {
 public:
  explicit UnrecoverableError(rt::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<rt::Error> Unwrap() const override { return {cause_}; }
  const rt::Error& Cause() const { return cause_; }

 private:
  rt::Error cause_;
};

bool IsContextError(const rt::Error& err) {
  return rt::Is(err, rt::ErrCanceled) || rt::Is(err, rt::ErrDeadlineExceeded);
}

rt::Duration DelayFor(const Config& c, int attempt) {
  rt::Duration d = c.delay;
  if (c.doubling) {
    for (int i = 0; i < attempt && d < c.maxDelay; ++i) d *= 2;
  }
  return std::min(d, c.maxDelay);
}

}  // namespace

Option Attempts(int n) { return [n](Config& c) { c.attempts = n; }; }
Option Delay(rt::Duration d) { return [d](Config& c) { c.delay = d; }; }
Option MaxDelay(rt::Duration d) { return [d](Config& c) { c.maxDelay = d; }; }
Option BackOffDelay() { return [](Config& c) { c.doubling = true; }; }
Option FixedDelay() { return [](Config& c) { c.doubling = false; }; }
Option OnRetry(std::function<void(int, const rt::Error&)> fn) {
  return [fn = std::move(fn)](Config& c) { c.onRetry = fn; };
}
Option RetryIf(std::function<bool(const rt::Error&)> fn) {
  return [fn = std::move(fn)](Config& c) { c.retryIf = fn; };
}
Option WithClock(std::shared_ptr<const rt::Clock> clock) {
  return [clock = std::move(clock)](Config& c) { c.clock = clock; };
}

rt::Context WithRetryOptions(const rt::Context& ctx, std::vector<Option> options) {
  auto existing = RetryOptions(ctx);
  options.insert(options.end(), existing.begin(), existing.end());
  return rt::WithValue(ctx, kOptionsKey, std::move(options));
}

std::vector<Option> RetryOptions(const rt::Context& ctx) {
  const auto* v = ctx.Value(kOptionsKey);
  return v ? *v : std::vector<Option>{};
}

rt::Error Unrecoverable(rt::Error err) {
  if (!err) return err;
  return rt::MakeError<UnrecoverableError>(std::move(err));
}

bool IsUnrecoverable(const rt::Error& err) { return rt::As<UnrecoverableError>(err) != nullptr; }

rt::Error Do(const rt::Context& ctx, const std::function<rt::Error()>& op) {
  Config c;
  for (const auto& opt : RetryOptions(ctx)) opt(c);
  const rt::Clock& clock = c.clock ? *c.clock : rt::RealClock();

  if (ctx.Done()) return ctx.Cause();
  rt::Error last;        // the last attempt's error
  rt::Error remembered;  // the last error that is not the context's own
  int failed = 0;
  rt::Error result;
  for (int attempt = 0;; ++attempt) {
    rt::Error err = op();
    if (!err) return {};
    ++failed;
    last = err;
    if (!IsContextError(err)) remembered = err;
    if (const auto* u = rt::As<UnrecoverableError>(err)) {
      result = u->Cause();
      break;
    }
    if (c.retryIf && !c.retryIf(err)) {
      result = err;
      break;
    }
    if (c.onRetry) c.onRetry(attempt, err);
    if (c.attempts > 0 && attempt + 1 >= c.attempts) {
      result = err;
      break;
    }
    if (clock.Sleep(ctx, DelayFor(c, attempt))) {
      result = ctx.Cause();
      break;
    }
  }
  if (IsContextError(result) && remembered) {
    return rt::Wrap(fmt::format("after {} failed attempts, {}", failed, ctx.Err() ? ctx.Err().Message() : result.Message()),
                    remembered);
  }
  return result;
}

}  // namespace tw::retry
