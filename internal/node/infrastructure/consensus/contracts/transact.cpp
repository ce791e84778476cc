// The client's transaction path: priority marks, the 60 s limit, the signer's options, the fee
// update, then up to 5 attempts of nudge, submission and confirmation.

#include "internal/node/infrastructure/consensus/contracts/transact.hpp"

#include "internal/node/infrastructure/transact/classifiers.hpp"
#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/node/infrastructure/transact/fees.hpp"
#include "internal/shared/helpers/retry/retry.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;

// The limit covers the whole send: authorization, the options update, the attempts and the pauses
// between them. A caller's earlier deadline still ends it sooner.
constexpr auto kTransactTimeout = 60s;
constexpr unsigned kTransactAttempts = 5;

std::string TxHashHex(const eth::Transaction& tx) { return eth::HexEncode0x(eth::TransactionHash(tx).bytes); }

// A revert at submission: code 3, whether the manager's error codes carry it or only the chain
// client's JSON-RPC reply does (the bindings' send path hands that reply on as it is).
bool IsSubmissionRevert(const rt::Error& err) {
  if (transact::IsExecutionRevert(err)) return true;
  return err && DecodeSubmitError(err).Code == 3 && !transact::IsTransportError(err);
}

}  // namespace

// The name comes from the decoded reply, so a plain error whose text merely reads
// FinalizationNotAllowed does not match, and a null error gives false.
bool IsFinalizationNotAllowed(const rt::Error& err) {
  return err && DecodeSubmitError(err).ErrorName == "FinalizationNotAllowed";
}

