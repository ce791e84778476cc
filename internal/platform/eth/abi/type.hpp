#pragma once

// ABI types: elementary types, fixed and dynamic arrays and tuples with named components, as
// a standard JSON ABI describes them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/rt/error.hpp"

namespace tw::eth::abi {

enum class Kind : uint8_t {
  kUint,        // uintN, size = N bits
  kInt,         // intN, size = N bits
  kAddress,
  kBool,
  kFixedBytes,  // bytesN, size = N bytes
  kBytes,
  kString,
  kSlice,       // T[]
  kArray,       // T[k], size = k
  kTuple,
};

struct Type {
  Kind kind = Kind::kUint;
  uint32_t size = 256;
  // The element of an array or slice.
  std::shared_ptr<const Type> elem;
  // The components of a tuple and their names, in order.
  std::vector<Type> components;
  std::vector<std::string> names;
  // The internal type of the JSON ABI ("struct IMessages.SubmittedMessage"), when given.
  std::string internalType;

  // The canonical form used in signatures: "uint256", "(uint8,address)[]".
  std::string Canonical() const;
  // True for bytes, string, slices, and arrays or tuples holding a dynamic type.
  bool IsDynamic() const;
  // Bytes taken in the head of an enclosing encoding: 32 for a dynamic type, the whole
  // encoding for a static one.
  size_t HeadSize() const;
};

// Parses an elementary or array type ("uint8", "bytes32", "address[]", "tuple[2][]");
// the components are used for a base type "tuple".
rt::Result<Type> ParseType(std::string_view text, std::vector<Type> components = {},
                           std::vector<std::string> names = {}, std::string internalType = {});

}  // namespace tw::eth::abi
