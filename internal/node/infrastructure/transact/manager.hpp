#pragma once

// The one road by which the node sends transactions to the settlement chain: nonces, fee caps,
// recovery from the chain node's rejections, tracking until mined, replacement of stuck
// transactions, self-cancellation of blocked nonces and priority reordering. It has no task of
// its own; its work runs in its callers' tasks under one manager lock.

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/node/infrastructure/transact/client.hpp"
#include "internal/node/infrastructure/transact/fees.hpp"
#include "internal/node/infrastructure/transact/nonce_manager.hpp"
#include "internal/node/infrastructure/transact/tracked_tx.hpp"
#include "internal/platform/eth/transact_opts.hpp"
#include "internal/platform/rt/clock.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::transact {

inline constexpr std::string_view kCancellationMetric = "tarnwell_node_transact_cancellation_attempts_total";

using Duration = std::chrono::nanoseconds;
using TrackedPtr = std::shared_ptr<TrackedTx>;

// How a stuck transaction is replaced.
class ReplacementStrategy {
 public:
  virtual ~ReplacementStrategy() = default;
  virtual bool ShouldReplace(const TrackedTx& tracked) const = 0;
  virtual rt::Result<eth::Transaction> Replace(const rt::Context& ctx, const TrackedTx& tracked) = 0;
};

// Never replaces.
class NoOpReplacement final : public ReplacementStrategy {
 public:
  bool ShouldReplace(const TrackedTx&) const override { return false; }
  rt::Result<eth::Transaction> Replace(const rt::Context& ctx, const TrackedTx& tracked) override;
};

// Sends the transaction again at its nonce with the fee cap raised to 115 %.
class GasBumpReplacement final : public ReplacementStrategy {
 public:
  explicit GasBumpReplacement(logging::CtxLoggerPtr logger) : logger_(std::move(logger)) {}
  bool ShouldReplace(const TrackedTx& tracked) const override;
  rt::Result<eth::Transaction> Replace(const rt::Context& ctx, const TrackedTx& tracked) override;

 private:
  logging::CtxLoggerPtr logger_;
};

class Manager {
 public:
  Manager(Client& client, logging::CtxLoggerPtr logger, eth::Address address);

  // Options, applied right after construction, before the manager is shared.
  Manager& WithStuckThreshold(Duration d);
  Manager& WithMempoolDeadline(Duration d);
  Manager& WithCleanupAge(Duration d);
  Manager& WithReplacement(std::shared_ptr<ReplacementStrategy> strategy);
  Manager& WithPriorityReordering();
  Manager& WithGasBumpReplacement();
  Manager& WithAdmissionControl();
  Manager& WithChainID(eth::U256 id);
  Manager& WithCancelReceiptWait(Duration d);
  Manager& WithCancellationBackoff(Duration d);
  Manager& WithMetrics(std::shared_ptr<Metrics> sink);
  Manager& WithProvider(std::string name);
  // Every timer, time-out and age of the manager runs on this clock.
  Manager& WithClock(std::shared_ptr<const rt::Clock> clock);

  rt::Result<eth::Transaction> Submit(const rt::Context& ctx, eth::TransactOpts& opts, const SubmitMethod& method);
  // The receipt and no error when confirmed; the receipt and ErrTransactionReverted when
  // reverted; ctx's error when it ends first (the entry stays tracked).
  std::pair<std::optional<Receipt>, rt::Error> WaitConfirmation(const rt::Context& ctx, const eth::Transaction& tx);
  void RefreshStatus(const rt::Context& ctx);

  size_t PendingCount() const;
  size_t ActivePendingCount() const;
  size_t StuckNonceCount() const;
  uint64_t ReservedNonce() const { return nonces_.Reserved(); }
  size_t DroppedNonceCount() const { return nonces_.DroppedCount(); }
  size_t NonceGapSize() const { return nonces_.DroppedCount(); }

  // The tracked entries, in order of tracking (for inspection).
  std::vector<TrackedPtr> Tracked() const;
  NonceManager& Nonces() { return nonces_; }
  // The highest fee cap handed to the chain for the nonce.
  Wei SubmittedGasFeeCap(uint64_t nonce) const;

 private:
  struct StuckNonceEntry {
    int count = 0;
    rt::SteadyTime firstSeen{};
    rt::SteadyTime cooldownUntil{};
    int failures = 0;
    eth::Hash existingTxHash{};
  };
  struct ReorderedEntry {
    TrackedPtr tracked;
    uint64_t oldNonce = 0;
  };

  rt::SteadyTime Now() const { return clock_->Now(); }

