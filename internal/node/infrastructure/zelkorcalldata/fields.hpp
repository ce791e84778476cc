#pragma once

// Records in the calldata format: each record type lists its public fields once, in
// declaration order, in a small table. Encode writes a record as the map from those names to
// the field values; Deserialize fills a record from a map (by key) or an array (by position).
//
//   struct Change { Bytes Key; Bytes Value; };
//   template <> struct zelkorcalldata::RecordFields<Change> {
//     static constexpr std::string_view kName = "Change";
//     static constexpr auto Get() { return std::tuple{Field("Key", &Change::Key), Field("Value", &Change::Value)}; }
//   };
//
// A field's key (what Deserialize looks up) is its tag when one is given ("storage_changes"),
// else its declared name; a tag of "-" still fills the field under its declared name.

#include <string_view>
#include <tuple>

namespace tw::zelkorcalldata {

template <class T, class M>
struct FieldDesc {
  std::string_view name;  // the declared name: the key Encode writes
  M T::*member;
  std::string_view tag;   // first part of the tag; empty when none

  constexpr std::string_view Key() const { return tag.empty() || tag == "-" ? name : tag; }
};

template <class T, class M>
constexpr FieldDesc<T, M> Field(std::string_view name, M T::*member, std::string_view tag = {}) {
  return FieldDesc<T, M>{name, member, tag};
}

template <class T>
struct RecordFields;  // specialised per record type

template <class T>
concept Record = requires {
  RecordFields<T>::Get();
  RecordFields<T>::kName;
};

// The generic two-field record; the system's one use is a storage change (V1 a 36-byte
// storage key, V2 the value bytes).
template <class A, class B>
struct Tuple2 {
  A V1{};
  B V2{};
  bool operator==(const Tuple2&) const = default;
};

template <class A, class B>
struct RecordFields<Tuple2<A, B>> {
  static constexpr std::string_view kName = "Tuple2";
  static constexpr auto Get() { return std::tuple{Field("V1", &Tuple2<A, B>::V1), Field("V2", &Tuple2<A, B>::V2)}; }
};

}  // namespace tw::zelkorcalldata
