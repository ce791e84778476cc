#pragma once

// Transaction: the engine's record of one consensus transaction, where the handlers of its
// events meet. It holds what the node learned from the chain (status, latest block, seed,
// recipient, step times), the idle-slot counters, what this node itself proposed or committed,
// the propose lock, the cancel handle of the work under way, and eleven one-shot step signals
// that duties wait on and that rotations, idleness decisions and appeals re-arm.
//
// Every field sits behind the entity's one lock, held only for one read, write or transition;
// a transition (fire, re-arm and its time stores) is one step under it, and so is the hand-out
// of a signal, so a task never takes a signal that a re-arm is replacing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/node/entities/consensus.hpp"
#include "internal/node/infrastructure/consensus/bindings/idleness/idleness.hpp"
#include "internal/node/infrastructure/consensus/types/types.hpp"
#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/rt/error.hpp"
#include "internal/platform/rt/signal.hpp"

namespace tw::consensus::entities {

using dbcommon::TxID;
using types::TxStatus;
using Time = eth::U256;  // chain time, Unix seconds

// The protocol event on whose behalf the engine reads the chain.
struct ConsensusEvents {
  std::string name;
  const std::string& String() const { return name; }
  bool operator==(const ConsensusEvents&) const = default;
};
namespace events {
inline const ConsensusEvents NewTransaction{"NewTransaction"};
inline const ConsensusEvents TransactionActivated{"TransactionActivated"};
inline const ConsensusEvents TransactionReceiptProposed{"TransactionReceiptProposed"};
inline const ConsensusEvents VoteCommitted{"VoteCommitted"};
inline const ConsensusEvents VoteAppealCommitted{"VoteAppealCommitted"};
inline const ConsensusEvents LeaderRevealed{"LeaderRevealed"};
inline const ConsensusEvents TransactionAccepted{"TransactionAccepted"};
inline const ConsensusEvents TransactionUndetermined{"TransactionUndetermined"};
inline const ConsensusEvents TransactionFinalized{"TransactionFinalized"};
inline const ConsensusEvents LeaderRotated{"LeaderRotated"};
inline const ConsensusEvents LeaderTimeout{"LeaderTimeout"};
inline const ConsensusEvents LeaderIdlenessProcessed{"LeaderIdlenessProcessed"};
inline const ConsensusEvents AppealStarted{"AppealStarted"};
inline const ConsensusEvents VoteRevealed{"VoteRevealed"};
}  // namespace events

// What this node proposed as leader.
struct LeaderReceiptCommitted {
  tw::entities::ConsensusReceipt Receipt;
  std::array<uint8_t, 32> Hash{};
  std::array<uint8_t, 32> MessagesAndOtherFieldsHash{};
  eth::Bytes EqBlocksOutputs;  // the leader public data sent with the proposal
  // The round and the activation (its time) the proposal answers: a retry, or another branch
  // of the same round, sends it again; a new round or a re-activation proposes its own run.
  eth::U256 Round = 0;
  Time ActivatedAt = 0;
};

// What this node committed as validator.
struct VoteCommitted {
  tw::entities::ConsensusReceipt V;
  int64_t ValidatorIndex = 0;
  std::array<uint8_t, 32> Hash{};
  std::array<uint8_t, 32> MessagesAndOtherFieldsHash{};
  // The round and the proposal (its TxExecutionHash) the vote answers: a retry or a later
  // commit of the same round and proposal sends the same hash.
  eth::U256 Round = 0;
  std::array<uint8_t, 32> ProposalHash{};
};

// The read-only view the step time-out computation takes.
class NullableTransaction {
 public:
  virtual ~NullableTransaction() = default;
  virtual Time ActivatedAt() const = 0;
  virtual uint64_t ActivatingSlot() const = 0;
  virtual std::optional<Time> AppealStartedAt() const = 0;
  virtual Time CommittedAt() const = 0;
  virtual uint64_t CommittingIdleSlot() const = 0;
  virtual uint64_t CommittingSlot() const = 0;
  virtual uint64_t LastCommitBlockNumber() const = 0;
  virtual std::optional<Time> LastCommitReferenceAt() const = 0;
  virtual std::optional<Time> LeaderRevealedAt() const = 0;
  virtual Time PendingAt() const = 0;
  virtual Time ProposedAt() const = 0;
  virtual uint64_t ProposingSlot() const = 0;
  virtual Time RevealedAt() const = 0;
  virtual TxID TxId() const = 0;
};

class Transaction;
using UpdateFunc = std::function<rt::Error(Transaction&)>;

// The five updates the engine applies to an entity.
UpdateFunc UpdateStatus(TxStatus status);  // 1 to 14, else "invalid transaction status: %s"
UpdateFunc UpdateRandomSeed(const eth::Hash& seed);
UpdateFunc UpdateTimestamps(const idleness::IIdlenessTimestamps& ts);  // LastVote is not stored
UpdateFunc UpdateRecipient(const eth::Address& recipient);
// Refuses a smaller number: "update with old block number not allowed: current %d > new %d".
UpdateFunc UpdateBlockNumber(uint64_t blockNumber);

class Transaction final : public NullableTransaction {
 public:
  explicit Transaction(const TxID& id);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Applies the updates in order; the first failure is returned and the rest are skipped.
  rt::Error Update(const std::vector<UpdateFunc>& updates);

