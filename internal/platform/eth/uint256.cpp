/*
 * Implements the parts of U256 and I256 that read text, divide, print or throw. Both text
 * constructors go through ParseMagnitude, which yields a wrapped magnitude and a sign that each
 * type applies in its own way. Division by a one-limb value and decimal output share DivSmall, a
 * limb-by-limb long division, and conversion to double starts from the decimal text.
 */
#include "internal/platform/eth/uint256.hpp"

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <stdexcept>

namespace tw::eth {
namespace {

// Digit value of c in base 8, 10 or 16, or -1.
int DigitValue(char c, unsigned base) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  return d >= 0 && static_cast<unsigned>(d) < base ? d : -1;
}

// Magnitude of text (without its sign) modulo 2^256; sets negative when text starts with "-".
U256 ParseMagnitude(std::string_view text, bool& negative) {
  negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (!text.empty() && text[0] == '0') {
    // The leading zero is dropped as the octal mark, so "0" alone leaves no digits and gives 0,
    // while "08" throws because 8 is not an octal digit.
    base = 8;
    text.remove_prefix(1);
  }
  U256 v;
  for (char c : text) {
    const int d = DigitValue(c, base);
    if (d < 0) throw std::runtime_error("Unexpected character encountered in input.");
    v = v * base + static_cast<unsigned>(d);
  }
  return v;
}

// a / d for a one-limb divisor; the remainder goes to rem.
U256 DivSmall(const U256& a, uint64_t d, uint64_t& rem) {
  U256::Limbs q{};
  detail::Uint128 r = 0;
  for (size_t i = 4; i-- > 0;) {
    // r is below d here, so the two-limb value divided by d is below 2^64 and the quotient digit
    // fits one limb.
    r = (r << 64) | a.limbs()[i];
    q[i] = static_cast<uint64_t>(r / d);
    r %= d;
  }
  rem = static_cast<uint64_t>(r);
  return U256::FromLimbs(q);
}

}  // namespace

U256::U256(std::string_view text) {
  bool negative = false;
  const U256 v = ParseMagnitude(text, negative);
  *this = negative ? -v : v;
}

U256 U256::DivMod(const U256& a, const U256& b, U256* rem) {
  if (!b) throw std::overflow_error("Integer Division by zero.");
  if (a < b) {
    if (rem) *rem = a;
    return U256();
  }
  if (!(b.limbs_[1] | b.limbs_[2] | b.limbs_[3])) {
    uint64_t r = 0;
    U256 q = DivSmall(a, b.limbs_[0], r);
    if (rem) *rem = U256(r);
    return q;
  }
  // Shift and subtract, one quotient bit per step, from the highest bit the quotient can have.
  const unsigned shift = a.BitLength() - b.BitLength();
  // d starts with the same bit length as a, so the shift loses no bits, and r < 2 * d holds at
  // each step, so one subtraction per bit is enough.
  U256 r = a, d = b << shift, q;
  for (unsigned i = shift + 1; i-- > 0;) {
    if (r >= d) {
      r -= d;
      q.limbs_[i / 64] |= uint64_t{1} << (i % 64);
    }
    d >>= 1;
  }
  if (rem) *rem = r;
  return q;
}

std::string U256::str() const {
  constexpr uint64_t kChunk = 10'000'000'000'000'000'000ull;  // 10^19
  if (!*this) return "0";
  std::string out;
  U256 v = *this;
  while (v) {
    uint64_t r = 0;
    v = DivSmall(v, kChunk, r);
    // While v still holds higher digits the whole chunk is written, zeros included; the top chunk
    // stops after its leading digit. For 10^19 the first pass writes nineteen zeros and the second
    // a 1.
    for (int i = 0; i < 19 && (v || r); ++i) {
      out += static_cast<char>('0' + r % 10);
      r /= 10;
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

U256::operator double() const noexcept { return std::strtod(str().c_str(), nullptr); }

std::ostream& operator<<(std::ostream& os, const U256& v) { return os << v.str(); }

I256::I256(std::string_view text) {
  bool negative = false;
  magnitude_ = ParseMagnitude(text, negative);
  // "-0" becomes plain zero, since the defaulted equality would tell a negative zero from a
  // positive one.
  negative_ = negative && magnitude_;
}

void I256::ThrowNegativeToUnsigned() {
  throw std::range_error("Attempt to assign a negative value to an unsigned type.");
}

std::string I256::str() const { return negative_ ? "-" + magnitude_.str() : magnitude_.str(); }

std::ostream& operator<<(std::ostream& os, const I256& v) { return os << v.str(); }

unsigned Msb(const U256& v) {
  if (!v) throw std::domain_error("No bits were set in the operand.");
  return v.BitLength() - 1;
}

}  // namespace tw::eth
