/*
 * Turns a tree of decoded values into typed C++ objects. Deserialize rejects a null target, then
 * Store picks a rule from the field's static type and the kind of value at hand, and the record,
 * array, list and map rules call Store again for their elements. Records and fixed arrays are
 * filled in place, while lists, maps, optionals and shared pointers are built aside and assigned
 * once complete. An error gains a prefix such as a field name or index on its way out, so the
 * final message reads as a path from the outermost field inwards.
 */
#pragma once

// Filling typed values from decoded calldata: maps fill records by field key, arrays fill
// them by position, and every decoded value is converted to the type of the field that
// receives it. Filling stops at the first error; fields filled before it keep their values.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/node/infrastructure/zelkorcalldata/fields.hpp"
#include "internal/node/infrastructure/zelkorcalldata/value.hpp"
#include "internal/utils/quote.hpp"

namespace tw::zelkorcalldata {

// These sentinels are the stable part of a failure: context is wrapped around them, and callers
// test with rt::Is instead of comparing text. ErrMapKey and ErrMapValue are joined with the inner
// error, so the cause of the bad key or value stays in the message.
inline const rt::Sentinel ErrTargetNotPointer{"target must be a non-nil pointer"};
inline const rt::Sentinel ErrConvertToStruct{"cannot convert value to struct"};
inline const rt::Sentinel ErrExpectedSlice{"expected slice"};
inline const rt::Sentinel ErrExpectedMap{"expected map"};
inline const rt::Sentinel ErrMapKey{"map key error"};
inline const rt::Sentinel ErrMapValue{"map value error"};
inline const rt::Sentinel ErrTypeConversion{"cannot convert type"};
inline const rt::Sentinel ErrExpectedSliceOrArray{"expected slice or array"};

template <class T>
rt::Error Deserialize(const Value& in, T* target);

namespace detail {

template <class T>
std::string TypeName();

// Builds the target's name for error messages by recursing into element types:
// std::map<std::string, int> gives "map[string]int32" and std::shared_ptr of a record gives "*"
// plus its kName. Types outside the chain give "unknown" instead of failing to compile.
template <class T>
std::string TypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, int8_t>) return "int8";
  else if constexpr (std::is_same_v<U, int16_t>) return "int16";
  else if constexpr (std::is_same_v<U, int32_t>) return "int32";
  else if constexpr (std::is_same_v<U, int64_t> || std::is_same_v<U, long long>) return "int64";
  else if constexpr (std::is_same_v<U, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<U, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<U, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<U, uint64_t> || std::is_same_v<U, unsigned long long>) return "uint64";
  else if constexpr (std::is_same_v<U, double>) return "float64";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_same_v<U, std::string>) return "string";
  else if constexpr (std::is_same_v<U, Value>) return "interface {}";
  else if constexpr (std::is_same_v<U, Integer>) return "big.Int";
  else if constexpr (std::is_same_v<U, eth::Address>) return "common.Address";
  else if constexpr (Record<U>) return std::string(RecordFields<U>::kName);
  else if constexpr (kIsOptional<U>) return "*" + TypeName<typename U::value_type>();
  else if constexpr (kIsSharedPtr<U>) return "*" + TypeName<typename U::element_type>();
  else if constexpr (kIsArray<U>) return fmt::format("[{}]{}", std::tuple_size_v<U>, TypeName<typename U::value_type>());
  else if constexpr (kIsVector<U>) return "[]" + TypeName<typename U::value_type>();
  else if constexpr (kIsMap<U>) return fmt::format("map[{}]{}", TypeName<typename U::key_type>(), TypeName<typename U::mapped_type>());
  else return "unknown";
}

// Helpers of the conversion rules (deserialize.cpp).
rt::Result<bool> ParseBool(std::string_view s);
rt::Result<int64_t> ParseInt(std::string_view s);
rt::Result<uint64_t> ParseUint(std::string_view s);
rt::Result<double> ParseFloat(std::string_view s);
rt::Result<eth::Address> ParseHexAddress(std::string_view s);
rt::Error Conversion(std::string_view what);  // ErrTypeConversion wrapped with what
std::string FloatText(double d);

