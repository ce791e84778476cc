#pragma once

// Conversions between the node types of binding records and arguments and the codec's values.
// Generated bindings add overloads for their tuple records (found by argument-dependent lookup).

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/platform/eth/abi/value.hpp"
#include "internal/platform/eth/abi/value_int.hpp"

namespace tw::bind {

inline eth::abi::Value ToAbi(bool v) { return eth::abi::Value(v); }
inline eth::abi::Value ToAbi(const eth::Address& v) { return eth::abi::Value(v); }
inline eth::abi::Value ToAbi(const eth::Hash& v) { return eth::abi::Value::Hash(v); }
template <size_t N>
eth::abi::Value ToAbi(const eth::FixedBytes<N>& v) {
  return eth::abi::Value::FromFixed(v);
}
inline eth::abi::Value ToAbi(const eth::Bytes& v) { return eth::abi::Value(v); }
inline eth::abi::Value ToAbi(const std::string& v) { return eth::abi::Value(v); }
inline eth::abi::Value ToAbi(const eth::U256& v) { return eth::abi::FromU256(v); }
inline eth::abi::Value ToAbi(const eth::I256& v) { return eth::abi::FromI256(v); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
eth::abi::Value ToAbi(T v) {
  if constexpr (std::is_signed_v<T>) {
    return eth::abi::FromI256(eth::I256(static_cast<int64_t>(v)));
  } else {
    return eth::abi::Value::Uint(v);
  }
}

inline void FromAbi(const eth::abi::Value& v, bool& out) { out = eth::abi::AsBool(v); }
inline void FromAbi(const eth::abi::Value& v, eth::Address& out) { out = eth::abi::AsAddress(v); }
inline void FromAbi(const eth::abi::Value& v, eth::Hash& out) { out = eth::abi::AsHash(v); }
template <size_t N>
void FromAbi(const eth::abi::Value& v, eth::FixedBytes<N>& out) {
  out = eth::abi::AsFixed<N>(v);
}
inline void FromAbi(const eth::abi::Value& v, eth::Bytes& out) { out = eth::abi::AsBytes(v); }
inline void FromAbi(const eth::abi::Value& v, std::string& out) { out = eth::abi::AsString(v); }
inline void FromAbi(const eth::abi::Value& v, eth::U256& out) { out = eth::abi::AsU256(v); }
inline void FromAbi(const eth::abi::Value& v, eth::I256& out) { out = eth::abi::AsI256(v); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void FromAbi(const eth::abi::Value& v, T& out) {
  // The decoder checked the range; the low bits carry the value (two's complement when signed).
  out = static_cast<T>(eth::abi::AsUint64(v));
}

// Lists go through ToAbiList / FromAbiList, never through the overloads above: a uint8[] is a
// std::vector<uint8_t>, the same C++ type as bytes, and must still encode as a list.
template <class T>
eth::abi::Value ToAbiList(const std::vector<T>& v) {
  eth::abi::List l;
  l.reserve(v.size());
  for (const auto& e : v) l.push_back(ToAbi(e));
  return eth::abi::Value(std::move(l));
}
template <class T, size_t N>
eth::abi::Value ToAbiList(const std::array<T, N>& v) {
  eth::abi::List l;
  for (const auto& e : v) l.push_back(ToAbi(e));
  return eth::abi::Value(std::move(l));
}
template <class T>
void FromAbiList(const eth::abi::Value& v, std::vector<T>& out) {
  const auto& l = eth::abi::AsList(v);
  out.resize(l.size());
  for (size_t i = 0; i < l.size(); ++i) FromAbi(l[i], out[i]);
}
template <class T, size_t N>
void FromAbiList(const eth::abi::Value& v, std::array<T, N>& out) {
  const auto& l = eth::abi::AsList(v);
  for (size_t i = 0; i < N && i < l.size(); ++i) FromAbi(l[i], out[i]);
}

// One rule list of a log filter: the values as alternatives for one topic position.
template <class T>
std::vector<eth::abi::Value> Rules(const std::vector<T>& values) {
  std::vector<eth::abi::Value> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(ToAbi(v));
  return out;
}


}  // namespace tw::bind
