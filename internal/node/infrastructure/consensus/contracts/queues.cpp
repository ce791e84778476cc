// Queue, unfinished-transaction and tribunal reads.

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"

namespace tw::contracts {
// Answers questions about transaction queues, unfinished transactions and tribunals by reading
// contracts through Call, which runs the lambda with the context the read must use. Reads of a
// recipient's queue take their options from HeadBlockOpts, while reads by epoch pass plain
// CallOpts holding just the context. Transaction ids are converted between TxID and the bindings'
// hash type at this boundary, byte for byte.
rt::Result<bool> Contracts::IsAtPendingQueueHead(const rt::Context& ctx, const eth::Address& recipient, const TxID& txID) {
  return Call<bool>(ctx, [&](const rt::Context& c) -> rt::Result<bool> {
    auto head = queues_->GetPendingHeadTxId(HeadBlockOpts(c), recipient);
    if (!head) return rt::Wrap("get pending head tx id", head.error());
    // The comparison is done here on the raw bytes, whereas the finalized variant below lets the
    // contract decide.
    return head->bytes == txID.bytes;
  });
}

rt::Result<bool> Contracts::IsAtFinalizedQueueHead(const rt::Context& ctx, const eth::Address& recipient,
                                                   const TxID& txID) {
  return Call<bool>(ctx, [&](const rt::Context& c) -> rt::Result<bool> {
    auto r = queues_->IsAtFinalizedQueueHead(HeadBlockOpts(c), recipient, ToHash(txID));
    if (!r) return rt::Wrap("is at finalized queue head", r.error());
    return r;
  });
}

rt::Result<TxID> Contracts::GetFinalizedHeadTxId(const rt::Context& ctx, const eth::Address& recipient) {
  return Call<TxID>(ctx, [&](const rt::Context& c) -> rt::Result<TxID> {
    auto r = queues_->GetFinalizedHeadTxId(HeadBlockOpts(c), recipient);
    if (!r) return rt::Wrap("get finalized head tx id", r.error());
    return TxID::FromBytes(r->bytes);
  });
}

// Passes the binding's result straight to Call, so no phrase is added to an error at this point.
rt::Result<eth::U256> Contracts::GetNumOfUnfinishedTransactions(const rt::Context& ctx, const eth::U256& epoch) {
  return Call<eth::U256>(ctx, [&](const rt::Context& c) {
    return transactionManager_->GetNumOfUnfinishedTransactions(CallOpts{.context = c}, epoch);
  });
}

rt::Result<std::vector<TxID>> Contracts::GetUnfinishedTransactions(const rt::Context& ctx, const eth::U256& epoch) {
  return Call<std::vector<TxID>>(ctx, [&](const rt::Context& c) -> rt::Result<std::vector<TxID>> {
    auto r = transactionManager_->GetUnfinishedTransactions(CallOpts{.context = c}, epoch);
    if (!r) return rt::Wrap("get unfinished transactions", r.error());
    std::vector<TxID> out;
    out.reserve(r->size());
    // Keeps the contract's order and duplicates; an empty answer gives an empty vector, not an
    // error.
    for (const auto& h : *r) out.push_back(TxID::FromBytes(h.bytes));
    return out;
  });
}

rt::Result<bool> Contracts::GetHasPendingTribunals(const rt::Context& ctx, const eth::U256& epoch) {
  return Call<bool>(ctx, [&](const rt::Context& c) {
    return tribunalAppealCaller_->HasPendingTribunals(CallOpts{.context = c}, epoch);
  });
}

}  // namespace tw::contracts
