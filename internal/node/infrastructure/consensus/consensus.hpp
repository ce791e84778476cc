#pragma once

// Consensus: the node's one consensus engine. The watchers and step handlers of a validator,
// the epoch duties and the state sync are operations of this one object (each in its own
// .cpp); this header holds the object, its roles and the helpers they share:
//   consensus.cpp  construction, head tracking, start of validating, readiness, epochs
//   health.cpp     sync health, permits, duty gating, waiting for the sync
//   timing.cpp     step time-outs, stagger, appeal window, hanging transactions, idleness calls
//   table.cpp      the transaction table and the run data
//   priming.cpp    priming and ban details
//
// Its collaborators are seen through the narrow roles below. Its own tasks (head tracking,
// the primed check, priming retries, idleness calls) run in a group on the construction
// context; Close cancels and joins them.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "internal/node/entities/activity.hpp"
#include "internal/node/entities/health.hpp"
#include "internal/node/infrastructure/db/trace/vm_result.hpp"
#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/consensus/entities/run_data.hpp"
#include "internal/node/infrastructure/consensus/entities/transaction.hpp"
#include "internal/node/infrastructure/consensus/types/types.hpp"
#include "internal/node/infrastructure/consensus/watcher_frame.hpp"
#include "internal/node/entities/activity.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor.hpp"
#include "internal/platform/eth/transaction.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/clock.hpp"
#include "internal/platform/rt/signal.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/platform/threads/value_cell.hpp"
#include "internal/shared/helpers/retry/retry.hpp"
#include "internal/shared/infrastructure/pubsub/pubsub.hpp"

namespace tw::consensus {

using dbcommon::TxID;
using types::TxStatus;
using HealthState = tw::entities::HealthState;
using Duration = std::chrono::nanoseconds;

// ---- errors ----
inline const rt::Sentinel ErrNewTx{"new transaction"};
inline const rt::Sentinel ErrTxNotFound{"transaction not found"};
inline const rt::Sentinel ErrActivateTx{"activate transaction"};
inline const rt::Sentinel ErrProposeTxReceipt{"propose transaction receipt"};
inline const rt::Sentinel ErrCommitVote{"commit vote"};
inline const rt::Sentinel ErrRevealLeaderReceipt{"reveal leader receipt"};
inline const rt::Sentinel ErrRevealVote{"reveal vote"};
inline const rt::Sentinel ErrFinalizeTx{"finalize transaction"};
inline const rt::Sentinel ErrSkip{"skip"};
inline const rt::Sentinel ErrChannelClosed{"channel closed"};
inline const rt::Sentinel ErrConsensusTimeout{"consensus timeout"};
inline const rt::Sentinel ErrLeaderTimeout{"leader timeout"};
inline const rt::Sentinel ErrValidatorTimeout{"validator timeout"};
inline const rt::Sentinel ErrZelkorTimeout{"zelkor timeout"};
inline const rt::Sentinel ErrSyncStalled{"sync stalled"};
inline const rt::Sentinel ErrTerminalStatus{"transaction reached terminal status"};
inline const rt::Sentinel ErrNotValidator{"node is not a validator"};
inline const rt::Sentinel ErrAlreadyValidating{"already validating"};

// ---- roles ----

// Settlement-chain reads.
class ZkSyncClient {
 public:
  virtual ~ZkSyncClient() = default;
  virtual rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) = 0;
};

// The consensus contract client's operations the engine calls.
class Contracts {
 public:
  virtual ~Contracts() = default;
  virtual contracts::Heads& HeadValues() = 0;
  virtual rt::Result<eth::U256> GetCurrentEpoch(const rt::Context& ctx) = 0;
  virtual rt::Result<eth::U256> GetCurrentFinalizedEpoch(const rt::Context& ctx) = 0;
  virtual rt::Result<bool> ValidatorNeedsPriming(const rt::Context& ctx, const eth::Address& validator,
                                                 const eth::U256& epoch) = 0;
  virtual rt::Result<eth::Transaction> ValidatorPrime(const rt::Context& ctx, const types::Signer& signer,
                                                      const eth::Address& validator) = 0;
  virtual rt::Result<tw::entities::BanDetails> GetBanDetails(const rt::Context& ctx, const eth::Address& validator) = 0;
  virtual rt::Result<contracts::IIdlenessTimeouts> GetIdleness(const rt::Context& ctx) = 0;
  virtual rt::Result<std::vector<eth::Address>> GetActiveValidators(const rt::Context& ctx) = 0;
  virtual rt::Result<eth::U256> GetHangingTransactionMultiple(const rt::Context& ctx) = 0;
  virtual rt::Result<eth::Transaction> ProcessIdleness(const rt::Context& ctx, const types::Signer& signer,
                                                       const TxID& txID) = 0;
  // ---- state sync ----
  // Reads targets until their queue ends and fills the batch queue in block order (never closes it).
  virtual rt::Error FilterTransactionSync(const rt::Context& ctx, uint64_t start, rt::Chan<contracts::SyncTarget> targets,
                                          rt::Chan<contracts::SyncBatch> batches,
                                          std::shared_ptr<contracts::TransactionLatestPreloader> preloader) = 0;
  virtual rt::Result<uint64_t> FindAcceptanceBlock(const rt::Context& ctx, const TxID& txID) = 0;
  // No statuses: any status.
  virtual rt::Result<contracts::TransactionData> GetAllData(const rt::Context& ctx, const TxID& txID,
                                                            std::optional<uint64_t> blockNumber,
                                                            const std::vector<TxStatus>& statuses) = 0;
  virtual rt::Result<eth::U256> Genesis(const rt::Context& ctx) = 0;
  virtual void UpdateTimeouts(const contracts::IIdlenessTimeouts& timeouts) = 0;
  virtual void UpdateEpochDuration(const eth::U256& seconds) = 0;
  virtual void ResetActiveValidators() = 0;

