#pragma once

// The ABI encoding of values by their types, and the strict decoder. The decoder checks every
// offset and length against the data it was given, caps every allocation by the data's size,
// and refuses words that do not hold a clean value of their type (an 8-bit integer above 255,
// a boolean other than 0 or 1, dirty padding).

#include <span>
#include <vector>

#include "internal/platform/eth/abi/type.hpp"
#include "internal/platform/eth/abi/value.hpp"

namespace tw::eth::abi {

// The encoding of the values as one tuple of the given types (call arguments, log data).
rt::Result<Bytes> Encode(std::span<const Type> types, std::span<const Value> values);
// Appends the encoding; keeps nothing on failure except what was appended.
rt::Error EncodeInto(std::span<const Type> types, std::span<const Value> values, Bytes& out);

// Decodes data as one tuple of the given types. Bytes after the last value are ignored.
rt::Result<List> Decode(std::span<const Type> types, std::span<const uint8_t> data);

// Checks that a value has the shape of a type (the encoder runs it for every value).
rt::Error CheckValue(const Type& type, const Value& value);

// The value a type holds when nothing was decoded: zero, false, empty, and lists of zeros
// for fixed arrays and tuples.
Value ZeroValue(const Type& type);

}  // namespace tw::eth::abi
