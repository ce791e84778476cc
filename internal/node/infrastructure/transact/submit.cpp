/*
 * Sends a transaction under a reserved nonce and turns the chain's answer into a decision about
 * that nonce. Submit may first hold background work back, then reserves the nonce, adjusts the fee
 * caps, calls the caller's method and sorts a failure into confirming, releasing, bumping or
 * cancelling. The highest fee cap sent for a nonce is remembered under mu_, so that a later send
 * with the same nonce starts high enough to replace the earlier one. Methods ending in Locked
 * expect mu_ to be held, while the others here take it themselves and must be called without it.
 */
#include <algorithm>

#include "internal/node/infrastructure/transact/classifiers.hpp"
#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/node/infrastructure/transact/manager.hpp"
#include "internal/node/infrastructure/transact/manager_text.hpp"

namespace tw::transact {
namespace {

using detail::Positive;
using detail::WeiText;

// A cap wider than this is still sent but not recorded, so it never becomes the floor of a later
// send.
constexpr unsigned kRecordedCapBitLimit = 250;
constexpr int kGasBumpAttempts = 5;
constexpr int kCancelAfterFailures = 3;
// The balance clamp uses this fixed gas amount, not the gas limit in the options.
constexpr uint64_t kReplaceabilityGas = 50000;
constexpr auto kAdmissionTick = std::chrono::seconds{1};
constexpr auto kTransientPause = std::chrono::milliseconds{100};

// Puts the caller's signing operation back when Submit returns, so a caller that retries with
// the same options never signs through a stack of wrappers.
class SignerCapture {
 public:
  // The lambda stored in the options points at this object, which is why copying is deleted and
  // why the destructor must put the original signer back. Without a signer nothing is wrapped and
  // Last() stays empty, so an already-known answer can't be matched to a transaction of ours.
  explicit SignerCapture(eth::TransactOpts& opts) : opts_(opts), original_(opts.signer) {
    if (!original_) return;
    opts_.signer = [this](const eth::Address& from, const eth::Transaction& tx) {
      auto signedTx = original_(from, tx);
      if (signedTx) last_ = *signedTx;
      return signedTx;
    };
  }
  ~SignerCapture() { opts_.signer = original_; }
  SignerCapture(const SignerCapture&) = delete;
  SignerCapture& operator=(const SignerCapture&) = delete;

  const std::optional<eth::Transaction>& Last() const { return last_; }
  void Reset() { last_.reset(); }
  // The options as the caller gave them, for resubmission.
  eth::TransactOpts Template() const {
    // The copy carries the nonce and caps as they stand at the time of the call, including
    // Submit's changes. The signer must be the original, since the wrapper would refer to a
    // destroyed object once Submit has returned.
    eth::TransactOpts copy = opts_;
    copy.signer = original_;
    return copy;
  }

