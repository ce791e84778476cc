/*
 * Tests the trie from its byte formats up to whole versions written, read, listed, dumped and
 * pruned through the repository. The fixture sends writes through a recording writer into a batch
 * and commits it, so a test can check both the exact store operations and what a newly opened
 * accessor reads. The main measure of correctness is the root proof: it depends on the pages
 * alone, so a trie grown over several versions must have the proof of the same pages written at
 * once. Several checks use fixed key offsets: marker at 21, version at 22 to 37, inline key from
 * 38.
 */
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/fixtures/tempdir.hpp"
#include "internal/node/infrastructure/db/storage/repository.hpp"
#include "internal/node/infrastructure/db/storage/trie_internal.hpp"

namespace tw::storage {
namespace {

Version V(uint64_t v) { return Version(v); }

// Passes every operation to the batch and keeps a record of it.
class RecordingWriter final : public NodeWriter {
 public:
  // For a set, a is the key and b the value; for a range, a is the start and b the exclusive end;
  // for a single delete, b stays empty.
  struct Op {
    enum Kind { kSet, kDelete, kDeleteRange } kind;
    Bytes a, b;
  };
  explicit RecordingWriter(NodeWriter& inner) : inner_(inner) {}
  rt::Error Delete(ByteView key) override {
    // The bytes are copied, since the views belong to the caller. The record is made before the
    // call goes on, so an operation the inner writer refuses is listed too.
    ops.push_back({Op::kDelete, Bytes(key.begin(), key.end()), {}});
    return inner_.Delete(key);
  }
  rt::Error DeleteRange(ByteView from, ByteView to) override {
    ops.push_back({Op::kDeleteRange, Bytes(from.begin(), from.end()), Bytes(to.begin(), to.end())});
    return inner_.DeleteRange(from, to);
  }
  rt::Error Set(ByteView key, ByteView value) override {
    ops.push_back({Op::kSet, Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end())});
    return inner_.Set(key, value);
  }
  std::vector<Op> ops;

 private:
  NodeWriter& inner_;
};
using Ops = std::vector<RecordingWriter::Op>;

eth::Address Addr(uint8_t b) {
  eth::Address a;
  a.bytes.fill(b);
  return a;
}

// The index goes in big-endian, so that key order is page order within a slot: index 258 ends the
// key with 00 00 01 02.
StorageKey Key(const SlotID& slot, uint32_t index) {
  StorageKey k{};
  std::copy(slot.begin(), slot.end(), k.begin());
  k[32] = static_cast<uint8_t>(index >> 24);
  k[33] = static_cast<uint8_t>(index >> 16);
  k[34] = static_cast<uint8_t>(index >> 8);
  k[35] = static_cast<uint8_t>(index);
  return k;
}

// Slots with the same fill differ in their first byte alone, which puts their split at word 0 or 1
// of the key.
SlotID Slot(uint8_t first, uint8_t fill = 0) {
  SlotID s;
  s.fill(fill);
  s[0] = first;
  return s;
}

// Bytes count up from fill and wrap past 255. Neighbouring bytes differ, so a copy shifted by one
// byte shows up, and PageOf(32) continues where PageOf(0) ends.
Page PageOf(uint8_t fill) {
  Page p;
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(fill + i);
  return p;
}

std::string Hex(ByteView b) { return eth::HexEncode(b); }

std::shared_ptr<kv::Store> OpenStore(const std::string& dir) {
  auto s = kv::Store::Open(dir, {});
  // Throws because the fixture calls this from a field initializer, where a fatal assertion could
  // not end the test.
  if (!s) throw std::runtime_error(s.error().Message());
  return *s;
}

class TrieTest : public ::testing::Test {
 protected:
  // The order of these fields matters: the store opens inside the directory, and the repository is
  // built on the store.
  tw::testing::TempDir dir_;
  std::shared_ptr<kv::Store> store_ = OpenStore(dir_.Sub("db"));
  std::shared_ptr<RepositoryProvider> repo_ = NewRepository(store_, nullptr);
  eth::Address addr_ = Addr(0xAA);

  // Runs fn on a recording writer over a new batch; commits the batch when fn succeeds.
  rt::Error Apply(const std::function<rt::Error(NodeWriter&)>& fn, Ops* out = nullptr) {
    auto batch = store_->NewBatch();
    dbcommon::BatchWriter bw(*batch);
    RecordingWriter rec(bw);
    rt::Error err = fn(rec);
    // After a failed fn the batch is dropped uncommitted, so the store keeps its earlier state.
    if (!err) err = store_->Commit(*batch);
    // Handed over on failure as well, so a test can look at what was attempted.
    if (out) *out = rec.ops;
    return err;
  }

  // Writes one version and commits it; returns the root proof.
  rt::Result<Proof> Write(uint64_t read, uint64_t write, std::vector<TrieInsertEntry> changes, Ops* out = nullptr) {
    Proof proof = NoProof;
    // Opened before the new batch is filled, so the old version is read from committed data.
    auto acc = repo_->OpenRO();
    rt::Error err = Apply(
        [&](NodeWriter& w) -> rt::Error {
          auto p = repo_->WriteChanges(w, *acc, addr_, V(read), V(write), std::move(changes));
          if (!p) return p.error();
          proof = *p;
          return {};
        },
        out);
    // The proof counts only once the commit has succeeded; a failure of either step is returned in
    // its place.
    if (err) return err;
    return proof;
  }