// Runs attempts through retry::Do, which hands back just an error. What an attempt learns for the
// next one (the gas limit, bumpGas) and the confirmed pair therefore travel in variables that the
// lambdas capture by reference.
rt::Result<std::pair<eth::Transaction, transact::Receipt>> TransactAttempts(const rt::Context& ctx,
                                                                           eth::TransactOpts& opts,
                                                                           const TransactionFunc& send,
                                                                           const TransactEnv& env) {
  const auto& log = env.logger;
  unsigned attemptsMade = 0;
  bool bumpGas = false;  // the last attempt used up most of its gas: the next one gets twice the limit
  // Filled by the attempt that confirms, before it reports success.
  std::optional<std::pair<eth::Transaction, transact::Receipt>> result;

  auto attempt = [&]() -> rt::Error {
    ++attemptsMade;
    if (bumpGas) {
      // Doubling saturates: a limit above half the uint64_t range becomes the maximum instead of
      // wrapping round to a small number. 100'000 becomes 200'000, and 0 stays 0.
      opts.gasLimit = opts.gasLimit > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                                               : opts.gasLimit * 2;
      // Cleared once used, so one exhausted attempt doubles the limit once. A further doubling
      // needs another exhausted attempt.
      bumpGas = false;
    }
    // A failed nudge ends this attempt before anything is submitted, and the retry options decide
    // whether another follows.
    if (rt::Error err = env.workaround(ctx, opts)) return WrapRPCError(err, "workaround idleness");

    auto tx = env.manager->Submit(ctx, opts, send);
    if (!tx) {
      rt::Error err = tx.error();
      if (IsSubmissionRevert(err)) {
        const RPCError decoded = DecodeSubmitError(err);
        if (!decoded.ErrorName.empty()) err = rt::Wrapf(err, "contract error: {}", decoded.ErrorName);
        // Names on the unrecoverable list end the loop here. Another name, such as NotConsensus,
        // falls through to the plain return below and is tried again until the attempts run out.
        if (IsUnrecoverableConsensusRevertError(decoded.ErrorName)) {
          log->Warn(ctx, "Unrecoverable consensus revert, not retrying", "errorName", decoded.ErrorName, "error", err);
          return retry::Unrecoverable(err);
        }
        log->Warn(ctx, "Contract execution reverted at submission, retrying", "errorCode", decoded.Code, "errorData",
                  decoded.Data, "decodedMessage", decoded.DecodedMessage, "errorName", decoded.ErrorName, "error", err);
      }
      // Checked outside the revert branch, because a stale state can be reported by an error that
      // is no chain revert. Marking it stops the loop after this submission.
      if (IsStaleStateError(err)) return retry::Unrecoverable(err);
      // Lowers opts.gasLimit in place, so the cap carries over to the next attempt: a limit of
      // 50'000'000 refused by a block limit of 30'000'000 is sent again with 30'000'000.
      if (transact::CapGasLimitToBlockLimit(opts.gasLimit, err)) {
        log->Warn(ctx, "Gas limit exceeded block gas limit, capped and retrying", "newGasLimit", opts.gasLimit, "error",
                  err);
      }
      return err;
    }

    auto [receipt, err] = env.manager->WaitConfirmation(ctx, *tx);
    if (!err) {
      if (receipt) {
        log->Debug(ctx, "Transact: Receipt from WaitConfirmation", "txHash", TxHashHex(*tx), "blockNumber",
                   receipt->blockNumber, "logsCount", receipt->logs.size(), "status", receipt->status);
      }
      // A confirmation without a receipt is still a success; the caller then gets a
      // default-constructed Receipt, whose fields say nothing about the transaction.
      result.emplace(*tx, receipt.value_or(transact::Receipt{}));
      return {};
    }

    const eth::Hash hash = eth::TransactionHash(*tx);
    if (rt::Is(err, transact::ErrTransactionReverted)) {
      const RPCError decoded = DecodeSubmitError(err);
      rt::Error cause = decoded.ErrorName.empty() ? err : rt::Wrapf(err, "contract error: {}", decoded.ErrorName);
      // Carries the hash and the receipt with the cause, so that attemptAndCheckGas can read the
      // gas used and a caller can tell which transaction failed.
      rt::Error failed = rt::MakeError<TransactionFailedError>(hash, receipt, cause);
      // Three conditions must hold for another try after an on-chain revert: no decoded name, a
      // receipt, and gas use at the threshold. With a limit of 100'000, 70'000 used qualifies and
      // 69'000 does not; a named revert is final even at 95'000.
      const bool exhausted =
          decoded.ErrorName.empty() && receipt && transact::IsGasExhaustion(tx->gas, receipt->gasUsed);
      if (exhausted) {
        log->Debug(ctx, "Transaction reverted, no decoded reason and gas usage above threshold; retrying with increased gas",
                   "txHash", TxHashHex(*tx), "gasUsed", receipt->gasUsed, "gasLimit", tx->gas);
        // Returned without the unrecoverable mark, which is what lets the loop go on.
        return failed;
      }
      if (IsUnrecoverableConsensusRevertError(decoded.ErrorName)) {
        log->Debug(ctx, "Unrecoverable consensus revert on-chain, not retrying", "txHash", TxHashHex(*tx), "errorName",
                   decoded.ErrorName, "decodedMessage", decoded.DecodedMessage);
      } else {
        log->Debug(ctx, "Transaction reverted on-chain, not retrying", "txHash", TxHashHex(*tx), "errorName",
                   decoded.ErrorName, "decodedMessage", decoded.DecodedMessage, "error", err);
      }
      return retry::Unrecoverable(failed);
    }
    if (rt::Is(err, rt::ErrDeadlineExceeded)) {
      log->Warn(ctx, "Transaction confirmation timed out", "txHash", TxHashHex(*tx), "error", err);
    } else if (rt::Is(err, rt::ErrCanceled)) {
      log->Warn(ctx, "Transaction confirmation canceled", "txHash", TxHashHex(*tx), "error", err);
    } else {
      log->Warn(ctx, "Transaction confirmation failed", "txHash", TxHashHex(*tx), "error", err);
    }
    // Timeout, cancellation and other failed waits differ in their log line alone. The error stays
    // unmarked, and a receipt that came with it still counts for the gas check.
    return rt::MakeError<TransactionFailedError>(hash, receipt, err);
  };

  // A failed attempt that used up most of its gas sends the next one with twice the limit.
  auto attemptAndCheckGas = [&]() -> rt::Error {
    rt::Error err = attempt();
    const auto* failed = err ? rt::As<TransactionFailedError>(err) : nullptr;
    // Looks at any failure that carries a receipt, not just reverts. Failed submissions carry no
    // TransactionFailedError and so leave the limit as it is.
    if (failed && failed->Receipt && transact::IsGasExhaustion(opts.gasLimit, failed->Receipt->gasUsed)) bumpGas = true;
    return err;
  };
  // Retry options already in ctx take precedence over these defaults. The given clock times the
  // pauses, so a test clock can stand in for real waiting.
  rt::Context rctx = retry::WithRetryOptions(
      ctx, {retry::Attempts(kTransactAttempts), retry::RetryIf(NotErrNoContractAtGivenAddress), retry::WithClock(env.clock)});
  rt::Error err = retry::Do(rctx, attemptAndCheckGas);
  if (!err && result) return std::move(*result);
  // Reached when the loop reports success but no attempt stored a pair; the caller gets an error
  // instead of an empty result.
  if (!err) err = rt::New("transaction confirmed without a result");

  // A stale state gets no closing log line, but its error still goes back to the caller.
  if (!IsStaleStateError(err)) {
    const unsigned attempts = attemptsMade;
    if (rt::Is(err, rt::ErrDeadlineExceeded)) {
      log->Warn(ctx, "Transaction failed: context deadline exceeded", "attempts", attempts, "error", err);
    } else if (rt::Is(err, rt::ErrCanceled)) {
      log->Warn(ctx, "Transaction failed: context canceled", "attempts", attempts, "error", err);
    } else {
      const RPCError decoded = DecodeSubmitError(err);
      // The wording follows the unrecoverable mark, not the number of attempts: an error that
      // RetryIf refuses is unmarked and gets the first text even after one attempt.
      log->Debug(ctx, retry::IsRecoverable(err) ? "Transaction failed after retries exhausted" : "Transaction failed (unrecoverable)",
                 "attempts", attempts, "errorName", decoded.ErrorName, "decodedMessage", decoded.DecodedMessage, "error",
                 err);
    }
  }
  // An on-chain revert leaves here marked, even when it came from the gas retries, whose errors
  // are unmarked. A retry loop around this call thus does not start the whole send again.
  if (rt::Is(err, transact::ErrTransactionReverted)) return retry::Unrecoverable(rt::Join(ErrTransact, err));
  if (!retry::IsRecoverable(err)) return rt::Join(ErrTransact, err);
  return rt::Join(ErrTransact, rt::Wrap("nothing to do", err));
}

