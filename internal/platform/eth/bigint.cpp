// The only unit that sees the arbitrary-precision library: BigInt's storage is a cpp_int.

#include <boost/multiprecision/cpp_int.hpp>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>

#include "internal/platform/eth/uint256.hpp"

namespace tw::eth {

namespace mp = boost::multiprecision;

// Views the raw bytes of storage_ as the cpp_int living there. Get is valid just between
// construction and destruction of that object, and launder is needed because it was created by
// placement new in a byte buffer.
class BigIntAccess {
 public:
  static mp::cpp_int& Get(BigInt& b) noexcept { return *std::launder(reinterpret_cast<mp::cpp_int*>(b.storage_)); }
  static const mp::cpp_int& Get(const BigInt& b) noexcept {
    return *std::launder(reinterpret_cast<const mp::cpp_int*>(b.storage_));
  }
  static BigInt Make(mp::cpp_int&& v) {
    // The default constructor has already put a live cpp_int in out, so the result is
    // move-assigned and not constructed a second time.
    BigInt out;
    Get(out) = std::move(v);
    return out;
  }
};

// These checks turn a mismatch between the library's type and the reserved buffer into a build
// error. The two nothrow checks back the noexcept default and move constructors, where a throw
// would end the program.
static_assert(sizeof(mp::cpp_int) == sizeof(BigInt));
static_assert(alignof(mp::cpp_int) <= alignof(BigInt));
static_assert(std::is_nothrow_default_constructible_v<mp::cpp_int>);
static_assert(std::is_nothrow_move_constructible_v<mp::cpp_int>);

namespace {

using A = BigIntAccess;

mp::cpp_int FromU256(const U256& v) {
  mp::cpp_int out;
  const auto& l = v.limbs();
  // Limbs are stored least significant first while import_bits expects the most significant chunk
  // first, hence the reverse iterators.
  mp::import_bits(out, l.rbegin(), l.rend(), 64);
  return out;
}

// Low 256 bits of a non-negative value.
U256 LowBits(const mp::cpp_int& v) {
  U256::Limbs l{};
  // Works on a copy because the loop shifts the value away, 64 bits per limb from the lowest up;
  // anything from bit 256 on is dropped.
  mp::cpp_int x = v;
  for (auto& limb : l) {
    limb = static_cast<uint64_t>(x & std::numeric_limits<uint64_t>::max());
    x >>= 64;
  }
  return U256::FromLimbs(l);
}

}  // namespace

BigInt::BigInt() noexcept { new (storage_) mp::cpp_int(); }
// Delegating to BigInt() first gives the assignment a live object, and if it throws, the
// destructor still runs.
BigInt::BigInt(const U256& v) : BigInt() { A::Get(*this) = FromU256(v); }
BigInt::BigInt(const I256& v) : BigInt() {
  A::Get(*this) = FromU256(v.Magnitude());
  if (v.Negative()) A::Get(*this) = -A::Get(*this);
}
// Text that cpp_int cannot parse throws.
BigInt::BigInt(std::string_view text) : BigInt() { A::Get(*this) = mp::cpp_int(std::string(text)); }
// Constructs directly in the raw storage; assigning through Get would need an object that does not
// exist yet.
BigInt::BigInt(const BigInt& other) { new (storage_) mp::cpp_int(A::Get(other)); }
// The source keeps a live cpp_int, so it can still be assigned to or destroyed.
BigInt::BigInt(BigInt&& other) noexcept { new (storage_) mp::cpp_int(std::move(A::Get(other))); }
BigInt& BigInt::operator=(const BigInt& other) {
  A::Get(*this) = A::Get(other);
  return *this;
}
BigInt& BigInt::operator=(BigInt&& other) noexcept {
  A::Get(*this) = std::move(A::Get(other));
  return *this;
}
// The compiler sees plain bytes in storage_, so the cpp_int has to be destroyed by hand to release
// its memory.
BigInt::~BigInt() { std::destroy_at(&A::Get(*this)); }

// Both initialisers construct and do not assign, so they must run once on storage that holds no
// cpp_int.
void BigInt::InitSigned(int64_t v) { new (storage_) mp::cpp_int(v); }
void BigInt::InitUnsigned(uint64_t v) { new (storage_) mp::cpp_int(v); }

// Reduces the magnitude to 256 bits and then negates in U256, since LowBits expects a non-negative
// value.
BigInt::operator U256() const noexcept {
  const auto& v = A::Get(*this);
  const U256 low = LowBits(mp::abs(v));
  return v < 0 ? -low : low;
}

BigInt::operator I256() const noexcept {
  const auto& v = A::Get(*this);
  // The sign is passed beside the magnitude, whose bits above 255 are lost.
  return I256(LowBits(mp::abs(v)), v < 0);
}

int64_t BigInt::ToInt64() const { return static_cast<int64_t>(A::Get(*this)); }
uint64_t BigInt::ToUint64() const { return static_cast<uint64_t>(A::Get(*this)); }
BigInt::operator double() const { return static_cast<double>(A::Get(*this)); }

std::string BigInt::str() const { return A::Get(*this).str(); }
int BigInt::Sign() const noexcept { return A::Get(*this).sign(); }

int BigInt::Compare(const BigInt& a, const BigInt& b) noexcept { return A::Get(a).compare(A::Get(b)); }

BigInt BigInt::operator-() const { return A::Make(-A::Get(*this)); }
// Acts as on an endless two's complement number, so ~x is -x - 1: ~5 gives -6.
BigInt BigInt::operator~() const { return A::Make(~A::Get(*this)); }

BigInt& BigInt::operator+=(const BigInt& b) {
  A::Get(*this) += A::Get(b);
  return *this;
}
BigInt& BigInt::operator-=(const BigInt& b) {
  A::Get(*this) -= A::Get(b);
  return *this;
}
BigInt& BigInt::operator*=(const BigInt& b) {
  A::Get(*this) *= A::Get(b);
  return *this;
}
BigInt& BigInt::operator/=(const BigInt& b) {
  A::Get(*this) /= A::Get(b);
  return *this;
}
BigInt& BigInt::operator%=(const BigInt& b) {
  // The library's remainder faults on a zero divisor where its division throws: throw for both.
  if (b.Sign() == 0) throw std::overflow_error("Integer Division by zero.");
  A::Get(*this) %= A::Get(b);
  return *this;
}
BigInt& BigInt::operator&=(const BigInt& b) {
  A::Get(*this) &= A::Get(b);
  return *this;
}
BigInt& BigInt::operator|=(const BigInt& b) {
  A::Get(*this) |= A::Get(b);
  return *this;
}
BigInt& BigInt::operator^=(const BigInt& b) {
  A::Get(*this) ^= A::Get(b);
  return *this;
}
BigInt& BigInt::operator<<=(uint64_t n) {
  A::Get(*this) <<= n;
  return *this;
}
BigInt& BigInt::operator>>=(uint64_t n) {
  A::Get(*this) >>= n;
  return *this;
}

std::ostream& operator<<(std::ostream& os, const BigInt& v) { return os << v.str(); }

// Index of the highest set bit, counted from 0, so 8 gives 3. The library throws for zero and for
// negative values.
unsigned Msb(const BigInt& v) { return static_cast<unsigned>(mp::msb(A::Get(v))); }
BigInt Abs(const BigInt& v) { return A::Make(mp::abs(A::Get(v))); }
// The result is exact and grows as needed, so a large exponent costs memory and time.
BigInt Pow(const BigInt& base, unsigned exponent) { return A::Make(mp::pow(A::Get(base), exponent)); }

}  // namespace tw::eth
