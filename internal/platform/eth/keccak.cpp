/*
 * Computes Keccak-256 with its own sponge and permutation, and SHA3-256 through OpenSSL. Input is
 * XORed into the first 136 bytes of a 200-byte state, which is permuted after each full block;
 * padding closes the last block and the digest is the first 32 bytes of the state. The one-shot
 * function and the incremental hasher share the permutation and must give equal digests for equal
 * data. The hasher keeps its position in the block between calls, and Final returns it to the
 * empty state.
 */
#include "internal/platform/eth/keccak.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <openssl/evp.h>

#include "internal/platform/rt/panic.hpp"

namespace tw::eth {
namespace {

static_assert(std::endian::native == std::endian::little, "the sponge reads lanes as little-endian words");

constexpr size_t kRate = 136;  // bytes absorbed per permutation (capacity 512 bits)
// 17 of the 25 lanes take input; the other 8 are the capacity and change only through the
// permutation.
constexpr size_t kLanes = kRate / 8;
// The padding byte is what separates this hash from SHA3-256, which starts its padding with 0x06
// and so gives different digests for the same input.
constexpr uint8_t kKeccakPad = 0x01;

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// One round of Keccak-f[1600] from lanes a into lanes e (lane x + 5y): theta, rho and pi are
// folded into the reads of chi, one output row at a time.
[[gnu::always_inline]] inline void Round(const uint64_t* a, uint64_t* e, uint64_t rc) {
  // Theta: c0 to c4 are the parities of the five columns, and each d mixes the parities of the two
  // neighbouring columns into every lane of its own.
  const uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
  const uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
  const uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
  const uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
  const uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
  const uint64_t d0 = c4 ^ std::rotl(c1, 1);
  const uint64_t d1 = c0 ^ std::rotl(c2, 1);
  const uint64_t d2 = c1 ^ std::rotl(c3, 1);
  const uint64_t d3 = c2 ^ std::rotl(c4, 1);
  const uint64_t d4 = c3 ^ std::rotl(c0, 1);
  // The first output row reads the diagonal lanes 0, 6, 12, 18 and 24, because pi moves lane (x,
  // y) to (y, 2x + 3y) modulo 5. Lane 6 is (1, 1) and lands on (1, 0), so it becomes b10 after its
  // rotation by 44.
  const uint64_t b00 = a[0] ^ d0;
  const uint64_t b10 = std::rotl(a[6] ^ d1, 44);
  const uint64_t b20 = std::rotl(a[12] ^ d2, 43);
  const uint64_t b30 = std::rotl(a[18] ^ d3, 21);
  const uint64_t b40 = std::rotl(a[24] ^ d4, 14);
  // Only lane 0 takes the round constant; without it all rounds would be identical.
  e[0] = b00 ^ (~b10 & b20) ^ rc;
  e[1] = b10 ^ (~b20 & b30);
  e[2] = b20 ^ (~b30 & b40);
  e[3] = b30 ^ (~b40 & b00);
  e[4] = b40 ^ (~b00 & b10);
  const uint64_t b01 = std::rotl(a[3] ^ d3, 28);
  const uint64_t b11 = std::rotl(a[9] ^ d4, 20);
  const uint64_t b21 = std::rotl(a[10] ^ d0, 3);
  const uint64_t b31 = std::rotl(a[16] ^ d1, 45);
  const uint64_t b41 = std::rotl(a[22] ^ d2, 61);
  e[5] = b01 ^ (~b11 & b21);
  e[6] = b11 ^ (~b21 & b31);
  e[7] = b21 ^ (~b31 & b41);
  e[8] = b31 ^ (~b41 & b01);
  e[9] = b41 ^ (~b01 & b11);
  const uint64_t b02 = std::rotl(a[1] ^ d1, 1);
  const uint64_t b12 = std::rotl(a[7] ^ d2, 6);
  const uint64_t b22 = std::rotl(a[13] ^ d3, 25);
  const uint64_t b32 = std::rotl(a[19] ^ d4, 8);
  const uint64_t b42 = std::rotl(a[20] ^ d0, 18);
  e[10] = b02 ^ (~b12 & b22);
  e[11] = b12 ^ (~b22 & b32);
  e[12] = b22 ^ (~b32 & b42);
  e[13] = b32 ^ (~b42 & b02);
  e[14] = b42 ^ (~b02 & b12);
  const uint64_t b03 = std::rotl(a[4] ^ d4, 27);
  const uint64_t b13 = std::rotl(a[5] ^ d0, 36);
  const uint64_t b23 = std::rotl(a[11] ^ d1, 10);
  const uint64_t b33 = std::rotl(a[17] ^ d2, 15);
  const uint64_t b43 = std::rotl(a[23] ^ d3, 56);
  e[15] = b03 ^ (~b13 & b23);
  e[16] = b13 ^ (~b23 & b33);
  e[17] = b23 ^ (~b33 & b43);
  e[18] = b33 ^ (~b43 & b03);
  e[19] = b43 ^ (~b03 & b13);
  const uint64_t b04 = std::rotl(a[2] ^ d2, 62);
  const uint64_t b14 = std::rotl(a[8] ^ d3, 55);
  const uint64_t b24 = std::rotl(a[14] ^ d4, 39);
  const uint64_t b34 = std::rotl(a[15] ^ d0, 41);
  const uint64_t b44 = std::rotl(a[21] ^ d1, 2);
  e[20] = b04 ^ (~b14 & b24);
  e[21] = b14 ^ (~b24 & b34);
  e[22] = b24 ^ (~b34 & b44);
  e[23] = b34 ^ (~b44 & b04);
  e[24] = b44 ^ (~b04 & b14);
}

// Keccak-f[1600]: two rounds per step, the state moving between two sets of locals so that no
// lane is copied (the compiler keeps both sets in registers and on the stack as it sees fit).
[[gnu::always_inline]] inline void PermuteBody(uint64_t* s) {
  uint64_t a[25], e[25];
  std::memcpy(a, s, sizeof a);
  // Each step goes from a to e and back, so after the even count of 24 rounds the result is in a.
  for (size_t i = 0; i < 24; i += 2) {
    Round(a, e, kRoundConstants[i]);
    Round(e, a, kRoundConstants[i + 1]);
  }
  std::memcpy(s, a, sizeof a);
}

void PermutePlain(uint64_t* s) { PermuteBody(s); }
// The same code where the processor has ANDN (chi's and-not in one instruction).
[[gnu::target("bmi,bmi2")]] void PermuteBmi(uint64_t* s) { PermuteBody(s); }

using PermuteFn = void (*)(uint64_t*);
// Chosen on first use, not by a namespace-scope initialiser: other units hash (event topics,
// selectors) in their own static initialisers, which may run before this unit's.
inline void Permute(uint64_t* s) {
  // The choice is made once. Both features are tested because PermuteBmi is compiled for both and
  // could hit an illegal instruction on a processor lacking either.
  static const PermuteFn chosen = [] {
    // Needed because the first hash may happen during static initialisation, possibly before the
    // runtime has filled in its processor data.
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") ? &PermuteBmi : &PermutePlain;
  }();
  chosen(s);
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  // memcpy permits an unaligned p, which is usual for caller data.
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void AbsorbBlock(uint64_t* s, const uint8_t* p) {
  for (size_t i = 0; i < kLanes; ++i) s[i] ^= Load64(p + 8 * i);
  Permute(s);
}

Hash32 Squeeze(const uint64_t* s) {
  Hash32 out;
  // The digest is lanes 0 to 3, well inside the rate, so one squeeze without another permutation
  // is enough.
  std::memcpy(out.data(), s, out.size());
  return out;
}

}  // namespace

Hash32 Keccak256(std::span<const uint8_t> data) {
  uint64_t s[25] = {};
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Leaves n between 0 and 135. An input of exactly 136 bytes is absorbed here in full and is then
  // followed by a block holding only padding.
  for (; n >= kRate; n -= kRate, p += kRate) AbsorbBlock(s, p);
  alignas(8) uint8_t last[kRate] = {};
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (n) std::memcpy(last, p, n);
  last[n] ^= kKeccakPad;
  // XOR matters when n is 135: both padding bits then fall on the same byte, which becomes 0x81.
  last[kRate - 1] ^= 0x80;
  AbsorbBlock(s, last);
  return Squeeze(s);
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

Keccak256Hasher::Keccak256Hasher() = default;
Keccak256Hasher::~Keccak256Hasher() = default;

void Keccak256Hasher::Update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  auto* bytes = reinterpret_cast<uint8_t*>(state_.data());
  // Tops up a partly filled block first. With pos_ at 100 and 50 new bytes, 36 complete the block,
  // the state is permuted, and the remaining 14 start the next one.
  if (pos_ > 0) {
    const size_t take = std::min(n, kRate - pos_);
    for (size_t i = 0; i < take; ++i) bytes[pos_ + i] ^= p[i];
    pos_ += take;
    p += take;
    n -= take;
    if (pos_ < kRate) return;
    Permute(state_.data());
    pos_ = 0;
  }
  for (; n >= kRate; n -= kRate, p += kRate) AbsorbBlock(state_.data(), p);
  for (size_t i = 0; i < n; ++i) bytes[i] ^= p[i];
  // pos_ stays below kRate between calls, and Final relies on this when it writes the padding at
  // pos_.
  pos_ = n;
}

Hash32 Keccak256Hasher::Final() {
  auto* bytes = reinterpret_cast<uint8_t*>(state_.data());
  bytes[pos_] ^= kKeccakPad;
  bytes[kRate - 1] ^= 0x80;
  Permute(state_.data());
  Hash32 out = Squeeze(state_.data());
  state_.fill(0);
  pos_ = 0;
  return out;
}

}  // namespace tw::eth
