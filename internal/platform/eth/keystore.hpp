#pragma once

// A directory of encrypted key files (one Web3 Secret Storage file per account) with unlocked
// keys held in memory for signing. The directory is created with mode 0700 and every key file
// is written with mode 0600 (through a private temporary file, synced, then renamed).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/eth/crypto.hpp"
#include "internal/platform/eth/keyfile.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::eth {

inline const rt::Sentinel ErrAccountAlreadyExists{"account already exists"};
inline const rt::Sentinel ErrNoMatch{"no key for given address or file"};
inline const rt::Sentinel ErrLocked{"authentication needed: password or unlock"};
inline const rt::Sentinel ErrKeyStoreIO{"key store i/o"};
inline const rt::Sentinel ErrUnreadableKeyFile{"key file cannot be read"};

// An account of the key store: its address and the URL ("keystore://" and the absolute path)
// of its key file. An empty URL matches any file of the address.
struct Account {
  Address address;
  std::string url;
  bool operator==(const Account&) const = default;
};

// The refusal of an import whose address the store already holds: Is(err,
// ErrAccountAlreadyExists), and As<AccountExistsError> gives the account that is kept.
class AccountExistsError final : public rt::ErrorValue {
 public:
  explicit AccountExistsError(Account account) : account_(std::move(account)) {}
  const Account& Existing() const { return account_; }
  std::string Message() const override;
  std::vector<rt::Error> Unwrap() const override { return {ErrAccountAlreadyExists}; }

 private:
  Account account_;
};

// A file of the key store that could not be read as a key file, with the cause in a few
// words ("Permission denied", "not JSON: …", "field crypto missing or not an object").
struct UnreadableFile {
  std::string path;
  std::string cause;
  bool operator==(const UnreadableFile&) const = default;
};

// The refusal of a search whose address has no key file that can be read, while a file named
// after it cannot: Is(err, ErrUnreadableKeyFile) (and ErrNoMatch, as there is no key to use), and
// As<UnreadableKeyFileError> names the file.
class UnreadableKeyFileError final : public rt::ErrorValue {
 public:
  explicit UnreadableKeyFileError(UnreadableFile file) : file_(std::move(file)) {}
  const UnreadableFile& File() const { return file_; }
  std::string Message() const override;
  std::vector<rt::Error> Unwrap() const override { return {ErrUnreadableKeyFile, ErrNoMatch}; }

 private:
  UnreadableFile file_;
};

class KeyStore {
 public:
  // Opens (creating when missing) the directory; new key files use `params`.
  static rt::Result<std::shared_ptr<KeyStore>> Open(const std::string& dir, ScryptParams params = kStandardScrypt);

  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  const std::string& Dir() const { return dir_; }

  // Every account, ordered by URL. The directory is rescanned when it changed.
  std::vector<Account> Accounts();
  bool HasAddress(const Address& address);
  // The account of a key file for the address (and the URL, when given). None: an
  // UnreadableKeyFileError when a file named after the address could not be read or parsed,
  // ErrNoMatch otherwise (its text names the store's other unreadable files, if any).
  rt::Result<Account> Find(const Account& account);

  rt::Result<Account> ImportECDSA(const PrivateKey& key, std::string_view passphrase);
  // Decrypts keyJSON with passphrase and stores the key under newPassphrase.
  rt::Result<Account> Import(std::string_view keyJSON, std::string_view passphrase, std::string_view newPassphrase);
  // The account's key file encrypted again under newPassphrase.
  rt::Result<std::string> Export(const Account& account, std::string_view passphrase, std::string_view newPassphrase);
  // Removes the key file; the passphrase must decrypt it.
  rt::Error Delete(const Account& account, std::string_view passphrase);

  // Decrypts the key and keeps it in memory until Lock or the end of the key store.
  rt::Error Unlock(const Account& account, std::string_view passphrase);
  void Lock(const Address& address);
  // Signs with an unlocked account; ErrLocked otherwise.
  rt::Result<Signature> SignHash(const Account& account, std::span<const uint8_t, 32> hash);

 private:
  KeyStore(std::string dir, ScryptParams params) : dir_(std::move(dir)), params_(params) {}

  void RescanLocked(bool force);
  rt::Result<std::string> PathOf(const Account& account);
  rt::Result<DecryptedKey> DecryptAccount(const Account& account, std::string_view passphrase, std::string* path);
  rt::Result<Account> StoreKey(const DecryptedKey& key, std::string_view passphrase);

  const std::string dir_;
  const ScryptParams params_;

  std::mutex writeMu_;  // serialises imports and deletes (held across key derivation)

  std::mutex cacheMu_;
  std::map<std::string, Address> files_;  // path -> address, ordered by path
  std::vector<UnreadableFile> unreadable_;  // the other files of the last scan, ordered by path
  std::optional<int64_t> scannedMtime_;

  std::mutex unlockedMu_;
  std::map<Address, PrivateKey> unlocked_;
};

}  // namespace tw::eth
