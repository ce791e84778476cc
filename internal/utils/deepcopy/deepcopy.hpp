#pragma once

// Deep copies of records. A type that offers its own Clone() returning the same type is
// cloned with it; any other value is copied with its copy constructor, which for the node's
// records (values, strings, containers, optionals) already copies everything they own.
// Records that hold shared handles must offer Clone().

#include <concepts>

#include "internal/platform/rt/error.hpp"

namespace tw::deepcopy {

template <class T>
concept Clonable = requires(const T& value) {
  { value.Clone() } -> std::same_as<T>;
};

template <class T>
  requires(Clonable<T> || std::copy_constructible<T>)
rt::Result<T> DeepCopy(const T& value) {
  if constexpr (Clonable<T>) {
    return value.Clone();
  } else {
    return T(value);
  }
}

}  // namespace tw::deepcopy