// Declared ahead because the container rules below call Store and Store calls them.
// Argument-dependent lookup would not find it for a Value argument, since Value lives in the
// enclosing namespace and not in detail.
template <class T>
rt::Error Store(const Value& v, T& field);

// Integers of any size into a field.
template <class T>
rt::Error StoreInteger(const Integer& i, T& field) {
  // An integer is not read as a truth value, not even 0 or 1.
  if constexpr (std::is_same_v<T, bool>) {
    return Conversion("big.Int -> bool");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    // The range check is against 64 bits whatever the width of T. A narrower field then keeps the
    // low bits: 300 fits int64, and an int8_t field receives 300 - 256 = 44.
    if (!i.FitsInt64()) return Conversion(fmt::format("big.Int -> {} (overflow)", TypeName<T>()));
    field = static_cast<T>(static_cast<int64_t>(i.Low64()));
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    // Negative numbers fail here too, so -1 is reported as an overflow and does not wrap to the
    // largest unsigned value.
    if (!i.FitsUint64()) return Conversion(fmt::format("big.Int -> {} (overflow)", TypeName<T>()));
    field = static_cast<T>(i.Low64());
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    field = i.String();
    return {};
  } else if constexpr (std::is_same_v<T, Integer>) {
    field = i;
    return {};
  } else {
    // Floating-point fields end up here as well: an integer does not convert to double, although
    // text does.
    return Conversion(fmt::format("big.Int -> {}", TypeName<T>()));
  }
}

rt::Error StoreAddress(const Value& v, eth::Address& field);

// Texts, booleans, floats and byte strings into scalar fields (and map keys).
template <class T>
rt::Error Convert(const Value& v, T& field) {
  if (const auto* i = v.Get<Integer>()) return StoreInteger(*i, field);
  if (const auto* s = v.Get<std::string>()) {
    if constexpr (std::is_same_v<T, bool>) {
      auto b = ParseBool(*s);
      // A parse error is passed on as it is, without ErrTypeConversion, so "yes" into a bool
      // reports: parsing "yes": invalid syntax.
      if (!b) return b.error();
      field = *b;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      auto n = ParseInt(*s);
      if (!n) return n.error();
      // The parsed number is 64 bits wide and is cut down to T like a decoded integer, without a
      // second range check.
      field = static_cast<T>(*n);
    } else if constexpr (std::is_integral_v<T>) {
      auto n = ParseUint(*s);
      if (!n) return n.error();
      field = static_cast<T>(*n);
    } else if constexpr (std::is_floating_point_v<T>) {
      auto d = ParseFloat(*s);
      if (!d) return d.error();
      field = static_cast<T>(*d);
    } else if constexpr (std::is_same_v<T, std::string>) {
      field = *s;
    } else if constexpr (std::is_same_v<T, Integer>) {
      auto n = Integer::Parse(*s);
      // The error of Integer::Parse is replaced by a conversion error that quotes the text, so
      // this case, unlike the other parse failures, carries ErrTypeConversion.
      if (!n) return Conversion(fmt::format("string -> big.Int (invalid: {})", utils::Quote(*s)));
      field = *n;
    } else {
      return Conversion(fmt::format("string -> {}", TypeName<T>()));
    }
    return {};
  }
  // For a target other than bool this block does nothing, and the value falls through to the
  // general error at the end, for example "bool -> string".
  if (const auto* b = v.Get<bool>()) {
    if constexpr (std::is_same_v<T, bool>) {
      field = *b;
      return {};
    }
  }
  if (const auto* d = v.Get<double>()) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if constexpr (std::is_signed_v<T>) {
        // The cast drops the fraction towards zero: 2.9 becomes 2 and -2.9 becomes -2.
        field = static_cast<T>(static_cast<int64_t>(*d));
      } else {
        field = static_cast<T>(static_cast<uint64_t>(*d));
      }
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      field = static_cast<T>(*d);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      field = FloatText(*d);
      return {};
    } else {
      return Conversion(fmt::format("float64 -> {}", TypeName<T>()));
    }
  }
  if (const auto* bytes = v.Get<Bytes>()) {
    if constexpr (std::is_same_v<T, std::string>) {
      // The bytes are copied unchanged, with no check that they form valid text: 0x68 0x69 becomes
      // "hi".
      field.assign(bytes->begin(), bytes->end());
      return {};
    }
  }
  return Conversion(fmt::format("{} -> {}", v.TypeName(), TypeName<T>()));
}