 private:
  eth::TransactOpts& opts_;
  eth::SignerFn original_;
  std::optional<eth::Transaction> last_;
};

}  // namespace

// An already-known answer alone doesn't prove which transaction the node holds. The hash of the
// last one signed is looked up, and only a hit counts as submitted; a failed lookup leaves the
// send a failure.
std::optional<eth::Transaction> Manager::OwnTxAlreadyInPool(const rt::Context& ctx, const rt::Error& err,
                                                            const std::optional<eth::Transaction>& lastSigned) {
  if (!IsAlreadyKnownError(err) || !lastSigned) return std::nullopt;
  const eth::Hash hash = eth::TransactionHash(*lastSigned);
  auto known = client_.TransactionByHash(ctx, hash);
  if (!known) {
    logger_->Debug(ctx, "[TRANSACT] Already-known answer not confirmed by lookup", "txHash", hash, "error", known.error());
    return std::nullopt;
  }
  logger_->Info(ctx, "[TRANSACT] Chain node already holds this transaction — treating as submitted", "txHash", hash,
                "nonce", lastSigned->nonce, "isPending", known->isPending, "error", err);
  return lastSigned;
}

// On success the transaction is tracked for resubmission. On failure the options may keep the
// changed nonce and caps, but the signer is restored on every return path.
rt::Result<eth::Transaction> Manager::Submit(const rt::Context& ctx, eth::TransactOpts& opts, const SubmitMethod& method) {
  RefreshStatus(ctx);

  const PriorityClass cls = PriorityClassFromContext(ctx).first;
  // Only the background class waits here, and it does so before a nonce is reserved, so a waiting
  // send doesn't hold up the nonces of others.
  if (admissionControlEnabled_ && cls == PriorityBackground) TW_RETURN_IF_ERROR(WaitForAdmission(ctx));

  const rt::SteadyTime deadline = ExtractDeadline(ctx, *clock_);
  // Taken before the floor and the balance clamp alter the options: the ceiling is computed from
  // the caller's own cap, and a decode rejection restores it.
  const Wei callerCap = opts.gasFeeCap;

  // From here on a failure has to settle the reservation: the nonce is confirmed when the chain
  // has used it, released when it can be reused, or left to a self-cancellation.
  auto reserved = nonces_.PrepareNonce(ctx, opts.from);
  if (!reserved) {
    logger_->Debug(ctx, "[TRANSACT] Submit: PrepareAuth failed", "error", reserved.error());
    return rt::Wrap("prepare nonce", reserved.error());
  }
  const uint64_t nonce = *reserved;
  opts.nonce = nonce;

  // An earlier send at this nonce with a cap of 100 gives a floor of 115. A caller cap of 50 is
  // raised to 115, but a cap of 10 has a ceiling of 100 and stops there. Without a caller cap no
  // floor is applied.
  if (Wei floor = SubmittedFloor(nonce); floor && opts.gasFeeCap && *floor > *opts.gasFeeCap) {
    const Wei ceiling = GasFeeCeiling(callerCap);
    const bool clamped = ceiling && *floor > *ceiling;
    const eth::BigInt next = clamped ? *ceiling : *floor;
    logger_->Warn(ctx, "[TRANSACT] Raising initial GasFeeCap above prior submitted floor", "nonce", nonce,
                  "originalGasFeeCap", WeiText(callerCap), "floor", WeiText(floor), "ceiling", WeiText(ceiling),
                  "newGasFeeCap", next.str(), "clamped", clamped);
    opts.gasFeeCap = next;
  }

  logger_->Debug(ctx, "[TRANSACT] Submit: calling method", "reservedNonce", nonce, "authNonce", *opts.nonce);

  // Checked after the floor, which may have raised the cap, and before the method can sign. The
  // recorded cap is dropped as well, so the next send at this nonce starts without a floor.
  if (auto err = AssertGasFeeCapsInRange(opts.gasFeeCap, opts.gasTipCap)) {
    logger_->Warn(ctx, "[TRANSACT] Refusing to sign: gas fee caps out of range", "nonce", nonce, "gasFeeCapBitLen",
                  BigBitLen(opts.gasFeeCap), "gasTipCapBitLen", BigBitLen(opts.gasTipCap), "error", err);
    ClearSubmittedGasFeeCap(nonce);
    nonces_.ReleaseNonce(nonce);
    return err;
  }

  // Runs after the floor, so the balance bound has the last word on the first send. With no known
  // maximum the caps stay as they are.
  if (Positive(opts.gasFeeCap)) {
    auto [max, balance] = ComputeReplaceableMax(ctx);
    if (max && *opts.gasFeeCap > *max) {
      logger_->Warn(ctx, "[TRANSACT] Clamping GasFeeCap to replaceability ceiling — wallet balance constrains duty priority",
                    "nonce", nonce, "preClampGasFeeCap", WeiText(opts.gasFeeCap), "replaceableMax", WeiText(max),
                    "balance", WeiText(balance), "estimatedGas", kReplaceabilityGas, "balanceFraction", 80, "bumpPct", 110);
      opts.gasFeeCap = *max;
      // The tip may not exceed the fee cap, so it comes down with it.
      if (opts.gasTipCap && *opts.gasTipCap > *opts.gasFeeCap) opts.gasTipCap = *opts.gasFeeCap;
    }
  }

  SignerCapture capture(opts);
  auto sent = method(ctx, opts);
  // Recorded even when the send failed, because the node may have taken the transaction before the
  // error came back. A retry at this nonce then starts from a replacing fee.
  RecordSubmittedGasFeeCap(ctx, nonce, opts.gasFeeCap);

  if (!sent) {
    rt::Error err = sent.error();
    // The chain has used the nonce (or will not take it): settle it and learn the chain's view.
    auto consumeStale = [&](std::string_view message) {
      logger_->Warn(ctx, logging::Msg(message), "staleNonce", nonce, "error", err);
      nonces_.ConfirmNonce(nonce);
      SyncNonceLogged(ctx, "[TRANSACT] Failed to sync nonce from chain");
      ForgetNonce(nonce);
    };
    // Tested first, since a transaction the node already holds is a success and must not have its
    // nonce released.
    if (auto own = OwnTxAlreadyInPool(ctx, err, capture.Last())) {
      sent = *own;
    } else if (IsNonceTooLowError(err)) {
      // If a tracked transaction with this nonce was published before, it is the likely user of
      // the nonce. It is returned directly, because going on to TrackTxLocked would track it a
      // second time.
      if (auto prior = NonceTooLowIdempotentTx(nonce)) {
        logger_->Info(ctx, "[TRANSACT] Nonce too low after prior successful publish — treating as idempotent success",
                      "nonce", nonce, "txHash", eth::TransactionHash(*prior));
        nonces_.ConfirmNonce(nonce);
        ForgetNonce(nonce);
        return *prior;
      }
      consumeStale("[TRANSACT] Nonce too low detected, consuming stale nonce and re-syncing from chain");
    } else if (IsNonceInconsistentError(err)) {
      consumeStale("[TRANSACT] Nonce inconsistent detected (ZkSync), consuming stale nonce and re-syncing from chain");
    } else if (IsMempoolReplacementError(err)) {
      logger_->Warn(ctx, "[TRANSACT] Mempool replacement error, retrying with gas bump", "nonce", nonce, "gasFeeCap",
                    WeiText(opts.gasFeeCap), "error", err);
      // Last() returns a reference to the capture's field, so during the retries it follows the
      // transaction signed most recently rather than the one from the first send.
      auto retried = RetryWithGasBump(ctx, opts, method, nonce, callerCap, capture.Last());
      if (retried) {
        sent = *retried;
      } else {
        const int count = RecordStuckNonce(nonce, err);
        // Returns before ReleaseNonce, so Submit doesn't offer a nonce for reuse after its
        // cancellation was sent.
        if (TrySelfCancellation(ctx, opts, nonce, count)) return rt::Error(ErrNonceCancelled);
        nonces_.ReleaseNonce(nonce);
        err = retried.error();
      }
    } else if (IsExecutionRevert(err)) {
      // A revert can be a side effect of a nonce that the chain has already used. Only if that is
      // not so does the nonce go back for reuse.
      if (nonces_.ConsumeIfStale(ctx, nonce)) {
        logger_->Warn(ctx, "[TRANSACT] Stale nonce detected via execution revert, syncing", "staleNonce", nonce, "error", err);
        SyncNonceLogged(ctx, "[TRANSACT] Failed to sync nonce from chain");
      } else {
        nonces_.ReleaseNonce(nonce);
      }
    } else if (IsDecodeFailedError(err)) {
      logger_->Warn(ctx, "[TRANSACT] Sequencer rejected signed tx (-32602 decode failed), clearing fee floor and re-syncing",
                    "nonce", nonce, "gasFeeCap", WeiText(opts.gasFeeCap), "gasTipCap", WeiText(opts.gasTipCap), "error", err);
      // Undoes the record made just after the send; otherwise the rejected cap would set the floor
      // for the next try. The caller's fee cap comes back and the tip is emptied, even if the
      // caller had set one.
      ClearSubmittedGasFeeCap(nonce);
      if (callerCap) opts.gasFeeCap = *callerCap;
      opts.gasTipCap.reset();
      SyncNonceLogged(ctx, "[TRANSACT] Failed to sync nonce from chain after decode rejection");
      const int count = RecordStuckNonce(nonce, err);
      if (TrySelfCancellation(ctx, opts, nonce, count)) return rt::Error(ErrNonceCancelled);
      nonces_.ReleaseNonce(nonce);
      err = rt::Wrap("sequencer rejected signed tx with -32602 decode failed", err);
    } else {
      nonces_.ReleaseNonce(nonce);
    }

    // An own transaction found in the pool or an accepted bump has filled sent by now and goes on
    // to tracking.
    if (!sent) {
      const bool revert = IsExecutionRevert(err);
      const bool replacement = IsMempoolReplacementError(err);
      const auto level = revert || replacement || IsNonceInconsistentError(err) ? logging::LogLevel::kWarn
                                                                                 : logging::LogLevel::kDebug;
      logger_->Log(ctx, level, "[TRANSACT] Submit: method failed", "nonce", nonce, "gasLimit", opts.gasLimit,
                   "isExecutionRevert", revert, "isMempoolReplacement", replacement, "error", err);
      return err;
    }
  }

  // Taken only after the network calls, and because the helpers above lock mu_ themselves.
  std::lock_guard lock(mu_);
  TrackTxLocked(ctx, *sent, deadline, callerCap, method, capture.Template(), cls);
  if (priorityReorderEnabled_) CheckAndReorderLocked(ctx);
  return *sent;
}

// True only when a cancellation was attempted and gave no error. With fewer than three failures,
// or during the nonce's cooldown, nothing is sent and the caller releases the nonce.
bool Manager::TrySelfCancellation(const rt::Context& ctx, const eth::TransactOpts& opts, uint64_t nonce, int count) {
  if (count < kCancelAfterFailures || IsNonceInCooldown(nonce)) return false;
  return !AttemptSelfCancellation(ctx, opts, nonce);
}

// Polls once a second until admission is allowed or the context ends. The check and the new
// admission time share one lock, so one elapsed starvation period lets a single waiter through.
rt::Error Manager::WaitForAdmission(const rt::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (ShouldAdmitBackgroundLocked()) {
      lastBackgroundAdmit_ = Now();
      return {};
    }
  }
  logger_->Debug(ctx, "[TRANSACT] Background tx waiting for admission");
  rt::SteadyTime tick = Now() + kAdmissionTick;
  for (;;) {
    if (auto fired = rt::Select(ctx, rt::TimerCase(*clock_, tick)); !fired) {
      logger_->Debug(ctx, "[TRANSACT] Background tx admission wait cancelled");
      return fired.error();
    }
    // Advancing the old tick instead of reading the clock again keeps the period from drifting.
    tick += kAdmissionTick;
    // Refreshed before the check so that transactions finished since the last tick no longer count
    // as active. The lock is not held during this or the wait.
    RefreshStatus(ctx);
    Duration since{};
    {
      std::lock_guard lock(mu_);
      if (!ShouldAdmitBackgroundLocked()) continue;
      // Read before the time is overwritten; it serves only to tell the two log messages apart.
      since = Now() - lastBackgroundAdmit_;
      lastBackgroundAdmit_ = Now();
    }
    if (since < backgroundStarvationThreshold_) {
      logger_->Debug(ctx, "[TRANSACT] Background tx admitted");
    } else {
      logger_->Warn(ctx, "[TRANSACT] Background tx admitted via starvation protection");
    }
    return {};
  }
}

