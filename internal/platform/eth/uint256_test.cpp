// U256, I256 and BigInt checked against Boost.Multiprecision (uint256_t, int256_t, cpp_int), whose
// results the node's arithmetic kept when it moved to its own types.

#include "internal/platform/eth/uint256.hpp"

#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

namespace tw::eth {
namespace {

namespace mp = boost::multiprecision;

// The ToBoost and FromBoost overloads carry values between the two libraries, so each check can
// run on both sides and compare in Boost's types.
mp::uint256_t ToBoost(const U256& v) {
  mp::uint256_t out;
  // Starts at the most significant limb and pushes earlier limbs up by 64 bits. The test i-- > 0
  // ends the loop at 0, where an unsigned i >= 0 would never fail.
  for (size_t i = 4; i-- > 0;) out = (out << 64) | v.limbs()[i];
  return out;
}

U256 FromBoost(const mp::uint256_t& v) {
  U256::Limbs l{};
  // Moves limb i to the bottom, where the cast keeps its 64 bits.
  for (size_t i = 0; i < 4; ++i) l[i] = static_cast<uint64_t>(v >> (64 * i));
  return U256::FromLimbs(l);
}

// Boost's int256_t is also a sign with a 256-bit magnitude, so no I256 value is lost here.
mp::int256_t ToBoost(const I256& v) {
  mp::int256_t m(ToBoost(v.Magnitude()));
  return v.Negative() ? mp::int256_t(-m) : m;
}

// The magnitude and the sign travel separately, because a cast of a negative value to uint256_t
// would give its two's complement.
I256 FromBoost(const mp::int256_t& v) { return I256(FromBoost(mp::uint256_t(mp::abs(v))), v < 0); }

// BigInt keeps its representation private, so both directions use decimal text. BigInt checks
// therefore depend on its str() and text constructor as well as on the operation under test.
mp::cpp_int ToBoost(const BigInt& v) { return mp::cpp_int(v.str()); }
BigInt FromBoost(const mp::cpp_int& v) { return BigInt(v.str()); }

const mp::uint256_t kMax = ~mp::uint256_t(0);

// The values sit at and next to limb boundaries and at the ends of the range, where carries,
// borrows and the choice of division path change.
std::vector<mp::uint256_t> EdgeMagnitudes() {
  const mp::uint256_t one = 1;
  return {0,           1,           2,           7,           10,          (one << 64) - 1, one << 64,
          (one << 64) + 1, (one << 127) + 3, one << 128, (one << 128) - 1, (one << 192) + 12345,
          one << 255,  (one << 255) - 1, kMax - 1,    kMax,        mp::uint256_t("0x1234567890abcdef0fedcba987654321")};
}

// Runs f and reports its result, or the type of what it threw.
template <class R>
std::string Outcome(const std::function<R()>& f) {
  // overflow_error and range_error derive from runtime_error, so they have to be caught before it,
  // or they would be reported under its name. Other exceptions pass through and fail the test.
  try {
    if constexpr (std::is_same_v<R, bool>) {
      return f() ? "true" : "false";
    } else {
      return f().str();
    }
  } catch (const std::overflow_error&) {
    return "overflow_error";
  } catch (const std::range_error&) {
    return "range_error";
  } catch (const std::domain_error&) {
    return "domain_error";
  } catch (const std::runtime_error&) {
    return "runtime_error";
  }
}

// One operator in both libraries. The operands arrive in each library's own type and the results
// are compared as text.
struct Op {
  const char* name;
  std::function<U256(const U256&, const U256&)> ours;
  std::function<mp::uint256_t(const mp::uint256_t&, const mp::uint256_t&)> boost;
};

// Boost's remainder faults on a zero divisor where its division throws; ours throws for both.
template <class T>
T BoostRem(const T& a, const T& b) {
  if (b == 0) throw std::overflow_error("division by zero");
  return a % b;
}

// The table is built once and then shared by all pairs. Compound assignments take their left
// operand by value because the inputs are const, comparisons return 0 or 1 as a number to fit the
// common signature, and shifts take their count from b & 511, which also covers counts beyond the
// width of 256.
const std::vector<Op>& U256Ops() {
  static const std::vector<Op> ops = {
      {"+", [](auto& a, auto& b) { return a + b; }, [](auto& a, auto& b) -> mp::uint256_t { return a + b; }},
      {"-", [](auto& a, auto& b) { return a - b; }, [](auto& a, auto& b) -> mp::uint256_t { return a - b; }},
      {"*", [](auto& a, auto& b) { return a * b; }, [](auto& a, auto& b) -> mp::uint256_t { return a * b; }},
      {"/", [](auto& a, auto& b) { return a / b; }, [](auto& a, auto& b) -> mp::uint256_t { return a / b; }},
      {"%", [](auto& a, auto& b) { return a % b; }, BoostRem<mp::uint256_t>},
      {"&", [](auto& a, auto& b) { return a & b; }, [](auto& a, auto& b) -> mp::uint256_t { return a & b; }},
      {"|", [](auto& a, auto& b) { return a | b; }, [](auto& a, auto& b) -> mp::uint256_t { return a | b; }},
      {"^", [](auto& a, auto& b) { return a ^ b; }, [](auto& a, auto& b) -> mp::uint256_t { return a ^ b; }},
      {"+=", [](U256 a, auto& b) { return a += b; }, [](mp::uint256_t a, auto& b) { return a += b; }},
      {"-=", [](U256 a, auto& b) { return a -= b; }, [](mp::uint256_t a, auto& b) { return a -= b; }},
      {"*=", [](U256 a, auto& b) { return a *= b; }, [](mp::uint256_t a, auto& b) { return a *= b; }},
      {"/=", [](U256 a, auto& b) { return a /= b; }, [](mp::uint256_t a, auto& b) { return a /= b; }},
      {"%=", [](U256 a, auto& b) { return a %= b; }, BoostRem<mp::uint256_t>},
      {"<<", [](auto& a, auto& b) { return a << static_cast<unsigned>(b & 511); },
       [](auto& a, auto& b) -> mp::uint256_t { return a << static_cast<unsigned>(b & 511); }},
      {">>", [](auto& a, auto& b) { return a >> static_cast<unsigned>(b & 511); },
       [](auto& a, auto& b) -> mp::uint256_t { return a >> static_cast<unsigned>(b & 511); }},
      {"<", [](auto& a, auto& b) { return U256(a < b); }, [](auto& a, auto& b) { return mp::uint256_t(a < b); }},
      {"<=", [](auto& a, auto& b) { return U256(a <= b); }, [](auto& a, auto& b) { return mp::uint256_t(a <= b); }},
      {"==", [](auto& a, auto& b) { return U256(a == b); }, [](auto& a, auto& b) { return mp::uint256_t(a == b); }},
      {"!=", [](auto& a, auto& b) { return U256(a != b); }, [](auto& a, auto& b) { return mp::uint256_t(a != b); }},
      {">", [](auto& a, auto& b) { return U256(a > b); }, [](auto& a, auto& b) { return mp::uint256_t(a > b); }},
      {">=", [](auto& a, auto& b) { return U256(a >= b); }, [](auto& a, auto& b) { return mp::uint256_t(a >= b); }},
  };
  return ops;
}

void CheckU256Pair(const mp::uint256_t& a, const mp::uint256_t& b) {
  for (const auto& op : U256Ops()) {
    const std::string want = Outcome<mp::uint256_t>([&] { return op.boost(a, b); });
    // The conversion back to Boost happens inside the callable, so an exception from our operator
    // becomes an outcome to compare with the wanted one.
    const std::string got = Outcome<mp::uint256_t>([&] { return ToBoost(op.ours(FromBoost(a), FromBoost(b))); });
    // A failed ASSERT leaves only this function; a caller that should stop too has to ask
    // HasFatalFailure().
    ASSERT_EQ(got, want) << a << " " << op.name << " " << b;
  }
}

// Everything a single value offers: unary operators, conversions, digits.
void CheckU256Unary(const mp::uint256_t& b) {
  const U256 v = FromBoost(b);
  mp::uint256_t inc = b, dec = b;
  U256 vi = v, vd = v;
  EXPECT_EQ(ToBoost(~v), ~b) << b;
  EXPECT_EQ(ToBoost(-v), mp::uint256_t(0) - b) << b;
  // The copies are changed in step: the prefix form must return the new value, the postfix form
  // two lines below the old one, and the line after that checks that the postfix form did
  // increment. For 2^256 - 1 the first increment wraps to 0.
  EXPECT_EQ(ToBoost(++vi), ++inc) << b;
  EXPECT_EQ(ToBoost(--vd), --dec) << b;
  EXPECT_EQ(ToBoost(vi++), inc++) << b;
  EXPECT_EQ(ToBoost(vi), inc) << b;
  EXPECT_EQ(v.str(), b.str());
  EXPECT_EQ(static_cast<bool>(v), static_cast<bool>(b)) << b;
  EXPECT_EQ(static_cast<uint64_t>(v), static_cast<uint64_t>(b)) << b;
  EXPECT_EQ(static_cast<uint32_t>(v), static_cast<uint32_t>(b)) << b;
  EXPECT_EQ(static_cast<uint8_t>(v), static_cast<uint8_t>(b)) << b;
  // Signed targets saturate where the unsigned ones above keep the low bits: 2^64 gives INT64_MAX
  // here and 0 as uint64_t.
  EXPECT_EQ(static_cast<int64_t>(v), static_cast<int64_t>(b)) << b;
  EXPECT_EQ(static_cast<int32_t>(v), static_cast<int32_t>(b)) << b;
  EXPECT_EQ(static_cast<unsigned>(v), b.convert_to<unsigned>()) << b;
  EXPECT_EQ(static_cast<double>(v), static_cast<double>(b)) << b;
  // Neither library has a highest bit to report for zero, so the comparison goes through Outcome
  // and includes the exception type.
  EXPECT_EQ(Outcome<mp::uint256_t>([&] { return mp::uint256_t(Msb(v)); }),
            Outcome<mp::uint256_t>([&] { return mp::uint256_t(mp::msb(b)); }))
      << b;
  // Boost prints hex without a prefix, so it is added here, and zero is given as a fixed text.
  EXPECT_EQ(U256ToHex(v), b == 0 ? "0x0" : "0x" + b.str(0, std::ios_base::hex));
}

TEST(U256Test, EveryOperatorMatchesBoostOnEdgeValues) {
  const auto edges = EdgeMagnitudes();
  for (const auto& a : edges) {
    CheckU256Unary(a);
    // Takes ordered pairs, so both a - b and b - a run, and a value also meets itself and zero,
    // which brings in division by zero.
    for (const auto& b : edges) CheckU256Pair(a, b);
  }
  // Counts on both sides of 64, 128 and 256 separate whole-limb moves, which have no crossing
  // bits, from mixed ones and from those that clear the value.
  for (unsigned shift : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 200u, 255u, 256u, 300u}) {
    for (const auto& a : edges) {
      EXPECT_EQ(ToBoost(FromBoost(a) << shift), a << shift) << a << " << " << shift;
      EXPECT_EQ(ToBoost(FromBoost(a) >> shift), a >> shift) << a << " >> " << shift;
    }
  }
}

TEST(U256Test, BuiltInIntegersConvertAsBoostDoes) {
  const std::vector<int64_t> values = {0, 1, -1, -2, 42, std::numeric_limits<int64_t>::min(),
                                       std::numeric_limits<int64_t>::max()};
  for (int64_t i : values) {
    EXPECT_EQ(ToBoost(U256(i)), mp::uint256_t(i)) << i;
    // The built-in operand is widened before comparing, so U256(-1) == -1 holds, and on the next
    // line U256(3) < -1 is true because -1 stands for 2^256 - 1.
    EXPECT_EQ(U256(i) == i, mp::uint256_t(i) == i) << i;
    EXPECT_EQ(U256(3) < i, mp::uint256_t(3) < i) << i;
    EXPECT_EQ(ToBoost(U256(10) + i), mp::uint256_t(10) + i) << i;
    // The narrowing cast adds other operands: INT64_MIN becomes 0 and INT64_MAX becomes -1.
    EXPECT_EQ(ToBoost(U256(10) * static_cast<int32_t>(i)), mp::uint256_t(10) * static_cast<int32_t>(i)) << i;
    EXPECT_EQ(ToBoost(I256(i)), mp::int256_t(i)) << i;
    EXPECT_EQ(ToBoost(BigInt(i)), mp::cpp_int(i)) << i;
  }
  constexpr U256 kConst = U256(-1) - 1u;
  // Evaluated by the compiler, so this also proves that the constructor and subtraction work in
  // constant expressions. The value is 2^256 - 2, with only the lowest bit clear.
  static_assert(kConst.limbs()[3] == ~uint64_t{0} && kConst.limbs()[0] == ~uint64_t{1});
  EXPECT_EQ(ToBoost(std::numeric_limits<U256>::max()), std::numeric_limits<mp::uint256_t>::max());
}

TEST(U256Test, TextParsesAsBoostParsesIt) {
  // The list mixes prefixes, signs, stray characters and values around the width limit. "010" is
  // octal 8, "0x" and the empty text are 0, and "abc" throws because without a prefix it is read
  // as decimal. The decimal ending in 639941 is 2^256 + 5, which the fixed widths reduce to 5 and
  // BigInt keeps.
  const std::vector<std::string> texts = {
      "", "0", "7", "010", "0x", "0x1F", "0X1f", "-1", "-0x10", "+1", " 12", "12 ", "abc", "12a", "08",
      "18446744073709551616", "115792089237316195423570985008687907853269984665640564039457584007913129639935",
      "115792089237316195423570985008687907853269984665640564039457584007913129639941",
      "0x10000000000000000000000000000000000000000000000000000000000000005",
      "-115792089237316195423570985008687907853269984665640564039457584007913129639935"};
  for (const auto& t : texts) {
    // The same text goes through all three types, since they treat a minus differently: "-1" is
    // 2^256 - 1 for U256 but -1 for I256 and BigInt.
    EXPECT_EQ(Outcome<mp::uint256_t>([&] { return ToBoost(U256(t)); }),
              Outcome<mp::uint256_t>([&] { return mp::uint256_t(t); }))
        << '"' << t << '"';
    EXPECT_EQ(Outcome<mp::int256_t>([&] { return ToBoost(I256(t)); }),
              Outcome<mp::int256_t>([&] { return mp::int256_t(t); }))
        << '"' << t << '"';
    EXPECT_EQ(Outcome<mp::cpp_int>([&] { return ToBoost(BigInt(t)); }),
              Outcome<mp::cpp_int>([&] { return mp::cpp_int(t); }))
        << '"' << t << '"';
  }
}

std::vector<mp::int256_t> SignedEdges() {
  std::vector<mp::int256_t> out;
  for (const auto& m : EdgeMagnitudes()) {
    out.emplace_back(m);
    // Zero is added once, as its negation is the same value.
    if (m != 0) out.push_back(-mp::int256_t(m));
  }
  return out;
}

// The operators I256 and BigInt share, plus the bitwise ones for BigInt.
template <class Ours, class Theirs>
void CheckSignedPair(const Theirs& a, const Theirs& b) {
  using F = std::function<Ours(const Ours&, const Ours&)>;
  using G = std::function<Theirs(const Theirs&, const Theirs&)>;
  // The explicit Theirs return type matters for cpp_int, whose operators can return an expression
  // object that refers to its operands; converting at once gives a value that outlives the lambda.
  std::vector<std::tuple<const char*, F, G>> ops = {
      {"+", [](auto& x, auto& y) { return x + y; }, [](auto& x, auto& y) -> Theirs { return x + y; }},
      {"-", [](auto& x, auto& y) { return x - y; }, [](auto& x, auto& y) -> Theirs { return x - y; }},
      {"*", [](auto& x, auto& y) { return x * y; }, [](auto& x, auto& y) -> Theirs { return x * y; }},
      {"/", [](auto& x, auto& y) { return x / y; }, [](auto& x, auto& y) -> Theirs { return x / y; }},
      {"%", [](auto& x, auto& y) { return x % y; }, BoostRem<Theirs>},
      {"+=", [](Ours x, auto& y) { return x += y; }, [](Theirs x, auto& y) { return x += y; }},
      {"-=", [](Ours x, auto& y) { return x -= y; }, [](Theirs x, auto& y) { return x -= y; }},
      {"<", [](auto& x, auto& y) { return Ours(x < y); }, [](auto& x, auto& y) { return Theirs(x < y); }},
      {"==", [](auto& x, auto& y) { return Ours(x == y); }, [](auto& x, auto& y) { return Theirs(x == y); }},
      {">=", [](auto& x, auto& y) { return Ours(x >= y); }, [](auto& x, auto& y) { return Theirs(x >= y); }},
  };
  // I256 has no bitwise operators, so this block must be discarded at compile time; an ordinary if
  // would not compile for it.
  if constexpr (std::is_same_v<Ours, BigInt>) {
    ops.insert(ops.end(), {
        {"&", [](auto& x, auto& y) { return x & y; }, [](auto& x, auto& y) -> Theirs { return x & y; }},
        {"|", [](auto& x, auto& y) { return x | y; }, [](auto& x, auto& y) -> Theirs { return x | y; }},
        {"^", [](auto& x, auto& y) { return x ^ y; }, [](auto& x, auto& y) -> Theirs { return x ^ y; }},
    });
  }
  for (const auto& [name, ours, theirs] : ops) {
    const std::string want = Outcome<Theirs>([&] { return theirs(a, b); });
    const std::string got = Outcome<Theirs>([&] { return ToBoost(ours(FromBoost(a), FromBoost(b))); });
    ASSERT_EQ(got, want) << a << " " << name << " " << b;
  }
}

void CheckI256Pair(const mp::int256_t& a, const mp::int256_t& b) { CheckSignedPair<I256>(a, b); }

void CheckI256Unary(const mp::int256_t& b) {
  const I256 v = FromBoost(b);
  EXPECT_EQ(ToBoost(-v), mp::int256_t(-b)) << b;
  EXPECT_EQ(v.str(), b.str());
  // The literal 0 converts to I256 first, so this exercises the ordering across different signs.
  EXPECT_EQ(v < 0, b < 0) << b;
  // A negative value turns into its two's complement, so -1 has to give 2^256 - 1 and not its
  // magnitude 1.
  EXPECT_EQ(ToBoost(static_cast<U256>(v)), static_cast<mp::uint256_t>(b)) << b;
  EXPECT_EQ(static_cast<int64_t>(v), static_cast<int64_t>(b)) << b;
  EXPECT_EQ(static_cast<int32_t>(v), static_cast<int32_t>(b)) << b;
  // Negative values throw range_error here instead of wrapping, so the outcomes are compared and
  // not the plain values.
  EXPECT_EQ(Outcome<mp::uint256_t>([&] { return mp::uint256_t(static_cast<uint64_t>(v)); }),
            Outcome<mp::uint256_t>([&] { return mp::uint256_t(static_cast<uint64_t>(b)); }))
      << b;
  EXPECT_EQ(ToBoost(BigInt(v)), mp::cpp_int(b)) << b;
}

TEST(I256Test, EveryOperatorMatchesBoostOnEdgeValues) {
  const auto edges = SignedEdges();
  for (const auto& a : edges) {
    CheckI256Unary(a);
    // The 17 magnitudes give 33 signed values, so all four sign combinations meet. Sums such as
    // max + max also show that the magnitude wraps while the sign stays.
    for (const auto& b : edges) CheckI256Pair(a, b);
  }
}

std::vector<mp::cpp_int> BigEdges() {
  std::vector<mp::cpp_int> out;
  for (const auto& m : SignedEdges()) out.emplace_back(m);
  // These values need more than 256 bits, so the conversions to U256 and I256 have to drop some.
  // 2^256 itself has nothing in its low 256 bits and converts to 0.
  const mp::cpp_int big = (mp::cpp_int(1) << 256) + 5;
  for (const auto& m : {big, mp::cpp_int(big << 100) + 77, mp::cpp_int(1) << 256}) {
    out.push_back(m);
    out.push_back(-m);
  }
  return out;
}

void CheckBigPair(const mp::cpp_int& a, const mp::cpp_int& b) { CheckSignedPair<BigInt>(a, b); }

void CheckBigUnary(const mp::cpp_int& b) {
  const BigInt v = FromBoost(b);
  BigInt inc = v;
  EXPECT_EQ(ToBoost(-v), mp::cpp_int(-b)) << b;
  EXPECT_EQ(ToBoost(~v), mp::cpp_int(~b)) << b;
  EXPECT_EQ(ToBoost(++inc), b + 1) << b;
  EXPECT_EQ(ToBoost(Abs(v)), mp::abs(b)) << b;
  // 70 is more than one limb and not a multiple of 64, so whole limbs and single bits both move.
  EXPECT_EQ(ToBoost(v << 70), mp::cpp_int(b << 70)) << b;
  // Rounds toward minus infinity, so -1 >> 3 stays -1 and -9 >> 3 is -2, where truncation would
  // give 0 and -1.
  EXPECT_EQ(ToBoost(v >> 3), mp::cpp_int(b >> 3)) << b;
  EXPECT_EQ(ToBoost(static_cast<U256>(v)), static_cast<mp::uint256_t>(b)) << b;
  EXPECT_EQ(ToBoost(static_cast<I256>(v)), static_cast<mp::int256_t>(b)) << b;
  EXPECT_EQ(static_cast<int64_t>(v), static_cast<int64_t>(b)) << b;
  EXPECT_EQ(static_cast<int32_t>(v), static_cast<int32_t>(b)) << b;
  EXPECT_EQ(static_cast<double>(v), static_cast<double>(b)) << b;
  EXPECT_EQ(static_cast<bool>(v), static_cast<bool>(b)) << b;
  EXPECT_EQ(Outcome<mp::cpp_int>([&] { return mp::cpp_int(static_cast<uint64_t>(v)); }),
            Outcome<mp::cpp_int>([&] { return mp::cpp_int(static_cast<uint64_t>(b)); }))
      << b;
  EXPECT_EQ(Outcome<mp::cpp_int>([&] { return mp::cpp_int(static_cast<uint32_t>(v)); }),
            Outcome<mp::cpp_int>([&] { return mp::cpp_int(static_cast<uint32_t>(b)); }))
      << b;
  // Zero and negative values both throw, and the exception type has to match.
  EXPECT_EQ(Outcome<mp::cpp_int>([&] { return mp::cpp_int(Msb(v)); }),
            Outcome<mp::cpp_int>([&] { return mp::cpp_int(mp::msb(b)); }))
      << b;
  EXPECT_EQ(BigIntToHex(v), b < 0 ? "-0x" + mp::cpp_int(-b).str(0, std::ios_base::hex)
                                  : (b == 0 ? "0x0" : "0x" + b.str(0, std::ios_base::hex)));
  // Only values from 0 to 2^256 - 1 survive the trip through U256; others come back as their
  // remainder modulo 2^256.
  if (b >= 0 && b <= kMax) {
    EXPECT_EQ(BigInt(static_cast<U256>(v)), v) << b;
  }
}

TEST(BigIntTest, EveryOperatorMatchesBoostOnEdgeValues) {
  const auto edges = BigEdges();
  for (const auto& a : edges) {
    CheckBigUnary(a);
    for (const auto& b : edges) CheckBigPair(a, b);
  }
  EXPECT_EQ(ToBoost(Pow(BigInt(10), 18)), mp::pow(mp::cpp_int(10), 18));
  // A negative base with an odd exponent checks that the sign survives the repeated
  // multiplication.
  EXPECT_EQ(ToBoost(Pow(BigInt(-3), 161)), mp::pow(mp::cpp_int(-3), 161));
  // The sum is made in BigInt, so it reaches 2^256 where U256 would wrap to 0.
  EXPECT_EQ(BigInt(std::numeric_limits<U256>::max()) + 1, BigInt(1) << 256);
  // The U256 operand widens to BigInt, so -1 stays negative and is smaller. Compared as U256 the
  // two would be equal.
  EXPECT_LT(BigInt(-1), std::numeric_limits<U256>::max());
}

// Values of random bit length, so both the short and the long paths of each operation run.
mp::uint256_t RandomMagnitude(std::mt19937_64& rng) {
  mp::uint256_t v;
  for (int i = 0; i < 4; ++i) v = (v << 64) | rng();
  // Gives 0 to 256 inclusive. With 0 the mask is empty and the value is 0; with 256 all random
  // bits are kept. Plain 256-bit draws would almost always fill the top limb and leave the
  // one-limb division path untested.
  const unsigned bits = static_cast<unsigned>(rng() % 257);
  return bits == 256 ? v : mp::uint256_t(v & ((mp::uint256_t(1) << bits) - 1));
}

TEST(U256Test, RandomOperandsMatchBoost) {
  // The fixed seed makes each run use the same operands, so a failure can be repeated. Adding or
  // moving a call to rng changes all the operands after it.
  std::mt19937_64 rng(20260616);
  for (int i = 0; i < 3000; ++i) {
    const mp::uint256_t a = RandomMagnitude(rng), b = RandomMagnitude(rng);
    CheckU256Pair(a, b);
    // Single-value and BigInt checks run for one round in ten, which keeps the many text
    // conversions down.
    if (i % 10 == 0) CheckU256Unary(a);
    const mp::int256_t sa = rng() % 2 ? -mp::int256_t(a) : mp::int256_t(a);
    const mp::int256_t sb = rng() % 2 ? -mp::int256_t(b) : mp::int256_t(b);
    CheckI256Pair(sa, sb);
    if (i % 10 == 0) {
      // A shift of up to 79 bits takes the value to at most 335 bits, past the fixed width, while
      // small draws stay short.
      const mp::cpp_int big = mp::cpp_int(sa) << static_cast<unsigned>(rng() % 80);
      CheckBigPair(big, mp::cpp_int(sb));
      CheckBigUnary(big);
    }
    // ASSERT in a helper returns only from that helper, so without this line the loop would go on
    // and repeat failures for later operands.
    if (HasFatalFailure()) return;
  }
}

TEST(U256Test, BytesRoundTripBigEndian) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    const mp::uint256_t a = RandomMagnitude(rng);
    const auto bytes = U256ToBytes(FromBoost(a));
    std::vector<uint8_t> want;
    // Boost writes the most significant byte first and leaves out leading zero bytes, so the next
    // line pads the front to 32. For 0x0102 the result is thirty zeros, then 1 and 2.
    mp::export_bits(a, std::back_inserter(want), 8);
    want.insert(want.begin(), 32 - want.size(), 0);
    ASSERT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), want) << a;
    // Reads back our own bytes, which were matched with Boost's just above, so an error here
    // points to the reading side.
    ASSERT_EQ(U256FromBytes(bytes), FromBoost(a));
  }
}

}  // namespace
}  // namespace tw::eth
