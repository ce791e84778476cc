/*
 * Keeps each address's contract storage as trie nodes keyed by version, and reads, extends, lists,
 * dumps and prunes them. Writing, listing and dumping first call FillTrieReader for the root's
 * version and the pruned bottom, then walk down with a cursor that takes each child's version from
 * its parent, because a child may be older than the node above it. Changes go out only through the
 * caller's NodeWriter. Pruning copies a version's leaves into an unversioned base before that
 * version's nodes are deleted.
 */
#include "internal/node/infrastructure/db/storage/repository.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/node/infrastructure/db/dbkeys/keys.hpp"
#include "internal/node/infrastructure/db/storage/trie_internal.hpp"

namespace tw::storage {
namespace {

using detail::FillTrieReader;
using detail::Inserter;
using detail::TrieReader;

// Serves reads from one fixed source, either a snapshot it owns or a reader it borrows, and keeps
// a TrieReader for each version and address it has met. It also holds a reference to the
// repository, which must outlive it.
class RoAccessor final : public Accessor {
 public:
  // reader_ is bound to *snapshot_, not to the moved-from parameter. This works because snapshot_
  // is declared before reader_ and so is initialised first.
  RoAccessor(const RepositoryProvider& repo, std::unique_ptr<kv::Snapshot> snapshot)
      : repo_(repo), snapshot_(std::move(snapshot)), reader_(*snapshot_) {}
  RoAccessor(const RepositoryProvider& repo, const NodeReader& reader) : repo_(repo), reader_(reader) {}
  ~RoAccessor() override { Close(); }

  rt::Error Read(const eth::Address& address, Version version, const SlotID& slot, uint64_t offset,
                 std::span<uint8_t> buf) override {
    auto reader = ReaderFor(address, version);
    if (!reader) return reader.error();
    // The pruned bottom itself is still readable: with prunedTo at 5, version 4 is refused and
    // version 5 goes on.
    if (version < (*reader)->prunedTo) return ErrPruned;
    return (*reader)->Read(slot, offset, buf);
  }

  // Reads the root node directly by its key and returns the proof at the start of its value. The
  // version must have a root of its own; if it has none, the reader's error is returned, with no
  // fallback to an older root.
  rt::Result<Proof> RootProof(const eth::Address& address, Version version) override {
    auto reader = ReaderFor(address, version);
    if (!reader) return reader.error();
    Bytes key = MakeKeyPrefix(address);
    // The zero version stands for the pruned base, whose keys carry a different prefix byte and no
    // version.
    if (IsZero(version)) {
      key.push_back(keyPrefixTriePruned);
    } else {
      key.push_back(keyPrefixTrie);
      key.resize(key.size() + kVersionSize);
      PutVersion(key.data() + key.size() - kVersionSize, version);
    }
    // The byte after the version is the node's depth in words, and the root has depth 0. GCPrune
    // puts trieKeySizeWords in the same place to find the leaves.
    key.push_back(0);
    auto value = reader_.Get(key);
    if (!value) return value.error();
    const ByteView v = value->Data();
    if (v.size() < proofSize) return ErrUnreachable;
    Proof p;
    std::copy_n(v.begin(), proofSize, p.begin());
    return p;
  }

  rt::Error Write(const SlotID&, uint64_t, ByteView) override { return ErrRO; }

  // The destructor calls this as well, so the flag keeps the snapshot from being closed twice, and
  // the first result is kept for later calls.
  rt::Error Close() override {
    if (!closed_) {
      closed_ = true;
      if (snapshot_) closeErr_ = snapshot_->Close();
    }
    return closeErr_;
  }

  const NodeReader& Reader() const { return reader_; }
  const RepositoryProvider* Repo() const { return &repo_; }

 private:
  // Fills a reader on first use and reuses it afterwards; failures are not cached. Over an open
  // batch, an entry filled earlier is not refreshed by later writes to that batch.
  rt::Result<TrieReader*> ReaderFor(const eth::Address& address, Version version) {
    auto key = std::make_pair(version, address);
    auto it = forAcc_.find(key);
    if (it != forAcc_.end()) return &it->second;
    auto reader = FillTrieReader(reader_, address, version);
    if (!reader) return reader.error();
    // Map nodes do not move on insertion, so the returned pointer stays valid while other entries
    // are added.
    return &forAcc_.emplace(key, std::move(*reader)).first->second;
  }

