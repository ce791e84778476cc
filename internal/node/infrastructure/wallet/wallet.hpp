#pragma once

// The node's access to its key store: imports (raw keys and key files), exports, removal, the
// operator account, and signers over unlocked accounts. An account is decrypted at most once
// per process and stays unlocked for the life of the wallet.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/infrastructure/signer/signer.hpp"
#include "internal/platform/eth/keystore.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/rt/error.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::wallet {

inline const rt::Sentinel ErrAccountNotFound{"account not found"};
inline const rt::Sentinel ErrAccountAlreadyExists{"account already exists"};
inline const rt::Sentinel ErrRemoveAccount{"delete account"};
inline const rt::Sentinel ErrSetOperator{"set operator"};
inline const rt::Sentinel ErrOperatorSigner{"operator signer"};
inline const rt::Sentinel ErrUnlockAccount{"unlock account"};
inline const rt::Sentinel ErrInvalidPrivateKey{"invalid private key"};
inline const rt::Sentinel ErrImportPrivateKey{"import private key"};
inline const rt::Sentinel ErrImportAccount{"import account"};
inline const rt::Sentinel ErrExportAccount{"export account"};
inline const rt::Sentinel ErrSignerAccount{"signer account"};

// The configured operator: its address text and key-store password.
struct Operator {
  std::string address;
  std::string password;
};

class Wallet {
 public:
  // "keystore is nil" / "chainID is nil" when either is absent.
  static rt::Result<std::shared_ptr<Wallet>> NewWallet(logging::LoggerPtr logger, std::shared_ptr<eth::KeyStore> keyStore,
                                                       std::optional<eth::BigInt> chainId);

  rt::Result<eth::Account> ImportAccountECDSA(std::string_view privateKey, std::string_view passphrase);
  rt::Result<eth::Account> ImportAccount(std::string_view keyJSON, std::string_view passphrase, std::string_view newPassphrase);
  rt::Result<std::string> ExportAccount(std::string_view address, std::string_view passphrase, std::string_view newPassphrase);
  rt::Error RemoveAccount(std::string_view address, std::string_view passphrase);
  rt::Error SetOperator(const Operator& op);
  rt::Result<std::shared_ptr<signer::Signer>> OperatorSigner();
  rt::Result<std::shared_ptr<signer::Signer>> Signer(std::string_view address, std::string_view passphrase);
  eth::Address GetOperatorWalletAddress();
  rt::Result<std::vector<eth::Account>> GetAccounts();

 private:
  Wallet(logging::CtxLoggerPtr logger, std::shared_ptr<eth::KeyStore> keyStore, eth::BigInt chainId);

  rt::Result<eth::Account> LookupAccount(std::string_view address);
  void CacheAccount(const eth::Account& account);
  rt::Error UnlockAccount(std::string_view passphrase, const eth::Account& account);
  rt::Result<std::shared_ptr<signer::Signer>> SignerLocked(std::string_view address, std::string_view passphrase);

  logging::CtxLoggerPtr logger_;
  std::shared_ptr<eth::KeyStore> keyStore_;
  eth::BigInt chainId_;
  std::shared_ptr<signer::HashSigner> hashSigner_;

  // Lock order: operatorMu_ before accountsMu_ and before unlockedMu_; the last two are never
  // held together.
  std::shared_mutex accountsMu_;
  std::map<std::string, eth::Account> accounts_;  // lower-case "0x…" address -> account
  std::shared_mutex operatorMu_;
  Operator operator_;
  std::shared_mutex unlockedMu_;
  std::map<std::string, eth::Account> unlocked_;  // checksummed address -> account
};

}  // namespace tw::wallet
