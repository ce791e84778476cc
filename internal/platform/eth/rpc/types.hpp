#pragma once

// Records of settlement-chain replies (headers, blocks, transactions, receipts, logs, fee
// history) and of call and filter arguments, with their JSON forms. Decoders accept members
// they do not know (zkSync adds several) and reject malformed replies with an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::ethrpc {

using eth::Address;
using eth::BigInt;
using eth::Bytes;
using eth::Hash;
using eth::U256;

inline const rt::Sentinel ErrInvalidReply{"invalid chain reply"};

// A block number argument: none means the latest block; negative numbers are block tags.
using BlockNumber = std::optional<BigInt>;
inline const BigInt kPendingBlock = -1;
inline const BigInt kLatestBlock = -2;
inline const BigInt kFinalizedBlock = -3;
inline const BigInt kSafeBlock = -4;

// The block argument for a block number that may be absent (the latest block).
inline BlockNumber BlockAt(std::optional<uint64_t> block) {
  if (!block) return std::nullopt;
  return BigInt(*block);
}

// "latest" for none, "0x…" for zero or more, the tag for -1 to -4, "invalid" for any other
// negative number within 64 bits, "latest" for a negative number beyond 64 bits.
std::string ToBlockNumArg(const BlockNumber& number);

struct Header {
  Hash hash;  // as the chain reports it
  Hash parentHash;
  Hash uncleHash;
  Address coinbase;
  Hash root;
  Hash txHash;
  Hash receiptHash;
  Bytes bloom;
  U256 difficulty = 0;
  std::optional<uint64_t> number;
  uint64_t gasLimit = 0;
  uint64_t gasUsed = 0;
  uint64_t time = 0;
  Bytes extra;
  Hash mixDigest;
  Bytes nonce;
  std::optional<U256> baseFee;
  std::optional<Hash> withdrawalsHash;
  std::optional<uint64_t> blobGasUsed;
  std::optional<uint64_t> excessBlobGas;
  std::optional<Hash> parentBeaconRoot;
};

struct AccessTuple {
  Address address;
  std::vector<Hash> storageKeys;
};

struct Transaction {
  Hash hash;
  uint64_t type = 0;
  std::optional<U256> chainId;
  uint64_t nonce = 0;
  std::optional<U256> gasPrice;
  std::optional<U256> gasFeeCap;  // maxFeePerGas
  std::optional<U256> gasTipCap;  // maxPriorityFeePerGas
  uint64_t gas = 0;
  std::optional<Address> to;
  U256 value = 0;
  Bytes input;
  std::vector<AccessTuple> accessList;
  std::optional<Address> from;
  std::optional<Hash> blockHash;
  std::optional<uint64_t> blockNumber;  // none while pending
  std::optional<uint64_t> transactionIndex;
  U256 v = 0;
  U256 r = 0;
  U256 s = 0;
};

struct Block {
  Header header;
  std::vector<Transaction> transactions;
  std::vector<Hash> uncles;
};

struct Log {
  Address address;
  std::vector<Hash> topics;
  Bytes data;
  uint64_t blockNumber = 0;
  Hash txHash;
  uint64_t txIndex = 0;
  Hash blockHash;
  uint64_t index = 0;
  bool removed = false;
};

struct Receipt {
  uint64_t type = 0;
  Bytes postState;
  uint64_t status = 0;
  uint64_t cumulativeGasUsed = 0;
  Bytes bloom;
  std::vector<Log> logs;
  Hash txHash;
  std::optional<Address> contractAddress;
  uint64_t gasUsed = 0;
  std::optional<U256> effectiveGasPrice;
  Hash blockHash;
  uint64_t blockNumber = 0;
  uint64_t transactionIndex = 0;
  std::optional<Address> from;
  std::optional<Address> to;
};

struct FeeHistory {
  uint64_t oldestBlock = 0;
  std::vector<std::vector<U256>> reward;
  std::vector<U256> baseFee;
  std::vector<double> gasUsedRatio;
};

struct CallMsg {
  std::optional<Address> from;
  std::optional<Address> to;
  uint64_t gas = 0;
  std::optional<U256> gasPrice;
  std::optional<U256> gasFeeCap;
  std::optional<U256> gasTipCap;
  std::optional<U256> value;
  Bytes data;
  std::vector<AccessTuple> accessList;
};

struct FilterQuery {
  std::optional<Hash> blockHash;
  BlockNumber fromBlock;
  BlockNumber toBlock;
  std::vector<Address> addresses;
  // Topic positions, each a list of alternatives; an empty list matches anything.
  std::vector<std::vector<Hash>> topics;
};

// Decoders of raw JSON replies.
rt::Result<Header> DecodeHeader(std::string_view json);
rt::Result<Block> DecodeBlock(std::string_view json);
rt::Result<Transaction> DecodeTransaction(std::string_view json);
rt::Result<Receipt> DecodeReceipt(std::string_view json);
rt::Result<Log> DecodeLog(std::string_view json);
rt::Result<std::vector<Log>> DecodeLogs(std::string_view json);
rt::Result<FeeHistory> DecodeFeeHistory(std::string_view json);
rt::Result<uint64_t> DecodeUint64(std::string_view json);  // a "0x" quantity
rt::Result<BigInt> DecodeBig(std::string_view json);       // a "0x" quantity
rt::Result<Bytes> DecodeBytes(std::string_view json);      // "0x" data
rt::Result<std::string> DecodeString(std::string_view json);
bool IsNull(std::string_view json);

// JSON arguments.
std::string EncodeCallArg(const CallMsg& msg);
// "address" (null when none), "topics" (null when none); a block hash, or "fromBlock" ("0x0"
// when absent) and "toBlock". Both a block hash and a block range is refused.
rt::Result<std::string> EncodeFilterArg(const FilterQuery& query);
std::string EncodeString(std::string_view text);
std::string EncodeBytes(std::span<const uint8_t> data);
std::string EncodeBool(bool v);

}  // namespace tw::ethrpc