  const RepositoryProvider& repo_;
  std::unique_ptr<kv::Snapshot> snapshot_;  // none over a given reader
  const NodeReader& reader_;
  std::map<std::pair<Version, eth::Address>, TrieReader> forAcc_;
  bool closed_ = false;
  rt::Error closeErr_;
};

// Releases a snapshot on every path out of a function.
struct SnapshotCloser {
  kv::Snapshot& snap;
  ~SnapshotCloser() { snap.Close(); }
};

// The part shared by the keys of all nodes written at version v. Together with IncrementKey it
// bounds a range over that one version: a prefix ending in 05 gives an exclusive end in 06.
Bytes VersionKey(const eth::Address& address, Version v) {
  Bytes key = MakeKeyPrefix(address);
  key.push_back(keyPrefixTrie);
  key.resize(key.size() + kVersionSize);
  PutVersion(key.data() + key.size() - kVersionSize, v);
  return key;
}

// The key has no room for the lowest byte of the page index, so pageIndex keeps the full number.
// Pages 0x100 and 0x1FF of one slot, for example, have the same key.
struct ListingEntry {
  StorageKey key;  // 0x48 ‖ slot id ‖ top three bytes of the page index
  uint32_t pageIndex;
  Page page;
};

// Walks the subtree under the cursor depth first and appends its pages. The cursor's path is put
// back before returning, on errors too, so the caller can move straight on to the next child.
rt::Error CollectStorage(const rt::Context& ctx, const NodeReader& reader, CompositeRWTrieKey& c,
                         std::vector<ListingEntry>& out, size_t maxEntries) {
  if (ctx.Done()) return ctx.Err();
  auto node = ReadTrie(reader, c);
  if (!node) return node.error();
  switch (node->kind) {
    case TrieNode::Kind::kLeaf: {
      ListingEntry e;
      std::copy_n(c.InlineData(), trieKeySize, e.key.begin());
      StorageKey sk = c.LeafKey();
      e.pageIndex = static_cast<uint32_t>(sk[32]) << 24 | static_cast<uint32_t>(sk[33]) << 16 |
                    static_cast<uint32_t>(sk[34]) << 8 | sk[35];
      // A leaf's proof field holds the page bytes themselves, not a hash of them.
      std::copy(node->proof.begin(), node->proof.end(), e.page.begin());
      // Checked before adding: with maxEntries at 3, three pages are listed and the fourth leaf
      // ends the walk.
      if (out.size() >= maxEntries) return ErrTooLarge;
      out.push_back(e);
      return {};
    }
    case TrieNode::Kind::kBranch:
      for (uint8_t w = 0; w < trieWordCount; ++w) {
        if (ctx.Done()) return ctx.Err();
        if (!node->branch.Has(w)) continue;
        c.PushWord(w);
        // Set anew for each child, since siblings may have been written at different versions and
        // the previous descent has changed it.
        c.readSeqID = node->branch.seqIDs[w];
        auto err = CollectStorage(ctx, reader, c, out, maxEntries);
        c.PopWord();
        if (err) return err;
      }
      return {};
    case TrieNode::Kind::kExtension: {
      // An extension can span several words, so the cursor is saved and restored as a whole rather
      // than popped word by word.
      auto backup = c.Backup();
      c.Extend(node->ext.ext);
      c.readSeqID = node->ext.seqID;
      auto err = CollectStorage(ctx, reader, c, out, maxEntries);
      c.Restore(backup);
      return err;
    }
  }
  return ErrUnreachable;
}

std::string PageText(const Proof& page) {
  std::string out = "[";
  for (size_t i = 0; i < page.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(page[i]);
  }
  return out + "]";
}

// Builds flowchart text in one buffer, with one counter numbering nodes and leaves alike so that
// names stay unique. An inner node appends its own line and returns just its name, while a leaf
// appends nothing and returns its full definition, which its parent places in the edge line. A
// root branch with two leaves gives node0, data1 and data2.
class TrieDumper {
 public:
  TrieDumper(const rt::Context& ctx, const NodeReader& reader, size_t maxBytes)
      : ctx_(ctx), reader_(reader), maxBytes_(maxBytes) {}