  // ---- duties ----
  virtual rt::Result<contracts::TransactionData> GetAllDataWithWorkaround(const rt::Context& ctx,
                                                                          const types::Signer& signer, const TxID& txID,
                                                                          std::optional<uint64_t> blockNumber,
                                                                          const std::vector<TxStatus>& statuses) = 0;
  virtual rt::Result<eth::Address> GetNextActivatorWithWorkaround(const rt::Context& ctx, const types::Signer& signer,
                                                                  const eth::Hash& seed, uint64_t slot,
                                                                  const eth::U256& created, const eth::U256& epoch) = 0;
  virtual rt::Result<eth::Address> GetNextLeaderWithWorkaround(const rt::Context& ctx, const types::Signer& signer,
                                                               const eth::Hash& seed, uint64_t slot,
                                                               const eth::U256& created,
                                                               const std::vector<eth::Address>& consumed,
                                                               const eth::U256& epoch) = 0;
  virtual rt::Result<std::vector<eth::Address>> GetNextValidatorsWithWorkaround(
      const rt::Context& ctx, const types::Signer& signer, const eth::Hash& seed, uint64_t slot,
      const eth::U256& created, int64_t n, const std::vector<eth::Address>& consumed, const eth::U256& epoch) = 0;
  virtual rt::Result<TxStatus> WaitUntilAnyStatusWithWorkaround(const rt::Context& ctx, const types::Signer& signer,
                                                                const TxID& txID,
                                                                const std::vector<TxStatus>& statuses) = 0;
  virtual rt::Result<bool> CanActivate(const rt::Context& ctx, const TxID& txID, const eth::Address& recipient) = 0;
  virtual rt::Error WaitUntilCanActivate(const rt::Context& ctx, const types::Signer& signer, const TxID& txID,
                                         const eth::Address& recipient) = 0;
  virtual rt::Error WaitUntilCanPropose(const rt::Context& ctx, const types::Signer& signer, const TxID& txID) = 0;
  virtual rt::Error WaitUntilCanCommit(const rt::Context& ctx, const types::Signer& signer, const TxID& txID) = 0;
  virtual rt::Error WaitUntilCanAppealCommit(const rt::Context& ctx, const types::Signer& signer,
                                             const TxID& txID) = 0;
  virtual rt::Error WaitUntilCanRevealLeader(const rt::Context& ctx, const types::Signer& signer,
                                             const TxID& txID) = 0;
  virtual rt::Error WaitUntilCanReveal(const rt::Context& ctx, const types::Signer& signer, const TxID& txID) = 0;
  virtual rt::Error WaitUntilCanAppealReveal(const rt::Context& ctx, const types::Signer& signer,
                                             const TxID& txID) = 0;
  virtual rt::Result<eth::Transaction> ActivateTransaction(const rt::Context& ctx, const types::Signer& signer,
                                                           const TxID& txID, const eth::Bytes& vrfProof) = 0;
  virtual rt::Result<eth::Transaction> ProposeReceipt(const rt::Context& ctx, const types::Signer& signer,
                                                      const TxID& txID, const eth::Hash& txExecutionHash,
                                                      const eth::U256& block, const eth::Bytes& eqBlocksOutputs,
                                                      const eth::Bytes& vrfProof) = 0;
  virtual rt::Result<eth::Transaction> CommitVote(const rt::Context& ctx, const types::Signer& signer,
                                                  const TxID& txID, const eth::Hash& voteHash,
                                                  int64_t validatorIndex) = 0;
  virtual rt::Result<eth::Transaction> LeaderRevealVote(
      const rt::Context& ctx, const types::Signer& signer, const TxID& txID, const eth::U256& salt,
      const eth::Hash& txExecutionHash, const eth::Hash& messagesAndOtherFieldsHash,
      const eth::Hash& otherExecutionFieldsHash, uint8_t resultValue,
      const std::vector<contracts::IMessagesSubmittedMessage>& messages) = 0;
  virtual rt::Result<eth::Transaction> RevealVote(const rt::Context& ctx, const types::Signer& signer,
                                                  const TxID& txID, const eth::Hash& voteHash, uint8_t voteType,
                                                  const eth::Hash& messagesAndOtherFieldsHash, const eth::U256& nonce,
                                                  int64_t validatorIndex) = 0;
  virtual rt::Result<eth::Transaction> LeaderIdleness(const rt::Context& ctx, const types::Signer& signer,
                                                      const TxID& txID) = 0;
  virtual rt::Result<std::vector<eth::Address>> GetConsumedValidators(const rt::Context& ctx, const TxID& txID) = 0;
  virtual rt::Result<eth::Hash> RecipientRandomSeed(const rt::Context& ctx, const eth::Address& recipient) = 0;

  // ---- finalization and epochs ----
  virtual rt::Error WaitUntilCanFinalize(const rt::Context& ctx, const types::Signer& signer, const TxID& txID,
                                         const eth::Address& recipient) = 0;
  virtual rt::Result<eth::Transaction> FinalizeTransaction(const rt::Context& ctx, const types::Signer& signer,
                                                           const TxID& txID) = 0;
  virtual rt::Result<contracts::ConsensusDataTransactionData> GetData(const rt::Context& ctx, const TxID& txID,
                                                                      const std::vector<TxStatus>& txStatuses) = 0;
  virtual rt::Result<TxStatus> GetTransactionStatusWithTimestamp(const rt::Context& ctx, const TxID& txID,
                                                                 const eth::U256& timestamp) = 0;
  virtual rt::Result<Duration> GetEpochDuration(const rt::Context& ctx) = 0;
  virtual rt::Result<Duration> GetEpochZeroMinDuration(const rt::Context& ctx) = 0;
  virtual rt::Result<Duration> GetEpochExtraDuration(const rt::Context& ctx) = 0;
  virtual rt::Result<rt::WallTime> GetEpochStartTime(const rt::Context& ctx, const eth::U256& epoch) = 0;
  virtual rt::Result<bool> CanAdvance(const rt::Context& ctx) = 0;
  virtual rt::Result<eth::Transaction> EpochAdvance(const rt::Context& ctx, const types::Signer& signer) = 0;
  virtual rt::Result<std::vector<TxID>> GetUnfinishedTransactions(const rt::Context& ctx, const eth::U256& epoch) = 0;
  virtual rt::Result<bool> GetHasPendingTribunals(const rt::Context& ctx, const eth::U256& epoch) = 0;
  virtual rt::Result<bool> IsAtFinalizedQueueHead(const rt::Context& ctx, const eth::Address& recipient,
                                                  const TxID& txID) = 0;
};

// The Zelkor facade's permit control.
class Zelkor {
 public:
  virtual ~Zelkor() = default;
  virtual rt::Error SetPermits(const rt::Context& ctx, int permits) = 0;
  // ---- state sync ----
  // Runs the transaction once; every store write of the run goes through w.
  virtual zelkor::RunOutcome RunContract(const rt::Context& ctx, dbcommon::Writer& w,
                                         const zelkorglue::Transaction& tx) = 0;
  // Closed while the manager is healthy; none before its first readiness.
  virtual std::optional<zelkorglue::HealthSignal> Healthy() = 0;
  virtual std::shared_ptr<contracts::TransactionLatestPreloader> GetTransactionLatestPreloader() = 0;

  // ---- duties ----

  // ---- finalization and epochs ----
};

// The store's settlement-sync mark: the last block whose replay was committed.
class SyncMarkStore {
 public:
  virtual ~SyncMarkStore() = default;
  virtual rt::Result<uint64_t> SyncedBlockNumber() const = 0;
  // ---- state sync ----
  // SyncedBlockNumber fails with db::ErrRollupSyncDataNotFound while no mark is stored.
  // Runs fn on a fresh batch, committed atomically when fn succeeds and dropped otherwise.
  virtual rt::Error WithWriter(const std::function<rt::Error(dbcommon::Writer&)>& fn) = 0;
  virtual rt::Error SaveSyncMark(dbcommon::Writer& w, uint64_t blockNumber) = 0;
  // The block's event-index builder over w. Its Commit keeps what a record already stored for
  // the block holds (a recovery may have indexed one of its rounds before the block is applied).
  virtual std::shared_ptr<events::BlockBuilder> NewBlockBuilder(uint64_t blockNumber, dbcommon::Writer& w) = 0;
  virtual rt::Error SaveExecTrace(dbcommon::Writer& w, const dbcommon::TxUID& uid, trace::VMResult& result) = 0;
  // A trace the block committed in w goes without (its run's clean-up had not ended): noted
  // with the block, so that a restart makes it again when a kill lost it; cleared with its write.
  virtual rt::Error MarkTraceOwed(dbcommon::Writer& w, const dbcommon::TxUID& uid, uint64_t block) = 0;
  virtual rt::Error ClearTraceOwed(dbcommon::Writer& w, const dbcommon::TxUID& uid) = 0;
  virtual rt::Result<std::vector<trace::OwedTrace>> OwedTraces() const = 0;
  // Whether the round's version record is stored (the round has been applied).
  virtual rt::Result<bool> TxApplied(const dbcommon::TxUID& uid) const = 0;

