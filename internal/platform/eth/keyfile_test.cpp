/*
 * The tests run the key file reader and writer against outside data and against each other. Stored
 * vectors are decrypted, freshly encrypted keys are parsed and decrypted again, and a Node script
 * opens one of our files to show that another implementation accepts it. The last test breaks a
 * good file one field at a time and checks which sentinel comes back. Cheap scrypt parameters are
 * used except where the default parameters are themselves under test.
 */
#include "internal/platform/eth/keyfile.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "internal/platform/eth/vectors_test.hpp"

namespace tw::eth {
namespace {

// Key files written by ethers (scrypt with N = 262144, and one PBKDF2 file) open with ours,
// non-ASCII and empty passwords included.
TEST(KeyFileTest, DecryptsReferenceKeyFiles) {
  for (const auto& c : V().at("keyFiles").as_array()) {
    // The same password is used as stored, byte for byte, so a change in how passwords are encoded
    // before key derivation would show up here as ErrDecrypt.
    std::string password = testing::Str(c, "password");
    SCOPED_TRACE(testing::Str(c, "address"));
    auto key = DecryptKey(testing::Str(c, "json"), password);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(key->address.Hex(), testing::Str(c, "address"));
    EXPECT_EQ(HexEncode0x(key->key.Bytes()), testing::Str(c, "privateKey"));
  }
  const auto& first = V().at("keyFiles").as_array()[0];
  // The file itself is valid, so the failure must come from the MAC comparison and be reported as
  // ErrDecrypt, not as a malformed file.
  auto wrong = DecryptKey(testing::Str(first, "json"), "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(rt::Is(wrong.error(), ErrDecrypt));
}

TEST(KeyFileTest, EncryptDecryptRoundTripKeepsSecretsOutOfText) {
  auto key = GenerateKey();
  ASSERT_TRUE(key);
  const std::string password = "s3cret-päss";
  auto json = EncryptKey(*key, password, kLightScrypt);
  ASSERT_TRUE(json);
  // HexEncode gives the digits without "0x", so the search finds the key with or without a prefix.
  EXPECT_EQ(json->find(HexEncode(key->Bytes())), std::string::npos);
  EXPECT_EQ(json->find(password), std::string::npos);

  auto parsed = ParseKeyFile(*json);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scrypt.n, kLightScrypt.n);
  // The length must be asserted first because the next lines index into the string. In the
  // 8-4-4-4-12 layout the third group starts at 8+1+4+1 = 14 and the fourth at 14+4+1 = 19.
  ASSERT_EQ(parsed->id.size(), 36u);
  EXPECT_EQ(parsed->id[14], '4');  // version 4
  // The variant bits of the UUID are binary 10, which leaves 8, 9, a or b as the first digit of
  // the fourth group.
  EXPECT_NE(std::string("89ab").find(parsed->id[19]), std::string::npos);

  auto back = DecryptKey(*json, password);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, *key);
  EXPECT_EQ(back->address, KeyToAddress(*key));
  // This differs from the real password in "a" for "ä" alone, so it must fail: accented letters
  // are not folded. Both share the prefix "s3cret", which is why the search in the error text
  // below covers either one.
  auto wrong = DecryptKey(*json, "s3cret-pass");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(rt::Is(wrong.error(), ErrDecrypt));
  EXPECT_EQ(wrong.error().Message().find("s3cret"), std::string::npos);
}

TEST(KeyFileTest, StandardKeyFileOpensWithEthers) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node or the ethers test peer is not installed";
  auto key = GenerateKey();
  ASSERT_TRUE(key);
  const std::string password = "grüße 🔐 unlock";
  // No parameters are passed, so this runs the full kStandardScrypt cost, on our side and again in
  // the script.
  auto json = EncryptKey(*key, password);
  ASSERT_TRUE(json);
  auto dir = std::filesystem::temp_directory_path() / ("tw-keyfile-" + NewUUIDv4());
  std::filesystem::create_directories(dir);
  auto path = dir / "key.json";
  // The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
  // file before the script reads it.
  std::ofstream(path) << *json;
  auto r = testing::RunNodeScript("tools/vectors/decrypt_keyfile.js", {path.string()}, password);
  // Clean up before the assertions, since a failing ASSERT returns from the test at once.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(r.status, 0) << r.out;
  auto out = boost::json::parse(r.out);
  EXPECT_EQ(testing::Str(out, "address"), KeyToAddress(*key).Hex());
  EXPECT_EQ(testing::Str(out, "privateKey"), HexEncode0x(key->Bytes()));
}

