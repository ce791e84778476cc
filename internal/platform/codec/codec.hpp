#pragma once

// The self-describing object codec: a small tagged binary form for records that the node
// writes and reads back itself (the settlement-sync mark, execution traces).
//
// Every value starts with one tag byte:
//   0x00 null
//   0x01 false            0x02 true
//   0x03 unsigned integer, LEB128 (at most 10 bytes, at most 2^64 - 1)
//   0x04 signed integer, zig-zag then LEB128
//   0x05 byte string:  length (LEB128), then the bytes
//   0x06 text:         length (LEB128), then the UTF-8 bytes
//   0x07 list:         element count (LEB128), then the elements
//   0x08 object:       field count (LEB128), then per field its name (length, bytes; no tag)
//                      and its value; fields keep their order
// Several values may follow one another in one byte sequence; Decode takes one off the front.
// Decoding bounds every length and count by the bytes left and the nesting depth by
// kMaxDepth, and fails (never crashes) on anything else.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/platform/rt/error.hpp"

namespace tw::codec {

inline const rt::Sentinel ErrMalformed{"malformed object encoding"};
inline const rt::Sentinel ErrType{"unexpected value type"};
inline const rt::Sentinel ErrMissingField{"missing field"};

inline constexpr int kMaxDepth = 64;

class Value;
using Bytes = std::vector<uint8_t>;
using List = std::vector<Value>;
using Field = std::pair<std::string, Value>;
using Object = std::vector<Field>;

struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, uint64_t, int64_t, Bytes, Text, List, Object>;

  Value() = default;
  Value(bool v) : v_(v) {}
  Value(uint64_t v) : v_(v) {}
  Value(int64_t v) : v_(v) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(Text v) : v_(std::move(v)) {}
  Value(List v) : v_(std::move(v)) {}
  Value(Object v) : v_(std::move(v)) {}
  static Value Str(std::string s) { return Value(Text{std::move(s)}); }
  static Value Blob(std::span<const uint8_t> b) { return Value(Bytes(b.begin(), b.end())); }

  const Storage& Get() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }

  // Typed views; ErrType (with the expected kind) when the value holds another kind.
  rt::Result<bool> AsBool() const;
  rt::Result<uint64_t> AsUint() const;
  rt::Result<int64_t> AsInt() const;
  rt::Result<const Bytes*> AsBytes() const;
  rt::Result<const std::string*> AsText() const;
  rt::Result<const List*> AsList() const;
  rt::Result<const Object*> AsObject() const;

  // The field of an object; ErrMissingField (with the name) when absent, ErrType when this is
  // no object.
  rt::Result<const Value*> Field(std::string_view name) const;

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

// Appends the encoding of v to out.
void EncodeTo(const Value& v, Bytes& out);
Bytes Encode(const Value& v);

// Decodes one value from the front of in and advances in past it.
rt::Result<Value> Decode(std::span<const uint8_t>& in);
// Decodes exactly one value that fills all of data.
rt::Result<Value> DecodeAll(std::span<const uint8_t> data);

}  // namespace tw::codec
