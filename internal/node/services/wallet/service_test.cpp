/*
 * Exercises the account service on top of a real key store and wallet that live in a temporary
 * directory, so key files, permissions and error text are the genuine ones. The fixture builds
 * store, wallet and service afresh for each test and deletes the directory afterwards. The tests
 * follow one account through creation, key lookup, export, import and signing, and check that
 * failures carry both the service's own error and the cause beneath it.
 */
#include "internal/node/services/wallet/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/node/infrastructure/wallet/wallet.hpp"

namespace tw::services::wallet {
namespace {

namespace fs = std::filesystem;

class AccountServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh UUID gives each test its own directory, so concurrent runs cannot see each other's
    // accounts.
    dir_ = fs::temp_directory_path() / ("tw-account-svc-" + eth::NewUUIDv4());
    auto ks = eth::KeyStore::Open((dir_ / "keystore").string(), eth::kLightScrypt);
    ASSERT_TRUE(ks);
    auto w = tw::wallet::Wallet::NewWallet(logging::NewNoLogger(), *ks, eth::BigInt(31337));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // wallet_ or svc_.
    ASSERT_TRUE(w);
    wallet_ = *w;
    svc_ = NewServiceProvider(logging::NewNoLogger(), NewSystemCryptoGenerator(), AdaptWallet(wallet_));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Masks off the file type bits and keeps the nine permission bits: a regular file's 0100600
  // becomes 0600.
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  rt::Context ctx_;
  fs::path dir_;
  std::shared_ptr<tw::wallet::Wallet> wallet_;
  std::shared_ptr<ServiceProvider> svc_;
};

TEST_F(AccountServiceTest, NewAccountAndPrivateKey) {
  auto created = svc_->NewAccount(ctx_, "pw");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->account.address, eth::KeyToAddress(created->privateKey));
  auto listed = svc_->GetAccounts();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].address, created->account.address);

  auto key = svc_->GetPrivateKey(ctx_, created->account.address.Hex(), "pw");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, created->privateKey);
  auto wrong = svc_->GetPrivateKey(ctx_, created->account.address.Hex(), "nope");
  ASSERT_FALSE(wrong);
  // The wrong password must be recognisable at two levels, as the service's error and as the key
  // store's decryption error.
  EXPECT_TRUE(rt::Is(wrong.error(), ErrGetPrivateKey));
  EXPECT_TRUE(rt::Is(wrong.error(), eth::ErrDecrypt));
}

TEST_F(AccountServiceTest, GeneratorFailure) {
  auto failing = std::make_shared<CryptoGeneratorFunc>([]() -> rt::Result<eth::PrivateKey> { return eth::ErrRandom; });
  auto svc = NewServiceProvider(logging::NewNoLogger(), failing, AdaptWallet(wallet_));
  auto r = svc->NewAccount(ctx_, "pw");
  ASSERT_FALSE(r);
  // Each layer puts its text on a line before its cause, so the outermost step comes first.
  EXPECT_EQ(r.error().Message(), "new account\ngenerate key\n" + eth::ErrRandom.Message());
}

TEST_F(AccountServiceTest, ExportWritesPrivateFileThatImportAccepts) {
  auto created = svc_->NewAccount(ctx_, "pw");
  ASSERT_TRUE(created);
  const std::string addr = created->account.address.Hex();
  fs::path out = dir_ / "exported.json";
  std::ofstream(out) << "stale contents that are longer than nothing";
  // Leaves the file in place with mode 0644. A mode given to open applies only when the file is
  // created, so an export that relied on that alone would leave the key readable by others.
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // An rt::Error is true when it holds an error, so ASSERT_FALSE here means the export succeeded.
  ASSERT_FALSE(svc_->ExportAccount(ctx_, addr, "pw", "export-pw", out.string()));
  EXPECT_EQ(Mode(out), 0600u);

  auto dup = svc_->ImportAccount(ctx_, "export-pw", "pw2", out.string());
  ASSERT_FALSE(dup);
  EXPECT_TRUE(rt::Is(dup.error(), ErrImportAccount));
  EXPECT_TRUE(rt::Is(dup.error(), tw::wallet::ErrAccountAlreadyExists));
  EXPECT_FALSE(rt::Is(dup.error(), ErrExportAccount));

  // With the account gone from the wallet, the same file that was just refused can be imported.
  ASSERT_FALSE(wallet_->RemoveAccount(addr, "pw"));
  auto back = svc_->ImportAccount(ctx_, "export-pw", "pw2", out.string());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->address, created->account.address);
  // The imported account is locked with "pw2", the new password given to the import, not with the
  // original "pw".
  EXPECT_TRUE(svc_->Signer(addr, "pw2"));
}

TEST_F(AccountServiceTest, FileAndLookupFailures) {
  auto missing = svc_->ImportAccount(ctx_, "pw", "pw", (dir_ / "absent.json").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(rt::Is(missing.error(), ErrImportAccount));
  EXPECT_NE(missing.error().Message().find("read keyJSON from file: open "), std::string::npos) << missing.error().Message();

  auto created = svc_->NewAccount(ctx_, "pw");
  ASSERT_TRUE(created);
  auto unwritable = svc_->ExportAccount(ctx_, created->account.address.Hex(), "pw", "x", (dir_ / "no/such/dir.json").string());
  EXPECT_TRUE(rt::Is(unwritable, ErrExportAccount));
  EXPECT_NE(unwritable.Message().find("write keyJSON to file: open "), std::string::npos) << unwritable.Message();

  auto unknown = svc_->ExportAccount(ctx_, "0x" + std::string(40, '1'), "pw", "x", (dir_ / "k.json").string());
  EXPECT_TRUE(rt::Is(unknown, ErrExportAccount));
  EXPECT_TRUE(rt::Is(unknown, tw::wallet::ErrAccountNotFound));
  // The failed lookup must not leave an output file behind.
  EXPECT_FALSE(fs::exists(dir_ / "k.json"));

  auto s = svc_->Signer(created->account.address.Hex(), "wrong");
  ASSERT_FALSE(s);
  EXPECT_TRUE(rt::Is(s.error(), ErrSigner));
  EXPECT_TRUE(rt::Is(s.error(), tw::wallet::ErrUnlockAccount));

  auto dupKey = svc_->ImportAccountECDSA(ctx_, eth::HexEncode(created->privateKey.Bytes()), "pw");
  ASSERT_FALSE(dupKey);
  // rfind with position 0 is a starts-with test. "import account" appears twice because the
  // service and the wallet each add it, and the two checks below find both errors.
  EXPECT_EQ(dupKey.error().Message().rfind("import account\nimport account\naccount already exists\n", 0), 0u);
  EXPECT_TRUE(rt::Is(dupKey.error(), ErrImportAccount));
  EXPECT_TRUE(rt::Is(dupKey.error(), tw::wallet::ErrImportAccount));
}

}  // namespace
}  // namespace tw::services::wallet
