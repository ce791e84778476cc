/*
 * Resolves address text to key store accounts and runs imports, exports, removals and signing on
 * them. Most calls go through LookupAccount, which tries an in-memory map before the key store; a
 * signer also needs its account unlocked before it is built. Failures are joined under a sentinel
 * for the operation, so callers can test for both the operation and the cause. The account map,
 * the operator and the unlocked set each have their own mutex.
 */
#include "internal/node/infrastructure/wallet/wallet.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tw::wallet {
namespace {

// std::tolower is undefined for negative values, hence the unsigned char parameter.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The cache key of an account: its checksummed text in lower case.
std::string CacheKey(const eth::Address& a) { return Lower(a.Hex()); }

}  // namespace

rt::Result<std::shared_ptr<Wallet>> Wallet::NewWallet(logging::LoggerPtr logger, std::shared_ptr<eth::KeyStore> keyStore,
                                                      std::optional<eth::BigInt> chainId) {
  if (!keyStore) return rt::New("keystore is nil");
  if (!chainId) return rt::New("chainID is nil");
  if (!logger) logger = logging::NewNoLogger();
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Wallet>(new Wallet(logging::NewLoggerToCtxLogger(std::move(logger)), std::move(keyStore), *chainId));
}

// The lambda copies the member keyStore_, since the parameter has already been moved from. That
// copy keeps the key store alive for as long as anything holds hashSigner_.
Wallet::Wallet(logging::CtxLoggerPtr logger, std::shared_ptr<eth::KeyStore> keyStore, eth::BigInt chainId)
    : logger_(std::move(logger)), keyStore_(std::move(keyStore)), chainId_(std::move(chainId)) {
  // Signers sign through the key store, with the keys this wallet unlocked.
  hashSigner_ = std::make_shared<signer::HashSignerFunc>(
      [ks = keyStore_](const eth::Account& account, std::span<const uint8_t, 32> hash) { return ks->SignHash(account, hash); });
}

void Wallet::CacheAccount(const eth::Account& account) {
  std::unique_lock lock(accountsMu_);
  accounts_[CacheKey(account.address)] = account;
}

rt::Result<eth::Account> Wallet::LookupAccount(std::string_view address) {
  {
    // The block ends the shared lock before CacheAccount takes the same mutex exclusively; holding
    // both on one thread would deadlock. Two threads may miss together, and both then store the
    // entry under the same key.
    std::shared_lock lock(accountsMu_);
    if (auto it = accounts_.find(Lower(address)); it != accounts_.end()) return it->second;
  }
  // Text without the 0x prefix misses the map, whose keys carry it, and is resolved here through
  // parsing and the key store.
  auto parsed = eth::Address::Parse(address);
  if (!parsed) return rt::Join(ErrAccountNotFound, parsed.error());
  auto found = keyStore_->Find({*parsed, {}});
  if (!found) return rt::Join(ErrAccountNotFound, found.error());
  CacheAccount(*found);
  return *found;
}

rt::Result<eth::Account> Wallet::ImportAccountECDSA(std::string_view privateKey, std::string_view passphrase) {
  // Strips one lower-case prefix only. "0X" stays in the text and goes to the hex parser, and a
  // bare "0x" becomes empty.
  if (privateKey.size() > 1 && privateKey.substr(0, 2) == "0x") privateKey.remove_prefix(2);
  auto key = eth::PrivateKey::FromHex(privateKey);
  if (!key) return rt::Join(ErrImportAccount, ErrInvalidPrivateKey, key.error());
  auto account = keyStore_->ImportECDSA(*key, passphrase);
  if (!account) {
    // A duplicate gets its own sentinel, so callers can tell an account that is already there from
    // a failed import.
    if (rt::Is(account.error(), eth::ErrAccountAlreadyExists)) {
      return rt::Join(ErrImportAccount, ErrAccountAlreadyExists, account.error());
    }
    return rt::Join(ErrImportAccount, ErrImportPrivateKey, account.error());
  }
  CacheAccount(*account);
  return account;
}

// The first passphrase opens the key file, and the new one protects the stored copy from then on.
rt::Result<eth::Account> Wallet::ImportAccount(std::string_view keyJSON, std::string_view passphrase,
                                               std::string_view newPassphrase) {
  auto account = keyStore_->Import(keyJSON, passphrase, newPassphrase);
  if (!account) {
    if (rt::Is(account.error(), eth::ErrAccountAlreadyExists)) {
      return rt::Join(ErrImportAccount, ErrAccountAlreadyExists, account.error());
    }
    return rt::Join(ErrImportAccount, account.error());
  }
  CacheAccount(*account);
  return account;
}

