/*
 * Runs the key operations by passing each one to the wallet and joining any failure with a
 * sentinel that names the operation. Raw keys go to the wallet as hex text, while key files are
 * read from or written to disk here, so the wallet only handles their contents. Reading a private
 * key back is an export followed by a decryption. The service keeps no account state of its own,
 * so what it reports comes from the wallet at the time of the call.
 */
#include "internal/node/services/wallet/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/eth/keyfile.hpp"

namespace tw::services::wallet {
namespace {

// Key files are a few hundred bytes; refuse to pull anything large into memory.
constexpr size_t kMaxKeyFileBytes = 1 << 20;

// Reads until end of file instead of trusting a reported size, so the limit also holds for paths
// that are not regular files.
rt::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rt::Errorf("open {}: {}", path, std::strerror(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is not a failure, so it is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause is kept first.
      int e = errno;
      ::close(fd);
      return rt::Errorf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so at most one 8192-byte buffer beyond the limit is ever held. A
    // file of exactly 1048576 bytes is still accepted.
    if (out.size() > kMaxKeyFileBytes) {
      ::close(fd);
      return rt::Errorf("read {}: larger than {} bytes", path, kMaxKeyFileBytes);
    }
  }
  ::close(fd);
  return out;
}

// Creates or truncates the file; it ends with mode 0600 even when it existed before.
rt::Error WritePrivateFile(const std::string& path, std::string_view contents) {
  // The mode given to open counts only when the file is created; an existing file keeps its old
  // mode until fchmod below.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return rt::Errorf("open {}: {}", path, std::strerror(errno));
  // Takes errno before closing, then closes the descriptor, so every early return after open goes
  // through here.
  auto fail = [&](std::string_view what) {
    int e = errno;
    ::close(fd);
    return rt::Errorf("{} {}: {}", what, path, std::strerror(e));
  };
  // Done before the first write, so the key never sits in a file with wider permissions.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  size_t off = 0;
  while (off < contents.size()) {
    // write may accept fewer bytes than asked. The offset moves by what was taken, and the loop
    // goes on with the rest.
    ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  // Pushes the data to the device before success is reported; a delayed write error shows up here
  // or at close.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) return rt::Errorf("close {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace

std::shared_ptr<CryptoGenerator> NewSystemCryptoGenerator() {
  return std::make_shared<CryptoGeneratorFunc>([] { return eth::GenerateKey(); });
}

// Only the logger has a fallback. The generator and wallet are dereferenced without a check, so
// callers must pass both.
ServiceProvider::ServiceProvider(logging::LoggerPtr logger, std::shared_ptr<CryptoGenerator> generator,
                                 std::shared_ptr<Wallet> wallet)
    : logger_(logger ? std::move(logger) : logging::NewNoLogger()),
      generator_(std::move(generator)),
      wallet_(std::move(wallet)) {}

std::shared_ptr<ServiceProvider> NewServiceProvider(logging::LoggerPtr logger, std::shared_ptr<CryptoGenerator> generator,
                                                    std::shared_ptr<Wallet> wallet) {
  return std::make_shared<ServiceProvider>(std::move(logger), std::move(generator), std::move(wallet));
}

// The key is created here and stored through the same wallet call as a raw import, so the
// passphrase protects it just as it would an imported one.
rt::Result<NewAccountResult> ServiceProvider::NewAccount(const rt::Context&, std::string_view passphrase) {
  auto key = generator_->GenerateKey();
  if (!key) return rt::Join(ErrNewAccount, ErrGenerateKey, key.error());
  std::string hex = eth::HexEncode(key->Bytes());
  auto account = wallet_->ImportAccountECDSA(hex, passphrase);
  // Wiped before the result is checked, so the hex copy is cleared on failure too. The key object
  // itself is still needed for the answer.
  eth::SecureZero(hex.data(), hex.size());
  if (!account) return rt::Join(ErrNewAccount, account.error());
  return NewAccountResult{.account = *account, .privateKey = *key};
}

rt::Result<eth::Account> ServiceProvider::ImportAccountECDSA(const rt::Context&, std::string_view privateKey,
                                                             std::string_view passphrase) {
  auto account = wallet_->ImportAccountECDSA(privateKey, passphrase);
  if (!account) return rt::Join(ErrImportAccount, account.error());
  return account;
}

// The first passphrase opens the key file and the second protects the account in the wallet;
// swapping them would make the import fail or store it under the wrong one.
rt::Result<eth::Account> ServiceProvider::ImportAccount(const rt::Context&, std::string_view keyFilePassphrase,
                                                        std::string_view passphrase, const std::string& filePath) {
  auto contents = ReadFile(filePath);
  if (!contents) return rt::Join(ErrImportAccount, rt::Wrap("read keyJSON from file", contents.error()));
  auto account = wallet_->ImportAccount(*contents, keyFilePassphrase, passphrase);
  if (!account) return rt::Join(ErrImportAccount, account.error());
  return account;
}

rt::Error ServiceProvider::ExportAccount(const rt::Context&, std::string_view address, std::string_view passphrase,
                                         std::string_view newPassphrase, const std::string& filePath) {
  auto json = wallet_->ExportAccount(address, passphrase, newPassphrase);
  if (!json) return rt::Join(ErrExportAccount, json.error());
  // The file is touched only after the export succeeds, so a wrong passphrase leaves an existing
  // file as it was.
  if (auto err = WritePrivateFile(filePath, *json)) return rt::Join(ErrExportAccount, rt::Wrap("write keyJSON to file", err));
  return {};
}

rt::Result<eth::PrivateKey> ServiceProvider::GetPrivateKey(const rt::Context&, std::string_view address,
                                                           std::string_view passphrase) {
  // The export is encrypted under the same passphrase that unlocks the account, so that one
  // passphrase also opens the JSON on the next step.
  auto json = wallet_->ExportAccount(address, passphrase, passphrase);
  if (!json) return rt::Join(ErrGetPrivateKey, json.error());
  auto key = eth::DecryptKey(*json, passphrase);
  if (!key) return rt::Join(ErrGetPrivateKey, key.error());
  return key->key;
}

rt::Result<std::shared_ptr<signer::Signer>> ServiceProvider::Signer(std::string_view address, std::string_view passphrase) {
  auto s = wallet_->Signer(address, passphrase);
  if (!s) return rt::Join(ErrSigner, s.error());
  return s;
}

rt::Result<std::vector<eth::Account>> ServiceProvider::GetAccounts() {
  auto accounts = wallet_->GetAccounts();
  if (!accounts) return rt::Join(ErrGetAccounts, accounts.error());
  return accounts;
}

}  // namespace tw::services::wallet
