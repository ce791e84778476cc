/*
 * These tests exercise the key store on a real directory, with a fresh one for each test. They
 * cover file modes and duplicate refusal, the order and refreshing of the account list, and the
 * path from unlocking through signing to deletion. Errors are checked by sentinel, so their
 * wording can change freely.
 */
#include "internal/platform/eth/keystore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/eth/keccak.hpp"

namespace tw::eth {
namespace {

namespace fs = std::filesystem;

// Gives each test its own store. The "keystore" subdirectory does not exist beforehand, so Open
// has to create it, and its mode can be checked.
class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-keystore-" + NewUUIDv4());
    auto ks = KeyStore::Open((dir_ / "keystore").string(), kLightScrypt);
    ASSERT_TRUE(ks) << ks.error().Message();
    ks_ = *ks;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Permission bits alone; the mask strips the file type so results compare directly with 0700 and
  // 0600.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  static std::string PathOf(const Account& a) { return a.url.substr(std::string_view("keystore://").size()); }

  fs::path dir_;
  std::shared_ptr<KeyStore> ks_;
};

TEST_F(KeyStoreTest, ImportWritesPrivateFilesAndRefusesDuplicates) {
  EXPECT_EQ(Mode(ks_->Dir()), 0700u);
  auto key = GenerateKey();
  ASSERT_TRUE(key);
  auto acc = ks_->ImportECDSA(*key, "pw");
  ASSERT_TRUE(acc) << acc.error().Message();
  EXPECT_EQ(acc->address, KeyToAddress(*key));
  EXPECT_EQ(Mode(PathOf(*acc)), 0600u);
  EXPECT_TRUE(ks_->HasAddress(acc->address));

  auto again = ks_->ImportECDSA(*key, "other");
  ASSERT_FALSE(again);
  EXPECT_TRUE(rt::Is(again.error(), ErrAccountAlreadyExists));

  auto exported = ks_->Export(*acc, "pw", "new");
  ASSERT_TRUE(exported);
  // The exported text is encrypted under another passphrase, so it differs from the stored file.
  // The refusal therefore rests on the address of the decrypted key.
  auto dup = ks_->Import(*exported, "new", "x");
  EXPECT_TRUE(rt::Is(dup.error(), ErrAccountAlreadyExists));
  // Both refusals name the account that is kept.
  for (const auto* err : {&again.error(), &dup.error()}) {
    const auto* exists = rt::As<AccountExistsError>(*err);
    ASSERT_NE(exists, nullptr);
    EXPECT_EQ(exists->Existing(), *acc);
  }
  EXPECT_TRUE(rt::Is(ks_->Export(*acc, "wrong", "new").error(), ErrDecrypt));
  // Nothing but key files is left behind (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(ks_->Dir()), fs::directory_iterator()), 1);
}

TEST_F(KeyStoreTest, AccountsOrderedAndRescannedFromDisk) {
  std::vector<Address> want;
  for (int i = 0; i < 3; ++i) {
    auto key = GenerateKey();
    ASSERT_TRUE(key);
    auto acc = ks_->ImportECDSA(*key, "pw");
    ASSERT_TRUE(acc);
    want.push_back(acc->address);
  }
  auto list = ks_->Accounts();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a.url < b.url; }));

  // A key file dropped in by another process is found; a stray file is ignored.
  auto other = GenerateKey();
  ASSERT_TRUE(other);
  auto json = EncryptKey(*other, "pw", kLightScrypt);
  ASSERT_TRUE(json);
  // Written around the store, under a name without the address. It can be found because the
  // address is read from the JSON, not from the file name.
  std::ofstream(fs::path(ks_->Dir()) / "zz-external.json") << *json;
  std::ofstream(fs::path(ks_->Dir()) / "notes.txt") << "not a key";
  auto found = ks_->Find({KeyToAddress(*other), {}});
  ASSERT_TRUE(found) << found.error().Message();
  // Three imports plus the external file. The notes file fails to parse and is not an account.
  EXPECT_EQ(ks_->Accounts().size(), 4u);
  EXPECT_TRUE(rt::Is(ks_->Find({Address{}, {}}).error(), ErrNoMatch));
}

TEST_F(KeyStoreTest, UnlockSignAndDelete) {
  auto key = GenerateKey();
  ASSERT_TRUE(key);
  auto acc = ks_->ImportECDSA(*key, "pw");
  ASSERT_TRUE(acc);
  Hash32 hash = Keccak256(std::string_view("payload"));
  EXPECT_TRUE(rt::Is(ks_->SignHash(*acc, hash).error(), ErrLocked));
  EXPECT_TRUE(rt::Is(ks_->Unlock(*acc, "nope"), ErrDecrypt));
  // An rt::Error converts to true when it holds an error, so ASSERT_FALSE means success.
  ASSERT_FALSE(ks_->Unlock(*acc, "pw"));
  auto sig = ks_->SignHash(*acc, hash);
  ASSERT_TRUE(sig);
  // Recovering the signer from the signature shows that the key used was the account's, not merely
  // that signing returned something.
  EXPECT_EQ(*RecoverAddress(hash, *sig), acc->address);

  // A wrong passphrase must leave the file in place, which the next line confirms.
  EXPECT_TRUE(rt::Is(ks_->Delete(*acc, "nope"), ErrDecrypt));
  EXPECT_TRUE(fs::exists(PathOf(*acc)));
  ASSERT_FALSE(ks_->Delete(*acc, "pw"));
  EXPECT_FALSE(fs::exists(PathOf(*acc)));
  EXPECT_FALSE(ks_->HasAddress(acc->address));
  // The right passphrase now gives ErrNoMatch instead of ErrDecrypt, because the lookup fails
  // before any decryption.
  EXPECT_TRUE(rt::Is(ks_->Unlock(*acc, "pw"), ErrNoMatch));
}

}  // namespace
}  // namespace tw::eth
