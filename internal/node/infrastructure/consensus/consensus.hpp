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
#include <utility>
#include <vector>

#include "internal/node/entities/health.hpp"
#include "internal/node/infrastructure/db/trace/vm_result.hpp"
#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/consensus/entities/run_data.hpp"
#include "internal/node/infrastructure/consensus/entities/transaction.hpp"
#include "internal/node/infrastructure/consensus/types/types.hpp"
#include "internal/node/entities/activity.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor.hpp"
#include "internal/platform/eth/transaction.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/clock.hpp"
#include "internal/platform/rt/signal.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/platform/threads/value_cell.hpp"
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

  // ---- finalization and epochs ----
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

// ---- settings ----

struct ConsensusSettings {
  std::shared_ptr<const rt::Clock> clock;  // null: the real clock
  Duration primedCheckPeriod = std::chrono::minutes(30);
  Duration primeRetryDelay = std::chrono::seconds(1);
  tw::entities::HealthThresholds health{  // ---- state sync ----

  // ---- duties ----

  // ---- finalization and epochs ----
};
  uint64_t dutiesBehindBlocks = 20;  // more blocks behind turns duties off
  int64_t defaultIdlenessSeconds = 60;
  // Pacing of failed processIdleness sends.
  Duration idlenessRetryMin = std::chrono::seconds(1);
  Duration idlenessRetryMax = std::chrono::seconds(60);
  int idlenessMaxAttempts = 30;
  contracts::WaitTimeouts processIdlenessWait = contracts::Contracts::GetProcessIdlenessWaitTimeout();
  // ---- state sync (pipeline pacing, on the engine's clock) ----
  Duration syncTick = std::chrono::seconds(10);           // progress, stall and health check
  Duration syncStall = std::chrono::seconds(600);         // no advance while behind for longer: stalled
  Duration syncBackoff = std::chrono::seconds(60);        // first wait after a failed run
  Duration syncBackoffMax = std::chrono::seconds(600);    // the doubling stops here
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

  // ---- epochs ----
  void SetCurrentEpoch(const eth::U256& epoch);
  bool SetCurrentFinalizedEpoch(const eth::U256& epoch);
  std::optional<eth::U256> GetCurrentEpoch() const { return currentEpoch_.Get(); }
  std::optional<eth::U256> GetCurrentFinalizedEpoch() const { return currentFinalizedEpoch_.Get(); }

  // ---- priming and bans (the health checker's role) ----
  void Prime(const rt::Context& ctx);
  rt::Result<eth::U256> priming(const rt::Context& ctx);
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
  rt::Error dbWriteTx(const rt::Context& ctx, dbcommon::Writer& w, const std::shared_ptr<events::BlockBuilder>& builder,
                      const contracts::TransactionData& tx);
  rt::Result<trace::VMResult> zelkorRunTx(const rt::Context& ctx, dbcommon::Writer& w, bool inReplay,
                                          std::shared_ptr<events::BlockBuilder> builder,
                                          const entities::ZelkorTxData& data);
  rt::Error zelkorHealthy(const rt::Context& ctx);

  // Activity counters and the sync snapshot (counters.cpp), as the metrics collectors read them.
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

  // ---- duties ----

  // ---- finalization and epochs ----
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
  threads::ValueR<std::optional<eth::U256>> currentEpoch_{std::nullopt};
  threads::ValueR<bool> primed_{false};
  threads::ValueR<bool> isPriming_{false};
  threads::ValueR<std::optional<eth::U256>> currentFinalizedEpoch_{std::nullopt};
  std::atomic<uint64_t> activatedCount_{0}, leaderProposedCount_{0}, leaderRevealedCount_{0},
      validatorCommitCount_{0}, validatorRevealCount_{0}, acceptedSyncedCount_{0};
  // The transactions whose processIdleness sender runs: one sender per transaction.
  std::mutex idlenessSendersMu_;
  std::set<TxID> idlenessSenders_;

  // ---- state sync ----

  // ---- duties ----

  // ---- finalization and epochs ----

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
  Duration chainSubmitBuffer{  // ---- state sync ----

  // ---- duties ----

  // ---- finalization and epochs ----
};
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