  // Accessors.
  TxID TxId() const override { return txID_; }
  eth::Address Recipient() const;
  uint64_t BlockNumber() const;
  eth::Hash RandomSeed() const;
  eth::Bytes RandomSeedAsBytes() const;
  TxStatus Status() const;
  Time CreatedAtAt() const;
  Time PendingAt() const override;
  Time ActivatedAt() const override;
  Time ProposedAt() const override;
  Time CommittedAt() const override;
  std::optional<Time> LeaderRevealedAt() const override;
  Time RevealedAt() const override;
  std::optional<Time> AppealStartedAt() const override;
  std::optional<Time> LastCommitReferenceAt() const override;
  uint64_t ActivatingSlot() const override;
  uint64_t ProposingSlot() const override;
  uint64_t CommittingSlot() const override;
  uint64_t CommittingIdleSlot() const override;
  uint64_t LastCommitBlockNumber() const override;
  std::optional<LeaderReceiptCommitted> GetLeaderReceiptCommitted() const;
  std::optional<VoteCommitted> GetVoteCommitted() const;
  bool Activable() const;

  // The current step signals, for waiting only.
  rt::Signal WasActivated() const;
  rt::Signal WasProposed() const;
  rt::Signal WasCommited() const;
  rt::Signal WasLeaderRevealed() const;
  rt::Signal WasRevealed() const;
  rt::Signal WasUndetermined() const;
  rt::Signal WasFinalized() const;
  rt::Signal WasRotated() const;
  rt::Signal LeaderIdlenessProcessedNotify() const;
  rt::Signal WasAccepted() const;
  rt::Signal AppealStarted() const;

  // Step transitions.
  void Activated(const Time& at);
  void Proposed(const Time& at);
  void ProposedWithTimeout(const Time& at);
  void LeaderRotated(const Time& at);
  void LeaderIdlenessProcessed();
  void Committed(const Time& at);
  void LeaderRevealed(const Time& at);
  void Revealed(const Time& at);
  void Accepted(const Time& at);
  void Undetermined(const Time& at);
  void StartAppeal(const Time& at);
  void Finalize();

  // Idle counters and commit bookkeeping.
  void ActivatorIdle();
  void LeaderIdle();
  void ValidatorIdle();
  void SlotCommitted(uint64_t blockNumber);
  void SetLastCommitReferenceAt(const std::optional<Time>& at);
  void CommittingLeaderVote(LeaderReceiptCommitted receipt);
  void CleanCommittedLeaderReceipt();
  void CommittingVote(VoteCommitted vote);
  // Forgets the kept proposal and vote (the transaction left the engine).
  void DropKept();

  // Processing control.
  bool TryLockPropose();
  void UnlockPropose();
  void SetCancelProcessing(std::function<void()> cancel);
  void CancelProcessing();
  void SetActivable();

 private:
  friend UpdateFunc UpdateStatus(TxStatus);
  friend UpdateFunc UpdateRandomSeed(const eth::Hash&);
  friend UpdateFunc UpdateTimestamps(const idleness::IIdlenessTimestamps&);
  friend UpdateFunc UpdateRecipient(const eth::Address&);
  friend UpdateFunc UpdateBlockNumber(uint64_t);

  template <class T>
  static UpdateFunc Assign(T Transaction::*field, T value) {
    return [field, value](Transaction& tx) -> rt::Error {
      std::lock_guard lock(tx.mu_);
      tx.*field = value;
      return {};
    };
  }
  // Fires the signal and installs a fresh armed one; called with mu_ held.
  static void Rearm(rt::Signal& s) {
    s.Fire();
    s = rt::Signal();
  }
  void ResetRotationLocked();

  const TxID txID_;
  mutable std::mutex mu_;
  eth::Address recipient_{};
  uint64_t blockNumber_ = 0;
  eth::Hash randomSeed_{};
  TxStatus status_ = TxStatus::Uninitialized;
  std::atomic<bool> proposeLock_{false};  // held while this node prepares its proposal
  Time createdAt_ = 0, pendingAt_ = 0, activatedAt_ = 0, proposedAt_ = 0, committedAt_ = 0, revealedAt_ = 0;
  uint64_t activatingSlot_ = 0, proposingSlot_ = 0, committingSlot_ = 0, committingIdleSlot_ = 0;
  std::optional<Time> lastCommitReferenceAt_;
  uint64_t lastCommitBlockNumber_ = 0;
  std::optional<Time> leaderRevealedAt_;
  std::optional<Time> appealStartedAt_;
  rt::Signal activated_, proposed_, committed_, leaderRevealed_, revealed_, undetermined_, finalized_, rotated_,
      leaderIdlenessProcessed_, accepted_, appealStarted_;
  std::optional<LeaderReceiptCommitted> receipt_;
  std::optional<VoteCommitted> vote_;
  std::function<void()> cancelProc_;
  bool activable_ = false;
};

// Makes an entity and applies the updates; the first failure gives no entity and the error
// wrapped "update transaction".
rt::Result<std::shared_ptr<Transaction>> NewTransaction(const TxID& id, const std::vector<UpdateFunc>& updates = {});

// The execution budget of one run, in milliseconds of run time.
struct ZelkorGas {
  int64_t value = 0;
  int64_t Int() const { return value; }
  ZelkorGas Min(int64_t other) const { return ZelkorGas{value < other ? value : other}; }
  bool operator==(const ZelkorGas&) const = default;
};

}  // namespace tw::consensus::entities
