#pragma once

// What a contract binding needs of the settlement-chain client, in three roles: view calls,
// transactions and log queries. The chain client implements ChainBackend; a binding half
// takes the one role it uses.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/rt/chan.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::bind {

// A call or gas-estimate request.
struct CallMsg {
  eth::Address from{};
  std::optional<eth::Address> to{};  // absent: contract creation
  uint64_t gas = 0;
  std::optional<eth::U256> gasPrice{};
  std::optional<eth::U256> gasFeeCap{};
  std::optional<eth::U256> gasTipCap{};
  std::optional<eth::U256> value{};
  eth::Bytes data{};
};

// The fields of a block header that the bindings read.
struct Header {
  uint64_t number = 0;
  uint64_t time = 0;
  uint64_t gasLimit = 0;
  std::optional<eth::U256> baseFee{};  // absent before the London fork
};

// An eth_getLogs / logs-subscription filter.
struct FilterQuery {
  std::optional<eth::Hash> blockHash{};
  std::optional<uint64_t> fromBlock{};
  std::optional<uint64_t> toBlock{};  // absent: latest
  std::vector<eth::Address> addresses{};
  // One list of alternatives per topic position; an empty list matches anything.
  std::vector<std::vector<eth::Hash>> topics{};
};

// A contract log as the chain reports it.
struct RawLog {
  eth::Address address{};
  std::vector<eth::Hash> topics{};
  eth::Bytes data{};
  uint64_t blockNumber = 0;
  eth::Hash txHash{};
  uint32_t txIndex = 0;
  eth::Hash blockHash{};
  uint32_t index = 0;
  bool removed = false;

  bool operator==(const RawLog&) const = default;
};

struct AccessTuple {
  eth::Address address{};
  std::vector<eth::Hash> storageKeys{};
};

// An unsigned dynamic-fee (type 2) transaction. The chain id is the signer's.
struct DynamicFeeTx {
  uint64_t nonce = 0;
  eth::U256 gasTipCap{};
  eth::U256 gasFeeCap{};
  uint64_t gas = 0;
  std::optional<eth::Address> to{};
  eth::U256 value{};
  eth::Bytes data{};
  std::vector<AccessTuple> accessList{};
};

// A signed transaction: what was signed, its network encoding (the bytes that
// eth_sendRawTransaction carries: 0x02 followed by the RLP of the signed fields) and its hash.
struct SignedTx {
  DynamicFeeTx tx{};
  eth::Address from{};
  eth::Bytes raw{};
  eth::Hash hash{};
};

// Signs tx for the sender; fails when it cannot sign for that address.
using SignerFn = std::function<rt::Result<SignedTx>(const eth::Address& from, const DynamicFeeTx& tx)>;

// A live feed: an error queue that yields at most one error and is then closed, and
// Unsubscribe, which ends the feed (and closes the error queue) and may be called more than once.
class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual rt::Chan<rt::Error> Err() const = 0;
  virtual void Unsubscribe() = 0;
};

class ContractCaller {
 public:
  virtual ~ContractCaller() = default;
  // eth_call at the block (absent: latest).
  virtual rt::Result<eth::Bytes> CallContract(const rt::Context& ctx, const CallMsg& msg,
                                              std::optional<uint64_t> block) = 0;
  virtual rt::Result<eth::Bytes> CodeAt(const rt::Context& ctx, const eth::Address& account,
                                        std::optional<uint64_t> block) = 0;
};

class ContractTransactor {
 public:
  virtual ~ContractTransactor() = default;
  virtual rt::Result<Header> HeaderByNumber(const rt::Context& ctx, std::optional<uint64_t> block) = 0;
  virtual rt::Result<eth::Bytes> PendingCodeAt(const rt::Context& ctx, const eth::Address& account) = 0;
  virtual rt::Result<uint64_t> PendingNonceAt(const rt::Context& ctx, const eth::Address& account) = 0;
  virtual rt::Result<eth::U256> SuggestGasPrice(const rt::Context& ctx) = 0;
  virtual rt::Result<eth::U256> SuggestGasTipCap(const rt::Context& ctx) = 0;
  virtual rt::Result<uint64_t> EstimateGas(const rt::Context& ctx, const CallMsg& msg) = 0;
  virtual rt::Error SendTransaction(const rt::Context& ctx, const SignedTx& tx) = 0;
};

class ContractFilterer {
 public:
  virtual ~ContractFilterer() = default;
  virtual rt::Result<std::vector<RawLog>> FilterLogs(const rt::Context& ctx, const FilterQuery& query) = 0;
  // Delivers matching logs into sink (waiting while it is full) until unsubscribed.
  virtual rt::Result<std::shared_ptr<Subscription>> SubscribeFilterLogs(const rt::Context& ctx,
                                                                        const FilterQuery& query,
                                                                        rt::Chan<RawLog> sink) = 0;
};

// The chain client in all three roles.
class ChainBackend : public ContractCaller, public ContractTransactor, public ContractFilterer {};

}  // namespace tw::bind
