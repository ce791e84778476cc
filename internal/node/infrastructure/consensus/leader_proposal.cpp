// The leader's proposal: the TransactionActivated handler, the leader's run and proposal, and
// the other validators' leader idleness check.

#include "internal/node/infrastructure/consensus/duty_helpers.hpp"
#include "internal/node/infrastructure/encoding/encoding.hpp"
#include "internal/node/infrastructure/zelkorglue/receipt.hpp"

namespace tw::consensus {

// Waits until the transaction can be proposed, reads it and gets its entity, then runs the
// proposal path for the leader named by the event. Any step that fails ends the handling here.
void Consensus::processTransactionActivatedEvent(const rt::Context& parent,
                                                 const consensusmain::ConsensusMainTransactionActivated& ev) {
  // The event's block is the read floor, so the reads made with this context are tied to a state
  // no older than the event.
  const auto ctx = contracts::WithReadFloor(logging::AddFields(parent, "txID", ev.TxId.Hex()), ev.Raw.blockNumber);
  logger_->Debug(ctx, "TransactionActivated Event Detected!", "event",
                 fmt::format("{{txId: {}, leader: {}, block: {}}}", ev.TxId.Hex(), ev.Leader.Hex(), ev.Raw.blockNumber));
  const TxID id = TxID::FromBytes(ev.TxId.bytes);
  if (auto err = contracts_->WaitUntilCanPropose(ctx, *signer_, id)) {
    logger_->Warn(ctx, "Transaction not in proposing status", "error", err);
    return;
  }
  auto got = readAndAcquire(ctx, entities::events::TransactionActivated, id, ev.Raw.blockNumber, "Can not process propose transaction receipt");
  if (!got) return;
  auto& [data, tx] = *got;
  // One proposal run per entity at a time from this handler: a repeated event finds the lock taken
  // and is dropped.
  if (!tx->TryLockPropose()) {
    logger_->Debug(ctx, "Propose receipt already in progress, skipping duplicate activated event");
    return;
  }
  // Set up only after the lock was won, so a skipped duplicate never releases the lock of the
  // running one. It is held through all hand-overs until the run below returns.
  duty::Defer unlock{[&] { tx->UnlockPropose(); }};
  // Must come before the next call, which moves data away.
  tx->Activated(data.Timestamps.Activated);
  executeProposeTransactionReceipt(ctx, tx, ev.Leader, std::move(data), entities::events::TransactionActivated);
}

// Alternates between two roles until the run ends. While another validator leads, it watches for
// idleness and takes over the leader and data from the hand-over; when this node leads, it
// proposes within a timed step. For example, if A is idle and this node B is named next, the inner
// loop exits with replacement set and B proposes. If B's slot then ends too, B watches its own
// slot and may hand over to C.
void Consensus::executeProposeTransactionReceipt(const rt::Context& ctx,
                                                 const std::shared_ptr<entities::Transaction>& tx, eth::Address leader,
                                                 contracts::TransactionData data,
                                                 const entities::ConsensusEvents& event) {
  // Each replaced leader comes back round this loop, never down the stack.
  std::optional<std::pair<rt::Context, std::function<void()>>> step;
  // Captures step by reference, so on return it releases whichever step is current, or nothing if
  // this node never led.
  duty::Defer done{[&] {
    if (step) step->second();
  }};
  // The slot ended under this node's step (its event came late, or the send outlasted the slot).
  // The other nodes name the next slot's leader, who may be this node again: it watches its own
  // slot pass as they do, so that it takes the next one when named.
  const auto slotEnded = [&](const rt::Error& err) {
    // Reads step without a check, so it may be called only after a step has been set, as both
    // calls below do.
    const rt::Context& ended = step->first;
    // The time-out can show in two ways: as the error itself, or as the cause that ended the
    // step's context while the error says something else. Both count.
    return rt::Is(err, ErrConsensusTimeout) || (ended.Done() && rt::Is(ended.Cause(), ErrConsensusTimeout));
  };
  // Named by a hand-over rather than by the event: the slot is taken over from an idle leader.
  bool replacement = false;
  for (;;) {
    // No hand-over means the watch is over, whether the receipt was proposed, the context ended or
    // the next leader could not be found, so the whole run stops.
    while (!iamLeader(leader)) {
      logger_->Debug(ctx, "I am not the leader", "leader", leader.Hex());
      auto next = checkLeaderIdle(ctx, *tx, leader, data.Status, event);
      if (!next) return;
      replacement = true;
      leader = next->leader;
      data = std::move(next->data);
    }
    logger_->Debug(ctx, "I am the leader");
    // The previous step must be released before it is overwritten, since its release function
    // would be lost with it.
    if (step) step->second();
    // A new step per turn gives each slot its own time limit, and the floor is taken from the
    // entity again because its block may have moved since the last turn.
    step = setProcessEventTimeout(contracts::WithReadFloor(ctx, tx->BlockNumber()), event, *tx);
    if (auto err = contracts_->WaitUntilCanPropose(step->first, *signer_, tx->TxId())) {
      logger_->Warn(ctx, "Cannot propose receipt", "error", err);
      if (!slotEnded(err)) return;
    } else if (auto failed = proposeInStep(ctx, step->first, *tx, data, event, replacement);
               !failed || !slotEnded(failed)) {
      return;
    }
    // This tests the caller's context, not the step's: an expired step is the reason to go on,
    // while an ended caller is the reason to stop.
    if (ctx.Done()) return;
    auto next = checkLeaderIdle(ctx, *tx, leader, data.Status, event);
    if (!next) return;
    replacement = true;
    leader = next->leader;
    data = std::move(next->data);
  }
}

// Runs the transaction and sends the receipt within the step. Work uses stepCtx, so the slot's end
// cuts it short. An empty return tells the caller to stop; a returned error lets it decide whether
// the slot ended.
rt::Error Consensus::proposeInStep(const rt::Context& ctx, const rt::Context& stepCtx, entities::Transaction& tx,
                                   const contracts::TransactionData& data, const entities::ConsensusEvents& event,
                                   bool replacement) {
  auto runData = zelkorTxData(stepCtx, data, true);
  if (!runData) {
    logger_->Log(ctx, duty::FailureLevel(ctx), "Can not process propose transaction receipt", "error",
                 runData.error());
    return {};
  }
  auto result = zelkorRun(stepCtx, *runData);
  if (!result) {
    logger_->Error(ctx, "Zelkor execution failed", "error", result.error());
    return {};
  }
  logger_->Info(ctx, "Zelkor Execution Result (Proposed Receipt)", "stdout", result->Stdout, "stderr", result->Stderr);
  // A replacement runs the transaction first and waits for its slot afterwards, so the execution
  // time overlaps the wait. A leader named by the event skips the wait.
  if (replacement) {
    if (auto err = awaitTakenOverSlot(stepCtx, event, tx)) {
      logger_->Warn(ctx, "Cannot propose receipt", "error", err);
      return err;
    }
  }
  auto sent = proposeTransactionReceipt(stepCtx, tx, *result, data);
  if (sent) {
    ++leaderProposedCount_;
    logger_->Info(ctx, "Transaction receipt proposed", "txHash", duty::TxHash(*sent));
    return {};
  }
  // A leader time-out and a transaction that left the proposing state are settled outcomes, logged
  // below error level and returned as no error, so no new leader is looked for.
  if (const auto* timeout = rt::As<LeaderTimeoutError>(sent.error())) {
    logger_->Info(ctx, "Leader timeout", "txHash", timeout->txHash.Hex());
    return {};
  }
  if (rt::Is(sent.error(), contracts::ErrNotInProposingState)) {
    logger_->Warn(ctx, "Transaction no longer in proposing state, skipping", "error", sent.error());
    return {};
  }
  logger_->Error(ctx, "Propose transaction receipt", "error", sent.error());
  return sent.error();
}

rt::Result<eth::Transaction> Consensus::proposeTransactionReceipt(const rt::Context& ctx, entities::Transaction& tx,
                                                                  const trace::VMResult& result,
                                                                  const contracts::TransactionData& data) {
  // Lives outside the retried call so that it outlasts an attempt. If attempt 1 builds the
  // proposal and its send fails, attempt 2 finds it here and keeps the same salt and hash.
  std::optional<entities::LeaderReceiptCommitted> made;
  return sendWithRetries(ctx,
                         {.attempting = "Attempting to propose transaction receipt",
                          .failed = "Failed to propose transaction receipt",
                          .success = "Proposed Receipt Success",
                          .failedLevel = logging::LogLevel::kWarn,
                          .sentinel = &ErrProposeTxReceipt,
                          .skip = {&ErrLeaderTimeout, &ErrSkip}},
                         [&] { return proposeReceipt(ctx, tx, result, data, made); });
}

// One attempt at proposing. The seed, the block number and the proof are renewed each time, while
// the receipt and its hashes are built once and then reused. Nothing is sent until the chain has
// confirmed again that the transaction can be proposed.
rt::Result<eth::Transaction> Consensus::proposeReceipt(const rt::Context& ctx, entities::Transaction& tx,
                                                       const trace::VMResult& result,
                                                       const contracts::TransactionData& data,
                                                       std::optional<entities::LeaderReceiptCommitted>& made) {
  const eth::Address& recipient = data.Recipient;
  auto seed = contracts_->RecipientRandomSeed(ctx, recipient);
  if (!seed) return rt::Wrap("failed to get recipient random seed", seed.error());
  const eth::U256 block(getLatestBlockNumber());
  if (!settings_.duties.messageSigner) return rt::Wrap("failed to sign data", rt::New("no message signer"));
  auto vrfProof = settings_.duties.messageSigner->SignMessage(ctx, seed->Span());
  if (!vrfProof) return rt::Wrap("failed to sign data", vrfProof.error());

  if (!made) {
    // The branch's proposal is made once; every later attempt sends it unchanged.
    auto salt = randomSalt();
    if (!salt) return rt::Wrap("generating random salt", salt.error());
    auto receipt = zelkorglue::NewConsensusReceiptFromResult(result, validatorWalletAddress_, *salt);
    if (!receipt) return rt::Wrap("converting consensus receipt from result", receipt.error());
    logger_->Debug(ctx, "Proposed receipt created", "proposedReceipt", duty::ReceiptText(*receipt));
    tw::entities::ConsensusLeaderPublicData leaderData{.EqOutputs = {result.EqOutputs.begin(), result.EqOutputs.end()}};
    auto hashes = encoding::HashConsensusReceipt(*receipt);
    if (!hashes) return rt::Wrap("hashing proposed receipt", hashes.error());
    auto eq = encoding::EncodeConsensusLeaderPublicData(leaderData, receipt->Code);
    if (!eq) return rt::Wrap("encoding leader public data", eq.error());
    // Round and activation time together identify what the proposal was made for, and the
    // comparison with the kept one relies on both. Without a last round, the round is 0.
    const auto* round = duty::LastRound(data);
    made = entities::LeaderReceiptCommitted{.Receipt = std::move(*receipt),
                                            .Hash = hashes->receiptHash,
                                            .MessagesAndOtherFieldsHash = hashes->messagesAndOtherFieldsHash,
                                            .EqBlocksOutputs = std::move(*eq),
                                            .Round = round ? round->Round : eth::U256(0),
                                            .ActivatedAt = data.Timestamps.Activated};
  }
  // Kept only once the chain still says Proposing; a refused attempt never replaces what is
  // kept, and a concurrent branch of the same round and activation sends the kept proposal.
  // One kept for an earlier round or activation is stale: this run replaces it.
  if (auto err = contracts_->WaitUntilCanPropose(ctx, *signer_, tx.TxId())) return err;
  entities::LeaderReceiptCommitted proposal;
  {
    // Comparing and replacing must happen under one lock, otherwise two runs could each find
    // nothing kept and send different hashes. The lock is released before the send, so a slow call
    // does not hold up others.
    std::lock_guard lock(keptMu_);
    auto kept = tx.GetLeaderReceiptCommitted();
    // With a kept proposal for round 1 and the same activation, this run's own receipt is dropped
    // and the kept one is sent. If this run is for round 2, its receipt replaces the kept one.
    if (kept && kept->Round == made->Round && kept->ActivatedAt == made->ActivatedAt) {
      proposal = std::move(*kept);
    } else {
      tx.CommittingLeaderVote(*made);
      proposal = *made;
    }
  }
  // Taken from the chosen proposal, not from made, since the two differ when a kept one wins.
  const auto hash = duty::ToHash(proposal.Hash);
  logger_->Info(ctx, "Proposing receipt ...", "vrfProof", eth::HexEncode(*vrfProof), "seed",
                eth::HexEncode(seed->Span()), "recipient", recipient.Hex(), "hash", eth::HexEncode(hash.Span()),
                "blockNumber", block.str(), "eqBlocksOutputs", eth::HexEncode(proposal.EqBlocksOutputs));
  auto sent = contracts_->ProposeReceipt(ctx, *signer_, tx.TxId(), hash, block, proposal.EqBlocksOutputs, *vrfProof);
  if (!sent) return rt::Wrap("failed to propose receipt", sent.error());
  logger_->Debug(ctx, "Transaction receipt proposed");
  return sent;
}

// Watches the current proposing slot and, if its leader stays idle, works out who comes next.
// Gives none when there is no reason or no way to go on; the caller then ends its run.
std::optional<Consensus::LeaderHandover> Consensus::checkLeaderIdle(const rt::Context& ctx, entities::Transaction& tx,
                                                                   const eth::Address& leader,
                                                                   uint8_t expectedStatus,
                                                                   const entities::ConsensusEvents& event) {
  // The hooks tie the shared idle course to the proposing step: WasProposed is the signal that
  // ends the watch, and LeaderIdle moves the slot. They hold tx by reference, so the course must
  // not outlive this call.
  const IdleCourse course{
      .stepSignal = [&] { return tx.WasProposed(); },
      .moveSlot = [&] { tx.LeaderIdle(); },
      .hangingSlot = [&] { return tx.ProposingSlot(); },
      .stale = {},
      .afterRead = {},
      .stepDone = "Receipt was proposed, checkLeaderIdle shutdown",
      .contextEnded = "Context canceled, checkLeaderIdle shutdown",
      .progressedPast = "Transaction progressed past expected status, checkLeaderIdle no longer needed",
      .selectionFailed = "Validator selection failed (no eligible validators), checkLeaderIdle stopping",
      .retrying = "Failed to get transaction data within slot time, retrying checkLeaderIdle",
      .roundMissing =
          "Round data is empty or its leader index is outside the round's validators; checkLeaderIdle stopping",
  };
  auto slot = idleSlotCourse(ctx, tx, expectedStatus, event, course);
  if (!slot) return std::nullopt;

  // The idle leader comes from the slot that was read, not from the leader argument, which serves
  // only the last log line.
  const auto& idleLeader = slot->leader;
  auto consumed = activeConsumedValidators(ctx, tx, {idleLeader});
  if (!consumed) return std::nullopt;
  logger_->Debug(ctx, "Leader is idle. Getting next leader...", "seed", tx.RandomSeed().Hex(), "slot",
                 tx.ProposingSlot(), "round", slot->data.RoundData.size(), "roundValidators",
                 duty::Addresses(slot->Round().RoundValidators), "idleLeader", idleLeader.Hex(), "consumedValidators",
                 duty::Addresses(consumed->consumed), "activeConsumedValidators", duty::Addresses(consumed->active),
                 "txCreatedAt", tx.CreatedAtAt().str(), "txPendingAt", tx.PendingAt().str());
  // Uses the slot number as it stands after the idle course, along with the active consumed
  // validators, so the choice reflects the leader just found idle.
  auto next = GetNextLeader(ctx, event, tx.TxId(), tx.RandomSeed(), tx.ProposingSlot(), tx.PendingAt(),
                            consumed->active, slot->data.Epoch);
  if (!next) {
    logger_->Warn(ctx, "Failed to get next leader after retries; checkLeaderIdle shutdown", "error", next.error());
    return std::nullopt;
  }
  logger_->Info(ctx, "Leader is idle, leader replaced.", "newLeader", next->Hex(), "oldLeader", leader.Hex());
  // The freshly read data goes along, so the caller continues with the current status rather than
  // the one it started from.
  return LeaderHandover{*next, std::move(slot->data)};
}

}  // namespace tw::consensus