  // ---- duties ----

  // ---- finalization and epochs ----
};

// The event router as the engine drives it.
class EventRouter {
 public:
  virtual ~EventRouter() = default;
  // Starts routing from startBlock; fails when ctx ends or the router has finished first.
  virtual rt::Error KickOff(const rt::Context& ctx, uint64_t startBlock) = 0;
  virtual uint64_t ProcessingBlockNumber() const = 0;
};

// The engine's transaction table: one entity per id; Acquire runs its step for one id under
// the table's lock.
class TransactionTable {
 public:
  std::optional<std::shared_ptr<entities::Transaction>> Get(const TxID& id) const;
  void Set(const TxID& id, std::shared_ptr<entities::Transaction> tx);
  rt::Error Delete(const TxID& id);  // "key not found in cache" for an absent id
  // fn gets the stored entity (or null) and returns the one to store (or null to store none).
  rt::Result<std::shared_ptr<entities::Transaction>> Acquire(
      const TxID& id,
      const std::function<rt::Result<std::shared_ptr<entities::Transaction>>(std::shared_ptr<entities::Transaction>)>& fn);
  size_t Len() const;

 private:
  mutable std::mutex mu_;
  std::map<TxID, std::shared_ptr<entities::Transaction>> items_;
};
inline const rt::Sentinel ErrKeyNotFound{"key not found in cache"};

// ---- duties ----
// The operator key's personal-message signature (65 bytes r ‖ s ‖ v, v 27 or 28).
class MessageSigner {
 public:
  virtual ~MessageSigner() = default;
  virtual rt::Result<eth::Bytes> SignMessage(const rt::Context& ctx, std::span<const uint8_t> message) const = 0;
};

// The duties' pacing. Every retry runs on the engine's clock.
struct DutySettings {
  int retryAttempts = 30;  // the step sends (activate, propose, commit, reveals)
  Duration retryDelay = std::chrono::seconds(1);
  Duration readRetryDelay = std::chrono::seconds(1);  // the read wrappers (no attempt limit)
  Duration staleReadDelay = std::chrono::seconds(1);  // commit check: between reads of stale data
  // A replacement validator: between looks at the chain's head time while it lags the new slot.
  Duration headTimePollInterval = std::chrono::milliseconds(50);
  // Leader-idleness stagger: position in the shuffled active set times step, or fallback.
  Duration leaderIdleStep = std::chrono::seconds(30);
  Duration leaderIdleFallback = std::chrono::seconds(55);
  // Salt source of receipts (null: the system's secure random source).
  std::function<rt::Result<eth::U256>()> randomSalt;
  // The operator key's message signer (vrfProof); null: activation and proposal fail to sign.
  std::shared_ptr<const MessageSigner> messageSigner;
};

// A leader's or validator's time-out, naming the chain transaction: "leader timeout: 0x…".
// It unwraps to ErrLeaderTimeout (ErrValidatorTimeout), so rt::Is holds for the sentinel.
struct LeaderTimeoutError final : rt::ErrorValue {
  explicit LeaderTimeoutError(const eth::Hash& h) : txHash(h) {}
  eth::Hash txHash;
  std::string Message() const override;
  std::vector<rt::Error> Unwrap() const override;
};
struct ValidatorTimeoutError final : rt::ErrorValue {
  explicit ValidatorTimeoutError(const eth::Hash& h) : txHash(h) {}
  eth::Hash txHash;
  std::string Message() const override;
  std::vector<rt::Error> Unwrap() const override;
};

// The terminal statuses, in the order reads append them.
extern const std::array<TxStatus, 6> kTerminalStatuses;
// The wanted statuses without repeats, then each terminal status not yet present.
std::vector<TxStatus> mergeWithTerminalStatuses(const std::vector<TxStatus>& statuses);

// The rows of the duty watchers.
extern const WatcherRow kNewTransactionWatcher;
extern const WatcherRow kReceiptProposedWatcher;
extern const WatcherRow kAppealStartedWatcher;
extern const WatcherRow kTransactionActivatedWatcher;
extern const WatcherRow kVoteCommittedWatcher;
extern const WatcherRow kLeaderRevealedWatcher;

// ---- settings ----

struct ConsensusSettings {
  std::shared_ptr<const rt::Clock> clock;  // null: the real clock
  Duration primedCheckPeriod = std::chrono::minutes(30);
  Duration primeRetryDelay = std::chrono::seconds(1);
  tw::entities::HealthThresholds health{};
  uint64_t dutiesBehindBlocks = 20;  // more blocks behind turns duties off
  int64_t defaultIdlenessSeconds = 60;
  // Pacing of failed processIdleness sends.
  Duration idlenessRetryMin = std::chrono::seconds(1);
  Duration idlenessRetryMax = std::chrono::seconds(60);
  int idlenessMaxAttempts = 30;
  contracts::WaitTimeouts processIdlenessWait = contracts::Contracts::GetProcessIdlenessWaitTimeout();
  // ---- duties ----
  DutySettings duties;
  // ---- state sync (pipeline pacing, on the engine's clock) ----
  Duration syncTick = std::chrono::seconds(10);           // progress, stall and health check
  Duration syncStall = std::chrono::seconds(600);         // no advance while behind for longer: stalled
  Duration syncBackoff = std::chrono::seconds(60);        // first wait after a failed run
  Duration syncBackoffMax = std::chrono::seconds(600);    // the doubling stops here
  // Pacing of a block whose write the store refuses (a full disk, say): the wait between
  // attempts doubles from the first to the longest.
  Duration storeRetryMin = std::chrono::seconds(1);
  Duration storeRetryMax = std::chrono::seconds(60);
  // The longest a block waits for its runs' clean-ups (and their traces) before it commits: a
  // later trace is saved on its own when its clean-up ends.
  Duration syncTraceWait = std::chrono::milliseconds(10);
  // ---- finalization and epochs ----
  // A finalization run gives up this long after the appeal window ended.
  Duration finalizationDeadline = std::chrono::seconds(600);
  // The pause before asking again after the contract refused a finalization.
  Duration finalizationRefusedPause = std::chrono::seconds(1);
  contracts::WaitTimeouts finalizeWait = contracts::Contracts::GetFinalizeWaitTimeout();
  contracts::WaitTimeouts epochAdvanceWait = contracts::Contracts::GetEpochAdvanceWaitTimeout();
  // The shortest time between two failed advance attempts.
  Duration epochAdvanceRetryPause = std::chrono::seconds(1);
  // The shortest time between two finalizing rounds over an epoch's unfinished transactions.
  Duration epochFinalizeRoundPause = std::chrono::seconds(1);
};

inline constexpr Duration kDefaultChainSubmitBuffer = std::chrono::seconds(30);

// The eighteen watcher readiness signals, in the service's order.
enum Watcher : size_t {
  kWatchingNewTransaction,
  kWatchingTransactionActivated,
  kWatchingTransactionReceiptProposed,
  kWatchingVoteCommitted,
  kWatchingTransactionLeaderRevealed,
  kWatchingVoteRevealed,
  kWatchingTransactionFinalized,
  kWatchingTransactionAccepted,
  kWatchingTransactionUndetermined,
  kWatchingTransactionLeaderRotated,
  kWatchingTransactionLeaderTimeout,
  kWatchingLeaderIdlenessProcessed,
  kWatchingAppealStarted,
  kWatchingTransactionLeaderChanged,
  kWatchingEpochAdvance,
  kWatchingEpochFinalize,
  kWatchingTimeoutsSet,
  kWatchingSetEpochMinDuration,
  kWatcherCount,
};
extern const std::array<std::string_view, kWatcherCount> kWatcherNames;

