/*
 * Builds codec values from native integers and hashes and reads them back. Readers look up the
 * variant alternative they need and fall back to a zero or empty result when another is held.
 * Signed numbers pass through their magnitude in both directions.
 */
#include "internal/platform/eth/abi/value.hpp"

#include "internal/platform/eth/abi/value_int.hpp"

namespace tw::eth::abi {

Value Value::Uint(uint64_t n) {
  Int i;
  // Byte k counts from the least significant end: 0x123 puts 0x23 in word[31] and 0x01 in
  // word[30].
  for (int k = 0; k < 8; ++k) i.word[31 - k] = static_cast<uint8_t>(n >> (8 * k));
  return Value(i);
}

Value Value::Hash(const eth::Hash& h) { return FromFixed(h); }

bool AsBool(const Value& v) {
  const bool* b = v.Get<bool>();
  return b && *b;
}

uint64_t AsUint64(const Value& v) {
  const Int* i = v.Get<Int>();
  if (!i) return 0;
  uint64_t n = 0;
  for (int k = 24; k < 32; ++k) n = (n << 8) | i->word[k];
  return n;
}

Address AsAddress(const Value& v) {
  const Address* a = v.Get<Address>();
  return a ? *a : Address{};
}

eth::Hash AsHash(const Value& v) {
  eth::Hash h;
  if (const auto* f = v.Get<Fixed>()) h.bytes = f->word;
  return h;
}

Bytes AsBytes(const Value& v) {
  const Bytes* b = v.Get<Bytes>();
  return b ? *b : Bytes{};
}

std::string AsString(const Value& v) {
  const std::string* s = v.Get<std::string>();
  return s ? *s : std::string{};
}

const List& AsList(const Value& v) {
  // Static, so the returned reference stays valid when v holds no list.
  static const List kEmpty;
  const List* l = v.Get<List>();
  return l ? *l : kEmpty;
}

Value FromU256(const eth::U256& v) { return Value(Int{eth::U256ToBytes(v)}); }

Value FromI256(const eth::I256& v) {
  // Two's complement of the magnitude for negative numbers.
  eth::U256 mag = static_cast<eth::U256>(v < 0 ? -v : v);
  if (v < 0) mag = ~mag + 1;
  return Value(Int{eth::U256ToBytes(mag)});
}

eth::U256 AsU256(const Value& v) {
  const Int* i = v.Get<Int>();
  return i ? eth::U256FromBytes(i->word) : eth::U256{};
}

eth::I256 AsI256(const Value& v) {
  const Int* i = v.Get<Int>();
  if (!i) return {};
  eth::U256 u = eth::U256FromBytes(i->word);
  // The top bit of the word is the sign; a clear one means the word is already the value.
  if ((i->word[0] & 0x80) == 0) return static_cast<eth::I256>(u);
  eth::U256 mag = ~u + 1;
  return -static_cast<eth::I256>(mag);
}

}  // namespace tw::eth::abi
