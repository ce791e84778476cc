/*
 * Writes values to a tagged binary format, reads them back under a memory budget and measures what
 * a decoded value takes in memory. A value starts with a header, the number payload * 8 + tag in
 * groups of seven bits, lowest first, where the payload is the integer itself, a length or count,
 * or the code of a special value. The decoder walks the input once and recurses into arrays and
 * maps, sharing one read position and one remaining budget across all levels. Decode, the entry
 * point, accepts exactly one value that fills the whole input.
 */
#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"

#include "internal/utils/quote.hpp"

namespace tw::zelkorcalldata {

bool ValidUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // The range of the second byte, narrowed below for four lead bytes; later bytes are held to
    // the full 80 to BF. So E0 80 80 fails here, as E0 needs at least A0 next.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

namespace detail {

// The first byte takes the tag and the payload's low four bits, the later ones seven bits each.
// Splitting it this way avoids payload * 8, which would overflow 64 bits for a large payload.
// Payload 20 with tag 4 gives A4 01, read back as 164: 164 & 7 = 4 and 164 >> 3 = 20.
void WriteHeader(Bytes& out, uint64_t payload, uint8_t tag) {
  uint8_t first = static_cast<uint8_t>(((payload & 0x0F) << 3) | tag);
  uint64_t rest = payload >> 4;
  if (rest == 0) {
    out.push_back(first);
    return;
  }
  out.push_back(first | 0x80);
  while (rest >= 0x80) {
    out.push_back(static_cast<uint8_t>((rest & 0x7F) | 0x80));
    rest >>= 7;
  }
  out.push_back(static_cast<uint8_t>(rest));
}

// A plain length without a tag, the form in which Decoder::Key reads a key's length: 300 becomes
// AC 02.
void WriteLength(Bytes& out, uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
}

// A negative number is stored as its magnitude minus one, so -1 has payload 0 and zero has a
// single form, the positive one. The decoder adds the one back.
void WriteInteger(Bytes& out, const Integer& v) {
  const auto& mag = v.Magnitude();
  if (mag.empty()) {
    out.push_back(kPosInt);
    return;
  }
  if (mag.size() == 1) {
    if (v.Negative()) {
      WriteHeader(out, mag[0] - 1, kNegInt);
    } else {
      WriteHeader(out, mag[0], kPosInt);
    }
    return;
  }
  // Header = payload * 8 + tag over as many limbs as it takes.
  std::vector<uint64_t> payload = mag;
  if (v.Negative()) {
    // A zero limb wraps to all ones and passes the borrow on: for -2^64 the limbs {0, 1} become
    // {UINT64_MAX, 0}.
    for (auto& limb : payload) {  // minus one, borrowing
      if (limb-- != 0) break;
    }
  }
  std::vector<uint64_t> h(payload.size() + 1, 0);
  for (size_t i = 0; i < payload.size(); ++i) {
    h[i] |= payload[i] << 3;
    h[i + 1] |= payload[i] >> 61;
  }
  h[0] |= v.Negative() ? kNegInt : kPosInt;
  while (!h.empty() && h.back() == 0) h.pop_back();
  // The zero limbs on top must be gone by now, since __builtin_clzll is undefined for 0 and the
  // last group must not be empty. For -2^64, 67 bits remain, which makes ten bytes.
  size_t bits = (h.size() - 1) * 64 + (64 - static_cast<size_t>(__builtin_clzll(h.back())));
  for (size_t pos = 0; pos < bits; pos += 7) {
    size_t limb = pos / 64, off = pos % 64;
    uint64_t group = h[limb] >> off;
    // A group can straddle two limbs: at off 63 it takes one bit from this limb and six from the
    // next.
    if (off > 57 && limb + 1 < h.size()) group |= h[limb + 1] << (64 - off);
    uint8_t b = static_cast<uint8_t>(group & 0x7F);
    if (pos + 7 < bits) b |= 0x80;
    out.push_back(b);
  }
}

rt::Error WriteText(Bytes& out, std::string_view text) {
  if (!ValidUTF8(text)) return ErrInvalidUTF8;
  WriteHeader(out, text.size(), kText);
  out.insert(out.end(), text.begin(), text.end());
  return {};
}

void WriteBytes(Bytes& out, std::span<const uint8_t> bytes) {
  WriteHeader(out, bytes.size(), kBytes);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Only the text of err is carried over; the error that callers can match is ErrEncodingFailed.
rt::Error ElementError(size_t index, const rt::Error& err) {
  return rt::Wrapf(ErrEncodingFailed, "encoding array element {}: {}", index, err.Message());
}

rt::Error MapKeyError(std::string_view key) { return rt::Wrapf(ErrInvalidUTF8, "map key {}", utils::Quote(key)); }

rt::Error WriteValue(Bytes& out, const Value& v) {
  switch (v.GetKind()) {
    case Value::Kind::kNull:
      out.push_back(0x00);
      return {};
    case Value::Kind::kBool:
      return Append(out, *v.Get<bool>());
    case Value::Kind::kAddress:
      return Append(out, *v.Get<eth::Address>());
    case Value::Kind::kInteger:
      WriteInteger(out, *v.Get<Integer>());
      return {};
    case Value::Kind::kBytes:
      WriteBytes(out, *v.Get<Bytes>());
      return {};
    case Value::Kind::kText:
      return WriteText(out, *v.Get<std::string>());
    case Value::Kind::kArray:
      return Append(out, *v.Get<Array>());
    case Value::Kind::kMap:
      return Append(out, *v.Get<Map>());
    case Value::Kind::kFloat:
      return rt::Wrap("unsupported kind float64", ErrUnsupportedType);
  }
  return {};
}

}  // namespace detail

namespace {

// The memory of a decoded value, as the allocator hands it out: a heap block of n bytes takes
// n plus its 8-byte header rounded up to 16, at least 32.
constexpr uint64_t Chunk(uint64_t n) { return std::max<uint64_t>(32, (n + 8 + 15) & ~uint64_t{15}); }
constexpr uint64_t kSlot = sizeof(Value);
constexpr uint64_t kBlockOverhead = 16;  // of an array's one block of slots
// A map entry's node beside its value's slot: the tree's links and colour, and the key's string.
constexpr uint64_t kMapNode = Chunk(4 * sizeof(void*) + sizeof(std::string) + kSlot) - kSlot;
constexpr size_t kShortString = 15;  // held in the string itself

// One limb takes Chunk(8): 8 + 23 = 31 is cut to 16, then raised to the minimum of 32. Four limbs
// take 48.
uint64_t IntegerHeap(const Integer& i) { return i.IsZero() ? 0 : Chunk(8 * i.Magnitude().size()); }
uint64_t BytesHeap(size_t n) { return n == 0 ? 0 : Chunk(n); }
// The extra byte is the string's terminator: 15 characters cost nothing, 16 cost Chunk(17) = 32.
uint64_t TextHeap(size_t n) { return n <= kShortString ? 0 : Chunk(n + 1); }

// "decoded value too large for its limit: invalid calldata format", both sentinels.
class OverLimitError final : public rt::ErrorValue {
 public:
  std::string Message() const override { return rt::Wrap(ErrOverLimit.Message(), ErrInvalidCalldata).Message(); }
  std::vector<rt::Error> Unwrap() const override { return {ErrOverLimit, ErrInvalidCalldata}; }
};

// Holds the state of one decoding pass. The position never passes the end of the input, so
// in_.size() - pos_ cannot wrap, and the length checks rely on that. The input is only viewed and
// must outlive the decoder.
class Decoder {
 public:
  Decoder(std::span<const uint8_t> in, uint64_t maxBytes) : in_(in), left_(maxBytes) {}

