/*
 * Provides fixed-width and unbounded integers that mix with built-in ones: built-in operands widen
 * through implicit constructors, while narrowing back has to be written as a cast. U256 works
 * directly on its limbs, and its division and remainder both lead to DivMod. I256 keeps its
 * magnitude in a U256 and adds only the sign handling, so the wrapping of U256 carries over to it.
 * Both widen to BigInt implicitly and come back by explicit conversion, which may drop high bits.
 */
#pragma once

// 256-bit unsigned and signed integers and arbitrary-precision integers.
//
// U256 is four 64-bit limbs, arithmetic modulo 2^256, inline. I256 is sign and 256-bit magnitude
// (range -(2^256 - 1) .. 2^256 - 1; the magnitude wraps modulo 2^256). BigInt is signed and
// unbounded; its arithmetic lives in bigint.cpp. Conversions follow one rule set for the three:
// - a built-in integer converts to U256 modulo 2^256 (-1 gives 2^256 - 1);
// - to an unsigned built-in integer: the low bits (a negative I256/BigInt throws std::range_error);
// - to a signed built-in integer: the value, saturated at the type's limits;
// - text: optional "-", then "0x"/"0X" hex, a leading "0" octal, or decimal; empty gives 0, any
//   other character throws std::runtime_error; fixed widths keep the value modulo 2^256;
// - division or remainder by zero throws std::overflow_error.

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/rt/error.hpp"

namespace tw::eth {

namespace detail {
// Holds a full 64 by 64 bit product or a sum with its carry. The type is a compiler extension, and
// __extension__ keeps pedantic builds from warning about it.
__extension__ typedef unsigned __int128 Uint128;
}  // namespace detail

// Any content of the four limbs is a valid value, so no operation has to normalise its result and
// equality can compare the limbs directly.
class U256 {
 public:
  using Limbs = std::array<uint64_t, 4>;  // least significant first

  constexpr U256() noexcept = default;
  template <std::integral T>
  constexpr U256(T v) noexcept {  // NOLINT(google-explicit-constructor): as a built-in widening
    limbs_[0] = static_cast<uint64_t>(v);
    if constexpr (std::is_signed_v<T>) {
      // Sign extension fills the upper limbs, so -1 becomes four limbs of all ones, which is 2^256
      // - 1. Zeros here would give 2^64 - 1 instead.
      const uint64_t ext = v < 0 ? ~uint64_t{0} : 0;
      limbs_[1] = limbs_[2] = limbs_[3] = ext;
    }
  }
  explicit U256(std::string_view text);
  explicit U256(const char* text) : U256(std::string_view(text)) {}
  explicit U256(const std::string& text) : U256(std::string_view(text)) {}

  // Takes the limbs as they are, least significant first; {0, 1, 0, 0} is 2^64.
  static constexpr U256 FromLimbs(const Limbs& limbs) noexcept {
    U256 v;
    v.limbs_ = limbs;
    return v;
  }
  constexpr const Limbs& limbs() const noexcept { return limbs_; }

  constexpr explicit operator bool() const noexcept { return (limbs_[0] | limbs_[1] | limbs_[2] | limbs_[3]) != 0; }
  // bool is left to the operator above, which looks at all four limbs. This template would test
  // only the lowest one and call 2^64 false.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  constexpr explicit operator T() const noexcept {
    if constexpr (std::is_signed_v<T>) {
      using UT = std::make_unsigned_t<T>;
      constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
      // A set bit in an upper limb or a low limb above kMax means the value does not fit. For
      // int8_t, 200 gives 127, and so does 2^64, although its low limb is 0.
      if (limbs_[1] | limbs_[2] | limbs_[3] || limbs_[0] > kMax) return std::numeric_limits<T>::max();
      return static_cast<T>(static_cast<UT>(limbs_[0]));
    } else {
      // Keeps the low bits only, so 0x1ff converted to uint8_t gives 0xff.
      return static_cast<T>(limbs_[0]);
    }
  }
  explicit operator double() const noexcept;

