#pragma once

// The store's identifiers: TxID (a transaction), TxUID (one round of a transaction) and
// SeqID (a version of one contract's storage).

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/eth/types.hpp"

namespace tw::dbcommon {

__extension__ using Uint128 = unsigned __int128;

// 32-byte transaction identifier.
struct TxID : eth::FixedBytes<32> {
  static TxID FromBytes(std::span<const uint8_t> b);  // the first 32 bytes; fewer is a programming error
  const std::array<uint8_t, 32>& Raw() const { return bytes; }
  // "0x" and 64 lower-case hex digits.
  std::string String() const;
  // The String text in double quotes.
  std::string MarshalJSON() const;
};

// One round of one transaction: the TxID, then the round byte. 33 zero bytes mean no round.
class TxUID {
 public:
  static constexpr size_t kSize = 33;

  TxUID() = default;
  auto operator<=>(const TxUID&) const = default;

  TxID TxId() const;
  uint8_t Round() const { return raw_[32]; }
  bool IsZero() const;
  // "0x<64 hex digits>::<round in decimal>".
  std::string String() const;
  std::string MarshalJSON() const;
  const std::array<uint8_t, kSize>& ToArray() const { return raw_; }
  std::vector<uint8_t> ToBytes() const { return {raw_.begin(), raw_.end()}; }

 private:
  friend TxUID NewTxUID(const TxID& id, uint8_t round);
  friend TxUID TxUIDFromBytes(std::span<const uint8_t> data);
  std::array<uint8_t, kSize> raw_{};
};

TxUID NewTxUID(const TxID& id, uint8_t round);
// The first 33 bytes; fewer is a programming error.
TxUID TxUIDFromBytes(std::span<const uint8_t> data);

// A version of one contract's storage, counted from 1 per contract; 0 is no version. Stored as
// 16 bytes big-endian so keys sort by version.
class SeqID {
 public:
  static constexpr size_t kSize = 16;

  constexpr SeqID() = default;
  constexpr explicit SeqID(Uint128 v) : val_(v) {}
  constexpr auto operator<=>(const SeqID&) const = default;

  constexpr Uint128 Value() const { return val_; }
  // Plus one; at SeqIDMax a programming error ("overflow").
  SeqID Next() const;
  // Minus one; at 0 a programming error ("underflow").
  SeqID Prev() const;
  constexpr bool Less(SeqID r) const { return val_ < r.val_; }
  constexpr bool LessEq(SeqID r) const { return val_ <= r.val_; }
  // The decimal digits.
  std::string DebugStr() const;
  std::string String() const { return DebugStr(); }
  // The decimal digits, unquoted.
  std::string MarshalJSON() const { return DebugStr(); }
  std::array<uint8_t, kSize> ToArray() const;
  std::vector<uint8_t> ToBytes() const;

 private:
  Uint128 val_ = 0;
};

inline constexpr SeqID SeqIDZero{};
inline constexpr SeqID SeqIDErr{};
inline constexpr SeqID SeqIDMax{~Uint128{0}};

// Writes the 16 big-endian bytes into dst (at least 16 bytes).
void PutSeqID(std::span<uint8_t> dst, SeqID v);
// The version held by the first 16 bytes, big-endian; fewer is a programming error.
SeqID SeqIDFromBytes(std::span<const uint8_t> b);
// The version of the first 16 bytes and the bytes after them.
std::pair<SeqID, std::span<const uint8_t>> FetchSeqID(std::span<const uint8_t> b);

}  // namespace tw::dbcommon