// ---- state sync ----
class SyncCircuitBreaker;  // sync.hpp
class BatchTraces;         // sync.hpp

// The stagger's shuffle: Fisher–Yates in place whose every draw yields x.
void ShuffleValidators(std::vector<eth::Address>& list, uint64_t x);

// A transaction without an entity: its times are `now`, its slots 0, no commit reference.
class RetryTransaction final : public entities::NullableTransaction {
 public:
  RetryTransaction(const TxID& id, entities::Time now) : id_(id), now_(std::move(now)) {}
  entities::Time ActivatedAt() const override { return now_; }
  uint64_t ActivatingSlot() const override { return 0; }
  std::optional<entities::Time> AppealStartedAt() const override { return now_; }
  entities::Time CommittedAt() const override { return now_; }
  uint64_t CommittingIdleSlot() const override { return 0; }
  uint64_t CommittingSlot() const override { return 0; }
  uint64_t LastCommitBlockNumber() const override { return 0; }
  std::optional<entities::Time> LastCommitReferenceAt() const override { return entities::Time(0); }
  std::optional<entities::Time> LeaderRevealedAt() const override { return now_; }
  entities::Time PendingAt() const override { return now_; }
  entities::Time ProposedAt() const override { return now_; }
  uint64_t ProposingSlot() const override { return 0; }
  entities::Time RevealedAt() const override { return now_; }
  TxID TxId() const override { return id_; }

 private:
  TxID id_;
  entities::Time now_;
};

class Consensus : public std::enable_shared_from_this<Consensus> {
 public:
  struct Private;
  explicit Consensus(Private p);
  ~Consensus();
  Consensus(const Consensus&) = delete;
  Consensus& operator=(const Consensus&) = delete;

  // Called once by NewConsensus: reads the head and the epochs, starts head tracking.
  rt::Error Init(const rt::Context& ctx);
  // Cancels the engine's tasks and joins them.
  void Close();

  // ---- the consensus service's role ----
  bool IsValidator() const { return mode_ == "validator"; }
  rt::Error StartValidating(const rt::Context& ctx);
  rt::Error StartValidatingFrom(const rt::Context& ctx, const eth::U256& startBlock);
  rt::Error WaitReady(const rt::Context& ctx);
  // Until every watcher has subscribed to its topic, or ctx ends.
  rt::Error waitWatchersReady(const rt::Context& ctx) const;

  // ---- epochs ----
  void SetCurrentEpoch(const eth::U256& epoch);
  bool SetCurrentFinalizedEpoch(const eth::U256& epoch);
  std::optional<eth::U256> GetCurrentEpoch() const { return currentEpoch_.Get(); }
  std::optional<eth::U256> GetCurrentFinalizedEpoch() const { return currentFinalizedEpoch_.Get(); }

  // ---- priming and bans (the health checker's role) ----
  void Prime(const rt::Context& ctx);
  rt::Result<eth::U256> priming(const rt::Context& ctx);
  // Ends the running priming, unless another was asked for meanwhile (then true: go again).
  bool primeAgain();
  bool IsPrimed() const;
  std::optional<tw::entities::BanDetails> GetBanDetails(const rt::Context& ctx);

  // ---- health ----
  HealthState GetHealthState() const { return healthState_.Get(); }
  bool IsSynced() const { return tw::entities::IsHealthy(GetHealthState()); }
  tw::entities::SyncDetails GetSyncDetails() const;
  uint64_t HealthTransitions(HealthState from, HealthState to) const;
  void evaluateHealth(const rt::Context& ctx, uint64_t blocksBehind, uint64_t syncedBlock, rt::SteadyTime now);
  void setHealthState(const rt::Context& ctx, HealthState state, std::string_view reason);
  void applyZelkorPermitsFor(const rt::Context& ctx, bool synced);
  void disableDutiesIfBehind(const rt::Context& ctx);
  rt::Error waitForSyncToBlock(const rt::Context& ctx, uint64_t target);

  // ---- the engine's shared helpers (the duties, the sync and tests use them) ----
  uint64_t getLatestBlockNumber() const { return latestBlockNumber_.Get(); }
  const rt::Signal& Syncing() const { return syncing_; }
  // Releases `syncing` once (the sync calls it on its first move into synced).
  void MarkSynced() { std::call_once(syncingOnce_, [this] { syncing_.Fire(); }); }
  const rt::Signal& WatcherReady(Watcher w) const { return watching_[w]; }
  const rt::Signal& Stop() const { return stop_; }
  const rt::Context& EngineContext() const { return group_->Context(); }
  const rt::Clock& Clock() const { return *clock_; }

  // Transaction table and run data.
  rt::Result<std::shared_ptr<entities::Transaction>> acquireTransaction(const rt::Context& ctx,
                                                                        const contracts::TransactionData& data,
                                                                        const std::vector<entities::UpdateFunc>& updates);
  rt::Result<std::shared_ptr<entities::Transaction>> getTransaction(const TxID& id) const;
  rt::Error deleteTransaction(const TxID& id);
  rt::Result<entities::ZelkorTxData> zelkorTxData(const rt::Context& ctx, const contracts::TransactionData& data,
                                                  bool isLeader);

  // Step time-outs, stagger and idleness calls.
  contracts::IIdlenessTimeouts getIdleness(const rt::Context& ctx);
  Duration calculateRemainingTimeout(const eth::U256& startSeconds, int64_t lengthSeconds) const;
  Duration determinateStepTimeout(const rt::Context& ctx, const entities::ConsensusEvents& event,
                                  const entities::NullableTransaction& tx);
  // The time (chain seconds) the commit slots of `event` are counted from, and the slot the node is in.
  static std::pair<eth::U256, uint64_t> commitSlotOrigin(const entities::ConsensusEvents& event,
                                                         const entities::NullableTransaction& tx);
  // Waits until the newest head's time reaches `at` (chain seconds) or ctx ends (false). An
  // unknown head time (0) does not wait.
  bool awaitChainTime(const rt::Context& ctx, const eth::U256& at);
  // The chain time (seconds) at which the node's current slot of the event's step begins,
  // counted from the origin its step timer counts from; 0 for a step without slots.
  eth::U256 currentSlotStart(const rt::Context& ctx, const entities::ConsensusEvents& event,
                             const entities::NullableTransaction& tx);
  // For a node that took over an idle activator's, leader's or validator's slot: waits until the
  // newest head's time reaches that slot. The slot timers run on the node's clock, the contract
  // judges a take-over by the time of the block it runs in and counts the idle participant
  // until then, so an earlier send is refused for good (CallerNotActivator, CallerNotLeader,
  // InvalidValidator: never retried). The error when the step's context ends first.
  rt::Error awaitTakenOverSlot(const rt::Context& stepCtx, const entities::ConsensusEvents& event,
                               const entities::NullableTransaction& tx);
  std::pair<rt::Context, std::function<void()>> setProcessEventTimeout(const rt::Context& ctx,
                                                                       const entities::ConsensusEvents& event,
                                                                       const entities::NullableTransaction& tx);
  Duration getValidatorWaitTime(const rt::Context& ctx, const eth::U256& randomSource, Duration stepTime,
                                Duration endTime);
  std::pair<bool, rt::Error> waitForAppealTimeWindow(const rt::Context& ctx, const entities::Transaction& tx);
  rt::Result<bool> isTransactionHanging(const rt::Context& ctx, uint64_t slot);
  Duration getProcessIdlenessTime(const rt::Context& ctx, const TxID& id);
  // Reports a hanging transaction until it is undetermined, finalized, sent, or given up.
  void callProcessIdleness(const rt::Context& ctx, const entities::Transaction& tx);