  // Decimal digits.
  std::string str() const;
  // Number of significant bits (0 for zero).
  constexpr unsigned BitLength() const noexcept {
    for (int i = 3; i >= 0; --i) {
      // The zero test is also what makes the next line valid, as __builtin_clzll is undefined for
      // 0. For 2^64, limb 1 holds 1 with 63 leading zeros, so the result is 64 + 64 - 63 = 65.
      if (limbs_[static_cast<size_t>(i)]) {
        return static_cast<unsigned>(64 * i + 64 - __builtin_clzll(limbs_[static_cast<size_t>(i)]));
      }
    }
    return 0;
  }

  friend constexpr bool operator==(const U256& a, const U256& b) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const U256& a, const U256& b) noexcept {
    // The highest differing limb decides. A defaulted comparison would start at limb 0, the least
    // significant, and order 2^64 below 1.
    for (int i = 3; i >= 0; --i) {
      const auto k = static_cast<size_t>(i);
      if (a.limbs_[k] != b.limbs_[k]) return a.limbs_[k] <=> b.limbs_[k];
    }
    return std::strong_ordering::equal;
  }

  constexpr U256& operator+=(const U256& b) noexcept {
    detail::Uint128 carry = 0;
    for (size_t i = 0; i < 4; ++i) {
      // Two limbs and a carry of at most 1 fit easily in 128 bits. The carry left after limb 3 is
      // dropped, which gives the reduction modulo 2^256.
      carry += static_cast<detail::Uint128>(limbs_[i]) + b.limbs_[i];
      limbs_[i] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    return *this;
  }
  constexpr U256& operator-=(const U256& b) noexcept {
    uint64_t borrow = 0;
    for (size_t i = 0; i < 4; ++i) {
      const uint64_t x = limbs_[i], y = b.limbs_[i];
      const uint64_t d = x - y - borrow;
      // The second case matters when a borrow comes in and the limbs are equal: 0 - 0 - 1 wraps to
      // all ones and has to borrow again from the next limb.
      borrow = (x < y || (x == y && borrow)) ? 1 : 0;
      limbs_[i] = d;
    }
    return *this;
  }
  constexpr U256& operator*=(const U256& b) noexcept {
    // The product is gathered in r because the limbs of both operands are read until the end, and
    // b may be the same object as *this, as in x *= x.
    Limbs r{};
    for (size_t i = 0; i < 4; ++i) {
      if (limbs_[i] == 0) continue;
      detail::Uint128 carry = 0;
      // Partial products at limb 4 and above are multiples of 2^256 and are left out.
      for (size_t j = 0; i + j < 4; ++j) {
        // This cannot overflow: with all parts at their largest, (2^64 - 1)^2 + 2 * (2^64 - 1) is
        // exactly 2^128 - 1.
        carry += static_cast<detail::Uint128>(limbs_[i]) * b.limbs_[j] + r[i + j];
        r[i + j] = static_cast<uint64_t>(carry);
        carry >>= 64;
      }
    }
    limbs_ = r;
    return *this;
  }
  U256& operator/=(const U256& b) {
    *this = DivMod(*this, b, nullptr);
    return *this;
  }
  U256& operator%=(const U256& b) {
    U256 rem;
    // Only the remainder is wanted, so the quotient is discarded.
    DivMod(*this, b, &rem);
    *this = rem;
    return *this;
  }
  constexpr U256& operator&=(const U256& b) noexcept {
    for (size_t i = 0; i < 4; ++i) limbs_[i] &= b.limbs_[i];
    return *this;
  }
  constexpr U256& operator|=(const U256& b) noexcept {
    for (size_t i = 0; i < 4; ++i) limbs_[i] |= b.limbs_[i];
    return *this;
  }
  constexpr U256& operator^=(const U256& b) noexcept {
    for (size_t i = 0; i < 4; ++i) limbs_[i] ^= b.limbs_[i];
    return *this;
  }
  // Shifts by 256 or more bits (or by a negative count) give zero.
  template <std::integral N>
  constexpr U256& operator<<=(N n) noexcept {
    // The cast turns a negative count into a huge one, -1 into 2^64 - 1, which fails the range
    // test in Shift and so leaves zero.
    Shift<true>(static_cast<uint64_t>(n));
    return *this;
  }
  template <std::integral N>
  constexpr U256& operator>>=(N n) noexcept {
    Shift<false>(static_cast<uint64_t>(n));
    return *this;
  }

  // Wraps at the top: 2^256 - 1 becomes 0, and the decrement below takes 0 back to 2^256 - 1.
  constexpr U256& operator++() noexcept { return *this += U256(1); }
  constexpr U256& operator--() noexcept { return *this -= U256(1); }
  constexpr U256 operator++(int) noexcept {
    U256 old = *this;
    ++*this;
    return old;
  }
  constexpr U256 operator--(int) noexcept {
    U256 old = *this;
    --*this;
    return old;
  }

  constexpr U256 operator~() const noexcept {
    return FromLimbs({~limbs_[0], ~limbs_[1], ~limbs_[2], ~limbs_[3]});
  }
  // Negation is 0 - x modulo 2^256, so -U256(1) is 2^256 - 1 and zero stays zero.
  constexpr U256 operator-() const noexcept { return U256() - *this; }
  constexpr U256 operator+() const noexcept { return *this; }

  friend constexpr U256 operator+(U256 a, const U256& b) noexcept { return a += b; }
  friend constexpr U256 operator-(U256 a, const U256& b) noexcept { return a -= b; }
  friend constexpr U256 operator*(U256 a, const U256& b) noexcept { return a *= b; }
  friend U256 operator/(const U256& a, const U256& b) { return DivMod(a, b, nullptr); }
  friend U256 operator%(const U256& a, const U256& b) {
    U256 rem;
    DivMod(a, b, &rem);
    return rem;
  }
  friend constexpr U256 operator&(U256 a, const U256& b) noexcept { return a &= b; }
  friend constexpr U256 operator|(U256 a, const U256& b) noexcept { return a |= b; }
  friend constexpr U256 operator^(U256 a, const U256& b) noexcept { return a ^= b; }
  template <std::integral N>
  friend constexpr U256 operator<<(U256 a, N n) noexcept {
    return a <<= n;
  }
  template <std::integral N>
  friend constexpr U256 operator>>(U256 a, N n) noexcept {
    return a >>= n;
  }

  // Quotient of a / b; the remainder goes to *rem when rem is not null. Throws std::overflow_error
  // when b is zero.
  static U256 DivMod(const U256& a, const U256& b, U256* rem);

 private:
  template <bool Left>
  constexpr void Shift(uint64_t n) noexcept {
    // r starts as zero and limbs_ is replaced only at the end, so a count of 256 or more clears
    // the value and the loop reads unshifted limbs throughout.
    Limbs r{};
    if (n < 256) {
      const size_t words = n / 64;
      const unsigned bits = n % 64;
      for (size_t i = 0; i < 4; ++i) {
        if constexpr (Left) {
          if (i < words) continue;
          r[i] = limbs_[i - words] << bits;
          // Brings in the bits that cross a limb boundary. A shift by 70 has words = 1 and bits =
          // 6, so r[2] is limb 1 << 6 joined with limb 0 >> 58. With bits = 0 the shift would be
          // by 64, which is undefined for a 64-bit limb.
          if (bits && i > words) r[i] |= limbs_[i - words - 1] >> (64 - bits);
        } else {
          if (i + words >= 4) break;
          r[i] = limbs_[i + words] >> bits;
          // Mirror of the left case: the low bits of the next higher limb fill the top of this
          // one, and the highest source limb has no such neighbour.
          if (bits && i + words + 1 < 4) r[i] |= limbs_[i + words + 1] << (64 - bits);
        }
      }
    }
    limbs_ = r;
  }

  Limbs limbs_{};
};

