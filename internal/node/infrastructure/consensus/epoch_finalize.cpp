// The epoch finalization duty: a task per unfinalized epoch that drives the epoch's unfinished
// transactions to their end and checks its tribunals until an attempt succeeds, and the
// EpochFinalize watcher that raises the finalized epoch and primes.

#include <algorithm>

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/consensus/duty_helpers.hpp"
#include "internal/utils/duration.hpp"

namespace tw::consensus {

namespace {

// No idleness is reported for these, tested in this order.
bool IsTerminal(TxStatus s) {
  // Terminal here only means no idleness is reported: the finalizing rounds never look at the
  // status, so an Accepted transaction is skipped in the first pass and still finalized later.
  for (TxStatus t : {TxStatus::Accepted, TxStatus::Undetermined, TxStatus::LeaderTimeout, TxStatus::ValidatorsTimeout,
                     TxStatus::Finalized, TxStatus::Canceled}) {
    if (s == t) return true;
  }
  return false;
}

// Brackets with single spaces between the ids: two ids give "[a b]", an empty list gives "[]".
std::string IDList(const std::vector<TxID>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += " ";
    out += ids[i].String();
  }
  return out + "]";
}

}  // namespace

// The first wait is worked out on the caller's thread, before the task starts; the task then
// captures epoch and wait by value because it outlives this call. One task walks forward through
// the epochs until it catches up with the current one.
void Consensus::startEpochFinalization(const rt::Context& ctx, const eth::U256& epoch) {
  const rt::Context lctx = logging::AddFields(ctx, "epochFinalize", epoch.str());
  const Duration first = getEpochFinalizeWaitTime(lctx, epoch);
  logger_->Info(lctx, "starting epoch finalization", "waitTime", utils::FormatDuration(first));
  goOwned(lctx, [this, epoch, first](const rt::Context& tctx) {
    eth::U256 target = epoch;
    Duration wait = first;
    for (;;) {
      if (clock_->Sleep(tctx, wait)) {
        logger_->Debug(tctx, "epoch finalization cancelled");
        return;
      }
      // Checked after the sleep and not before it, because an EpochFinalize event may raise the
      // finalized epoch during the wait. An unset value counts as 0.
      if (currentFinalizedEpoch_.Get().value_or(0) >= target) {
        logger_->Debug(tctx, "epoch already finalized, nothing to do");
        return;
      }
      if (auto err = finalizeEpoch(tctx, target)) {
        // The context is tested as well as the error, so an attempt that breaks for another reason
        // while the task is being stopped is not logged as a failure and not retried.
        if (duty::IsCancellation(err) || tctx.Done()) {
          logger_->Debug(tctx, "epoch finalization cancelled");
          return;
        }
        logger_->Warn(tctx, "failed to finalize epoch, will retry", "error", err);
        wait = getEpochFinalizeRetryWaitTime(tctx);
        logger_->Info(tctx, "retrying epoch finalization", "retryWaitTime", utils::FormatDuration(wait));
        continue;
      }
      logger_->Info(tctx, "epoch finalization completed successfully");
      const eth::U256 next = target + 1;
      // Only epochs below the current one are taken on. With current epoch 10, target 8 goes on to
      // 9, and after 9 the task ends because 10 is not below 10.
      if (next >= currentEpoch_.Get().value_or(0)) return;
      wait = getEpochFinalizeRetryWaitTime(tctx);
      logger_->Info(tctx, "scheduling next epoch finalization", "nextEpoch", next.str(), "waitTime",
                    utils::FormatDuration(wait));
      target = next;
    }
  });
}

// One attempt, with an empty error for success. Success does not raise currentFinalizedEpoch_;
// that is done in ProcessEpochFinalized when the event arrives.
rt::Error Consensus::finalizeEpoch(const rt::Context& ctx, const eth::U256& epoch) {
  if (auto err = finishUnfinishedTransactions(ctx, epoch)) {
    return rt::Wrap("failed to finalize unfinished transactions", err);
  }
  auto pending = hasActiveTribunals(ctx, epoch);
  if (!pending) return rt::Wrap("failed to check active tribunals", pending.error());
  // Pending tribunals are an error, not a wait, so that the task's loop comes back after its retry
  // wait and runs the whole attempt again.
  if (*pending) return rt::New("epoch has active tribunals");
  return {};
}

