/*
 * Sets up the manager and keeps its records of sent transactions: the list of tracked entries, the
 * stuck nonces and the fee caps submitted per nonce. These records share one mutex. Methods ending
 * in Locked expect the caller to hold it already, while the public readers and the other record
 * helpers take it themselves. The mutex is not recursive, so a caller that holds it must use the
 * Locked form. Options write their fields without the lock.
 */
#include "internal/node/infrastructure/transact/manager.hpp"

#include <algorithm>

#include "internal/node/infrastructure/transact/errors.hpp"

namespace tw::transact {

Manager::Manager(Client& client, logging::CtxLoggerPtr logger, eth::Address address)
    : client_(client),
      logger_(logger ? std::move(logger) : logging::NewNoCtxLogger()),
      clock_(rt::RealClockPtr()),
      nonces_(client, address),
      lastBackgroundAdmit_(clock_->Now()) {}

std::shared_ptr<Manager> NewManager(Client& client, logging::CtxLoggerPtr logger, eth::Address address) {
  return std::make_shared<Manager>(client, std::move(logger), address);
}

Manager& Manager::WithStuckThreshold(Duration d) { return stuckThreshold_ = d, *this; }
Manager& Manager::WithMempoolDeadline(Duration d) { return mempoolDeadline_ = d, *this; }
Manager& Manager::WithCleanupAge(Duration d) { return cleanupAge_ = d, *this; }
Manager& Manager::WithReplacement(std::shared_ptr<ReplacementStrategy> strategy) {
  return replacement_ = std::move(strategy), *this;
}
Manager& Manager::WithPriorityReordering() {
  priorityReorderEnabled_ = true;
  urgencyThreshold_ = 0.5;
  // The escalator takes the manager's logger, already non-null by now.
  gasEscalator_.emplace(logger_);
  return *this;
}
Manager& Manager::WithGasBumpReplacement() { return replacement_ = std::make_shared<GasBumpReplacement>(logger_), *this; }
Manager& Manager::WithAdmissionControl() { return admissionControlEnabled_ = true, *this; }
Manager& Manager::WithChainID(eth::U256 id) { return chainID_ = id, *this; }
Manager& Manager::WithCancelReceiptWait(Duration d) { return cancelReceiptWait_ = d, *this; }
Manager& Manager::WithCancellationBackoff(Duration d) { return cancellationBackoff_ = d, *this; }
Manager& Manager::WithMetrics(std::shared_ptr<Metrics> sink) { return metrics_ = std::move(sink), *this; }
Manager& Manager::WithProvider(std::string name) { return provider_ = std::move(name), *this; }
Manager& Manager::WithClock(std::shared_ptr<const rt::Clock> clock) {
  clock_ = std::move(clock);
  // Restarts the background admission time on the new clock, because a time taken from the old
  // clock cannot be compared with it.
  lastBackgroundAdmit_ = clock_->Now();
  return *this;
}

size_t Manager::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t Manager::ActivePendingCount() const {
  std::lock_guard lock(mu_);
  // Entries that have reached a final state can still be in the list, so this can be lower than
  // PendingCount.
  return static_cast<size_t>(std::count_if(pending_.begin(), pending_.end(), [](const TrackedPtr& e) { return e->IsActive(); }));
}

size_t Manager::StuckNonceCount() const {
  std::lock_guard lock(mu_);
  return stuckNonces_.size();
}

std::vector<TrackedPtr> Manager::Tracked() const {
  std::lock_guard lock(mu_);
  // The list is copied but the entries are shared, so a caller sees later changes to them.
  return pending_;
}

Wei Manager::SubmittedGasFeeCap(uint64_t nonce) const {
  std::lock_guard lock(mu_);
  auto it = submittedGasFeeCaps_.find(nonce);
  if (it == submittedGasFeeCaps_.end()) return std::nullopt;
  return it->second;
}

void Manager::TrackTxLocked(const rt::Context& ctx, const eth::Transaction& tx, rt::SteadyTime deadline,
                            const Wei& callerCap, const SubmitMethod& method, const eth::TransactOpts& opts,
                            PriorityClass cls) {
  // The entry receives the clock in use at this moment, so a later WithClock would not reach it.
  auto entry = std::make_shared<TrackedTx>(
      clock_, tx,
      TrackedTxOptions{.deadline = deadline, .originalGasFeeCap = callerCap, .method = method, .authTemplate = opts, .priorityClass = cls});
  pending_.push_back(entry);
  logger_->Debug(ctx, "[TRANSACT] Transaction tracked", "txHash", entry->OriginalHash(), "nonce", tx.nonce, "deadline",
                 std::chrono::duration_cast<Duration>(deadline.time_since_epoch()), "timeRemaining",
                 std::chrono::duration_cast<Duration>(deadline - Now()), "pendingCount", pending_.size());
}

TrackedPtr Manager::FindTrackedByHashLocked(const eth::Hash& hash) const {
  for (const auto& e : pending_) {
    // A replacement changes the current hash, while a caller may still hold the transaction first
    // returned to it; either one finds the entry.
    if (e->OriginalHash() == hash || e->CurrentHash() == hash) return e;
  }
  return nullptr;
}

TrackedPtr Manager::FindTrackedByNonceLocked(uint64_t nonce) const {
  TrackedPtr best;
  for (const auto& e : pending_) {
    if (e->Nonce() != nonce) continue;
    // Several entries may carry the same nonce. The latest submission wins, and on equal times the
    // one tracked first stays.
    if (!best || e->SubmittedAt() > best->SubmittedAt()) best = e;
  }
  return best;
}

void Manager::RemoveTracked(const TrackedPtr& entry) {
  std::lock_guard lock(mu_);
  // Compares pointers, not contents, and does nothing when the entry has already gone.
  auto it = std::find(pending_.begin(), pending_.end(), entry);
  if (it != pending_.end()) pending_.erase(it);
}

void Manager::CloseDoneLocked(const rt::Context& ctx, TrackedTx& entry) {
  const auto hash = entry.CurrentHash();
  logger_->Debug(ctx, "[TRANSACT] closeDoneLocked called", "txHash", hash, "status", entry.Status());
  // More than one path may finish an entry, so a repeated call ends here without closing again.
  if (entry.Done().Closed()) {
    logger_->Debug(ctx, "[TRANSACT] closeDoneLocked channel already closed", "txHash", hash);
    return;
  }
  logger_->Debug(ctx, "[TRANSACT] closeDoneLocked closing channel", "txHash", hash);
  entry.CloseDone();
}

void Manager::ForgetNonceLocked(uint64_t nonce) {
  // Both records go together; a remaining fee cap would otherwise still be reported for a nonce
  // that has been forgotten.
  stuckNonces_.erase(nonce);
  submittedGasFeeCaps_.erase(nonce);
}

void Manager::ForgetNonce(uint64_t nonce) {
  std::lock_guard lock(mu_);
  ForgetNonceLocked(nonce);
}

void Manager::SyncNonceLogged(const rt::Context& ctx, std::string_view failureMessage) {
  // A failed sync is only logged, so the caller carries on without learning of it.
  if (auto err = nonces_.SyncNonce(ctx)) logger_->Debug(ctx, logging::Msg(failureMessage), "error", err);
}

}  // namespace tw::transact
