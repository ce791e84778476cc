#pragma once

// secp256k1 keys and recoverable signatures as Ethereum uses them, address derivation, and the
// EIP-191 personal-message hash.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/platform/eth/types.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::eth {

inline const rt::Sentinel ErrInvalidPrivateKeyBytes{"invalid secp256k1 private key"};
inline const rt::Sentinel ErrInvalidSignature{"invalid signature"};
inline const rt::Sentinel ErrRecoverFailed{"public key recovery failed"};
inline const rt::Sentinel ErrRandom{"system random source failed"};

// Overwrites memory in a way the compiler does not remove.
void SecureZero(void* data, size_t size);

// A 32-byte secp256k1 secret. The bytes are zeroed when the key is destroyed or overwritten;
// a key never prints itself.
class PrivateKey {
 public:
  PrivateKey() = default;
  PrivateKey(const PrivateKey& o) : bytes_(o.bytes_) {}
  PrivateKey& operator=(const PrivateKey& o) {
    if (this != &o) bytes_ = o.bytes_;
    return *this;
  }
  ~PrivateKey() { SecureZero(bytes_.data(), bytes_.size()); }

  // Checks that 0 < key < the group order.
  static rt::Result<PrivateKey> FromBytes(std::span<const uint8_t> b);
  // Exactly 64 hex digits (no prefix). The error text never holds the key.
  static rt::Result<PrivateKey> FromHex(std::string_view hex);

  std::span<const uint8_t, 32> Bytes() const { return bytes_; }
  bool operator==(const PrivateKey& o) const;

 private:
  std::array<uint8_t, 32> bytes_{};
};

// 64 bytes X || Y of an uncompressed point (without the 0x04 tag).
using PublicKey = std::array<uint8_t, 64>;
// R (32) || S (32) || V (1), V being the recovery id 0 or 1.
using Signature = std::array<uint8_t, 65>;

// A fresh key from the system's cryptographic random source.
rt::Result<PrivateKey> GenerateKey();
PublicKey DerivePublicKey(const PrivateKey& key);
// The last 20 bytes of Keccak-256 of the 64-byte public key.
Address PublicKeyToAddress(const PublicKey& pub);
Address KeyToAddress(const PrivateKey& key);

// Deterministic (RFC 6979) signature of a 32-byte hash, S in the lower half of the order.
Signature SignHash(std::span<const uint8_t, 32> hash, const PrivateKey& key);
// Recovers the signer's public key; V must be 0 or 1. High-S signatures are accepted here;
// transaction senders apply the stricter rule themselves.
rt::Result<PublicKey> RecoverPublicKey(std::span<const uint8_t, 32> hash, std::span<const uint8_t, 65> sig);
rt::Result<Address> RecoverAddress(std::span<const uint8_t, 32> hash, std::span<const uint8_t, 65> sig);
// True when s is at most half the group order (32-byte big-endian).
bool IsLowS(std::span<const uint8_t, 32> s);
// True when 0 < v < the group order (32-byte big-endian); r and s must satisfy this.
bool IsValidScalar(std::span<const uint8_t, 32> v);

// Keccak-256 of "\x19Ethereum Signed Message:\n" + decimal length + message.
Hash PersonalMessageHash(std::span<const uint8_t> message);

}  // namespace tw::eth
