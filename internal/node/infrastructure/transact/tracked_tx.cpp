/*
 * Holds the changing state of one sent transaction behind a shared mutex, and carries a priority
 * class and deadline in a context. Getters lock shared and return copies; setters lock
 * exclusively, so a change of several fields lands as one step. ReplaceTx and UpdateTx put the
 * status back to submitted, while a final status and the closing of the done channel are separate
 * calls.
 */
#include "internal/node/infrastructure/transact/tracked_tx.hpp"

#include <mutex>

namespace tw::transact {
namespace {

const rt::ContextKey<PriorityClass> kPriorityClassKey{"transact.priorityClass"};
const rt::ContextKey<rt::SteadyTime> kPriorityDeadlineKey{"transact.priorityDeadline"};

}  // namespace

// The slope covers 290 s, so 155 s left gives 1 - 145/290 = 0.5. A passed deadline is negative and
// scores 1.0.
double UrgencyScoreFor(std::chrono::nanoseconds remaining) {
  const double r = std::chrono::duration_cast<Seconds>(remaining).count();
  if (r <= 10) return 1.0;
  if (r >= 300) return 0.0;
  return 1 - (r - 10) / 290;
}

rt::Context WithPriorityClass(const rt::Context& ctx, PriorityClass cls) {
  return rt::WithValue(ctx, kPriorityClassKey, cls);
}

// The flag tells a class set to background from no class at all.
std::pair<PriorityClass, bool> PriorityClassFromContext(const rt::Context& ctx) {
  if (const auto* v = ctx.Value(kPriorityClassKey)) return {*v, true};
  return {PriorityBackground, false};
}

rt::Context WithPriorityDeadline(const rt::Context& ctx, rt::SteadyTime deadline) {
  return rt::WithValue(ctx, kPriorityDeadlineKey, deadline);
}

std::pair<rt::SteadyTime, bool> PriorityDeadlineFromContext(const rt::Context& ctx) {
  if (const auto* v = ctx.Value(kPriorityDeadlineKey)) return {*v, true};
  return {rt::SteadyTime{}, false};
}

rt::SteadyTime ExtractDeadline(const rt::Context& ctx, const rt::Clock& clock) {
  auto [deadline, ok] = PriorityDeadlineFromContext(ctx);
  if (ok) return deadline;
  return clock.Now() + kDefaultTimeRemaining;
}

// Members initialise in declaration order: clock_ is filled before submittedAt_ reads it, and
// currentHash_ before originalHash_ copies it. The clock must not be null.
TrackedTx::TrackedTx(std::shared_ptr<const rt::Clock> clock, const eth::Transaction& tx, TrackedTxOptions opts)
    : clock_(std::move(clock)),
      tx_(tx),
      currentHash_(eth::TransactionHash(tx)),
      originalHash_(currentHash_),
      nonce_(tx.nonce),
      submittedAt_(clock_->Now()),
      deadline_(opts.deadline),
      originalGasFeeCap_(std::move(opts.originalGasFeeCap)),
      method_(std::move(opts.method)),
      authTemplate_(std::move(opts.authTemplate)),
      priorityClass_(opts.priorityClass) {}

// The return value is copied before the lock is released. An answer such as CanReplace can be out
// of date by the time the caller acts on it.
#define TW_READ(type, name, expr)      \
  type TrackedTx::name() const {       \
    std::shared_lock lock(mu_);        \
    return expr;                       \
  }

TW_READ(uint64_t, Nonce, nonce_)
TW_READ(eth::Hash, CurrentHash, currentHash_)
TW_READ(eth::Transaction, Tx, tx_)
TW_READ(rt::SteadyTime, SubmittedAt, submittedAt_)
TW_READ(TxStatus, Status, status_)
TW_READ(std::optional<Receipt>, GetReceipt, receipt_)
TW_READ(rt::Error, Error, err_)
TW_READ(bool, EverPending, everPending_)
TW_READ(int, SuccessfulPublishCount, successfulPublishCount_)
TW_READ(rt::SteadyTime, Deadline, deadline_)
TW_READ(Wei, OriginalGasFeeCap, originalGasFeeCap_)
TW_READ(SubmitMethod, Method, method_)
TW_READ(std::optional<eth::TransactOpts>, AuthTemplate, authTemplate_)
TW_READ(bool, IsCritical, priorityClass_ == PriorityCritical)
TW_READ(bool, CanReplace, replacementAttempts_ < kMaxReplacements)
TW_READ(bool, CanResubmit, method_ && authTemplate_ && reorderAttempts_ < kMaxReorders)
TW_READ(int, ReplacementAttempts, replacementAttempts_)
TW_READ(int, ReorderAttempts, reorderAttempts_)
TW_READ(bool, IsTerminal,
        status_ == TxConfirmed || status_ == TxReverted || status_ == TxDropped || status_ == TxRejected)

#undef TW_READ

std::chrono::nanoseconds TrackedTx::TimeRemaining() const {
  std::shared_lock lock(mu_);
  // A zero deadline means none was set, and the answer then stays at 300 s instead of counting
  // down.
  if (deadline_ == rt::SteadyTime{}) return kDefaultTimeRemaining;
  return deadline_ - clock_->Now();
}

void TrackedTx::MarkPending() {
  std::unique_lock lock(mu_);
  everPending_ = true;
}

// Stores a view, not a copy, so the text must outlive this object, as the status constants do.
void TrackedTx::SetStatus(TxStatus s) {
  std::unique_lock lock(mu_);
  status_ = s;
}

// One lock covers all three fields, so a reader who sees the new status also finds its receipt and
// error. Done is not closed here.
void TrackedTx::SetTerminalState(TxStatus s, std::optional<Receipt> receipt, rt::Error err) {
  std::unique_lock lock(mu_);
  status_ = s;
  receipt_ = std::move(receipt);
  err_ = std::move(err);
}

bool TrackedTx::ReplaceTx(const eth::Transaction& tx) {
  std::unique_lock lock(mu_);
  // Checked again under the exclusive lock, so callers racing after CanReplace cannot pass the
  // limit of three.
  if (replacementAttempts_ >= kMaxReplacements) return false;
  tx_ = tx;
  currentHash_ = eth::TransactionHash(tx);
  submittedAt_ = clock_->Now();
  status_ = TxSubmitted;
  ++replacementAttempts_;
  ++successfulPublishCount_;
  everPending_ = false;
  return true;
}

bool TrackedTx::IncrementRPCFailures() {
  std::unique_lock lock(mu_);
  // Failures count as consecutive only because ResetRPCFailures sets the count back to zero.
  return ++rpcFailures_ >= kMaxRPCFailures;
}

void TrackedTx::ResetRPCFailures() {
  std::unique_lock lock(mu_);
  rpcFailures_ = 0;
}

void TrackedTx::IncrementReorderAttempts() {
  std::unique_lock lock(mu_);
  ++reorderAttempts_;
}

void TrackedTx::UpdateNonce(uint64_t n) {
  std::unique_lock lock(mu_);
  nonce_ = n;
}

// Unlike ReplaceTx, this leaves the publish and replacement counts and everPending_ alone. nonce_
// is not taken from tx either; UpdateNonce sets it.
void TrackedTx::UpdateTx(const eth::Transaction& tx) {
  std::unique_lock lock(mu_);
  tx_ = tx;
  currentHash_ = eth::TransactionHash(tx);
  submittedAt_ = clock_->Now();
  status_ = TxSubmitted;
}

bool TrackedTx::CloseDone() {
  std::unique_lock lock(mu_);
  // Test and close share one lock, so exactly one of several concurrent callers gets true.
  if (done_.Closed()) return false;
  done_.Close();
  return true;
}

}  // namespace tw::transact
