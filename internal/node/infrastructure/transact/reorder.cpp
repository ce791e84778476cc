#include <algorithm>
#include <set>

#include "internal/node/infrastructure/transact/classifiers.hpp"
#include "internal/node/infrastructure/transact/manager.hpp"
#include "internal/node/infrastructure/transact/manager_text.hpp"
#include "internal/utils/zksync/pollingctx/pollingctx.hpp"

// Reordering assigns the movable entries a permutation of the nonces they already hold, so
// it never takes a nonce that a concurrent submission has reserved, and every old nonce is
// taken over by another moved entry (which displaces the old transaction there). Moves of one
// cycle run so that at most one call has two sendable transactions at a time, and a failed
// move is repaired by sending the cycle's displaced entry into the nonce that would otherwise
// keep a second transaction of one call.

namespace tw::transact {
namespace {

using detail::WeiText;

}  // namespace

void Manager::CheckAndReorderLocked(const rt::Context& ctx) {
  if (pending_.size() < 2) return;
  const auto inversions = FindPriorityInversionsLocked();
  if (inversions.empty()) return;
  const bool urgent = std::any_of(inversions.begin(), inversions.end(),
                                  [&](const auto& inv) { return inv.second->UrgencyScore() >= urgencyThreshold_; });
  if (!urgent) return;
  logger_->Info(ctx, "Priority inversion detected, reordering transactions", "inversions", inversions.size());
  ReorderByPriorityLocked(ctx);
}

std::vector<std::pair<TrackedPtr, TrackedPtr>> Manager::FindPriorityInversionsLocked() const {
  std::vector<std::pair<TrackedPtr, TrackedPtr>> out;
  for (const auto& a : pending_) {
    if (a->IsTerminal()) continue;
    for (const auto& b : pending_) {
      if (a == b || b->IsTerminal()) continue;
      if (a->Nonce() < b->Nonce() && b->TimeRemaining() < a->TimeRemaining()) out.emplace_back(a, b);
    }
  }
  return out;
}

bool Manager::HasReceiptLocked(const rt::Context& ctx, const eth::Hash& hash) {
  return client_.TransactionReceipt(ctx, hash).has_value();
}

void Manager::ReorderByPriorityLocked(const rt::Context& ctx) {
  std::vector<TrackedPtr> active;
  for (const auto& e : pending_) {
    if (e->IsActive() && e->CanResubmit()) active.push_back(e);
  }
  if (active.size() < 2) return;

  std::vector<uint64_t> nonces;
  for (const auto& e : active) nonces.push_back(e->Nonce());
  std::sort(nonces.begin(), nonces.end());
  if (std::adjacent_find(nonces.begin(), nonces.end()) != nonces.end()) return;  // two calls at one nonce: leave them
  std::stable_sort(active.begin(), active.end(), [](const TrackedPtr& a, const TrackedPtr& b) {
    const auto ra = a->TimeRemaining(), rb = b->TimeRemaining();
    return ra != rb ? ra < rb : a->Nonce() < b->Nonce();
  });

  // target[nonce held now] = nonce to move to; entries keyed by the nonce they hold now.
  std::map<uint64_t, TrackedPtr> holder;
  std::map<uint64_t, uint64_t> target;
  for (size_t i = 0; i < active.size(); ++i) {
    if (active[i]->Nonce() == nonces[i]) continue;
    holder[active[i]->Nonce()] = active[i];
    target[active[i]->Nonce()] = nonces[i];
  }
  if (target.empty()) return;

  // Fee caps of the transactions that occupy each nonce in the pool now, updated as entries move.
  std::map<uint64_t, eth::BigInt> occupantCaps;
  for (const auto& e : pending_) {
    if (e->IsActive()) occupantCaps[e->Nonce()] = eth::BigInt(e->Tx().gasFeeCap);
  }

  // A mined transaction consumes its nonce and breaks the permutation: move nothing.
  for (const auto& [nonce, entry] : holder) {
    if (HasReceiptLocked(ctx, entry->CurrentHash())) {
      logger_->Info(ctx, "Old transaction already mined, skipping resubmit", "oldHash", entry->CurrentHash(), "oldNonce",
                    nonce, "newNonce", target[nonce]);
      return;
    }
  }

  std::set<uint64_t> done;
  for (const auto& [start, unused] : target) {
    if (done.contains(start)) continue;
    // The cycle start -> target[start] -> ... -> start, as the nonces its entries hold now.
    std::vector<uint64_t> cycle;
    for (uint64_t n = start; !done.contains(n); n = target[n]) {
      cycle.push_back(n);
      done.insert(n);
    }
    // The last entry moves first (onto the first entry's nonce, leaving that entry without a
    // sendable transaction), then each earlier one onto the nonce its successor left.
    const TrackedPtr homeless = holder[cycle.front()];
    for (size_t j = cycle.size(); j-- > 0;) {
      const TrackedPtr entry = holder[cycle[j]];
      const uint64_t oldNonce = cycle[j];
      const uint64_t newNonce = target[oldNonce];
      const auto before = entry->TimeRemaining();
      if (auto err = ResubmitAtNonceLocked(ctx, entry, newNonce, occupantCaps)) {
        logger_->Warn(ctx, "Failed to resubmit transaction during reorder, keeping original", "oldNonce", oldNonce,
                      "newNonce", newNonce, "isExecutionRevert", IsExecutionRevert(err), "error", err);
        if (j + 1 == cycle.size()) break;  // nothing was moved in this cycle
        // The successor now has a transaction at its old nonce and one at its new nonce: put
        // the displaced entry onto the old one.
        const uint64_t doubled = cycle[j + 1];
        if (entry != homeless) {
          if (auto repairErr = ResubmitAtNonceLocked(ctx, homeless, doubled, occupantCaps)) {
            logger_->Error(ctx, "Reorder repair failed; a call may be sent twice", "nonce", doubled, "error", repairErr);
          } else {
            nonces_.MarkPending(doubled);
          }
        } else {
          logger_->Error(ctx, "Reorder repair failed; a call may be sent twice", "nonce", doubled, "error", err);
        }
        break;
      }
      logger_->Info(ctx, "Transaction resubmitted at new nonce", "oldNonce", oldNonce, "newNonce", newNonce,
                    "timeRemaining", before);
      nonces_.MarkPending(newNonce);
    }
  }
}

rt::Error Manager::ResubmitAtNonceLocked(const rt::Context& ctx, const TrackedPtr& entry, uint64_t newNonce,
                                         std::map<uint64_t, eth::BigInt>& occupantCaps) {
  entry->IncrementReorderAttempts();
  const auto method = entry->Method();
  const auto tmpl = entry->AuthTemplate();
  if (!method || !tmpl) return rt::New("transaction cannot be resubmitted: missing method or auth");
  const eth::Hash oldHash = entry->CurrentHash();
  const uint64_t oldNonce = entry->Nonce();

  Wei cap = entry->OriginalGasFeeCap();
  if (gasEscalator_) cap = gasEscalator_->CalculateGasFeeCap(ctx, cap, entry->TimeRemaining());
  if (!cap) cap = eth::BigInt(entry->Tx().gasFeeCap);
  eth::BigInt minimum = 0;
  if (auto it = occupantCaps.find(newNonce); it != occupantCaps.end()) minimum = it->second * 115 / 100;
  if (auto it = submittedGasFeeCaps_.find(newNonce); it != submittedGasFeeCaps_.end()) {
    minimum = std::max<eth::BigInt>(minimum, it->second * 115 / 100);
  }
  if (minimum > *cap) {
    logger_->Debug(ctx, "Reorder: escalating gasFeeCap to beat displaced tx", "newNonce", newNonce, "displacedGasFeeCap",
                   occupantCaps.contains(newNonce) ? occupantCaps[newNonce].str() : std::string("<nil>"),
                   "escalatedOriginal", WeiText(cap), "minRequired", minimum.str());
    cap = minimum;
  }
  if (auto err = AssertGasFeeCapsInRange(cap, std::nullopt)) return err;

  eth::TransactOpts opts;
  opts.from = tmpl->from;
  opts.signer = tmpl->signer;
  opts.gasLimit = tmpl->gasLimit;
  opts.noSend = tmpl->noSend;
  opts.nonce = newNonce;
  opts.gasFeeCap = cap;
  opts.gasTipCap = eth::BigInt(0);
  opts.context = ctx;
  auto sent = method(ctx, opts);
  RecordSubmittedGasFeeCapLocked(ctx, newNonce, opts.gasFeeCap);
  if (!sent) return rt::Wrap("failed to create replacement transaction", sent.error());

  occupantCaps[newNonce] = *cap;
  reorderedFrom_[oldHash] = ReorderedEntry{entry, oldNonce};
  entry->UpdateNonce(newNonce);
  entry->UpdateTx(*sent);
  return {};
}

void Manager::CheckReorderedFromLocked(const rt::Context& ctx) {
  const rt::Context pollCtx = pollingctx::WithPollingReceipt(ctx);
  // The old nonce is settled here only when no other entry has moved onto it.
  auto heldByOther = [&](uint64_t nonce, const TrackedPtr& self) {
    return std::any_of(pending_.begin(), pending_.end(),
                       [&](const TrackedPtr& e) { return e != self && e->IsActive() && e->Nonce() == nonce; });
  };
  for (auto it = reorderedFrom_.begin(); it != reorderedFrom_.end();) {
    const auto& [oldHash, rec] = *it;
    if (rec.tracked->IsTerminal()) {
      if (!heldByOther(rec.oldNonce, rec.tracked)) nonces_.ConfirmNonce(rec.oldNonce);
      it = reorderedFrom_.erase(it);
      continue;
    }
    auto receipt = client_.TransactionReceipt(pollCtx, oldHash);
    if (!receipt) {
      ++it;
      continue;
    }
    nonces_.ConfirmNonce(rec.oldNonce);
    const auto currentHash = rec.tracked->CurrentHash();
    const auto currentNonce = rec.tracked->Nonce();
    if (receipt->status == 1) {
      logger_->Info(ctx, "Reordered transaction mined at original hash", "oldHash", oldHash, "currentHash", currentHash,
                    "oldNonce", rec.oldNonce, "currentNonce", currentNonce);
      rec.tracked->SetTerminalState(TxConfirmed, *receipt, {});
      nonces_.ConfirmNonce(currentNonce);
      CloseDoneLocked(ctx, *rec.tracked);
    } else {
      logger_->Warn(ctx, "Reordered transaction reverted at original hash", "oldHash", oldHash, "currentHash", currentHash,
                    "oldNonce", rec.oldNonce, "currentNonce", currentNonce);
    }
    it = reorderedFrom_.erase(it);
  }
}

}  // namespace tw::transact
