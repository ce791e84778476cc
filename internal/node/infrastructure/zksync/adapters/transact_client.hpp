#pragma once

// The chain client as the transaction manager's Client: its answers converted to the manager's
// records, and every JSON-RPC error answered by the chain made readable by code (ErrorCoder).

#include <memory>

#include "internal/node/infrastructure/transact/client.hpp"
#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/node/infrastructure/zksync/interfaces.hpp"

namespace tw::zksync {

class TransactClient final : public transact::Client {
 public:
  explicit TransactClient(std::shared_ptr<ZkSynClient> client) : client_(std::move(client)) {}

  rt::Result<uint64_t> NonceAt(const rt::Context& ctx, const eth::Address& account) override;
  rt::Result<uint64_t> PendingNonceAt(const rt::Context& ctx, const eth::Address& account) override;
  rt::Result<eth::BigInt> BalanceAt(const rt::Context& ctx, const eth::Address& account, std::optional<uint64_t> block) override;
  rt::Result<std::string> CallContext(const rt::Context& ctx, std::string_view method, std::string params) override;
  rt::Error SendTransaction(const rt::Context& ctx, const eth::Transaction& tx) override;
  rt::Result<eth::BigInt> SuggestGasPrice(const rt::Context& ctx) override;
  rt::Result<transact::TxLookup> TransactionByHash(const rt::Context& ctx, const eth::Hash& hash) override;
  rt::Result<transact::Receipt> TransactionReceipt(const rt::Context& ctx, const eth::Hash& hash) override;

 private:
  std::shared_ptr<ZkSynClient> client_;
};

// A chain error readable by the manager's classifiers: when err holds a JSON-RPC error answer,
// the same text with that answer's code and data (data as its JSON string, or raw JSON);
// the original error stays reachable below it. Any other error is returned as it is.
rt::Error WithRpcCode(rt::Error err);

// The manager's view of a chain transaction record. A legacy or access-list transaction's
// gas price also stands as both fee caps, as the manager compares fee caps only.
eth::Transaction ToTransaction(const ethrpc::Transaction& tx);

}  // namespace tw::zksync