  // A missing key is reported as a test failure but does not stop the test; the caller then gets
  // empty bytes.
  Bytes Stored(const Bytes& key) {
    auto v = store_->Get(key);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? Bytes(v->Data().begin(), v->Data().end()) : Bytes();
  }

  Bytes ReadSlot(uint64_t v, const SlotID& slot, uint64_t offset, size_t n, uint8_t fill = 0xEE) {
    // The buffer starts out filled with a visible value, because a read leaves the bytes of absent
    // pages alone. Tests use this to tell absent pages from pages of zeros.
    Bytes buf(n, fill);
    auto acc = repo_->OpenRO();
    auto err = acc->Read(addr_, V(v), slot, offset, buf);
    EXPECT_FALSE(err) << err.Message();
    return buf;
  }

  Proof Root(uint64_t v) {
    auto acc = repo_->OpenRO();
    auto p = acc->RootProof(addr_, V(v));
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : NoProof;
  }

  // The proof of the same pages written from scratch at a fresh address.
  Proof ScratchProof(std::vector<TrieInsertEntry> changes) {
    // Write works on addr_, so the address is swapped for the scratch write and put back before
    // returning.
    eth::Address saved = addr_;
    addr_ = Addr(static_cast<uint8_t>(0x80 + scratch_++ % 64));
    auto p = Write(0, 1, std::move(changes));
    // The next scratch write at this address must start from nothing: drop what was written.
    auto prefix = MakeKeyPrefix(addr_);
    // The prefix plus one is the exclusive end of the range, which therefore takes in all nodes of
    // this contract and none of the next.
    auto end = IncrementKey(prefix);
    EXPECT_FALSE(Apply([&](NodeWriter& w) { return w.DeleteRange(prefix, *end); }));
    addr_ = saved;
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : NoProof;
  }
  int scratch_ = 0;

  // The map yields keys in order; tests that need another order shuffle the result themselves.
  static std::vector<TrieInsertEntry> Entries(const std::map<StorageKey, Page>& pages) {
    std::vector<TrieInsertEntry> out;
    for (const auto& [k, v] : pages) out.push_back({k, v});
    return out;
  }
};

TEST(TrieFormatTest, WordsInlineKeysAndNodeSizes) {
  StorageKey k = Key(Slot(0x3A), 258);
  EXPECT_EQ(KeyWord(k.data(), 0), 3);
  EXPECT_EQ(KeyWord(k.data(), 1), 10);
  std::vector<int> index;
  // Depths 64 to 71 are the page index: 258 is 0x00000102, one word per hex digit.
  for (size_t d = 64; d < 72; ++d) index.push_back(KeyWord(k.data(), d));
  EXPECT_EQ(index, (std::vector<int>{0, 0, 0, 0, 0, 1, 0, 2}));

  const uint8_t words[] = {0x12, 0x30};
  // Count 3, then the words 1, 2, 3 with the last half byte zero. No words at all still take the
  // count byte.
  EXPECT_EQ(Hex(InlineKey::FromWords(words, 0, 3).Span()), "031230");
  EXPECT_EQ(Hex(InlineKey::FromWords(words, 0, 0).Span()), "00");

  TrieBranch br;
  br.Set(0, V(1));
  br.Set(9, V(2));
  NodeWriterBuffer versioned, pruned;
  versioned.AppendBranch(br, true);
  pruned.AppendBranch(br, false);
  // 32 bytes of proof, 3 of header and 16 for each of the two versions make 67; the pruned form
  // ends after the header.
  EXPECT_EQ(versioned.Value().size(), 67u);
  EXPECT_EQ(pruned.Value().size(), 35u);
  // Bits 0 and 9 make 0x0201, and the low byte comes first.
  EXPECT_EQ(Hex(ByteView(versioned.Value()).subspan(33, 2)), "0102");
  // Versions are not hashed.
  EXPECT_EQ(versioned.Finish(), pruned.Finish());

  TrieExtension ext;
  ext.ext = InlineKey::FromWords(words, 0, 3);
  NodeWriterBuffer e;
  e.AppendExtension(ext, true);
  // 32 bytes of proof, the tag, the count, two bytes for three words and a 16-byte version.
  EXPECT_EQ(e.Value().size(), 52u);

  auto empty = EmptyBranchValue();
  const uint8_t zeros[3] = {0, 0, 0};
  EXPECT_EQ(empty.size(), 35u);
  // The header of a childless branch is the tag 0 and an empty bitmap, so its proof is the hash of
  // three zero bytes.
  EXPECT_EQ(Hex(ByteView(empty).first(32)), Hex(eth::Keccak256(zeros)));
}

TEST(TrieFormatTest, CursorReadsPrunedBelowBottom) {
  Bytes prefix = MakeKeyPrefix(Addr(1));
  // The cursor reads at version 4 while the pruned bottom is 5, so its first read goes to the
  // base; writes go to version 9.
  CompositeRWTrieKey c(prefix, V(4), V(5), V(9));
  c.PushWord(0xA);
  EXPECT_EQ(c.BorrowRead()[21], 'P');
  // 21 bytes of prefix, the marker, then the count and one byte of words. There is no version in
  // between.
  EXPECT_EQ(c.BorrowRead().size(), 21u + 1 + 2);
  // The bottom itself is still versioned, so equality selects the T key.
  c.readSeqID = V(5);
  auto full = c.BorrowRead();
  EXPECT_EQ(full[21], 'T');
  // The version is big-endian at 22 to 37, so a small number shows in byte 37.
  EXPECT_EQ(full[21 + 16], 5);
  EXPECT_EQ(Hex(full.subspan(38)), "01a0");
  EXPECT_EQ(c.BorrowWrite()[21 + 16], 9);
  // Three words are held before the restore, packed as A1 20. Going back to one must also clear
  // the 1 in the shared byte, or the key would differ from the one first built.
  auto token = c.Backup();
  c.PushWord(1);
  c.PushWord(2);
  c.readSeqID = V(7);
  c.Restore(token);
  EXPECT_EQ(c.Length(), 1u);
  EXPECT_EQ(c.readSeqID, V(5));
  EXPECT_EQ(Hex(c.BorrowRead().subspan(38)), "01a0");
}

// Root proofs of page sets computed by the independent reference model (tools/trie-reference).
TEST_F(TrieTest, RootProofsEqualReferenceVectors) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/test/vectors/trie.json");
  ASSERT_TRUE(in) << "missing test/vectors/trie.json";
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = boost::json::parse(ss.str());
  int n = 0;
  for (const auto& c : doc.at("cases").as_array()) {
    std::vector<TrieInsertEntry> changes;
    for (const auto& p : c.at("pages").as_array()) {
      auto k = eth::HexDecode(std::string(p.at("key").as_string()));
      auto v = eth::HexDecode(std::string(p.at("value").as_string()));
      TrieInsertEntry e;
      std::copy(k->begin(), k->end(), e.Key.begin());
      std::copy(v->begin(), v->end(), e.Val.begin());
      changes.push_back(e);
    }
    // A new address for each case, so that each is a first version and none sees another's pages.
    addr_ = Addr(static_cast<uint8_t>(++n));
    auto proof = Write(0, 1, changes);
    ASSERT_TRUE(proof) << proof.error().Message();
    EXPECT_EQ(Hex(*proof), std::string(c.at("root").as_string())) << c.at("name").as_string();
  }
  // Without this a vector file with few or no cases would let the test pass having checked little
  // or nothing.
  EXPECT_GT(n, 5);
}

