/*
 * Moves tracked transactions from submitted to a terminal state and frees their nonces.
 * WaitConfirmation polls for one transaction and RefreshStatus sweeps the pending list; both end
 * in RefreshSingleLocked, which runs under mu_. A receipt settles an entry as confirmed or
 * reverted. Without one, HandlePendingTxLocked decides whether the entry is rejected, dropped,
 * marked stuck and resubmitted at a higher fee, or left for the next pass. Settling stores the
 * result first and then closes the entry's done channel, which wakes waiters; the entry leaves the
 * list through FinalizeTracked or, once old enough, CleanupLocked.
 */
#include <algorithm>

#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/node/infrastructure/transact/manager.hpp"
#include "internal/node/infrastructure/transact/manager_text.hpp"
#include "internal/utils/zksync/pollingctx/pollingctx.hpp"

namespace tw::transact {
namespace {

using detail::WeiText;

// The first check comes only after this delay. Later delays grow by half up to kMaxPollInterval:
// 500 ms, 750 ms, then 1125 ms cut to 1000 ms.
constexpr auto kFirstPoll = std::chrono::milliseconds{500};
constexpr auto kMaxPollInterval = std::chrono::seconds{1};
// From this list size on, CleanupLocked may discard terminal entries before they reach
// cleanupAge_.
constexpr size_t kCleanupForceSize = 100;

std::string TopicHex(const eth::Hash& h) { return eth::HexEncode0x(h.bytes); }

}  // namespace

rt::Result<eth::Transaction> NoOpReplacement::Replace(const rt::Context&, const TrackedTx&) {
  return rt::Error(ErrReplacementNotSupported);
}

// Resubmitting means running the caller's own submit method again, so an entry lacking that method
// or its auth template cannot be replaced.
bool GasBumpReplacement::ShouldReplace(const TrackedTx& tracked) const {
  return tracked.CanReplace() && tracked.Method() && tracked.AuthTemplate();
}

// Runs the original submit method again with the same nonce and a higher fee cap, so the new
// transaction competes with the stuck one for a single nonce and at most one of them can be mined.
// The entry itself is not changed here; TryReplacementLocked records the returned transaction.
rt::Result<eth::Transaction> GasBumpReplacement::Replace(const rt::Context& ctx, const TrackedTx& tracked) {
  const eth::Transaction current = tracked.Tx();
  const Wei oldCap = eth::BigInt(current.gasFeeCap);
  const Wei newCap = BumpGasFeeCapForReplacement(oldCap);
  // Without a positive bumped cap there is nothing to outbid the old transaction with, so this
  // stops before anything is sent.
  if (!newCap || *newCap == 0) return rt::New("cannot bump zero or nil gasFeeCap");
  const auto tmpl = tracked.AuthTemplate();
  const auto method = tracked.Method();
  if (!tmpl || !method) return rt::Error(ErrReplacementNotSupported);
  eth::TransactOpts opts;
  opts.from = tmpl->from;
  opts.signer = tmpl->signer;
  opts.gasLimit = tmpl->gasLimit;
  opts.noSend = tmpl->noSend;
  // Pinning the nonce is what makes this a replacement; a fresh nonce would let the call execute
  // twice.
  opts.nonce = tracked.Nonce();
  opts.gasFeeCap = newCap;
  // Only the fee cap is raised. The tip comes from the template, and an unset tip is passed as an
  // explicit zero.
  opts.gasTipCap = tmpl->gasTipCap ? *tmpl->gasTipCap : eth::BigInt(0);
  opts.context = ctx;
  auto sent = method(ctx, opts);
  if (!sent) return rt::Wrap("resubmit stuck transaction with gas bump", sent.error());
  if (logger_) {
    logger_->Info(ctx, "[TRANSACT] Replacement submitted with gas bump", "nonce", tracked.Nonce(), "oldGasFeeCap",
                  WeiText(oldCap), "newGasFeeCap", WeiText(newCap));
  }
  return sent;
}

// Blocks until the transaction is settled or ctx ends. A confirmed one yields a receipt and no
// error, a reverted one both, a dropped or rejected one only an error. Any of these outcomes also
// removes the entry, so a later call for the same hash gets ErrTransactionNotTracked.
std::pair<std::optional<Receipt>, rt::Error> Manager::WaitConfirmation(const rt::Context& ctx, const eth::Transaction& tx) {
  const eth::Hash hash = eth::TransactionHash(tx);
  const auto ctxDeadline = ctx.Deadline();
  logger_->Debug(ctx, "[TRANSACT] WaitConfirmation called", "txHash", hash, "hasDeadline", ctxDeadline.has_value(),
                 "deadline", ctxDeadline ? std::chrono::duration_cast<Duration>(ctxDeadline->time_since_epoch()) : Duration{},
                 "timeRemaining",
                 ctxDeadline ? std::chrono::duration_cast<Duration>(*ctxDeadline - std::chrono::steady_clock::now()) : Duration{});
  TrackedPtr entry;
  {
    // The lock covers the lookup only. Held across the wait, it would shut out RefreshStatus, and
    // RefreshSingle below takes mu_ itself.
    std::lock_guard lock(mu_);
    entry = FindTrackedByHashLocked(hash);
  }
  if (!entry) {
    logger_->Debug(ctx, "[TRANSACT] WaitConfirmation tx not tracked", "txHash", hash);
    return {std::nullopt, ErrTransactionNotTracked};
  }
  logger_->Debug(ctx, "[TRANSACT] WaitConfirmation found tracked tx", "txHash", hash, "status", entry->Status(),
                 "isTerminal", entry->IsTerminal());
  Duration interval = kFirstPoll;
  rt::SteadyTime timer = Now() + interval;
  int polls = 0;
  for (;;) {
    // Checked ahead of the select so that an already settled transaction returns its result even
    // when ctx has ended too.
    if (entry->Done().Closed()) {
      logger_->Debug(ctx, "[TRANSACT] WaitConfirmation priority done channel fired", "txHash", hash, "status",
                     entry->Status(), "pollCount", polls);
      return FinalizeTracked(ctx, entry);
    }
    std::optional<bool> signal;
    auto fired = rt::Select(ctx, rt::RecvCase(entry->Done(), signal), rt::TimerCase(*clock_, timer));
    if (!fired) {
      logger_->Debug(ctx, "[TRANSACT] WaitConfirmation context done", "txHash", hash, "status", entry->Status(),
                     "isTerminal", entry->IsTerminal(), "ctxErr", fired.error(), "pollCount", polls);
      // A RefreshStatus pass on another thread can settle the entry just as ctx ends; the real
      // outcome is then worth more than the context error.
      if (entry->IsTerminal()) {
        logger_->Debug(ctx, "[TRANSACT] WaitConfirmation context done but tx is terminal, returning result", "txHash", hash,
                       "status", entry->Status());
        return FinalizeTracked(ctx, entry);
      }
      logger_->Debug(ctx, "[TRANSACT] WaitConfirmation returning context error", "txHash", hash, "ctxErr", fired.error());
      // The entry stays tracked, so a later RefreshStatus can still settle it and free its nonce.
      return {std::nullopt, ctx.Err()};
    }
    // Index 0 is the done case, meaning another pass settled the entry. Otherwise the timer fired
    // and this call polls for itself.
    if (*fired == 0) {
      logger_->Debug(ctx, "[TRANSACT] WaitConfirmation done channel fired", "txHash", hash, "status", entry->Status(),
                     "pollCount", polls);
      return FinalizeTracked(ctx, entry);
    }
    ++polls;
    logger_->Debug(ctx, "[TRANSACT] WaitConfirmation polling", "txHash", hash, "pollCount", polls, "pollInterval", interval,
                   "status", entry->Status());
    RefreshSingle(ctx, entry);
    if (entry->IsTerminal()) {
      logger_->Debug(ctx, "[TRANSACT] WaitConfirmation tx became terminal after refresh", "txHash", hash, "status",
                     entry->Status(), "pollCount", polls);
      return FinalizeTracked(ctx, entry);
    }
    interval = std::min<Duration>(interval * 3 / 2, kMaxPollInterval);
    // Counted from the end of the refresh, so a slow node call delays the next poll instead of
    // making it due at once.
    timer = Now() + interval;
  }
}

// Reads the stored receipt and error, then stops tracking the entry. It is called without mu_ and
// only once the entry is terminal.
std::pair<std::optional<Receipt>, rt::Error> Manager::FinalizeTracked(const rt::Context& ctx, const TrackedPtr& entry) {
  auto receipt = entry->GetReceipt();
  auto err = entry->Error();
  logger_->Debug(ctx, "[TRANSACT] finalizeTracked", "txHash", entry->CurrentHash(), "status", entry->Status(),
                 "hasReceipt", receipt.has_value(), "hasError", static_cast<bool>(err), "error", err);
  RemoveTracked(entry);
  return {std::move(receipt), std::move(err)};
}

// Holds mu_ for the whole sweep, node calls included, so other users of the lock wait until it
// ends.
void Manager::RefreshStatus(const rt::Context& ctx) {
  std::lock_guard lock(mu_);
  logger_->Debug(ctx, "[TRANSACT] RefreshStatus called", "pendingCount", pending_.size());
  // Looping over a copy keeps the iteration valid whatever happens to pending_ during a refresh.
  const auto entries = pending_;
  for (size_t i = 0; i < entries.size(); ++i) {
    logger_->Debug(ctx, "[TRANSACT] RefreshStatus checking tx", "index", i, "txHash", entries[i]->CurrentHash(), "status",
                   entries[i]->Status());
    RefreshSingleLocked(ctx, entries[i]);
  }
  // Runs after every entry has been refreshed so that it works on current states. Cleanup comes
  // last and can therefore discard entries settled in this same pass.
  CheckReorderedFromLocked(ctx);
  CleanupLocked();
}

void Manager::RefreshSingle(const rt::Context& ctx, const TrackedPtr& entry) {
  std::lock_guard lock(mu_);
  RefreshSingleLocked(ctx, entry);
}

// Asks for the receipt of the entry's current hash and settles the entry if there is one. The
// caller must hold mu_.
void Manager::RefreshSingleLocked(const rt::Context& ctx, const TrackedPtr& entry) {
  const eth::Hash hash = entry->CurrentHash();
  const TxStatus status = entry->Status();
  logger_->Debug(ctx, "[TRANSACT] refreshSingleLocked called", "txHash", hash, "status", status, "nonce", entry->Nonce());
  // Terminal entries stop here, which keeps a nonce from being settled twice when a sweep and a
  // waiter both reach the same entry.
  if (status != TxSubmitted && status != TxStuck) {
    logger_->Debug(ctx, "[TRANSACT] refreshSingleLocked skipping (not submitted/stuck)", "txHash", hash, "status", status);
    return;
  }
  auto receipt = client_.TransactionReceipt(pollingctx::WithPollingReceipt(ctx), hash);
  // Every receipt error, whether not found or a failed call, is read as "no receipt yet"; the
  // pending path then looks the transaction up by hash.
  if (!receipt) {
    logger_->Debug(ctx, "[TRANSACT] refreshSingleLocked TransactionReceipt error", "txHash", hash, "error", receipt.error());
    HandlePendingTxLocked(ctx, entry);
    return;
  }
  logger_->Debug(ctx, "[TRANSACT] refreshSingleLocked got receipt", "txHash", hash, "receiptStatus", receipt->status,
                 "blockNumber", receipt->blockNumber);
  entry->ResetRPCFailures();
  const uint64_t nonce = entry->Nonce();
  if (receipt->status == 1) {
    logger_->Debug(ctx, "[TRANSACT] refreshSingleLocked tx confirmed", "txHash", hash, "blockNumber", receipt->blockNumber);
    // The state and receipt must be stored before CloseDoneLocked below, because a woken waiter
    // reads them straight away.
    entry->SetTerminalState(TxConfirmed, *receipt, {});
    std::vector<std::string> topics;
    for (size_t i = 0; i < receipt->logs.size(); ++i) {
      const auto& l = receipt->logs[i];
      logger_->Debug(ctx, "Receipt log details", "txHash", hash, "logIndex", i, "address", l.address.Hex(), "topicsCount",
                     l.topics.size(), "dataLen", l.data.size());
      // A log may carry no topics at all, so the first one is taken only when it exists.
      if (!l.topics.empty()) topics.push_back(TopicHex(l.topics.front()));
    }
    logger_->Debug(ctx, "Transaction confirmed", "txHash", hash, "nonce", nonce, "blockNumber", receipt->blockNumber,
                   "logsCount", receipt->logs.size(), "logTopics", fmt::format("[{}]", fmt::join(topics, " ")));
    nonces_.ConfirmNonce(nonce);
    submittedGasFeeCaps_.erase(nonce);
    logger_->Debug(ctx, "[TRANSACT] refreshSingleLocked calling closeDoneLocked for confirmed tx", "txHash", hash);
  } else {
    logger_->Debug(ctx, "[TRANSACT] refreshSingleLocked tx reverted, getting trace", "txHash", hash, "blockNumber",
                   receipt->blockNumber);
    TraceCallFrame trace;
    // The cause is worked out before the state is set, since both are stored together and the
    // waiter receives that cause as its error.
    rt::Error cause = RevertCause(ctx, entry->Tx(), *receipt, trace);
    logger_->Debug(ctx, "[TRANSACT] refreshSingleLocked setting terminal state TxReverted", "txHash", hash, "traceError",
                   trace.error);
    entry->SetTerminalState(TxReverted, *receipt, cause);
    logger_->Debug(ctx, "Transaction reverted", "txHash", hash, "nonce", nonce, "blockNumber", receipt->blockNumber,
                   "traceError", trace.error, "traceOutput", trace.output);
    nonces_.RevertNonce(nonce);
    logger_->Debug(ctx, "[TRANSACT] refreshSingleLocked calling closeDoneLocked for reverted tx", "txHash", hash);
  }
  CloseDoneLocked(ctx, *entry);
}

// Handles an entry without a receipt, using its age since submission. Two limits apply:
// mempoolDeadline_ for a transaction the node has never reported, and stuckThreshold_ for one that
// is taking too long. The caller must hold mu_.
void Manager::HandlePendingTxLocked(const rt::Context& ctx, const TrackedPtr& entry) {
  const Duration age = Now() - entry->SubmittedAt();
  // A zero or negative deadline turns this check off, and so does a single sighting by the node.
  const bool mempoolCheck = mempoolDeadline_ > Duration::zero() && !entry->EverPending();
  // Skips the lookup by hash while neither limit could lead to a decision.
  if (!mempoolCheck && age <= stuckThreshold_) return;

  const eth::Hash hash = entry->CurrentHash();
  auto known = client_.TransactionByHash(ctx, hash);
  // A transaction the chain node reports, in its pool or already mined, has reached the
  // chain: it is never rejected for a late receipt.
  if (known) entry->MarkPending();
  const rt::Error chainErr = known ? rt::Error{} : known.error();
  // Must follow MarkPending: a transaction first seen in this very pass is then spared, even past
  // the deadline.
  if (mempoolCheck && RejectIfMempoolDeadlinePassedLocked(ctx, entry, chainErr)) return;
  if (age <= stuckThreshold_) return;

  const uint64_t nonce = entry->Nonce();
  if (!known) {
    logger_->Debug(ctx, "Failed to check transaction status", "txHash", hash, "error", chainErr);
    // Reports true once the failure limit is reached. A "not found" answer counts as a failure
    // just like a broken call.
    if (entry->IncrementRPCFailures()) {
      entry->SetTerminalState(TxDropped, std::nullopt, rt::Wrap("max RPC failures reached", chainErr));
      CloseDoneLocked(ctx, *entry);
      logger_->Warn(ctx, "Transaction marked as dropped due to RPC failures", "txHash", hash, "nonce", nonce);
      nonces_.DropNonce(nonce);
    }
    return;
  }
  // Any successful lookup clears the count, so only failures in a row lead to a drop.
  entry->ResetRPCFailures();
  if (known->isPending) {
    // The state change and warning happen once, but replacement is attempted on each pass while
    // the entry stays stuck.
    if (entry->Status() != TxStuck) {
      entry->SetStatus(TxStuck);
      logger_->Warn(ctx, "Transaction stuck", "txHash", hash, "nonce", nonce, "pendingFor", Now() - entry->SubmittedAt());
    }
    TryReplacementLocked(ctx, entry);
  } else {
    logger_->Debug(ctx, "[TRANSACT] Transaction mined but receipt not yet available", "txHash", hash, "nonce", nonce);
  }
}

// Rejects an entry the node has not reported within the deadline and returns true if it did so. An
// age equal to the deadline is still accepted.
bool Manager::RejectIfMempoolDeadlinePassedLocked(const rt::Context& ctx, const TrackedPtr& entry,
                                                  const rt::Error& chainErr) {
  if (mempoolDeadline_ <= Duration::zero() || entry->EverPending()) return false;
  if (Now() - entry->SubmittedAt() <= mempoolDeadline_) return false;
  // The node's message is wrapped around the sentinel, so rt::Is still recognises
  // ErrTransactionRejected.
  rt::Error cause = chainErr ? rt::Wrap(chainErr.Message(), ErrTransactionRejected) : rt::Error(ErrTransactionRejected);
  logger_->Warn(ctx, "[TRANSACT] Transaction rejected — never reached mempool within deadline", "txHash",
                entry->CurrentHash(), "nonce", entry->Nonce(), "deadline", mempoolDeadline_, "rpcErr", chainErr.Message());
  entry->SetTerminalState(TxRejected, std::nullopt, cause);
  nonces_.DropNonce(entry->Nonce());
  CloseDoneLocked(ctx, *entry);
  return true;
}

// Swaps a stuck entry's transaction for a resubmitted one. A failed attempt is only logged; the
// entry stays stuck and the next pass tries again.
void Manager::TryReplacementLocked(const rt::Context& ctx, const TrackedPtr& entry) {
  if (!replacement_->ShouldReplace(*entry)) return;
  const eth::Hash oldHash = entry->CurrentHash();
  auto next = replacement_->Replace(ctx, *entry);
  if (!next) {
    logger_->Debug(ctx, "Failed to replace stuck transaction", "txHash", oldHash, "error", next.error());
    return;
  }
  if (entry->ReplaceTx(*next)) {
    logger_->Info(ctx, "Replaced stuck transaction", "oldTxHash", oldHash, "newTxHash", eth::TransactionHash(*next), "nonce",
                  entry->Nonce());
  } else {
    logger_->Warn(ctx, "Max replacement attempts reached", "txHash", oldHash, "nonce", entry->Nonce());
  }
}

// Drops terminal entries once cleanupAge_ has passed since submission, not since settlement. Until
// then a late WaitConfirmation can still collect the result. Active entries are kept at any age.
void Manager::CleanupLocked() {
  const rt::SteadyTime now = Now();
  std::vector<TrackedPtr> kept;
  kept.reserve(pending_.size());
  for (const auto& e : pending_) {
    if (!e->IsTerminal() || now - e->SubmittedAt() < cleanupAge_) kept.push_back(e);
  }
  // Applies only when the age rule removed nothing. With 100 entries, 10 of them freshly
  // confirmed, kept also holds 100, so those 10 go and 90 remain.
  if (pending_.size() >= kCleanupForceSize && kept.size() == pending_.size()) {
    std::erase_if(kept, [](const TrackedPtr& e) { return e->IsTerminal(); });
  }
  pending_ = std::move(kept);
}

}  // namespace tw::transact
