#include "internal/platform/eth/keccak.hpp"

#include <openssl/evp.h>

#include <cryptopp/keccak.h>

#include "internal/platform/rt/panic.hpp"

namespace tw::eth {

struct Keccak256Hasher::Impl {
  CryptoPP::Keccak_256 h;
};

Hash32 Keccak256(std::span<const uint8_t> data) {
  CryptoPP::Keccak_256 h;
  h.Update(data.data(), data.size());
  Hash32 out;
  h.Final(out.data());
  return out;
}

Hash32 Keccak256(std::string_view data) {
  return Keccak256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Hash32 Sha3_256(std::span<const uint8_t> data) {
  Hash32 out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha3_256(), nullptr) != 1 || len != out.size()) {
    rt::Panic("SHA3-256 is not available");
  }
  return out;
}

Hash32 Sha3_256(std::string_view data) {
  return Sha3_256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Keccak256Hasher::Keccak256Hasher() : impl_(std::make_unique<Impl>()) {}
Keccak256Hasher::~Keccak256Hasher() = default;
void Keccak256Hasher::Update(std::span<const uint8_t> data) { impl_->h.Update(data.data(), data.size()); }
Hash32 Keccak256Hasher::Final() {
  Hash32 out;
  impl_->h.Final(out.data());
  return out;
}

}  // namespace tw::eth