TEST_F(TrieTest, IncrementalVersionsMatchFromScratchAndKeepOldVersions) {
  // The fixed seed makes the generator give the same numbers on each run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  // 0x10 and 0x11 share their first word and split at the second; the others leave the root by
  // words of their own.
  std::vector<SlotID> slots = {Slot(0x10), Slot(0x11), Slot(0x3A, 0xFF), Slot(0x00)};
  std::map<StorageKey, Page> state;
  // The empty entry for version 0 lets the version number serve as index into history and roots.
  std::vector<std::map<StorageKey, Page>> history = {{}};
  std::vector<Proof> roots = {NoProof};
  for (uint64_t v = 1; v <= 12; ++v) {
    std::map<StorageKey, Page> writes;
    int count = 1 + static_cast<int>(rng() % 20);
    for (int i = 0; i < count; ++i) {
      const SlotID& slot = slots[rng() % slots.size()];
      // About a third of the indexes span all 32 bits, giving sparse pages; the rest fall in 0 to
      // 5, so that later versions overwrite pages and fill dense branches.
      uint32_t index = rng() % 3 == 0 ? rng() : rng() % 6;
      writes[Key(slot, index)] = PageOf(static_cast<uint8_t>(rng()));
    }
    std::vector<TrieInsertEntry> changes = Entries(writes);
    for (const auto& [k, p] : writes) state[k] = p;
    // Change lists come in any order, and may write one key twice (the last write wins).
    std::shuffle(changes.begin(), changes.end(), rng);
    // Repeats a key from the list with another page at the end, which is the value that must
    // survive.
    changes.push_back({changes.front().Key, PageOf(0x77)});
    state[changes.front().Key] = PageOf(0x77);

    auto proof = Write(v - 1, v, changes);
    ASSERT_TRUE(proof) << proof.error().Message();
    history.push_back(state);
    roots.push_back(*proof);

    // The same page set written from scratch has the same proof.
    EXPECT_EQ(ScratchProof(Entries(state)), *proof) << "version " << v;
  }
  // Checked after all twelve writes, so a later version that disturbed nodes of an earlier one
  // would be caught here.
  for (uint64_t v = 1; v < history.size(); ++v) {
    EXPECT_EQ(Root(v), roots[v]);
    for (const auto& [k, page] : history[v]) {
      SlotID slot;
      std::copy_n(k.begin(), 32, slot.begin());
      // Widened to 64 bits before the shift and the multiplication by 32, since the byte offset of
      // a high page does not fit in 32.
      uint64_t index = (uint64_t{k[32]} << 24) | (uint64_t{k[33]} << 16) | (uint64_t{k[34]} << 8) | k[35];
      Bytes got = ReadSlot(v, slot, index * 32, 32);
      ASSERT_EQ(Hex(got), Hex(page)) << "version " << v << " index " << index;
    }
  }

  // Fold versions 1..5 into the pruned base; version 6 reads as before and keeps its proof.
  for (uint64_t v = 1; v <= 5; ++v) {
    ASSERT_FALSE(Apply([&](NodeWriter& w) -> rt::Error {
      // The prune and the raised bottom go into one batch. Apart, a reader could find nodes
      // already moved while the old bottom still sends it to the versioned keys.
      TW_RETURN_IF_ERROR(repo_->GCPrune(w, addr_, V(v)));
      Bytes bottom(16, 0);
      PutVersion(bottom.data(), V(v + 1));
      return w.Set(PrunedBottomKey(addr_), bottom);
    }));
  }
  // Version 6 is the bottom, so its root is read by version, while children last written in
  // versions 1 to 5 come from the base.
  EXPECT_EQ(Root(6), roots[6]);
  for (const auto& [k, page] : history[6]) {
    SlotID slot;
    std::copy_n(k.begin(), 32, slot.begin());
    uint64_t index = (uint64_t{k[32]} << 24) | (uint64_t{k[33]} << 16) | (uint64_t{k[34]} << 8) | k[35];
    EXPECT_EQ(Hex(ReadSlot(6, slot, index * 32, 32)), Hex(page));
  }
  // The pruned base now holds version 5's state under its own root.
  EXPECT_EQ(Root(0), roots[5]);
  auto acc = repo_->OpenRO();
  Bytes buf(32);
  // With the bottom at 6, version 4 lies below it and is refused.
  EXPECT_TRUE(rt::Is(acc->Read(addr_, V(4), slots[0], 0, buf), dbcommon::ErrPruned));
  EXPECT_TRUE(rt::Is(acc->Read(addr_, V(0), slots[0], 0, buf), dbcommon::ErrPruned));
  auto listing = repo_->GetStorage(rt::Context::Background(), addr_, V(0));
  ASSERT_TRUE(listing);
  size_t pages = 0;
  // Counted in bytes, because one item may hold several joined pages.
  for (const auto& item : *listing) pages += item.Value.size() / 32;
  EXPECT_EQ(pages, history[6].size()) << "version 0 lists the pruned bottom";
  // Writing on top of partly pruned history still gives the from-scratch proof.
  std::map<StorageKey, Page> next = history.back();
  next[Key(slots[1], 9)] = PageOf(1);
  // Version 12 still points to nodes of versions below the bottom, so this insertion has to take
  // sibling proofs from the base as well.
  auto proof = Write(12, 13, {{Key(slots[1], 9), PageOf(1)}});
  ASSERT_TRUE(proof) << proof.error().Message();
  EXPECT_EQ(*proof, ScratchProof(Entries(next)));
}