std::ostream& operator<<(std::ostream& os, const U256& v);

// Signed 256-bit integer: a sign and a 256-bit magnitude. Operations on magnitudes wrap modulo
// 2^256 and keep the sign rules of ordinary integers (division truncates toward zero, the
// remainder takes the dividend's sign).
class I256 {
 public:
  constexpr I256() noexcept = default;
  template <std::integral T>
  constexpr I256(T v) noexcept {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) negative_ = v < 0;
    // U256(v) sign-extends and the subtraction undoes it, which gives the magnitude without
    // negating v itself. INT64_MIN, whose negation does not fit int64_t, correctly becomes 2^63.
    magnitude_ = negative_ ? U256() - U256(v) : U256(v);
  }
  // The sign is dropped for a zero magnitude. The arithmetic operators build their results here,
  // so a result that is zero or wraps to zero never carries a minus.
  constexpr explicit I256(const U256& magnitude, bool negative = false) noexcept
      : negative_(negative && magnitude), magnitude_(magnitude) {}
  explicit I256(std::string_view text);
  explicit I256(const char* text) : I256(std::string_view(text)) {}
  explicit I256(const std::string& text) : I256(std::string_view(text)) {}

  constexpr bool Negative() const noexcept { return negative_; }
  constexpr const U256& Magnitude() const noexcept { return magnitude_; }

  constexpr explicit operator bool() const noexcept { return static_cast<bool>(magnitude_); }
  // Two's complement modulo 2^256.
  constexpr explicit operator U256() const noexcept { return negative_ ? -magnitude_ : magnitude_; }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  constexpr explicit operator T() const {
    if constexpr (std::is_signed_v<T>) {
      using UT = std::make_unsigned_t<T>;
      constexpr auto kMax = static_cast<UT>(std::numeric_limits<T>::max());
      if (!negative_) return static_cast<T>(magnitude_);
      // A magnitude above the maximum is either exactly that of the minimum or too large, and the
      // minimum is the right answer for both. For int8_t, -128 and -500 both give -128.
      if (magnitude_ > U256(kMax)) return std::numeric_limits<T>::min();
      // The magnitude is 1 to kMax here, so subtracting 1 first keeps each step in range: for -5
      // this is -(4) - 1.
      return static_cast<T>(-static_cast<T>(static_cast<UT>(magnitude_) - 1) - 1);
    } else {
      // The call is not constexpr, so converting a negative value in a constant expression fails
      // to compile instead of throwing.
      if (negative_) ThrowNegativeToUnsigned();
      return static_cast<T>(magnitude_);
    }
  }

  std::string str() const;

  // Comparing the members is enough only because zero has a single form, with negative_ false.
  friend constexpr bool operator==(const I256& a, const I256& b) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const I256& a, const I256& b) noexcept {
    if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
    // For two negatives the larger magnitude is the smaller number, hence the swapped operands: -5
    // < -3 because 3 < 5.
    return a.negative_ ? b.magnitude_ <=> a.magnitude_ : a.magnitude_ <=> b.magnitude_;
  }

  constexpr I256 operator-() const noexcept { return I256(magnitude_, !negative_); }
  constexpr I256 operator+() const noexcept { return *this; }

  friend constexpr I256 operator+(const I256& a, const I256& b) noexcept {
    if (a.negative_ == b.negative_) return I256(a.magnitude_ + b.magnitude_, a.negative_);
    // With opposite signs the smaller magnitude is taken from the larger, whose sign wins, so the
    // unsigned subtraction does not wrap. 5 + -7 takes the last line and gives -(7 - 5) = -2.
    if (a.magnitude_ >= b.magnitude_) return I256(a.magnitude_ - b.magnitude_, a.negative_);
    return I256(b.magnitude_ - a.magnitude_, b.negative_);
  }
  friend constexpr I256 operator-(const I256& a, const I256& b) noexcept { return a + -b; }
  friend constexpr I256 operator*(const I256& a, const I256& b) noexcept {
    return I256(a.magnitude_ * b.magnitude_, a.negative_ != b.negative_);
  }
  friend I256 operator/(const I256& a, const I256& b) {
    // Dividing magnitudes truncates toward zero: -7 / 2 is -(7 / 2) = -3, and the remainder below
    // is -(7 % 2) = -1, so quotient * divisor + remainder gives -7 again.
    return I256(a.magnitude_ / b.magnitude_, a.negative_ != b.negative_);
  }
  friend I256 operator%(const I256& a, const I256& b) { return I256(a.magnitude_ % b.magnitude_, a.negative_); }

  I256& operator+=(const I256& b) noexcept { return *this = *this + b; }
  I256& operator-=(const I256& b) noexcept { return *this = *this - b; }
  I256& operator*=(const I256& b) noexcept { return *this = *this * b; }
  I256& operator/=(const I256& b) { return *this = *this / b; }
  I256& operator%=(const I256& b) { return *this = *this % b; }

 private:
  [[noreturn]] static void ThrowNegativeToUnsigned();

  // Must be false whenever magnitude_ is zero; equality and ordering rely on it.
  bool negative_ = false;
  U256 magnitude_;
};