// Walks the field table at compile time with a comma fold, which runs the steps in table order. A
// fold cannot break out, so after a failure the remaining steps return at once on err.
template <class T>
rt::Error StoreRecord(const Value& v, T& rec) {
  static constexpr auto fields = RecordFields<T>::Get();
  constexpr size_t n = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  rt::Error err;
  if (const auto* m = v.Get<Map>()) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (err) return;
            const auto& f = std::get<I>(fields);
            auto it = m->find(std::string(f.Key()));
            // A key missing from the map leaves the field as it was. Map keys that match no field
            // are not noticed, because the loop runs over fields and not over the map.
            if (it == m->end()) return;
            // The lookup uses the key, but the error shows the declared name: a fault under
            // "storage_changes" is reported as "field StorageChanges".
            if (auto e = Store(it->second, rec.*(f.member))) err = rt::Wrapf(e, "field {}", f.name);
          }(),
          ...);
    }(std::make_index_sequence<n>{});
    return err;
  }
  if (const auto* a = v.Get<Array>()) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            // A short array leaves the trailing fields untouched, and elements beyond the last
            // field are ignored. Reordering a record's table therefore changes what such an array
            // means.
            if (err || I >= a->size()) return;
            const auto& f = std::get<I>(fields);
            if (auto e = Store((*a)[I], rec.*(f.member))) err = rt::Wrapf(e, "field {} (index {})", f.name, I);
          }(),
          ...);
    }(std::make_index_sequence<n>{});
    return err;
  }
  return rt::Wrapf(ErrConvertToStruct, "type {}", v.TypeName());
}

template <class E, size_t N>
rt::Error StoreFixedArray(const Value& v, std::array<E, N>& arr) {
  if constexpr (std::is_same_v<E, uint8_t>) {
    if (const auto* b = v.Get<Bytes>()) {
      // Input that is too long is refused before anything is written. Shorter input fills the
      // front and leaves the rest: 30 bytes into a 36-byte array keep its last six elements.
      if (b->size() > N) return Conversion(fmt::format("[]byte -> [{}]byte (length {})", N, b->size()));
      std::copy(b->begin(), b->end(), arr.begin());
      return {};
    }
  }
  if (const auto* a = v.Get<Array>()) {
    if (a->size() > N) {
      return Conversion(fmt::format("slice/array -> [{}]{} (length {})", N, TypeName<E>(), a->size()));
    }
    for (size_t i = 0; i < a->size(); ++i) {
      // Elements are written straight into arr, so a failure at index 2 leaves the new values at 0
      // and 1.
      if (auto err = Store((*a)[i], arr[i])) return rt::Wrapf(err, "array index {}", i);
    }
    return {};
  }
  return rt::Wrapf(ErrExpectedSliceOrArray, "got {}", v.TypeName());
}