TEST_F(TrieTest, EmptyChangeLists) {
  Ops fresh;
  auto p = Write(0, 1, {}, &fresh);
  ASSERT_TRUE(p);
  // A first version without pages still gets a root, so that it can be told from a version that
  // was never written.
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].b, EmptyBranchValue());
  const uint8_t zeros[3] = {0, 0, 0};
  EXPECT_EQ(*p, eth::Keccak256(zeros));

  auto p2 = Write(1, 2, {{Key(Slot(1), 0), PageOf(1)}});
  Ops copy;
  auto p3 = Write(2, 3, {}, &copy);
  ASSERT_TRUE(p3);
  EXPECT_EQ(*p3, *p2);
  ASSERT_EQ(copy.size(), 1u);
  // A byte-for-byte copy of the old root (S, address, T, version at bytes 22..37, inline key).
  Bytes oldRoot = copy[0].a;
  PutVersion(oldRoot.data() + 22, V(2));
  EXPECT_EQ(copy[0].b, Stored(oldRoot));
}

TEST_F(TrieTest, ShapesOfFirstVersions) {
  Ops one;
  ASSERT_TRUE(Write(0, 1, {{Key(Slot(0x3A), 0), PageOf(1)}}, &one));
  // Root branch, an extension of 71 words, the leaf.
  ASSERT_EQ(one.size(), 3u);
  Ops two;
  addr_ = Addr(2);
  ASSERT_TRUE(Write(0, 1, {{Key(Slot(0x3A), 0), PageOf(1)}, {Key(Slot(0x3A), 1), PageOf(2)}}, &two));
  // Root branch, extension of 70 words, branch at depth 71, two leaves.
  EXPECT_EQ(two.size(), 5u);
}

