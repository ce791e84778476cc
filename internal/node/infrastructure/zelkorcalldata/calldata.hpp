#pragma once

// The calldata value format: the self-describing binary encoding of the values the node
// exchanges with Zelkor and that consensus hashes. Every value starts with an unsigned LEB128
// header whose low three bits are the kind and whose rest is the payload; the encoding of a
// value is unique (map keys sorted byte-wise, every header in its shortest form).
//
// Encode takes a Value, any of the C++ types below, or a record with a field table
// (fields.hpp). Decode yields a Value. Both are pure and may run on any thread.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "internal/node/infrastructure/zelkorcalldata/fields.hpp"
#include "internal/node/infrastructure/zelkorcalldata/value.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::zelkorcalldata {

inline const rt::Sentinel ErrInvalidUTF8{"invalid UTF-8 string"};
inline const rt::Sentinel ErrUnsupportedType{"unsupported type for calldata encoding"};
inline const rt::Sentinel ErrInvalidMapKey{"map keys must be strings"};
inline const rt::Sentinel ErrEncodingFailed{"calldata encoding failed"};
inline const rt::Sentinel ErrInvalidCalldata{"invalid calldata format"};
inline const rt::Sentinel ErrUnexpectedEnd{"unexpected end of data"};
// A bounded decode went past its limit (the error is ErrInvalidCalldata too).
inline const rt::Sentinel ErrOverLimit{"decoded value too large for its limit"};

// Arrays and maps nested deeper than this fail to decode.
inline constexpr int kMaxNesting = 1024;

// Exactly one value and nothing after it.
rt::Result<Value> Decode(std::span<const uint8_t> data);

// A bound on the memory of a decoded value. A one-byte element takes a whole Value slot (tens
// of bytes), so a decoded tree can be many times its input; a decoder of outside input that
// must stay within a multiple of it sets MaxBytes.
struct DecodeLimits {
  uint64_t MaxBytes = UINT64_MAX;
};

// As Decode, charging every value its Footprint as it is read; the decode fails with
// ErrInvalidCalldata and ErrOverLimit once the charge would pass limits.MaxBytes. An array
// reserves room only for as many elements as the rest of the budget (and of the input) can
// hold, and that room is charged at once: arrays nested in one another that declare more
// elements than they hold cannot each reserve the whole budget.
rt::Result<Value> Decode(std::span<const uint8_t> data, const DecodeLimits& limits);

// What a value takes in memory, as the bounded decode counts it: its slot, plus the bytes of a
// byte string or text, the limbs of an integer, the elements of an array, and for each map
// entry its node, key and value.
uint64_t Footprint(const Value& v);

template <class T>
rt::Result<Bytes> Encode(const T& value);

bool ValidUTF8(std::string_view text);

// ---- The encoder --------------------------------------------------------------------------

namespace detail {

enum Tag : uint8_t { kSpecial = 0, kPosInt = 1, kNegInt = 2, kBytes = 3, kText = 4, kArray = 5, kMap = 6 };

void WriteHeader(Bytes& out, uint64_t payload, uint8_t tag);
void WriteLength(Bytes& out, uint64_t n);  // a map key's length: LEB128 without tag bits
void WriteInteger(Bytes& out, const Integer& v);
rt::Error WriteText(Bytes& out, std::string_view text);
void WriteBytes(Bytes& out, std::span<const uint8_t> bytes);
rt::Error WriteValue(Bytes& out, const Value& v);
rt::Error ElementError(size_t index, const rt::Error& err);
rt::Error MapKeyError(std::string_view key);

template <class T>
inline constexpr bool kIsByteArray = false;
template <size_t N>
inline constexpr bool kIsByteArray<std::array<uint8_t, N>> = true;
template <size_t N>
inline constexpr bool kIsByteArray<eth::FixedBytes<N>> = true;

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool kIsArray = false;
template <class T, size_t N>
inline constexpr bool kIsArray<std::array<T, N>> = true;

template <class T>
inline constexpr bool kIsMap = false;
template <class K, class V, class C, class A>
inline constexpr bool kIsMap<std::map<K, V, C, A>> = true;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsSharedPtr = false;
template <class T>
inline constexpr bool kIsSharedPtr<std::shared_ptr<T>> = true;

template <class T>
concept HasToCalldata = requires(const T& t) { t.ToCalldata(); };

template <class T>
std::string_view KindName() {
  if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, long double>) return "float128";
  else if constexpr (std::is_integral_v<T>) return std::is_signed_v<T> ? "int" : "uint";
  else if constexpr (std::is_pointer_v<T>) return "ptr";
  else return "struct";
}

template <class T>
rt::Error Append(Bytes& out, const T& v);