// The limit on pending background entries comes first, so starvation doesn't override it. Below
// the limit, an active critical entry blocks admission until the threshold has passed since the
// last one.
bool Manager::ShouldAdmitBackgroundLocked() const {
  if (CountBackgroundPendingLocked() >= maxBackgroundPending_) return false;
  if (!HasCriticalPendingLocked()) return true;
  return Now() - lastBackgroundAdmit_ >= backgroundStarvationThreshold_;
}

bool Manager::HasCriticalPendingLocked() const {
  return std::any_of(pending_.begin(), pending_.end(), [](const TrackedPtr& e) { return e->IsCritical() && e->IsActive(); });
}

// Anything not critical counts here, though only the background class is made to wait.
int Manager::CountBackgroundPendingLocked() const {
  return static_cast<int>(
      std::count_if(pending_.begin(), pending_.end(), [](const TrackedPtr& e) { return !e->IsCritical() && e->IsActive(); }));
}

// Gives the lowest cap that can replace what was sent before, for example 115 after 100, or
// nothing if no positive cap is on record.
Wei Manager::SubmittedFloor(uint64_t nonce) {
  std::lock_guard lock(mu_);
  auto it = submittedGasFeeCaps_.find(nonce);
  if (it == submittedGasFeeCaps_.end() || it->second <= 0) return std::nullopt;
  return BumpGasFeeCapForReplacement(it->second);
}

