/*
 * Separates key management from the wallet and from the source of new keys by putting each behind
 * a small interface. A caller wraps its wallet with AdaptWallet, picks a generator and hands both
 * to ServiceProvider, which shares ownership of them. Calls then run from the service through the
 * adapter to the real wallet, and results come back as values or as errors joined with the
 * sentinels below. Tests can swap in a fixed key or a fake wallet without touching the service.
 */
#pragma once

// The account service: operator-key management for the `account` command (new accounts,
// imports from raw keys and key files, exports to files, private-key display, listing), over
// the narrow part of the wallet it needs.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/infrastructure/signer/signer.hpp"
#include "internal/platform/eth/crypto.hpp"
#include "internal/platform/eth/keystore.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::services::wallet {

// Cause and operation are separate: a failed key generation in NewAccount carries ErrNewAccount,
// this sentinel and the generator's own error, while a wallet failure there carries only
// ErrNewAccount and the wallet's error.
inline const rt::Sentinel ErrGenerateKey{"generate key"};
inline const rt::Sentinel ErrNewAccount{"new account"};
inline const rt::Sentinel ErrExportAccount{"export account"};
inline const rt::Sentinel ErrImportAccount{"import account"};
inline const rt::Sentinel ErrSigner{"signer"};
inline const rt::Sentinel ErrGetAccounts{"get accounts"};
inline const rt::Sentinel ErrGetPrivateKey{"get private key"};

// Makes a new secp256k1 key.
class CryptoGenerator {
 public:
  virtual ~CryptoGenerator() = default;
  virtual rt::Result<eth::PrivateKey> GenerateKey() = 0;
};

// Turns any callable into a generator, which lets a lambda supply either random keys or a fixed
// one.
class CryptoGeneratorFunc final : public CryptoGenerator {
 public:
  using Fn = std::function<rt::Result<eth::PrivateKey>()>;
  // The callable must not be empty: std::function throws std::bad_function_call when an empty one
  // is called, and that would bypass the Result.
  explicit CryptoGeneratorFunc(Fn fn) : fn_(std::move(fn)) {}
  rt::Result<eth::PrivateKey> GenerateKey() override { return fn_(); }

 private:
  Fn fn_;
};

// A generator over the system's cryptographic random source.
std::shared_ptr<CryptoGenerator> NewSystemCryptoGenerator();

// What the service needs of the wallet.
class Wallet {
 public:
  virtual ~Wallet() = default;
  // The first passphrase unlocks the account and the second encrypts the returned JSON.
  // GetPrivateKey relies on this by passing the same one twice and decrypting with it.
  virtual rt::Result<std::string> ExportAccount(std::string_view address, std::string_view passphrase,
                                                std::string_view newPassphrase) = 0;
  virtual rt::Result<std::vector<eth::Account>> GetAccounts() = 0;
  // Here the first passphrase belongs to the incoming key JSON and the second to the account as
  // stored.
  virtual rt::Result<eth::Account> ImportAccount(std::string_view keyJSON, std::string_view passphrase,
                                                 std::string_view newPassphrase) = 0;
  // The key is text, not raw bytes; NewAccount passes the output of eth::HexEncode.
  virtual rt::Result<eth::Account> ImportAccountECDSA(std::string_view privateKey, std::string_view passphrase) = 0;
  virtual rt::Error RemoveAccount(std::string_view address, std::string_view passphrase) = 0;
  virtual rt::Result<std::shared_ptr<signer::Signer>> Signer(std::string_view address, std::string_view passphrase) = 0;
};

// Presents any object with these six operations (the node's wallet) as a Wallet.
template <class W>
class WalletAdapter final : public Wallet {
 public:
  // W needs no common base class. The six calls are checked when the template is instantiated, and
  // their results must convert to the types declared in Wallet. The pointer is used without a null
  // check.
  explicit WalletAdapter(std::shared_ptr<W> w) : w_(std::move(w)) {}
  rt::Result<std::string> ExportAccount(std::string_view a, std::string_view p, std::string_view np) override {
    return w_->ExportAccount(a, p, np);
  }
  rt::Result<std::vector<eth::Account>> GetAccounts() override { return w_->GetAccounts(); }
  rt::Result<eth::Account> ImportAccount(std::string_view j, std::string_view p, std::string_view np) override {
    return w_->ImportAccount(j, p, np);
  }
  rt::Result<eth::Account> ImportAccountECDSA(std::string_view k, std::string_view p) override {
    return w_->ImportAccountECDSA(k, p);
  }
  rt::Error RemoveAccount(std::string_view a, std::string_view p) override { return w_->RemoveAccount(a, p); }
  rt::Result<std::shared_ptr<signer::Signer>> Signer(std::string_view a, std::string_view p) override {
    return w_->Signer(a, p);
  }

 private:
  std::shared_ptr<W> w_;
};

// Deduces W from the pointer, so callers need not name the adapter type. The argument must already
// be a std::shared_ptr, since deduction does not look through conversions.
template <class W>
std::shared_ptr<Wallet> AdaptWallet(std::shared_ptr<W> w) {
  return std::make_shared<WalletAdapter<W>>(std::move(w));
}

// Returned only for a newly made account, so the caller can show the key once; imports return just
// the account.
struct NewAccountResult {
  eth::Account account;
  // The key in the clear, not encrypted under the passphrase. Whoever holds the result must take
  // care where it is copied or printed.
  eth::PrivateKey privateKey;
};

// Has no lock and does not change its own members after construction, so whether calls may overlap
// depends on the wallet and the generator.
class ServiceProvider {
 public:
  ServiceProvider(logging::LoggerPtr logger, std::shared_ptr<CryptoGenerator> generator, std::shared_ptr<Wallet> wallet);

  // The context is accepted but not consulted, here or in the other methods that take one, so
  // cancelling it does not interrupt a call.
  rt::Result<NewAccountResult> NewAccount(const rt::Context& ctx, std::string_view passphrase);
  rt::Result<eth::Account> ImportAccountECDSA(const rt::Context& ctx, std::string_view privateKey, std::string_view passphrase);
  // Mind the argument order: the key file's passphrase comes before the new one, and both are
  // string views, so the compiler will not catch a swap.
  rt::Result<eth::Account> ImportAccount(const rt::Context& ctx, std::string_view keyFilePassphrase,
                                         std::string_view passphrase, const std::string& filePath);
  // Writes the key file (mode 0600) encrypted under newPassphrase.
  rt::Error ExportAccount(const rt::Context& ctx, std::string_view address, std::string_view passphrase,
                          std::string_view newPassphrase, const std::string& filePath);
  // Returns the decrypted key to the caller; the account in the wallet keeps its passphrase.
  rt::Result<eth::PrivateKey> GetPrivateKey(const rt::Context& ctx, std::string_view address, std::string_view passphrase);
  rt::Result<std::shared_ptr<signer::Signer>> Signer(std::string_view address, std::string_view passphrase);
  rt::Result<std::vector<eth::Account>> GetAccounts();

 private:
  // Never null after construction, because the constructor puts a no-op logger in place of a
  // missing one.
  logging::LoggerPtr logger_;
  std::shared_ptr<CryptoGenerator> generator_;
  // Shared with whoever built the service, so changes made through another owner show up in
  // GetAccounts here.
  std::shared_ptr<Wallet> wallet_;
};

std::shared_ptr<ServiceProvider> NewServiceProvider(logging::LoggerPtr logger, std::shared_ptr<CryptoGenerator> generator,
                                                    std::shared_ptr<Wallet> wallet);

}  // namespace tw::services::wallet
