/*
 * Builds and reads the store's fixed-width keys and values, and does the big-endian arithmetic on
 * them. Encoders chain fields through KeyBuilder, which checks the total length at the end;
 * decoders check the minimum length first and then read the same offsets back. Because numbers are
 * written high byte first, the store's byte order is also numeric order, which range scans and the
 * collector's oldest-first work depend on. Changing a field's order or width changes the stored
 * format and the sort order together.
 */
#include "internal/node/infrastructure/db/dbkeys/keys.hpp"

#include <algorithm>

#include "internal/platform/rt/panic.hpp"

namespace tw::dbkeys {
namespace {

// Appends fields to a fixed-size key.
template <size_t N>
class KeyBuilder {
 public:
  KeyBuilder& Byte(uint8_t b) {
    out_[pos_++] = b;
    return *this;
  }
  KeyBuilder& Bytes(std::span<const uint8_t> b) {
    std::memcpy(out_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
    return *this;
  }
  KeyBuilder& Seq(SeqID s) {
    dbcommon::PutSeqID(std::span<uint8_t>(out_.data() + pos_, 16), s);
    pos_ += 16;
    return *this;
  }
  KeyBuilder& U16(uint16_t v) {
    // High byte first, so 258 becomes 01 02 and indexes sort numerically.
    out_[pos_++] = static_cast<uint8_t>(v >> 8);
    out_[pos_++] = static_cast<uint8_t>(v);
    return *this;
  }
  std::array<uint8_t, N> Done() {
    // A missing field would otherwise go unnoticed, since the unused tail of the array is already
    // zero.
    if (pos_ != N) rt::Panic("key size mismatch");
    return out_;
  }

 private:
  std::array<uint8_t, N> out_{};
  size_t pos_ = 0;
};

// Checks a minimum only; longer input is accepted and the extra bytes are ignored.
void NeedBytes(std::span<const uint8_t> b, size_t n, const char* what) {
  if (b.size() < n) rt::Panic(std::string("short record: ") + what);
}

// The caller must already have checked that b holds at least at + 20 bytes.
eth::Address AddressAt(std::span<const uint8_t> b, size_t at) {
  eth::Address a;
  std::memcpy(a.bytes.data(), b.data() + at, 20);
  return a;
}

}  // namespace

// Fills the last eight bytes from the low end and leaves the first 24 zero: 258 gives byte 31 = 2
// and byte 30 = 1.
Block Block::FromUint64(uint64_t v) {
  Block b;
  for (int i = 31; i >= 24; --i) {
    b.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return b;
}

std::string Block::String() const {
  // A working copy, because the division below consumes the number.
  std::array<uint8_t, 32> n = bytes;
  std::string out;
  for (;;) {
    bool zero = std::all_of(n.begin(), n.end(), [](uint8_t x) { return x == 0; });
    if (zero) break;
    unsigned rem = 0;
    // One long division by ten, high byte first, leaving the quotient in place and the next digit
    // in rem. For 258 (01 02): 1 gives 0 remainder 1, then 256 + 2 gives 25 remainder 8, so '8'
    // comes out first and the digits are reversed at the end.
    for (auto& byte : n) {
      unsigned cur = (rem << 8) | byte;
      byte = static_cast<uint8_t>(cur / 10);
      rem = cur % 10;
    }
    out.push_back(static_cast<char>('0' + rem));
  }
  // Zero stops the loop before any digit is produced.
  if (out.empty()) return "0";
  std::reverse(out.begin(), out.end());
  return out;
}

bool Block::Increment() {
  for (int i = 31; i >= 0; --i) {
    // A byte that becomes 0 was 0xFF, so the carry moves one byte to the left: 01 FF becomes 02
    // 00.
    if (++bytes[static_cast<size_t>(i)] != 0) return true;
  }
  return false;
}

std::array<uint8_t, 35> TxDataKey::Encode() const {
  return KeyBuilder<35>().Byte('A').Byte('D').Bytes(uid.ToArray()).Done();
}
std::array<uint8_t, 22> AccountInfoKey::Encode() const {
  return KeyBuilder<22>().Byte('A').Byte('I').Bytes(address.bytes).Done();
}
std::array<uint8_t, 38> SeqID2TxUIDKey::Encode() const {
  return KeyBuilder<38>().Byte('A').Byte('S').Bytes(address.bytes).Seq(seq).Done();
}
std::array<uint8_t, 34> EventsBlockBloomKey::Encode() const {
  return KeyBuilder<34>().Byte('E').Byte('B').Bytes(block.bytes).Done();
}
std::array<uint8_t, 34> EventsBlockTxPrefix::Encode() const {
  // Must match the first 34 bytes of EventsBlockTx, or a scan by block would miss its entries.
  return KeyBuilder<34>().Byte('E').Byte('T').Bytes(block.bytes).Done();
}
std::array<uint8_t, EventsBlockTx::kSize> EventsBlockTx::Encode() const {
  // 2 + 32 + 1 + 33 = 68 bytes. The kind stands before the uid, so a block's entries are grouped
  // by kind.
  return KeyBuilder<kSize>().Byte('E').Byte('T').Bytes(block.bytes).Byte(kind).Bytes(uid.ToArray()).Done();
}
void EventsBlockTx::Decode(std::span<const uint8_t> b) {
  // Only the length is checked, not the two prefix bytes; the caller must pass a key from the
  // right area.
  NeedBytes(b, kSize, "EventsBlockTx");
  std::memcpy(block.bytes.data(), b.data() + 2, 32);
  kind = b[34];
  uid = dbcommon::TxUIDFromBytes(b.subspan(35));
}
EventsBlockTx DecodeEventsBlockTx(std::span<const uint8_t> b) {
  EventsBlockTx e;
  e.Decode(b);
  return e;
}
std::array<uint8_t, 35> EventsTxUIDInfoKey::Encode() const {
  return KeyBuilder<35>().Byte('E').Byte('I').Bytes(uid.ToArray()).Done();
}
// Without an area prefix the transaction id's own first bytes decide where the record sorts, so it
// can fall inside another area and scans there must tell it apart, for example by its length of
// 35.
std::array<uint8_t, 35> EventUID::Encode() const { return KeyBuilder<35>().Bytes(uid.ToArray()).U16(index).Done(); }
std::array<uint8_t, GCTask::kSize> GCTask::Encode() const {
  return KeyBuilder<kSize>().Byte('G').Byte('T').Bytes(address.bytes).Seq(seq).Done();
}
void GCTask::Decode(std::span<const uint8_t> b) {
  NeedBytes(b, kSize, "GCTask");
  address = AddressAt(b, 2);
  seq = dbcommon::SeqIDFromBytes(b.subspan(22));
}
std::array<uint8_t, 38> GCDiscard::Encode() const {
  // Same layout and length as GCTask; only the second byte keeps marks and tasks apart.
  return KeyBuilder<38>().Byte('G').Byte('D').Bytes(address.bytes).Seq(seq).Done();
}
std::array<uint8_t, 22> GCPrunedBottomKey::Encode() const {
  return KeyBuilder<22>().Byte('G').Byte('B').Bytes(address.bytes).Done();
}

std::array<uint8_t, TxDataVal::kSize> TxDataVal::Encode() const {
  // Address at 0, version at 20, previous version at 36, 52 bytes in all; Decode uses the same
  // offsets.
  return KeyBuilder<kSize>().Bytes(Address.bytes).Seq(SeqID).Seq(Prev).Done();
}
void TxDataVal::Decode(std::span<const uint8_t> b) {
  NeedBytes(b, kSize, "TxDataVal");
  Address = AddressAt(b, 0);
  SeqID = dbcommon::SeqIDFromBytes(b.subspan(20));
  Prev = dbcommon::SeqIDFromBytes(b.subspan(36));
}

std::array<uint8_t, AccountInfoVal::kSize> AccountInfoVal::Encode() const { return MaxSeqID.ToArray(); }
void AccountInfoVal::Decode(std::span<const uint8_t> b) {
  NeedBytes(b, kSize, "AccountInfoVal");
  MaxSeqID = dbcommon::SeqIDFromBytes(b);
}

std::array<uint8_t, GCPrunedBottomVal::kSize> GCPrunedBottomVal::Encode() const { return seq.ToArray(); }
void GCPrunedBottomVal::Decode(std::span<const uint8_t> b) {
  NeedBytes(b, kSize, "GCPrunedBottomVal");
  seq = dbcommon::SeqIDFromBytes(b);
}

std::array<uint8_t, EventsBlockBloomVal::kSize> EventsBlockBloomVal::Encode() const {
  return KeyBuilder<kSize>().Bytes(Bloom).Byte(KindMask).Done();
}
void EventsBlockBloomVal::Decode(std::span<const uint8_t> b) {
  NeedBytes(b, kSize, "EventsBlockBloomVal");
  std::memcpy(Bloom.data(), b.data(), 256);
  KindMask = b[256];
}
EventsBlockBloomVal DecodeEventsBlockBloomVal(std::span<const uint8_t> b) {
  EventsBlockBloomVal v;
  v.Decode(b);
  return v;
}

std::array<uint8_t, EventsTxUIDInfoVal::kSize> EventsTxUIDInfoVal::Encode() const {
  return KeyBuilder<kSize>().Bytes(Bloom).Bytes(Address.bytes).U16(Count).Done();
}
void EventsTxUIDInfoVal::Decode(std::span<const uint8_t> b) {
  NeedBytes(b, kSize, "EventsTxUIDInfoVal");
  std::memcpy(Bloom.data(), b.data(), 256);
  Address = AddressAt(b, 256);
  // The count follows 256 bloom bytes and 20 address bytes, hence offsets 276 and 277.
  Count = static_cast<uint16_t>((b[276] << 8) | b[277]);
}
EventsTxUIDInfoVal DecodeEventsTxUIDInfoVal(std::span<const uint8_t> b) {
  EventsTxUIDInfoVal v;
  v.Decode(b);
  return v;
}

// Same carry as Block::Increment, for any length: the prefix "GT" becomes "GU". On failure the
// bytes have already wrapped to zero, so the caller must not use them as a bound; an empty span
// fails as well.
rt::Error IncrementArray(std::span<uint8_t> b) {
  for (size_t i = b.size(); i-- > 0;) {
    if (++b[i] != 0) return {};
  }
  return rt::New("unable to increment");
}

}  // namespace tw::dbkeys