void Manager::RecordSubmittedGasFeeCap(const rt::Context& ctx, uint64_t nonce, const Wei& cap) {
  std::lock_guard lock(mu_);
  RecordSubmittedGasFeeCapLocked(ctx, nonce, cap);
}

void Manager::RecordSubmittedGasFeeCapLocked(const rt::Context& ctx, uint64_t nonce, const Wei& cap) {
  if (!Positive(cap)) return;
  if (const unsigned bits = BigBitLen(cap); bits > kRecordedCapBitLimit) {
    logger_->Warn(ctx, "[TRANSACT] Refusing to record GasFeeCap above bit-limit", "nonce", nonce, "bitLen", bits, "limit",
                  kRecordedCapBitLimit);
    return;
  }
  // Only a higher cap replaces the stored one, since the floor must clear the highest fee the pool
  // may have seen.
  auto it = submittedGasFeeCaps_.find(nonce);
  if (it == submittedGasFeeCaps_.end()) {
    submittedGasFeeCaps_.emplace(nonce, *cap);
  } else if (*cap > it->second) {
    it->second = *cap;
  }
}

void Manager::ClearSubmittedGasFeeCap(uint64_t nonce) {
  std::lock_guard lock(mu_);
  submittedGasFeeCaps_.erase(nonce);
}