  // Renders the node at the cursor; returns its reference.
  rt::Result<std::string> Render(CompositeRWTrieKey& c, Version v) {
    if (ctx_.Done()) return ctx_.Err();
    // Tested on entering a node, so the text can pass the cap by what is added after the last
    // test. DumpDebugTrie checks the final size again.
    if (maxBytes_ != 0 && text_.size() > maxBytes_) return rt::Error(ErrTooLarge);
    auto node = ReadTrie(reader_, c);
    if (!node) return node.error();
    switch (node->kind) {
      case TrieNode::Kind::kBranch: {
        std::string name = fmt::format("node{}", counter_++);
        text_ += fmt::format("{}@{{label: \"br  seq={}\"}}\n", name, v.DebugStr());
        for (uint8_t w = 0; w < trieWordCount; ++w) {
          if (!node->branch.Has(w)) continue;
          c.PushWord(w);
          c.readSeqID = node->branch.seqIDs[w];
          auto child = Render(c, node->branch.seqIDs[w]);
          c.PopWord();
          if (!child) return child.error();
          // Written after the child has been rendered, because the edge needs the reference that
          // Render returns. A child's own lines therefore come before the edge leading to it.
          text_ += fmt::format("{} -->|{:x}| {}\n", name, w, *child);
        }
        return name;
      }
      case TrieNode::Kind::kExtension: {
        std::string name = fmt::format("node{}", counter_++);
        std::string words;
        for (size_t j = 0; j < node->ext.ext.Words(); ++j) words += fmt::format("{:x}", node->ext.ext.Word(j));
        text_ += fmt::format("{}@{{label: \"ext seq={} 0x{}\"}}\n", name, v.DebugStr(), words);
        auto backup = c.Backup();
        c.Extend(node->ext.ext);
        c.readSeqID = node->ext.seqID;
        auto child = Render(c, node->ext.seqID);
        c.Restore(backup);
        if (!child) return child.error();
        text_ += fmt::format("{} --> {}\n", name, *child);
        return name;
      }
      case TrieNode::Kind::kLeaf:
        return fmt::format("data{}@{{label: \"seq={}\n{}\"}}", counter_++, v.DebugStr(), PageText(node->proof));
    }
    return ErrUnreachable;
  }

  std::string& Text() { return text_; }

