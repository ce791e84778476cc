// Key-file reader on arbitrary text: never crashes. Files that parse are decrypted when their
// key derivation is cheap, so the MAC, cipher and key checks are reached too.

#include <cstdint>
#include <string_view>

#include "internal/platform/eth/keyfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tw::eth;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto kf = ParseKeyFile(text);
  if (!kf) return 0;
  bool cheap = kf->kdf == KeyFile::Kdf::kScrypt ? kf->scrypt.n * kf->scrypt.r * kf->scrypt.p <= 4096
                                                 : kf->pbkdf2Iterations <= 64;
  if (cheap) (void)DecryptKeyFile(*kf, "password");
  return 0;
}