TEST(KeyFileTest, RejectsMalformedKeyFiles) {
  auto key = PrivateKey::FromHex(std::string(64, '7'));
  ASSERT_TRUE(key);
  auto good = EncryptKey(*key, "pw", kLightScrypt);
  ASSERT_TRUE(good);
  // Encryption runs once. Every case below starts from a copy of this parsed document.
  const boost::json::value base = boost::json::parse(*good);
  struct Case {
    const char* name;
    std::function<void(boost::json::object&)> mutate;
    const rt::Sentinel* want;
  };
  // The explicit reference return types matter: without them the helpers would return copies and
  // the mutations would miss the document.
  auto crypto = [](boost::json::object& o) -> boost::json::object& { return o["crypto"].as_object(); };
  auto kdf = [&](boost::json::object& o) -> boost::json::object& { return crypto(o)["kdfparams"].as_object(); };
  // Each case changes one field, so one check is exercised at a time. For example, 2^40 is a power
  // of two and can fail on size alone: 128 * 8 * 2^40 is 2^50 bytes, against a limit of 2^30.
  const std::vector<Case> cases = {
      {"version 1", [](auto& o) { o["version"] = 1; }, &ErrInvalidKeyFile},
      {"no crypto", [](auto& o) { o.erase("crypto"); }, &ErrInvalidKeyFile},
      {"other cipher", [&](auto& o) { crypto(o)["cipher"] = "aes-128-cbc"; }, &ErrInvalidKeyFile},
      {"short iv", [&](auto& o) { crypto(o)["cipherparams"].as_object()["iv"] = "00"; }, &ErrInvalidKeyFile},
      {"ciphertext not hex", [&](auto& o) { crypto(o)["ciphertext"] = std::string(64, 'g'); }, &ErrInvalidKeyFile},
      {"short mac", [&](auto& o) { crypto(o)["mac"] = "abcd"; }, &ErrInvalidKeyFile},
      {"other kdf", [&](auto& o) { crypto(o)["kdf"] = "argon2"; }, &ErrInvalidKeyFile},
      {"dklen 16", [&](auto& o) { kdf(o)["dklen"] = 16; }, &ErrInvalidKeyFile},
      {"n not a power of two", [&](auto& o) { kdf(o)["n"] = 1000; }, &ErrInvalidKeyFile},
      {"n too large", [&](auto& o) { kdf(o)["n"] = uint64_t{1} << 40; }, &ErrInvalidKeyFile},
      {"n negative", [&](auto& o) { kdf(o)["n"] = -4096; }, &ErrInvalidKeyFile},
      {"n as text", [&](auto& o) { kdf(o)["n"] = "4096"; }, &ErrInvalidKeyFile},
      {"p zero", [&](auto& o) { kdf(o)["p"] = 0; }, &ErrInvalidKeyFile},
      {"r huge", [&](auto& o) { kdf(o)["r"] = 1u << 20; }, &ErrInvalidKeyFile},
      {"tampered ciphertext", [&](auto& o) {
         std::string ct(crypto(o)["ciphertext"].as_string());
         // The replacement is still a hex digit and the length is unchanged, so the file parses
         // and the MAC is what rejects it.
         ct[0] = ct[0] == '0' ? '1' : '0';
         crypto(o)["ciphertext"] = ct;
       }, &ErrDecrypt},
      {"address of another key", [](auto& o) { o["address"] = std::string(40, '1'); }, &ErrInvalidKeyFile},
  };
  for (const auto& c : cases) {
    boost::json::value v = base;
    c.mutate(v.as_object());
    // DecryptKey is used instead of ParseKeyFile because the last two cases pass parsing: one
    // fails at the MAC, the other when the decrypted key is compared with the address.
    auto r = DecryptKey(boost::json::serialize(v), "pw");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(rt::Is(r.error(), *c.want)) << c.name << ": " << r.error().Message();
  }
  // Empty and truncated text, wrong top-level types, an object without its crypto section, and
  // bytes that are not UTF-8.
  for (std::string_view text : {"", "{", "[]", "null", "{\"version\":3}", "\xff\xfe"}) {
    EXPECT_TRUE(rt::Is(ParseKeyFile(text).error(), ErrInvalidKeyFile)) << text;
  }
}

}  // namespace
}  // namespace tw::eth
