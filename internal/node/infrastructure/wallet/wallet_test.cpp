/*
 * Runs the wallet against a real key store in a temporary directory, so key files, passphrases and
 * errors are those of the actual store. The tests follow an account through import, lookup,
 * export, removal, signing and use as operator. Error checks look for both the wallet's sentinel
 * for the operation and the underlying cause.
 */
#include "internal/node/infrastructure/wallet/wallet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace tw::wallet {
namespace {

namespace fs = std::filesystem;

const std::string kKeyHex = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kChecksummed = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";  // address of kKeyHex

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  return s;
}
// Skips the first two characters so that the prefix stays "0x"; the text must be at least that
// long.
std::string Upper(std::string s) {
  std::transform(s.begin() + 2, s.end(), s.begin() + 2, ::toupper);
  return s;
}

// Each test gets its own directory, named with a fresh UUID, so no accounts carry over between
// tests or parallel runs. The key store is kept beside the wallet so tests can look behind it or
// open a second wallet on it.
class WalletTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-wallet-" + eth::NewUUIDv4());
    auto ks = eth::KeyStore::Open((dir_ / "keystore").string(), eth::kLightScrypt);
    ASSERT_TRUE(ks);
    ks_ = *ks;
    auto w = Wallet::NewWallet(logging::NewNoLogger(), ks_, eth::BigInt(31337));
    ASSERT_TRUE(w);
    w_ = *w;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string KeyFilePath(const eth::Account& a) { return a.url.substr(std::string_view("keystore://").size()); }

  fs::path dir_;
  std::shared_ptr<eth::KeyStore> ks_;
  std::shared_ptr<Wallet> w_;
};

TEST(WalletConstructionTest, NeedsKeyStoreAndChainId) {
  EXPECT_EQ(Wallet::NewWallet(logging::NewNoLogger(), nullptr, eth::BigInt(1)).error().Message(), "keystore is nil");
  auto dir = fs::temp_directory_path() / ("tw-wallet-" + eth::NewUUIDv4());
  // The missing key store is reported first, so a real one is needed to reach the chain id check.
  auto ks = eth::KeyStore::Open(dir.string(), eth::kLightScrypt);
  ASSERT_TRUE(ks);
  EXPECT_EQ(Wallet::NewWallet(logging::NewNoLogger(), *ks, std::nullopt).error().Message(), "chainID is nil");
  fs::remove_all(dir);
}

TEST_F(WalletTest, ImportWithAndWithoutPrefixIsOneAccount) {
  auto first = w_->ImportAccountECDSA("0x" + kKeyHex, "pw");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->address.Hex(), kChecksummed);
  // Both spellings decode to the same key and thus the same address, which makes the second import
  // a duplicate.
  auto second = w_->ImportAccountECDSA(kKeyHex, "pw");
  ASSERT_FALSE(second);
  EXPECT_TRUE(rt::Is(second.error(), ErrImportAccount));
  EXPECT_TRUE(rt::Is(second.error(), ErrAccountAlreadyExists));
  // Searching backwards from position 0 makes this a starts-with test. Joined errors appear one
  // per line, with the operation first and then the cause.
  EXPECT_EQ(second.error().Message().rfind("import account\naccount already exists\n", 0), 0u) << second.error().Message();
}

