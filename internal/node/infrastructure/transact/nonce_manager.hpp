#pragma once

// Hands out the operator account's nonces so concurrent sends never share one, and a nonce
// that was reserved but never used on chain is used again before any higher one. Learns the
// chain's view at the first reservation and afterwards only when asked to resynchronise.

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "internal/platform/eth/types.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::transact {

// The chain calls the nonce manager makes.
class NonceClient {
 public:
  virtual ~NonceClient() = default;
  // Mined transactions of the account (eth_getTransactionCount at "latest").
  virtual rt::Result<uint64_t> NonceAt(const rt::Context& ctx, const eth::Address& account) = 0;
  // The next nonce counting the chain node's pool (eth_getTransactionCount at "pending").
  virtual rt::Result<uint64_t> PendingNonceAt(const rt::Context& ctx, const eth::Address& account) = 0;
};

class NonceManager {
 public:
  // How far ahead of the mined nonce the pool may be for its nonces to be sent again.
  static constexpr uint64_t kMaxPoolGap = 256;

  NonceManager(NonceClient& client, eth::Address address) : client_(client), address_(address) {}

  // Adopts from as the account when none is known yet, then reserves a nonce.
  rt::Result<uint64_t> PrepareNonce(const rt::Context& ctx, const eth::Address& from);
  rt::Result<uint64_t> ReserveNonce(const rt::Context& ctx);
  // The nonce was used on chain.
  void ConfirmNonce(uint64_t n);
  // A reverted transaction still used its nonce.
  void RevertNonce(uint64_t n);
  // The nonce is free again.
  void DropNonce(uint64_t n);
  // A reserved nonce that was not used.
  void ReleaseNonce(uint64_t n);
  void MarkPending(uint64_t n);
  // True (and n settled) when the chain has already used n.
  bool ConsumeIfStale(const rt::Context& ctx, uint64_t n);
  rt::Error SyncNonce(const rt::Context& ctx);

  size_t PendingCount() const;
  size_t DroppedCount() const;
  uint64_t Reserved() const;
  eth::Address Address() const;

 private:
  rt::Error InitializeLocked(const rt::Context& ctx);
  void AddDroppedLocked(uint64_t n);

  NonceClient& client_;
  mutable std::mutex mu_;
  eth::Address address_;
  bool initialized_ = false;
  uint64_t nextNonce_ = 0;
  std::set<uint64_t> pending_;
  std::vector<uint64_t> dropped_;
};

}  // namespace tw::transact
