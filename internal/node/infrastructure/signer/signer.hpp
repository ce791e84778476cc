#pragma once

// What the node signs with: a Signer names its account, hands out transaction options that
// sign for that account on one chain, and signs personal messages. Provider is the one
// implementation; the wallet builds providers over unlocked key-store accounts, and
// UnsafeSigner builds the fallback signer over a configured raw key.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/platform/eth/crypto.hpp"
#include "internal/platform/eth/keystore.hpp"
#include "internal/platform/eth/transact_opts.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::signer {

inline const rt::Sentinel ErrCreateAuthorisation{"create authorisation"};
inline const rt::Sentinel ErrNoChainID{"no chain id specified"};
inline const rt::Sentinel ErrNotAuthorized{"not authorized to sign this account"};
inline const rt::Sentinel ErrSignMessage{"sign message"};

class Signer {
 public:
  virtual ~Signer() = default;
  virtual eth::Address Address() const = 0;
  virtual rt::Result<eth::TransactOpts> Authorization(const rt::Context& ctx) const = 0;
  // A 65-byte signature with V 27 or 28.
  virtual rt::Result<eth::Bytes> SignMessage(const rt::Context& ctx, std::span<const uint8_t> message) const = 0;
};

// Signs a 32-byte hash for an account: a 65-byte [R || S || V] signature, V 0 or 1.
class HashSigner {
 public:
  virtual ~HashSigner() = default;
  virtual rt::Result<eth::Signature> SignHash(const eth::Account& account, std::span<const uint8_t, 32> hash) = 0;
};

class HashSignerFunc final : public HashSigner {
 public:
  using Fn = std::function<rt::Result<eth::Signature>(const eth::Account&, std::span<const uint8_t, 32>)>;
  explicit HashSignerFunc(Fn fn) : fn_(std::move(fn)) {}
  rt::Result<eth::Signature> SignHash(const eth::Account& account, std::span<const uint8_t, 32> hash) override {
    return fn_(account, hash);
  }

 private:
  Fn fn_;
};

class Provider final : public Signer {
 public:
  Provider(eth::Account account, std::optional<eth::BigInt> chainId, std::shared_ptr<HashSigner> hashSigner);

  eth::Address Address() const override { return account_.address; }
  rt::Result<eth::TransactOpts> Authorization(const rt::Context& ctx) const override;
  rt::Result<eth::Bytes> SignMessage(const rt::Context& ctx, std::span<const uint8_t> message) const override;

  const eth::Account& Account() const { return account_; }

 private:
  const eth::Account account_;
  const std::optional<eth::BigInt> chainId_;
  const std::shared_ptr<HashSigner> hashSigner_;
};

std::shared_ptr<Provider> NewSigner(eth::Account account, std::optional<eth::BigInt> chainId,
                                    std::shared_ptr<HashSigner> hashSigner);

// The fallback signer over a raw key text (64 hex digits, optional "0x"). Its address is the
// key's, or the zero address when the text is empty or not a valid key; then every signature
// fails with the key-parse error. The key text is never part of an error.
std::shared_ptr<Signer> UnsafeSigner(std::optional<eth::BigInt> chainId, std::string fallbackKey);

}  // namespace tw::signer