  size_t Pos() const { return pos_; }

  rt::Result<Value> One(int depth) {
    if (pos_ >= in_.size()) return ErrUnexpectedEnd;
    uint64_t payload = 0;
    uint8_t tag = 0;
    bool fits = true;  // the payload fits in 64 bits
    std::vector<uint64_t> big;
    TW_RETURN_IF_ERROR(ReadHeader(payload, tag, fits, big));
    // Charged for each value before its kind is looked at, so that even one-byte nulls use up the
    // budget.
    TW_RETURN_IF_ERROR(Charge(kSlot));
    switch (tag) {
      case 0: {
        switch (payload) {
          case 0:
            return Value();
          case 1:
            return Value(false);
          case 2:
            return Value(true);
          case 3: {
            if (in_.size() - pos_ < 20) return ErrUnexpectedEnd;
            eth::Address a;
            std::copy_n(in_.begin() + static_cast<ptrdiff_t>(pos_), 20, a.bytes.begin());
            pos_ += 20;
            return Value(a);
          }
          default:
            return rt::Wrapf(ErrInvalidCalldata, "unknown special type {}", payload);
        }
      }
      case 1:
      case 2: {
        std::vector<uint64_t> mag = fits ? std::vector<uint64_t>{payload} : std::move(big);
        // Undoes the minus one of the encoding. Payload 0 becomes magnitude 1, and {UINT64_MAX}
        // wraps to {0} with a carry, giving {0, 1}, which is 2^64.
        if (tag == 2) {
          bool carry = true;
          for (auto& limb : mag) {
            if (++limb != 0) {
              carry = false;
              break;
            }
          }
          if (carry) mag.push_back(1);
        }
        Integer i = Integer::FromLimbs(tag == 2, std::move(mag));  // no longer than the header
        TW_RETURN_IF_ERROR(Charge(IntegerHeap(i)));
        return Value(std::move(i));
      }
      case 3:
      case 4: {
        if (!fits) return rt::Wrap(tag == 3 ? "bytes length too large" : "string length too large", ErrInvalidCalldata);
        // Compared with what is left rather than as pos_ + payload, which could overflow. It must
        // come before the charge and the copy, which take the length as real.
        if (payload > in_.size() - pos_) return ErrUnexpectedEnd;
        TW_RETURN_IF_ERROR(Charge(tag == 3 ? BytesHeap(payload) : TextHeap(payload)));
        auto start = in_.begin() + static_cast<ptrdiff_t>(pos_);
        pos_ += payload;
        if (tag == 3) return Value(Bytes(start, start + static_cast<ptrdiff_t>(payload)));
        std::string text(reinterpret_cast<const char*>(&*start), payload);
        if (!ValidUTF8(text)) return ErrInvalidUTF8;
        return Value(std::move(text));
      }
      case 5: {
        if (!fits) return rt::Wrap("array length too large", ErrInvalidCalldata);
        // Bounds the recursion of One, and with it the stack that hostile depth could use; a
        // scalar at this depth is still accepted.
        if (depth >= kMaxNesting) return NestingError();
        Array out;
        // Every element takes at least a byte of the input and a slot of the budget, so room
        // for more is never needed. The reserved slots are charged before the elements come
        // (an array within this one reserves from what is left), and each is handed back just
        // before its element charges its own slot.
        const uint64_t reserved = std::min({payload, static_cast<uint64_t>(in_.size() - pos_), left_ / kSlot});
        out.reserve(reserved);
        left_ -= reserved * kSlot;
        for (uint64_t i = 0; i < payload; ++i) {
          // With room for ten slots and three elements, seven stay free while the array is read,
          // and each element's refund and charge cancel out. Past the reserved count there is no
          // refund, so a count that is too high ends in an error from the input or the budget.
          if (i < reserved) left_ += kSlot;
          // An empty array allocates no block and pays nothing, as in Footprint.
          if (i == 0) TW_RETURN_IF_ERROR(Charge(kBlockOverhead));
          auto e = One(depth + 1);
          if (!e) return rt::Wrapf(e.error(), "decoding array element {}", i);
          out.push_back(std::move(*e));
        }
        return Value(std::move(out));
      }
      case 6: {
        if (!fits) return rt::Wrap("map length too large", ErrInvalidCalldata);
        if (depth >= kMaxNesting) return NestingError();
        Map out;
        // Nothing is reserved for the count, so a huge one costs nothing up front and ends when
        // the input or budget does.
        for (uint64_t i = 0; i < payload; ++i) {
          auto key = Key();
          if (!key) return rt::Wrapf(key.error(), "decoding map key {}", i);
          // The value's own slot is left out here because One charges it.
          if (auto err = Charge(kMapNode + TextHeap(key->size()))) return rt::Wrapf(err, "decoding map key {}", i);
          auto v = One(depth + 1);
          if (!v) return rt::Wrapf(v.error(), "decoding map value for key {}", *key);
          // For a repeated key the last value wins, while the charges for the earlier one stay
          // spent.
          out.insert_or_assign(std::move(*key), std::move(*v));
        }
        return Value(std::move(out));
      }
      default:
        return rt::Wrapf(ErrInvalidCalldata, "unknown type {}", tag);
    }
  }