std::ostream& operator<<(std::ostream& os, const I256& v);

// Signed integer of any size. The value lives in an inline buffer that bigint.cpp interprets; all
// arithmetic is out of line.
class BigInt {
 public:
  BigInt() noexcept;
  template <std::integral T>
  BigInt(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) {
      InitSigned(static_cast<int64_t>(v));
    } else {
      InitUnsigned(static_cast<uint64_t>(v));
    }
  }
  BigInt(const U256& v);  // NOLINT(google-explicit-constructor): lossless
  BigInt(const I256& v);  // NOLINT(google-explicit-constructor): lossless
  explicit BigInt(std::string_view text);
  explicit BigInt(const char* text) : BigInt(std::string_view(text)) {}
  explicit BigInt(const std::string& text) : BigInt(std::string_view(text)) {}
  // The value is raw bytes as far as the compiler can tell, so copying, moving and destroying it
  // have to go through these members and not through generated ones.
  BigInt(const BigInt& other);
  BigInt(BigInt&& other) noexcept;
  BigInt& operator=(const BigInt& other);
  BigInt& operator=(BigInt&& other) noexcept;
  ~BigInt();

  explicit operator bool() const noexcept { return Sign() != 0; }
  // Two's complement modulo 2^256.
  explicit operator U256() const noexcept;
  // Sign kept, magnitude modulo 2^256.
  explicit operator I256() const noexcept;
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  explicit operator T() const {
    if constexpr (std::is_signed_v<T>) {
      // Saturation happens twice, first to int64_t and then to T. 2^100 becomes INT64_MAX here and
      // then the maximum of int32_t.
      const int64_t v = ToInt64();
      if (v > static_cast<int64_t>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
      return static_cast<T>(v);
    } else {
      // Cutting the low 64 bits down to T gives the low bits of the whole value; a negative value
      // has already thrown in ToUint64.
      return static_cast<T>(ToUint64());
    }
  }
  explicit operator double() const;

  std::string str() const;
  // -1, 0 or 1.
  int Sign() const noexcept;

  friend bool operator==(const BigInt& a, const BigInt& b) noexcept { return Compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) noexcept { return Compare(a, b) <=> 0; }

  BigInt operator-() const;
  BigInt operator+() const { return *this; }
  BigInt operator~() const;

  BigInt& operator+=(const BigInt& b);
  BigInt& operator-=(const BigInt& b);
  BigInt& operator*=(const BigInt& b);
  BigInt& operator/=(const BigInt& b);  // truncates toward zero
  BigInt& operator%=(const BigInt& b);  // the dividend's sign
  // Bitwise operations act on the infinite two's-complement form.
  BigInt& operator&=(const BigInt& b);
  BigInt& operator|=(const BigInt& b);
  BigInt& operator^=(const BigInt& b);
  BigInt& operator<<=(uint64_t n);
  BigInt& operator>>=(uint64_t n);  // rounds toward minus infinity
  BigInt& operator++() { return *this += BigInt(1); }
  BigInt& operator--() { return *this -= BigInt(1); }
  BigInt operator++(int) {
    BigInt old = *this;
    ++*this;
    return old;
  }
  BigInt operator--(int) {
    BigInt old = *this;
    --*this;
    return old;
  }

  friend BigInt operator+(BigInt a, const BigInt& b) { return a += b; }
  friend BigInt operator-(BigInt a, const BigInt& b) { return a -= b; }
  friend BigInt operator*(BigInt a, const BigInt& b) { return a *= b; }
  friend BigInt operator/(BigInt a, const BigInt& b) { return a /= b; }
  friend BigInt operator%(BigInt a, const BigInt& b) { return a %= b; }
  friend BigInt operator&(BigInt a, const BigInt& b) { return a &= b; }
  friend BigInt operator|(BigInt a, const BigInt& b) { return a |= b; }
  friend BigInt operator^(BigInt a, const BigInt& b) { return a ^= b; }
  template <std::integral N>
  friend BigInt operator<<(BigInt a, N n) {
    return a <<= static_cast<uint64_t>(n);
  }
  template <std::integral N>
  friend BigInt operator>>(BigInt a, N n) {
    return a >>= static_cast<uint64_t>(n);
  }

 private:
  friend class BigIntAccess;
  void InitSigned(int64_t v);
  void InitUnsigned(uint64_t v);
  int64_t ToInt64() const;    // saturated
  uint64_t ToUint64() const;  // low 64 bits; throws std::range_error when negative
  // Only the sign of the result counts: negative, zero or positive for a below, equal to or above
  // b.
  static int Compare(const BigInt& a, const BigInt& b) noexcept;

  // Whatever object bigint.cpp keeps here has to fit 32 bytes and 16-byte alignment. Changing
  // either number changes the layout of each class that holds a BigInt.
  alignas(16) unsigned char storage_[32];
};

