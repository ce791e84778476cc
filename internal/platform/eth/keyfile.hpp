#pragma once

// Web3 Secret Storage (version 3) encrypted key files: scrypt (or, for reading, PBKDF2-SHA256)
// key derivation, AES-128-CTR, and a Keccak-256 MAC over the second half of the derived key and
// the ciphertext. The reader treats the file as outside bytes: every field is checked and
// the key-derivation cost is bounded before any work is done. Passphrases and keys never
// appear in error texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/eth/crypto.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::eth {

inline const rt::Sentinel ErrInvalidKeyFile{"invalid key file"};
inline const rt::Sentinel ErrDecrypt{"could not decrypt key with given password"};

struct ScryptParams {
  uint64_t n = 262144;
  uint32_t r = 8;
  uint32_t p = 1;
};
// The parameters every key file of the node is written with.
inline constexpr ScryptParams kStandardScrypt{};
// Cheap parameters, for tests only.
inline constexpr ScryptParams kLightScrypt{.n = 4096, .r = 8, .p = 6};

// Limits on what a key file may ask the reader to do.
inline constexpr uint64_t kMaxScryptMemory = uint64_t{1} << 30;  // 128 * r * n bytes
inline constexpr uint32_t kMaxScryptR = 32;
inline constexpr uint32_t kMaxScryptP = 16;
inline constexpr uint64_t kMaxPbkdf2Iterations = 10'000'000;

// A parsed, checked key file, not yet decrypted.
struct KeyFile {
  enum class Kdf { kScrypt, kPbkdf2 };
  std::optional<Address> address;  // the "address" field, when present
  std::string id;
  Kdf kdf = Kdf::kScrypt;
  ScryptParams scrypt;        // kScrypt
  uint64_t pbkdf2Iterations = 0;  // kPbkdf2
  Bytes salt;
  std::array<uint8_t, 16> iv{};
  std::array<uint8_t, 32> ciphertext{};
  std::array<uint8_t, 32> mac{};
};

struct DecryptedKey {
  Address address;
  PrivateKey key;
  std::string id;
};

rt::Result<KeyFile> ParseKeyFile(std::string_view json);
// Wrong passphrase: ErrDecrypt. A key file whose "address" differs from its key: ErrInvalidKeyFile.
rt::Result<DecryptedKey> DecryptKeyFile(const KeyFile& file, std::string_view passphrase);
rt::Result<DecryptedKey> DecryptKey(std::string_view json, std::string_view passphrase);

// A key file for the key under the passphrase; a fresh UUID v4 when id is empty.
rt::Result<std::string> EncryptKey(const PrivateKey& key, std::string_view passphrase,
                                   const ScryptParams& params = kStandardScrypt, std::string id = {});

// A random (version 4) UUID in its 36-character text form.
std::string NewUUIDv4();

}  // namespace tw::eth
