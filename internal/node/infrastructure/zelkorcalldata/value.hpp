#pragma once

// The dynamic value of the calldata format: what Decode yields and what Encode accepts
// besides typed records. Integers are of any size; byte strings and texts are owned copies.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/platform/eth/types.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::zelkorcalldata {

using Bytes = std::vector<uint8_t>;

// A named byte string; it encodes as a byte string like any other.
struct Raw {
  Bytes bytes;
  bool operator==(const Raw&) const = default;
};

// A signed integer of any size: a sign and a magnitude in 64-bit limbs, least significant
// first, without high zero limbs (zero has no limb and is never negative).
class Integer {
 public:
  Integer() = default;
  Integer(int64_t v);   // NOLINT: integers convert implicitly
  Integer(uint64_t v);  // NOLINT
  Integer(int v) : Integer(static_cast<int64_t>(v)) {}  // NOLINT
  Integer(unsigned v) : Integer(static_cast<uint64_t>(v)) {}  // NOLINT
  Integer(long long v) : Integer(static_cast<int64_t>(v)) {}  // NOLINT
  Integer(unsigned long long v) : Integer(static_cast<uint64_t>(v)) {}  // NOLINT
  static Integer FromLimbs(bool negative, std::vector<uint64_t> magnitude);
  // The unsigned number held by the bytes, big-endian.
  static Integer FromBigEndian(std::span<const uint8_t> bytes);
  // Decimal with an optional leading "-".
  static rt::Result<Integer> Parse(std::string_view decimal);

  bool Negative() const { return negative_; }
  bool IsZero() const { return limbs_.empty(); }
  const std::vector<uint64_t>& Magnitude() const { return limbs_; }

  bool FitsInt64() const;
  bool FitsUint64() const;
  // The low 64 bits of the two's complement form.
  uint64_t Low64() const;
  // Decimal text.
  std::string String() const;

  bool operator==(const Integer&) const = default;

 private:
  bool negative_ = false;
  std::vector<uint64_t> limbs_;
};

class Value;
using Array = std::vector<Value>;
using Map = std::map<std::string, Value>;

// No value: encodes as 00.
struct Null {
  bool operator==(const Null&) const = default;
};

class Value {
 public:
  // double exists only so that callers can hand the encoder a floating-point number, which
  // it refuses; Decode never yields one.
  using Variant = std::variant<Null, bool, eth::Address, Integer, Bytes, std::string, Array, Map, double>;
  enum class Kind { kNull, kBool, kAddress, kInteger, kBytes, kText, kArray, kMap, kFloat };

  Value() = default;
  Value(Null) {}                                             // NOLINT
  Value(bool b) : v_(b) {}                                   // NOLINT
  Value(eth::Address a) : v_(a) {}                           // NOLINT
  Value(Integer i) : v_(std::move(i)) {}                     // NOLINT
  Value(int v) : v_(Integer(v)) {}                           // NOLINT
  Value(int64_t v) : v_(Integer(v)) {}                       // NOLINT
  Value(uint64_t v) : v_(Integer(v)) {}                      // NOLINT
  Value(Bytes b) : v_(std::move(b)) {}                       // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                 // NOLINT
  Value(const char* s) : v_(std::string(s)) {}               // NOLINT
  Value(Array a) : v_(std::move(a)) {}                       // NOLINT
  Value(Map m) : v_(std::move(m)) {}                         // NOLINT
  Value(double d) : v_(d) {}                                 // NOLINT

  Kind GetKind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return GetKind() == Kind::kNull; }

  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* Get() {
    return std::get_if<T>(&v_);
  }
  const Variant& Var() const { return v_; }

  // Go-like text for error messages: <nil>, true, 0x.. addresses, decimal integers, [1 2],
  // map[a:1 b:x].
  std::string String() const;
  // The name of the value's type in error messages ("*big.Int", "[]byte", "map[string]any").
  std::string_view TypeName() const;

  bool operator==(const Value&) const = default;

 private:
  Variant v_;
};

}  // namespace tw::zelkorcalldata
