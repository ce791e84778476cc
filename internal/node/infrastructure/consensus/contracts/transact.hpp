#pragma once

// The attempts of one contract transaction: the rollup-timestamp nudge, the submission through
// the transaction manager, the wait for the receipt, and the classification of each failure
// (never retried, retried with twice the gas, or retried as it is). The client's own transaction
// path (Contracts) runs it under its 60 s limit with the signer's options.

#include <functional>
#include <memory>
#include <utility>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"

namespace tw::contracts {

// What the attempts need of the client.
struct TransactEnv {
  TransactManager* manager = nullptr;
  // The rollup-timestamp nudge, run before each attempt.
  std::function<rt::Error(const rt::Context&, eth::TransactOpts&)> workaround;
  logging::CtxLoggerPtr logger;
  std::shared_ptr<const rt::Clock> clock;  // the pauses between attempts
};

// Up to 5 attempts (unless ctx carries other retry options), 1 s apart; every failure is headed
// by ErrTransact. opts is shared by the attempts: a doubled or capped gas limit stays in it.
rt::Result<std::pair<eth::Transaction, transact::Receipt>> TransactAttempts(const rt::Context& ctx,
                                                                           eth::TransactOpts& opts,
                                                                           const TransactionFunc& send,
                                                                           const TransactEnv& env);

// True when err carries a chain error reply naming FinalizationNotAllowed.
bool IsFinalizationNotAllowed(const rt::Error& err);

}  // namespace tw::contracts