TEST_F(WalletTest, ImportRejectsMalformedKeys) {
  struct Case {
    std::string key;
  };
  // Among these are a digit too few with and without the prefix, an upper-case prefix that is not
  // stripped, empty text, a prefix with nothing after it, and a letter outside hex.
  const std::vector<Case> cases = {{kKeyHex.substr(1)}, {"0x" + kKeyHex.substr(1)}, {"0X" + kKeyHex}, {""}, {"0x"},
                                   {std::string(64, '0')}, {"g" + kKeyHex.substr(1)}};
  for (const auto& c : cases) {
    auto r = w_->ImportAccountECDSA(c.key, "pw");
    ASSERT_FALSE(r) << c.key;
    EXPECT_TRUE(rt::Is(r.error(), ErrImportAccount)) << c.key;
    EXPECT_TRUE(rt::Is(r.error(), ErrInvalidPrivateKey)) << c.key;
    EXPECT_TRUE(rt::Is(r.error(), eth::ErrInvalidPrivateKeyBytes)) << c.key;
    // Short inputs are left out because substr(2, 20) throws on the empty text, and for "0x" gives
    // an empty string, which is found in every message.
    if (c.key.size() > 8) {
      EXPECT_EQ(r.error().Message().find(c.key.substr(2, 20)), std::string::npos) << "key text in the error";
    }
  }
  // No rejected key may leave an account behind.
  EXPECT_TRUE(ks_->Accounts().empty());
}

TEST_F(WalletTest, LookupsIgnoreLetterCase) {
  ASSERT_TRUE(w_->ImportAccountECDSA(kKeyHex, "pw"));
  // The first three spellings match the entry cached by the import once lowered. The last has no
  // prefix, so it must be parsed and found in the key store.
  for (const auto& text : {kChecksummed, Lower(kChecksummed), Upper(kChecksummed), Lower(kChecksummed).substr(2)}) {
    // Exporting under "pw2" leaves the stored account under "pw", which is why each round can use
    // the same passphrase.
    auto json = w_->ExportAccount(text, "pw", "pw2");
    ASSERT_TRUE(json) << text << ": " << json.error().Message();
  }
  // A fresh wallet over the same key store finds the account on disk, in any case.
  auto other = Wallet::NewWallet(logging::NewNoLogger(), ks_, eth::BigInt(31337));
  ASSERT_TRUE(other);
  auto s = (*other)->Signer(Upper(kChecksummed), "pw");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Address().Hex(), kChecksummed);
}

// Three passphrases mark the stages: "pw" for the first import, "new-pw" for the exported JSON and
// "third" for the account imported again.
TEST_F(WalletTest, ExportThenReimport) {
  auto acc = w_->ImportAccountECDSA(kKeyHex, "pw");
  ASSERT_TRUE(acc);
  auto json = w_->ExportAccount(kChecksummed, "pw", "new-pw");
  ASSERT_TRUE(json);
  // The passphrase is right, but the account is still in the store, so the import is refused as a
  // duplicate.
  auto dup = w_->ImportAccount(*json, "new-pw", "x");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(rt::Is(dup.error(), ErrAccountAlreadyExists));

  // An empty error converts to false, so ASSERT_FALSE here means that the removal succeeded.
  ASSERT_FALSE(w_->RemoveAccount(kChecksummed, "pw"));
  auto wrong = w_->ImportAccount(*json, "pw", "x");  // encrypted under the new passphrase
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(rt::Is(wrong.error(), ErrImportAccount));
  EXPECT_TRUE(rt::Is(wrong.error(), eth::ErrDecrypt));
  auto back = w_->ImportAccount(*json, "new-pw", "third");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->address, acc->address);
  // Signing under "third" shows that the import stored the key under its new passphrase.
  EXPECT_TRUE(w_->Signer(kChecksummed, "third"));

  // The signer above has already unlocked the account, yet export still checks the passphrase it
  // is given.
  auto bad = w_->ExportAccount(kChecksummed, "wrong", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(rt::Is(bad.error(), ErrExportAccount));
  EXPECT_TRUE(rt::Is(bad.error(), eth::ErrDecrypt));
}

