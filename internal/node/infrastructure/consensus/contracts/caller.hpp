#pragma once

// The generic retrying reader of the contract client: a read repeated through the retry
// routine (30 attempts, 1 s apart, unless the context carries other options), each failed
// attempt logged, stopped at once by an unrecoverable error or a contract address without
// code, every final failure headed by ErrCaller.

#include <functional>
#include <memory>

#include "internal/node/infrastructure/consensus/contracts/errors.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/clock.hpp"
#include "internal/shared/helpers/retry/retry.hpp"

namespace tw::contracts {

template <class T>
rt::Result<T> Caller(const rt::Context& ctx, const std::function<rt::Result<T>(const rt::Context&)>& read,
                     const logging::CtxLoggerPtr& logger, std::shared_ptr<const rt::Clock> clock = rt::RealClockPtr()) {
  // Placed first, so options the caller's context already carries are applied after these and win.
  rt::Context rctx = retry::WithRetryOptions(
      ctx, {retry::OnRetry([&](unsigned n, const rt::Error& err) {
              logger->Debug(ctx, "caller failed, retrying", "error", err, "attempt", n);
            }),
            retry::RetryIf(NotErrNoContractAtGivenAddress), retry::WithClock(std::move(clock))});
  std::optional<T> value;
  rt::Error err = retry::Do(rctx, [&]() -> rt::Error {
    auto r = read(ctx);
    if (!r) return r.error();
    value = std::move(*r);
    return {};
  });
  if (!err) return std::move(*value);
  if (!retry::IsRecoverable(err)) return rt::Join(ErrCaller, rt::Wrap("nothing to do", err));
  return rt::Join(ErrCaller, err);
}

}  // namespace tw::contracts