rt::Result<std::string> Wallet::ExportAccount(std::string_view address, std::string_view passphrase,
                                              std::string_view newPassphrase) {
  auto account = LookupAccount(address);
  if (!account) return rt::Join(ErrExportAccount, account.error());
  // The new passphrase applies to the exported JSON; the stored account keeps its own.
  auto json = keyStore_->Export(*account, passphrase, newPassphrase);
  if (!json) return rt::Join(ErrExportAccount, json.error());
  return json;
}

rt::Error Wallet::RemoveAccount(std::string_view address, std::string_view passphrase) {
  auto account = LookupAccount(address);
  if (!account) return rt::Join(ErrRemoveAccount, account.error());  // the lookup error leads with ErrAccountNotFound
  // The key store goes first: if it refuses, for example on a wrong passphrase, the account stays
  // both stored and cached.
  if (auto err = keyStore_->Delete(*account, passphrase)) return rt::Join(ErrRemoveAccount, err);
  std::unique_lock lock(accountsMu_);
  accounts_.erase(CacheKey(account->address));
  accounts_.erase(Lower(address));
  return {};
}

rt::Error Wallet::SetOperator(const Operator& op) {
  if (op.address.empty() && op.password.empty()) return rt::Wrap("operator config is empty", ErrSetOperator);
  // Looked up before the operator is touched, so an unknown address leaves the earlier one in
  // place. The password is not tried here, but when a signer is asked for.
  auto account = LookupAccount(op.address);
  if (!account) return rt::Join(ErrSetOperator, account.error());
  std::unique_lock lock(operatorMu_);
  operator_ = op;
  return {};
}

rt::Result<std::shared_ptr<signer::Signer>> Wallet::OperatorSigner() {
  // Held until the signer is built, because SignerLocked receives views into operator_ that
  // SetOperator could otherwise overwrite.
  std::shared_lock lock(operatorMu_);
  if (operator_.address.empty() && operator_.password.empty()) {
    return rt::Wrap("validator is not set", ErrOperatorSigner);
  }
  return SignerLocked(operator_.address, operator_.password);
}

// Takes no operator lock, as the text belongs to the caller and not to operator_.
rt::Result<std::shared_ptr<signer::Signer>> Wallet::Signer(std::string_view address, std::string_view passphrase) {
  return SignerLocked(address, passphrase);
}

rt::Result<std::shared_ptr<signer::Signer>> Wallet::SignerLocked(std::string_view address, std::string_view passphrase) {
  auto account = LookupAccount(address);
  if (!account) return rt::Join(ErrSignerAccount, account.error());  // the lookup error leads with ErrAccountNotFound
  // Must come before the signer is handed out, since it signs through the key store with the
  // unlocked key.
  if (auto err = UnlockAccount(passphrase, *account)) return rt::Join(ErrSignerAccount, err);
  return std::shared_ptr<signer::Signer>(signer::NewSigner(*account, chainId_, hashSigner_));
}

rt::Error Wallet::UnlockAccount(std::string_view passphrase, const eth::Account& account) {
  // Held across the decryption, so concurrent first unlocks run one after another and each
  // account is decrypted once.
  std::unique_lock lock(unlockedMu_);
  const std::string key = account.address.Hex();
  if (unlocked_.contains(key)) return {};
  // A failed unlock is not recorded, so a later call can try again with another passphrase.
  if (auto err = keyStore_->Unlock(account, passphrase)) return rt::Join(ErrUnlockAccount, err);
  unlocked_[key] = account;
  return {};
}

eth::Address Wallet::GetOperatorWalletAddress() {
  std::shared_lock lock(operatorMu_);
  auto parsed = eth::Address::Parse(operator_.address);
  // An unset operator, whose address does not parse, gives the zero address and no error.
  return parsed ? *parsed : eth::Address{};
}

// Asks the key store, since the map holds just the accounts this wallet has imported or looked up.
rt::Result<std::vector<eth::Account>> Wallet::GetAccounts() { return keyStore_->Accounts(); }

}  // namespace tw::wallet