// Works in two phases: one pass that reports idleness for transactions still under way, then
// rounds that finalize those at the head of their recipient's queue. Failures on a single
// transaction are logged and passed over; a list that can't be read ends the attempt.
rt::Error Consensus::finishUnfinishedTransactions(const rt::Context& ctx, const eth::U256& epoch) {
  auto ids = contracts_->GetUnfinishedTransactions(ctx, epoch);
  if (!ids) return rt::Wrap("failed to get unfinished transaction IDs", ids.error());
  if (ids->empty()) return {};
  logger_->Info(ctx, "unfinalized transactions found", "epoch", epoch.str(), "count", ids->size(), "txIDs",
                IDList(*ids));

  for (const auto& id : *ids) {
    const rt::Context tctx = logging::AddFields(ctx, "txID", id.String());
    auto status = contracts_->GetTransactionStatusWithTimestamp(tctx, id, NowSeconds());
    // An unreadable status drops the transaction from this pass only; the rounds below read the
    // list afresh and may still finalize it.
    if (!status) {
      logger_->Debug(tctx, "failed to get transaction status", "error", status.error());
      continue;
    }
    if (IsTerminal(*status)) {
      logger_->Debug(tctx, "transaction already in terminal state, skipping", "status", types::String(*status));
      continue;
    }
    logger_->Info(tctx, "processing idleness for transaction", "status", types::String(*status));
    // A missing signer takes the same path as a failed send: a log line, and the loop goes on.
    auto sent = signer_ ? contracts_->ProcessIdleness(tctx, *signer_, id) : rt::Error(rt::New("no operator signer"));
    if (!sent) logger_->Warn(tctx, "process idleness (likely processed by another validator)", "error", sent.error());
  }

  // Finalizing rounds, at most one per pause, until the list is empty or the epoch is seen
  // finalized: a transaction that never reaches its queue's head costs one round a pause.
  uint64_t rounds = 0;
  // Empty before the first round, which therefore starts without a pause and without the check for
  // a finalized epoch.
  std::optional<rt::SteadyTime> lastRound;
  for (;;) {
    if (lastRound) {
      // The pause runs from the start of the previous round. With a pause of 1 s, a round that
      // took 0.4 s is followed by 0.6 s of sleep, and one that took 1.5 s by none, as the negative
      // difference is raised to zero.
      const auto next = *lastRound + settings_.epochFinalizeRoundPause;
      if (clock_->Sleep(ctx, std::max(Duration::zero(), std::chrono::duration_cast<Duration>(next - clock_->Now())))) {
        // Hands the context's own error up, so that startEpochFinalization sees a cancellation and
        // does not schedule a retry.
        return ctx.Err();
      }
      if (currentFinalizedEpoch_.Get().value_or(0) >= epoch) {
        logger_->Debug(ctx, "epoch finalized meanwhile, ending finalizing rounds", "epoch", epoch.str());
        return {};
      }
    }
    lastRound = clock_->Now();
    // Read anew each round, since both this node's sends and those of others can shorten the list.
    // The empty list that ends the loop is not counted as a round.
    auto left = contracts_->GetUnfinishedTransactions(ctx, epoch);
    if (!left) return rt::Wrap("failed to get refreshed unfinished transaction IDs", left.error());
    if (left->empty()) break;
    ++rounds;
    for (const auto& id : *left) {
      const rt::Context tctx = logging::AddFields(ctx, "txID", id.String());
      auto data = contracts_->GetData(tctx, id, {});
      if (!data) {
        logger_->Warn(tctx, "failed to get transaction data", "error", data.error());
        continue;
      }
      // Asked separately for each id, after any sends for the ids before it, so the answer
      // reflects the queue at that moment.
      auto head = contracts_->IsAtFinalizedQueueHead(tctx, data->Recipient, id);
      if (!head) {
        logger_->Warn(tctx, "failed to check finalized queue head", "error", head.error());
        continue;
      }
      if (!*head) continue;
      auto sent =
          signer_ ? contracts_->FinalizeTransaction(tctx, *signer_, id) : rt::Error(rt::New("no operator signer"));
      // Nothing is remembered about a failed send: if the transaction is still unfinished, the
      // next round's list brings it back.
      if (!sent) {
        logger_->Debug(tctx, "finalize failed (likely already finalized)", "error", sent.error());
      } else {
        logger_->Info(tctx, "transaction finalized");
      }
    }
  }
  logger_->Info(ctx, "all transactions finalized", "epoch", epoch.str(), "round", rounds);
  return {};
}

