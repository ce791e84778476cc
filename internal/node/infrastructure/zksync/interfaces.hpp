/*
 * Declares pure abstract classes with no data and no code beyond their destructors, so each
 * consumer can depend on only the calls it makes and a test can stand in with a small fake.
 * Several methods are declared again, with the same signature, in views unrelated by inheritance;
 * a class that derives from them satisfies all those declarations with one override. Change such a
 * signature in every view that has it, or the implementer needs two functions, and a change of
 * return type alone cannot be overridden. Failures come back in rt::Result or rt::Error.
 */
#pragma once

// The narrow views of the chain client that its consumers hold. ZkSync implements every one.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/node/infrastructure/rollup/mux.hpp"
#include "internal/platform/eth/rpc/eth_client.hpp"
#include "internal/shared/helpers/rpc/rpc.hpp"

namespace tw::zksync {

using Labels = std::map<std::string, std::string>;
using ethrpc::Address;
using ethrpc::BigInt;
using ethrpc::BlockNumber;
using ethrpc::Bytes;
using ethrpc::Hash;
using LogSubscription = std::shared_ptr<rollup::TypedSubscription>;

// What the contract bindings need of the chain (view calls, transactions, past and live logs).
class ChainBackend {
 public:
  // ZkSynClient gets its virtual destructor from here, so an object may be deleted through either
  // type.
  virtual ~ChainBackend() = default;
  virtual rt::Result<Bytes> CallContract(const rt::Context& ctx, const ethrpc::CallMsg& msg, const ethrpc::BlockNumber& block) = 0;
  virtual rt::Result<Bytes> CodeAt(const rt::Context& ctx, const Address& contract, const ethrpc::BlockNumber& block) = 0;
  virtual rt::Result<ethrpc::Header> HeaderByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) = 0;
  virtual rt::Result<BigInt> SuggestGasTipCap(const rt::Context& ctx) = 0;
  virtual rt::Result<uint64_t> EstimateGas(const rt::Context& ctx, const ethrpc::CallMsg& msg) = 0;
  virtual rt::Result<Bytes> PendingCodeAt(const rt::Context& ctx, const Address& account) = 0;
  virtual rt::Result<uint64_t> PendingNonceAt(const rt::Context& ctx, const Address& account) = 0;
  // eth_sendRawTransaction with the signed transaction's raw encoding.
  virtual rt::Error SendTransaction(const rt::Context& ctx, const Bytes& signedTx) = 0;
  virtual rt::Result<std::vector<ethrpc::Log>> FilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& query) = 0;
  // The logs go to ch, while the returned handle stands for the subscription itself; a caller has
  // to keep track of both.
  virtual rt::Result<LogSubscription> SubscribeFilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& query,
                                                          rt::Chan<ethrpc::Log> ch) = 0;
};

// The consensus-contract client's view (and the backend of its bindings).
class ZkSynClient : public virtual ChainBackend {
 public:
  // The same reading as GetBalance in the views below but as a BigInt. The names differ because an
  // override cannot differ from another in its return type alone.
  virtual rt::Result<BigInt> BalanceAt(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) = 0;
  virtual rt::Result<ethrpc::Block> BlockByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) = 0;
  // Inside this class the method's name hides the alias BlockNumber, which is why block parameters
  // are spelled ethrpc::BlockNumber.
  virtual rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) = 0;
  virtual rt::Result<std::string> CallContext(const rt::Context& ctx, std::string_view method, const std::vector<std::string>& params) = 0;
  virtual rt::Result<BigInt> ChainID(const rt::Context& ctx) = 0;
  virtual rt::Error CheckConnection(const rt::Context& ctx) = 0;
  virtual rt::Result<uint64_t> NonceAt(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) = 0;
  virtual rt::Result<std::shared_ptr<rollup::TypedSubscription>> SubscribeNewHead(const rt::Context& ctx, rt::Chan<ethrpc::Header> ch) = 0;
  virtual rt::Result<BigInt> SuggestGasPrice(const rt::Context& ctx) = 0;
  // The ethrpc:: prefix matters, since this namespace has an EthClient of its own further down.
  virtual rt::Result<ethrpc::EthClient::TxByHash> TransactionByHash(const rt::Context& ctx, const Hash& hash) = 0;
  virtual rt::Result<ethrpc::Receipt> TransactionReceipt(const rt::Context& ctx, const Hash& hash) = 0;
};

// The node query service's view.
class EthClient {
 public:
  virtual ~EthClient() = default;
  virtual rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) = 0;
};

// The relay of "eth_" and "zks_" methods.
class RPCClient {
 public:
  virtual ~RPCClient() = default;
  // The batch is a mutable reference, so an implementation can write into the caller's elements.
  // The one returned error cannot say which element it concerns.
  virtual rt::Error BatchCallContext(const rt::Context& ctx, std::vector<ethrpc::BatchElem>& batch) = 0;
  virtual rt::Result<std::string> CallContext(const rt::Context& ctx, std::string_view method, const std::vector<std::string>& params) = 0;
};

// The ops balance endpoint's view.
class Balance {
 public:
  virtual ~Balance() = default;
  virtual rt::Result<eth::U256> GetBalance(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) = 0;
};

// The contract VM's view: a run's read-only chain calls and balance reads.
class VMChain {
 public:
  virtual ~VMChain() = default;
  virtual rt::Result<Bytes> CallContract(const rt::Context& ctx, const ethrpc::CallMsg& msg, const ethrpc::BlockNumber& block) = 0;
  virtual rt::Result<eth::U256> GetBalance(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) = 0;
};

// Declares the same CheckConnection as ZkSynClient and WSSClient, so all three share one override
// and one meaning of "connected".
class ZkSyncConnectivityChecker {
 public:
  virtual ~ZkSyncConnectivityChecker() = default;
  virtual rt::Error CheckConnection(const rt::Context& ctx) = 0;
};

// Pairs the two nonce readings so they can be compared. With NonceAt giving 7 at the latest block
// and PendingNonceAt giving 9, two transactions of the account are still waiting to be mined.
class ChainNonceProber {
 public:
  virtual ~ChainNonceProber() = default;
  virtual rt::Result<uint64_t> NonceAt(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) = 0;
  virtual rt::Result<uint64_t> PendingNonceAt(const rt::Context& ctx, const Address& account) = 0;
};

// The keep-alive watchdog's view.
class WSSClient {
 public:
  virtual ~WSSClient() = default;
  virtual rt::Error CheckConnection(const rt::Context& ctx) = 0;
};

}  // namespace tw::zksync
