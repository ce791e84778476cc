/*
 * Encodes and decodes values in the contract ABI's head and tail layout. Both directions recurse
 * over the Type tree: a static value sits in the head, while a dynamic one leaves an offset there
 * and puts its contents in the tail, counted from the start of the enclosing sequence. Encoding
 * checks each value against its type as the recursion reaches it. Decoding checks bounds before
 * each read and refuses words whose padding or sign extension does not fit the type. The low-level
 * helpers work on 32-byte big-endian words.
 */
#include "internal/platform/eth/abi/codec.hpp"

#include <fmt/format.h>

#include <cstring>
#include <algorithm>

namespace tw::eth::abi {

namespace {

rt::Error Mismatch(const Type& type, std::string_view what) {
  return rt::Errorf("abi: cannot use {} as type {}", what, type.Canonical());
}

// The numbers are the positions of the alternatives in Value's variant, so reordering that variant
// means reordering these cases.
std::string_view ShapeName(const Value& v) {
  switch (v.v.index()) {
    case 0: return "bool";
    case 1: return "integer";
    case 2: return "address";
    case 3: return "fixed bytes";
    case 4: return "bytes";
    case 5: return "string";
    default: return "list";
  }
}

// True when the bytes of the word above the low `bits` bits are all `fill`.
bool UpperIs(const Word& w, uint32_t bits, uint8_t fill) {
  // Bytes run from most to least significant, so the upper part comes first: 160 bits leaves the
  // first 12 bytes to check, 8 bits the first 31. The width must be a multiple of 8 and at most
  // 256.
  for (size_t i = 0; i < 32 - bits / 8; ++i) {
    if (w[i] != fill) return false;
  }
  return true;
}

// An unsigned value needs zeros above its width; a signed one needs copies of its sign bit. For
// int8 the sign is the top bit of w[31]: a word of all 0xff is -1 and passes, while 200 (0xc8
// after zeros) has the sign bit set without the 0xff fill and fails.
bool IntFits(const Type& t, const Word& w) {
  if (t.size == 256) return true;
  if (t.kind == Kind::kUint) return UpperIs(w, t.size, 0);
  const bool negative = (w[32 - t.size / 8] & 0x80) != 0;
  return UpperIs(w, t.size, negative ? 0xff : 0x00);
}

// Appends n as a big-endian word. The resize zeroes all 32 bytes, then the loop fills the last
// eight from the right: 0x0102 puts 0x02 in the final byte and 0x01 in the one before.
void PutWord(Bytes& out, uint64_t n) {
  size_t at = out.size();
  out.resize(at + 32, 0);
  for (int k = 0; k < 8; ++k) out[at + 31 - k] = static_cast<uint8_t>(n >> (8 * k));
}

void PutPadded(Bytes& out, std::span<const uint8_t> data) {
  out.insert(out.end(), data.begin(), data.end());
  // The outer remainder makes the padding zero when the length is already a multiple of 32: 3
  // bytes get 29 more, while 32 bytes and 0 bytes get none.
  out.resize(out.size() + (32 - data.size() % 32) % 32, 0);
}

rt::Error EncodeValue(const Type& t, const Value& v, Bytes& out);

// A sequence of values as heads and tails (tuples, arrays, slices after their length).
template <class TypeAt>
rt::Error EncodeSequence(size_t n, TypeAt typeAt, const List& values, Bytes& out) {
  // The size of all heads must be known before the first offset is written, because tails begin
  // right after the last head. This is why the types are walked twice.
  size_t headSize = 0;
  for (size_t i = 0; i < n; ++i) headSize += typeAt(i).HeadSize();
  Bytes heads, tails;
  heads.reserve(headSize);
  for (size_t i = 0; i < n; ++i) {
    const Type& t = typeAt(i);
    if (t.IsDynamic()) {
      // The offset must be taken before the value is appended, while tails.size() is still the
      // place where it will start. For (uint256, string) the heads take 64 bytes, so the string's
      // offset is 64; a second dynamic value would start after the padded text of the first.
      PutWord(heads, headSize + tails.size());
      TW_RETURN_IF_ERROR(EncodeValue(t, values[i], tails));
    } else {
      TW_RETURN_IF_ERROR(EncodeValue(t, values[i], heads));
    }
  }
  // out is touched only once every element has succeeded, so at the top level a failed encoding
  // leaves the caller's buffer as it was.
  out.insert(out.end(), heads.begin(), heads.end());
  out.insert(out.end(), tails.begin(), tails.end());
  return {};
}

rt::Error EncodeValue(const Type& t, const Value& v, Bytes& out) {
  // Checks this level only; nested values get their turn when the recursion reaches them. It also
  // makes the Get dereferences below valid and ensures that a tuple's list has one value per
  // component before components[i] is read.
  TW_RETURN_IF_ERROR(CheckValue(t, v));
  switch (t.kind) {
    case Kind::kUint:
    case Kind::kInt: {
      // The word already carries its sign extension, which CheckValue has verified, so it is
      // copied as it is.
      const Word& w = v.Get<Int>()->word;
      out.insert(out.end(), w.begin(), w.end());
      return {};
    }
    case Kind::kAddress: {
      // An address is right-aligned in its word: 12 zero bytes, then its 20 bytes.
      out.resize(out.size() + 12, 0);
      const auto& a = v.Get<Address>()->bytes;
      out.insert(out.end(), a.begin(), a.end());
      return {};
    }
    case Kind::kBool:
      PutWord(out, *v.Get<bool>() ? 1 : 0);
      return {};
    case Kind::kFixedBytes: {
      const Word& w = v.Get<Fixed>()->word;
      out.insert(out.end(), w.begin(), w.end());
      return {};
    }
    case Kind::kBytes: {
      const Bytes& b = *v.Get<Bytes>();
      PutWord(out, b.size());
      PutPadded(out, b);
      return {};
    }
    case Kind::kString: {
      const std::string& s = *v.Get<std::string>();
      PutWord(out, s.size());
      PutPadded(out, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
      return {};
    }
    case Kind::kSlice: {
      const List& l = *v.Get<List>();
      // The length word goes before the sequence and is not part of it, so the element offsets
      // count from just after it.
      PutWord(out, l.size());
      return EncodeSequence(l.size(), [&](size_t) -> const Type& { return *t.elem; }, l, out);
    }
    case Kind::kArray: {
      const List& l = *v.Get<List>();
      // No length is written for a fixed array: its size is part of the type, and CheckValue has
      // matched the list against it.
      return EncodeSequence(l.size(), [&](size_t) -> const Type& { return *t.elem; }, l, out);
    }
    case Kind::kTuple: {
      const List& l = *v.Get<List>();
      return EncodeSequence(l.size(), [&](size_t i) -> const Type& { return t.components[i]; }, l,
                            out);
    }
  }
  return {};
}

// ---- decoding ----------------------------------------------------------------------------

class Decoder {
 public:
  // region: the bytes of the enclosing tuple or list, counted from its start.
  rt::Result<Value> At(const Type& t, std::span<const uint8_t> region, size_t pos) {
    // A dynamic value has only its offset at pos, relative to the start of region, so region must
    // be the enclosing sequence and not the whole input.
    if (t.IsDynamic()) {
      auto offset = ReadLength(region, pos, "offset");
      if (!offset) return offset.error();
      // Checked before subspan, which is undefined past the end. An offset equal to the size
      // passes and gives an empty region, where any read then fails its own bounds check.
      if (*offset > region.size()) {
        return rt::Errorf("abi: offset {} out of bounds (length {})", *offset, region.size());
      }
      return Tail(t, region.subspan(*offset));
    }
    return Static(t, region, pos);
  }

 private:
  static rt::Result<const uint8_t*> WordAt(std::span<const uint8_t> region, size_t pos) {
    // The first test keeps the subtraction from wrapping around when pos lies past the end.
    if (pos > region.size() || region.size() - pos < 32) {
      return rt::Errorf("abi: data too short: need 32 bytes at offset {}, have {}", pos,
                        region.size() > pos ? region.size() - pos : 0);
    }
    return region.data() + pos;
  }

  // A word holding an offset or a length: it must fit in 64 bits.
  static rt::Result<uint64_t> ReadLength(std::span<const uint8_t> region, size_t pos,
                                         std::string_view what) {
    auto w = WordAt(region, pos);
    if (!w) return w.error();
    // The first 24 bytes must be zero; otherwise the last eight alone would give a small and wrong
    // number.
    for (int i = 0; i < 24; ++i) {
      if ((*w)[i]) return rt::Errorf("abi: {} does not fit in 64 bits", what);
    }
    uint64_t n = 0;
    // Shifts the last eight bytes in from the most significant one: ending in 0x01, 0x40 they give
    // 320.
    for (int i = 24; i < 32; ++i) n = (n << 8) | (*w)[i];
    return n;
  }

  // Reads a value stored in place. A static array or tuple lies there element by element, so it
  // goes through Tail and Sequence, which come back here for each single word.
  rt::Result<Value> Static(const Type& t, std::span<const uint8_t> region, size_t pos) {
    switch (t.kind) {
      case Kind::kArray:
      case Kind::kTuple:
        // The whole extent is checked up front, so a short input is reported with the size of the
        // full array or tuple and not at some inner element.
        if (pos > region.size() || region.size() - pos < t.HeadSize()) {
          return rt::Errorf("abi: data too short: need {} bytes at offset {}, have {}",
                            t.HeadSize(), pos, region.size() > pos ? region.size() - pos : 0);
        }
        return Tail(t, region.subspan(pos));
      default: break;
    }
    auto wp = WordAt(region, pos);
    if (!wp) return wp.error();
    Word w;
    std::memcpy(w.data(), *wp, 32);
    switch (t.kind) {
      case Kind::kUint:
      case Kind::kInt:
        if (!IntFits(t, w)) {
          return rt::Errorf("abi: improperly encoded {} value", t.Canonical());
        }
        return Value(Int{w});
      case Kind::kAddress: {
        if (!UpperIs(w, 160, 0)) return rt::New("abi: improperly encoded address value");
        // The low 20 bytes are the address; the check above has made sure that the 12 before them
        // are zero.
        return Value(Address::FromBytes(std::span(w).subspan(12)));
      }
      case Kind::kBool:
        // Only the words 0 and 1 are booleans: the first 31 bytes must be zero, and the last must
        // not exceed 1.
        if (!UpperIs(w, 8, 0) || w[31] > 1) return rt::New("abi: improperly encoded boolean value");
        return Value(w[31] == 1);
      case Kind::kFixedBytes:
        // Fixed bytes are left-aligned, so the padding follows them: a bytes4 needs zeros from
        // byte 4 to byte 31.
        for (size_t i = t.size; i < 32; ++i) {
          if (w[i]) return rt::Errorf("abi: improperly encoded {} value", t.Canonical());
        }
        return Value(Fixed{w});
      default: return rt::Errorf("abi: cannot decode type {}", t.Canonical());
    }
  }

  // The encoding of a dynamic value that starts at the beginning of region.
  rt::Result<Value> Tail(const Type& t, std::span<const uint8_t> region) {
    switch (t.kind) {
      case Kind::kBytes:
      case Kind::kString: {
        auto len = ReadLength(region, 0, "length");
        if (!len) return len.error();
        // Cannot wrap around, because ReadLength has just succeeded and so the region has at least
        // 32 bytes. Comparing with what is left also avoids adding 32 to a length that came from
        // the input.
        if (*len > region.size() - 32) {
          return rt::Errorf("abi: length {} out of bounds (have {} bytes)", *len, region.size() - 32);
        }
        const uint8_t* p = region.data() + 32;
        if (t.kind == Kind::kBytes) return Value(Bytes(p, p + *len));
        return Value(std::string(reinterpret_cast<const char*>(p), *len));
      }
      case Kind::kSlice: {
        auto len = ReadLength(region, 0, "length");
        if (!len) return len.error();
        // Element offsets count from after the length word, mirroring EncodeValue.
        auto body = region.subspan(32);
        // Every element takes at least its head size in the body: the cap on the allocation.
        const size_t head = std::max<size_t>(t.elem->HeadSize(), 32);
        // Dividing instead of multiplying keeps a huge length from overflowing, and the floor of
        // 32 keeps the divisor from being zero. With 96 bytes of body and one-word elements, at
        // most 3 are accepted.
        if (*len > body.size() / head) {
          return rt::Errorf("abi: length {} out of bounds (have {} bytes)", *len, body.size());
        }
        return Sequence(*len, [&](size_t) -> const Type& { return *t.elem; }, body);
      }
      case Kind::kArray:
        return Sequence(t.size, [&](size_t) -> const Type& { return *t.elem; }, region);
      case Kind::kTuple:
        return Sequence(t.components.size(),
                        [&](size_t i) -> const Type& { return t.components[i]; }, region);
      default: return Static(t, region, 0);
    }
  }

  // n values whose heads follow one another from the start of region; the offsets of
  // dynamic values count from there too.
  template <class TypeAt>
  rt::Result<Value> Sequence(size_t n, TypeAt typeAt, std::span<const uint8_t> region) {
    List out;
    out.reserve(n);
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) {
      const Type& t = typeAt(i);
      auto v = At(t, region, pos);
      if (!v) return v.error();
      out.push_back(std::move(*v));
      // Advances by the head alone, which is one offset word for a dynamic element; its contents
      // lie elsewhere and do not move pos.
      pos += t.HeadSize();
    }
    return Value(std::move(out));
  }
};

}  // namespace

// Looks at this level only: the shape, an integer's range, the padding of fixed bytes, and the
// element count of arrays and tuples. Elements inside a list are not visited, so success here does
// not mean that a nested value can be encoded.
rt::Error CheckValue(const Type& t, const Value& v) {
  switch (t.kind) {
    case Kind::kUint:
    case Kind::kInt: {
      const Int* i = v.Get<Int>();
      if (!i) return Mismatch(t, ShapeName(v));
      if (!IntFits(t, i->word)) return rt::Errorf("abi: value out of range for {}", t.Canonical());
      return {};
    }
    case Kind::kAddress: return v.Get<Address>() ? rt::Error{} : Mismatch(t, ShapeName(v));
    case Kind::kBool: return v.Get<bool>() ? rt::Error{} : Mismatch(t, ShapeName(v));
    case Kind::kFixedBytes: {
      const Fixed* f = v.Get<Fixed>();
      if (!f) return Mismatch(t, ShapeName(v));
      // A shorter type needs zeros in the rest of the word; otherwise the extra bytes would be
      // encoded as padding, which the decoder refuses.
      for (size_t k = t.size; k < 32; ++k) {
        if (f->word[k]) return rt::Errorf("abi: value longer than {}", t.Canonical());
      }
      return {};
    }
    case Kind::kBytes: return v.Get<Bytes>() ? rt::Error{} : Mismatch(t, ShapeName(v));
    case Kind::kString: return v.Get<std::string>() ? rt::Error{} : Mismatch(t, ShapeName(v));
    // A slice may have any length, so there is no count to compare.
    case Kind::kSlice: return v.Get<List>() ? rt::Error{} : Mismatch(t, ShapeName(v));
    case Kind::kArray: {
      const List* l = v.Get<List>();
      if (!l) return Mismatch(t, ShapeName(v));
      if (l->size() != t.size) {
        return rt::Errorf("abi: {} values given for type {}", l->size(), t.Canonical());
      }
      return {};
    }
    case Kind::kTuple: {
      const List* l = v.Get<List>();
      if (!l) return Mismatch(t, ShapeName(v));
      if (l->size() != t.components.size()) {
        return rt::Errorf("abi: {} values given for type {}", l->size(), t.Canonical());
      }
      return {};
    }
  }
  return {};
}

// Appends to out, which may already hold a selector. The arguments are laid out like the
// components of a tuple, but without an offset in front for the whole.
rt::Error EncodeInto(std::span<const Type> types, std::span<const Value> values, Bytes& out) {
  if (types.size() != values.size()) {
    return rt::Errorf("abi: {} values given for {} arguments", values.size(), types.size());
  }
  List list(values.begin(), values.end());
  return EncodeSequence(types.size(), [&](size_t i) -> const Type& { return types[i]; }, list,
                        out);
}

rt::Result<Bytes> Encode(std::span<const Type> types, std::span<const Value> values) {
  Bytes out;
  TW_RETURN_IF_ERROR(EncodeInto(types, values, out));
  return out;
}

// The reverse of EncodeInto: data acts as the region of an unnamed tuple, and its offsets count
// from the first byte, so a selector must be cut off beforehand. Bytes that no head or offset
// leads to are ignored, and an empty type list succeeds with any data.
rt::Result<List> Decode(std::span<const Type> types, std::span<const uint8_t> data) {
  Decoder d;
  List out;
  out.reserve(types.size());
  size_t pos = 0;
  for (const Type& t : types) {
    auto v = d.At(t, data, pos);
    if (!v) return v.error();
    out.push_back(std::move(*v));
    pos += t.HeadSize();
  }
  return out;
}

// Gives a value that CheckValue accepts for the type: a fixed array gets its full count of zero
// elements and a tuple one per component, whereas a slice is empty.
Value ZeroValue(const Type& t) {
  switch (t.kind) {
    case Kind::kUint:
    case Kind::kInt: return Value(Int{});
    case Kind::kAddress: return Value(Address{});
    case Kind::kBool: return Value(false);
    case Kind::kFixedBytes: return Value(Fixed{});
    case Kind::kBytes: return Value(Bytes{});
    case Kind::kString: return Value(std::string{});
    case Kind::kSlice: return Value(List{});
    case Kind::kArray: return Value(List(t.size, ZeroValue(*t.elem)));
    case Kind::kTuple: {
      List l;
      for (const auto& c : t.components) l.push_back(ZeroValue(c));
      return Value(std::move(l));
    }
  }
  return {};
}

}  // namespace tw::eth::abi
