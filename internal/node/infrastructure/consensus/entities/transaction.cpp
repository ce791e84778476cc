/*
 * Implements the shared per-transaction record: chain updates, step transitions, idle counters and
 * the node's own kept proposal and vote. Event handlers call the transitions, which set times and
 * fire or re-arm signals under mu_, while duties take copies of the signals and wait on them
 * without the lock. Re-arming fires the old signal before replacing it, so a waiter on the old
 * copy wakes, while whoever asks afterwards gets one that has not fired. The propose lock is a
 * separate atomic and does not use mu_.
 */
#include "internal/node/infrastructure/consensus/entities/transaction.hpp"

#include <fmt/format.h>

namespace tw::consensus::entities {

Transaction::Transaction(const TxID& id) : txID_(id) {}

// Each update takes mu_ itself, so the lock must not be held here. The list is not atomic: updates
// applied before a failure stay in place, and readers may see the entity between two of them.
rt::Error Transaction::Update(const std::vector<UpdateFunc>& updates) {
  for (const auto& u : updates) {
    if (auto err = u(*this)) return err;
  }
  return {};
}

rt::Result<std::shared_ptr<Transaction>> NewTransaction(const TxID& id, const std::vector<UpdateFunc>& updates) {
  auto tx = std::make_shared<Transaction>(id);
  if (auto err = tx->Update(updates)) return rt::Wrap("update transaction", err);
  return tx;
}

UpdateFunc UpdateStatus(TxStatus status) {
  return [status](Transaction& tx) -> rt::Error {
    const auto raw = types::Uint8(status);
    // Checked before the lock is taken, so a refused status, such as 0 or 15, leaves the old one
    // untouched.
    if (raw < 1 || raw > 14) return rt::Errorf("invalid transaction status: {}", types::String(status));
    std::lock_guard lock(tx.mu_);
    tx.status_ = status;
    return {};
  };
}

UpdateFunc UpdateRandomSeed(const eth::Hash& seed) { return Transaction::Assign(&Transaction::randomSeed_, seed); }

UpdateFunc UpdateTimestamps(const idleness::IIdlenessTimestamps& ts) {
  return [ts](Transaction& tx) -> rt::Error {
    std::lock_guard lock(tx.mu_);
    tx.createdAt_ = ts.Created;
    tx.pendingAt_ = ts.Pending;
    tx.activatedAt_ = ts.Activated;
    tx.proposedAt_ = ts.Proposed;
    tx.committedAt_ = ts.Committed;
    tx.appealStartedAt_ = ts.AppealSubmitted;
    tx.leaderRevealedAt_ = ts.LeaderRevealed;
    return {};
  };
}

UpdateFunc UpdateRecipient(const eth::Address& recipient) {
  return Transaction::Assign(&Transaction::recipient_, recipient);
}

UpdateFunc UpdateBlockNumber(uint64_t blockNumber) {
  return [blockNumber](Transaction& tx) -> rt::Error {
    std::lock_guard lock(tx.mu_);
    // Only going backwards is refused. With 120 stored, 119 fails, while a repeated 120 passes, so
    // several updates from the same block are fine.
    if (blockNumber < tx.blockNumber_) {
      return rt::Errorf("update with old block number not allowed: current {} > new {}", tx.blockNumber_, blockNumber);
    }
    tx.blockNumber_ = blockNumber;
    return {};
  };
}

// Each generated accessor copies its field under the lock. The copy may be outdated as soon as it
// is returned, and two accessor calls do not form one consistent snapshot.
#define TW_READ(Type, Name, field) \
  Type Transaction::Name() const { \
    std::lock_guard lock(mu_);     \
    return field;                  \
  }
TW_READ(eth::Address, Recipient, recipient_)
TW_READ(uint64_t, BlockNumber, blockNumber_)
TW_READ(eth::Hash, RandomSeed, randomSeed_)
TW_READ(TxStatus, Status, status_)
TW_READ(Time, CreatedAtAt, createdAt_)
TW_READ(Time, PendingAt, pendingAt_)
TW_READ(Time, ActivatedAt, activatedAt_)
TW_READ(Time, ProposedAt, proposedAt_)
TW_READ(Time, CommittedAt, committedAt_)
TW_READ(std::optional<Time>, LeaderRevealedAt, leaderRevealedAt_)
TW_READ(Time, RevealedAt, revealedAt_)
TW_READ(std::optional<Time>, AppealStartedAt, appealStartedAt_)
TW_READ(std::optional<Time>, LastCommitReferenceAt, lastCommitReferenceAt_)
TW_READ(uint64_t, ActivatingSlot, activatingSlot_)
TW_READ(uint64_t, ProposingSlot, proposingSlot_)
TW_READ(uint64_t, CommittingSlot, committingSlot_)
TW_READ(uint64_t, CommittingIdleSlot, committingIdleSlot_)
TW_READ(uint64_t, LastCommitBlockNumber, lastCommitBlockNumber_)
TW_READ(std::optional<LeaderReceiptCommitted>, GetLeaderReceiptCommitted, receipt_)
TW_READ(std::optional<VoteCommitted>, GetVoteCommitted, vote_)
TW_READ(bool, Activable, activable_)
TW_READ(rt::Signal, WasActivated, activated_)
TW_READ(rt::Signal, WasProposed, proposed_)
TW_READ(rt::Signal, WasCommited, committed_)
TW_READ(rt::Signal, WasLeaderRevealed, leaderRevealed_)
TW_READ(rt::Signal, WasRevealed, revealed_)
TW_READ(rt::Signal, WasUndetermined, undetermined_)
TW_READ(rt::Signal, WasFinalized, finalized_)
TW_READ(rt::Signal, WasRotated, rotated_)
TW_READ(rt::Signal, LeaderIdlenessProcessedNotify, leaderIdlenessProcessed_)
TW_READ(rt::Signal, WasAccepted, accepted_)
TW_READ(rt::Signal, AppealStarted, appealStarted_)
#undef TW_READ

eth::Bytes Transaction::RandomSeedAsBytes() const {
  std::lock_guard lock(mu_);
  return eth::Bytes(randomSeed_.bytes.begin(), randomSeed_.bytes.end());
}

// The caller must already hold mu_; the mutex is not recursive, so locking again here would be an
// error. Waiters on the old rotation and undetermined signals are woken by the re-arm.
void Transaction::ResetRotationLocked() {
  Rearm(rotated_);
  revealedAt_ = 0;
  Rearm(undetermined_);
}

void Transaction::Activated(const Time& at) {
  std::lock_guard lock(mu_);
  activated_.Fire();
  activatedAt_ = at;
  ResetRotationLocked();
}

void Transaction::Proposed(const Time& at) {
  std::lock_guard lock(mu_);
  proposed_.Fire();
  proposedAt_ = at;
  ResetRotationLocked();
  // A new proposal opens a new vote, so the reveal, acceptance and leader idleness signals of the
  // previous one must not satisfy its waiters.
  Rearm(revealed_);
  Rearm(leaderIdlenessProcessed_);
  Rearm(leaderRevealed_);
  // This stores a present value of zero, not an empty optional, so has_value() alone does not tell
  // whether the leader has revealed.
  leaderRevealedAt_ = Time(0);
  Rearm(accepted_);
}

// Unlike Proposed, this re-arms nothing, and it sets the reveal time to the proposal time as well.
void Transaction::ProposedWithTimeout(const Time& at) {
  std::lock_guard lock(mu_);
  proposed_.Fire();
  proposedAt_ = at;
  revealedAt_ = at;
}

// Undoes the proposal and commit steps for the next leader. The kept receipt and vote are dropped
// with them, because they answer the old leader's turn, and the rotation time becomes the new
// reveal time.
void Transaction::LeaderRotated(const Time& at) {
  std::lock_guard lock(mu_);
  rotated_.Fire();
  Rearm(proposed_);
  proposedAt_ = 0;
  Rearm(committed_);
  committedAt_ = 0;
  vote_.reset();
  Rearm(revealed_);
  Rearm(accepted_);
  revealedAt_ = at;
  receipt_.reset();
}

// Clears the same signals and the vote as a rotation does, but keeps the leader receipt and the
// reveal time and does not fire the rotation signal.
void Transaction::LeaderIdlenessProcessed() {
  std::lock_guard lock(mu_);
  leaderIdlenessProcessed_.Fire();
  Rearm(proposed_);
  proposedAt_ = 0;
  Rearm(committed_);
  committedAt_ = 0;
  vote_.reset();
  Rearm(revealed_);
  Rearm(accepted_);
}

void Transaction::Committed(const Time& at) {
  std::lock_guard lock(mu_);
  committed_.Fire();
  committedAt_ = at;
}

void Transaction::LeaderRevealed(const Time& at) {
  std::lock_guard lock(mu_);
  leaderRevealedAt_ = at;
  leaderRevealed_.Fire();
  // The commit slot count starts over at the reveal; committingIdleSlot_ keeps its value.
  committingSlot_ = 0;
}

void Transaction::Revealed(const Time& at) {
  std::lock_guard lock(mu_);
  revealedAt_ = at;
  revealed_.Fire();
}

void Transaction::Accepted(const Time& at) {
  std::lock_guard lock(mu_);
  // Revealed, Accepted and Undetermined all write revealedAt_, so it holds the time of whichever
  // came last; only the signals tell them apart.
  revealedAt_ = at;
  accepted_.Fire();
}

void Transaction::Undetermined(const Time& at) {
  std::lock_guard lock(mu_);
  revealedAt_ = at;
  undetermined_.Fire();
}

void Transaction::StartAppeal(const Time& at) {
  std::lock_guard lock(mu_);
  appealStartedAt_ = at;
  Rearm(committed_);
  committedAt_ = 0;
  vote_.reset();
  // Wakes those waiting for an appeal and leaves a fresh signal for the next one. A task that asks
  // only now does not see this appeal as fired and has to look at appealStartedAt_.
  Rearm(appealStarted_);
}

void Transaction::Finalize() {
  std::lock_guard lock(mu_);
  // `finalized` first: a waiter woken by any other of them already sees it closed, and waits
  // that ask `finalized` first report the finalization, not the signal that woke them.
  for (auto* s : {&finalized_, &activated_, &proposed_, &committed_, &appealStarted_, &rotated_,
                  &leaderIdlenessProcessed_, &accepted_, &leaderRevealed_, &revealed_, &undetermined_}) {
    // The signals are fired without being replaced, so later waits on them return at once instead
    // of hanging on a finished transaction.
    s->Fire();
  }
}

void Transaction::ActivatorIdle() {
  std::lock_guard lock(mu_);
  ++activatingSlot_;
}

void Transaction::LeaderIdle() {
  std::lock_guard lock(mu_);
  ++proposingSlot_;
}

void Transaction::ValidatorIdle() {
  std::lock_guard lock(mu_);
  ++committingSlot_;
  ++committingIdleSlot_;
}

void Transaction::SlotCommitted(uint64_t blockNumber) {
  std::lock_guard lock(mu_);
  // Keeps the highest block seen, so commits handled out of order cannot move it back.
  if (blockNumber > lastCommitBlockNumber_) lastCommitBlockNumber_ = blockNumber;
}

void Transaction::SetLastCommitReferenceAt(const std::optional<Time>& at) {
  if (!at) return;
  std::lock_guard lock(mu_);
  // Only a strictly newer reference counts. With 100 stored, another 100 changes nothing, while
  // 130 is stored and restarts the idle count at 1, not 0.
  if (lastCommitReferenceAt_ && *at <= *lastCommitReferenceAt_) return;
  committingIdleSlot_ = 1;
  lastCommitReferenceAt_ = at;
}

void Transaction::CommittingLeaderVote(LeaderReceiptCommitted receipt) {
  std::lock_guard lock(mu_);
  receipt_ = std::move(receipt);
}

void Transaction::CleanCommittedLeaderReceipt() {
  std::lock_guard lock(mu_);
  receipt_.reset();
}

void Transaction::CommittingVote(VoteCommitted vote) {
  std::lock_guard lock(mu_);
  vote_ = std::move(vote);
}

// Never blocks: one caller gets true and others get false until UnlockPropose. No owner is
// recorded, so only the caller that got true may unlock.
bool Transaction::TryLockPropose() {
  bool free = false;
  return proposeLock_.compare_exchange_strong(free, true);
}

void Transaction::UnlockPropose() { proposeLock_.store(false); }

void Transaction::SetCancelProcessing(std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  cancelProc_ = std::move(cancel);
}

void Transaction::DropKept() {
  std::lock_guard lock(mu_);
  receipt_.reset();
  vote_.reset();
}

void Transaction::CancelProcessing() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    // The handle is copied and stays stored, so calling this again runs the same cancel function
    // again until SetCancelProcessing replaces it.
    cancel = cancelProc_;
  }
  if (cancel) cancel();  // outside the lock: the cancelled work may read the entity
}

void Transaction::SetActivable() {
  std::lock_guard lock(mu_);
  activable_ = true;
}

}  // namespace tw::consensus::entities