rt::Result<std::pair<eth::Transaction, transact::Receipt>> Contracts::Transact(const rt::Context& ctx,
                                                                              const types::Signer& signer,
                                                                              const TransactOptsUpdater& updater,
                                                                              bool critical, const TransactionFunc& send) {
  // A configured path takes over the whole send; the priority marks and the time limit below are
  // then not applied here.
  if (transactPath_) return transactPath_->Transact(ctx, signer, updater, critical, send);

  rt::Context marked = ctx;
  // Read from the incoming context before the 60 s limit is added, so the priority deadline is the
  // caller's own. A caller without a deadline gets no such mark.
  if (auto deadline = ctx.Deadline()) marked = transact::WithPriorityDeadline(marked, *deadline);
  if (critical) marked = transact::WithPriorityClass(marked, transact::PriorityCritical);
  auto [tctx, cancel] = rt::WithClockDeadline(marked, clock_, clock_->Now() + kTransactTimeout);
  logger_->Debug(tctx, "Starting transaction with timeout", "timeout", rt::Duration(kTransactTimeout), "critical",
                 critical);
  auto result = TransactWithin(tctx, signer, updater, send);
  cancel();
  return result;
}

// The authorization and the updater run once per send, ahead of the attempts. A fee or limit set
// by the updater is thus the starting point of the first attempt and is not computed again for
// later ones.
rt::Result<std::pair<eth::Transaction, transact::Receipt>> Contracts::TransactWithin(const rt::Context& tctx,
                                                                                    const types::Signer& signer,
                                                                                    const TransactOptsUpdater& updater,
                                                                                    const TransactionFunc& send) {
  auto opts = signer.Authorization(tctx);
  if (!opts) return WrapRPCError(opts.error(), "get authorization");
  if (updater) {
    if (rt::Error err = updater(tctx, *opts)) {
      rt::Error wrapped = rt::Wrap("update transaction options", err);
      // Looks for an RPCError already inside the updater's error and does not decode the error
      // itself, so an updater has to wrap a chain reply for its name to be recognised.
      const auto* decoded = rt::As<RPCError>(err);
      if (decoded && IsUnrecoverableConsensusRevertError(decoded->ErrorName)) {
        logger_->Error(tctx, "Unrecoverable consensus revert during options update, not retrying", "errorName",
                       decoded->ErrorName, "error", err);
        return retry::Unrecoverable(wrapped);
      }
      return wrapped;
    }
  }
  // The manager is borrowed and the nudge captures this; both are used only during the call below.
  TransactEnv env{.manager = transactManager_.get(),
                  .workaround = [this](const rt::Context& c, eth::TransactOpts& o) { return Workaround(c, o); },
                  .logger = logger_,
                  .clock = clock_};
  return TransactAttempts(tctx, *opts, send, env);
}

}  // namespace tw::contracts