template <class T>
rt::Error AppendRecord(Bytes& out, const T& v) {
  static constexpr auto fields = RecordFields<T>::Get();
  constexpr size_t n = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  if constexpr (n == 0) {
    (void)v;
    WriteHeader(out, 0, kMap);
    return {};
  } else {
  // The field names in byte-wise order, worked out once per record type.
  static const std::array<size_t, n> order = [] {
    std::array<size_t, n> idx{};
    std::array<std::string_view, n> names{};
    [&]<size_t... I>(std::index_sequence<I...>) { ((names[I] = std::get<I>(fields).name), ...); }(
        std::make_index_sequence<n>{});
    for (size_t i = 0; i < n; ++i) idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
    return idx;
  }();
  WriteHeader(out, n, kMap);
  rt::Error err;
  for (size_t pos = 0; pos < n && !err; ++pos) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (I != order[pos]) return;
            const auto& f = std::get<I>(fields);
            WriteLength(out, f.name.size());
            out.insert(out.end(), f.name.begin(), f.name.end());
            err = Append(out, v.*(f.member));
          }(),
          ...);
    }(std::make_index_sequence<n>{});
  }
  return err;
  }
}

template <class T>
rt::Error Append(Bytes& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return WriteValue(out, v);
  } else if constexpr (HasToCalldata<U>) {
    return Append(out, v.ToCalldata());
  } else if constexpr (std::is_same_v<U, Null> || std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    out.push_back(0x00);
    return {};
  } else if constexpr (std::is_same_v<U, eth::Address>) {
    out.push_back(0x18);
    out.insert(out.end(), v.bytes.begin(), v.bytes.end());
    return {};
  } else if constexpr (std::is_same_v<U, bool>) {
    out.push_back(v ? 0x10 : 0x08);
    return {};
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, char>) {
    if constexpr (std::is_signed_v<U>) {
      if (v < 0) {
        WriteHeader(out, static_cast<uint64_t>(-(static_cast<int64_t>(v) + 1)), kNegInt);
        return {};
      }
    }
    WriteHeader(out, static_cast<uint64_t>(v), kPosInt);
    return {};
  } else if constexpr (std::is_same_v<U, Integer>) {
    WriteInteger(out, v);
    return {};
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return WriteText(out, v);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) {
      out.push_back(0x00);
      return {};
    }
    return WriteText(out, v);
  } else if constexpr (std::is_same_v<U, Bytes>) {
    WriteBytes(out, v);
    return {};
  } else if constexpr (std::is_same_v<U, Raw>) {
    WriteBytes(out, v.bytes);
    return {};
  } else if constexpr (std::is_same_v<U, std::span<const uint8_t>>) {
    WriteBytes(out, v);
    return {};
  } else if constexpr (kIsByteArray<U>) {
    WriteBytes(out, std::span<const uint8_t>(v.data(), v.size()));
    return {};
  } else if constexpr (kIsVector<U> || kIsArray<U>) {
    WriteHeader(out, v.size(), kArray);
    size_t i = 0;
    for (const auto& e : v) {
      if (auto err = Append(out, e)) return ElementError(i, err);
      ++i;
    }
    return {};
  } else if constexpr (kIsMap<U>) {
    using K = typename U::key_type;
    if constexpr (!std::is_same_v<K, std::string>) {
      return rt::Wrapf(ErrInvalidMapKey, "got {}", KindName<K>());
    } else {
      WriteHeader(out, v.size(), kMap);
      for (const auto& [key, val] : v) {  // std::map orders keys byte-wise
        if (!ValidUTF8(key)) return MapKeyError(key);
        WriteLength(out, key.size());
        out.insert(out.end(), key.begin(), key.end());
        TW_RETURN_IF_ERROR(Append(out, val));
      }
      return {};
    }
  } else if constexpr (kIsOptional<U> || kIsSharedPtr<U>) {
    if (!v) {
      out.push_back(0x00);
      return {};
    }
    return Append(out, *v);
  } else if constexpr (std::is_pointer_v<U> && Record<std::remove_cv_t<std::remove_pointer_t<U>>>) {
    if (v == nullptr) {
      out.push_back(0x00);
      return {};
    }
    return Append(out, *v);
  } else if constexpr (Record<U>) {
    return AppendRecord(out, v);
  } else {
    return rt::Wrapf(ErrUnsupportedType, "unsupported kind {}", KindName<U>());
  }
}

}  // namespace detail

template <class T>
rt::Result<Bytes> Encode(const T& value) {
  Bytes out;
  if (auto err = detail::Append(out, value)) return err;
  return out;
}

// Appends the encoding to out; on error out holds a partial encoding the caller discards.
template <class T>
rt::Error EncodeTo(Bytes& out, const T& value) {
  return detail::Append(out, value);
}

}  // namespace tw::zelkorcalldata
