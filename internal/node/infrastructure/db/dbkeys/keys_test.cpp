/*
 * Pins the binary form of the store's keys and values, on which finding and decoding stored
 * records depends. One table compares encodings with hex strings assembled from their parts; the
 * other tests decode what was encoded, check that byte order equals field order, and try the
 * increment that turns a key prefix into the upper bound of a range. The helpers put marker bytes
 * at the ends of addresses and identifiers, so a shifted or reversed field shows.
 */
#include "internal/node/infrastructure/db/dbkeys/keys.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw::dbkeys {
namespace {

using dbcommon::NewTxUID;
using dbcommon::TxID;

// Addr(0x11, 0x22) is expected in hex as 11, 18 zero bytes and 22.
eth::Address Addr(uint8_t first, uint8_t last = 0) {
  eth::Address a;
  a.bytes[0] = first;
  a.bytes[19] = last;
  return a;
}

// The round follows the 32 id bytes as a 33rd: Uid(0x77, 5) is expected as 77, 30 zero bytes, 99
// and 05.
TxUID Uid(uint8_t first, uint8_t round) {
  TxID id;
  id.bytes[0] = first;
  id.bytes[31] = 0x99;
  return NewTxUID(id, round);
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  return eth::HexEncode(a);
}
// Arrays of different sizes are different types; as vectors, keys of unequal length can be
// compared, and a proper prefix sorts first.
template <size_t N>
std::vector<uint8_t> Vec(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

// n zeros and then tail, built in place: g++ 12 warns (falsely) about moving a temporary
// string of this length out of "+" when the unit uses a precompiled header.
std::string ZeroPadded(size_t n, std::string_view tail) {
  std::string s(n, '0');
  s += tail;
  return s;
}

TEST(KeyLayout, EveryKeyByteForByte) {
  const std::string addr = "11" + std::string(36, '0') + "22";
  const std::string uid = "77" + std::string(60, '0') + "99" + "05";
  // Sequence numbers take 16 bytes and block numbers 32, both big-endian, hence 32 and 64 hex
  // digits.
  const std::string seq5 = ZeroPadded(30, "05");
  const std::string blk = ZeroPadded(62, "0a");
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"AD", Hex(TxDataKey{Uid(0x77, 5)}.Encode()), "4144" + uid},
      {"AI", Hex(AccountInfoKey{Addr(0x11, 0x22)}.Encode()), "4149" + addr},
      {"AS", Hex(SeqID2TxUIDKey{Addr(0x11, 0x22), SeqID(5)}.Encode()), "4153" + addr + seq5},
      {"EB", Hex(EventsBlockBloomKey{Block::FromUint64(10)}.Encode()), "4542" + blk},
      {"ET prefix", Hex(EventsBlockTxPrefix{Block::FromUint64(10)}.Encode()), "4554" + blk},
      {"ET", Hex(EventsBlockTx{Block::FromUint64(10), 4, Uid(0x77, 5)}.Encode()), "4554" + blk + "04" + uid},
      {"EI", Hex(EventsTxUIDInfoKey{Uid(0x77, 5)}.Encode()), "4549" + uid},
      {"event", Hex(EventUID{Uid(0x77, 5), 0x0102}.Encode()), uid + "0102"},
      {"GT", Hex(GCTask{Addr(0x11, 0x22), SeqID(5)}.Encode()), "4754" + addr + seq5},
      {"GD", Hex(GCDiscard{Addr(0x11, 0x22), SeqID(5)}.Encode()), "4744" + addr + seq5},
      {"GB", Hex(GCPrunedBottomKey{Addr(0x11, 0x22)}.Encode()), "4742" + addr},
      {"B", Hex(kRollupSyncDataKey), "42"},
      {"TxDataVal", Hex(TxDataVal{Addr(0x11, 0x22), SeqID(5), SeqID(4)}.Encode()),
       addr + seq5 + std::string(30, '0') + "04"},
      {"AccountInfoVal", Hex(AccountInfoVal{SeqID(5)}.Encode()), seq5},
      {"GCPrunedBottomVal", Hex(GCPrunedBottomVal{SeqID(5)}.Encode()), seq5},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  EventsBlockBloomVal bb;
  bb.Bloom[0] = 0xAA;
  bb.KindMask = 5;
  auto bbe = bb.Encode();
  EXPECT_EQ(bbe[0], 0xAA);
  EXPECT_EQ(bbe[256], 5);
  EXPECT_EQ(DecodeEventsBlockBloomVal(bbe).KindMask, 5);

  EventsTxUIDInfoVal info;
  info.Address = Addr(0x11, 0x22);
  info.Count = 258;
  auto ie = info.Encode();
  // The address fills bytes 256 to 275, right behind the bloom. The count follows high byte first:
  // 258 is 0x0102, and its two unequal bytes would expose a swap.
  EXPECT_EQ(ie[256], 0x11);
  EXPECT_EQ(ie[275], 0x22);
  EXPECT_EQ(ie[276], 0x01);
  EXPECT_EQ(ie[277], 0x02);
  EXPECT_EQ(DecodeEventsTxUIDInfoVal(ie).Count, 258);
}

TEST(KeyLayout, DecodersReadTheirFields) {
  EventsBlockTx e{Block::FromUint64(77), 2, Uid(0x47, 9)};
  auto d = DecodeEventsBlockTx(e.Encode());
  EXPECT_EQ(d.block, e.block);
  EXPECT_EQ(d.kind, 2);
  EXPECT_EQ(d.uid, e.uid);

  // 1 << 70 does not fit in 64 bits, so a decoder that kept only the low half would return 0.
  GCTask t{Addr(3, 4), SeqID(dbcommon::Uint128{1} << 70)};
  GCTask back;
  back.Decode(t.Encode());
  EXPECT_EQ(back.address, t.address);
  EXPECT_EQ(back.seq, t.seq);

  TxDataVal v{Addr(9), SeqID(8), SeqID(7)};
  TxDataVal vb;
  vb.Decode(v.Encode());
  EXPECT_EQ(vb, v);
}

// 255 before 256 is the telling pair: stored low byte first, 256 would start with 00 and sort
// ahead of 255.
TEST(KeyLayout, KeyOrderFollowsFieldOrder) {
  // Each row must sort strictly before the next.
  std::vector<std::vector<uint8_t>> ordered = {
      Vec(SeqID2TxUIDKey{Addr(1), SeqID(1)}.Encode()),
      Vec(SeqID2TxUIDKey{Addr(1), SeqID(255)}.Encode()),
      Vec(SeqID2TxUIDKey{Addr(1), SeqID(256)}.Encode()),
      Vec(SeqID2TxUIDKey{Addr(1), dbcommon::SeqIDMax}.Encode()),
      Vec(SeqID2TxUIDKey{Addr(1, 1), SeqID(0)}.Encode()),
      Vec(SeqID2TxUIDKey{Addr(2), SeqID(0)}.Encode()),
      Vec(GCTask{Addr(1), SeqID(5)}.Encode()),
      Vec(GCTask{Addr(1), SeqID(6)}.Encode()),
      Vec(GCTask{Addr(2), SeqID(3)}.Encode()),
  };
  for (size_t i = 0; i + 1 < ordered.size(); ++i) EXPECT_LT(ordered[i], ordered[i + 1]) << i;

  // The kind entries of block 5 lie in [prefix(5), prefix(5) + 1); block 6's do not.
  auto lo = Vec(EventsBlockTxPrefix{Block::FromUint64(5)}.Encode());
  auto hi = lo;
  // A truthy result is an error; on success hi has become the prefix of block 6.
  ASSERT_FALSE(IncrementArray(hi));
  for (uint8_t kind : {1, 4}) {
    auto k = Vec(EventsBlockTx{Block::FromUint64(5), kind, Uid(0xFF, 255)}.Encode());
    EXPECT_TRUE(lo <= k && k < hi) << int(kind);
  }
  // This key starts with the bytes of hi and is longer, so it sorts after hi.
  auto six = Vec(EventsBlockTx{Block::FromUint64(6), 1, Uid(0, 0)}.Encode());
  EXPECT_FALSE(six < hi);
}

// A trailing FF becomes 00 and carries to the left; when the carry leaves the first byte, the call
// fails.
TEST(KeyLayout, IncrementArrayCarries) {
  struct Case {
    std::vector<uint8_t> in, out;
    bool ok;
  } cases[] = {
      {{0x00}, {0x01}, true},
      {{0x01, 0xFF}, {0x02, 0x00}, true},
      {{0x47, 0x54, 0xFF, 0xFF}, {0x47, 0x55, 0x00, 0x00}, true},
      {{0xFF, 0xFF}, {}, false},
  };
  for (auto& c : cases) {
    auto b = c.in;
    rt::Error err = IncrementArray(b);
    EXPECT_EQ(!err, c.ok);
    if (c.ok) {
      EXPECT_EQ(b, c.out);
    } else {
      EXPECT_EQ(err.Message(), "unable to increment");
    }
  }
}

TEST(KeyLayout, BlockNumbers) {
  EXPECT_EQ(Block::FromUint64(0).String(), "0");
  EXPECT_EQ(Block::FromUint64(18446744073709551615ull).String(), "18446744073709551615");
  Block b = Block::FromUint64(~uint64_t{0});
  // Unlike IncrementArray, Increment returns true for success. The carry here leaves the low 64
  // bits: 2^64 - 1 becomes 2^64.
  ASSERT_TRUE(b.Increment());
  EXPECT_EQ(b.String(), "18446744073709551616");
  Block max;
  // 32 bytes of FF are 2^256 - 1, the largest value a block number can hold.
  max.bytes.fill(0xFF);
  EXPECT_EQ(max.String(), "115792089237316195423570985008687907853269984665640564039457584007913129639935");
}

}  // namespace
}  // namespace tw::dbkeys
