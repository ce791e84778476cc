/*
 * Finds a contract's newest transaction that had an effect by walking its accepted or finalized
 * list from the end towards the start. The four public methods differ only in the list they pick
 * and the transaction they exclude, and all of them run Latest. Latest converts the block number
 * once, reads the count, then reads pages and puts their records through HasEffect. The same block
 * goes into every read, so that the indexes taken from the count fit the pages read afterwards.
 */
#include "internal/node/infrastructure/zelkorglue/consensus/provider.hpp"

#include <limits>

namespace tw::zelkorconsensus {

// The reads and texts of one of the two lists.
struct TransactionsProvider::List {
  // Pointers to virtual members, so the call still reaches the override of whichever Contracts
  // object the provider holds.
  rt::Result<eth::U256> (Contracts::*count)(const rt::Context&, const eth::Address&, std::optional<uint64_t>);
  rt::Result<std::vector<ConsensusDataTransactionData>> (Contracts::*page)(const rt::Context&, const eth::Address&,
                                                                           const eth::U256&, const eth::U256&,
                                                                           std::optional<uint64_t>);
  const char* countError;
  const char* pageError;
};

namespace {

// Declared ahead because the public methods use them before their definitions at the end of the
// file.
const TransactionsProvider::List* AcceptedList();
const TransactionsProvider::List* FinalizedList();

// No block number stays empty and is passed on as such. A value above 2^64 - 1 is refused, since
// the cast below would otherwise cut it to a different block.
rt::Result<std::optional<uint64_t>> ToChainBlock(const BlockNumber& blockNumber) {
  if (!blockNumber) return std::optional<uint64_t>{};
  if (*blockNumber > std::numeric_limits<uint64_t>::max()) {
    return rt::Errorf("block number {} out of range", blockNumber->str());
  }
  return std::optional<uint64_t>{static_cast<uint64_t>(*blockNumber)};
}

}  // namespace

std::shared_ptr<TransactionsProvider> NewTransactionsProvider(logging::CtxLoggerPtr logger,
                                                              std::shared_ptr<Contracts> contracts) {
  return std::make_shared<TransactionsProvider>(std::move(logger), std::move(contracts));
}

rt::Result<ConsensusDataTransactionData> TransactionsProvider::GetLatestAcceptedTransactionWithEffect(
    const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber) {
  return Latest(ctx, *AcceptedList(), recipient, blockNumber, eth::Hash{});
}

rt::Result<ConsensusDataTransactionData> TransactionsProvider::GetLatestAcceptedTransactionWithEffectExcluding(
    const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber,
    const eth::Hash& excludeTxID) {
  return Latest(ctx, *AcceptedList(), recipient, blockNumber, excludeTxID);
}

rt::Result<ConsensusDataTransactionData> TransactionsProvider::GetLatestFinalizedTransactionWithEffect(
    const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber) {
  return Latest(ctx, *FinalizedList(), recipient, blockNumber, eth::Hash{});
}

rt::Result<ConsensusDataTransactionData> TransactionsProvider::GetLatestFinalizedTransactionWithEffectExcluding(
    const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber,
    const eth::Hash& excludeTxID) {
  return Latest(ctx, *FinalizedList(), recipient, blockNumber, excludeTxID);
}

// Any failure of the count or a page read ends the walk with that list's error text in front,
// while a failed effect test costs one candidate only.
rt::Result<ConsensusDataTransactionData> TransactionsProvider::Latest(const rt::Context& ctx, const List& list,
                                                                      const eth::Address& recipient,
                                                                      const BlockNumber& blockNumber,
                                                                      const eth::Hash& excludeTxID) {
  auto block = ToChainBlock(blockNumber);
  if (!block) return block.error();
  auto count = ((*contracts_).*list.count)(ctx, recipient, *block);
  if (!count) return rt::Wrap(list.countError, count.error());
  // An empty list gives the zero record without a page read.
  if (*count == 0) return ConsensusDataTransactionData{};

  // Pages of kPageSize from the end of the list backwards; the last one holds the remainder.
  const eth::U256 size = kPageSize;
  // One past the last index still to be examined.
  eth::U256 end = *count;
  while (end > 0) {
    // Checked before each page, so a cancelled context stops a long walk between reads.
    if (auto err = ctx.Err()) return err;
    Page page;
    // Clamped at 0 because the unsigned subtraction would wrap. A count of 12 gives start 2 size
    // 10, then start 0 size 2.
    page.StartIndex = end > size ? end - size : eth::U256{0};
    page.Size = end - page.StartIndex;
    auto txs = ((*contracts_).*list.page)(ctx, recipient, page.StartIndex, page.Size, *block);
    if (!txs) return rt::Wrap(list.pageError, txs.error());
    // A page comes in list order with the newest record last, hence the reverse iteration.
    for (auto it = txs->rbegin(); it != txs->rend(); ++it) {
      // An all-zero excludeTxID switches the comparison off.
      if (!excludeTxID.IsZero() && it->TxId == excludeTxID) continue;
      auto effect = HasEffect(ctx, *it, *block);
      if (!effect) {
        logger_->Debug(ctx, "failed to check if transaction has effect", "tx_id", it->TxId.Hex(), "error",
                       effect.error());
        continue;
      }
      if (*effect) return *it;
    }
    // The next window ends where this one began, so no index is read twice and the loop must reach
    // 0.
    end = page.StartIndex;
  }
  return ConsensusDataTransactionData{};
}

// The two tests on the record itself come first, so the chain read is spent only on candidates
// that pass them.
rt::Result<bool> TransactionsProvider::HasEffect(const rt::Context& ctx, const ConsensusDataTransactionData& tx,
                                                 std::optional<uint64_t> blockNumber) {
  if (tx.TxExecutionHash.IsZero()) return false;
  if (tx.LastRound.Result != static_cast<uint8_t>(types::TxResult::MajorityAgree)) return false;
  auto data = contracts_->GetAllData(ctx, dbcommon::TxID::FromBytes(tx.TxId.bytes), blockNumber, {});
  if (!data) return rt::Wrap("failed to get transaction data", data.error());
  // The vote code of a successful run's receipt.
  return data->TxExecutionResult == 1;
}

namespace {

// A function-local static, so the pointer stays valid for the rest of the program.
const TransactionsProvider::List* AcceptedList() {
  static const TransactionsProvider::List list{&Contracts::GetLatestAcceptedTxCount,
                                               &Contracts::GetLatestAcceptedTransactions,
                                               "failed to get latest accepted tx count",
                                               "failed to get latest accepted transactions"};
  return &list;
}

const TransactionsProvider::List* FinalizedList() {
  static const TransactionsProvider::List list{&Contracts::GetLatestFinalizedTxCount,
                                               &Contracts::GetLatestFinalizedTransactions,
                                               "failed to get latest finalized tx count",
                                               "failed to get latest finalized transactions"};
  return &list;
}

}  // namespace

}  // namespace tw::zelkorconsensus
