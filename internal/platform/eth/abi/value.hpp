#pragma once

// The dynamic value of the ABI codec: what the encoder takes and the decoder returns. Integers
// travel as their 32-byte big-endian two's-complement word, so this header needs no integer
// types; value_int.hpp converts to and from eth::U256 / eth::I256.

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "internal/platform/eth/types.hpp"

namespace tw::eth::abi {

using Word = std::array<uint8_t, 32>;

struct Value;
using List = std::vector<Value>;

// An integer of any intN/uintN type: the word as the ABI encodes it.
struct Int {
  Word word{};
  auto operator<=>(const Int&) const = default;
};

// bytesN: the N bytes left-aligned in a word, the rest zero.
struct Fixed {
  Word word{};
  auto operator<=>(const Fixed&) const = default;
};

struct Value {
  // bool, integer, address, bytesN, bytes, string, or a list (array, slice or tuple).
  std::variant<bool, Int, Address, Fixed, Bytes, std::string, List> v;

  Value() = default;
  Value(bool b) : v(b) {}                  // NOLINT
  Value(Int i) : v(i) {}                   // NOLINT
  Value(Address a) : v(a) {}               // NOLINT
  Value(Fixed f) : v(f) {}                 // NOLINT
  Value(Bytes b) : v(std::move(b)) {}      // NOLINT
  Value(std::string s) : v(std::move(s)) {}  // NOLINT
  Value(List l) : v(std::move(l)) {}       // NOLINT

  static Value Uint(uint64_t n);
  static Value Hash(const eth::Hash& h);  // a bytes32 value
  template <size_t N>
  static Value FromFixed(const eth::FixedBytes<N>& b) {
    static_assert(N <= 32);
    Fixed f;
    for (size_t i = 0; i < N; ++i) f.word[i] = b.bytes[i];
    return Value(f);
  }

  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v);
  }
  bool operator==(const Value&) const = default;
};

// Readers for decoded values whose shape the type guarantees; a value of another shape gives
// the zero value (the decoder never produces one).
bool AsBool(const Value& v);
uint64_t AsUint64(const Value& v);  // the low 64 bits
Address AsAddress(const Value& v);
eth::Hash AsHash(const Value& v);
template <size_t N>
eth::FixedBytes<N> AsFixed(const Value& v) {
  eth::FixedBytes<N> out;
  if (const auto* f = v.Get<Fixed>()) {
    for (size_t i = 0; i < N; ++i) out.bytes[i] = f->word[i];
  }
  return out;
}
Bytes AsBytes(const Value& v);
std::string AsString(const Value& v);
const List& AsList(const Value& v);

}  // namespace tw::eth::abi
