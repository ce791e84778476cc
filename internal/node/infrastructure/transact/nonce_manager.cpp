/*
 * Hands out nonces from two sources under one mutex: a free list of returned nonces, lowest first,
 * then a counter of nonces not yet given out. The first reservation seeds both from the chain. A
 * reserved nonce stays in the pending set until a caller settles it, by confirming or reverting
 * it, or gives it back for reuse. Chain queries run with the mutex held, so other callers wait for
 * them.
 */
#include "internal/node/infrastructure/transact/nonce_manager.hpp"

#include <algorithm>

namespace tw::transact {

// The inner scope releases the lock before ReserveNonce takes the same non-recursive mutex.
rt::Result<uint64_t> NonceManager::PrepareNonce(const rt::Context& ctx, const eth::Address& from) {
  {
    std::lock_guard lock(mu_);
    if (!initialized_ && address_.IsZero()) address_ = from;
  }
  return ReserveNonce(ctx);
}

// The caller holds mu_. State is written only after both queries succeed, so a failure leaves the
// manager uninitialised and the next reservation retries.
rt::Error NonceManager::InitializeLocked(const rt::Context& ctx) {
  auto latest = client_.NonceAt(ctx, address_);
  if (!latest) return rt::Wrap("fetch latest nonce", latest.error());
  auto pool = client_.PendingNonceAt(ctx, address_);
  if (!pool) return rt::Wrap("fetch pending nonce", pool.error());
  nextNonce_ = *latest;
  initialized_ = true;
  // Nonces occupied only in the pool are sent again: each such send replaces the pooled
  // transaction or fails with a replacement error that submission handles.
  if (*latest < *pool && *pool - *latest <= kMaxPoolGap) {
    // With latest 5 and pool 8, the counter becomes 8 and 5, 6 and 7 are free.
    nextNonce_ = *pool;
    for (uint64_t n = *latest; n < *pool; ++n) dropped_.push_back(n);
  }
  return {};
}

rt::Result<uint64_t> NonceManager::ReserveNonce(const rt::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!initialized_) TW_RETURN_IF_ERROR(InitializeLocked(ctx));
  uint64_t n;
  if (!dropped_.empty()) {
    auto lowest = std::min_element(dropped_.begin(), dropped_.end());
    n = *lowest;
    dropped_.erase(lowest);
  } else {
    n = nextNonce_++;
  }
  pending_.insert(n);
  return n;
}

void NonceManager::ConfirmNonce(uint64_t n) {
  std::lock_guard lock(mu_);
  pending_.erase(n);
}

void NonceManager::RevertNonce(uint64_t n) {
  std::lock_guard lock(mu_);
  pending_.erase(n);
}

// A duplicate entry would hand one nonce to two sends.
void NonceManager::AddDroppedLocked(uint64_t n) {
  if (std::find(dropped_.begin(), dropped_.end(), n) == dropped_.end()) dropped_.push_back(n);
}

void NonceManager::DropNonce(uint64_t n) {
  std::lock_guard lock(mu_);
  pending_.erase(n);
  AddDroppedLocked(n);
}

void NonceManager::ReleaseNonce(uint64_t n) {
  std::lock_guard lock(mu_);
  pending_.erase(n);
  // Winds the counter back only for the newest nonce with nothing else pending. The zero test
  // keeps the unsigned subtraction from wrapping.
  if (nextNonce_ > 0 && n == nextNonce_ - 1 && pending_.empty()) {
    nextNonce_ = n;
    return;
  }
  AddDroppedLocked(n);
}

void NonceManager::MarkPending(uint64_t n) {
  std::lock_guard lock(mu_);
  pending_.insert(n);
  auto it = std::find(dropped_.begin(), dropped_.end(), n);
  // Left in the free list, n would be reserved again while in use.
  if (it != dropped_.end()) dropped_.erase(it);
}

bool NonceManager::ConsumeIfStale(const rt::Context& ctx, uint64_t n) {
  std::lock_guard lock(mu_);
  auto chain = client_.PendingNonceAt(ctx, address_);
  // A failed query leaves n pending, as nothing proves it was used.
  if (!chain || n >= *chain) return false;
  pending_.erase(n);
  return true;
}

rt::Error NonceManager::SyncNonce(const rt::Context& ctx) {
  std::lock_guard lock(mu_);
  auto chain = client_.PendingNonceAt(ctx, address_);
  if (!chain) return rt::Wrap("sync nonce from chain", chain.error());
  // Only raises the counter, because lowering it could reissue reserved nonces.
  if (nextNonce_ < *chain) nextNonce_ = *chain;
  std::erase_if(dropped_, [&](uint64_t n) { return n < *chain; });
  return {};
}

size_t NonceManager::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t NonceManager::DroppedCount() const {
  std::lock_guard lock(mu_);
  return dropped_.size();
}

uint64_t NonceManager::Reserved() const {
  std::lock_guard lock(mu_);
  return nextNonce_;
}

eth::Address NonceManager::Address() const {
  std::lock_guard lock(mu_);
  return address_;
}

}  // namespace tw::transact