std::pair<Wei, Wei> Manager::ComputeReplaceableMax(const rt::Context& ctx) {
  auto balance = client_.BalanceAt(ctx, nonces_.Address(), std::nullopt);
  if (!balance) {
    logger_->Debug(ctx, "[TRANSACT] Skipping replaceability clamp — balance lookup failed", "error", balance.error());
    return {std::nullopt, std::nullopt};
  }
  // Leaves room for one 10 % bump within 80 % of the balance: 5,500,000 wei gives 440,000,000 /
  // 5,500,000 = 80, and 80 × 50,000 × 1.1 is 4,400,000. Multiplying first keeps the integer
  // division exact. A zero balance gives no maximum, so the caller doesn't clamp.
  if (*balance > 0) return {*balance * 80 / (110 * kReplaceabilityGas), *balance};
  return {std::nullopt, *balance};
}

// Resends with a rising fee cap, up to five times, and leaves the last cap in opts. It neither
// releases nor confirms the nonce; Submit does that from the result.
rt::Result<eth::Transaction> Manager::RetryWithGasBump(const rt::Context& ctx, eth::TransactOpts& opts,
                                                       const SubmitMethod& method, uint64_t nonce, const Wei& callerCap,
                                                       const std::optional<eth::Transaction>& lastSigned) {
  const Wei ceiling = GasFeeCeiling(callerCap);
  bool lifted = false;
  rt::Error lastErr;
  for (int attempt = 1; attempt <= kGasBumpAttempts; ++attempt) {
    Wei suggested;
    rt::Error suggestErr;
    if (auto price = client_.SuggestGasPrice(ctx)) {
      suggested = *price;
    } else {
      suggestErr = price.error();
      logger_->Debug(ctx, "[TRANSACT] SuggestGasPrice failed, falling back to flat bump", "nonce", nonce, "attempt", attempt,
                     "error", suggestErr);
    }
    opts.gasFeeCap = BlendedBump(opts.gasFeeCap, suggested);
    // Empty only when there is neither a current cap nor a suggested price to start from.
    if (!opts.gasFeeCap) {
      logger_->Warn(ctx, "[TRANSACT] Gas bump retry skipped: no baseline GasFeeCap", "nonce", nonce, "attempt", attempt,
                    "suggestErr", suggestErr.Message());
      if (lastErr) return lastErr;
      return rt::New("gas bump retry skipped: nil auth.GasFeeCap with no suggested fee");
    }
    // The floor is applied after the ceiling and wins over it. With a ceiling of 1000 and 960 sent
    // before, a bump to 1104 is cut to 1000 and then raised to the floor of 1104, as less could
    // not replace the earlier send.
    if (ceiling && !lifted && *opts.gasFeeCap > *ceiling) opts.gasFeeCap = *ceiling;
    if (Wei floor = SubmittedFloor(nonce); floor && *opts.gasFeeCap < *floor) opts.gasFeeCap = *floor;
    logger_->Warn(ctx, "[TRANSACT] Retrying with bumped gas for mempool replacement", "nonce", nonce, "attempt", attempt,
                  "maxAttempts", kGasBumpAttempts, "suggested", WeiText(suggested), "newGasFeeCap", WeiText(opts.gasFeeCap),
                  "ceilingLifted", lifted);

    auto sent = method(ctx, opts);
    RecordSubmittedGasFeeCap(ctx, nonce, opts.gasFeeCap);
    if (!sent) {
      if (auto own = OwnTxAlreadyInPool(ctx, sent.error(), lastSigned)) sent = *own;
    }
    if (sent) {
      logger_->Info(ctx, "[TRANSACT] Mempool replacement succeeded", "nonce", nonce, "attempt", attempt, "gasFeeCap",
                    WeiText(opts.gasFeeCap));
      return sent;
    }
    lastErr = sent.error();
    if (IsTransientRPCError(lastErr)) {
      logger_->Warn(ctx, "[TRANSACT] Gas bump retry hit transient RPC error, retaining budget", "nonce", nonce, "attempt",
                    attempt, "error", lastErr);
      // The loop's counter still advances on continue, so a transient error uses up one of the
      // five attempts, and the next bump builds on the cap already raised. If the context ends
      // during the pause, its error is returned instead.
      if (auto err = clock_->Sleep(ctx, kTransientPause)) return err;
      continue;
    }
    // A higher fee only helps against a replacement error, so any other kind ends the loop.
    if (!IsMempoolReplacementError(lastErr)) {
      logger_->Warn(ctx, "[TRANSACT] Gas bump retry hit semantic error, stopping", "nonce", nonce, "attempt", attempt,
                    "error", lastErr);
      break;
    }
    const bool hitCeiling = ceiling && *opts.gasFeeCap >= *ceiling;
    // The blocker is looked up once the ceiling is reached or from the third attempt on, and not
    // again after a successful lift.
    if (lifted || (!hitCeiling && attempt < 3)) continue;
    Wei blocker = LookupBlockerGasFeeCap(ctx, lastErr);
    if (blocker) {
      // This is only the new baseline, as the next attempt bumps it again: a blocker at 2000 gives
      // 2300 here and 2645 when sent.
      opts.gasFeeCap = *blocker * 115 / 100;
      logger_->Warn(ctx, "[TRANSACT] Ceiling lifted: bumping from blocker's gasFeeCap", "nonce", nonce, "attempt", attempt,
                    "hitCeiling", hitCeiling, "exhaustedAttempts", attempt >= 3, "blockerGasFeeCap", WeiText(blocker),
                    "newGasFeeCap", WeiText(opts.gasFeeCap));
    }
    lifted = blocker.has_value();
  }
  logger_->Warn(ctx, "[TRANSACT] Mempool replacement retries exhausted", "nonce", nonce, "maxAttempts", kGasBumpAttempts,
                "lastGasFeeCap", WeiText(opts.gasFeeCap), "error", lastErr);
  return lastErr;
}

