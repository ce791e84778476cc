#pragma once

// The newest transaction with an effect on a contract, as seen at a settlement block: the
// storage version a run reads when it asks for a contract's accepted or finalized state.
// TransactionsProvider answers from the consensus-data contract, walking the contract's list of
// accepted (or finalized) transactions newest first.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/node/infrastructure/consensus/bindings/consensusdata/consensusdata.hpp"
#include "internal/node/infrastructure/consensus/contracts/transaction_data.hpp"
#include "internal/node/infrastructure/consensus/types/types.hpp"
#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::zelkorconsensus {

using ConsensusDataTransactionData = consensusdata::ConsensusDataTransactionData;
using BlockNumber = std::optional<eth::U256>;

// The contract client's reads the provider needs.
class Contracts {
 public:
  virtual ~Contracts() = default;
  virtual rt::Result<contracts::TransactionData> GetAllData(const rt::Context& ctx, const dbcommon::TxID& txID,
                                                            std::optional<uint64_t> blockNumber,
                                                            const std::vector<types::TxStatus>& txStatuses) = 0;
  virtual rt::Result<std::vector<ConsensusDataTransactionData>> GetLatestAcceptedTransactions(
      const rt::Context& ctx, const eth::Address& recipient, const eth::U256& startIndex, const eth::U256& pageSize,
      std::optional<uint64_t> blockNumber) = 0;
  virtual rt::Result<eth::U256> GetLatestAcceptedTxCount(const rt::Context& ctx, const eth::Address& recipient,
                                                         std::optional<uint64_t> blockNumber) = 0;
  virtual rt::Result<std::vector<ConsensusDataTransactionData>> GetLatestFinalizedTransactions(
      const rt::Context& ctx, const eth::Address& recipient, const eth::U256& startIndex, const eth::U256& pageSize,
      std::optional<uint64_t> blockNumber) = 0;
  virtual rt::Result<eth::U256> GetLatestFinalizedTxCount(const rt::Context& ctx, const eth::Address& recipient,
                                                          std::optional<uint64_t> blockNumber) = 0;
};

// The newest accepted (finalized) transaction of a contract that had an effect, as seen at a
// settlement block. A record with an all-zero TxId means there is none: the contract has no
// state yet. The Excluding forms pass over the given transaction (all zeros: over nothing).
class TransactionProvider {
 public:
  virtual ~TransactionProvider() = default;
  virtual rt::Result<ConsensusDataTransactionData> GetLatestAcceptedTransactionWithEffect(
      const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber) = 0;
  virtual rt::Result<ConsensusDataTransactionData> GetLatestAcceptedTransactionWithEffectExcluding(
      const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber,
      const eth::Hash& excludeTxID) = 0;
  virtual rt::Result<ConsensusDataTransactionData> GetLatestFinalizedTransactionWithEffect(
      const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber) = 0;
  virtual rt::Result<ConsensusDataTransactionData> GetLatestFinalizedTransactionWithEffectExcluding(
      const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber,
      const eth::Hash& excludeTxID) = 0;
};

// One window of indexes into a contract's transaction list.
struct Page {
  eth::U256 StartIndex = 0;
  eth::U256 Size = 0;
};

inline constexpr uint64_t kPageSize = 10;

class TransactionsProvider final : public TransactionProvider {
 public:
  TransactionsProvider(logging::CtxLoggerPtr logger, std::shared_ptr<Contracts> contracts)
      : logger_(std::move(logger)), contracts_(std::move(contracts)) {}

  rt::Result<ConsensusDataTransactionData> GetLatestAcceptedTransactionWithEffect(
      const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber) override;
  rt::Result<ConsensusDataTransactionData> GetLatestAcceptedTransactionWithEffectExcluding(
      const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber,
      const eth::Hash& excludeTxID) override;
  rt::Result<ConsensusDataTransactionData> GetLatestFinalizedTransactionWithEffect(
      const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber) override;
  rt::Result<ConsensusDataTransactionData> GetLatestFinalizedTransactionWithEffectExcluding(
      const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber,
      const eth::Hash& excludeTxID) override;

  // The reads and texts of the accepted or the finalized list.
  struct List;

 private:
  rt::Result<ConsensusDataTransactionData> Latest(const rt::Context& ctx, const List& list,
                                                  const eth::Address& recipient, const BlockNumber& blockNumber,
                                                  const eth::Hash& excludeTxID);
  rt::Result<bool> HasEffect(const rt::Context& ctx, const ConsensusDataTransactionData& tx,
                             std::optional<uint64_t> blockNumber);

  logging::CtxLoggerPtr logger_;
  std::shared_ptr<Contracts> contracts_;
};

std::shared_ptr<TransactionsProvider> NewTransactionsProvider(logging::CtxLoggerPtr logger,
                                                              std::shared_ptr<Contracts> contracts);

}  // namespace tw::zelkorconsensus
