/*
 * Declares the adapter through which generated contract bindings reach the chain, together with
 * the record conversions it relies on. The adapter holds nothing but a shared client, so each call
 * stands alone and no order between calls is required. An optional block height selects the state
 * to read, and leaving it empty passes no height to the client. The conversions are free
 * functions, so they can be used without a client or a connection.
 */
#pragma once

// The chain client in the three roles of the contract bindings (view calls, transactions, log
// queries): each operation is the chain client's own, with the bindings' records converted.

#include <memory>

#include "internal/node/infrastructure/consensus/bindings/bind/backend.hpp"
#include "internal/node/infrastructure/zksync/interfaces.hpp"

namespace tw::zksync {

// One object can fill all the roles a binding asks for, so the same pointer may be given as
// caller, transactor and filterer.
class BindBackend final : public bind::ChainBackend {
 public:
  explicit BindBackend(std::shared_ptr<ZkSynClient> client) : client_(std::move(client)) {}

  rt::Result<eth::Bytes> CallContract(const rt::Context& ctx, const bind::CallMsg& msg,
                                      std::optional<uint64_t> block) override;
  rt::Result<eth::Bytes> CodeAt(const rt::Context& ctx, const eth::Address& account, std::optional<uint64_t> block) override;

  rt::Result<bind::Header> HeaderByNumber(const rt::Context& ctx, std::optional<uint64_t> block) override;
  rt::Result<eth::Bytes> PendingCodeAt(const rt::Context& ctx, const eth::Address& account) override;
  rt::Result<uint64_t> PendingNonceAt(const rt::Context& ctx, const eth::Address& account) override;
  rt::Result<eth::U256> SuggestGasPrice(const rt::Context& ctx) override;
  rt::Result<eth::U256> SuggestGasTipCap(const rt::Context& ctx) override;
  rt::Result<uint64_t> EstimateGas(const rt::Context& ctx, const bind::CallMsg& msg) override;
  rt::Error SendTransaction(const rt::Context& ctx, const bind::SignedTx& tx) override;

  rt::Result<std::vector<bind::RawLog>> FilterLogs(const rt::Context& ctx, const bind::FilterQuery& query) override;
  rt::Result<std::shared_ptr<bind::Subscription>> SubscribeFilterLogs(const rt::Context& ctx, const bind::FilterQuery& query,
                                                                      rt::Chan<bind::RawLog> sink) override;

 private:
  // Shared, so the client object lives at least as long as the adapter. The methods dereference it
  // without a check, so it must not be null.
  std::shared_ptr<ZkSynClient> client_;
};

// Record conversions (exposed for tests).
ethrpc::CallMsg ToRpcCall(const bind::CallMsg& msg);
ethrpc::FilterQuery ToRpcFilter(const bind::FilterQuery& query);
// Fails when the transaction index or the log index needs more than 32 bits.
rt::Result<bind::RawLog> ToRawLog(const ethrpc::Log& log);
rt::Result<bind::Header> ToBindHeader(const ethrpc::Header& header);

}  // namespace tw::zksync