 private:
  static rt::Error NestingError() { return rt::Wrapf(ErrInvalidCalldata, "nesting deeper than {}", kMaxNesting); }

  // Checks before subtracting, so left_ cannot wrap round to a huge budget.
  rt::Error Charge(uint64_t bytes) {
    if (bytes > left_) return rt::MakeError<OverLimitError>();
    left_ -= bytes;
    return {};
  }

  // The header as tag and payload; a payload of more than 64 bits comes in big (limbs) with
  // fits false and its low 64 bits in payload.
  rt::Error ReadHeader(uint64_t& payload, uint8_t& tag, bool& fits, std::vector<uint64_t>& big) {
    // Fast path: up to nine bytes hold 63 bits.
    uint64_t h = 0;
    size_t i = 0;
    for (; i < 9; ++i) {
      if (pos_ + i >= in_.size()) return ErrUnexpectedEnd;
      uint8_t b = in_[pos_ + i];
      h |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        pos_ += i + 1;
        tag = static_cast<uint8_t>(h & 7);
        payload = h >> 3;
        fits = true;
        return {};
      }
    }
    // Long header: gather every group into limbs.
    std::vector<uint64_t> limbs;
    size_t bit = 0;
    // Starts again from the first header byte: the fast path moves pos_ only when it succeeds.
    size_t p = pos_;
    for (;;) {
      if (p >= in_.size()) return ErrUnexpectedEnd;
      uint8_t b = in_[p++];
      uint64_t g = b & 0x7F;
      size_t limb = bit / 64, off = bit % 64;
      // Zero groups add no limbs, so a long run of them takes no memory.
      if (g) {
        if (limbs.size() <= limb + 1) limbs.resize(limb + 2, 0);
        limbs[limb] |= g << off;
        if (off > 57) limbs[limb + 1] |= g >> (64 - off);
      }
      bit += 7;
      if (!(b & 0x80)) break;
    }
    pos_ = p;
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
    tag = limbs.empty() ? 0 : static_cast<uint8_t>(limbs[0] & 7);
    // payload = header >> 3
    for (size_t k = 0; k < limbs.size(); ++k) {
      // The next limb is still unshifted here, so its low three bits move into the top of this
      // one.
      limbs[k] >>= 3;
      if (k + 1 < limbs.size()) limbs[k] |= limbs[k + 1] << 61;
    }
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
    payload = limbs.empty() ? 0 : limbs[0];
    // A long header may still fit: a payload of UINT64_MAX needs 67 bits, thus ten bytes, but is
    // one limb after the shift.
    fits = limbs.size() <= 1;
    big = std::move(limbs);
    return {};
  }