// Empty unless the error names a transaction hash, the node knows that transaction and its fee cap
// is not zero.
Wei Manager::LookupBlockerGasFeeCap(const rt::Context& ctx, const rt::Error& err) {
  auto [hash, found] = ExtractExistingTxHash(err);
  if (!found) return std::nullopt;
  auto blocker = client_.TransactionByHash(ctx, hash);
  if (!blocker || blocker->tx.gasFeeCap == 0) return std::nullopt;
  return eth::BigInt(blocker->tx.gasFeeCap);
}

// An entry that was never published successfully can't explain a used nonce, so it doesn't count.
std::optional<eth::Transaction> Manager::NonceTooLowIdempotentTx(uint64_t nonce) {
  std::lock_guard lock(mu_);
  auto entry = FindTrackedByNonceLocked(nonce);
  if (!entry || entry->SuccessfulPublishCount() == 0) return std::nullopt;
  return entry->Tx();
}

// The first sighting keeps its time while the count grows over separate Submit calls. A known
// blocking hash stays when a later error names none.
int Manager::RecordStuckNonce(uint64_t nonce, const rt::Error& err) {
  std::lock_guard lock(mu_);
  auto [it, created] = stuckNonces_.try_emplace(nonce);
  if (created) it->second.firstSeen = Now();
  ++it->second.count;
  if (auto [hash, found] = ExtractExistingTxHash(err); found) it->second.existingTxHash = hash;
  return it->second.count;
}

bool Manager::IsNonceInCooldown(uint64_t nonce) {
  std::lock_guard lock(mu_);
  auto it = stuckNonces_.find(nonce);
  return it != stuckNonces_.end() && Now() < it->second.cooldownUntil;
}

}  // namespace tw::transact