TEST_F(WalletTest, RemovedAccountIsNotFound) {
  auto acc = w_->ImportAccountECDSA(kKeyHex, "pw");
  ASSERT_TRUE(acc);
  // Unlocks the account first, so the removal below is tried on one that has already been used for
  // signing.
  ASSERT_TRUE(w_->Signer(kChecksummed, "pw"));

  auto wrongPass = w_->RemoveAccount(kChecksummed, "nope");
  EXPECT_TRUE(rt::Is(wrongPass, ErrRemoveAccount));
  EXPECT_TRUE(rt::Is(wrongPass, eth::ErrDecrypt));
  // A wrong passphrase must leave the key file in place.
  EXPECT_TRUE(fs::exists(KeyFilePath(*acc)));

  ASSERT_FALSE(w_->RemoveAccount(kChecksummed, "pw"));
  EXPECT_FALSE(fs::exists(KeyFilePath(*acc)));
  // The cached entry has to go along with the file, or this lookup would still find the account.
  auto s = w_->Signer(kChecksummed, "pw");
  ASSERT_FALSE(s);
  EXPECT_TRUE(rt::Is(s.error(), ErrSignerAccount));
  EXPECT_TRUE(rt::Is(s.error(), ErrAccountNotFound));
  // A second removal, spelled in lower case, fails in the lookup and not in the key store.
  auto again = w_->RemoveAccount(Lower(kChecksummed), "pw");
  EXPECT_TRUE(rt::Is(again, ErrRemoveAccount));
  EXPECT_TRUE(rt::Is(again, ErrAccountNotFound));
  EXPECT_TRUE(w_->GetAccounts()->empty());
}

TEST_F(WalletTest, SignerUnlocksOnce) {
  auto acc = w_->ImportAccountECDSA(kKeyHex, "pw");
  ASSERT_TRUE(acc);
  // The failed attempt must not count as an unlock; the right passphrase works just after it.
  auto locked = w_->Signer(kChecksummed, "wrong");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(rt::Is(locked.error(), ErrSignerAccount));
  EXPECT_TRUE(rt::Is(locked.error(), ErrUnlockAccount));
  EXPECT_TRUE(rt::Is(locked.error(), eth::ErrDecrypt));

  auto s1 = w_->Signer(kChecksummed, "pw");
  ASSERT_TRUE(s1);
  // With the key file gone, a second signer can only come from the key unlocked before.
  fs::remove(KeyFilePath(*acc));
  auto s2 = w_->Signer(kChecksummed, "pw");
  ASSERT_TRUE(s2) << s2.error().Message();
  // Signing, and not just building the signer, proves that the key is held in memory once its file
  // is gone.
  auto sig = (*s2)->SignMessage(rt::Context::Background(), eth::Bytes{1, 2, 3});
  ASSERT_TRUE(sig) << sig.error().Message();
  auto opts = (*s2)->Authorization(rt::Context::Background());
  ASSERT_TRUE(opts);
}

TEST_F(WalletTest, Operator) {
  auto empty = w_->SetOperator({});
  EXPECT_EQ(empty.Message(), "operator config is empty: set operator");
  EXPECT_TRUE(rt::Is(empty, ErrSetOperator));
  auto none = w_->OperatorSigner();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "validator is not set: operator signer");
  EXPECT_TRUE(w_->GetOperatorWalletAddress().IsZero());

  // The address is well formed but not imported yet, so the lookup fails and no operator is set.
  auto missing = w_->SetOperator({kChecksummed, "pw"});
  EXPECT_TRUE(rt::Is(missing, ErrSetOperator));
  EXPECT_TRUE(rt::Is(missing, ErrAccountNotFound));

  ASSERT_TRUE(w_->ImportAccountECDSA(kKeyHex, "pw"));
  ASSERT_FALSE(w_->SetOperator({Lower(kChecksummed), "pw"}));
  // The operator was given in lower case; parsing the stored text and formatting it again restores
  // the checksummed form.
  EXPECT_EQ(w_->GetOperatorWalletAddress().Hex(), kChecksummed);
  auto s = w_->OperatorSigner();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Address().Hex(), kChecksummed);

  ASSERT_FALSE(w_->SetOperator({kChecksummed, "wrong"}));  // stored; the password is checked on unlock
}

}  // namespace
}  // namespace tw::wallet
