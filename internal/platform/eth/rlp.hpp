#pragma once

// Recursive Length Prefix encoding. The decoder is strict: it accepts only the canonical form
// (shortest length prefixes, single bytes below 0x80 unwrapped, integers without leading zero
// bytes) and bounds every length by the input it was given, so it is safe on outside bytes.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/platform/eth/types.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::eth::rlp {

inline const rt::Sentinel ErrTruncated{"rlp: value size exceeds available input length"};
inline const rt::Sentinel ErrNonCanonicalSize{"rlp: non-canonical size information"};
inline const rt::Sentinel ErrNonCanonicalInt{"rlp: non-canonical integer format"};
inline const rt::Sentinel ErrUintOverflow{"rlp: uint overflow"};
inline const rt::Sentinel ErrExpectedString{"rlp: expected string or byte"};
inline const rt::Sentinel ErrExpectedList{"rlp: expected list"};
inline const rt::Sentinel ErrTrailingBytes{"rlp: input contains more than one value"};
inline const rt::Sentinel ErrTooFewElements{"rlp: too few elements in list"};
inline const rt::Sentinel ErrTooManyElements{"rlp: too many elements in list"};
inline const rt::Sentinel ErrTooDeep{"rlp: nesting too deep"};

// ---- encoding ----

Bytes EncodeString(std::span<const uint8_t> data);
Bytes EncodeString(std::string_view data);
// Big-endian without leading zeros; zero is the empty string.
Bytes EncodeUint(uint64_t v);
// A 32-byte big-endian integer, leading zeros dropped.
Bytes EncodeUint256(const std::array<uint8_t, 32>& bigEndian);
// Wraps already-encoded items into a list.
Bytes EncodeList(std::span<const Bytes> encodedItems);

// Builds the payload of one list item by item:
//   Bytes out = rlp::ListBuilder().Uint(nonce).String(to).List(inner).Finish();
class ListBuilder {
 public:
  ListBuilder& String(std::span<const uint8_t> data);
  ListBuilder& Uint(uint64_t v);
  ListBuilder& Uint256(const std::array<uint8_t, 32>& bigEndian);
  ListBuilder& List(const ListBuilder& inner);
  // Appends bytes that already are one encoded item.
  ListBuilder& Raw(std::span<const uint8_t> encoded);
  // The list's encoding: prefix and payload.
  Bytes Finish() const;
  const Bytes& Payload() const { return payload_; }

 private:
  Bytes payload_;
};

// ---- decoding ----

enum class Kind { kString, kList };

// One decoded item: its kind, its payload (the string's bytes or the list's concatenated
// items) and its whole encoding. Both spans point into the decoded input.
struct Item {
  Kind kind = Kind::kString;
  std::span<const uint8_t> payload;
  std::span<const uint8_t> raw;
};

// The first item of `in`; `rest` (when given) receives what follows it.
rt::Result<Item> Split(std::span<const uint8_t> in, std::span<const uint8_t>* rest = nullptr);
// Exactly one item: trailing bytes are an error.
rt::Result<Item> DecodeOne(std::span<const uint8_t> in);

// A canonical unsigned integer item (no leading zero bytes, at most 8 or 32 bytes).
rt::Result<uint64_t> ToUint64(const Item& item);
rt::Result<std::array<uint8_t, 32>> ToUint256(const Item& item);

// Walks the items of one list.
class ListReader {
 public:
  // Fails with ErrExpectedList when the item is a string.
  static rt::Result<ListReader> Open(const Item& list);

  bool Done() const { return rest_.empty(); }
  rt::Result<Item> Next();
  rt::Result<std::span<const uint8_t>> NextString();
  rt::Result<uint64_t> NextUint64();
  rt::Result<std::array<uint8_t, 32>> NextUint256();
  rt::Result<ListReader> NextList();
  // Success only when every item was read.
  rt::Error Finish() const;

 private:
  explicit ListReader(std::span<const uint8_t> payload) : rest_(payload) {}
  std::span<const uint8_t> rest_;
};

// A whole decoded tree, for generic inspection and tests.
struct Value {
  Kind kind = Kind::kString;
  Bytes bytes;                // a string's bytes
  std::vector<Value> items;   // a list's items
  bool operator==(const Value&) const = default;
};

inline constexpr size_t kMaxDepth = 128;

rt::Result<Value> DecodeValue(std::span<const uint8_t> in, size_t maxDepth = kMaxDepth);
Bytes EncodeValue(const Value& v);

}  // namespace tw::eth::rlp
