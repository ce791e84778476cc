/*
 * Wraps libsecp256k1 and OpenSSL for key handling, signing, public key recovery and address
 * derivation. A secret enters through FromBytes, FromHex or GenerateKey, which let only scalars
 * from 1 to n - 1 through, so the signing and derivation code does no range checks of its own.
 * Public keys leave the library through Serialize as 64 bytes, and an address is the tail of their
 * hash. Recovery runs the other way, from hash and signature to public key to address. The library
 * calls share the lazily built context from Ctx.
 */
#include "internal/platform/eth/crypto.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "internal/platform/eth/keccak.hpp"

namespace tw::eth {
namespace {

// The group order n and n / 2, big-endian.
constexpr std::array<uint8_t, 32> kOrder = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                            0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
constexpr std::array<uint8_t, 32> kHalfOrder = {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                0xff, 0xff, 0xff, 0xff, 0xff, 0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4,
                                                0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

// One context for the process. After creation and randomisation it is only read, which the
// library allows from any number of threads.
const secp256k1_context* Ctx() {
  // Initialisation of a local static runs once even if several threads arrive together, and the
  // pointer is visible only after randomisation has finished. The context is never destroyed, so
  // it stays usable until the process exits.
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) == 1) {
      // Blinding only: signing is correct without it, so a failure changes nothing else.
      [[maybe_unused]] int randomized = secp256k1_context_randomize(c, seed);
    }
    SecureZero(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

PublicKey Serialize(const secp256k1_pubkey& pk) {
  unsigned char out[65];
  size_t len = sizeof out;
  secp256k1_ec_pubkey_serialize(Ctx(), out, &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  PublicKey pub;
  std::copy(out + 1, out + 65, pub.begin());  // drop the 0x04 tag
  return pub;
}

// With equal widths and big-endian order the first differing byte decides, so memcmp gives the
// numeric order.
int CompareBE(std::span<const uint8_t, 32> a, const std::array<uint8_t, 32>& b) {
  return std::memcmp(a.data(), b.data(), 32);
}

}  // namespace

void SecureZero(void* data, size_t size) { OPENSSL_cleanse(data, size); }

rt::Result<PrivateKey> PrivateKey::FromBytes(std::span<const uint8_t> b) {
  if (b.size() != 32) return rt::Join(ErrInvalidPrivateKeyBytes, rt::Errorf("want 32 bytes, got {}", b.size()));
  PrivateKey k;
  std::copy(b.begin(), b.end(), k.bytes_.begin());
  // On failure k goes out of scope and its destructor wipes the rejected bytes.
  if (secp256k1_ec_seckey_verify(Ctx(), k.bytes_.data()) != 1) {
    return rt::Join(ErrInvalidPrivateKeyBytes, rt::New("value out of range"));
  }
  return k;
}

rt::Result<PrivateKey> PrivateKey::FromHex(std::string_view hex) {
  // A key written with a 0x prefix has 66 characters and fails here. The message carries only the
  // length, never the text.
  if (hex.size() != 64) return rt::Join(ErrInvalidPrivateKeyBytes, rt::Errorf("want 64 hex digits, got {}", hex.size()));
  auto bytes = HexDecode(hex);
  if (!bytes) return rt::Join(ErrInvalidPrivateKeyBytes, rt::New("invalid hex character"));
  auto key = FromBytes(*bytes);
  // FromBytes has made its own copy by now; without this the secret would stay behind in freed
  // heap memory.
  SecureZero(bytes->data(), bytes->size());
  return key;
}

bool PrivateKey::operator==(const PrivateKey& o) const { return CRYPTO_memcmp(bytes_.data(), o.bytes_.data(), 32) == 0; }

rt::Result<PrivateKey> GenerateKey() {
  std::array<uint8_t, 32> buf;
  // A draw is rejected only if it is zero or at least n, which is extremely rare, so the first
  // attempt nearly always succeeds. Each way out of the function wipes buf first.
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
      SecureZero(buf.data(), buf.size());
      return ErrRandom;
    }
    if (secp256k1_ec_seckey_verify(Ctx(), buf.data()) == 1) {
      auto key = PrivateKey::FromBytes(buf);
      SecureZero(buf.data(), buf.size());
      return key;
    }
  }
  SecureZero(buf.data(), buf.size());
  return ErrRandom;  // 16 out-of-range draws in a row do not happen with a working source
}

PublicKey DerivePublicKey(const PrivateKey& key) {
  secp256k1_pubkey pk;
  if (secp256k1_ec_pubkey_create(Ctx(), &pk, key.Bytes().data()) != 1) {
    return PublicKey{};  // unreachable: PrivateKey holds only valid keys or zero
  }
  return Serialize(pk);
}

Address PublicKeyToAddress(const PublicKey& pub) {
  Hash32 h = Keccak256(pub);
  // Skipping 12 of the 32 hash bytes leaves the 20 that form the address.
  return Address::FromBytes(std::span<const uint8_t>(h).subspan(12));
}

Address KeyToAddress(const PrivateKey& key) { return PublicKeyToAddress(DerivePublicKey(key)); }

Signature SignHash(std::span<const uint8_t, 32> hash, const PrivateKey& key) {
  secp256k1_ecdsa_recoverable_signature sig;
  Signature out{};
  // The null nonce function selects the library's default, RFC 6979, so the same hash and key give
  // the same signature each time.
  if (secp256k1_ecdsa_sign_recoverable(Ctx(), &sig, hash.data(), key.Bytes().data(), nullptr, nullptr) != 1) {
    return out;  // only for an invalid key, which PrivateKey does not hold
  }
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(Ctx(), out.data(), &recid, &sig);
  // The compact form fills bytes 0 to 63 with r and s, which leaves byte 64 for the recovery id.
  out[64] = static_cast<uint8_t>(recid);
  return out;
}

rt::Result<PublicKey> RecoverPublicKey(std::span<const uint8_t, 32> hash, std::span<const uint8_t, 65> sig) {
  // This must precede the parse call: the library treats an id above 3 as a caller error, and its
  // default handler for that aborts the process. Callers holding V as 27 or 28 have to subtract 27
  // first.
  if (sig[64] > 1) return rt::Join(ErrInvalidSignature, rt::Errorf("recovery id {} is not 0 or 1", sig[64]));
  if (!IsValidScalar(sig.first<32>()) || !IsValidScalar(sig.subspan<32, 32>())) {
    return rt::Join(ErrInvalidSignature, rt::New("r or s out of range"));
  }
  secp256k1_ecdsa_recoverable_signature rs;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(Ctx(), &rs, sig.data(), sig[64]) != 1) {
    return rt::Join(ErrInvalidSignature, rt::New("r or s out of range"));
  }
  secp256k1_pubkey pk;
  // This fails, for example, when r is not the x coordinate of any point on the curve.
  if (secp256k1_ecdsa_recover(Ctx(), &pk, &rs, hash.data()) != 1) return ErrRecoverFailed;
  return Serialize(pk);
}

rt::Result<Address> RecoverAddress(std::span<const uint8_t, 32> hash, std::span<const uint8_t, 65> sig) {
  auto pub = RecoverPublicKey(hash, sig);
  if (!pub) return pub.error();
  return PublicKeyToAddress(*pub);
}

bool IsLowS(std::span<const uint8_t, 32> s) { return CompareBE(s, kHalfOrder) <= 0; }

bool IsValidScalar(std::span<const uint8_t, 32> v) {
  bool zero = std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
  return !zero && CompareBE(v, kOrder) < 0;
}

Hash PersonalMessageHash(std::span<const uint8_t> message) {
  // The literal is split because a hex escape takes in all hex digits that follow, and the E of
  // Ethereum is one. The length counts bytes, so a five-byte message gets a prefix ending in "5".
  std::string prefix = "\x19"
                       "Ethereum Signed Message:\n" +
                       std::to_string(message.size());
  Keccak256Hasher h;
  h.Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size()));
  h.Update(message);
  Hash out;
  out.bytes = h.Final();
  return out;
}

}  // namespace tw::eth