  // The engine's chain time now (the clock's wall time, Unix seconds).
  eth::U256 NowSeconds() const;

  // ---- state sync ----
  // Runs the transaction for a duty, within the time the duty has left before its step times
  // out, never writing to the store. Every failure to run gives the time-out result; only a
  // consensus time-out is returned as an error.
  rt::Result<trace::VMResult> zelkorRun(const rt::Context& ctx, const entities::ZelkorTxData& data);

  // The state sync worker (sync.cpp): applies the settlement chain's accepted transactions to
  // the store, block by block, from the block after the stored mark. Returns without error on
  // the stop signal, the end of the head stream or a shutdown; an unreadable mark is an error.
  rt::Error Sync(const rt::Context& ctx);
  rt::Result<uint64_t> rollupSyncData(const rt::Context& ctx);
  rt::Error syncWithRetry(const rt::Context& ctx, uint64_t lastSynced);
  // One pipeline run from block start.
  rt::Error sync(const rt::Context& ctx, uint64_t start);

  // Block application (sync_apply.cpp). breaker may be null.
  rt::Error processSyncEvent(const rt::Context& ctx, SyncCircuitBreaker* breaker, const contracts::SyncBatch& batch);
  rt::Error recoverMissingTxData(const rt::Context& ctx, const rt::Error& missing, int attempt);
  rt::Error recoverMissingTxDataChain(const rt::Context& ctx, const rt::Error& missing, int attempt, int depth,
                                      std::set<TxID>& visited);
  rt::Error processTransactionAcceptedEvent(const rt::Context& ctx, const contracts::SyncBatch& batch);
  // A block (mark, publication) or a recovery's one transaction out of block order (neither).
  enum class SyncApply { kBlock, kRecovery };
  rt::Error zelkorSync(const rt::Context& ctx, const contracts::SyncBatch& batch, SyncApply how = SyncApply::kBlock);
  // A sync run's trace goes to traces, which the write batch saves before it commits.
  rt::Error dbWriteTx(const rt::Context& ctx, dbcommon::Writer& w, const std::shared_ptr<events::BlockBuilder>& builder,
                      const std::shared_ptr<BatchTraces>& traces, const contracts::TransactionData& tx);
  // With inReplay and traces, the run's clean-up hands its completed result to traces.
  rt::Result<trace::VMResult> zelkorRunTx(const rt::Context& ctx, dbcommon::Writer& w, bool inReplay,
                                          std::shared_ptr<events::BlockBuilder> builder,
                                          const entities::ZelkorTxData& data,
                                          const std::shared_ptr<BatchTraces>& traces = nullptr);
  rt::Error zelkorHealthy(const rt::Context& ctx);
  // Makes again, before the sync goes on, the traces whose blocks a kill committed without them
  // (the runs read the state their blocks read); a trace that cannot be made stays owed and
  // the trace API replays its run meanwhile.
  void remakeOwedTraces(const rt::Context& ctx);
  rt::Error remakeTrace(const rt::Context& ctx, const trace::OwedTrace& owed);
  // After each attempt at a block: a refused store write starts (one Error line) or continues
  // the store's failing spell, a written block ends it (one Info line).
  void noteStoreWrite(const rt::Context& ctx, const rt::Error& err);

  // The accepted-transactions watcher (accepted_watcher.cpp): each TransactionAccepted event
  // raises the entity to its block, marks it accepted and enters the finalization run, in a
  // task of its own.
  rt::Error WatchTransactionAccepted(const rt::Context& ctx);
  void processTransactionAcceptedWatcherEvent(const rt::Context& ctx,
                                              const consensusmain::ConsensusMainTransactionAccepted& event);
  // The protocol-parameter watchers (parameter_watchers.cpp): each handles its events itself,
  // one after the other, so two changes apply in block order.
  rt::Error WatchTimeoutsSet(const rt::Context& ctx);
  // Replaces the contract client's cached step time-outs.
  void handleTimeoutsSet(const rt::Context& ctx, const idleness::IdlenessTimeoutsSet& event);
  rt::Error WatchSetEpochMinDuration(const rt::Context& ctx);
  // Replaces the cached epoch duration, drops the cached active validators and plans the next
  // epoch advance anew from the current epoch.
  void processSetEpochMinDuration(const rt::Context& ctx,
                                  const itarnwellstaking::ITarnwellStakingSetEpochMinDuration& event);

  // Activity counters and the sync snapshot (counters.cpp), as the metrics collectors read them;
  // each field is read on its own, so a record may mix values of slightly different moments,
  // but no field is torn.
  tw::entities::SyncStatus SyncStatus() const;
  tw::entities::HealthTransitionCounts HealthTransitions() const;
  tw::entities::TransactionCounts TransactionCounts() const;
  tw::entities::BloomMismatchStats BloomMismatchStats() const;
  void incrementActivatedCount() { activatedCount_.fetch_add(1); }
  void incrementLeaderProposedCount() { leaderProposedCount_.fetch_add(1); }
  void incrementLeaderRevealedCount() { leaderRevealedCount_.fetch_add(1); }
  void incrementValidatorCommitCount() { validatorCommitCount_.fetch_add(1); }
  void incrementValidatorRevealCount() { validatorRevealCount_.fetch_add(1); }
  void incrementAcceptedSyncedCount(uint64_t n) { acceptedSyncedCount_.fetch_add(n); }
  void incrementInvalidSyncedCount(uint64_t n) { invalidSyncedCount_.fetch_add(n); }

  // ---- duties ----
  // The watchers (workers of the consensus service): each runs until the stop signal, the end
  // of ctx or the end of its queue (watcher_frame.hpp).
  rt::Error WatchNewTransaction(const rt::Context& ctx);
  rt::Error WatchTransactionReceiptProposed(const rt::Context& ctx);
  rt::Error WatchAppealStarted(const rt::Context& ctx);
  rt::Error WatchTransactionActivated(const rt::Context& ctx);
  rt::Error WatchVoteCommitted(const rt::Context& ctx);
  rt::Error WatchTransactionLeaderRevealed(const rt::Context& ctx);
  // The frame's environment for one of the engine's rows.
  WatcherEnv watcherEnv(const WatcherRow& row) const;

