#pragma once

// One value of a log line's key/value pairs. Cheap to build from the usual types; anything
// with a String() method or a fmt formatter is logged as its text.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/rt/error.hpp"

namespace tw::logging {

// Raw JSON text, written into the line as it is.
struct RawJson {
  std::string text;
};

// Bytes; logged as "0x" hex unless a key marshaler turns them into something else.
struct Bytes {
  std::vector<uint8_t> data;
};

// A list of byte strings (identifiers, hashes); logged as a list of "0x" hex texts unless a key
// marshaler turns it into something else.
struct BytesList {
  std::vector<std::vector<uint8_t>> items;
};

template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               rt::Error, Bytes, RawJson, BytesList>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(const char* v) : v_(std::string(v ? v : "")) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const rt::Error& e) : v_(e) {}
  Value(const rt::Sentinel& e) : v_(e.AsError()) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(RawJson j) : v_(std::move(j)) {}
  Value(std::span<const uint8_t> b) : v_(Bytes{{b.begin(), b.end()}}) {}
  Value(const std::vector<uint8_t>& b) : v_(Bytes{b}) {}
  template <size_t N>
  Value(const std::array<uint8_t, N>& b) : v_(Bytes{{b.begin(), b.end()}}) {}
  Value(BytesList l) : v_(std::move(l)) {}
  template <size_t N>
  Value(const std::vector<std::array<uint8_t, N>>& list) {
    BytesList l;
    l.items.reserve(list.size());
    for (const auto& b : list) l.items.emplace_back(b.begin(), b.end());
    v_ = std::move(l);
  }
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
  Value(T v) : v_(static_cast<int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  Value(T v) : v_(static_cast<uint64_t>(v)) {}
  template <class T>
    requires std::is_floating_point_v<T>
  Value(T v) : v_(static_cast<double>(v)) {}
  template <class T>
    requires(HasStringMethod<T> && !std::is_convertible_v<T, std::string_view>)
  Value(const T& v) : v_(std::string(v.String())) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(FormatDuration(d)) {}
  template <class T>
    requires(!HasStringMethod<T> && !std::is_arithmetic_v<T> && !std::is_convertible_v<T, std::string_view> &&
             !std::is_convertible_v<T, rt::Error> && fmt::is_formattable<T>::value)
  Value(const T& v) : v_(fmt::format("{}", v)) {}

  const Storage& Get() const { return v_; }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsError() const { return std::holds_alternative<rt::Error>(v_); }
  // The key text of a pair: a string as it is, anything else in its default text form.
  std::string Text() const;

 private:
  template <class Rep, class Period>
  static std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
    return FormatNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  static std::string FormatNanos(int64_t ns);

  Storage v_;
};

using KV = std::span<const Value>;

}  // namespace tw::logging