TEST_F(TrieTest, SplittingAnExtensionAtEachPlace) {
  // One page gives an extension of 71 words below the root; a second page leaves it at
  // word 1 (first), word 40 (middle) or word 70 (last) of the extension.
  SlotID base = Slot(0x3A);
  struct Case {
    std::string name;
    SlotID slot;
    uint32_t index;
  };
  SlotID first = base, middle = base;
  first[0] = 0x3B;   // differs at depth 1
  // Byte 20 holds the words at depths 40 and 41, and 0x01 changes the second of them. The root
  // uses up depth 0, so this is index 40 within the extension.
  middle[20] = 0x01;  // differs at depth 41
  std::vector<Case> cases = {{"first word", first, 0}, {"middle word", middle, 0}, {"last word", base, 1}};
  uint8_t n = 10;
  for (const auto& c : cases) {
    addr_ = Addr(n++);
    // Each case starts from the same one-page trie at its own address, so the split in version 2
    // is all that differs.
    ASSERT_TRUE(Write(0, 1, {{Key(base, 0), PageOf(1)}}));
    auto p = Write(1, 2, {{Key(c.slot, c.index), PageOf(2)}});
    ASSERT_TRUE(p) << c.name;
    // The split must leave no trace in the proof: the page that was there first and the one added
    // later count alike.
    EXPECT_EQ(ScratchProof({{Key(base, 0), PageOf(1)}, {Key(c.slot, c.index), PageOf(2)}}), *p) << c.name;
    EXPECT_EQ(Hex(ReadSlot(2, base, 0, 32)), Hex(PageOf(1))) << c.name;
    EXPECT_EQ(Hex(ReadSlot(2, c.slot, c.index * 32, 32)), Hex(PageOf(2))) << c.name;
    // Version 1 must not see the page added by version 2. The buffer starts as zeros here and
    // stays so.
    EXPECT_EQ(Hex(ReadSlot(1, c.slot, c.index * 32, 32, 0)), Hex(Bytes(32, 0))) << c.name;
  }
}

// Two versions written into one batch, the second read through the batch (its untouched
// children are partly the first version's pending nodes, partly committed ones): the result is
// the trie that separate commits give.
TEST_F(TrieTest, SecondVersionInOneBatchReadsTheFirstThroughTheBatch) {
  std::map<StorageKey, Page> pages;
  std::vector<std::vector<TrieInsertEntry>> changes(3);
  for (uint32_t i = 0; i < 60; ++i) {
    // Multiplying by 37 gives 60 different first bytes modulo 256, so the slots are all distinct
    // and spread over the root's children. Pages go to the three versions in turn, 20 each.
    const StorageKey k = Key(Slot(static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i % 3)), i % 5);
    const Page p = PageOf(static_cast<uint8_t>(i));
    changes[i % 3].push_back({k, p});
    pages[k] = p;
  }
  ASSERT_TRUE(Write(0, 1, changes[0]));

  auto batch = store_->NewBatch();
  dbcommon::BatchWriter bw(*batch);
  auto committed = repo_->OpenRO();
  // Version 2 goes into the batch without a commit, so an accessor on the store alone would not
  // find its root.
  ASSERT_TRUE(repo_->WriteChanges(bw, *committed, addr_, V(1), V(2), changes[1]));
  // Reads see the pending batch on top of the store, which is what lets version 3 build on version
  // 2.
  auto pending = repo_->OpenOver(*batch);
  auto proof = repo_->WriteChanges(bw, *pending, addr_, V(2), V(3), changes[2]);
  ASSERT_TRUE(proof) << proof.error().Message();
  ASSERT_FALSE(store_->Commit(*batch));

  // After the single commit, version 3 must be readable by itself, with its links into versions 1
  // and 2 intact.
  EXPECT_EQ(Root(3), *proof);
  EXPECT_EQ(*proof, ScratchProof(Entries(pages)));
  for (const auto& [k, p] : pages) {
    SlotID slot;
    std::copy_n(k.begin(), slot.size(), slot.begin());
    const uint32_t index = (uint32_t{k[32]} << 24) | (uint32_t{k[33]} << 16) | (uint32_t{k[34]} << 8) | k[35];
    EXPECT_EQ(ReadSlot(3, slot, uint64_t{index} * triePageSize, triePageSize), Bytes(p.begin(), p.end()));
  }
}

TEST_F(TrieTest, UpdateWritesOnlyItsPath) {
  std::vector<TrieInsertEntry> pages;
  // First bytes 00, 10, up to F0 give the root all sixteen children, each with one page.
  for (uint8_t s = 0; s < 16; ++s) pages.push_back({Key(Slot(static_cast<uint8_t>(s << 4)), 0), PageOf(s)});
  ASSERT_TRUE(Write(0, 1, pages));
  Ops update;
  ASSERT_TRUE(Write(1, 2, {{Key(Slot(0x50), 0), PageOf(99)}}, &update));
  // The root, the extension below word 5 and the leaf.
  EXPECT_EQ(update.size(), 3u);
  // 22 + 15 is the last byte of the version in the key.
  for (const auto& op : update) EXPECT_EQ(op.a[22 + 15], 2) << "written under version 2";
  // Siblings keep version 1 in the new root.
  auto root = Stored(update.back().a);
  // 32 bytes of proof and 3 of header, then sixteen versions of 16 bytes. With all children
  // present, the version of child w starts at 35 + 16 * w.
  ASSERT_EQ(root.size(), 35u + 16 * 16);
  EXPECT_EQ(root[35 + 15], 1);           // child 0: version 1
  EXPECT_EQ(root[35 + 5 * 16 + 15], 2);  // child 5: version 2
}

