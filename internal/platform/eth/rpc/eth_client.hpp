/*
 * Declares a thin client that holds a shared Caller and adds types on top of it. The typed methods
 * encode arguments, call and decode, while CallContext and BatchCallContext hand raw JSON through
 * for methods without a typed form. All of them are const and hold no state beyond the Caller, so
 * whether calls may run at the same time depends on that Caller.
 */
#pragma once

// Typed Ethereum JSON-RPC calls over any Caller (HTTP or WebSocket): the standard encoding of
// arguments, quantities as "0x" hex, an absent block number as "latest".

#include <memory>

#include "internal/platform/eth/rpc/client.hpp"
#include "internal/platform/eth/rpc/types.hpp"

namespace tw::ethrpc {

class EthClient {
 public:
  // The caller must not be null, since the calls dereference it without a check.
  explicit EthClient(std::shared_ptr<Caller> caller) : caller_(std::move(caller)) {}

  // The reference is valid only while this client lives; copy the pointer to keep the Caller
  // longer.
  const std::shared_ptr<Caller>& RPC() const { return caller_; }
  // The raw call; the result is left as JSON text.
  rt::Result<std::string> CallContext(const rt::Context& ctx, std::string_view method, const std::vector<std::string>& params) const {
    // Params must be JSON text, so strings need their quotes. A null result is not turned into
    // ErrNotFound here.
    return caller_->CallRaw(ctx, method, params);
  }
  rt::Error BatchCallContext(const rt::Context& ctx, std::vector<BatchElem>& batch) const {
    // Each element has an error of its own, to be checked besides the returned one.
    return caller_->BatchCall(ctx, batch);
  }

  rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) const;
  rt::Result<BigInt> ChainID(const rt::Context& ctx) const;
  // A reply starting with "0x" is accepted as well.
  rt::Result<BigInt> NetworkID(const rt::Context& ctx) const;  // net_version, a decimal text
  rt::Result<Bytes> CallContract(const rt::Context& ctx, const CallMsg& msg, const ethrpc::BlockNumber& block) const;
  rt::Result<Bytes> CodeAt(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) const;
  rt::Result<Bytes> PendingCodeAt(const rt::Context& ctx, const Address& account) const;
  rt::Result<BigInt> BalanceAt(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) const;
  rt::Result<uint64_t> NonceAt(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) const;
  rt::Result<uint64_t> PendingNonceAt(const rt::Context& ctx, const Address& account) const;
  rt::Result<Header> HeaderByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) const;
  rt::Result<Block> BlockByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) const;
  rt::Result<uint64_t> EstimateGas(const rt::Context& ctx, const CallMsg& msg) const;
  rt::Result<std::vector<Log>> FilterLogs(const rt::Context& ctx, const FilterQuery& query) const;
  // eth_sendRawTransaction with the signed transaction's raw encoding.
  rt::Error SendRawTransaction(const rt::Context& ctx, std::span<const uint8_t> rawTx) const;
  rt::Result<BigInt> SuggestGasPrice(const rt::Context& ctx) const;
  rt::Result<BigInt> SuggestGasTipCap(const rt::Context& ctx) const;
  struct TxByHash {
    Transaction tx;
    // True when the reply carries no block number.
    bool pending = false;
  };
  rt::Result<TxByHash> TransactionByHash(const rt::Context& ctx, const Hash& hash) const;
  rt::Result<Receipt> TransactionReceipt(const rt::Context& ctx, const Hash& hash) const;
  // Percentiles are sent in the order given, without sorting or range checks.
  rt::Result<FeeHistory> FeeHistoryOf(const rt::Context& ctx, uint64_t blockCount, const ethrpc::BlockNumber& lastBlock,
                                      const std::vector<double>& rewardPercentiles) const;

 private:
  std::shared_ptr<Caller> caller_;
};

}  // namespace tw::ethrpc