rt::Result<bool> Consensus::hasActiveTribunals(const rt::Context& ctx, const eth::U256& epoch) {
  auto pending = contracts_->GetHasPendingTribunals(ctx, epoch);
  if (!pending) return rt::Wrapf(pending.error(), "failed to check pending tribunals for epoch {}", epoch.str());
  logger_->Debug(ctx, "checking active tribunals", "epoch", epoch.str(), "hasPending", *pending);
  return *pending;
}

Duration Consensus::getEpochFinalizeWaitTime(const rt::Context& ctx, const eth::U256& epoch) {
  const rt::Context lctx = logging::AddFields(ctx, "epoch", epoch.str());
  logger_->Debug(lctx, "calculating epoch finalize wait time");
  const auto w = settings_.finalizeWait;
  const Duration wait = getValidatorWaitTime(lctx, epoch, w.StepTime, w.MaxTime);
  logger_->Debug(lctx, "epoch finalize wait time calculated", "waitTime", utils::FormatDuration(wait));
  return wait;
}

Duration Consensus::getEpochFinalizeRetryWaitTime(const rt::Context& ctx) {
  const auto w = settings_.finalizeWait;
  auto validators = contracts_->GetActiveValidators(ctx);
  if (!validators) {
    logger_->Error(ctx, "failed to get active validators for retry wait time", "error", validators.error());
    // Without a validator count the longest wait is used, which keeps a node that can't read the
    // contracts from retrying quickly.
    return w.MaxTime;
  }
  // Never below one step, also with no active validators: a retry at once would spin.
  const Duration byCount = w.StepTime * static_cast<int64_t>(std::max<size_t>(validators->size(), 1));
  // With a step of 120 s and a maximum of 180 s, one validator gives 120 s, while two give 240 s,
  // cut to 180 s.
  return std::min(w.MaxTime, byCount);
}

rt::Error Consensus::WatchEpochFinalize(const rt::Context& ctx) {
  auto logger = logger_->With("watcher", "WatchEpochFinalize");
  auto queue = broker_->Subscribe(pubsub::kTopicEpochFinalize, "WatchEpochFinalize");
  // Unsubscribes on every way out of the watcher. It holds references, so it has to stay declared
  // after queue and logger, which are then destroyed after it.
  struct Leave {
    Consensus& c;
    const pubsub::Queue& q;
    const logging::CtxLoggerPtr& log;
    const rt::Context& ctx;
    ~Leave() {
      c.broker_->Unsubscribe(pubsub::kTopicEpochFinalize, q);
      log->Info(ctx, "Unsubscribed from EpochFinalize events.");
    }
  } leave{*this, queue, logger, ctx};

  logger->Info(ctx, "Subscribed to EpochFinalize events.");
  // Fired only once the subscription exists, so whoever waits for this signal can publish without
  // the event being missed.
  watching_[kWatchingEpochFinalize].Fire();
  return epochWatcherLoop(ctx, logger, queue, "Stop watching for epoch finalize events. Channel closed.",
                          "epoch-finalize", "epoch finalize channel closed",
                          "*itarnwellstaking.ITarnwellStakingEpochFinalize", [&](const pubsub::Message& msg) {
                            const auto* event = msg.As<itarnwellstaking::ITarnwellStakingEpochFinalize>();
                            // A payload of another type gives null; returning false leaves it to
                            // the loop to report the message and carry on.
                            if (!event) return false;
                            ProcessEpochFinalized(ctx, *event);
                            logger->Info(ctx, "Epoch finalized", "epoch", event->Epoch.str());
                            return true;
                          });
}

void Consensus::ProcessEpochFinalized(const rt::Context& ctx, const itarnwellstaking::ITarnwellStakingEpochFinalize& event) {
  // Only an ended epoch is finalized, so the epoch after it has begun. Its EpochAdvance may be
  // in the same block and still on its way to the other watcher; the priming below reads the
  // current epoch and would otherwise look at the finalized one and find nothing to do.
  SetCurrentEpoch(event.Epoch + 1);
  // False when the event's epoch is not above the stored one, so a repeated or late event does not
  // prime again.
  if (SetCurrentFinalizedEpoch(event.Epoch)) {
    Prime(ctx);
    return;
  }
  logger_->Info(ctx, "Current finalized epoch not updated", "finalizedEpoch",
                currentFinalizedEpoch_.Get().value_or(0).str());
}

}  // namespace tw::consensus
