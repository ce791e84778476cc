#pragma once

// Shared by the trie's writer, readers and collector steps.

#include <map>
#include <optional>
#include <unordered_map>

#include "internal/node/infrastructure/db/storage/repository.hpp"

namespace tw::storage::detail {

// What one step of an insertion walk leaves at its position.
struct Step {
  Proof proof{};
  Version seq;
};

// Inserts sorted page writes under a cursor; every new node goes into the batch.
class Inserter {
 public:
  Inserter(NodeWriter& batch, const NodeReader& reader, bool usesSeqID, Version seq)
      : batch_(batch), reader_(reader), usesSeqID_(usesSeqID), seq_(seq) {}

  using Entries = std::span<const TrieInsertEntry>;

  rt::Result<Step> Dfs(Entries e, CompositeRWTrieKey& c);
  rt::Result<Step> HandleAbsent(Entries e, CompositeRWTrieKey& c);
  rt::Result<Step> CreateAbsentBranch(Entries e, CompositeRWTrieKey& c);

 private:
  rt::Result<Step> HandleData(Entries e, CompositeRWTrieKey& c);
  rt::Result<Step> CreateAbsentExt(Entries e, CompositeRWTrieKey& c, size_t count);
  rt::Result<Step> HandleBranch(Entries e, CompositeRWTrieKey& c, const TrieBranch& old);
  rt::Result<Step> HandleExtRec(Entries e, CompositeRWTrieKey& c, const TrieExtension& ext, size_t k);
  rt::Result<Step> HandleExtRecToBranch(Entries e, CompositeRWTrieKey& c, const TrieExtension& ext, size_t k);
  rt::Result<Step> HandleExtRecLonely(CompositeRWTrieKey& c, const TrieExtension& ext, size_t k);
  rt::Result<Step> StoreNode(NodeWriterBuffer& w, CompositeRWTrieKey& c);

  NodeWriter& batch_;
  const NodeReader& reader_;
  bool usesSeqID_;
  Version seq_;
  // The store keys of one branch's untouched children, read together before the walk goes
  // deeper (so one buffer serves every level).
  Bytes siblingKeys_;
};

// Sorts page writes by key; of several writes of one key the last one given wins.
void SortChanges(std::vector<TrieInsertEntry>& changes);

// The state of one slot read through a trie reader.
struct SlotInfo {
  std::map<uint32_t, Page> pages;
  std::optional<CompositeRWTrieKey> prefixKey;
  TrieNode prefixNode;
  size_t remainingWords = 8;
  uint32_t indexMask = 0;
  uint32_t indexMust = 0;
  bool noMore = false;
};

// Reads one version of one address over one snapshot.
class TrieReader {
 public:
  Version rootSeqID;
  Version prunedTo;
  const NodeReader* reader = nullptr;
  Bytes baseKey;

  rt::Error Read(const SlotID& slot, uint64_t offset, std::span<uint8_t> buf);

 private:
  rt::Result<SlotInfo*> GetSlot(const SlotID& slot);
  rt::Error DiscoverSlotPrefix(SlotInfo& s, const SlotID& slot);
  rt::Error DiscoverExtGoesToIndex(SlotInfo& s, CompositeRWTrieKey& c, const TrieExtension& ext, size_t from);
  rt::Error ReadRange(SlotInfo& s, uint32_t first, uint32_t last);
  rt::Error ReadRangeDfs(SlotInfo& s, CompositeRWTrieKey& c, uint32_t f, uint32_t g, int pos);
  rt::Error ReadRangeDfsBranch(SlotInfo& s, CompositeRWTrieKey& c, const TrieBranch& br, uint32_t f, uint32_t g,
                               int pos);
  rt::Error ReadRangeDfsExt(SlotInfo& s, CompositeRWTrieKey& c, const TrieExtension& ext, uint32_t f, uint32_t g,
                            int pos);

  std::map<SlotID, SlotInfo> knownData_;
};

// The reader setup for one address and version: the pruned bottom and the root version.
// Reads go through reader: a snapshot or the store.
rt::Result<TrieReader> FillTrieReader(const NodeReader& reader, const eth::Address& address, Version version);

}  // namespace tw::storage::detail
