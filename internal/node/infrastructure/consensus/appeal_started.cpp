// Appeals: the AppealStarted handler hands the appeal's validators to the commit step.

#include "internal/node/infrastructure/consensus/duty_helpers.hpp"

namespace tw::consensus {

// Each step may end the handling early. A failed wait or an empty acquire returns before the
// appeal is started or a vote is committed.
void Consensus::processAppealStartedEvent(const rt::Context& parent,
                                          const consensusmain::ConsensusMainAppealStarted& ev) {
  const auto ctx = contracts::WithReadFloor(logging::AddFields(parent, "txID", ev.TxId.Hex()), ev.Raw.blockNumber);
  logger_->Debug(ctx, "AppealStarted Event Detected!", "event",
                 fmt::format("{{txId: {}, appellant: {}, bond: {}, validators: {}, block: {}}}", ev.TxId.Hex(),
                             ev.Appellant.Hex(), ev.Bond.str(), duty::Addresses(ev.Validators), ev.Raw.blockNumber));
  const TxID id = TxID::FromBytes(ev.TxId.bytes);
  // The wait comes before the acquire, so an appeal that cannot be committed gives up while
  // nothing is held.
  if (auto err = contracts_->WaitUntilCanAppealCommit(ctx, *signer_, id)) {
    logger_->Warn(ctx, "Transaction not in appeal committing status", "error", err);
    return;
  }
  auto got = readAndAcquire(ctx, entities::events::AppealStarted, id, ev.Raw.blockNumber, "Can not process appeals");
  if (!got) return;
  auto& [data, tx] = *got;
  // The start time comes from the transaction data just read, not the local clock, and must be
  // taken before data is moved away below.
  tx->StartAppeal(data.Timestamps.AppealSubmitted);
  logger_->Info(ctx, "Appeal Started", "appealValidators", duty::Addresses(ev.Validators));
  executeCommitVote(ctx, tx, ev.Validators, entities::events::AppealStarted, std::move(data));
}

}  // namespace tw::consensus