  rt::Result<std::string> Key() {
    uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      if (pos_ >= in_.size()) return ErrUnexpectedEnd;
      uint8_t b = in_[pos_++];
      if (shift < 64) n |= static_cast<uint64_t>(b & 0x7F) << shift;
      // At shift 63 just the group's lowest bit fits in n. Anything higher sets n to the maximum,
      // which later groups cannot lower, and the length check below then refuses it.
      if ((shift >= 64 && (b & 0x7F)) || (shift == 63 && (b & 0x7E))) n = UINT64_MAX;  // beyond any input
      if (!(b & 0x80)) break;
    }
    if (n > in_.size() - pos_) return ErrUnexpectedEnd;
    std::string key(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    if (!ValidUTF8(key)) return ErrInvalidUTF8;
    return key;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  uint64_t left_;  // of the memory budget
};

}  // namespace

rt::Result<Value> Decode(std::span<const uint8_t> data) { return Decode(data, DecodeLimits{}); }

rt::Result<Value> Decode(std::span<const uint8_t> data, const DecodeLimits& limits) {
  if (data.empty()) return ErrUnexpectedEnd;
  Decoder d(data, limits.MaxBytes);
  auto v = d.One(0);
  if (!v) return v.error();
  // Without this check, bytes after the value would be silently ignored.
  if (d.Pos() != data.size()) return rt::Wrap("unexpected extra data after decoding", ErrInvalidCalldata);
  return v;
}

// Adds up the same amounts that Decoder charges, so the two must change together. An array of two
// nulls gives three slots plus 16 bytes in both. They differ for input with repeated map keys,
// where the decoder has also charged for the replaced entries.
uint64_t Footprint(const Value& v) {
  uint64_t n = kSlot;
  if (const auto* i = v.Get<Integer>()) {
    n += IntegerHeap(*i);
  } else if (const auto* b = v.Get<Bytes>()) {
    n += BytesHeap(b->size());
  } else if (const auto* t = v.Get<std::string>()) {
    n += TextHeap(t->size());
  } else if (const auto* a = v.Get<Array>()) {
    if (!a->empty()) n += kBlockOverhead;
    for (const auto& e : *a) n += Footprint(e);
  } else if (const auto* m = v.Get<Map>()) {
    for (const auto& [key, e] : *m) n += kMapNode + TextHeap(key.size()) + Footprint(e);
  }
  return n;
}

}  // namespace tw::zelkorcalldata
