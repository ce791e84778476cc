/*
 * Encodes byte strings, unsigned integers and nested lists as RLP and decodes them again. The
 * encoding side builds on AppendString and AppendHeader, whether the caller joins finished items
 * with EncodeList or grows one payload in a ListBuilder. On the decoding side Split alone parses
 * prefixes, and DecodeOne, ListReader and ToValue go through it, so its strict checks hold at
 * every level they visit. Integer rules are checked separately, in CanonicalUintBytes. Items and
 * readers are views, so the input must outlive them, while a Value owns copies.
 */
#include "internal/platform/eth/rlp.hpp"

#include <algorithm>

namespace tw::eth::rlp {
namespace {

// The short forms hold the length in the prefix itself, up to 55: 0x80 to 0xb7 and 0xc0 to 0xf7.
// Above these bounds the prefix counts the length bytes that follow, one to eight.
constexpr uint8_t kShortString = 0x80;
constexpr uint8_t kLongString = 0xb7;
constexpr uint8_t kShortList = 0xc0;
constexpr uint8_t kLongList = 0xf7;

// Appends the prefix of an item of `size` payload bytes; `base` is 0x80 or 0xc0.
void AppendHeader(Bytes& out, uint8_t base, size_t size) {
  if (size < 56) {
    out.push_back(static_cast<uint8_t>(base + size));
    return;
  }
  uint8_t be[8];
  int n = 0;
  // Collects the length lowest byte first and then writes it reversed, which drops leading zeros:
  // 70000 is 0x011170, so n is 3 and a string starts ba 01 11 70.
  for (size_t s = size; s != 0; s >>= 8) be[n++] = static_cast<uint8_t>(s & 0xff);
  out.push_back(static_cast<uint8_t>(base + 55 + n));
  while (n > 0) out.push_back(be[--n]);
}

void AppendString(Bytes& out, std::span<const uint8_t> data) {
  // Such a byte is its own encoding, and Split refuses it with a prefix. An empty string goes on
  // to AppendHeader and becomes the lone byte 0x80.
  if (data.size() == 1 && data[0] < kShortString) {
    out.push_back(data[0]);
    return;
  }
  AppendHeader(out, kShortString, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

std::span<const uint8_t> StripLeadingZeros(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  // All zeros leave an empty span, which is how the integer zero comes to be encoded as 0x80.
  return b.subspan(i);
}

void AppendUint(Bytes& out, uint64_t v) {
  uint8_t be[8];
  for (int i = 7; i >= 0; --i, v >>= 8) be[i] = static_cast<uint8_t>(v & 0xff);
  AppendString(out, StripLeadingZeros(be));
}

// Joining keeps the sentinel matchable with rt::Is while the message carries the byte counts.
rt::Error Truncated(size_t want, size_t have) {
  return rt::Join(ErrTruncated, rt::Errorf("need {} bytes, have {}", want, have));
}

}  // namespace

Bytes EncodeString(std::span<const uint8_t> data) {
  Bytes out;
  // Nine bytes is the longest header: the prefix and eight length bytes.
  out.reserve(data.size() + 9);
  AppendString(out, data);
  return out;
}

Bytes EncodeString(std::string_view data) {
  return EncodeString(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Bytes EncodeUint(uint64_t v) {
  Bytes out;
  AppendUint(out, v);
  return out;
}

Bytes EncodeUint256(const std::array<uint8_t, 32>& bigEndian) { return EncodeString(StripLeadingZeros(bigEndian)); }

Bytes EncodeList(std::span<const Bytes> encodedItems) {
  // A list's header counts the encoded bytes of its items, not the number of items.
  size_t size = 0;
  for (const auto& item : encodedItems) size += item.size();
  Bytes out;
  out.reserve(size + 9);
  AppendHeader(out, kShortList, size);
  for (const auto& item : encodedItems) out.insert(out.end(), item.begin(), item.end());
  return out;
}

ListBuilder& ListBuilder::String(std::span<const uint8_t> data) {
  AppendString(payload_, data);
  return *this;
}
ListBuilder& ListBuilder::Uint(uint64_t v) {
  AppendUint(payload_, v);
  return *this;
}
ListBuilder& ListBuilder::Uint256(const std::array<uint8_t, 32>& bigEndian) {
  AppendString(payload_, StripLeadingZeros(bigEndian));
  return *this;
}
ListBuilder& ListBuilder::List(const ListBuilder& inner) {
  // The inner list gets its header here, so it is passed without calling Finish on it and stays
  // unchanged.
  AppendHeader(payload_, kShortList, inner.payload_.size());
  payload_.insert(payload_.end(), inner.payload_.begin(), inner.payload_.end());
  return *this;
}
ListBuilder& ListBuilder::Raw(std::span<const uint8_t> encoded) {
  payload_.insert(payload_.end(), encoded.begin(), encoded.end());
  return *this;
}
Bytes ListBuilder::Finish() const {
  Bytes out;
  out.reserve(payload_.size() + 9);
  AppendHeader(out, kShortList, payload_.size());
  out.insert(out.end(), payload_.begin(), payload_.end());
  return out;
}

rt::Result<Item> Split(std::span<const uint8_t> in, std::span<const uint8_t>* rest) {
  if (in.empty()) return Truncated(1, 0);
  const uint8_t b = in[0];
  Item item;
  size_t headerLen = 0;
  size_t size = 0;
  // The byte is both payload and whole encoding, so the two spans are the same.
  if (b < kShortString) {
    item.kind = Kind::kString;
    item.payload = in.first(1);
    item.raw = in.first(1);
    if (rest) *rest = in.subspan(1);
    return item;
  }
  if (b <= kLongString || (b >= kShortList && b <= kLongList)) {
    item.kind = b <= kLongString ? Kind::kString : Kind::kList;
    headerLen = 1;
    size = b - (item.kind == Kind::kString ? kShortString : kShortList);
  } else {
    item.kind = b < kShortList ? Kind::kString : Kind::kList;
    const size_t lenOfLen = b - (item.kind == Kind::kString ? kLongString : kLongList);  // 1..8
    headerLen = 1 + lenOfLen;
    // The length bytes must be present before they are read below.
    if (in.size() < headerLen) return Truncated(headerLen, in.size());
    // b9 00 38 spells 56 in two bytes where b8 38 does, so only the shorter one is accepted.
    if (in[1] == 0) return rt::Join(ErrNonCanonicalSize, rt::New("length has leading zero bytes"));
    for (size_t i = 0; i < lenOfLen; ++i) size = (size << 8) | in[1 + i];  // at most 8 bytes: no overflow of uint64
    if (size < 56) return rt::Join(ErrNonCanonicalSize, rt::New("long form used for a short item"));
  }
  // size may be near 2^64: compare against what is left rather than adding.
  if (size > in.size() - headerLen) return Truncated(size, in.size() - headerLen);
  item.payload = in.subspan(headerLen, size);
  item.raw = in.first(headerLen + size);
  // 81 05 is refused because 05 alone says the same, while 81 80 is the only form of the byte
  // 0x80.
  if (item.kind == Kind::kString && size == 1 && item.payload[0] < kShortString) {
    return rt::Join(ErrNonCanonicalSize, rt::New("single byte below 0x80 must not carry a prefix"));
  }
  // Written only on success, so after a failure the caller's span is as it was.
  if (rest) *rest = in.subspan(headerLen + size);
  return item;
}

rt::Result<Item> DecodeOne(std::span<const uint8_t> in) {
  std::span<const uint8_t> rest;
  auto item = Split(in, &rest);
  if (!item) return item;
  if (!rest.empty()) return rt::Join(ErrTrailingBytes, rt::Errorf("{} bytes after the value", rest.size()));
  return item;
}

namespace {
rt::Result<std::span<const uint8_t>> CanonicalUintBytes(const Item& item, size_t maxBytes) {
  if (item.kind != Kind::kString) return ErrExpectedString;
  // Tested before the size, so an overlong number with a leading zero reports ErrNonCanonicalInt.
  // A lone 00 byte fails here too, since zero is the empty payload.
  if (!item.payload.empty() && item.payload[0] == 0) return ErrNonCanonicalInt;
  if (item.payload.size() > maxBytes) return ErrUintOverflow;
  return item.payload;
}
}  // namespace

rt::Result<uint64_t> ToUint64(const Item& item) {
  auto b = CanonicalUintBytes(item, 8);
  if (!b) return b.error();
  uint64_t v = 0;
  // An empty payload skips the loop and gives 0; with at most 8 bytes no bits are shifted out.
  for (uint8_t x : *b) v = (v << 8) | x;
  return v;
}

rt::Result<std::array<uint8_t, 32>> ToUint256(const Item& item) {
  auto b = CanonicalUintBytes(item, 32);
  if (!b) return b.error();
  std::array<uint8_t, 32> out{};
  // Aligns the number to the right: the payload 04 00 lands in out[30] and out[31], with zeros
  // before it.
  std::copy(b->begin(), b->end(), out.end() - static_cast<std::ptrdiff_t>(b->size()));
  return out;
}

rt::Result<ListReader> ListReader::Open(const Item& list) {
  if (list.kind != Kind::kList) return ErrExpectedList;
  return ListReader(list.payload);
}

rt::Result<Item> ListReader::Next() {
  if (rest_.empty()) return ErrTooFewElements;
  // Passing rest_ as both input and output works because Split takes its input span by value. A
  // malformed item leaves the reader where it was.
  return Split(rest_, &rest_);
}

rt::Result<std::span<const uint8_t>> ListReader::NextString() {
  auto item = Next();
  if (!item) return item.error();
  // Next has already moved on, so an item of the wrong kind is consumed all the same. This also
  // holds for the integer and list readers below.
  if (item->kind != Kind::kString) return ErrExpectedString;
  return item->payload;
}

rt::Result<uint64_t> ListReader::NextUint64() {
  auto item = Next();
  if (!item) return item.error();
  return ToUint64(*item);
}

rt::Result<std::array<uint8_t, 32>> ListReader::NextUint256() {
  auto item = Next();
  if (!item) return item.error();
  return ToUint256(*item);
}

rt::Result<ListReader> ListReader::NextList() {
  auto item = Next();
  if (!item) return item.error();
  // The new reader walks the inner list on its own; this one already stands after it, and does not
  // notice if the inner list is left unread.
  return Open(*item);
}

rt::Error ListReader::Finish() const {
  if (!rest_.empty()) return ErrTooManyElements;
  return {};
}

namespace {
rt::Result<Value> ToValue(const Item& item, size_t depthLeft) {
  Value v;
  v.kind = item.kind;
  if (item.kind == Kind::kString) {
    v.bytes.assign(item.payload.begin(), item.payload.end());
    return v;
  }
  // Only lists use up depth: with a limit of 1 a list of strings passes, but a list inside it
  // fails, even an empty one. This bounds the recursion on deeply nested input.
  if (depthLeft == 0) return ErrTooDeep;
  std::span<const uint8_t> rest = item.payload;
  while (!rest.empty()) {
    auto child = Split(rest, &rest);
    if (!child) return child.error();
    auto cv = ToValue(*child, depthLeft - 1);
    if (!cv) return cv.error();
    v.items.push_back(std::move(*cv));
  }
  return v;
}
}  // namespace

rt::Result<Value> DecodeValue(std::span<const uint8_t> in, size_t maxDepth) {
  auto item = DecodeOne(in);
  if (!item) return item.error();
  return ToValue(*item, maxDepth);
}

Bytes EncodeValue(const Value& v) {
  if (v.kind == Kind::kString) return EncodeString(v.bytes);
  std::vector<Bytes> items;
  items.reserve(v.items.size());
  // Children are encoded first because the list's header needs their total size.
  for (const auto& child : v.items) items.push_back(EncodeValue(child));
  return EncodeList(items);
}

}  // namespace tw::eth::rlp