  // Activation (activate_transaction.cpp).
  void processNewTransactionEvent(const rt::Context& ctx, const consensusmain::ConsensusMainNewTransaction& ev);
  // Activates when the activator is this node, else watches it; a replaced activator is
  // handed back here in a loop, so a long chain of idle slots runs in one frame.
  void executeActivateTransaction(const rt::Context& ctx, const std::shared_ptr<entities::Transaction>& tx,
                                  eth::Address activator, contracts::TransactionData data,
                                  const entities::ConsensusEvents& event);
  rt::Result<eth::Transaction> activateTransaction(const rt::Context& ctx, const entities::Transaction& tx);
  rt::Result<eth::Transaction> activate(const rt::Context& ctx, const entities::Transaction& tx,
                                        const eth::Bytes& vrfProof);
  struct ActivatorHandover {
    eth::Address activator;
    contracts::TransactionData data;
  };
  // One watch of the activator; a replacement to hand to the activation step, or none.
  std::optional<ActivatorHandover> checkActivatorIdle(const rt::Context& ctx, entities::Transaction& tx,
                                                      const eth::Address& activator, uint8_t expectedStatus,
                                                      const entities::ConsensusEvents& event);

  // Appeals (appeal_started.cpp).
  void processAppealStartedEvent(const rt::Context& ctx, const consensusmain::ConsensusMainAppealStarted& ev);

  // Validator commit (commit_vote.cpp).
  void processTransactionReceiptProposedEvent(const rt::Context& ctx,
                                              const consensusmain::ConsensusMainTransactionReceiptProposed& ev);
  void executeCommitVote(const rt::Context& ctx, const std::shared_ptr<entities::Transaction>& tx,
                         std::vector<eth::Address> validators, const entities::ConsensusEvents& event,
                         contracts::TransactionData data);
  rt::Result<eth::Transaction> commitVote(const rt::Context& ctx, entities::Transaction& tx,
                                          const trace::VMResult& result, int64_t validatorIndex,
                                          const contracts::TransactionData& data);
  rt::Result<eth::Transaction> commit(const rt::Context& ctx, entities::Transaction& tx,
                                      const trace::VMResult& result, int64_t validatorIndex,
                                      const contracts::TransactionData& data);
  struct ValidatorsHandover {
    std::vector<eth::Address> validators;
    contracts::TransactionData data;
  };
  std::optional<ValidatorsHandover> checkValidatorsIdle(const rt::Context& ctx, entities::Transaction& tx,
                                                        uint8_t expectedStatus,
                                                        const entities::ConsensusEvents& event);

  // Leader proposal (leader_proposal.cpp).
  void processTransactionActivatedEvent(const rt::Context& ctx,
                                        const consensusmain::ConsensusMainTransactionActivated& ev);
  void executeProposeTransactionReceipt(const rt::Context& ctx, const std::shared_ptr<entities::Transaction>& tx,
                                        eth::Address leader, contracts::TransactionData data,
                                        const entities::ConsensusEvents& event);
  // The run and the proposal in one slot's step; the error of a failed send, none otherwise
  // (every outcome is logged here). A replacement sends once the chain has reached its slot.
  rt::Error proposeInStep(const rt::Context& ctx, const rt::Context& stepCtx, entities::Transaction& tx,
                          const contracts::TransactionData& data, const entities::ConsensusEvents& event,
                          bool replacement);
  // Proposes for the data's recipient, round and activation.
  rt::Result<eth::Transaction> proposeTransactionReceipt(const rt::Context& ctx, entities::Transaction& tx,
                                                         const trace::VMResult& result,
                                                         const contracts::TransactionData& data);
  // One attempt; `made` holds the branch's proposal once built (it is built once per branch).
  rt::Result<eth::Transaction> proposeReceipt(const rt::Context& ctx, entities::Transaction& tx,
                                              const trace::VMResult& result, const contracts::TransactionData& data,
                                              std::optional<entities::LeaderReceiptCommitted>& made);
  struct LeaderHandover {
    eth::Address leader;
    contracts::TransactionData data;
  };
  std::optional<LeaderHandover> checkLeaderIdle(const rt::Context& ctx, entities::Transaction& tx,
                                                const eth::Address& leader, uint8_t expectedStatus,
                                                const entities::ConsensusEvents& event);
  bool iamLeader(const eth::Address& a) const { return a == validatorWalletAddress_; }
  // This node's first position in the list, -1 when absent.
  int64_t validatorIndex(const std::vector<eth::Address>& validators) const;

  // Leader reveal (leader_reveal.cpp).
  void processVoteCommittedEvent(const rt::Context& ctx, const consensusmain::ConsensusMainVoteCommitted& ev);
  void executeRevealLeaderReceipt(const rt::Context& ctx, entities::Transaction& tx,
                                  const contracts::TransactionData& data);
  rt::Result<eth::Transaction> revealLeaderReceipt(const rt::Context& ctx, entities::Transaction& tx,
                                                   const contracts::TransactionData& data);
  rt::Result<eth::Transaction> revealLeader(const rt::Context& ctx, entities::Transaction& tx,
                                            const contracts::TransactionData& data);
  void checkLeaderRevealIdle(const rt::Context& ctx, entities::Transaction& tx);

  // Vote reveal (vote_reveal.cpp).
  void processLeaderRevealedEvent(const rt::Context& ctx,
                                  const consensusmain::ConsensusMainTransactionLeaderRevealed& ev);
  void executeRevealVote(const rt::Context& ctx, entities::Transaction& tx, const entities::ConsensusEvents& event,
                         const contracts::TransactionData& data);
  rt::Result<eth::Transaction> revealVote(const rt::Context& ctx, entities::Transaction& tx,
                                          const contracts::TransactionData& data);
  rt::Result<eth::Transaction> reveal(const rt::Context& ctx, entities::Transaction& tx,
                                      const contracts::TransactionData& data);

  // Contract reads under retries, bounded by the event's step (retry_reads.cpp).
  std::pair<rt::Context, rt::CancelFunc> setRetryContextTimeout(const rt::Context& ctx,
                                                                const entities::ConsensusEvents& event,
                                                                const TxID& txID);
  rt::Result<contracts::TransactionData> GetAllData(const rt::Context& ctx, const entities::ConsensusEvents& event,
                                                    const TxID& txID, std::optional<uint64_t> blockNumber,
                                                    const std::vector<TxStatus>& statuses);
  rt::Result<eth::Address> GetNextActivator(const rt::Context& ctx, const entities::ConsensusEvents& event,
                                            const TxID& txID, const eth::Hash& seed, uint64_t slot,
                                            const eth::U256& created, const eth::U256& epoch);
  rt::Result<eth::Address> GetNextLeader(const rt::Context& ctx, const entities::ConsensusEvents& event,
                                         const TxID& txID, const eth::Hash& seed, uint64_t slot,
                                         const eth::U256& created, const std::vector<eth::Address>& consumed,
                                         const eth::U256& epoch);
  rt::Result<std::vector<eth::Address>> GetNextValidators(const rt::Context& ctx,
                                                          const entities::ConsensusEvents& event, const TxID& txID,
                                                          const eth::Hash& seed, uint64_t slot,
                                                          const eth::U256& created, int64_t n,
                                                          const std::vector<eth::Address>& consumed,
                                                          const eth::U256& epoch);
  rt::Result<TxStatus> WaitUntilAnyStatus(const rt::Context& ctx, const entities::ConsensusEvents& event,
                                          const TxID& txID, const std::vector<TxStatus>& statuses);

  // The duties' counters.
  uint64_t ActivatedCount() const { return activatedCount_.load(); }
  uint64_t LeaderProposedCount() const { return leaderProposedCount_.load(); }
  uint64_t LeaderRevealedCount() const { return leaderRevealedCount_.load(); }
  uint64_t ValidatorCommitCount() const { return validatorCommitCount_.load(); }
  uint64_t ValidatorRevealCount() const { return validatorRevealCount_.load(); }

