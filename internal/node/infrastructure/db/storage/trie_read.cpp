/*
 * Reads byte ranges of a contract slot from one version of its trie. FillTrieReader settles the
 * root version and the pruned bottom. Read then finds the slot's entry, walking the 64 slot words
 * once and caching where the page index part begins, loads the wanted pages into the slot's page
 * map and copies their overlap into the caller's buffer. Bytes of absent pages are left as the
 * caller had them. The range walk carries inclusive page bounds f and g, which agree in the words
 * above the current position.
 */
#include <algorithm>

#include "internal/node/infrastructure/db/storage/trie_internal.hpp"

namespace tw::storage::detail {
namespace {

// Position 7 is the highest word of the index and 0 the lowest: for 0x123, position 1 gives 2.
uint8_t IndexWord(uint32_t x, int pos) { return static_cast<uint8_t>((x >> (4 * pos)) & 0xF); }

// x with its word at pos set to w and every lower word set to fill (0 or 0xF).
uint32_t WithWord(uint32_t x, int pos, uint8_t w, uint8_t fill) {
  // Used to narrow a range to one child: WithWord(0x1FF, 1, 2, 0xF) gives 0x12F, and
  // WithWord(0x115, 1, 2, 0) gives 0x120.
  const uint32_t shift = static_cast<uint32_t>(4 * pos);
  const uint32_t lowMask = shift ? ((1u << shift) - 1) : 0;
  x &= ~(0xFu << shift);
  x |= static_cast<uint32_t>(w) << shift;
  x = fill ? (x | lowMask) : (x & ~lowMask);
  return x;
}

}  // namespace

rt::Result<TrieReader> FillTrieReader(const NodeReader& reader, const eth::Address& address, Version version) {
  TrieReader r;
  // Held by pointer, so the given reader must outlive the returned one.
  r.reader = &reader;
  r.baseKey = MakeKeyPrefix(address);
  r.rootSeqID = version;
  auto bottom = reader.Get(PrunedBottomKey(address));
  if (bottom) {
    if (bottom->Data().size() != kVersionSize) return ErrUnreachable;
    r.prunedTo = GetVersion(bottom->Data().data());
  } else if (!IsNotFound(bottom.error())) {
    // A missing bottom just means that no pruning is recorded; other errors end the setup.
    return bottom.error();
  }
  // Version zero stands for the oldest version still kept once a bottom is recorded. Without one
  // the root stays zero, and GetSlot then treats the slot as empty.
  if (!IsZero(r.prunedTo) && IsZero(version)) r.rootSeqID = r.prunedTo;
  if (r.rootSeqID < r.prunedTo) return ErrPruned;
  return r;
}

rt::Error TrieReader::Read(const SlotID& slot, uint64_t offset, std::span<uint8_t> buf) {
  auto info = GetSlot(slot);
  if (!info) {
    std::string raw(slot.begin(), slot.end());
    return rt::Wrap(fmt::format("getSlot {} at read", raw), info.error());
  }
  SlotInfo& s = **info;
  // Page indexes are 32-bit; bytes past the last possible page belong to no page.
  constexpr uint64_t kLastPage = 0xFFFFFFFFull;
  // The end is exclusive and is capped at the largest value where offset plus length would
  // overflow.
  const uint64_t end = buf.size() > UINT64_MAX - offset ? UINT64_MAX : offset + buf.size();
  const uint64_t first = offset / triePageSize;
  if (first > kLastPage || buf.empty()) return {};
  // An end on a page boundary gives one page too many: 64 bytes at 0 give last = 2. The copy loop
  // drops that page, as its overlap is empty.
  const uint64_t last = std::min<uint64_t>(end / triePageSize, kLastPage);
  if (auto err = ReadRange(s, static_cast<uint32_t>(first), static_cast<uint32_t>(last))) {
    return rt::Wrap("readRange at read", err);
  }
  // Copy the overlap of every known page with [offset, end) into its place in buf.
  for (auto it = s.pages.lower_bound(static_cast<uint32_t>(first)); it != s.pages.end() && it->first <= last; ++it) {
    const uint64_t pageStart = static_cast<uint64_t>(it->first) * triePageSize;
    const uint64_t from = std::max(pageStart, offset);
    const uint64_t to = std::min(pageStart + triePageSize, end);
    if (from >= to) continue;
    std::copy(it->second.begin() + static_cast<std::ptrdiff_t>(from - pageStart),
              it->second.begin() + static_cast<std::ptrdiff_t>(to - pageStart),
              buf.begin() + static_cast<std::ptrdiff_t>(from - offset));
  }
  return {};
}

rt::Result<SlotInfo*> TrieReader::GetSlot(const SlotID& slot) {
  // Creates the entry on first use. References into a map stay valid when other slots are added,
  // so the returned pointer does too.
  SlotInfo& s = knownData_[slot];
  if (!s.noMore && !s.prefixKey) {
    // The versioned root key of version zero is not looked up; nothing was written and nothing was
    // pruned.
    if (IsZero(rootSeqID)) {
      s.noMore = true;
    } else if (auto err = DiscoverSlotPrefix(s, slot)) {
      return rt::Wrap("discoverSlotPrefix", err);
    }
    if (!s.noMore && !s.prefixKey) return ErrUnreachable;
  }
  return &s;
}

rt::Error TrieReader::DiscoverSlotPrefix(SlotInfo& s, const SlotID& slot) {
  CompositeRWTrieKey c(baseKey, rootSeqID, prunedTo, Version{});
  // A walk that failed earlier leaves its entry without an outcome and is run again, so the count
  // has to start afresh.
  s.remainingWords = 8;
  while (!s.noMore && !s.prefixKey) {
    auto node = ReadTrie(*reader, c);
    if (!node) return rt::Wrap("readTrie at discoverSlotPrefix", node.error());
    // All 64 slot words are matched, and this node, a branch or an extension, covers just the page
    // index.
    if (c.Length() >= SlotIDSize * 2) {
      s.prefixKey.emplace(c);
      s.prefixNode = *node;
      break;
    }
    if (node->kind == TrieNode::Kind::kBranch) {
      const uint8_t w = KeyWord(slot.data(), c.Length());
      if (!node->branch.Has(w)) {
        s.noMore = true;
        break;
      }
      // The child's version has to be set before the next ReadTrie, which picks the versioned or
      // the pruned key by it.
      c.readSeqID = node->branch.seqIDs[w];
      c.PushWord(w);
      continue;
    }
    if (node->kind != TrieNode::Kind::kExtension) return ErrUnreachable;
    const TrieExtension& ext = node->ext;
    size_t j = 0;
    // Stops at the slot's end even if the extension has words left; those belong to the page index
    // and are handled below.
    for (; j < ext.ext.Words() && c.Length() < SlotIDSize * 2; ++j) {
      if (ext.ext.Word(j) != KeyWord(slot.data(), c.Length())) {
        s.noMore = true;
        break;
      }
      c.PushWord(ext.ext.Word(j));
    }
    if (s.noMore) break;
    if (j == ext.ext.Words()) {
      c.readSeqID = ext.seqID;
      continue;
    }
    if (auto err = DiscoverExtGoesToIndex(s, c, ext, j)) return rt::Wrap("discoverSlotPrefix", err);
  }
  return {};
}

rt::Error TrieReader::DiscoverExtGoesToIndex(SlotInfo& s, CompositeRWTrieKey& c, const TrieExtension& ext,
                                             size_t from) {
  // Records the index words fixed by the extension. If it fixes the top seven words as zero, the
  // mask becomes 0xFFFFFFF0, the required value 0, and one word remains.
  for (size_t j = from; j < ext.ext.Words(); ++j) {
    const uint8_t w = ext.ext.Word(j);
    const uint32_t shift = static_cast<uint32_t>(4 * (s.remainingWords - 1));
    c.PushWord(w);
    s.indexMask |= 0xFu << shift;
    s.indexMust |= static_cast<uint32_t>(w) << shift;
    s.remainingWords--;
  }
  c.readSeqID = ext.seqID;
  if (s.remainingWords > 0) {
    auto node = ReadTrie(*reader, c);
    if (!node) return rt::Wrap("readTrie at discoverSlotPrefixExt", node.error());
    s.prefixKey.emplace(c);
    s.prefixNode = *node;
    return {};
  }
  // No word remains, so the extension leads to the slot's sole page, and indexMust is its full
  // index. With the page cached, noMore spares later reads the walk.
  if (!s.pages.contains(s.indexMust)) {
    auto page = GetPage(*reader, c);
    if (!page) return rt::Wrap("getPage at discoverSlotPrefixExtGoesToIndex", page.error());
    s.pages.emplace(s.indexMust, *page);
  }
  s.noMore = true;
  return {};
}

rt::Error TrieReader::ReadRange(SlotInfo& s, uint32_t first, uint32_t last) {
  if (s.noMore) return {};
  // Limits the range to indexes that share the fixed words: mask 0xFFFFFFF0 and value 0 leave
  // pages 0 to 15. An empty result means that none of the slot's pages can match.
  last = std::min(last, s.indexMust | ~s.indexMask);
  first = std::max(first, s.indexMust);
  if (last < first) return {};
  while (first + 1 < last && s.pages.contains(first)) ++first;
  while (last > first + 1 && s.pages.contains(last)) --last;
  // The walk moves its cursor, so it works on a copy and the cached prefix stays usable for the
  // next read.
  CompositeRWTrieKey c = *s.prefixKey;
  const int pos = static_cast<int>(s.remainingWords) - 1;
  if (s.prefixNode.kind == TrieNode::Kind::kBranch) return ReadRangeDfsBranch(s, c, s.prefixNode.branch, first, last, pos);
  if (s.prefixNode.kind == TrieNode::Kind::kExtension) return ReadRangeDfsExt(s, c, s.prefixNode.ext, first, last, pos);
  return ErrUnreachable;
}

rt::Error TrieReader::ReadRangeDfs(SlotInfo& s, CompositeRWTrieKey& c, uint32_t f, uint32_t g, int pos) {
  auto node = ReadTrie(*reader, c);
  if (!node) return rt::Wrap("readTrie at readRangeDfs", node.error());
  switch (node->kind) {
    case TrieNode::Kind::kBranch: return ReadRangeDfsBranch(s, c, node->branch, f, g, pos);
    case TrieNode::Kind::kExtension: return ReadRangeDfsExt(s, c, node->ext, f, g, pos);
    case TrieNode::Kind::kLeaf: {
      Page p;
      std::copy(node->proof.begin(), node->proof.end(), p.begin());
      // All eight index words are fixed here, so f equals g and is the page's index.
      s.pages.emplace(f, p);
      return {};
    }
  }
  return ErrUnreachable;
}

rt::Error TrieReader::ReadRangeDfsBranch(SlotInfo& s, CompositeRWTrieKey& c, const TrieBranch& br, uint32_t f,
                                         uint32_t g, int pos) {
  if (pos < 0) return ErrUnreachable;
  const uint8_t fw = IndexWord(f, pos), gw = IndexWord(g, pos);
  for (unsigned w = fw; w <= gw; ++w) {
    if (!br.Has(w)) continue;
    const uint8_t word = static_cast<uint8_t>(w);
    // The first child keeps the lower bound and the last keeps the upper one; children between are
    // read whole. For 0x115 to 0x1FF at position 1, child 2 gets 0x120 to 0x12F.
    const uint32_t cf = word == fw ? f : WithWord(f, pos, word, 0);
    const uint32_t cg = word == gw ? g : WithWord(g, pos, word, 0xF);
    c.PushWord(word);
    // Not put back after the loop: a later child sets its own version, and an extension above
    // restores its backup.
    c.readSeqID = br.seqIDs[w];
    auto err = ReadRangeDfs(s, c, cf, cg, pos - 1);
    c.PopWord();
    if (err) return rt::Wrap("readRangeDfs", err);
  }
  return {};
}

rt::Error TrieReader::ReadRangeDfsExt(SlotInfo& s, CompositeRWTrieKey& c, const TrieExtension& ext, uint32_t f,
                                      uint32_t g, int pos) {
  const size_t words = ext.ext.Words();
  if (static_cast<int>(words) > pos + 1) return ErrUnreachable;
  // Narrows both bounds to the extension's words, or returns when one lies outside them. Words 2,
  // 3 at position 1 turn 0x115 to 0x1FF into 0x120 to 0x12F and then into 0x123 alone.
  for (size_t j = 0; j < words; ++j) {
    const int at = pos - static_cast<int>(j);
    const uint8_t e = ext.ext.Word(j);
    const uint8_t fw = IndexWord(f, at), gw = IndexWord(g, at);
    if (e < fw || e > gw) return {};
    if (e > fw) f = WithWord(f, at, e, 0);
    if (e < gw) g = WithWord(g, at, e, 0xF);
  }
  auto backup = c.Backup();
  c.Extend(ext.ext);
  c.readSeqID = ext.seqID;
  rt::Error err;
  if (c.PointsToData()) {
    if (!s.pages.contains(f)) {
      auto page = GetPage(*reader, c);
      if (page) {
        s.pages.emplace(f, *page);
      } else {
        err = rt::Wrap("getPage at readRangeDfsExt", page.error());
      }
    }
  } else {
    err = ReadRangeDfs(s, c, f, g, pos - static_cast<int>(words));
  }
  // Runs on failure too, so the caller gets its position and version back either way.
  c.Restore(backup);
  return err;
}

}  // namespace tw::storage::detail
