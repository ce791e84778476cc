/*
 * Turns Value trees into tagged bytes and back. EncodeTo dispatches on the held kind and recurses
 * into lists and objects, appending to one buffer. The decoding helpers take the input span by
 * reference and cut off what they read, so each starts where the last one stopped, and the first
 * error ends the whole decode. The typed views at the end read a decoded Value; those for bytes,
 * text, lists, objects and fields return pointers into it, valid only while that Value lives
 * unchanged.
 */
#include "internal/platform/codec/codec.hpp"

namespace tw::codec {
namespace {

// These numbers are the stored format: changing one makes bytes already written unreadable or
// gives them another meaning.
enum Tag : uint8_t {
  kNull = 0x00,
  kFalse = 0x01,
  kTrue = 0x02,
  kUint = 0x03,
  kInt = 0x04,
  kBytes = 0x05,
  kText = 0x06,
  kList = 0x07,
  kObject = 0x08,
};

// Writes seven bits at a time, lowest first, with the top bit set on every byte but the last: 300
// becomes 0xAC, then 300 >> 7 = 2 becomes 0x02.
void PutVarint(uint64_t v, Bytes& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void PutRaw(std::span<const uint8_t> b, Bytes& out) {
  PutVarint(b.size(), out);
  out.insert(out.end(), b.begin(), b.end());
}

// Wraps ErrMalformed, so callers can test for it with rt::Is whatever the detail text says.
rt::Error Malformed(std::string_view what) { return rt::Wrap(what, ErrMalformed); }

rt::Result<uint64_t> GetVarint(std::span<const uint8_t>& in) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (in.empty()) return Malformed("truncated integer");
    uint8_t b = in.front();
    in = in.subspan(1);
    // Nine bytes have filled bits 0 to 62, so the tenth may add only bit 63. Anything above 1
    // would overflow or ask for an eleventh byte.
    if (i == 9 && b > 1) return Malformed("integer overflow");
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return Malformed("integer too long");
}

// A length or count, bounded by the bytes left (every element takes at least one byte).
rt::Result<size_t> GetLength(std::span<const uint8_t>& in) {
  auto n = GetVarint(in);
  if (!n) return n.error();
  // Compared as 64 bits before the cast, so a huge length cannot be narrowed into a small one.
  if (*n > in.size()) return Malformed("length beyond the data");
  return static_cast<size_t>(*n);
}

// The result is a view into the input, not a copy; the callers below copy it into the Value.
rt::Result<std::span<const uint8_t>> GetRaw(std::span<const uint8_t>& in) {
  auto n = GetLength(in);
  if (!n) return n.error();
  auto out = in.subspan(0, *n);
  in = in.subspan(*n);
  return out;
}

rt::Result<Value> DecodeDepth(std::span<const uint8_t>& in, int depth) {
  // The outermost value has depth 0 and each list or object adds one, so 64 containers may enclose
  // a value. The limit bounds the recursion and with it the stack.
  if (depth > kMaxDepth) return Malformed("nesting too deep");
  if (in.empty()) return Malformed("truncated value");
  uint8_t tag = in.front();
  in = in.subspan(1);
  switch (tag) {
    case kNull: return Value();
    case kFalse: return Value(false);
    case kTrue: return Value(true);
    case kUint: {
      auto v = GetVarint(in);
      if (!v) return v.error();
      return Value(*v);
    }
    case kInt: {
      auto v = GetVarint(in);
      if (!v) return v.error();
      // Undoes the zig-zag: the low bit is the sign, so 9 gives 4 ^ -1 = -5 and 10 gives 5.
      int64_t s = static_cast<int64_t>(*v >> 1) ^ -static_cast<int64_t>(*v & 1);
      return Value(s);
    }
    case kBytes: {
      auto raw = GetRaw(in);
      if (!raw) return raw.error();
      return Value::Blob(*raw);
    }
    case kText: {
      auto raw = GetRaw(in);
      if (!raw) return raw.error();
      return Value::Str(std::string(reinterpret_cast<const char*>(raw->data()), raw->size()));
    }
    case kList: {
      auto n = GetLength(in);
      if (!n) return n.error();
      List list;
      // GetLength has capped the count at the bytes left, so a short input claiming billions of
      // elements fails before this allocation.
      list.reserve(*n);
      for (size_t i = 0; i < *n; ++i) {
        auto v = DecodeDepth(in, depth + 1);
        if (!v) return v.error();
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case kObject: {
      auto n = GetLength(in);
      if (!n) return n.error();
      Object obj;
      obj.reserve(*n);
      for (size_t i = 0; i < *n; ++i) {
        auto name = GetRaw(in);
        if (!name) return name.error();
        auto v = DecodeDepth(in, depth + 1);
        if (!v) return v.error();
        // Fields are kept in input order and repeated names are not merged.
        obj.emplace_back(std::string(reinterpret_cast<const char*>(name->data()), name->size()), std::move(*v));
      }
      return Value(std::move(obj));
    }
    default: return Malformed("unknown tag");
  }
}

}  // namespace

void EncodeTo(const Value& v, Bytes& out) {
  struct Visitor {
    Bytes& out;
    void operator()(std::monostate) const { out.push_back(kNull); }
    void operator()(bool b) const { out.push_back(b ? kTrue : kFalse); }
    void operator()(uint64_t u) const {
      out.push_back(kUint);
      PutVarint(u, out);
    }
    void operator()(int64_t s) const {
      out.push_back(kInt);
      // Shifting as unsigned avoids signed overflow for the minimum. s >> 63 is all ones for
      // negatives, so -5 becomes 9 and small magnitudes stay short.
      PutVarint((static_cast<uint64_t>(s) << 1) ^ static_cast<uint64_t>(s >> 63), out);
    }
    void operator()(const Bytes& b) const {
      out.push_back(kBytes);
      PutRaw(b, out);
    }
    void operator()(const Text& t) const {
      out.push_back(kText);
      PutRaw({reinterpret_cast<const uint8_t*>(t.text.data()), t.text.size()}, out);
    }
    void operator()(const List& l) const {
      out.push_back(kList);
      PutVarint(l.size(), out);
      for (const auto& e : l) EncodeTo(e, out);
    }
    void operator()(const Object& o) const {
      out.push_back(kObject);
      PutVarint(o.size(), out);
      for (const auto& [name, value] : o) {
        PutRaw({reinterpret_cast<const uint8_t*>(name.data()), name.size()}, out);
        EncodeTo(value, out);
      }
    }
  };
  std::visit(Visitor{out}, v.Get());
}

Bytes Encode(const Value& v) {
  Bytes out;
  EncodeTo(v, out);
  return out;
}

// After a failure, in stays wherever decoding stopped, not at its old start.
rt::Result<Value> Decode(std::span<const uint8_t>& in) { return DecodeDepth(in, 0); }

rt::Result<Value> DecodeAll(std::span<const uint8_t> data) {
  // data is this function's own copy of the span, so the caller's span does not move.
  auto v = Decode(data);
  if (!v) return v;
  if (!data.empty()) return Malformed("bytes after the value");
  return v;
}

// No conversion between kinds: a Value holding int64_t 5 fails AsUint, although the number would
// fit.
#define TW_CODEC_AS(Name, Type, Ret, want)                         \
  rt::Result<Ret> Value::Name() const {                            \
    if (const auto* p = std::get_if<Type>(&v_)) return Ret(*p);    \
    return rt::Wrap(want, ErrType);                                \
  }
TW_CODEC_AS(AsBool, bool, bool, "want bool")
TW_CODEC_AS(AsUint, uint64_t, uint64_t, "want unsigned integer")
TW_CODEC_AS(AsInt, int64_t, int64_t, "want signed integer")
#undef TW_CODEC_AS

rt::Result<const Bytes*> Value::AsBytes() const {
  if (const auto* p = std::get_if<Bytes>(&v_)) return p;
  return rt::Wrap("want byte string", ErrType);
}
rt::Result<const std::string*> Value::AsText() const {
  if (const auto* p = std::get_if<Text>(&v_)) return &p->text;
  return rt::Wrap("want text", ErrType);
}
rt::Result<const List*> Value::AsList() const {
  if (const auto* p = std::get_if<List>(&v_)) return p;
  return rt::Wrap("want list", ErrType);
}
rt::Result<const Object*> Value::AsObject() const {
  if (const auto* p = std::get_if<Object>(&v_)) return p;
  return rt::Wrap("want object", ErrType);
}

rt::Result<const Value*> Value::Field(std::string_view name) const {
  auto obj = AsObject();
  if (!obj) return obj.error();
  // A linear scan; with repeated names the first field wins.
  for (const auto& [n, v] : **obj) {
    if (n == name) return &v;
  }
  return rt::Wrap(name, ErrMissingField);
}

}  // namespace tw::codec