template <class E>
rt::Error StoreList(const Value& v, std::vector<E>& list) {
  // Collected in a separate vector so that a failing element leaves the caller's list intact; on
  // success the old contents are replaced, not appended to.
  std::vector<E> out;
  if (const auto* b = v.Get<Bytes>()) {
    out.resize(b->size());
    for (size_t i = 0; i < b->size(); ++i) {
      // Bytes into a byte vector are already handled in Store. For other element types each byte
      // travels as an integer, so {1, 2} can fill a vector of int or of text ("1", "2").
      if (auto err = Store(Value(Integer(uint64_t{(*b)[i]})), out[i])) return rt::Wrapf(err, "slice index {}", i);
    }
  } else if (const auto* a = v.Get<Array>()) {
    out.resize(a->size());
    for (size_t i = 0; i < a->size(); ++i) {
      if (auto err = Store((*a)[i], out[i])) return rt::Wrapf(err, "slice index {}", i);
    }
  } else {
    return rt::Wrapf(ErrExpectedSlice, "got {}", v.TypeName());
  }
  list = std::move(out);
  return {};
}

template <class K, class V, class C, class A>
rt::Error StoreMap(const Value& v, std::map<K, V, C, A>& field) {
  const auto* m = v.Get<Map>();
  if (!m) return rt::Wrapf(ErrExpectedMap, "got {}", v.TypeName());
  std::map<K, V, C, A> out;
  for (const auto& [key, val] : *m) {
    K k{};
    if (auto err = Convert(Value(key), k)) return rt::Join(ErrMapKey, err);
    // A null value leaves e at its default, so the key still gets an entry.
    V e{};
    if (auto err = Store(val, e)) return rt::Join(ErrMapValue, err);
    // Different texts may convert to the same K; the one later in the source map's sorted order
    // then wins.
    out.insert_or_assign(std::move(k), std::move(e));
  }
  field = std::move(out);
  return {};
}

// The core step: one decoded value into one field.
template <class T>
rt::Error Store(const Value& v, T& field) {
  // Null means "leave alone", not "clear": an optional, pointer or Value field that already holds
  // something keeps it.
  if (v.IsNull()) return {};
  if constexpr (std::is_same_v<T, Value>) {
    field = v;
    return {};
  } else {
    // The same type: stored as it is.
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, eth::Address> || std::is_same_v<T, Integer> ||
                  std::is_same_v<T, Bytes> || std::is_same_v<T, std::string> || std::is_same_v<T, Array> ||
                  std::is_same_v<T, Map>) {
      // This direct copy comes before the conversion rules, so bytes into Bytes or text into text
      // need no element-by-element work.
      if (const auto* same = v.Get<T>()) {
        field = *same;
        return {};
      }
    }
    if constexpr (kIsOptional<T>) {
      // Starts from a default inner value and not from the field's present one, so record fields
      // missing from the input do not inherit old contents.
      typename T::value_type inner{};
      TW_RETURN_IF_ERROR(Store(v, inner));
      field = std::move(inner);
      return {};
    } else if constexpr (kIsSharedPtr<T>) {
      // A new object replaces the pointer after success; other holders of the old object see no
      // change.
      auto inner = std::make_shared<typename T::element_type>();
      TW_RETURN_IF_ERROR(Store(v, *inner));
      field = std::move(inner);
      return {};
    } else if (const auto* i = v.Get<Integer>()) {
      return StoreInteger(*i, field);
    } else if constexpr (std::is_same_v<T, eth::Address>) {
      return StoreAddress(v, field);
    } else if constexpr (Record<T>) {
      return StoreRecord(v, field);
    } else if constexpr (kIsArray<T>) {
      return StoreFixedArray(v, field);
    } else if constexpr (kIsVector<T>) {
      return StoreList(v, field);
    } else if constexpr (kIsMap<T>) {
      return StoreMap(v, field);
    } else {
      return Convert(v, field);
    }
  }
}

}  // namespace detail

// Fills *target from a decoded value; a null target fails with ErrTargetNotPointer.
template <class T>
rt::Error Deserialize(const Value& in, T* target) {
  if (target == nullptr) return ErrTargetNotPointer;
  // A null input succeeds here and leaves the target unchanged.
  return detail::Store(in, *target);
}

}  // namespace tw::zelkorcalldata
