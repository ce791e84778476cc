/*
 * Checks signers without a chain or a key store: a fixed key signs in memory, and the results are
 * verified by recovering the address from the signature. Message signatures go through Verify,
 * which rebuilds the hashed text independently of the signer; transactions are encoded, decoded
 * and asked for their sender. The failure cases check both the error text and that each cause can
 * still be matched with rt::Is.
 */
#include "internal/node/infrastructure/signer/signer.hpp"

#include <gtest/gtest.h>

#include "internal/platform/eth/keccak.hpp"

namespace tw::signer {
namespace {

const std::string kKeyHex = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

eth::PrivateKey Key() { return *eth::PrivateKey::FromHex(kKeyHex); }

// Ignores the account it is given and signs with the captured key, so the account passed to
// NewSigner must belong to that key.
std::shared_ptr<HashSigner> KeySigner(eth::PrivateKey key) {
  return std::make_shared<HashSignerFunc>(
      [key](const eth::Account&, std::span<const uint8_t, 32> h) -> rt::Result<eth::Signature> { return eth::SignHash(h, key); });
}

// Pass std::nullopt to get a signer without a chain id; leaving the argument out gives 31337.
std::shared_ptr<Provider> TestSigner(std::optional<eth::BigInt> chainId = eth::BigInt(31337)) {
  return NewSigner({eth::KeyToAddress(Key()), "keystore:///tmp/k"}, std::move(chainId), KeySigner(Key()));
}

eth::Bytes Bytes(std::string_view s) { return eth::Bytes(s.begin(), s.end()); }

// Recovers the signer of a message signature the way outside verifiers do: V - 27, then
// recovery over the hash of exactly these bytes.
eth::Address Verify(std::string_view hashedText, eth::Bytes sig) {
  // EXPECT is used because the ASSERT macros need a function that returns void.
  EXPECT_EQ(sig.size(), 65u);
  EXPECT_TRUE(sig[64] == 27 || sig[64] == 28);
  // Recovery wants V as 0 or 1, so 27 becomes 0 and 28 becomes 1.
  sig[64] -= 27;
  auto h = eth::Keccak256(hashedText);
  auto addr = eth::RecoverAddress(h, std::span<const uint8_t, 65>(sig.data(), 65));
  EXPECT_TRUE(addr);
  // A failed recovery gives the zero address, which then also fails the caller's comparison.
  return addr ? *addr : eth::Address{};
}

TEST(SignerTest, SignMessageUsesPersonalMessageForm) {
  auto s = TestSigner();
  struct Case {
    std::string message;
    std::string hashed;  // what a verifier hashes
  };
  // The number in the prefix counts bytes: "grüße" has 5 characters but 7 bytes, since ü and ß
  // take two each. The literal is split after "\x19" because the E that follows is a hex digit and
  // would be read as part of the escape.
  const std::vector<Case> cases = {
      {"", "\x19" "Ethereum Signed Message:\n0"},
      {"twelve bytes", "\x19" "Ethereum Signed Message:\n12twelve bytes"},
      {"grüße", "\x19" "Ethereum Signed Message:\n7grüße"},
  };
  for (const auto& c : cases) {
    auto sig = s->SignMessage(rt::Context::Background(), Bytes(c.message));
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_EQ(Verify(c.hashed, *sig), s->Address()) << c.message;
  }
}

// The failure must carry the address, the ErrSignMessage marker and the hash signer's own error,
// which is why both causes are matched as well as the full text.
TEST(SignerTest, SignMessageFailureNamesTheAccount) {
  auto failing = std::make_shared<HashSignerFunc>(
      [](const eth::Account&, std::span<const uint8_t, 32>) -> rt::Result<eth::Signature> { return eth::ErrLocked; });
  eth::Address addr = eth::KeyToAddress(Key());
  auto s = NewSigner({addr, ""}, eth::BigInt(1), failing);
  auto sig = s->SignMessage(rt::Context::Background(), Bytes("x"));
  ASSERT_FALSE(sig);
  EXPECT_TRUE(rt::Is(sig.error(), ErrSignMessage));
  EXPECT_TRUE(rt::Is(sig.error(), eth::ErrLocked));
  EXPECT_EQ(sig.error().Message(), addr.Hex() + ": sign message\n" + eth::ErrLocked.Message());
}

TEST(SignerTest, AuthorizationWithoutChainId) {
  auto s = TestSigner(std::nullopt);
  auto opts = s->Authorization(rt::Context::Background());
  ASSERT_FALSE(opts);
  EXPECT_EQ(opts.error().Message(), "create authorisation\nno chain id specified");
  EXPECT_TRUE(rt::Is(opts.error(), ErrNoChainID));
}

TEST(SignerTest, AuthorizationSignsOnlyForItsAccountOnItsChain) {
  auto s = TestSigner();
  // A context of its own, unlike the shared background one, lets the State comparison show that
  // the options carry exactly the context passed in.
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  auto opts = s->Authorization(ctx);
  ASSERT_TRUE(opts) << opts.error().Message();
  EXPECT_EQ(opts->from, s->Address());
  EXPECT_EQ(opts->context.State(), ctx.State());
  // Nonce, fees and gas limit are left unset by Authorization, for whoever uses the options to
  // fill in.
  EXPECT_FALSE(opts->nonce);
  EXPECT_FALSE(opts->gasFeeCap);
  EXPECT_EQ(opts->gasLimit, 0u);

  eth::Transaction dyn;
  dyn.type = eth::TxType::kDynamicFee;
  dyn.nonce = 3;
  dyn.gas = 21000;
  dyn.gasFeeCap = 10;
  dyn.to = eth::Address{};
  eth::Transaction legacy = dyn;
  legacy.type = eth::TxType::kLegacy;
  legacy.gasPrice = 7;
  // Neither transaction names a chain, so the 31337 found after decoding was put there by the
  // signer. The round trip through the encoding checks what would really be sent, for the legacy
  // form too.
  for (const auto& tx : {dyn, legacy}) {
    auto signedTx = opts->signer(opts->from, tx);
    ASSERT_TRUE(signedTx) << signedTx.error().Message();
    auto decoded = eth::DecodeTransaction(eth::EncodeTransaction(*signedTx));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->chainId, 31337);
    auto from = eth::TransactionSender(*decoded, 31337);
    ASSERT_TRUE(from) << from.error().Message();
    EXPECT_EQ(*from, s->Address());
  }

