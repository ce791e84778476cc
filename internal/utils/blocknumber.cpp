#include "internal/utils/blocknumber.hpp"

#include <array>

#include "internal/utils/random.hpp"

namespace tw::utils {
namespace {

// Reads an optionally signed run of digits of the given base; false when the text is not one.
bool ReadSigned(std::string_view s, unsigned base, eth::BigInt& out, bool& negative) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  eth::BigInt v = 0;
  for (char c : s) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v * base + digit;
  }
  out = std::move(v);
  return true;
}

}  // namespace

rt::Result<eth::BigInt> ParseBlockNumber(std::string_view text) {
  eth::BigInt v;
  bool negative = false;
  if (text.starts_with("0x")) {
    if (!ReadSigned(text.substr(2), 16, v, negative)) return rt::New("invalid hexadecimal block number");
  } else if (!ReadSigned(text, 10, v, negative)) {
    return rt::New("invalid decimal block number");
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
