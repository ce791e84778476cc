/*
 * Implements the big integer and the text forms of dynamic values. Integers are kept as a sign
 * plus 64-bit limbs, and the ways of building them ensure that equal numbers have equal limbs,
 * which the range checks and comparison depend on. Boost's integer type is used just for parsing
 * decimals and printing numbers longer than one limb.
 */
#include "internal/node/infrastructure/zelkorcalldata/value.hpp"

#include <boost/multiprecision/cpp_int.hpp>
#include <fmt/format.h>

#include "internal/platform/eth/types.hpp"

namespace tw::zelkorcalldata {
namespace {

using BigInt = boost::multiprecision::cpp_int;

BigInt ToBig(const Integer& v) {
  BigInt out;
  const auto& m = v.Magnitude();
  // import_bits expects the most significant chunk first, whereas limbs are stored the other way
  // round, hence the reverse iterators.
  if (!m.empty()) boost::multiprecision::import_bits(out, m.rbegin(), m.rend(), 64);
  return v.Negative() ? BigInt(-out) : out;
}

// Without this, {5, 0} and {5} would be the same number but compare unequal, and the size tests in
// FitsInt64 and FitsUint64 would misjudge it.
void Trim(std::vector<uint64_t>& limbs) {
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
}

}  // namespace

Integer::Integer(int64_t v) {
  if (v < 0) {
    negative_ = true;
    // Negating the smallest int64_t directly would overflow. Adding 1 first gives 2^63 - 1 after
    // negation, and the final unsigned + 1 yields 2^63.
    limbs_.push_back(static_cast<uint64_t>(-(v + 1)) + 1);
  } else if (v > 0) {
    limbs_.push_back(static_cast<uint64_t>(v));
  }
}

Integer::Integer(uint64_t v) {
  if (v) limbs_.push_back(v);
}

Integer Integer::FromLimbs(bool negative, std::vector<uint64_t> magnitude) {
  Integer out;
  Trim(magnitude);
  out.limbs_ = std::move(magnitude);
  // The sign is dropped for zero, so "-0" equals 0.
  out.negative_ = negative && !out.limbs_.empty();
  return out;
}

Integer Integer::FromBigEndian(std::span<const uint8_t> bytes) {
  std::vector<uint64_t> limbs((bytes.size() + 7) / 8, 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const size_t fromEnd = bytes.size() - 1 - i;
    // The first byte is the most significant. With 9 bytes there are two limbs, and byte 0 has
    // fromEnd 8, so it lands in limb 1 with shift 0. The cast must precede the shift, which can
    // reach 56 bits.
    limbs[fromEnd / 8] |= static_cast<uint64_t>(bytes[i]) << (8 * (fromEnd % 8));
  }
  return FromLimbs(false, std::move(limbs));
}

rt::Result<Integer> Integer::Parse(std::string_view decimal) {
  std::string_view digits = decimal;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Rejects empty text and a lone sign.
  if (digits.empty()) return rt::Errorf("invalid integer {}", decimal);
  for (char c : digits) {
    if (c < '0' || c > '9') return rt::Errorf("invalid integer {}", decimal);
  }
  BigInt b{std::string(digits)};
  std::vector<uint64_t> limbs;
  // The last argument asks for the least significant limb first, the order limbs_ uses.
  boost::multiprecision::export_bits(b, std::back_inserter(limbs), 64, false);
  return FromLimbs(neg, std::move(limbs));
}

bool Integer::FitsInt64() const {
  if (limbs_.size() > 1) return false;
  if (limbs_.empty()) return true;
  // The negative side reaches one further: -2^63 fits, 2^63 does not.
  return negative_ ? limbs_[0] <= (uint64_t{1} << 63) : limbs_[0] < (uint64_t{1} << 63);
}

bool Integer::FitsUint64() const { return !negative_ && limbs_.size() <= 1; }

uint64_t Integer::Low64() const {
  uint64_t low = limbs_.empty() ? 0 : limbs_[0];
  // For -1 the limb is 1, and ~1 + 1 gives 2^64 - 1. Higher limbs are ignored, so callers check
  // the range first.
  return negative_ ? ~low + 1 : low;
}

std::string Integer::String() const {
  if (limbs_.size() <= 1) {
    uint64_t m = limbs_.empty() ? 0 : limbs_[0];
    return negative_ ? fmt::format("-{}", m) : fmt::format("{}", m);
  }
  return ToBig(*this).str();
}

std::string Value::String() const {
  // Get is dereferenced unchecked because Kind lists the alternatives in the same order as
  // Variant; the two must change together.
  switch (GetKind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return *Get<bool>() ? "true" : "false";
    case Kind::kAddress:
      return Get<eth::Address>()->Hex();
    case Kind::kInteger:
      return Get<Integer>()->String();
    case Kind::kBytes: {
      std::string s = "[";
      const auto& b = *Get<Bytes>();
      for (size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{}", i ? " " : "", b[i]);
      return s + "]";
    }
    case Kind::kText:
      // Text is not quoted, so inside an array "a b" looks like two elements.
      return *Get<std::string>();
    case Kind::kArray: {
      std::string s = "[";
      const auto& a = *Get<Array>();
      for (size_t i = 0; i < a.size(); ++i) s += (i ? " " : "") + a[i].String();
      return s + "]";
    }
    case Kind::kMap: {
      std::string s = "map[";
      bool first = true;
      // Entries come out in sorted key order, which keeps the text repeatable.
      for (const auto& [k, v] : *Get<Map>()) {
        s += (first ? "" : " ") + k + ":" + v.String();
        first = false;
      }
      return s + "]";
    }
    case Kind::kFloat:
      return fmt::format("{}", *Get<double>());
  }
  return {};
}

// Returns views of string literals, which stay valid after the value is gone.
std::string_view Value::TypeName() const {
  switch (GetKind()) {
    case Kind::kNull:
      return "nil";
    case Kind::kBool:
      return "bool";
    case Kind::kAddress:
      return "common.Address";
    case Kind::kInteger:
      return "*big.Int";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kText:
      return "string";
    case Kind::kArray:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kFloat:
      return "float64";
  }
  return {};
}

}  // namespace tw::zelkorcalldata