  // Differs from the signer's address, so the refusal comes from the sender check, before any hash
  // is signed.
  eth::Address other;
  other.bytes[0] = 1;
  auto refused = opts->signer(other, dyn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "create authorisation\nnot authorized to sign this account");
  EXPECT_TRUE(rt::Is(refused.error(), ErrNotAuthorized));

  eth::Transaction otherChain = dyn;
  // A transaction that already names chain 1 must not be re-bound to 31337. The error comes from
  // WithSignature and passes through unwrapped.
  otherChain.chainId = 1;
  EXPECT_TRUE(rt::Is(opts->signer(opts->from, otherChain).error(), eth::ErrInvalidChainId));
}

TEST(SignerTest, UnsafeSignerOverFallbackKey) {
  struct Case {
    std::string keyText;
    bool valid;
  };
  // Both spellings of the good key must give the same address; each bad text still yields a
  // signer, one that fails when used.
  const std::vector<Case> cases = {
      {kKeyHex, true},
      {"0x" + kKeyHex, true},
      {"", false},
      {kKeyHex.substr(1), false},  // 63 digits
      {"0X" + kKeyHex, false},     // only the lower-case prefix is dropped
  };
  for (const auto& c : cases) {
    auto s = UnsafeSigner(eth::BigInt(1), c.keyText);
    auto sig = s->SignMessage(rt::Context::Background(), Bytes("hello"));
    if (c.valid) {
      EXPECT_EQ(s->Address(), eth::KeyToAddress(Key())) << c.keyText;
      ASSERT_TRUE(sig);
      EXPECT_EQ(Verify("\x19" "Ethereum Signed Message:\n5hello", *sig), s->Address());
    } else {
      EXPECT_TRUE(s->Address().IsZero()) << c.keyText;
      ASSERT_FALSE(sig) << c.keyText;
      EXPECT_TRUE(rt::Is(sig.error(), ErrSignMessage));
      // With an empty key text there is nothing that could leak into the message.
      if (!c.keyText.empty()) {
        // The slice skips the first digit so that it occurs in both non-empty bad texts, including
        // the one that lost that digit.
        EXPECT_EQ(sig.error().Message().find(kKeyHex.substr(1, 40)), std::string::npos) << "key text in the error";
      }
    }
  }
}

}  // namespace
}  // namespace tw::signer