  // ---- finalization and epochs ----
  // Vote revealed: the last vote starts the finalization run.
  rt::Error WatchVoteRevealed(const rt::Context& ctx);
  void processVoteRevealedEvent(const rt::Context& ctx, const consensusmain::ConsensusMainVoteRevealed& event);
  // The one finalization run: appeal window, then can-finalize, stagger and send, again while
  // the contract refuses, within the finalization deadline. Reports by log lines only.
  void executeFinalizeTransaction(const rt::Context& ctx, const std::shared_ptr<entities::Transaction>& tx);
  Duration getFinalizeWaitTime(const rt::Context& ctx, const TxID& id);
  // Sends finalizeTransaction with the retry routine; ErrFinalizeTx joined with the last error.
  rt::Result<eth::Transaction> finalizeTransaction(const rt::Context& ctx, const entities::Transaction& tx);
  rt::Result<eth::Transaction> finalize(const rt::Context& ctx, const entities::Transaction& tx);
  // Marks the transaction revealed at its reveal deadline when the votes stay unrevealed, then
  // reports it with processIdleness (one sender per transaction, shared with callProcessIdleness).
  void lastVoteWatcher(const rt::Context& ctx, std::shared_ptr<entities::Transaction> tx);

  // Finalized and undetermined reactions.
  rt::Error WatchTransactionFinalized(const rt::Context& ctx);
  rt::Error processTransactionFinalizedEvent(const rt::Context& ctx,
                                             const consensusmain::ConsensusMainTransactionFinalized& event);
  rt::Error WatchTransactionUndetermined(const rt::Context& ctx);
  void processTransactionUndeterminedEvent(const rt::Context& ctx,
                                           const consensusmain::ConsensusMainTransactionUndetermined& event);
  // The entity of a transaction an outcome event (accepted, undetermined) names: its data read
  // in one of `statuses` and the entity raised to the event's block. A failure is logged as
  // `failure` (DEBUG while shutting down) and gives none.
  struct OutcomeTransaction {
    std::shared_ptr<entities::Transaction> tx;
    contracts::TransactionData data;
  };
  std::optional<OutcomeTransaction> acquireOutcomeTransaction(const rt::Context& ctx, const logging::CtxLoggerPtr& logger,
                                                              const entities::ConsensusEvents& event, const TxID& id,
                                                              uint64_t blockNumber, const std::vector<TxStatus>& statuses,
                                                              std::string_view failure);

  // Leader change, rotation, time-out and idleness reactions.
  rt::Error WatchTransactionLeaderChanged(const rt::Context& ctx);
  rt::Error WatchLeaderIdlenessProcessed(const rt::Context& ctx);
  rt::Error WatchTransactionLeaderRotated(const rt::Context& ctx);
  rt::Error WatchTransactionLeaderTimeout(const rt::Context& ctx);
  void processTransactionLeaderChangedEvent(const rt::Context& ctx, const idleness::IdlenessTransactionLeaderChanged& e);
  void processLeaderIdlenessProcessedEvent(const rt::Context& ctx,
                                           const consensusmain::ConsensusMainLeaderIdlenessProcessed& e);
  void processTransactionLeaderRotatedEvent(const rt::Context& ctx,
                                            const consensusmain::ConsensusMainTransactionLeaderRotated& e);
  void processTransactionLeaderTimeoutEvent(const rt::Context& ctx,
                                            const consensusmain::ConsensusMainTransactionLeaderTimeout& e);

  // Epoch advance duty.
  rt::Error WatchEpochAdvance(const rt::Context& ctx);
  void processEpochAdvance(const rt::Context& ctx, const itarnwellstaking::ITarnwellStakingEpochAdvance& event);
  // Replaces the pending scheduled advance by one from the epoch (cancel and store are one
  // guarded step); the advance runs as an engine task, joined by Close.
  void scheduleEpochAdvance(const rt::Context& ctx, const eth::U256& epoch);
  rt::Error advanceEpoch(const rt::Context& ctx, const eth::U256& epoch);
  Duration getEpochAdvanceWaitTime(const rt::Context& ctx, const eth::U256& epoch);

  // Epoch finalization duty.
  void startEpochFinalization(const rt::Context& ctx, const eth::U256& epoch);
  rt::Error finalizeEpoch(const rt::Context& ctx, const eth::U256& epoch);
  rt::Error finishUnfinishedTransactions(const rt::Context& ctx, const eth::U256& epoch);
  rt::Result<bool> hasActiveTribunals(const rt::Context& ctx, const eth::U256& epoch);
  Duration getEpochFinalizeWaitTime(const rt::Context& ctx, const eth::U256& epoch);
  Duration getEpochFinalizeRetryWaitTime(const rt::Context& ctx);
  rt::Error WatchEpochFinalize(const rt::Context& ctx);
  void ProcessEpochFinalized(const rt::Context& ctx, const itarnwellstaking::ITarnwellStakingEpochFinalize& event);

 private:
  void subscribeNewHeader(const rt::Context& ctx, const pubsub::Queue& heads);
  void primedWarnCheck(const rt::Context& ctx);

  logging::CtxLoggerPtr logger_;
  std::shared_ptr<ZkSyncClient> client_;
  std::shared_ptr<Contracts> contracts_;
  eth::Address validatorWalletAddress_;
  std::shared_ptr<const types::Signer> signer_;
  std::shared_ptr<Zelkor> zelkor_;
  std::shared_ptr<SyncMarkStore> db_;
  int permits_ = 0;
  int syncPermits_ = 0;
  threads::ValueR<uint64_t> latestBlockNumber_{0};
  std::shared_ptr<TransactionTable> txs_;
  std::string mode_;
  Duration chainSubmitBuffer_ = kDefaultChainSubmitBuffer;
  bool upgrade_ = false;
  std::atomic<bool> startedValidating_{false};
  std::shared_ptr<pubsub::PubSub> broker_;
  rt::Signal stop_;
  std::shared_ptr<EventRouter> eventRouter_;
  threads::ValueR<HealthState> healthState_{HealthState::kCatchingUp};
  threads::ValueR<std::optional<rt::SteadyTime>> degradedSince_{std::nullopt};
  threads::ValueR<uint64_t> lastProgressBlock_{0};
  threads::ValueR<std::optional<rt::SteadyTime>> lastProgressTime_{std::nullopt};
  std::array<std::array<std::atomic<uint64_t>, 4>, 4> healthTransitions_{};
  rt::Signal syncing_;
  std::once_flag syncingOnce_;
  std::array<rt::Signal, kWatcherCount> watching_;
  std::function<void()> epochAdvanceCancel_;
  threads::ValueR<std::chrono::system_clock::time_point> lastSyncTime_{};
  // While the store refuses the block's write: why, as the health check tells it; and how many
  // attempts in a row it refused (the block applier's own).
  threads::ValueR<std::string> storeWriteFailure_{};
  unsigned storeWriteFailures_ = 0;
  threads::ValueR<std::optional<eth::U256>> currentEpoch_{std::nullopt};
  threads::ValueR<bool> primed_{false};
  // A priming runs (its first attempt or its retries); `again`: a Prime call came meanwhile,
  // and the running priming goes once more when it ends (it may have read an older epoch).
  struct PrimingState {
    bool running = false, again = false;
  };
  threads::ValueR<PrimingState> isPriming_{};
  threads::ValueR<std::optional<eth::U256>> currentFinalizedEpoch_{std::nullopt};
  std::atomic<uint64_t> activatedCount_{0}, leaderProposedCount_{0}, leaderRevealedCount_{0},
      validatorCommitCount_{0}, validatorRevealCount_{0}, acceptedSyncedCount_{0}, invalidSyncedCount_{0};
  // The transactions whose processIdleness sender runs: one sender per transaction.
  std::mutex idlenessSendersMu_;
  std::set<TxID> idlenessSenders_;

