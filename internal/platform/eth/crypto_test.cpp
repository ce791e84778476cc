/*
 * Exercises keys, signing, recovery and the personal-message hash, partly on reference vectors and
 * partly on freshly generated keys. The vector tests pin exact addresses, hashes and signatures,
 * while the round trip checks that signing and recovery agree with each other. The rejection tests
 * feed keys and signatures just outside the accepted ranges.
 */
#include "internal/platform/eth/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

#include "internal/platform/eth/keccak.hpp"
#include "internal/platform/eth/vectors_test.hpp"

namespace tw::eth {
namespace {

// Drops the 0x that the vectors carry, since FromHex takes bare digits. The result is dereferenced
// unchecked, so the vector keys must be valid.
PrivateKey KeyFromHex(std::string_view hex0x) { return *PrivateKey::FromHex(hex0x.substr(2)); }

TEST(CryptoTest, AddressesOfReferenceKeys) {
  for (const auto& c : V().at("keys").as_array()) {
    PrivateKey k = KeyFromHex(testing::Str(c, "privateKey"));
    EXPECT_EQ(KeyToAddress(k).Hex(), testing::Str(c, "address"));
  }
}

TEST(CryptoTest, PrivateKeyRange) {
  struct Case {
    std::string hex;
    bool ok;
  };
  // The valid range is 1 to n - 1, so both ends are tried with their outer neighbours. The "zz"
  // case has 64 characters, which gets it past the length check and leaves the rejection to the
  // hex decoder.
  const std::vector<Case> cases = {
      {std::string(64, '0'), false},                                                     // zero
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", false},       // n
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", true},        // n - 1
      {std::string(63, '0').append("1"), true},
      {std::string(63, '1'), false},                                                     // 63 digits
      {std::string("zz").append(62, '1'), false},
  };
  for (const auto& c : cases) {
    auto k = PrivateKey::FromHex(c.hex);
    EXPECT_EQ(k.has_value(), c.ok) << c.hex;
    if (!k) {
      EXPECT_TRUE(rt::Is(k.error(), ErrInvalidPrivateKeyBytes));
      EXPECT_EQ(k.error().Message().find(c.hex), std::string::npos) << "key text leaked into the error";
    }
  }
}

TEST(CryptoTest, SignRecoverRoundTrip) {
  std::set<Address> seen;
  for (int i = 0; i < 32; ++i) {
    auto key = GenerateKey();
    ASSERT_TRUE(key);
    Address addr = KeyToAddress(*key);
    // A repeated address would mean that GenerateKey returned the same key twice.
    EXPECT_TRUE(seen.insert(addr).second);
    Hash32 hash = Keccak256(fmt::format("message {}", i));
    Signature sig = SignHash(hash, *key);
    EXPECT_LE(sig[64], 1);
    EXPECT_TRUE(IsLowS(std::span<const uint8_t, 65>(sig).subspan<32, 32>()));
    auto rec = RecoverAddress(hash, sig);
    ASSERT_TRUE(rec) << rec.error().Message();
    EXPECT_EQ(*rec, addr);
    auto pub = RecoverPublicKey(hash, sig);
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, DerivePublicKey(*key));

    Hash32 other = hash;
    other[0] ^= 1;
    auto wrong = RecoverAddress(other, sig);
    // A signature does not name its signer, so recovery over a changed hash may well succeed with
    // some other key. Both outcomes pass, as long as the original address does not come back.
    EXPECT_TRUE(!wrong || *wrong != addr);
  }
}

TEST(CryptoTest, RecoverRejectsInvalidSignatures) {
  PrivateKey key = KeyFromHex(testing::Str(V().at("keys").as_array()[0], "privateKey"));
  Hash32 hash = Keccak256(std::string_view("x"));
  Signature good = SignHash(hash, key);
  struct Case {
    const char* name;
    std::function<void(Signature&)> mutate;
  };
  // Each case spoils one part of a valid signature, so the rejection can be traced to that part.
  // Thirty-two 0xff bytes exceed the group order and so are out of range for r.
  const std::vector<Case> cases = {
      {"recovery id 2", [](Signature& s) { s[64] = 2; }},
      {"recovery id 27", [](Signature& s) { s[64] = 27; }},
      {"r zero", [](Signature& s) { std::fill(s.begin(), s.begin() + 32, 0); }},
      {"s zero", [](Signature& s) { std::fill(s.begin() + 32, s.begin() + 64, 0); }},
      {"r all ones", [](Signature& s) { std::fill(s.begin(), s.begin() + 32, 0xff); }},
  };
  for (const auto& c : cases) {
    Signature s = good;
    c.mutate(s);
    auto r = RecoverAddress(hash, s);
    EXPECT_FALSE(r) << c.name;
  }
}

TEST(CryptoTest, PersonalMessagesMatchReference) {
  PrivateKey key = KeyFromHex(testing::Str(V().at("keys").as_array()[0], "privateKey"));
  for (const auto& c : V().at("personal").as_array()) {
    Bytes msg = testing::HexBytes(c, "message");
    Hash h = PersonalMessageHash(msg);
    EXPECT_EQ(h.Hex(), testing::Str(c, "hash"));
    // Comparing whole signatures works only because the nonce is deterministic.
    Signature sig = SignHash(h.bytes, key);
    // SignHash gives 0 or 1, whereas the reference signatures end in 27 or 28.
    sig[64] += 27;
    EXPECT_EQ(HexEncode0x(sig), testing::Str(c, "signature"));
  }
  // The empty message hashes the prefix followed by "0".
  EXPECT_EQ(PersonalMessageHash({}).bytes, Keccak256(std::string_view("\x19" "Ethereum Signed Message:\n0")));
}

}  // namespace
}  // namespace tw::eth
