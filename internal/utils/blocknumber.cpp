#include "internal/utils/blocknumber.hpp"

#include <array>

#include "internal/utils/random.hpp"

namespace tw::utils {
namespace {

// The most digits a 256-bit value takes: 2^256 - 1 has 78 decimal and 64 hexadecimal digits.
constexpr size_t kMaxDecimalDigits = 78;
constexpr size_t kMaxHexDigits = 64;

enum class Read { kOk, kInvalid, kTooLong };

// The value of a digit of the base (10 or 16, either case), or -1.
int DigitValue(char c, unsigned base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an optionally signed run of digits of the given base. A run longer than a 256-bit value
// takes is refused before any digit is read: each digit costs a big-integer step, so that a
// client's megabyte of digits would cost quadratic time.
Read ReadSigned(std::string_view s, unsigned base, eth::BigInt& out, bool& negative) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Read::kInvalid;
  for (char c : s) {
    if (DigitValue(c, base) < 0) return Read::kInvalid;
  }
  if (s.size() > (base == 16 ? kMaxHexDigits : kMaxDecimalDigits)) return Read::kTooLong;
  eth::BigInt v = 0;
  for (char c : s) v = v * base + static_cast<unsigned>(DigitValue(c, base));
  out = std::move(v);
  return Read::kOk;
}

}  // namespace

rt::Result<eth::BigInt> ParseBlockNumber(std::string_view text) {
  eth::BigInt v;
  bool negative = false;
  const bool hex = text.starts_with("0x");
  switch (ReadSigned(hex ? text.substr(2) : text, hex ? 16 : 10, v, negative)) {
    case Read::kOk:
      break;
    case Read::kInvalid:
      return rt::New(hex ? "invalid hexadecimal block number" : "invalid decimal block number");
    case Read::kTooLong:
      return rt::New("block number too long");
  }
  if (negative && v != 0) return rt::New("block number must not be negative");
  return v;
}

rt::Result<eth::BigInt> GenerateRandomSalt() {
  std::array<uint8_t, 32> bytes{};
  if (auto err = RandomBytes(bytes)) return rt::Wrap("failed to generate random salt", err);
  return eth::BigInt(eth::U256FromBytes(bytes));
}

}  // namespace tw::utils
