/*
 * Frees a nonce held by a stuck transaction, by sending a zero-value transfer from the manager's
 * address to itself at that same nonce. An attempt first asks the chain whether the nonce is
 * already mined or gone from the pool, and in either case sends nothing. Otherwise it bounds the
 * fee cap by the balance, signs, sends and polls for a receipt. A failure in the balance, signing
 * or sending steps starts a cool-down in stuckNonces_, but a receipt that is merely late does not.
 * The code here reads and changes stuckNonces_ under mu_.
 */
#include "internal/node/infrastructure/transact/classifiers.hpp"
#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/node/infrastructure/transact/manager.hpp"
#include "internal/node/infrastructure/transact/manager_text.hpp"
#include "internal/utils/zksync/pollingctx/pollingctx.hpp"

namespace tw::transact {
namespace {

constexpr uint64_t kCancelGasLimit = 300000;
// Receipt polls back off by half each time: 500 ms, 750 ms, 1.125 s, 1.6875 s, then 2 s from there
// on.
constexpr auto kCancelPollStart = std::chrono::milliseconds{500};
constexpr auto kCancelPollMax = std::chrono::seconds{2};

}  // namespace

// Success means the nonce is settled, which can happen without sending anything. ErrCancelInFlight
// means a cancellation is with the chain node but has no receipt yet. Every exit counts one
// outcome; for the early success, ReconcileStuckNonce counts it.
rt::Error Manager::AttemptSelfCancellation(const rt::Context& ctx, const eth::TransactOpts& opts, uint64_t nonce) {
  if (!chainID_) {
    logger_->Warn(ctx, "[TRANSACT] Self-cancellation skipped: chainID not configured", "nonce", nonce);
    RecordCancelOutcome("chain_id_missing");
    return rt::New("chainID not configured");
  }
  if (ReconcileStuckNonce(ctx, nonce)) return {};

  const eth::Address address = nonces_.Address();
  eth::Hash blocker{};
  {
    // The lock covers just this copy, so the chain calls below run without mu_. The hash stays
    // zero when there is no record, and the attempt goes on regardless.
    std::lock_guard lock(mu_);
    if (auto it = stuckNonces_.find(nonce); it != stuckNonces_.end()) blocker = it->second.existingTxHash;
  }

  auto balance = client_.BalanceAt(ctx, address, std::nullopt);
  if (!balance) {
    logger_->Warn(ctx, "[TRANSACT] Self-cancellation: failed to query balance", "nonce", nonce, "existingTxHash", blocker,
                  "error", balance.error());
    SetCancellationBackoff(nonce);
    RecordCancelOutcome("hard_failure");
    return balance.error();
  }
  // Integer division rounds down, so 62,500 wei gives 50,000 / 50,000 = 1, while 62,499 wei gives
  // 49,999 / 50,000 = 0 and is refused.
  const eth::BigInt affordable = *balance * 80 / 100 / 50000;
  if (affordable < 1) {
    logger_->Error(ctx, "[TRANSACT] Self-cancellation: insufficient balance", "nonce", nonce, "balance", balance->str(),
                   "existingTxHash", blocker);
    SetCancellationBackoff(nonce);
    RecordCancelOutcome("insufficient_balance");
    return rt::New("insufficient balance for cancellation");
  }
  const eth::BigInt cap = BoundedCancelGasFeeCap(ctx, blocker, affordable);
  logger_->Warn(ctx, "[TRANSACT] Attempting self-cancellation for stuck nonce", "nonce", nonce, "balance", balance->str(),
                "gasFeeCap", cap.str(), "gasLimit", kCancelGasLimit, "existingTxHash", blocker);

  eth::Transaction cancel;
  // The nonce must be the stuck one, since the point is to compete with the transaction holding
  // it.
  cancel.type = eth::TxType::kDynamicFee;
  cancel.chainId = *chainID_;
  cancel.nonce = nonce;
  cancel.gasTipCap = 0;
  cancel.gasFeeCap = static_cast<eth::U256>(cap);  // at most the affordable amount, far below 2^256
  cancel.gas = kCancelGasLimit;
  cancel.to = address;
  cancel.value = 0;
  rt::Result<eth::Transaction> signedTx = opts.signer ? opts.signer(address, cancel) : rt::Result<eth::Transaction>(rt::New("no signer"));
  if (!signedTx) {
    logger_->Warn(ctx, "[TRANSACT] Self-cancellation: failed to sign", "nonce", nonce, "existingTxHash", blocker, "error",
                  signedTx.error());
    SetCancellationBackoff(nonce);
    RecordCancelOutcome("hard_failure");
    return signedTx.error();
  }
  // Taken from the signed form, because SendTransaction returns no hash and the receipt is looked
  // up by it.
  const eth::Hash own = eth::TransactionHash(*signedTx);
  if (auto err = client_.SendTransaction(ctx, *signedTx)) {
    // The pool already has this transaction, so this error falls through to the receipt wait like
    // a successful send.
    if (IsAlreadyImportedError(err)) {
      logger_->Info(ctx, "[TRANSACT] Self-cancellation: prior cancel already in mempool, awaiting receipt", "nonce", nonce,
                    "ourCancelHash", own, "existingTxHash", blocker);
    } else if (IsMempoolReplacementError(err)) {
      // This only feeds the log: it tells whether a 10% higher cap would still fit. A cap of 100
      // gwei needs an affordable amount of at least 110 gwei.
      const bool replaceable = cap * 110 / 100 <= affordable;
      logger_->Warn(ctx, "[TRANSACT] Self-cancellation: existing tx at nonce blocks replacement", "nonce", nonce,
                    "ourCancelHash", own, "existingTxHash", blocker, "gasFeeCap", cap.str(), "affordableMax",
                    affordable.str(), "replaceable", replaceable, "reason",
                    replaceable ? "existing_tx_gas_above_cancel_baseline" : "affordable_max_below_replacement_bump", "error",
                    err);
      SetCancellationBackoff(nonce);
      RecordCancelOutcome("mempool_replacement");
      return err;
    } else if (IsTransientRPCError(err)) {
      logger_->Warn(ctx, "[TRANSACT] Self-cancellation: transient RPC error", "nonce", nonce, "ourCancelHash", own,
                    "existingTxHash", blocker, "error", err);
      SetCancellationBackoff(nonce);
      RecordCancelOutcome("transient_rpc");
      return err;
    } else {
      logger_->Warn(ctx, "[TRANSACT] Self-cancellation: SendTransaction failed", "nonce", nonce, "ourCancelHash", own,
                    "existingTxHash", blocker, "error", err);
      SetCancellationBackoff(nonce);
      RecordCancelOutcome("hard_failure");
      return err;
    }
  } else {
    logger_->Info(ctx, "[TRANSACT] Self-cancellation tx sent, awaiting receipt", "nonce", nonce, "ourCancelHash", own,
                  "existingTxHash", blocker, "gasFeeCap", cap.str());
  }

  auto receipt = WaitForCancelReceipt(ctx, own, cancelReceiptWait_);
  if (!receipt) {
    logger_->Warn(ctx, "[TRANSACT] Self-cancellation: receipt not observed within wait window, leaving in flight", "nonce",
                  nonce, "ourCancelHash", own, "existingTxHash", blocker, "wait", cancelReceiptWait_, "error",
                  receipt.error());
    // No cool-down here, so the next failure at this nonce may try again at once.
    RecordCancelOutcome("in_flight");
    return ErrCancelInFlight;
  }
  logger_->Info(ctx, "[TRANSACT] Self-cancellation confirmed on chain", "nonce", nonce, "ourCancelHash", own,
                "existingTxHash", blocker, "blockNumber", receipt->blockNumber);
  RecordCancelOutcome("confirmed_on_chain");
  // The receipt's status is not looked at: a mined transaction uses up its nonce whether or not it
  // succeeded.
  nonces_.ConfirmNonce(nonce);
  ForgetNonce(nonce);
  SyncNonceLogged(ctx, "[TRANSACT] Failed to sync nonce after cancellation");
  return {};
}

// Settles the nonce from chain state alone and returns true if that was enough. False also covers
// a failed pool query, after which the caller goes on to cancel.
bool Manager::ReconcileStuckNonce(const rt::Context& ctx, uint64_t nonce) {
  const eth::Address address = nonces_.Address();
  eth::Hash blocker{};
  {
    std::lock_guard lock(mu_);
    if (auto it = stuckNonces_.find(nonce); it != stuckNonces_.end()) blocker = it->second.existingTxHash;
  }
  // The mined count is the next unused nonce, so nonce 0 is taken once the count is 1. If this
  // query fails, the pool check still runs.
  if (auto mined = client_.NonceAt(ctx, address); mined && nonce < *mined) {
    logger_->Info(ctx, "[TRANSACT] Stuck nonce resolved by chain advance", "nonce", nonce, "minedNonce", *mined,
                  "existingTxHash", blocker);
    nonces_.ConfirmNonce(nonce);
    ForgetNonce(nonce);
    RecordCancelOutcome("chain_advanced");
    SyncNonceLogged(ctx, "[TRANSACT] Failed to sync nonce after chain-advance reconciliation");
    return true;
  }
  auto pool = client_.PendingNonceAt(ctx, address);
  // A pending count above the nonce means the pool still holds something there, so it needs a real
  // cancellation.
  if (!pool || nonce < *pool) return false;
  logger_->Warn(ctx, "[TRANSACT] Stuck nonce detected as dropped from mempool", "nonce", nonce, "pendingNonce", *pool,
                "existingTxHash", blocker);
  // Nothing was mined at this nonce, so it is dropped rather than confirmed.
  nonces_.DropNonce(nonce);
  ForgetNonce(nonce);
  RecordCancelOutcome("nonce_dropped");
  return true;
}

// Takes the larger of five times the blocker's cap and a hundred times the suggested price, but no
// more than affordable. With a 10 gwei blocker and a 1 gwei price that is max(50, 100) = 100 gwei;
// if only 16 gwei is affordable, the result is 16. Failed lookups just leave their candidate out.
eth::BigInt Manager::BoundedCancelGasFeeCap(const rt::Context& ctx, const eth::Hash& blocker, const eth::BigInt& affordable) {
  Wei blockerBased;
  if (!blocker.IsZero()) {
    if (auto tx = client_.TransactionByHash(ctx, blocker); tx && tx->tx.gasFeeCap > 0) {
      blockerBased = eth::BigInt(tx->tx.gasFeeCap) * 5;
    }
  }
  Wei suggestedBased;
  if (auto price = client_.SuggestGasPrice(ctx); price && *price > 0) suggestedBased = *price * 100;
  Wei cap = blockerBased;
  if (suggestedBased && (!cap || *suggestedBased > *cap)) cap = suggestedBased;
  if (cap && *cap > 0 && *cap <= affordable) return *cap;
  return affordable;
}

// Takes mu_ itself. Does nothing if the record has gone in the meantime.
void Manager::SetCancellationBackoff(uint64_t nonce) {
  std::lock_guard lock(mu_);
  auto it = stuckNonces_.find(nonce);
  if (it == stuckNonces_.end()) return;
  ++it->second.failures;
  it->second.cooldownUntil = Now() + cancellationBackoff_;
}

// Any lookup error counts as "no receipt yet". The lookup comes before the deadline check, so even
// a zero wait polls once, and the last poll may fall up to one interval past the deadline.
rt::Result<Receipt> Manager::WaitForCancelReceipt(const rt::Context& ctx, const eth::Hash& hash, Duration wait) {
  const rt::SteadyTime end = Now() + wait;
  const rt::Context pollCtx = pollingctx::WithPollingReceipt(ctx);
  Duration interval = kCancelPollStart;
  for (;;) {
    if (auto receipt = client_.TransactionReceipt(pollCtx, hash)) return receipt;
    if (Now() >= end) return rt::New("cancel receipt wait timeout");
    // A cancelled context ends the wait here, and the caller reports that as in flight too.
    TW_RETURN_IF_ERROR(clock_->Sleep(ctx, interval));
    interval = std::min<Duration>(interval * 3 / 2, kCancelPollMax);
  }
}

void Manager::RecordCancelOutcome(std::string_view outcome) {
  if (!metrics_) return;
  metrics_->IncrementCounter(kCancellationMetric, {{"outcome", std::string(outcome)}, {"provider", provider_}});
}

void Manager::ClearStuckNonce(uint64_t nonce) {
  std::lock_guard lock(mu_);
  stuckNonces_.erase(nonce);
}

}  // namespace tw::transact
