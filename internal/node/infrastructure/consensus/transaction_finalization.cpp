// Transaction finalization: the vote-revealed watcher, the one finalization run every outcome
// reaction enters (appeal window, then can-finalize, stagger and send within the finalization
// deadline), its sends with retries, and the last-vote watcher that reports unrevealed votes.

#include <algorithm>

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/consensus/contracts/transact.hpp"
#include "internal/node/infrastructure/consensus/duty_helpers.hpp"
#include "internal/node/infrastructure/consensus/watcher_frame.hpp"
#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/shared/helpers/retry/retry.hpp"
#include "internal/utils/duration.hpp"

namespace tw::consensus {

namespace ev = entities::events;

namespace {

// RunWatcher reads its topic, log lines and readiness entry from this row. The readiness value is
// the same kWatchingVoteRevealed that indexes watching_ in WatchVoteRevealed, so the two must
// change together.
const WatcherRow kVoteRevealedRow{
    .name = "WatchVoteRevealed",
    .topic = pubsub::kTopicTxVoteRevealed,
    .subscribed = "Subscribed to VoteRevealed events.",
    .unsubscribed = "Unsubscribed from VoteRevealed events.",
    .castFailure = "Failed to cast event to ConsensusMainVoteRevealed",
    .closedPhrase = "WatchVoteRevealed",
    .readiness = kWatchingVoteRevealed,
    .contextEnd = ContextEnd::kPlain,
    .contextEndLevel = logging::LogLevel::kInfo,
};

// Debug while the node shuts down, Error otherwise.
void LogFailure(const logging::CtxLoggerPtr& logger, const rt::Context& ctx, std::string_view message,
                const rt::Error& err) {
  logger->Log(ctx, threads::IsShutdown(ctx) ? logging::LogLevel::kDebug : logging::LogLevel::kError, message, "error",
              err);
}

}  // namespace

// Hands events of this type to processVoteRevealedEvent. No admit hook is set here: votes that are
// not the last of their round are dropped inside the handler.
rt::Error Consensus::WatchVoteRevealed(const rt::Context& ctx) {
  return RunWatcher<consensusmain::ConsensusMainVoteRevealed>(
      ctx, kVoteRevealedRow, {logger_, broker_, stop_, watching_[kWatchingVoteRevealed]},
      {.handle = [this](const rt::Context& c, auto event) { processVoteRevealedEvent(c, *event); }, .admit = {}});
}

// Turns a last vote into a finalization run: contract data is read, the transaction is acquired
// from it and marked revealed, then the run starts. Nothing is returned to the watcher, so a
// failure is logged and ends the handling of this event.
void Consensus::processVoteRevealedEvent(const rt::Context& c, const consensusmain::ConsensusMainVoteRevealed& event) {
  const TxID id = duty::IdOf(event.TxId);
  // The event's block number travels in the context as the read floor, so the contract reads below
  // are tied to the block that carried the vote.
  const rt::Context ctx = contracts::WithReadFloor(logging::AddFields(c, "txID", id.String()), event.Raw.blockNumber);
  logger_->Debug(ctx, "VoteRevealed Event Detected!", "event", fmt::format("{{validator {} voteType {} isLastVote {} result {} block {}}}",
                                                                          event.Validator.Hex(), event.VoteType,
                                                                          event.IsLastVote, event.Result,
                                                                          event.Raw.blockNumber));
  if (!event.IsLastVote) {
    logger_->Debug(ctx, "VoteRevealed Event is not the last vote");
    return;
  }
  auto data = GetAllData(ctx, ev::TransactionFinalized, id, event.Raw.blockNumber, {});
  if (!data) {
    LogFailure(logger_, ctx, "Can not process finalize transaction", rt::Wrap("get contract data in status", data.error()));
    return;
  }
  const auto status = static_cast<TxStatus>(data->Status);
  // This return stands before acquireTransaction and Revealed, so a last vote from before a leader
  // rotation does not mark the transaction revealed for the new round.
  if (status == TxStatus::Proposing) {
    logger_->Info(ctx, "Transaction is proposing due to leader rotation, skipping finalize");
    return;
  }
  logger_->Debug(ctx, "Processing finalize transaction", "txStatus", types::String(status));
  auto tx = acquireTransaction(ctx, *data, {entities::UpdateBlockNumber(event.Raw.blockNumber)});
  if (!tx) {
    LogFailure(logger_, ctx, "Can not process finalize transaction", rt::Wrap("acquire transaction", tx.error()));
    return;
  }
  (*tx)->Revealed(data->Timestamps.LastVote);
  // Revealed comes before this call because the run can block through the whole appeal window,
  // while lastVoteWatcher selects on WasRevealed and would otherwise wait on for its timeout.
  executeFinalizeTransaction(ctx, *tx);
}

// Blocks the caller until the transaction is sent, found finalized, given up on an error, or the
// context ends. Every outcome after registration is logged here, not returned.
void Consensus::executeFinalizeTransaction(const rt::Context& ctx, const std::shared_ptr<entities::Transaction>& tx) {
  // The appeal window is waited out before the run is registered and before the deadline starts.
  // Two runs may therefore both wait here, with only the first to register going on, and a long
  // window uses up none of finalizationDeadline.
  auto [skip, err] = waitForAppealTimeWindow(ctx, *tx);
  if (err) {
    logger_->Error(ctx, "Can not finalize transaction", "error", rt::Wrap("wait for appeal time window", err));
    return;
  }
  if (skip) return;
  // One run of this node sends for a transaction: the last vote and the acceptance each start
  // one, and two at the same stagger would both send, the second bound to revert.
  const TxID id = tx->TxId();
  {
    // The lock covers only the set operation and is released before any wait. The insert tests and
    // registers in one step, so two runs cannot both find the id absent.
    std::lock_guard lock(finalizersMu_);
    if (!finalizers_.insert(id).second) {
      logger_->Debug(ctx, "Finalization already running for transaction, skipping");
      return;
    }
  }
  // Removes the id on every return below, which lets a later run start. It is declared only after
  // a successful insert, so a run that was turned away cannot erase the entry of the one in
  // progress.
  struct Finalizer {
    Consensus& c;
    TxID id;
    ~Finalizer() {
      std::lock_guard lock(c.finalizersMu_);
      c.finalizers_.erase(id);
    }
  } finalizer{*this, id};
  logger_->Debug(ctx, "No appeal received, finalizing transaction");
  // Must precede the loop, since both WaitUntilCanFinalize and finalize are given *signer_.
  if (!signer_) {
    logger_->Error(ctx, "Finalize transaction", "error", rt::New("no operator signer"));
    return;
  }
  // One deadline covers all rounds of the loop; a refused send does not renew it. It is measured
  // on clock_, the same clock as the stagger and pause timers.
  auto [fctx, release] = rt::WithClockDeadline(ctx, clock_, clock_->Now() + settings_.finalizationDeadline);
  struct Release {
    rt::CancelFunc f;
    ~Release() { f(); }
  } releaseOnExit{release};

  // Ends the run when fctx ended during a wait; the right line for a shutdown or the deadline.
  auto contextDone = [&] {
    // Shutdown is asked of the outer ctx, but the error is taken from fctx, because the
    // finalization deadline exists only there.
    if (threads::IsShutdown(ctx)) {
      logger_->Debug(ctx, "Shutting down, skipping finalize transaction");
    } else {
      logger_->Error(ctx, "Context done, skipping finalize transaction", "error", fctx.Err());
    }
  };

  // Holds a placeholder error until the first send. The loop is left by break only after a
  // success, so the dereference in the last log line finds a transaction.
  rt::Result<eth::Transaction> sent = rt::Error(rt::New("not sent"));
  for (;;) {
    // Asked again in each round, because a refusal means that the earlier answer no longer holds.
    // The block number is also read anew, so the floor follows an update made to the transaction
    // during the run.
    if (auto e = contracts_->WaitUntilCanFinalize(contracts::WithReadFloor(fctx, tx->BlockNumber()), *signer_, id,
                                                  tx->Recipient())) {
      logger_->Debug(ctx, "Cannot finalize transaction", "error", e);
      return;
    }
    const Duration stagger = getFinalizeWaitTime(fctx, id);
    // Case 0 is the finalized signal and case 1 the stagger timer; an empty result means fctx
    // ended. Waiting on the signal lets this node drop its send when the transaction is finalized
    // during the stagger.
    auto which = rt::Select(fctx, rt::SignalCase(tx->WasFinalized()), rt::TimerCase(*clock_, clock_->Now() + stagger));
    if (!which) {
      contextDone();
      return;
    }
    if (*which == 0) {
      logger_->Debug(ctx, "Transaction already finalized, skipping finalize transaction");
      return;
    }
    sent = finalizeTransaction(fctx, *tx);
    if (sent) break;
    const rt::Error& failure = sent.error();
    // Tested before the context check, so a transaction known to be finalized is reported as such
    // even if the deadline passed during the send.
    if (rt::Is(failure, ErrSkip) || rt::Is(failure, contracts::ErrAlreadyFinalized)) {
      logger_->Info(ctx, "Transaction already finalized");
      return;
    }
    // Tested before the refusal and general error branches, so an ended context is logged by
    // contextDone and not as a failed finalization.
    if (fctx.Done()) {  // the deadline (or the handler's end) came during the send's retries
      contextDone();
      return;
    }
    // Only a refusal or a revert leads to another round. Other errors have already been through
    // the retry handling in finalizeTransaction and end the run.
    if (contracts::IsFinalizationNotAllowed(failure) || rt::Is(failure, transact::ErrTransactionReverted)) {
      logger_->Debug(ctx, "Finalization reverted, retrying after WaitUntilCanFinalize", "error", failure);
      // A refused finalization is asked again no sooner than the pause, so a contract that
      // keeps refusing costs one can-finalize round a pause, not a tight loop.
      auto paused = rt::Select(fctx, rt::SignalCase(tx->WasFinalized()),
                               rt::TimerCase(*clock_, clock_->Now() + settings_.finalizationRefusedPause));
      if (!paused) {
        contextDone();
        return;
      }
      if (*paused == 0) {
        logger_->Debug(ctx, "Transaction already finalized, skipping finalize transaction");
        return;
      }
      // The next round waits for can-finalize and a stagger again. With a pause of 5 s and a
      // stagger of 2 s, the next send comes at least 7 s after the refusal.
      continue;
    }
    logger_->Error(ctx, "Finalize transaction", "error", failure);
    return;
  }
  logger_->Info(ctx, "Transaction finalized", "txHash", eth::TransactionHash(*sent).Hex());
}

// The id's bytes are read as a 256-bit number and passed with the configured step and maximum, so
// the wait is worked out per transaction.
Duration Consensus::getFinalizeWaitTime(const rt::Context& ctx, const TxID& id) {
  const auto w = settings_.finalizeWait;
  return getValidatorWaitTime(ctx, eth::U256FromBytes(id.bytes), w.StepTime, w.MaxTime);
}

// Repeats finalize under the retry policy and returns the sent transaction. A failure joins
// ErrFinalizeTx with its cause, and executeFinalizeTransaction depends on that cause to tell a
// skip, a refusal and a revert apart.
rt::Result<eth::Transaction> Consensus::finalizeTransaction(const rt::Context& ctx, const entities::Transaction& tx) {
  unsigned retryCount = 0;
  // The hook captures locals by reference, so rctx must not outlive this call. It updates
  // retryCount for the log lines; the count does not control the loop.
  auto rctx = retry::WithRetryOptions(ctx, {retry::WithClock(clock_), retry::OnRetry([&](unsigned n, const rt::Error& err) {
                                              logger_->Warn(ctx, "Failed to finalize transaction", "error", err);
                                              retryCount = n;
                                            })});
  std::optional<eth::Transaction> done;
  rt::Error last;
  rt::Error err = retry::Do(rctx, [&]() -> rt::Error {
    logger_->Debug(ctx, "Attempting to finalize transaction", "attempt", retryCount);
    auto sent = finalize(ctx, tx);  // the hook is this loop's: the client's own retries keep theirs
    if (sent) {
      // The callback can return only an error, so the transaction leaves through done.
      done = std::move(*sent);
      return {};
    }
    last = sent.error();
    if (rt::Is(last, ErrSkip)) {
      logger_->Debug(ctx, "skipping retry", "error", last);
      return retry::Unrecoverable(last);
    }
    // Sending again from here would meet the same stale state. Unrecoverable stops the loop and
    // leaves the decision to the caller, which can go back to WaitUntilCanFinalize.
    if (contracts::IsStaleStateError(last)) return retry::Unrecoverable(last);
    return last;
  });
  // Testing done as well keeps the dereference below from reaching an empty optional; in that case
  // the last send error stands in for the missing one.
  if (err || !done) return rt::Join(rt::Error(ErrFinalizeTx), err ? err : last);
  logger_->Debug(ctx, "Transaction finalized Success", "txHash", eth::TransactionHash(*done).Hex(), "retryCount",
                 retryCount);
  return *done;
}

// Makes a single attempt. The signer must be set, which executeFinalizeTransaction checks before
// its loop.
rt::Result<eth::Transaction> Consensus::finalize(const rt::Context& ctx, const entities::Transaction& tx) {
  logger_->Debug(ctx, "Finalizing transaction ...");
  auto sent = contracts_->FinalizeTransaction(ctx, *signer_, tx.TxId());
  if (sent) logger_->Debug(ctx, "Transaction Finalized by", "address", signer_->Address().Hex());
  return sent;
}

// Waits out the reveal period after the leader's reveal. If no signal ends the wait first, it
// marks the transaction revealed and sends the idleness report.
void Consensus::lastVoteWatcher(const rt::Context& ctx, std::shared_ptr<entities::Transaction> tx) {
  logger_->Debug(ctx, "Start lastVoteWatcher");
  const auto t = getIdleness(ctx);
  const eth::U256 revealedAt = tx->LeaderRevealedAt().value_or(0);
  // Reveal is a 256-bit number, so it is capped before the cast: 2^63 would not fit in int64_t and
  // becomes INT64_MAX.
  const int64_t reveal = t.Reveal > eth::U256(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(t.Reveal);
  const Duration timeout = calculateRemainingTimeout(revealedAt, reveal);
  logger_->Debug(ctx, "LastVoteWatcher waiting for timeout", "timeout", utils::FormatDuration(timeout));
  // Finalize closes every signal (`finalized` first), and a rotation closes `rotated` before it
  // re-arms `revealed`: so `finalized`, then `rotated`, are asked before the others.
  auto which = rt::Select(ctx, rt::SignalCase(tx->WasFinalized()), rt::SignalCase(tx->WasRotated()),
                          rt::SignalCase(tx->WasRevealed()), rt::SignalCase(tx->WasUndetermined()),
                          rt::TimerCase(*clock_, clock_->Now() + timeout));
  if (!which) {
    if (threads::IsShutdown(ctx)) {
      logger_->Debug(ctx, "Shutting down, skipping idle finalization process");
    } else {
      logger_->Error(ctx, "Context done, skipping idle finalization process", "error", ctx.Err());
    }
    return;
  }
  // The numbers are argument positions in the Select above: 0 finalized, 1 rotated, 2 revealed, 3
  // undetermined, 4 timer. Only the timer reaches default and goes on, so a case added to the
  // Select must be matched here.
  switch (*which) {
    case 1:
      logger_->Info(ctx, "Skipping finalize transaction due to leader rotated");
      return;
    case 0:
    case 2:
      logger_->Debug(ctx, "Transaction revealed, skipping idle finalization process");
      return;
    case 3:
      logger_->Debug(ctx, "Transaction already undetermined, skipping idle finalization process");
      return;
    default:
      break;
  }
  // Records the end of the period, not the present time: a leader reveal at 1000 with a period of
  // 60 gives 1060.
  tx->Revealed(revealedAt + eth::U256(reveal));
  // In this order: see above (a rotation also re-arms `accepted`).
  static const IdlenessSender kLastVote{
      .alreadySending = "Process idleness already being sent for transaction",
      .ends = {{&entities::Transaction::WasFinalized, logging::LogLevel::kDebug,
                "Transaction already finalized, skipping finalize transaction"},
               {&entities::Transaction::WasRotated, logging::LogLevel::kInfo,
                "Skipping finalize transaction due to leader rotated"},
               {&entities::Transaction::AppealStarted, logging::LogLevel::kDebug,
                "Transaction appealed, skipping finalize transaction"},
               {&entities::Transaction::WasAccepted, logging::LogLevel::kDebug,
                "Transaction accepted, finalizing from accepted handler"},
               {&entities::Transaction::WasUndetermined, logging::LogLevel::kDebug,
                "Transaction already undetermined, skipping idle finalization process"}},
      .shutdown = "Shutting down, skipping finalize transaction",
      .contextDone = "Context done, skipping finalize transaction",
      .processed = "Transaction idle processed",
      .noSignerEnds = false,
  };
  // The row holds member pointers, not signals, so one static instance serves all transactions and
  // its ends are looked up on the tx passed here.
  sendProcessIdleness(ctx, *tx, kLastVote);
}

}  // namespace tw::consensus