std::ostream& operator<<(std::ostream& os, const BigInt& v);

// Index of the most significant set bit; throws std::domain_error for zero (and for a negative
// BigInt).
unsigned Msb(const U256& v);
unsigned Msb(const BigInt& v);
BigInt Abs(const BigInt& v);
BigInt Pow(const BigInt& base, unsigned exponent);

// 32-byte big-endian form of a 256-bit integer, and back.
std::array<uint8_t, 32> U256ToBytes(const U256& v);
U256 U256FromBytes(std::span<const uint8_t> b);  // at most 32 bytes, big-endian
// "0x" hex without leading zeros ("0x0" for zero), as JSON-RPC quantities.
std::string U256ToHex(const U256& v);
// A negative value has its minus before the prefix, so -31 gives "-0x1f".
std::string BigIntToHex(const BigInt& v);
// Stricter than the text constructor: the prefix is required, and a value of 2^256 or more is an
// error where the constructor would wrap.
rt::Result<U256> ParseU256Hex(std::string_view text);
rt::Result<BigInt> ParseBigIntHex(std::string_view text);

}  // namespace tw::eth

// Without this specialization the primary template would apply, whose max() returns a
// default-constructed value, here 0.
template <>
class std::numeric_limits<tw::eth::U256> {
 public:
  static constexpr bool is_specialized = true;
  static constexpr bool is_signed = false;
  static constexpr bool is_integer = true;
  static constexpr bool is_exact = true;
  static constexpr bool is_bounded = true;
  static constexpr bool is_modulo = true;
  static constexpr int digits = 256;
  // 2^256 - 1 has 78 decimal digits, but not all 78-digit numbers fit, so 77 is the largest count
  // that does.
  static constexpr int digits10 = 77;
  static constexpr int radix = 2;
  static constexpr tw::eth::U256 min() noexcept { return {}; }
  static constexpr tw::eth::U256 lowest() noexcept { return {}; }
  // Inverting zero sets all 256 bits.
  static constexpr tw::eth::U256 max() noexcept { return ~tw::eth::U256(); }
};
