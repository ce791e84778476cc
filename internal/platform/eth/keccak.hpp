#pragma once

// Keccak-256 as Ethereum uses it (the original Keccak padding, our own permutation), and the
// standard SHA3-256.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tw::eth {

using Hash32 = std::array<uint8_t, 32>;

Hash32 Keccak256(std::span<const uint8_t> data);
Hash32 Keccak256(std::string_view data);

// SHA3-256 as FIPS 202 defines it (the standard padding, unlike Keccak256).
Hash32 Sha3_256(std::span<const uint8_t> data);
Hash32 Sha3_256(std::string_view data);

// Incremental hashing for data that arrives in pieces. The state lives in the object (no
// allocation), so a hasher per node or per message costs nothing to set up.
class Keccak256Hasher {
 public:
  Keccak256Hasher();
  ~Keccak256Hasher();
  Keccak256Hasher(const Keccak256Hasher&) = delete;
  Keccak256Hasher& operator=(const Keccak256Hasher&) = delete;
  void Update(std::span<const uint8_t> data);
  // Returns the digest and resets the hasher for reuse.
  Hash32 Final();

 private:
  std::array<uint64_t, 25> state_{};
  size_t pos_ = 0;  // bytes absorbed into the current block
};

}  // namespace tw::eth