TEST_F(TrieTest, RefusalsComeBeforeAnyIO) {
  // An accessor that works by its interface but is not one the repository made itself; writing has
  // to turn it down.
  struct OtherAccessor : Accessor {
    rt::Error Read(const eth::Address&, Version, const SlotID&, uint64_t, std::span<uint8_t>) override { return {}; }
    rt::Result<Proof> RootProof(const eth::Address&, Version) override { return NoProof; }
    rt::Error Write(const SlotID&, uint64_t, ByteView) override { return {}; }
    rt::Error Close() override { return {}; }
  } other;
  dbcommon::NopWriter nop;
  RecordingWriter batch(nop);
  auto p = repo_->WriteChanges(batch, other, addr_, V(0), V(1), {{Key(Slot(1), 0), PageOf(1)}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "invalid accessor type for writing");
  // The batch must stay untouched, so that a caller can go on using it after a refusal.
  EXPECT_TRUE(batch.ops.empty());

  Bytes bottom(16, 0);
  bottom[15] = 5;
  // Sets the bottom to 5 directly, without any pruning, as the refusal depends on the recorded
  // bottom alone.
  ASSERT_FALSE(store_->Set(PrunedBottomKey(addr_), bottom));
  auto acc = repo_->OpenRO();
  // The version read from is below the bottom, although the one to be written is above it.
  p = repo_->WriteChanges(batch, *acc, addr_, V(4), V(6), {{Key(Slot(1), 0), PageOf(1)}});
  ASSERT_FALSE(p);
  EXPECT_TRUE(rt::Is(p.error(), ErrPruned));
  EXPECT_EQ(p.error().Message(), "pruned");
  EXPECT_TRUE(batch.ops.empty());
}

TEST_F(TrieTest, MissingChildGivesTheFullErrorChain) {
  // First words 1 and 2 give the root two children, so one can be removed while the root stays
  // readable.
  ASSERT_TRUE(Write(0, 1, {{Key(Slot(0x10), 0), PageOf(1)}, {Key(Slot(0x20), 0), PageOf(2)}}));
  // Remove the subtree below word 1 of the root.
  auto prefix = MakeKeyPrefix(addr_);
  auto end = IncrementKey(prefix);
  // Bounded by the contract's prefix and the prefix plus one, so just this contract's nodes are
  // visited.
  auto it = store_->NewIter({std::string(prefix.begin(), prefix.end()), std::string(end->begin(), end->end())});
  ASSERT_TRUE(it);
  std::vector<Bytes> doomed;
  for (; (*it)->Valid(); (*it)->Next()) {
    ByteView k = (*it)->Key();
    // Byte 38 is the word count and the high half of byte 39 the first word. The root has count 0
    // and is kept. Keys are copied out first and deleted after the iterator is closed.
    if (k.size() > 38 && k[38] >= 1 && (k[39] >> 4) == 1) doomed.emplace_back(k.begin(), k.end());
  }
  ASSERT_FALSE((*it)->Close());
  ASSERT_FALSE(doomed.empty());
  for (const auto& k : doomed) ASSERT_FALSE(store_->Delete(k));
  // The write descends from the intact root into child 1, where the read fails. The message names
  // each level passed on the way back up, and the cause can still be recognised as not found.
  auto p = Write(1, 2, {{Key(Slot(0x10), 1), PageOf(3)}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "handleBranch at dfs: readTrie at dfs: getting reader at readTrie: not found");
  EXPECT_TRUE(IsNotFound(p.error()));

  auto acc = repo_->OpenRO();
  Bytes buf(4);
  auto err = acc->Read(addr_, V(9), Slot(0x10), 0, buf);
  ASSERT_TRUE(err);
  // Just the end is compared, since the start of the message holds the raw bytes of the slot.
  EXPECT_THAT(err.Message(), ::testing::EndsWith(
                                 "at read: discoverSlotPrefix: readTrie at discoverSlotPrefix: getting reader at "
                                 "readTrie: not found"));
}

TEST_F(TrieTest, ReadOffsetsAndLengths) {
  SlotID s = Slot(0x42);
  // Pages 0 and 1 are adjacent and carry the bytes 0 to 63 in a row; 0x123 stands alone between
  // gaps, and the last is the highest index there is.
  ASSERT_TRUE(Write(0, 1,
                    {{Key(s, 0), PageOf(0)},
                     {Key(s, 1), PageOf(32)},
                     {Key(s, 0x123), PageOf(100)},
                     {Key(s, 0xFFFFFFFF), PageOf(200)}}));
  struct Case {
    std::string name;
    uint64_t offset;
    size_t n;
    std::function<Bytes()> want;
  };
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto page = [](uint8_t fill, size_t from, size_t to) {
    Page p = PageOf(fill);
    return Bytes(p.begin() + static_cast<std::ptrdiff_t>(from), p.begin() + static_cast<std::ptrdiff_t>(to));
  };
  // Same value as ReadSlot's default fill, so these bytes are expected exactly as they were before
  // the read.
  auto untouched = [](size_t n) { return Bytes(n, 0xEE); };
  // 10 bytes at 28 take 4 from page 0 and 6 from page 1. 40 bytes from the middle of the last page
  // get 16, and the remaining 24 belong to no page. The offset just below 2^32 bytes falls at page
  // 0x7FFFFFF, far from the last one, and would go wrong if offsets were cut to 32 bits.
  std::vector<Case> cases = {
      {"10 bytes at 28", 28, 10, [&] { return concat({page(0, 28, 32), page(32, 0, 6)}); }},
      {"64 bytes at 0", 0, 64, [&] { return concat({page(0, 0, 32), page(32, 0, 32)}); }},
      {"inside one page", 33, 3, [&] { return page(32, 1, 4); }},
      {"nothing", 5, 0, [&] { return Bytes(); }},
      {"absent page keeps buffer", 64, 8, [&] { return untouched(8); }},
      {"span over 0x115..0x1ff", 0x115 * 32, (0x1FF - 0x115 + 1) * 32,
       [&] { return concat({untouched((0x123 - 0x115) * 32), page(100, 0, 32), untouched((0x1FF - 0x123) * 32)}); }},
      {"last page", 0xFFFFFFFFull * 32, 32, [&] { return page(200, 0, 32); }},
      {"past the last page", 0xFFFFFFFFull * 32 + 16, 40, [&] { return concat({page(200, 16, 32), untouched(24)}); }},
      {"offset near 2^32 bytes", (1ull << 32) - 4, 8, [&] { return untouched(8); }},
      {"offset beyond every page", 1ull << 40, 16, [&] { return untouched(16); }},
      {"offset near 2^64", ~0ull - 3, 16, [&] { return untouched(16); }},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(ReadSlot(1, s, c.offset, c.n)), Hex(c.want())) << c.name;
  // A slot that does not exist leaves the buffer unchanged.
  EXPECT_EQ(Hex(ReadSlot(1, Slot(0x43), 0, 32)), Hex(untouched(32)));
}

TEST_F(TrieTest, OnlyPageBelowLongExtensionIsFoundAtDiscovery) {
  SlotID s = Slot(0x42);
  // The second slot parts from the first at the root, so a single extension of 71 words covers the
  // rest of the slot and all eight index words. The walk for the slot ends at the page itself,
  // with no index range left to search.
  ASSERT_TRUE(Write(0, 1, {{Key(s, 0x01020304), PageOf(5)}, {Key(Slot(0x99), 0), PageOf(6)}}));
  EXPECT_EQ(Hex(ReadSlot(1, s, 0x01020304ull * 32, 32)), Hex(PageOf(5)));
  // Page 0 does not match the one known page, so the read finds nothing and the zeros stay.
  EXPECT_EQ(Hex(ReadSlot(1, s, 0, 32, 0)), Hex(Bytes(32, 0)));
}

TEST_F(TrieTest, ListingLayoutAndMergeRule) {
  SlotID s = Slot(0x42, 0x07);
  // The indexes are chosen around multiples of 256, where the top three index bytes change: 255
  // has 000000, 256 has 000001 and 512 has 000002.
  ASSERT_TRUE(Write(0, 1,
                    {{Key(s, 0), PageOf(0)},
                     {Key(s, 1), PageOf(1)},
                     {Key(s, 2), PageOf(2)},
                     {Key(s, 255), PageOf(3)},
                     {Key(s, 256), PageOf(4)},
                     {Key(s, 512), PageOf(5)},
                     {Key(Slot(0x43), 768), PageOf(6)}}));
  auto items = repo_->GetStorage(rt::Context::Background(), addr_, V(1));
  ASSERT_TRUE(items) << items.error().Message();
  std::vector<std::pair<std::string, size_t>> got;
  for (const auto& it : *items) got.emplace_back(Hex(it.Key), it.Value.size());
  std::string slotHex = Hex(s);
  // A listed key starts with 0x48, the word count 72 of a leaf, and leaves out the lowest index
  // byte. Pages 0, 1, 2 and 255 therefore show the same key.
  auto key = [&](const std::string& slot, const std::string& top3) { return "48" + slot + top3; };
  std::string other = Hex(Slot(0x43));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, size_t>>{
                     {key(slotHex, "000000"), 32},
                     {key(slotHex, "000000"), 32},
                     {key(slotHex, "000000"), 32},
                     {key(slotHex, "000000"), 64},  // pages 255 and 256 follow each other
                     {key(slotHex, "000002"), 32},  // page 512 does not follow 256
                     {key(other, "000003"), 32},
                 }));
  // The second half of the joined item must be page 256, so the pages are in index order.
  EXPECT_EQ(Hex(ByteView((*items)[3].Value).subspan(32)), Hex(PageOf(4)));

  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  // Cancelled before the call, so the listing has to notice it by itself and return the error, not
  // a partial list.
  cancel();
  auto cancelled = repo_->GetStorage(ctx, addr_, V(1));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(rt::Is(cancelled.error(), rt::ErrCanceled));
  auto none = repo_->GetStorage(rt::Context::Background(), Addr(0x01), V(0));
  ASSERT_TRUE(none);
  // A contract never written is an empty listing and not an error.
  EXPECT_TRUE(none->empty());
}

