// The validator's vote reveal: the LeaderRevealed handler and the reveal send.

#include "internal/node/infrastructure/consensus/duty_helpers.hpp"

namespace tw::consensus {

namespace {

// The kept vote when it is the one the chain holds for its index in the round.
std::optional<entities::VoteCommitted> MatchingVote(const entities::Transaction& tx,
                                                    const consensusdata::ITransactionsRoundData& round) {
  // The result is a copy of the kept vote, or nullopt when there is none. A negative index is
  // turned away before the cast to size_t, where -1 would become a huge number.
  auto kept = tx.GetVoteCommitted();
  if (!kept || kept->ValidatorIndex < 0) return std::nullopt;
  const auto i = static_cast<size_t>(kept->ValidatorIndex);
  // The bound check must stand before the subscript: with 5 hashes in the round, index 5 gives
  // nullopt instead of a read past the end. An index in range still fails when the round's hash at
  // that place differs from the kept one.
  if (i >= round.ValidatorVotesHash.size() || round.ValidatorVotesHash[i].bytes != kept->Hash) return std::nullopt;
  return kept;
}

}  // namespace

void Consensus::processLeaderRevealedEvent(const rt::Context& parent,
                                           const consensusmain::ConsensusMainTransactionLeaderRevealed& ev) {
  const auto ctx = contracts::WithReadFloor(logging::AddFields(parent, "txID", ev.TxId.Hex()), ev.Raw.blockNumber);
  logger_->Debug(ctx, "LeaderRevealed Event Detected!", "event",
                 fmt::format("{{txId: {}, block: {}}}", ev.TxId.Hex(), ev.Raw.blockNumber));
  const TxID id = TxID::FromBytes(ev.TxId.bytes);
  // The wait comes before the transaction is read and acquired, so an event whose reveal phase
  // cannot be reached returns without taking it.
  if (auto err = contracts_->WaitUntilCanReveal(ctx, *signer_, id)) {
    logger_->Warn(ctx, "Transaction not in revealing status", "error", err);
    return;
  }
  auto got = readAndAcquire(ctx, entities::events::LeaderRevealed, id, ev.Raw.blockNumber, "Can not process reveal vote");
  if (!got) return;
  // Both names refer into got, which therefore has to live until the handler returns.
  auto& [data, tx] = *got;
  tx->LeaderRevealed(data.Timestamps.LeaderRevealed);
  // The last-vote watch runs beside the reveal as an engine task: it ends with the handler's
  // context or with the engine, whose Close joins it.
  goOwned(ctx, [this, t = tx](const rt::Context& watchCtx) { lastVoteWatcher(watchCtx, t); });
  executeRevealVote(ctx, *tx, entities::events::LeaderRevealed, data);
}

// Runs every check that needs no waiting first: a round exists, this node is among its validators,
// and the kept vote matches. Only then does it open the step time-out, wait for the chain and
// send. Failures end in a log line, since the caller gets no result.
void Consensus::executeRevealVote(const rt::Context& ctx, entities::Transaction& tx,
                                  const entities::ConsensusEvents& event, const contracts::TransactionData& data) {
  const auto* round = duty::LastRound(data);
  if (!round) {
    logger_->Warn(ctx, "Round data is empty; no vote to reveal");
    return;
  }
  if (validatorIndex(round->RoundValidators) < 0) {
    logger_->Debug(ctx, "I did not validate this transaction");
    return;
  }
  // An early check that saves the wait. It does not replace the one in reveal, which looks again
  // at the moment of sending.
  if (!MatchingVote(tx, *round)) {
    logger_->Error(ctx, "I have lost my vote, I cannot reveal it");
    return;
  }
  logger_->Debug(ctx, "I did validate this transaction");
  auto [stepCtx, release] = setProcessEventTimeout(ctx, event, tx);
  duty::Defer done{release};
  // The event picks the phase to wait for: a committed vote appeal has its own reveal wait, any
  // other event takes the normal one. A set value is the error, so true means the wait failed.
  auto waited = event == entities::events::VoteAppealCommitted
                    ? contracts_->WaitUntilCanAppealReveal(stepCtx, *signer_, tx.TxId())
                    : contracts_->WaitUntilCanReveal(stepCtx, *signer_, tx.TxId());
  if (waited) {
    logger_->Warn(ctx, "Cannot reveal vote", "error", waited);
    return;
  }
  auto sent = revealVote(stepCtx, tx, data);
  if (!sent) {
    // The phase may pass between the wait above and the send, so this error is an expected end and
    // is logged as a warning only.
    if (rt::Is(sent.error(), contracts::ErrNotInRevealingState)) {
      logger_->Warn(ctx, "Transaction no longer in revealing state, skipping", "error", sent.error());
    } else {
      logger_->Error(ctx, "Reveal Vote", "error", sent.error());
    }
    return;
  }
  ++validatorRevealCount_;
  logger_->Info(ctx, "Vote revealed", "txHash", duty::TxHash(*sent));
}

// Each attempt calls reveal afresh, so the kept vote is read and matched again every time, while
// data stays the snapshot the caller took.
rt::Result<eth::Transaction> Consensus::revealVote(const rt::Context& ctx, entities::Transaction& tx,
                                                   const contracts::TransactionData& data) {
  return sendWithRetries(ctx,
                         {.attempting = "Attempting to reveal vote",
                          .failed = "Failed to reveal vote",
                          .success = "Vote Revealed Success",
                          .failedLevel = logging::LogLevel::kDebug,
                          .sentinel = &ErrRevealVote,
                          .skip = {&ErrSkip}},
                         [&] { return reveal(ctx, tx, data); });
}

rt::Result<eth::Transaction> Consensus::reveal(const rt::Context& ctx, entities::Transaction& tx,
                                               const contracts::TransactionData& data) {
  const auto* round = duty::LastRound(data);
  auto vote = round ? MatchingVote(tx, *round) : std::nullopt;
  // The vote may have been reset since the duty began: nothing that the chain holds is left.
  if (!vote) return rt::New("kept vote no longer matches the committed hash");
  logger_->Debug(ctx, "Revealing vote ...", "vote", duty::ReceiptText(vote->V), "validatorIndex", vote->ValidatorIndex);
  // Everything sent about the vote comes from the one matched copy, so hash, code, salt and index
  // belong together. data serves only for the match.
  auto sent = contracts_->RevealVote(ctx, *signer_, tx.TxId(), duty::ToHash(vote->Hash), vote->V.Code,
                                     duty::ToHash(vote->MessagesAndOtherFieldsHash), vote->V.Salt,
                                     vote->ValidatorIndex);
  if (!sent) return sent.error();
  logger_->Debug(ctx, "Vote revealed by", "txHash", duty::TxHash(*sent), "vote", duty::ReceiptText(vote->V));
  return sent;
}

}  // namespace tw::consensus
