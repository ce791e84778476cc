// The leader's reveal: the VoteCommitted handler, the leader's reveal send, and the other
// validators' watch of it.

#include "internal/node/infrastructure/consensus/duty_helpers.hpp"

namespace tw::consensus {

// Each commit event marks its block on an entity already held, but only the last vote leads to a
// chain read. After that read one of three paths is taken: an appeal goes straight to the vote
// reveal, the round's leader reveals its receipt, and another node watches in case the leader
// stays idle.
void Consensus::processVoteCommittedEvent(const rt::Context& parent,
                                          const consensusmain::ConsensusMainVoteCommitted& ev) {
  const auto ctx = contracts::WithReadFloor(logging::AddFields(parent, "txID", ev.TxId.Hex()), ev.Raw.blockNumber);
  logger_->Debug(ctx, "VoteCommitted Event Detected!", "event",
                 fmt::format("{{txId: {}, validator: {}, isLastVote: {}, block: {}}}", ev.TxId.Hex(),
                             ev.Validator.Hex(), ev.IsLastVote, ev.Raw.blockNumber));
  const TxID id = TxID::FromBytes(ev.TxId.bytes);
  // This comes before the last-vote check so that earlier votes are noted too. A transaction that
  // is not held is passed over here; no entity is created for it.
  if (auto held = getTransaction(id)) (*held)->SlotCommitted(ev.Raw.blockNumber);
  if (!ev.IsLastVote) {
    logger_->Debug(ctx, "VoteCommitted Event is not the last vote");
    return;
  }
  auto got = readAndAcquire(ctx, entities::events::VoteCommitted, id, ev.Raw.blockNumber, "Can not process reveal leader receipt");
  if (!got) return;
  auto& [data, tx] = *got;
  // The commit time is set before the paths part, so each of them starts from an entity that
  // already carries it.
  tx->Committed(data.Timestamps.Committed);
  // An appeal must be sorted out before the leader is looked up. Otherwise the round's leader
  // would try to reveal a receipt in a status where votes are revealed instead.
  if (static_cast<TxStatus>(data.Status) == TxStatus::AppealRevealing) {
    executeRevealVote(ctx, *tx, entities::events::VoteAppealCommitted, data);
    return;
  }
  // No leader comes back when there is no round or its leader index lies outside the validators.
  // Without one the node can neither reveal nor tell whom to watch, so the handler stops.
  const auto leader = duty::RoundLeader(duty::LastRound(data));
  if (!leader) {
    logger_->Warn(ctx, "Round data is empty or its leader index is outside the round's validators; no leader reveal",
                  "rounds", data.RoundData.size());
    return;
  }
  if (iamLeader(*leader)) {
    executeRevealLeaderReceipt(ctx, *tx, data);
    return;
  }
  logger_->Debug(ctx, "I did not propose this transaction since I am not the leader", "leader", leader->Hex());
  checkLeaderRevealIdle(ctx, *tx);
}

// Waiting for the contract to allow the reveal and sending it share one step deadline, carried by
// stepCtx. The counter rises only after a successful send, so failed and skipped reveals are not
// counted.
void Consensus::executeRevealLeaderReceipt(const rt::Context& ctx, entities::Transaction& tx,
                                           const contracts::TransactionData& data) {
  logger_->Debug(ctx, "I did validate this transaction");
  auto [stepCtx, release] = setProcessEventTimeout(ctx, entities::events::VoteCommitted, tx);
  // Ties the release of the step deadline to the scope, so the early returns below give it up as
  // well.
  duty::Defer done{release};
  if (auto err = contracts_->WaitUntilCanRevealLeader(stepCtx, *signer_, tx.TxId())) {
    logger_->Warn(ctx, "Cannot reveal leader receipt", "error", err);
    return;
  }
  auto sent = revealLeaderReceipt(stepCtx, tx, data);
  if (!sent) {
    // The chain may leave the revealing state between the wait and the send. That is an expected
    // race, so it is logged as a warning, while other failures are errors.
    if (rt::Is(sent.error(), contracts::ErrNotInLeaderRevealingState)) {
      logger_->Warn(ctx, "Transaction no longer in leader revealing state, skipping", "error", sent.error());
    } else {
      logger_->Error(ctx, "Reveal Leader Receipt", "error", sent.error());
    }
    return;
  }
  ++leaderRevealedCount_;
  logger_->Info(ctx, "Leader receipt revealed", "txHash", duty::TxHash(*sent));
}

// The callback goes through revealLeader, so the kept receipt is looked up at the time of an
// attempt and not captured beforehand. Failed attempts are logged at debug level because
// executeRevealLeaderReceipt logs the final error itself.
rt::Result<eth::Transaction> Consensus::revealLeaderReceipt(const rt::Context& ctx, entities::Transaction& tx,
                                                            const contracts::TransactionData& data) {
  return sendWithRetries(ctx,
                         {.attempting = "Attempting to reveal leader receipt",
                          .failed = "Failed to reveal vote",
                          .success = "Leader Receipt Revealed Success",
                          .failedLevel = logging::LogLevel::kDebug,
                          .sentinel = &ErrRevealLeaderReceipt,
                          .skip = {&ErrSkip}},
                         [&] { return revealLeader(ctx, tx, data); });
}

// The reveal is built from the receipt kept since the proposal, with its salt, hashes, code and
// messages. They have to belong to the execution hash on chain, so a missing or different receipt
// gives an error and nothing is sent.
rt::Result<eth::Transaction> Consensus::revealLeader(const rt::Context& ctx, entities::Transaction& tx,
                                                     const contracts::TransactionData& data) {
  auto kept = tx.GetLeaderReceiptCommitted();
  logger_->Debug(ctx, "Revealing leader receipt...", "leaderReceipt",
                 kept ? duty::ReceiptText(kept->Receipt) : std::string("none"));
  // Only the proposal the chain holds is revealed.
  if (!kept || kept->Hash != data.TxExecutionHash.bytes) {
    return rt::New("couldn't find leader receipt vote in storage");
  }
  const auto& r = kept->Receipt;
  auto sent = contracts_->LeaderRevealVote(ctx, *signer_, tx.TxId(), r.Salt, duty::ToHash(kept->Hash),
                                           duty::ToHash(kept->MessagesAndOtherFieldsHash),
                                           duty::ToHash(r.MessagesAndOtherFields.OtherFieldsHash), r.Code,
                                           r.MessagesAndOtherFields.Messages);
  if (!sent) return sent.error();
  logger_->Debug(ctx, "Leader receipt revealed", "leaderReceipt", duty::ReceiptText(r));
  // Dropped only once the send has succeeded; after a failed send the receipt must still be there
  // for another attempt.
  tx.CleanCommittedLeaderReceipt();
  return sent;
}

// Waits out the step time-out plus a stagger, and asks the contract to rotate the leader only if
// neither signal came first. The stagger spreads the validators, so that one of them can trigger
// the rotation before the others send the same call.
void Consensus::checkLeaderRevealIdle(const rt::Context& ctx, entities::Transaction& tx) {
  const auto base = determinateStepTimeout(ctx, entities::events::VoteCommitted, tx);
  const auto stagger = getValidatorWaitTime(ctx, duty::IdAsInteger(tx.TxId()), settings_.duties.leaderIdleStep,
                                            settings_.duties.leaderIdleFallback);
  const auto total = base + stagger;
  logger_->Debug(ctx, "Waiting for leader reveal idleness timeout", "baseTimeout", base, "validatorWaitTime", stagger,
                 "totalTimeout", total);
  // The result is the position of the case in this call: 0 for idleness processed, 1 for a leader
  // reveal, 2 for the timer. The checks below depend on that order, and an empty result means the
  // context ended.
  auto which = rt::Select(ctx, rt::SignalCase(tx.LeaderIdlenessProcessedNotify()),
                          rt::SignalCase(tx.WasLeaderRevealed()), rt::TimerCase(*clock_, clock_->Now() + total));
  if (!which) {
    logger_->Debug(ctx, "Context canceled, checkLeaderRevealIdle shutdown");
    return;
  }
  if (*which == 0) {
    logger_->Debug(ctx, "Leader idleness processed, checkLeaderRevealIdle shutdown");
    return;
  }
  if (*which == 1) {
    logger_->Debug(ctx, "Leader revealed, checkLeaderRevealIdle shutdown");
    return;
  }
  logger_->Info(ctx, "Triggering leader rotation");
  auto sent = contracts_->LeaderIdleness(ctx, *signer_, tx.TxId());
  if (!sent) {
    logger_->Error(ctx, "Failed to trigger leader rotation", "error",
                   rt::Wrap("call leader idleness contract", sent.error()));
    return;
  }
  logger_->Info(ctx, "Leader rotation triggered successfully", "txHash", duty::TxHash(*sent));
}

}  // namespace tw::consensus