// Slots that differ only in their last byte: the last page of one and page 0 of the next sit
// side by side in the listing, and their listing keys count one up.
TEST_F(TrieTest, ListingNeverJoinsTheLastPageOfASlotWithTheNextSlot) {
  SlotID s = Slot(0x42, 0x07);
  SlotID next = s;
  // Read as one number, the listing key ending in 07ffffff plus one is the key ending in 08000000.
  // A test for following keys alone would join the two slots.
  next[SlotIDSize - 1] = 0x08;
  ASSERT_TRUE(Write(0, 1, {{Key(s, 0xFFFFFFFE), PageOf(1)}, {Key(s, 0xFFFFFFFF), PageOf(2)}, {Key(next, 0), PageOf(3)}}));
  auto items = repo_->GetStorage(rt::Context::Background(), addr_, V(1));
  ASSERT_TRUE(items) << items.error().Message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& it : *items) got.emplace_back(Hex(it.Key), Hex(it.Value));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"48" + Hex(s) + "ffffff", Hex(PageOf(1))},
                     {"48" + Hex(s) + "ffffff", Hex(PageOf(2))},
                     {"48" + Hex(next) + "000000", Hex(PageOf(3))},
                 }));
}

// A listing or a dump asked with a byte cap stops once it would pass it, whole answers under it.
TEST_F(TrieTest, ListingAndDumpStopAtTheirCap) {
  std::vector<TrieInsertEntry> pages;
  for (uint32_t i = 0; i < 64; ++i) pages.push_back({Key(Slot(0x50), i), PageOf(static_cast<uint8_t>(i))});
  ASSERT_TRUE(Write(0, 1, pages));
  // The cap equals the 2048 bytes of the 64 pages, so reaching it exactly is allowed; one byte
  // less must fail.
  auto whole = repo_->GetStorage(rt::Context::Background(), addr_, V(1), 64 * 32);
  ASSERT_TRUE(whole) << whole.error().Message();
  size_t bytes = 0;
  for (const auto& item : *whole) bytes += item.Value.size();
  EXPECT_EQ(bytes, 64u * 32);
  auto over = repo_->GetStorage(rt::Context::Background(), addr_, V(1), 64 * 32 - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(rt::Is(over.error(), ErrTooLarge));

  auto dump = repo_->DumpDebugTrie(rt::Context::Background(), addr_, V(1));
  ASSERT_TRUE(dump);
  // The full dump gives its own size as the cap, which must still be enough.
  EXPECT_TRUE(repo_->DumpDebugTrie(rt::Context::Background(), addr_, V(1), dump->size()));
  auto cut = repo_->DumpDebugTrie(rt::Context::Background(), addr_, V(1), dump->size() / 4);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(rt::Is(cut.error(), ErrTooLarge));
}

TEST_F(TrieTest, DumpOfOnePageTrie) {
  ASSERT_TRUE(Write(0, 1, {{Key(Slot(0x3A), 0), PageOf(1)}}));
  auto text = repo_->DumpDebugTrie(rt::Context::Background(), addr_, V(1));
  ASSERT_TRUE(text) << text.error().Message();
  // Slot 0x3A has the words 3 and A. The root takes the 3, and the extension shows the A and 70
  // zeros.
  std::string words = "a" + std::string(70, '0');
  std::string page = "[";
  for (int i = 0; i < 32; ++i) page += (i ? " " : "") + std::to_string(1 + i);
  page += "]";
  // The leaf is printed with the edge from its extension, and the root's edge comes after the
  // child it leads to. Page bytes are decimal, here 1 to 32.
  EXPECT_EQ(*text, "graph TD\n"
                   "node0@{label: \"br  seq=1\"}\n"
                   "node1@{label: \"ext seq=1 0x" + words + "\"}\n"
                   "node1 --> data2@{label: \"seq=1\n" + page + "\"}\n"
                   "node0 -->|3| node1\n");
  auto empty = repo_->DumpDebugTrie(rt::Context::Background(), Addr(0x02), V(0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "<empty>");
}

TEST_F(TrieTest, DiscardAndPrune) {
  ASSERT_TRUE(Write(0, 1, {{Key(Slot(1), 0), PageOf(1)}}));
  // Without changes, version 2 is a copy of the root under a new key, which the prune below relies
  // on.
  ASSERT_TRUE(Write(1, 2, {}));
  Ops discard;
  ASSERT_FALSE(Apply([&](NodeWriter& w) { return repo_->GCDiscard(w, addr_, V(5)); }, &discard));
  // Discarding is one range delete, whether or not the version has nodes; version 5 was never
  // written.
  ASSERT_EQ(discard.size(), 1u);
  Bytes from = discard[0].a, to = discard[0].b;
  // 21 bytes of prefix, the marker and 16 of version make 38. The range runs from version 5 up to
  // but not including 6, and so covers all positions of version 5.
  EXPECT_EQ(from.size(), 38u);
  EXPECT_EQ(from[37], 5);
  EXPECT_EQ(to[37], 6);
  EXPECT_EQ(Bytes(from.begin(), from.end() - 1), Bytes(to.begin(), to.end() - 1));

  // Version 2 changed no page: its prune writes nothing into the base and deletes its root.
  Ops prune;
  ASSERT_FALSE(Apply([&](NodeWriter& w) { return repo_->GCPrune(w, addr_, V(2)); }, &prune));
  ASSERT_EQ(prune.size(), 1u);
  EXPECT_EQ(prune[0].kind, RecordingWriter::Op::kDeleteRange);
  // Builds the key of the version 2 root by hand: prefix, T, version at byte 22, and a zero word
  // count for the root position.
  Bytes root2 = MakeKeyPrefix(addr_);
  root2.push_back('T');
  root2.resize(root2.size() + 16);
  PutVersion(root2.data() + 22, V(2));
  root2.push_back(0);
  EXPECT_FALSE(store_->Get(root2));
  Bytes root1 = root2;
  PutVersion(root1.data() + 22, V(1));
  // Deleting version 2 must stop at its own keys. Version 1 would have to be pruned by a call of
  // its own.
  EXPECT_TRUE(store_->Get(root1)) << "version 1 stays";
}

}  // namespace
}  // namespace tw::storage
