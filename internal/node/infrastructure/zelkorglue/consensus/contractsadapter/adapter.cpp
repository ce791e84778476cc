/*
 * Forwards the five reads of the provider's Contracts interface to the full contract client,
 * passing arguments, results and errors through unchanged. Two types share one name here: plain
 * Contracts is the abstract interface of this namespace, while contracts::Contracts is the client
 * being wrapped. AdaptContracts is the one way in from outside, since the adapter class sits in an
 * unnamed namespace.
 */
#include "internal/node/infrastructure/zelkorglue/consensus/contractsadapter/adapter.hpp"

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"

namespace tw::zelkorconsensus {
namespace {

// Holds no state besides the client pointer, so it adds no caching, locking or error text of its
// own.
class ContractsAdapter final : public Contracts {
 public:
  // The client must not be null, because each read dereferences it.
  explicit ContractsAdapter(std::shared_ptr<contracts::Contracts> client) : client_(std::move(client)) {}

  rt::Result<contracts::TransactionData> GetAllData(const rt::Context& ctx, const dbcommon::TxID& txID,
                                                    std::optional<uint64_t> blockNumber,
                                                    const std::vector<types::TxStatus>& txStatuses) override {
    return client_->GetAllData(ctx, txID, blockNumber, txStatuses);
  }
  rt::Result<std::vector<ConsensusDataTransactionData>> GetLatestAcceptedTransactions(
      const rt::Context& ctx, const eth::Address& recipient, const eth::U256& startIndex, const eth::U256& pageSize,
      std::optional<uint64_t> blockNumber) override {
    return client_->GetLatestAcceptedTransactions(ctx, recipient, startIndex, pageSize, blockNumber);
  }
  rt::Result<eth::U256> GetLatestAcceptedTxCount(const rt::Context& ctx, const eth::Address& recipient,
                                                 std::optional<uint64_t> blockNumber) override {
    return client_->GetLatestAcceptedTxCount(ctx, recipient, blockNumber);
  }
  rt::Result<std::vector<ConsensusDataTransactionData>> GetLatestFinalizedTransactions(
      const rt::Context& ctx, const eth::Address& recipient, const eth::U256& startIndex, const eth::U256& pageSize,
      std::optional<uint64_t> blockNumber) override {
    return client_->GetLatestFinalizedTransactions(ctx, recipient, startIndex, pageSize, blockNumber);
  }
  rt::Result<eth::U256> GetLatestFinalizedTxCount(const rt::Context& ctx, const eth::Address& recipient,
                                                  std::optional<uint64_t> blockNumber) override {
    return client_->GetLatestFinalizedTxCount(ctx, recipient, blockNumber);
  }

 private:
  std::shared_ptr<contracts::Contracts> client_;
};

}  // namespace

// The returned pointer shares ownership of the client, which therefore lives at least as long as
// the adapter.
std::shared_ptr<Contracts> AdaptContracts(std::shared_ptr<contracts::Contracts> client) {
  return std::make_shared<ContractsAdapter>(std::move(client));
}

}  // namespace tw::zelkorconsensus