  // Submission.
  rt::Error WaitForAdmission(const rt::Context& ctx);
  bool ShouldAdmitBackgroundLocked() const;
  bool HasCriticalPendingLocked() const;
  int CountBackgroundPendingLocked() const;
  Wei SubmittedFloor(uint64_t nonce);
  void RecordSubmittedGasFeeCap(const rt::Context& ctx, uint64_t nonce, const Wei& cap);
  void RecordSubmittedGasFeeCapLocked(const rt::Context& ctx, uint64_t nonce, const Wei& cap);
  void ClearSubmittedGasFeeCap(uint64_t nonce);
  std::pair<Wei, Wei> ComputeReplaceableMax(const rt::Context& ctx);
  rt::Result<eth::Transaction> RetryWithGasBump(const rt::Context& ctx, eth::TransactOpts& opts,
                                                const SubmitMethod& method, uint64_t nonce, const Wei& callerCap,
                                                const std::optional<eth::Transaction>& lastSigned);
  // Our own transaction, when the chain node answered that it already holds exactly it.
  std::optional<eth::Transaction> OwnTxAlreadyInPool(const rt::Context& ctx, const rt::Error& err,
                                                     const std::optional<eth::Transaction>& lastSigned);
  Wei LookupBlockerGasFeeCap(const rt::Context& ctx, const rt::Error& err);
  std::optional<eth::Transaction> NonceTooLowIdempotentTx(uint64_t nonce);
  // Count after recording.
  int RecordStuckNonce(uint64_t nonce, const rt::Error& err);
  bool IsNonceInCooldown(uint64_t nonce);
  void ForgetNonceLocked(uint64_t nonce);
  void ForgetNonce(uint64_t nonce);
  void SyncNonceLogged(const rt::Context& ctx, std::string_view failureMessage);
  bool TrySelfCancellation(const rt::Context& ctx, const eth::TransactOpts& opts, uint64_t nonce, int count);
  void TrackTxLocked(const rt::Context& ctx, const eth::Transaction& tx, rt::SteadyTime deadline,
                     const Wei& callerCap, const SubmitMethod& method, const eth::TransactOpts& opts,
                     PriorityClass cls);

  // Tracking and confirmation.
  TrackedPtr FindTrackedByHashLocked(const eth::Hash& hash) const;
  TrackedPtr FindTrackedByNonceLocked(uint64_t nonce) const;
  void RemoveTracked(const TrackedPtr& entry);
  void CloseDoneLocked(const rt::Context& ctx, TrackedTx& entry);
  void RefreshSingle(const rt::Context& ctx, const TrackedPtr& entry);
  void RefreshSingleLocked(const rt::Context& ctx, const TrackedPtr& entry);
  void HandlePendingTxLocked(const rt::Context& ctx, const TrackedPtr& entry);
  bool RejectIfMempoolDeadlinePassedLocked(const rt::Context& ctx, const TrackedPtr& entry, const rt::Error& chainErr);
  void TryReplacementLocked(const rt::Context& ctx, const TrackedPtr& entry);
  std::pair<std::optional<Receipt>, rt::Error> FinalizeTracked(const rt::Context& ctx, const TrackedPtr& entry);
  void CleanupLocked();

  // Self-cancellation.
  rt::Error AttemptSelfCancellation(const rt::Context& ctx, const eth::TransactOpts& opts, uint64_t nonce);
  bool ReconcileStuckNonce(const rt::Context& ctx, uint64_t nonce);
  eth::BigInt BoundedCancelGasFeeCap(const rt::Context& ctx, const eth::Hash& blocker, const eth::BigInt& affordable);
  void SetCancellationBackoff(uint64_t nonce);
  rt::Result<Receipt> WaitForCancelReceipt(const rt::Context& ctx, const eth::Hash& hash, Duration wait);
  void RecordCancelOutcome(std::string_view outcome);
  void ClearStuckNonce(uint64_t nonce);

  // Priority reordering.
  void CheckAndReorderLocked(const rt::Context& ctx);
  std::vector<std::pair<TrackedPtr, TrackedPtr>> FindPriorityInversionsLocked() const;
  void ReorderByPriorityLocked(const rt::Context& ctx);
  // Sends the entry's call again at newNonce, priced to displace the transaction occupying it
  // (occupantCap) and above the nonce's recorded floor, and moves the entry there.
  rt::Error ResubmitAtNonceLocked(const rt::Context& ctx, const TrackedPtr& entry, uint64_t newNonce,
                                  std::map<uint64_t, eth::BigInt>& occupantCaps);
  bool HasReceiptLocked(const rt::Context& ctx, const eth::Hash& hash);
  void CheckReorderedFromLocked(const rt::Context& ctx);

  // Revert causes.
  std::optional<TraceCallFrame> TraceTransaction(const rt::Context& ctx, const eth::Hash& hash);
  rt::Error ReplayCall(const rt::Context& ctx, const eth::Transaction& tx, std::optional<uint64_t> blockNumber);
  rt::Error RevertCause(const rt::Context& ctx, const eth::Transaction& tx, const Receipt& receipt,
                        TraceCallFrame& trace);

  mutable std::mutex mu_;
  Client& client_;
  logging::CtxLoggerPtr logger_;
  std::shared_ptr<const rt::Clock> clock_;
  std::vector<TrackedPtr> pending_;
  Duration stuckThreshold_ = std::chrono::seconds{30};
  Duration mempoolDeadline_ = std::chrono::seconds{10};
  Duration cleanupAge_ = std::chrono::seconds{600};
  std::shared_ptr<ReplacementStrategy> replacement_ = std::make_shared<NoOpReplacement>();
  NonceManager nonces_;
  bool priorityReorderEnabled_ = false;
  double urgencyThreshold_ = 0;
  std::optional<GasEscalator> gasEscalator_;
  std::map<eth::Hash, ReorderedEntry> reorderedFrom_;
  bool admissionControlEnabled_ = false;
  int maxBackgroundPending_ = 2;
  Duration backgroundStarvationThreshold_ = std::chrono::seconds{30};
  rt::SteadyTime lastBackgroundAdmit_;
  std::optional<eth::U256> chainID_;
  std::map<uint64_t, StuckNonceEntry> stuckNonces_;
  Duration cancelReceiptWait_ = std::chrono::seconds{30};
  Duration cancellationBackoff_ = std::chrono::seconds{5};
  std::shared_ptr<Metrics> metrics_;
  std::string provider_;
  std::map<uint64_t, eth::BigInt> submittedGasFeeCaps_;
};

std::shared_ptr<Manager> NewManager(Client& client, logging::CtxLoggerPtr logger, eth::Address address);

}  // namespace tw::transact
