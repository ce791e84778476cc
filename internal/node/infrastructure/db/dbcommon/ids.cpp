/*
 * Builds the store's identifiers and converts them to and from bytes and text; input that is too
 * short and steps past either end of the version range end in rt::Panic. A TxUID keeps its round
 * in the byte after the 32 id bytes. PutSeqID and SeqIDFromBytes mirror each other, and the other
 * SeqID byte conversions go through them, so the byte order is settled there.
 */
#include "internal/node/infrastructure/db/dbcommon/ids.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/platform/rt/panic.hpp"

namespace tw::dbcommon {

TxID TxID::FromBytes(std::span<const uint8_t> b) {
  if (b.size() < 32) rt::Panic("TxID needs 32 bytes");
  TxID id;
  std::memcpy(id.bytes.data(), b.data(), 32);
  return id;
}

std::string TxID::String() const { return eth::HexEncode0x(bytes); }
std::string TxID::MarshalJSON() const { return "\"" + String() + "\""; }

TxUID NewTxUID(const TxID& id, uint8_t round) {
  TxUID u;
  std::memcpy(u.raw_.data(), id.bytes.data(), 32);
  u.raw_[32] = round;
  return u;
}

TxUID TxUIDFromBytes(std::span<const uint8_t> data) {
  if (data.size() < TxUID::kSize) rt::Panic("TxUID needs 33 bytes");
  TxUID u;
  std::memcpy(u.raw_.data(), data.data(), TxUID::kSize);
  return u;
}

// raw_ has 33 bytes; FromBytes copies the first 32, which drops the round.
TxID TxUID::TxId() const { return TxID::FromBytes(raw_); }
bool TxUID::IsZero() const {
  // The round byte counts too: a zero id with round 1 is not zero.
  return std::all_of(raw_.begin(), raw_.end(), [](uint8_t b) { return b == 0; });
}
std::string TxUID::String() const {
  return fmt::format("0x{}::{}", eth::HexEncode(std::span<const uint8_t>(raw_.data(), 32)), raw_[32]);
}
std::string TxUID::MarshalJSON() const { return "\"" + String() + "\""; }

SeqID SeqID::Next() const {
  // Without this check the addition would wrap to 0, which stands for no version.
  if (val_ == SeqIDMax.val_) rt::Panic("overflow");
  return SeqID(val_ + 1);
}

SeqID SeqID::Prev() const {
  if (val_ == 0) rt::Panic("underflow");
  return SeqID(val_ - 1);
}

std::string SeqID::DebugStr() const {
  // The loop below emits no digit for 0.
  if (val_ == 0) return "0";
  std::string out;
  // Digits come out lowest first, 120 as 0, 2, 1, hence the reverse afterwards.
  for (Uint128 v = val_; v != 0; v /= 10) out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
  std::reverse(out.begin(), out.end());
  return out;
}

std::array<uint8_t, SeqID::kSize> SeqID::ToArray() const {
  std::array<uint8_t, kSize> out{};
  PutSeqID(out, *this);
  return out;
}

std::vector<uint8_t> SeqID::ToBytes() const {
  auto a = ToArray();
  return {a.begin(), a.end()};
}

void PutSeqID(std::span<uint8_t> dst, SeqID v) {
  if (dst.size() < SeqID::kSize) rt::Panic("PutSeqID needs 16 bytes");
  Uint128 x = v.Value();
  // Fills from the last byte backwards: 258 puts 2 in dst[15] and 1 in dst[14]. The index is
  // signed so that the loop can end below 0.
  for (int i = 15; i >= 0; --i) {
    dst[static_cast<size_t>(i)] = static_cast<uint8_t>(x);
    x >>= 8;
  }
}

SeqID SeqIDFromBytes(std::span<const uint8_t> b) {
  if (b.size() < SeqID::kSize) rt::Panic("SeqID needs 16 bytes");
  Uint128 x = 0;
  for (size_t i = 0; i < SeqID::kSize; ++i) x = (x << 8) | b[i];
  return SeqID(x);
}

std::pair<SeqID, std::span<const uint8_t>> FetchSeqID(std::span<const uint8_t> b) {
  // Braced initialisers run left to right, so the size check in SeqIDFromBytes comes before
  // subspan, which must not be given a shorter span. The second part points into b and is valid
  // only as long as b's data.
  return {SeqIDFromBytes(b), b.subspan(SeqID::kSize)};
}

}  // namespace tw::dbcommon
