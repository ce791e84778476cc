/*
 * Holds the consensus engine's live transactions in a mutex-guarded map from id to shared entity.
 * Chain data enters through acquireTransaction, which builds or refreshes an entity inside one
 * locked table step; lookups hand out the same shared pointer, so holders see later updates.
 * deleteTransaction winds an entity down before its entry goes. Separately, chain data is turned
 * into run input whose limit is cut to the time left.
 */
#include "internal/node/infrastructure/consensus/consensus.hpp"

namespace tw::consensus {

std::optional<std::shared_ptr<entities::Transaction>> TransactionTable::Get(const TxID& id) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void TransactionTable::Set(const TxID& id, std::shared_ptr<entities::Transaction> tx) {
  std::lock_guard lock(mu_);
  items_[id] = std::move(tx);
}

rt::Error TransactionTable::Delete(const TxID& id) {
  std::lock_guard lock(mu_);
  if (items_.erase(id) == 0) return ErrKeyNotFound;
  return {};
}

// fn runs with mu_ held, so lookup, change and store form one step and other table calls wait
// until it returns. It gets null for an unknown id. An error or a null success leaves the map as
// it was; a non-null result is stored under id.
rt::Result<std::shared_ptr<entities::Transaction>> TransactionTable::Acquire(
    const TxID& id,
    const std::function<rt::Result<std::shared_ptr<entities::Transaction>>(std::shared_ptr<entities::Transaction>)>& fn) {
  std::lock_guard lock(mu_);
  // Uses find, not operator[], so that an unknown id leaves no null entry behind when fn fails.
  auto it = items_.find(id);
  auto got = fn(it == items_.end() ? nullptr : it->second);
  if (got && *got) items_[id] = *got;
  return got;
}

size_t TransactionTable::Len() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

rt::Result<std::shared_ptr<entities::Transaction>> Consensus::acquireTransaction(
    const rt::Context& ctx, const contracts::TransactionData& data, const std::vector<entities::UpdateFunc>& updates) {
  const TxID id = TxID::FromBytes(data.Id.bytes);
  // One step per id under the table's lock: concurrent acquires share one entity, and a
  // failed first acquire leaves none behind.
  std::shared_ptr<entities::Transaction> kept;
  auto result = txs_->Acquire(id, [&](std::shared_ptr<entities::Transaction> tx)
                                      -> rt::Result<std::shared_ptr<entities::Transaction>> {
    const bool created = tx == nullptr;
    if (created) {
      auto made = entities::NewTransaction(id);
      if (!made) return rt::Join(made.error(), rt::Error(ErrNewTx));
      tx = *made;
    }
    // The caller's updates go first because they can refuse the data, as a block number older than
    // the entity's does; status and the other fields then stay untouched.
    if (auto err = tx->Update(updates)) {
      logger_->Warn(ctx, "Skipping transaction update with", "error", err);
      kept = tx;  // handed back as it stands, not stored
      return std::shared_ptr<entities::Transaction>();
    }
    if (auto err = tx->Update({entities::UpdateStatus(static_cast<TxStatus>(data.Status)),
                               entities::UpdateRandomSeed(data.RandomSeed), entities::UpdateTimestamps(data.Timestamps),
                               entities::UpdateRecipient(data.Recipient)})) {
      return rt::Wrap("update transaction", err);
    }
    logger_->Debug(ctx, "Transaction acquired", "txID", id.String(), "sourceBlock", data.BlockNumber.value_or(0),
                   "status", types::String(tx->Status()), "createdAt", tx->CreatedAtAt().str(), "pendingAt",
                   tx->PendingAt().str(), "activatedAt", tx->ActivatedAt().str(), "proposedAt", tx->ProposedAt().str(),
                   "committedAt", tx->CommittedAt().str(), "activatingSlot", tx->ActivatingSlot(), "recipient",
                   tx->Recipient().Hex());
    return tx;
  });
  if (!result) return result.error();
  // A null success comes from the skipped update alone, and kept was set on that path.
  if (!*result) return kept;
  return result;
}

rt::Result<std::shared_ptr<entities::Transaction>> Consensus::getTransaction(const TxID& id) const {
  auto tx = txs_->Get(id);
  if (!tx) return rt::Wrap("from cache", ErrTxNotFound);
  return *tx;
}

// Cancels and finalizes before removing the entry, so holders of the shared entity learn that it
// is over. The table lock is not held between lookup and removal: if another caller removes the id
// meanwhile, Delete reports ErrKeyNotFound.
rt::Error Consensus::deleteTransaction(const TxID& id) {
  auto tx = getTransaction(id);
  if (!tx) return tx.error();
  (*tx)->CancelProcessing();
  (*tx)->Finalize();
  if (auto err = txs_->Delete(id)) return rt::Wrap("delete transaction from cache", err);
  return {};
}

rt::Result<entities::ZelkorTxData> Consensus::zelkorTxData(const rt::Context& ctx,
                                                           const contracts::TransactionData& data, bool isLeader) {
  auto run = entities::ZelkorTxDataFrom(data, !isLeader);
  if (!run) {
    logger_->Error(ctx, "zelkorTxData: txData invalid", "error", run.error(), "txData", TxID::FromBytes(data.Id.bytes).String());
    return rt::Wrap("zelkorTxDataFrom", run.error());
  }
  if (auto deadline = ctx.Deadline()) {
    // Deadline() is in real steady time, whatever clock set it.
    const auto remaining = (*deadline - chainSubmitBuffer_) - rt::RealClock().Now();
    // With 40 s to the deadline and a 30 s buffer the limit is cut to at most 10000 ms. With 20 s
    // left the difference is -10 s and the limit stays as it was.
    if (remaining > Duration::zero()) {
      run->GasLimit = run->GasLimit.Min(std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count());
    }
  }
  return run;
}

}  // namespace tw::consensus
