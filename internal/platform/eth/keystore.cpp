/*
 * Manages a directory of encrypted key files and the decrypted keys unlocked from it. Lookups go
 * through a cached scan of the directory, which is refreshed when its modification time changes or
 * when a search misses; decryption then reads the file afresh from the path found. Imports and
 * deletes hold writeMu_ throughout and take cacheMu_ inside it, so that order must be kept.
 * Unlocked keys live in a separate map under unlockedMu_, which lets signing go on while another
 * thread derives a key. The mutexes are not recursive: a method holding cacheMu_ must not call
 * Accounts, HasAddress or Find.
 */
#include "internal/platform/eth/keystore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace tw::eth {
namespace {

constexpr std::string_view kUrlScheme = "keystore://";
constexpr size_t kMaxKeyFileSize = 64 * 1024;

// The error number is a parameter because cleanup calls such as close can overwrite errno before
// the text is built.
rt::Error IOError(std::string_view what, const std::string& path, int err) {
  return rt::Join(ErrKeyStoreIO, rt::Errorf("{} {}: {}", what, path, std::strerror(err)));
}

// The innermost line of a joined error: the cause without the sentinels above it.
std::string LastLine(const rt::Error& err) {
  std::string text = err.Message();
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

std::string UrlOf(const std::string& path) { return std::string(kUrlScheme) + path; }

// Nanoseconds since the epoch, or nothing when the directory cannot be examined; RescanLocked then
// scans on every call.
std::optional<int64_t> DirMtime(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

rt::Result<std::string> ReadSmallFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, even one put
  // there after the scan checked the file type.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return IOError("open", path, errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return IOError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked while reading, so an oversized file costs at most one extra buffer of memory.
    // Exactly 65536 bytes pass; one more byte is refused.
    if (out.size() > kMaxKeyFileSize) {
      ::close(fd);
      return rt::Join(ErrInvalidKeyFile, rt::Errorf("{} is larger than {} bytes", path, kMaxKeyFileSize));
    }
  }
  ::close(fd);
  return out;
}

// "UTC--2024-05-01T10-20-30.123456789Z--<address>", the usual name of such files.
std::string KeyFileName(const Address& address) {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  // The fraction is padded to nine digits, so a remainder of 5 prints as 000000005 and names sort
  // by time. The address at the end is what Find looks for when a file cannot be read.
  return fmt::format("UTC--{}.{:09d}Z--{}", stamp, ns % 1'000'000'000, HexEncode(address.Span()));
}

// Syncing a file does not cover its directory entry; the directory needs its own fsync for a
// rename to survive a crash.
rt::Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return IOError("open", dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return IOError("sync", dir, e);
  return {};
}

// Writes the file through a private temporary file in the same directory, so that a reader
// never sees a partial key file and the contents are never readable by others.
rt::Error WriteKeyFile(const std::string& dir, const std::string& path, const std::string& contents) {
  // The same directory keeps the rename within one file system, where it is atomic. The leading
  // dot makes RescanLocked skip the file while it is being written.
  std::string tmpl = dir + "/.tmp-keyfile-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return IOError("create temporary file in", dir, errno);
  // Callers pass errno as an argument, which captures it before close and unlink run.
  auto fail = [&](std::string_view what, int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return IOError(what, tmpl, e);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // A write may accept fewer bytes than asked, so the loop goes on from the new offset.
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Not routed through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return IOError("close", tmpl, e);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return IOError("rename", path, e);
  }
  return SyncDir(dir);
}

}  // namespace

rt::Result<std::shared_ptr<KeyStore>> KeyStore::Open(const std::string& dir, ScryptParams params) {
  if (dir.empty()) return rt::Join(ErrKeyStoreIO, rt::New("key store directory is empty"));
  std::error_code ec;
  std::string abs = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (ec) return rt::Join(ErrKeyStoreIO, rt::Errorf("resolve {}: {}", dir, ec.message()));
  // Normalising keeps a trailing slash: "/a/keys/" stays as it is and becomes "/a/keys" here.
  // Paths and URLs built from dir_ then have a single separator. The length test preserves the
  // root "/".
  if (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  std::filesystem::create_directories(abs, ec);
  if (ec) return rt::Join(ErrKeyStoreIO, rt::Errorf("create {}: {}", abs, ec.message()));
  // Key files are secrets even encrypted: nobody but the owner lists or opens the folder.
  if (::chmod(abs.c_str(), 0700) != 0) return IOError("chmod", abs, errno);
  // The constructor is private, so std::make_shared cannot reach it. No scan happens here; the
  // first lookup does it, as scannedMtime_ is still empty.
  return std::shared_ptr<KeyStore>(new KeyStore(abs, params));
}

KeyStore::~KeyStore() = default;

// Rebuilds files_ and unreadable_ from the directory; the caller must hold cacheMu_. Without
// force, an unchanged modification time keeps the cache. Rewriting a file in place does not touch
// the directory's time, so force is needed to notice that.
void KeyStore::RescanLocked(bool force) {
  // Read before the listing starts, so a change made during the scan leaves a newer time on the
  // directory and triggers another scan next time.
  auto mtime = DirMtime(dir_);
  if (!force && mtime && scannedMtime_ == mtime) return;
  std::map<std::string, Address> files;
  std::vector<UnreadableFile> unreadable;
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.empty() || name[0] == '.' || name.back() == '~') continue;
      std::string path = dir_ + "/" + std::string(name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;  // removed while we scan
      if (!S_ISREG(st.st_mode)) {
        unreadable.push_back({path, S_ISDIR(st.st_mode)   ? "a directory, not a file"
                                    : S_ISLNK(st.st_mode) ? "a symbolic link, which the key store does not follow"
                                                          : "not a regular file"});
        continue;
      }
      auto text = ReadSmallFile(path);
      if (!text) {
        std::string cause = LastLine(text.error());  // "open <path>: Permission denied"
        // Drops the operation and path, which the entry already holds. For path "/k/a" in "open
        // /k/a: Permission denied", the match is at 5 and 5 + 4 + 2 = 11 characters go, leaving
        // "Permission denied". A cause without "path: " stays whole.
        if (auto at = cause.find(path + ": "); at != std::string::npos) cause.erase(0, at + path.size() + 2);
        unreadable.push_back({path, std::move(cause)});
        continue;
      }
      auto kf = ParseKeyFile(*text);
      if (!kf) {
        unreadable.push_back({path, LastLine(kf.error())});
        continue;
      }
      if (!kf->address) continue;  // a key file without its address is not listed
      files.emplace(std::move(path), *kf->address);
    }
    ::closedir(d);
  }
  // readdir gives no particular order; sorting keeps error texts stable between scans.
  std::sort(unreadable.begin(), unreadable.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  // The results replace the old ones together at the end. If the directory could not be opened,
  // both lists become empty.
  files_ = std::move(files);
  unreadable_ = std::move(unreadable);
  scannedMtime_ = mtime;
}

std::vector<Account> KeyStore::Accounts() {
  std::lock_guard lock(cacheMu_);
  RescanLocked(false);
  std::vector<Account> out;
  out.reserve(files_.size());
  // The map is ordered by path and every URL has the same prefix, so the result is ordered by URL
  // too.
  for (const auto& [path, addr] : files_) out.push_back({addr, UrlOf(path)});
  return out;
}

// Any failure of Find counts as absent, including a file named after the address that cannot be
// read.
bool KeyStore::HasAddress(const Address& address) { return Find({address, {}}).has_value(); }

rt::Result<Account> KeyStore::Find(const Account& account) {
  std::lock_guard lock(cacheMu_);
  // The cache is tried first; a miss forces a real scan before giving up, which covers changes the
  // directory's time did not reveal. With an empty URL and several files for the address, the
  // lowest path wins.
  for (bool force : {false, true}) {
    RescanLocked(force);
    for (const auto& [path, addr] : files_) {
      if (addr == account.address && (account.url.empty() || account.url == UrlOf(path))) return Account{addr, UrlOf(path)};
    }
  }
  // A key file is named after its address ("UTC--…--<40 hex digits>"): one that cannot be read
  // is the likely home of the account, and saying so beats "no key".
  const std::string hex = HexEncode(account.address.Span());
  for (const auto& u : unreadable_) {
    std::string name = std::filesystem::path(u.path).filename().string();
    // The cast to unsigned char is required, since tolower is undefined for negative values other
    // than EOF.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.find(hex) != std::string::npos) return rt::MakeError<UnreadableKeyFileError>(u);
  }
  auto err = rt::Join(ErrNoMatch, rt::Errorf("address {}", account.address.Hex()));
  if (unreadable_.empty()) return err;
  std::string others;
  for (const auto& u : unreadable_) others += fmt::format("{}{} ({})", others.empty() ? "" : ", ", u.path, u.cause);
  return rt::Join(err, rt::Errorf("unreadable files in the key store: {}", others));
}

std::string UnreadableKeyFileError::Message() const {
  return fmt::format("{}: {}: {}", ErrUnreadableKeyFile.Message(), file_.path, file_.cause);
}

// The path comes from the account Find returned, not from the caller's URL, so a URL can select a
// scanned file but cannot name one outside the store.
rt::Result<std::string> KeyStore::PathOf(const Account& account) {
  auto found = Find(account);
  if (!found) return found.error();
  return found->url.substr(kUrlScheme.size());
}

// Looks up, reads and decrypts the key file of an account. The path is written on success alone,
// and may be null when the caller does not need it.
rt::Result<DecryptedKey> KeyStore::DecryptAccount(const Account& account, std::string_view passphrase, std::string* path) {
  auto p = PathOf(account);
  if (!p) return p.error();
  auto text = ReadSmallFile(*p);
  if (!text) return text.error();
  auto key = DecryptKey(*text, passphrase);
  // Wiped before the result is checked, so the file text is cleared on failure as well.
  SecureZero(text->data(), text->size());
  if (!key) return key.error();
  // The file may have been replaced between the scan and this read, so the key's own address is
  // compared with the one asked for.
  if (key->address != account.address) return rt::Join(ErrInvalidKeyFile, rt::New("key file holds another address"));
  if (path) *path = *p;
  return key;
}

std::string AccountExistsError::Message() const {
  return ErrAccountAlreadyExists.Message() + "\naddress " + account_.address.Hex();
}

// Shared end of both imports: refuse a known address, encrypt, write, then refresh the cache.
rt::Result<Account> KeyStore::StoreKey(const DecryptedKey& key, std::string_view passphrase) {
  // Callers hold writeMu_, so no second import of the address can slip in between.
  if (HasAddress(key.address)) {
    auto existing = Find(Account{key.address, ""});
    return rt::MakeError<AccountExistsError>(existing ? *existing : Account{key.address, ""});
  }
  // An empty id makes EncryptKey create a new UUID; an imported file keeps the one it had.
  auto json = EncryptKey(key.key, passphrase, params_, key.id);
  if (!json) return json.error();
  std::string path = dir_ + "/" + KeyFileName(key.address);
  TW_RETURN_IF_ERROR(WriteKeyFile(dir_, path, *json));
  // Taken this late because HasAddress and Find above lock cacheMu_ themselves. The scan is
  // forced, as two changes close together may leave the same directory time.
  std::lock_guard lock(cacheMu_);
  RescanLocked(true);
  return Account{key.address, UrlOf(path)};
}

rt::Result<Account> KeyStore::ImportECDSA(const PrivateKey& key, std::string_view passphrase) {
  std::lock_guard lock(writeMu_);
  DecryptedKey k{.address = KeyToAddress(key), .key = key, .id = {}};
  return StoreKey(k, passphrase);
}

rt::Result<Account> KeyStore::Import(std::string_view keyJSON, std::string_view passphrase, std::string_view newPassphrase) {
  std::lock_guard lock(writeMu_);
  auto key = DecryptKey(keyJSON, passphrase);
  if (!key) return key.error();
  return StoreKey(*key, newPassphrase);
}

// Works on a copy in memory and leaves the stored file alone. The new text uses the store's scrypt
// parameters, whatever the file was written with.
rt::Result<std::string> KeyStore::Export(const Account& account, std::string_view passphrase, std::string_view newPassphrase) {
  auto key = DecryptAccount(account, passphrase, nullptr);
  if (!key) return key.error();
  return EncryptKey(key->key, newPassphrase, params_, key->id);
}

rt::Error KeyStore::Delete(const Account& account, std::string_view passphrase) {
  std::lock_guard lock(writeMu_);
  std::string path;
  // Decryption serves as proof of the passphrase and also yields the exact path to remove, which
  // matters when the account came without a URL.
  auto key = DecryptAccount(account, passphrase, &path);
  if (!key) return key.error();
  if (::unlink(path.c_str()) != 0) return IOError("remove", path, errno);
  std::lock_guard cache(cacheMu_);
  RescanLocked(true);
  return {};
}

rt::Error KeyStore::Unlock(const Account& account, std::string_view passphrase) {
  // The slow key derivation runs before unlockedMu_ is taken, so it does not hold up signing with
  // other accounts.
  auto key = DecryptAccount(account, passphrase, nullptr);
  if (!key) return key.error();
  std::lock_guard lock(unlockedMu_);
  unlocked_.insert_or_assign(key->address, key->key);
  return {};
}

void KeyStore::Lock(const Address& address) {
  std::lock_guard lock(unlockedMu_);
  unlocked_.erase(address);
}

// Looks up by address alone; the account's URL plays no part. The mutex stays held while signing
// because the key is used by reference from the map, and a concurrent Lock would erase it.
rt::Result<Signature> KeyStore::SignHash(const Account& account, std::span<const uint8_t, 32> hash) {
  std::lock_guard lock(unlockedMu_);
  auto it = unlocked_.find(account.address);
  if (it == unlocked_.end()) return rt::Join(ErrLocked, rt::Errorf("address {}", account.address.Hex()));
  // The eth:: qualifier is needed: inside the class, the member of the same name hides the free
  // function.
  return eth::SignHash(hash, it->second);
}

}  // namespace tw::eth