 private:
  const rt::Context& ctx_;
  const NodeReader& reader_;
  const size_t maxBytes_;  // 0: no cap
  std::string text_ = "graph TD\n";
  int counter_ = 0;
};

}  // namespace

Bytes PrunedBottomKey(const eth::Address& address) {
  auto key = dbkeys::GCPrunedBottomKey{address}.Encode();
  return Bytes(key.begin(), key.end());
}

// A null logger is replaced here, so the other methods can log without checking.
RepositoryProvider::RepositoryProvider(std::shared_ptr<kv::Store> store, logging::LoggerPtr logger)
    : store_(std::move(store)), logger_(logger ? std::move(logger) : logging::NewNoLogger()) {}

std::shared_ptr<RepositoryProvider> NewRepository(std::shared_ptr<kv::Store> store, logging::LoggerPtr logger) {
  return std::make_shared<RepositoryProvider>(std::move(store), std::move(logger));
}

std::unique_ptr<Accessor> RepositoryProvider::OpenRO() const {
  return std::make_unique<RoAccessor>(*this, store_->NewSnapshot());
}

std::unique_ptr<Accessor> RepositoryProvider::OpenOver(const NodeReader& reader) const {
  return std::make_unique<RoAccessor>(*this, reader);
}

// Writes the changed pages and the path above them as writeVersion, on top of the trie found at
// readVersion, and returns the new root's proof. Untouched subtrees keep their old nodes and are
// referred to by their old versions.
rt::Result<Proof> RepositoryProvider::WriteChanges(NodeWriter& writer, Accessor& accessor,
                                                   const eth::Address& address, Version readVersion,
                                                   Version writeVersion, std::vector<TrieInsertEntry> changes) const {
  // Only an accessor opened by this same repository is accepted, since its underlying reader is
  // needed to load the existing nodes.
  auto* ro = dynamic_cast<RoAccessor*>(&accessor);
  if (!ro || ro->Repo() != this) return ErrInvalidAccessor;
  auto reader = FillTrieReader(ro->Reader(), address, readVersion);
  if (!reader) return reader.error();

  logger_->Debug("inserting to persistent trie", "pages", changes.size());
  const Bytes prefix = MakeKeyPrefix(address);
  CompositeRWTrieKey cursor(prefix, reader->rootSeqID, reader->prunedTo, writeVersion);
  // A run without page writes still needs a root under writeVersion, because RootProof looks for
  // exactly that version. The old root's value is copied, or an empty branch is written if there
  // was no root.
  if (changes.empty()) {
    // The new version's root records the same children as the old one.
    Bytes value;
    if (IsZero(reader->rootSeqID)) {
      value = EmptyBranchValue();
    } else {
      auto old = ro->Reader().Get(cursor.BorrowRead());
      if (!old) return old.error();
      value.assign(old->Data().begin(), old->Data().end());
    }
    if (value.size() < proofSize) return ErrUnreachable;
    if (auto err = writer.Set(cursor.BorrowWrite(), value)) return err;
    Proof p;
    std::copy_n(value.begin(), proofSize, p.begin());
    return p;
  }
  detail::SortChanges(changes);
  Inserter ins(writer, ro->Reader(), true, writeVersion);
  // A zero root version means there is no trie to merge into, so one is built from the changes
  // alone; otherwise they are merged into the existing nodes.
  auto step = IsZero(reader->rootSeqID) ? ins.CreateAbsentBranch(changes, cursor) : ins.Dfs(changes, cursor);
  if (!step) return step.error();
  return step->proof;
}

rt::Result<std::vector<StorageStateItem>> RepositoryProvider::GetStorage(const rt::Context& ctx,
                                                                         const eth::Address& address,
                                                                         Version version, size_t maxBytes) const {
  // The root lookup and the whole walk use one snapshot, so commits made meanwhile cannot mix two
  // states in the listing.
  auto snap = store_->NewSnapshot();
  SnapshotCloser closer{*snap};
  auto reader = FillTrieReader(*snap, address, version);
  if (!reader) return reader.error();
  // An address without storage at this version gives an empty list, not an error.
  if (IsZero(reader->rootSeqID)) return std::vector<StorageStateItem>{};
  const Bytes prefix = MakeKeyPrefix(address);
  CompositeRWTrieKey cursor(prefix, reader->rootSeqID, reader->prunedTo, Version{});
  std::vector<ListingEntry> entries;
  // The pages that fit in the cap; the next one passes it.
  const size_t maxEntries = maxBytes == 0 ? SIZE_MAX : maxBytes / sizeof(Page);
  if (auto err = CollectStorage(ctx, *snap, cursor, entries, maxEntries)) return err;
  // Stability matters because pages that differ only in the lowest index byte have equal keys;
  // they stay in the order in which the walk met them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ListingEntry& a, const ListingEntry& b) { return a.key < b.key; });

  auto keyNumber = [](const StorageKey& k) {
    return static_cast<uint32_t>(k[32]) << 24 | static_cast<uint32_t>(k[33]) << 16 |
           static_cast<uint32_t>(k[34]) << 8 | k[35];
  };
  std::vector<StorageStateItem> items;
  const ListingEntry* prev = nullptr;
  for (const auto& e : entries) {
    // Pages join the open item only when they follow each other in one slot (and the listing
    // key of the next one counts one up, which the layout of the key implies for such pages).
    // The slot is the whole of bytes 1..32 of the listing key, and the last page of a slot
    // (index 2^32-1) has no next one: page 0 of the following slot never joins it.
    constexpr size_t kSlotEnd = 1 + SlotIDSize;
    bool joins = prev && std::equal(e.key.begin(), e.key.begin() + kSlotEnd, items.back().Key.begin()) &&
                 uint64_t{keyNumber(e.key)} == uint64_t{keyNumber(prev->key)} + 1 &&
                 uint64_t{e.pageIndex} == uint64_t{prev->pageIndex} + 1;
    if (joins) {
      items.back().Value.insert(items.back().Value.end(), e.page.begin(), e.page.end());
    } else {
      items.push_back(StorageStateItem{e.key, Bytes(e.page.begin(), e.page.end())});
    }
    prev = &e;
  }
  return items;
}

// Deletes the version's nodes at every depth. Newer versions may still refer to them, so a version
// that others build on has to go through GCPrune. The pruned base has its own prefix byte and lies
// outside the range.
rt::Error RepositoryProvider::GCDiscard(NodeWriter& writer, const eth::Address& address, Version version) const {
  Bytes start = VersionKey(address, version);
  auto end = IncrementKey(start);
  if (!end) return end.error();
  return writer.DeleteRange(start, *end);
}

// Merges the pages written at this version into the pruned base, then discards the version. Both
// the leaves and the base are read from the committed store, not from the writer, so the writes of
// one prune must be committed before the next prune of the same address.
rt::Error RepositoryProvider::GCPrune(NodeWriter& writer, const eth::Address& address, Version version) const {
  Bytes lower = VersionKey(address, version);
  // Adding the full depth narrows the range to leaves. Inner nodes are not copied, as their
  // counterparts in the base are built again from the pages.
  lower.push_back(static_cast<uint8_t>(trieKeySizeWords));
  auto upper = IncrementKey(lower);
  if (!upper) return upper.error();
  std::vector<TrieInsertEntry> pages;
  pages.reserve(128);
  auto it = store_->NewIter(kv::IterOptions{std::string(lower.begin(), lower.end()),
                                           std::string(upper->begin(), upper->end())});
  if (!it) return it.error();
  for (; (*it)->Valid(); (*it)->Next()) {
    ByteView key = (*it)->Key(), value = (*it)->Value();
    // The bytes after the depth must be exactly one storage key and the value must hold a whole
    // page. Anything else stops the prune before this method has written to the writer.
    if (key.size() != lower.size() + trieKeySize || value.size() < triePageSize) {
      (*it)->Close();
      return ErrUnreachable;
    }
    TrieInsertEntry e;
    std::copy(key.end() - static_cast<std::ptrdiff_t>(trieKeySize), key.end(), e.Key.begin());
    std::copy_n(value.begin(), triePageSize, e.Val.begin());
    pages.push_back(e);
  }
  if (auto err = (*it)->Close()) return err;
  detail::SortChanges(pages);
  logger_->Debug("inserting to pruned trie", "address", address.Hex(), "pages", pages.size());
  // A version that wrote no pages leaves the base as it is and only needs its nodes deleted.
  if (!pages.empty()) {
    // Every node read resolves to the pruned base: read version V - 1 below pruned bottom V.
    const Bytes prefix = MakeKeyPrefix(address);
    // For version 7 the cursor reads at 6 with the bottom at 7, which lands in the base. The zero
    // write version sends the new nodes there as well.
    CompositeRWTrieKey cursor(prefix, version.Prev(), version, Version{});
    Inserter ins(writer, *store_, false, Version{});
    Bytes rootKey = prefix;
    rootKey.push_back(keyPrefixTriePruned);
    rootKey.push_back(0);
    auto root = store_->Get(rootKey);
    // A missing base root is normal the first time an address is pruned, and the base is then
    // built from these pages alone. Other read errors stop the prune.
    if (!root && !IsNotFound(root.error())) return root.error();
    auto step = root ? ins.Dfs(pages, cursor) : ins.CreateAbsentBranch(pages, cursor);
    if (!step) return step.error();
  }
  // Goes through the same writer as the merge, so the caller can commit the copied pages and the
  // deletion together. Committing the deletion alone would lose pages that newer versions still
  // reach.
  return GCDiscard(writer, address, version);
}

// Takes one snapshot for the whole dump, as GetStorage does, and renders from the root down. A
// version without a root gives the text "<empty>".
rt::Result<std::string> RepositoryProvider::DumpDebugTrie(const rt::Context& ctx, const eth::Address& address,
                                                          Version version, size_t maxBytes) const {
  auto snap = store_->NewSnapshot();
  SnapshotCloser closer{*snap};
  auto reader = FillTrieReader(*snap, address, version);
  if (!reader) return reader.error();
  if (IsZero(reader->rootSeqID)) return std::string("<empty>");
  const Bytes prefix = MakeKeyPrefix(address);
  CompositeRWTrieKey cursor(prefix, reader->rootSeqID, reader->prunedTo, Version{});
  TrieDumper dumper(ctx, *snap, maxBytes);
  auto root = dumper.Render(cursor, reader->rootSeqID);
  if (!root) return root.error();
  // Catches text added after Render's last check, such as the closing edge lines.
  if (maxBytes != 0 && dumper.Text().size() > maxBytes) return rt::Error(ErrTooLarge);
  return std::move(dumper.Text());
}

}  // namespace tw::storage
