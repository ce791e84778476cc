#pragma once

// The settlement-chain calls the transaction manager makes, and the small records it reads of
// their answers. The chain client implements this interface.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/infrastructure/transact/nonce_manager.hpp"
#include "internal/platform/eth/transaction.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::transact {

struct ReceiptLog {
  eth::Address address;
  std::vector<eth::Hash> topics;
  eth::Bytes data;
};

// What the manager reads of a receipt.
struct Receipt {
  uint64_t status = 0;  // 1: success
  uint64_t blockNumber = 0;
  uint64_t gasUsed = 0;
  std::vector<ReceiptLog> logs;
};

// A transaction as the chain node knows it, and whether it still sits in the pool.
struct TxLookup {
  eth::Transaction tx;
  bool isPending = false;
};

// The part of a call trace that is read (JSON members "type", "input", "output", "error").
struct TraceCallFrame {
  std::string type;
  std::string input;
  std::string output;
  std::string error;
};

class Client : public NonceClient {
 public:
  // The balance in wei at the given block (latest when none).
  virtual rt::Result<eth::BigInt> BalanceAt(const rt::Context& ctx, const eth::Address& account,
                                            std::optional<uint64_t> block) = 0;
  // A raw JSON-RPC call: params is the JSON array of parameters, the result is the JSON text of
  // the answer's "result". A JSON-RPC error comes back as an error carrying its code and data
  // (ErrorCoder).
  virtual rt::Result<std::string> CallContext(const rt::Context& ctx, std::string_view method,
                                              std::string params) = 0;
  // eth_sendRawTransaction; the error's text and code are read by the classifiers.
  virtual rt::Error SendTransaction(const rt::Context& ctx, const eth::Transaction& tx) = 0;
  virtual rt::Result<eth::BigInt> SuggestGasPrice(const rt::Context& ctx) = 0;
  // An error when the chain node does not know the transaction.
  virtual rt::Result<TxLookup> TransactionByHash(const rt::Context& ctx, const eth::Hash& hash) = 0;
  // An error while there is no receipt. Receipt polls carry pollingctx::WithPollingReceipt.
  virtual rt::Result<Receipt> TransactionReceipt(const rt::Context& ctx, const eth::Hash& hash) = 0;
};

// The counter sink of the manager.
class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void IncrementCounter(std::string_view name, const std::map<std::string, std::string>& labels) = 0;
};

}  // namespace tw::transact
