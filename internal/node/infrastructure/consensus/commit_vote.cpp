// The validator's commit: the TransactionReceiptProposed handler, the run and the vote send,
// and the commit idleness check.

#include "internal/node/infrastructure/consensus/duty_helpers.hpp"
#include "internal/node/infrastructure/encoding/encoding.hpp"
#include "internal/node/infrastructure/zelkorglue/receipt.hpp"

namespace tw::consensus {

// Waits until the contracts allow this transaction's commit, then takes hold of the transaction
// and goes on to the vote. The event's block number is set as the read floor of the context that
// the later steps inherit.
void Consensus::processTransactionReceiptProposedEvent(
    const rt::Context& parent, const consensusmain::ConsensusMainTransactionReceiptProposed& ev) {
  const auto ctx = contracts::WithReadFloor(logging::AddFields(parent, "txID", ev.TxId.Hex()), ev.Raw.blockNumber);
  logger_->Debug(ctx, "TransactionReceiptProposed Event Detected!", "event",
                 fmt::format("{{txId: {}, validators: {}, block: {}}}", ev.TxId.Hex(), duty::Addresses(ev.Validators),
                             ev.Raw.blockNumber));
  const TxID id = TxID::FromBytes(ev.TxId.bytes);
  // This comes before the transaction is acquired, so an event whose commit phase cannot be
  // reached is dropped without touching the stored transaction.
  if (auto err = contracts_->WaitUntilCanCommit(ctx, *signer_, id)) {
    logger_->Warn(ctx, "Transaction not in committing status", "error", err);
    return;
  }
  auto got = readAndAcquire(ctx, entities::events::TransactionReceiptProposed, id, ev.Raw.blockNumber, "Can not process commit vote");
  if (!got) return;
  auto& [data, tx] = *got;
  // The proposal time is recorded before the vote path starts, since the idleness check there
  // works on the same transaction object.
  tx->Proposed(data.Timestamps.Proposed);
  executeCommitVote(ctx, tx, ev.Validators, entities::events::TransactionReceiptProposed, std::move(data));
}

// Finds the node's place among the validators, waiting for a replacement if it has none, then runs
// the transaction and sends the vote. Each failure is logged and ends the attempt; nothing is
// returned to the caller.
void Consensus::executeCommitVote(const rt::Context& ctx, const std::shared_ptr<entities::Transaction>& tx,
                                  std::vector<eth::Address> validators, const entities::ConsensusEvents& event,
                                  contracts::TransactionData data) {
  // A replaced validator list comes back round this loop, never down the stack.
  int64_t index = validatorIndex(validators);
  // Remembers that the place was taken over from an idle validator, which adds one more wait
  // before the vote is sent.
  bool replacement = false;
  while (index < 0) {
    replacement = true;
    logger_->Debug(ctx, "Not a validator", "validators", duty::Addresses(validators));
    // An empty result means there is nothing left to wait for. Otherwise a new list comes back: if
    // [A, B, C] becomes [A, D, C], the node of D leaves the loop with index 1, and a node still
    // not listed goes round again.
    auto next = checkValidatorsIdle(ctx, *tx, data.Status, event);
    if (!next) return;
    validators = std::move(next->validators);
    // The list and the data come from the same reading and must change together: the next pass
    // uses the status in the data, and the commit uses its round and proposal hash.
    data = std::move(next->data);
    index = validatorIndex(validators);
  }
  logger_->Debug(ctx, "I am a validator", "validators", duty::Addresses(validators));
  // From this point the work runs under the step's own time limit, while logging keeps the outer
  // context. The release is tied to the scope, so each return below runs it.
  auto [stepCtx, release] = setProcessEventTimeout(contracts::WithReadFloor(ctx, tx->BlockNumber()), event, *tx);
  duty::Defer done{release};
  // The state is checked again although the handler has already waited once, because the loop
  // above may have taken long. A commit in an appeal has its own condition.
  auto waited = event == entities::events::AppealStarted
                    ? contracts_->WaitUntilCanAppealCommit(stepCtx, *signer_, tx->TxId())
                    : contracts_->WaitUntilCanCommit(stepCtx, *signer_, tx->TxId());
  if (waited) {
    logger_->Warn(ctx, "Cannot commit vote", "error", waited);
    return;
  }
  auto runData = zelkorTxData(stepCtx, data, false);
  if (!runData) {
    logger_->Log(ctx, duty::FailureLevel(ctx), "Can not process commit vote", "error", runData.error());
    return;
  }
  // This is not a reason to stop: the run and the vote go ahead as usual.
  if (runData->LeaderTimedOut) {
    logger_->Info(ctx, "Leader proposed the time-out result; validating without its outputs");
  }
  auto result = zelkorRun(stepCtx, *runData);
  if (!result) {
    logger_->Error(ctx, "Zelkor execution failed", "error", result.error());
    return;
  }
  logger_->Info(ctx, "Zelkor Execution Result (Validate Receipt)", "stdout", result->Stdout, "stderr", result->Stderr);
  // A node that took over a place has its run finished by now, so only the sending is held back.
  if (replacement) {
    if (auto err = awaitTakenOverSlot(stepCtx, event, *tx)) {
      logger_->Warn(ctx, "Cannot commit vote", "error", err);
      return;
    }
  }
  auto sent = commitVote(stepCtx, *tx, *result, index, data);
  if (!sent) {
    // The commit phase may end while the run or the retries are under way, so that case is a
    // warning and other failures are errors.
    if (rt::Is(sent.error(), contracts::ErrNotInCommitingState)) {
      logger_->Warn(ctx, "Transaction no longer in committing state, skipping", "error", sent.error());
    } else {
      logger_->Error(ctx, "Commit Vote", "error", sent.error());
    }
    return;
  }
  // Counted only once a send has succeeded, so skipped and failed votes do not raise it.
  ++validatorCommitCount_;
  logger_->Info(ctx, "Vote committed", "txHash", duty::TxHash(*sent));
}

// Each attempt calls commit again in full. That is harmless to the vote because commit reuses the
// kept salt and hash. The lambda captures by reference, so it must not outlive this call.
rt::Result<eth::Transaction> Consensus::commitVote(const rt::Context& ctx, entities::Transaction& tx,
                                                   const trace::VMResult& result, int64_t index,
                                                   const contracts::TransactionData& data) {
  return sendWithRetries(ctx,
                         {.attempting = "Attempting to commit vote",
                          .failed = "Failed to commit vote",
                          .success = "Commit Vote Success",
                          .failedLevel = logging::LogLevel::kDebug,
                          .sentinel = &ErrCommitVote,
                          .skip = {}},
                         [&] { return commit(ctx, tx, result, index, data); });
}

// Chooses the vote to send, kept or new, and sends it. The contract gets the hash and the
// validator index, while the receipt with its salt stays on the transaction.
rt::Result<eth::Transaction> Consensus::commit(const rt::Context& ctx, entities::Transaction& tx,
                                               const trace::VMResult& result, int64_t index,
                                               const contracts::TransactionData& data) {
  logger_->Debug(ctx, "Validating transaction ...");
  const auto* round = duty::LastRound(data);
  // Data without any round counts as round 0, and the same value is stored with the vote, so a
  // retry still matches.
  const eth::U256 roundNo = round ? round->Round : eth::U256(0);
  entities::VoteCommitted vote;
  {
    // One salt per round and proposal: a retry, or a later commit answering the same proposal
    // in the same round, sends the hash that is kept.
    std::lock_guard lock(keptMu_);
    auto kept = tx.GetVoteCommitted();
    // Both parts must match. A vote kept for round 2 is not used in round 3, nor after a new
    // proposal in round 2. On a match the result passed in is not looked at: the earlier receipt
    // stands.
    if (kept && kept->Round == roundNo && kept->ProposalHash == data.TxExecutionHash.bytes) {
      vote = std::move(*kept);
      // The node may hold another position than before. The index is not an input of the receipt
      // or its hash, so it can change alone, and the change is written back to the kept vote.
      if (vote.ValidatorIndex != index) {
        vote.ValidatorIndex = index;
        tx.CommittingVote(vote);
      }
    } else {
      // An error in the steps below returns before anything is stored, so the next attempt starts
      // over with a new salt.
      auto salt = randomSalt();
      if (!salt) return rt::Wrap("generating random salt", salt.error());
      auto receipt = zelkorglue::NewConsensusReceiptFromResult(result, validatorWalletAddress_, *salt);
      if (!receipt) return rt::Wrap("converting consensus receipt from result", receipt.error());
      auto hashes = encoding::HashConsensusReceipt(*receipt);
      if (!hashes) return rt::Wrap("hashing proposed receipt", hashes.error());
      vote = entities::VoteCommitted{.V = std::move(*receipt),
                                     .ValidatorIndex = index,
                                     .Hash = hashes->receiptHash,
                                     .MessagesAndOtherFieldsHash = hashes->messagesAndOtherFieldsHash,
                                     .Round = roundNo,
                                     .ProposalHash = data.TxExecutionHash.bytes};
      // Stored before the send, so that if the send fails or its outcome is unclear, the retry
      // finds this vote and repeats the same hash.
      tx.CommittingVote(vote);
    }
  }
  logger_->Debug(ctx, "Committing vote ...", "vote", duty::ReceiptText(vote.V), "hash", duty::ToHash(vote.Hash).Hex(),
                 "validatorIndex", vote.ValidatorIndex);
  // The lock is released by now and is not held across the contract call; the vote is a local
  // copy.
  auto sent = contracts_->CommitVote(ctx, *signer_, tx.TxId(), duty::ToHash(vote.Hash), vote.ValidatorIndex);
  if (!sent) return sent.error();
  logger_->Debug(ctx, "I have committed my vote");
  return sent;
}

// Decides what a node outside the validator list does when a commit slot runs out. With an idle
// leader it may trigger leader idleness and returns nothing; with other idle validators it returns
// a list with replacements in their places. It also returns nothing when nobody is idle or a step
// fails.
std::optional<Consensus::ValidatorsHandover> Consensus::checkValidatorsIdle(const rt::Context& ctx,
                                                                           entities::Transaction& tx,
                                                                           uint8_t expectedStatus,
                                                                           const entities::ConsensusEvents& event) {
  // These hooks adapt the shared idle-slot course to the commit phase: which signal ends it, which
  // slot counter it moves, and which time the slots are measured from.
  const IdleCourse course{
      .stepSignal = [&] { return tx.WasCommited(); },
      .moveSlot = [&] { tx.ValidatorIdle(); },
      .hangingSlot = [&] { return tx.CommittingIdleSlot(); },
      .stale =
          [&](const rt::Context& c, const contracts::TransactionData& d) {
            // Data older than the last commit seen would show a validator as idle although it has
            // voted. With a last commit in block 120, data from 118 is read again and data from
            // 120 is accepted. Zero, or data without a block number, skips the check.
            const auto minBlock = tx.LastCommitBlockNumber();
            if (minBlock == 0 || !d.BlockNumber || *d.BlockNumber >= minBlock) return false;
            logger_->Warn(c, "Stale block data, retrying GetAllData", "dataBlock", *d.BlockNumber, "minCommitBlock",
                          minBlock);
            return true;
          },
      .afterRead = [&](const contracts::TransactionData& d) { tx.SetLastCommitReferenceAt(d.Timestamps.Proposed); },
      .stepDone = "All Vote were submitted, checkValidatorsIdle shutdown",
      .contextEnded = "Context canceled, checkValidatorsIdle shutdown",
      .progressedPast = "Transaction progressed past expected status, checkValidatorsIdle no longer needed",
      .selectionFailed = "Validator selection failed (no eligible validators), checkValidatorsIdle stopping",
      .retrying = "Failed to get transaction data within slot time, retrying checkValidatorsIdle",
      .roundMissing =
          "Round data is empty or its leader index is outside the round's validators; checkValidatorsIdle stopping",
  };
  auto slot = idleSlotCourse(ctx, tx, expectedStatus, event, course);
  if (!slot) return std::nullopt;

  const auto* round = &slot->Round();
  std::vector<eth::Address> idle;
  std::vector<size_t> positions;
  for (size_t i = 0; i < round->RoundValidators.size(); ++i) {
    // An empty hash means no vote was committed at that position. For validators [A, B, C] with
    // only B's hash empty, idle is [B] and positions is [1]. Positions beyond the hash list are
    // not counted as idle.
    if (i < round->ValidatorVotesHash.size() && round->ValidatorVotesHash[i] == eth::Hash{}) {
      idle.push_back(round->RoundValidators[i]);
      positions.push_back(i);
    }
  }
  // An idle leader takes precedence over other idle validators: no replacements are then drawn,
  // and the contract is called instead.
  const bool leaderIdle = std::find(idle.begin(), idle.end(), slot->leader) != idle.end();
  if (!leaderIdle) {
    if (idle.empty()) {
      logger_->Debug(ctx, "No idle validators in the round; checkValidatorsIdle stopping");
      return std::nullopt;
    }
    auto consumed = activeConsumedValidators(ctx, tx, idle);
    if (!consumed) return std::nullopt;
    logger_->Debug(ctx, "Validator idle. Getting next validators...", "seed", tx.RandomSeed().Hex(), "slot",
                   tx.CommittingIdleSlot(), "round", slot->data.RoundData.size(), "roundValidators",
                   duty::Addresses(round->RoundValidators), "numberOfValidatorsIdle", idle.size(), "validatorsIdle",
                   duty::Addresses(idle), "consumedValidators", duty::Addresses(consumed->consumed),
                   "activeConsumedValidators", duty::Addresses(consumed->active), "txCreatedAt",
                   tx.CreatedAtAt().str(), "txPendingAt", tx.PendingAt().str());
    auto next = GetNextValidators(ctx, event, tx.TxId(), tx.RandomSeed(), tx.CommittingIdleSlot(), tx.PendingAt(),
                                  static_cast<int64_t>(idle.size()), consumed->active, slot->data.Epoch);
    if (!next) {
      logger_->Warn(ctx, "Failed to get next validators; checkValidatorsIdle shutdown", "error", next.error());
      return std::nullopt;
    }
    // Replacement is all or nothing. The loop below takes one new validator per idle position, so
    // a shorter list cannot be used.
    if (next->size() < idle.size()) {
      logger_->Warn(ctx, "Not enough validators to replace", "validators", duty::Addresses(*next),
                    "numberOfValidatorsIdle", idle.size());
      return std::nullopt;
    }
    logger_->Info(ctx, "Validator(s) idle, validator(s) replaced.", "idleValidators", duty::Addresses(idle),
                  "newValidators", duty::Addresses(*next));
    auto list = round->RoundValidators;
    // Replacements go exactly where the idle validators stood: positions [1, 3] with [X, Y] put X
    // at 1 and Y at 3. Order matters because the caller sends its index in this list with the
    // vote.
    for (size_t k = 0; k < positions.size(); ++k) list[positions[k]] = (*next)[k];
    return ValidatorsHandover{std::move(list), std::move(slot->data)};
  }

  logger_->Info(ctx, "Leader is idle during commit phase, triggering leader idleness");
  // The wait is derived from the transaction and gives another validator's call the chance to
  // arrive first, which the select below notices.
  const auto wait = getValidatorWaitTime(ctx, duty::IdAsInteger(tx.TxId()), settings_.duties.leaderIdleStep,
                                         settings_.duties.leaderIdleFallback);
  logger_->Debug(ctx, "Waiting for leader idleness jitter", "waitTime", wait);
  // The order of the cases gives the index its meaning: 0 is the signal that leader idleness was
  // processed, 1 is the end of the wait. No index at all means the context ended.
  auto which = rt::Select(ctx, rt::SignalCase(tx.LeaderIdlenessProcessedNotify()),
                          rt::TimerCase(*clock_, clock_->Now() + wait));
  if (!which) {
    logger_->Debug(ctx, "Context canceled, checkValidatorIdle shutdown");
    return std::nullopt;
  }
  if (*which == 0) {
    logger_->Debug(ctx, "Another validator already triggered leader idleness");
    return std::nullopt;
  }
  logger_->Debug(ctx, "Leader idleness jitter complete, proceeding with contract call");
  // Success and failure both lead to an empty result, so the caller ends this commit attempt
  // either way.
  auto sent = contracts_->LeaderIdleness(ctx, *signer_, tx.TxId());
  if (!sent) {
    logger_->Error(ctx, "Failed to trigger leader idleness", "error", sent.error());
  } else {
    logger_->Info(ctx, "Leader idleness triggered successfully", "txHash", duty::TxHash(*sent));
  }
  return std::nullopt;
}

}  // namespace tw::consensus
