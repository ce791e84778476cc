#pragma once

// Settlement-chain transactions: legacy (with EIP-155 replay protection), EIP-2930 access-list,
// EIP-1559 dynamic-fee and EIP-4844 blob transactions (the canonical form without the blob
// sidecar); their signing hashes under the newest signer for a chain id, raw encodings, hashes,
// decoding of raw signed transactions and sender recovery.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/platform/eth/crypto.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::eth {

inline const rt::Sentinel ErrInvalidChainId{"invalid chain id for signer"};
inline const rt::Sentinel ErrTxTypeNotSupported{"transaction type not supported"};
inline const rt::Sentinel ErrInvalidTxSignature{"invalid transaction v, r, s values"};
inline const rt::Sentinel ErrInvalidTxEncoding{"invalid transaction encoding"};

enum class TxType : uint8_t { kLegacy = 0, kAccessList = 1, kDynamicFee = 2, kBlob = 3 };

struct AccessTuple {
  Address address;
  std::vector<Hash> storageKeys;
  bool operator==(const AccessTuple&) const = default;
};

struct Transaction {
  TxType type = TxType::kDynamicFee;
  // Typed transactions carry it; for a legacy transaction it is the chain id its V encodes
  // (0 for an unprotected one).
  U256 chainId = 0;
  uint64_t nonce = 0;
  U256 gasPrice = 0;   // legacy and access-list transactions
  U256 gasTipCap = 0;  // dynamic-fee and blob transactions
  U256 gasFeeCap = 0;
  uint64_t gas = 0;
  std::optional<Address> to;  // none: contract creation (not allowed for blob transactions)
  U256 value = 0;
  Bytes data;
  std::vector<AccessTuple> accessList;
  U256 blobFeeCap = 0;           // blob transactions
  std::vector<Hash> blobHashes;  // blob transactions
  // Signature values: for typed transactions V is the y parity (0 or 1); for legacy ones 27/28
  // or chainId * 2 + 35/36.
  U256 v = 0;
  U256 r = 0;
  U256 s = 0;

  bool operator==(const Transaction&) const = default;
};

// The hash the sender signs. Legacy transactions use EIP-155 when chainId is not zero; typed
// transactions always commit to chainId.
Hash SigningHash(const Transaction& tx, const U256& chainId);

// The transaction carrying a 65-byte [R || S || V] signature (V 0 or 1) made over
// SigningHash(tx, chainId). A typed transaction whose own chain id is set and differs from
// chainId fails with ErrInvalidChainId; an unset one takes chainId.
rt::Result<Transaction> WithSignature(const Transaction& tx, const U256& chainId, std::span<const uint8_t, 65> sig);

rt::Result<Transaction> SignTransaction(const Transaction& tx, const U256& chainId, const PrivateKey& key);

// The raw encoding sent with eth_sendRawTransaction: RLP list for legacy, type byte followed
// by the RLP payload for typed transactions.
Bytes EncodeTransaction(const Transaction& tx);
// Keccak-256 of the raw encoding.
Hash TransactionHash(const Transaction& tx);
// Decodes a raw signed transaction; every malformed input is an error.
rt::Result<Transaction> DecodeTransaction(std::span<const uint8_t> raw);

// The sender under the newest signer for chainId: the signature must be canonical (low S),
// and the transaction's chain id (when it has one) must be chainId.
rt::Result<Address> TransactionSender(const Transaction& tx, const U256& chainId);

}  // namespace tw::eth