  // ---- state sync ----

  // ---- duties ----
  // Makes "keep unless one is kept" of proposals and votes one step.
  std::mutex keptMu_;
  // The course the idleness checks share (duty_helpers.hpp): waits out the watched slot, moves
  // the slot, reads the data within the next one and tests for hanging. The data and the slot's
  // context when the check's own steps go on; none when the check ended.
  struct IdleCourse;
  struct SlotRead;
  std::optional<SlotRead> idleSlotCourse(const rt::Context& ctx, entities::Transaction& tx, uint8_t expectedStatus,
                                         const entities::ConsensusEvents& event, const IdleCourse& course);
  // The transaction's consumed validators and, in their order, those not in `idle`; none when
  // the read failed (logged as an ERROR).
  struct ConsumedValidators {
    std::vector<eth::Address> consumed, active;
  };
  std::optional<ConsumedValidators> activeConsumedValidators(const rt::Context& ctx, const entities::Transaction& tx,
                                                             const std::vector<eth::Address>& idle);
  // The retry options of a step send: the duty settings' attempts and pause, on the engine's clock.
  std::vector<retry::Option> sendRetryOptions() const;
  // A step send under the retry routine: logs `attempting` with the attempt's number before each
  // attempt and `failed` (at failedLevel) after each one that is retried; an error in `skip`
  // stops at once with DEBUG "skipping retry", a stale-state error stops at once. On failure:
  // `sentinel` joined with the routine's error; on success DEBUG `success` with the retry count.
  struct SendSteps {
    std::string_view attempting, failed, success;
    logging::LogLevel failedLevel = logging::LogLevel::kDebug;
    const rt::Sentinel* sentinel = nullptr;
    std::vector<const rt::Sentinel*> skip;
  };
  rt::Result<eth::Transaction> sendWithRetries(const rt::Context& ctx, const SendSteps& steps,
                                               const std::function<rt::Result<eth::Transaction>()>& attempt);
  // The handlers' first steps: the data read at the event's block (any status) and the entity
  // raised to that block; on failure `failure` is logged (DEBUG while shutting down, else ERROR).
  std::optional<std::pair<contracts::TransactionData, std::shared_ptr<entities::Transaction>>> readAndAcquire(
      const rt::Context& ctx, const entities::ConsensusEvents& event, const TxID& id, uint64_t block,
      std::string_view failure);
  rt::Result<eth::U256> randomSalt() const;

  // ---- finalization and epochs ----
  // Runs fn as a task of the engine's group under a child of ctx that also ends with the
  // engine; Close joins it. Nothing runs once the engine is closed.
  void goOwned(const rt::Context& ctx, std::function<void(const rt::Context&)> fn);
  // The loop both epoch watchers share; handle answers false for a record of another type.
  rt::Error epochWatcherLoop(const rt::Context& ctx, const logging::CtxLoggerPtr& logger, const pubsub::Queue& queue,
                             std::string_view closedLine, std::string_view topic, std::string_view closedError,
                             std::string_view expected, const std::function<bool(const pubsub::Message&)>& handle);
  // The chain read and entity the leader reactions share; none (logged) on failure.
  std::shared_ptr<entities::Transaction> leaderReactionEntity(const rt::Context& ctx,
                                                              const entities::ConsensusEvents& event, const TxID& id,
                                                              uint64_t block, TxStatus wanted,
                                                              std::string_view failureLine,
                                                              contracts::TransactionData& data);
  // The one processIdleness sender of a transaction, for callProcessIdleness and the last-vote
  // watcher: one at a time per transaction; waits the stagger (after a failure at least the
  // back-off, doubling to its maximum), ends on the first fired of `ends` (asked in order) or
  // with the context, sends, and gives up after the settings' attempts. The callers differ
  // only in the signals they end on and in their texts.
  struct IdlenessEnd {
    rt::Signal (entities::Transaction::*signal)() const;
    logging::LogLevel level;
    std::string_view line;
  };
  struct IdlenessSender {
    std::string_view alreadySending;  // DEBUG when another sender holds the transaction; empty: none
    std::vector<IdlenessEnd> ends;
    std::string_view shutdown;     // DEBUG when the context ended with a shutdown
    std::string_view contextDone;  // ERROR with "error" when it ended otherwise; empty: `shutdown` always
    std::string_view processed;    // INFO with "txHash" once sent
    bool noSignerEnds = false;     // without a signer: WARN and end (else each send fails)
  };
  void sendProcessIdleness(const rt::Context& ctx, const entities::Transaction& tx, const IdlenessSender& how);
  // The transactions whose finalization run is past its appeal window on this node.
  std::mutex finalizersMu_;
  std::set<TxID> finalizers_;
  std::mutex epochAdvanceMu_;  // guards epochAdvanceCancel_
  std::mutex ownedMu_;         // guards the start of owned tasks against Close
  bool closed_ = false;

  std::shared_ptr<const rt::Clock> clock_;
  ConsensusSettings settings_;
  rt::CancelFunc cancel_;
  std::optional<threads::Group> group_;
};

struct Consensus::Private {
  logging::CtxLoggerPtr logger;
  std::shared_ptr<ZkSyncClient> client;
  std::shared_ptr<Contracts> contracts;
  eth::Address validatorWalletAddress;
  std::shared_ptr<const types::Signer> signer;
  std::shared_ptr<Zelkor> zelkor;
  std::shared_ptr<SyncMarkStore> db;
  std::shared_ptr<TransactionTable> txs;
  std::shared_ptr<pubsub::PubSub> broker;
  std::string mode;
  bool upgrade = false;
  rt::Signal stop;
  std::shared_ptr<EventRouter> eventRouter;
  int permits = 0;
  int syncPermits = 0;
  Duration chainSubmitBuffer{};
  ConsensusSettings settings;
};

// Builds the engine: reads the head and both epochs (a failure is wrapped "get latest block
// number", "get finalized epoch" or "get current epoch" and starts nothing), then starts head
// tracking on ctx.
rt::Result<std::shared_ptr<Consensus>> NewConsensus(
    const rt::Context& ctx, logging::CtxLoggerPtr logger, std::shared_ptr<ZkSyncClient> client,
    std::shared_ptr<Contracts> contracts, const eth::Address& validatorWalletAddress,
    std::shared_ptr<const types::Signer> signer, std::shared_ptr<Zelkor> zelkor, std::shared_ptr<SyncMarkStore> db,
    std::shared_ptr<TransactionTable> txs, std::shared_ptr<pubsub::PubSub> broker, std::string mode, bool upgrade,
    rt::Signal stop, std::shared_ptr<EventRouter> eventRouter, int permits, int syncPermits, Duration chainSubmitBuffer,
    ConsensusSettings settings = {});

// The configured chain-submit buffer ("30s" style text); empty or unparsable gives zero.
Duration ParseChainSubmitBuffer(std::string_view text);

}  // namespace tw::consensus
