#pragma once

// The store's key space and fixed-width record codecs. Every byte position here is a stored
// format: a store written by one build must be readable by the next.
//
// Areas by first byte: "A" account records, "B" the settlement-sync mark (and, "BT" + TxUID + 0,
// the traces it owes), "E" the event index,
// "G" the garbage collector, "S" the contract-storage trie, "T" execution traces; within
// "A", "E" and "G" the second byte chooses the record kind. Event records ("TxUID" + index)
// carry no area prefix. Numbers are unsigned big-endian: versions 16 bytes, block numbers 32,
// event indexes and counts 2.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/node/infrastructure/db/dbcommon/writer.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/kv/kv.hpp"

namespace tw::dbkeys {

using dbcommon::SeqID;
using dbcommon::TxUID;

inline constexpr uint8_t kPrefixAccount = 'A';
inline constexpr uint8_t kPrefixRollupSync = 'B';
inline constexpr uint8_t kPrefixEvents = 'E';
inline constexpr uint8_t kPrefixGC = 'G';
inline constexpr uint8_t kPrefixStorage = 'S';
inline constexpr uint8_t kPrefixTrace = 'T';

// The settlement-sync mark's key.
inline constexpr std::array<uint8_t, 1> kRollupSyncDataKey{'B'};

// A 256-bit block number, 32 bytes big-endian.
struct Block : eth::FixedBytes<32> {
  static Block FromUint64(uint64_t v);
  // The decimal digits.
  std::string String() const;
  // The next block number; at 2^256 - 1 it wraps to 0 and returns false.
  bool Increment();
};

using BloomBytes = std::array<uint8_t, 256>;

// ---- keys ----

struct TxDataKey {
  TxUID uid;
  std::array<uint8_t, 35> Encode() const;
};

struct AccountInfoKey {
  eth::Address address;
  std::array<uint8_t, 22> Encode() const;
};

struct SeqID2TxUIDKey {
  eth::Address address;
  SeqID seq;
  std::array<uint8_t, 38> Encode() const;
};

struct EventsBlockBloomKey {
  Block block;
  std::array<uint8_t, 34> Encode() const;
};

// The first 34 bytes of every kind entry of the block.
struct EventsBlockTxPrefix {
  Block block;
  std::array<uint8_t, 34> Encode() const;
};

struct EventsBlockTx {
  static constexpr size_t kSize = 68;
  Block block;
  uint8_t kind = 0;
  TxUID uid;
  std::array<uint8_t, kSize> Encode() const;
  // Reads bytes 2..67; fewer than 68 bytes is a programming error.
  void Decode(std::span<const uint8_t> b);
};
EventsBlockTx DecodeEventsBlockTx(std::span<const uint8_t> b);

struct EventsTxUIDInfoKey {
  TxUID uid;
  std::array<uint8_t, 35> Encode() const;
};

struct EventUID {
  TxUID uid;
  uint16_t index = 0;
  std::array<uint8_t, 35> Encode() const;
};

struct GCTask {
  static constexpr size_t kSize = 38;
  eth::Address address;
  SeqID seq;
  std::array<uint8_t, kSize> Encode() const;
  // Reads the address from bytes 2..21 and the version from 22..37; fewer than 38 bytes is a
  // programming error.
  void Decode(std::span<const uint8_t> b);
};

struct GCDiscard {
  eth::Address address;
  SeqID seq;
  std::array<uint8_t, 38> Encode() const;
};

struct GCPrunedBottomKey {
  eth::Address address;
  std::array<uint8_t, 22> Encode() const;
};

// ---- values ----

struct TxDataVal {
  static constexpr size_t kSize = 52;
  eth::Address Address;
  dbcommon::SeqID SeqID;
  dbcommon::SeqID Prev;
  std::array<uint8_t, kSize> Encode() const;
  void Decode(std::span<const uint8_t> b);
  bool operator==(const TxDataVal&) const = default;
};

struct AccountInfoVal {
  static constexpr size_t kSize = 16;
  SeqID MaxSeqID;
  std::array<uint8_t, kSize> Encode() const;
  void Decode(std::span<const uint8_t> b);
};

struct GCPrunedBottomVal {
  static constexpr size_t kSize = 16;
  SeqID seq;
  std::array<uint8_t, kSize> Encode() const;
  void Decode(std::span<const uint8_t> b);
};

struct EventsBlockBloomVal {
  static constexpr size_t kSize = 257;
  BloomBytes Bloom{};
  uint8_t KindMask = 0;
  std::array<uint8_t, kSize> Encode() const;
  void Decode(std::span<const uint8_t> b);
};
EventsBlockBloomVal DecodeEventsBlockBloomVal(std::span<const uint8_t> b);

struct EventsTxUIDInfoVal {
  static constexpr size_t kSize = 278;
  BloomBytes Bloom{};
  eth::Address Address;
  uint16_t Count = 0;
  std::array<uint8_t, kSize> Encode() const;
  void Decode(std::span<const uint8_t> b);
};
EventsTxUIDInfoVal DecodeEventsTxUIDInfoVal(std::span<const uint8_t> b);

// ---- helpers ----

// Adds one to the bytes read as a big-endian number, in place; all 0xFF fails with
// "unable to increment". A prefix and its incremented copy bound every key with that prefix.
rt::Error IncrementArray(std::span<uint8_t> b);

// A value codec's Decode as a function returning the record.
template <class T>
T DecodeAs(std::span<const uint8_t> b) {
  T out;
  out.Decode(b);
  return out;
}

// Reads key and decodes the stored bytes. A failed read (not found included) gives the zero
// value and the store's error unchanged; otherwise the error of releasing the value.
template <class T>
rt::Result<T> ReadDecoding(const kv::Reader& reader, std::span<const uint8_t> key,
                           const std::function<T(std::span<const uint8_t>)>& decode) {
  auto v = reader.Get(key);
  if (!v) return v.error();
  T out = decode(v->Data());
  TW_RETURN_IF_ERROR(v->Close());
  return out;
}

}  // namespace tw::dbkeys
