/*
 * Merges a batch of key writes into a stored trie in one recursive descent, rewriting the nodes on
 * the touched paths. SortChanges has to run first, because the handlers split the batch into
 * contiguous runs and compare only its first and last entries. Dfs handles paths that already have
 * a node, HandleAbsent builds new subtrees, and the HandleExtRec family splits an extension where
 * the batch leaves it. Children are stored before their parent, and each Step carries up the proof
 * and sequence ID the parent needs. All handlers share the cursor c and put its path back before
 * returning, on failure too; readSeqID is not put back.
 */
#include <algorithm>

#include "internal/node/infrastructure/db/storage/trie_internal.hpp"

namespace tw::storage::detail {
namespace {

uint8_t WordOf(const TrieInsertEntry& e, size_t d) { return KeyWord(e.Key.data(), d); }

// The index just past the run of entries, from start, whose word at depth d is at most w.
size_t SearchWordEnd(Inserter::Entries e, size_t d, uint8_t w, size_t start) {
  // The binary search needs the entries from start on to share their first d words; only then does
  // key order also order them by word d.
  auto it = std::partition_point(e.begin() + static_cast<std::ptrdiff_t>(start), e.end(),
                                 [&](const TrieInsertEntry& x) { return WordOf(x, d) <= w; });
  return static_cast<size_t>(it - e.begin());
}

}  // namespace

void SortChanges(std::vector<TrieInsertEntry>& changes) {
  // Stability keeps equal keys in write order, so the last of a run is the newest: A=1, B=2, A=3
  // sorts to A=1, A=3, B=2 and leaves A=3, B=2.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const TrieInsertEntry& a, const TrieInsertEntry& b) { return a.Key < b.Key; });
  // Keep the last write of each key.
  std::vector<TrieInsertEntry> out;
  out.reserve(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i + 1 < changes.size() && changes[i + 1].Key == changes[i].Key) continue;
    out.push_back(changes[i]);
  }
  changes.swap(out);
}

// Stores the node at the cursor's path and returns seq_, which the parent records so that later
// reads find this write. The cursor must therefore be back at the node's own path before the call.
rt::Result<Step> Inserter::StoreNode(NodeWriterBuffer& w, CompositeRWTrieKey& c) {
  Proof p = w.Finish();
  if (auto err = batch_.Set(c.BorrowWrite(), w.Value())) return err;
  return Step{p, seq_};
}

// The caller must have set c.readSeqID to the sequence ID its node holds for this child, or the
// wrong key is read. Leaves are tested first because they are overwritten without being read.
rt::Result<Step> Inserter::Dfs(Entries e, CompositeRWTrieKey& c) {
  if (c.PointsToData()) return HandleData(e, c);
  auto node = ReadTrie(reader_, c);
  if (!node) return rt::Wrap("readTrie at dfs", node.error());
  if (node->kind == TrieNode::Kind::kBranch) return HandleBranch(e, c, node->branch);
  if (node->kind == TrieNode::Kind::kExtension) return HandleExtRec(e, c, node->ext, 0);
  return ErrUnreachable;
}

rt::Result<Step> Inserter::HandleData(Entries e, CompositeRWTrieKey& c) {
  // At full depth all entries of the run have the same key, so a deduplicated batch leaves exactly
  // one.
  if (e.size() != 1) return ErrUnreachable;
  if (auto err = batch_.Set(c.BorrowWrite(), e[0].Val)) return err;
  // A leaf's value serves as its own proof.
  return Step{e[0].Val, seq_};
}

rt::Result<Step> Inserter::HandleAbsent(Entries e, CompositeRWTrieKey& c) {
  if (e.empty()) return ErrUnreachable;
  if (c.PointsToData()) return HandleData(e, c);
  const size_t d = c.Length();
  // In sorted order, words shared by the first and last entry are shared by everything between. A
  // single entry matches itself down to the end of the key, so its whole remaining path can become
  // one extension.
  size_t common = 0;
  while (d + common < trieKeySizeWords && WordOf(e.front(), d + common) == WordOf(e.back(), d + common)) ++common;
  if (common < trieExtLeastLength) return CreateAbsentBranch(e, c);
  return CreateAbsentExt(e, c, common);
}

rt::Result<Step> Inserter::CreateAbsentBranch(Entries e, CompositeRWTrieKey& c) {
  const size_t d = c.Length();
  TrieBranch br;
  NodeWriterBuffer w;
  size_t start = 0;
  if (!e.empty()) {
    const uint8_t firstWord = WordOf(e.front(), d), lastWord = WordOf(e.back(), d);
    for (uint8_t word = firstWord; word <= lastWord; ++word) {
      // With words 2, 2, 5 at this depth, word 2 ends at 2, words 3 and 4 also end at 2 and get no
      // child, and word 5 ends at 3.
      size_t end = SearchWordEnd(e, d, word, start);
      if (end > start) {
        c.PushWord(word);
        auto child = HandleAbsent(e.subspan(start, end - start), c);
        c.PopWord();
        if (!child) return rt::Wrap("handleAbsent at createAbsentBranch", child.error());
        // Proofs are fed in ascending word order, as in the other branch builders, so equal
        // children give the same sequence however the branch came about.
        w.FeedProof(child->proof);
        br.Set(word, child->seq);
      }
      start = end;
    }
  }
  w.AppendBranch(br, usesSeqID_);
  return StoreNode(w, c);
}

rt::Result<Step> Inserter::CreateAbsentExt(Entries e, CompositeRWTrieKey& c, size_t count) {
  TrieExtension ext;
  ext.ext = InlineKey::FromWords(e.front().Key.data(), c.Length(), count);
  auto backup = c.Backup();
  c.Extend(ext.ext);
  auto child = HandleAbsent(e, c);
  // Restored before the error check, and before StoreNode, which must write at the extension's
  // start and not at its child.
  c.Restore(backup);
  if (!child) return rt::Wrap("handleAbsent", child.error());
  ext.seqID = child->seq;
  NodeWriterBuffer w;
  w.FeedProof(child->proof);
  w.AppendExtension(ext, usesSeqID_);
  return StoreNode(w, c);
}

// Works in two passes: the first finds each word's run and fetches the proofs of unchanged
// children in one read, the second recurses into the changed ones and feeds all proofs in word
// order.
rt::Result<Step> Inserter::HandleBranch(Entries e, CompositeRWTrieKey& c, const TrieBranch& old) {
  const size_t d = c.Length();
  // Where each word's entries end, and the proofs of the children no entry reaches, read
  // together up front (the nodes the walk writes never share a key with them).
  std::array<size_t, trieWordCount> ends{};
  std::array<Proof, trieWordCount> untouched{};
  std::array<uint8_t, trieWordCount> untouchedWords{};
  std::array<size_t, trieWordCount> keyEnds{};
  size_t nUntouched = 0;
  // This buffer is shared with nested HandleBranch calls, which clear it, so its contents must be
  // used up before the second pass recurses.
  siblingKeys_.clear();
  for (size_t start = 0, word = 0; word < trieWordCount; ++word) {
    ends[word] = SearchWordEnd(e, d, static_cast<uint8_t>(word), start);
    if (ends[word] == start && old.Has(word)) {
      c.PushWord(static_cast<uint8_t>(word));
      c.readSeqID = old.seqIDs[word];
      ByteView k = c.BorrowRead();
      siblingKeys_.insert(siblingKeys_.end(), k.begin(), k.end());
      c.PopWord();
      // Offsets are kept instead of views because a later insert may reallocate the buffer.
      keyEnds[nUntouched] = siblingKeys_.size();
      untouchedWords[nUntouched++] = static_cast<uint8_t>(word);
    }
    start = ends[word];
  }
  if (nUntouched > 0) {
    std::array<ByteView, trieWordCount> keys{};
    for (size_t i = 0, from = 0; i < nUntouched; from = keyEnds[i++]) {
      keys[i] = ByteView(siblingKeys_.data() + from, keyEnds[i] - from);
    }
    auto proofs = reader_.MultiGet(std::span(keys.data(), nUntouched));
    for (size_t i = 0; i < nUntouched; ++i) {
      if (!proofs[i])
        return rt::Wrap("readProof at handleBranch", rt::Wrap("getting reader at readProof", proofs[i].error()));
      const ByteView v = proofs[i]->Data();
      if (v.size() < proofSize) return ErrUnreachable;
      // Leaves and inner nodes alike hold their proof in the first proofSize bytes of the stored
      // value.
      std::copy_n(v.begin(), proofSize, untouched[untouchedWords[i]].begin());
    }
  }

  // Starting from the old branch keeps the sequence IDs of children no entry reaches.
  TrieBranch br = old;
  NodeWriterBuffer w;
  size_t start = 0;
  for (uint8_t word = 0; word < trieWordCount; ++word) {
    const size_t end = ends[word];
    if (end > start) {
      c.PushWord(word);
      c.readSeqID = old.seqIDs[word];
      auto sub = e.subspan(start, end - start);
      auto child = old.Has(word) ? Dfs(sub, c) : HandleAbsent(sub, c);
      c.PopWord();
      if (!child) return rt::Wrap("handleBranch at dfs", child.error());
      w.FeedProof(child->proof);
      br.Set(word, child->seq);
    } else if (old.Has(word)) {
      w.FeedProof(untouched[word]);
    }
    start = end;
  }
  c.readSeqID = old.seqIDs[trieWordCount - 1];  // where a word-by-word walk leaves it
  w.AppendBranch(br, usesSeqID_);
  return StoreNode(w, c);
}

// Here k counts the extension words already behind the cursor. With trieExtLeastLength at 2,
// extension 1,2,3,4 and entries going 1,2,3 and 1,2,7 give m = 2: a head 1,2 is stored above a
// branch, where word 3 carries on the old extension and word 7 starts a new subtree.
rt::Result<Step> Inserter::HandleExtRec(Entries e, CompositeRWTrieKey& c, const TrieExtension& ext, size_t k) {
  if (e.empty()) return HandleExtRecLonely(c, ext, k);
  const size_t length = ext.ext.Words();
  // The extension is fully matched, so the walk goes on in its existing child.
  if (k == length) {
    c.readSeqID = ext.seqID;
    return Dfs(e, c);
  }
  const size_t d = c.Length();
  size_t m = 0;
  while (k + m < length && d + m < trieKeySizeWords) {
    uint8_t x = ext.ext.Word(k + m);
    if (WordOf(e.front(), d + m) != x || WordOf(e.back(), d + m) != x) break;
    ++m;
  }
  if (m < trieExtLeastLength) return HandleExtRecToBranch(e, c, ext, k);

  TrieExtension head;
  for (size_t j = 0; j < m; ++j) head.ext.Push(ext.ext.Word(k + j));
  auto backup = c.Backup();
  c.Extend(head.ext);
  auto child = HandleExtRec(e, c, ext, k + m);
  c.Restore(backup);
  if (!child) return rt::Wrap("handleExtRec", child.error());
  head.seqID = child->seq;
  NodeWriterBuffer w;
  w.FeedProof(child->proof);
  w.AppendExtension(head, usesSeqID_);
  return StoreNode(w, c);
}

rt::Result<Step> Inserter::HandleExtRecToBranch(Entries e, CompositeRWTrieKey& c, const TrieExtension& ext, size_t k) {
  const size_t d = c.Length();
  const uint8_t extWord = ext.ext.Word(k);
  TrieBranch br;
  NodeWriterBuffer w;
  size_t start = 0;
  for (uint8_t word = 0; word < trieWordCount; ++word) {
    size_t end = start;
    while (end < e.size() && WordOf(e[end], d) == word) ++end;
    auto sub = e.subspan(start, end - start);
    // Stays empty for a word without a child, which keeps that case apart from a failed one.
    std::optional<rt::Result<Step>> child;
    c.PushWord(word);
    if (word == extWord) {
      // Runs even when sub is empty, since the old subtree must stay reachable; HandleExtRec then
      // passes it to HandleExtRecLonely.
      child = HandleExtRec(sub, c, ext, k + 1);
    } else if (!sub.empty()) {
      child = HandleAbsent(sub, c);
    }
    c.PopWord();
    if (child) {
      if (!*child) return rt::Wrap("handleExtRecToBranch", child->error());
      w.FeedProof((*child)->proof);
      br.Set(word, (*child)->seq);
    }
    start = end;
  }
  w.AppendBranch(br, usesSeqID_);
  return StoreNode(w, c);
}

// Reattaches the old subtree under what is left of the extension when no entry goes that way. The
// subtree itself is unchanged, so only its proof is read.
rt::Result<Step> Inserter::HandleExtRecLonely(CompositeRWTrieKey& c, const TrieExtension& ext, size_t k) {
  const size_t length = ext.ext.Words();
  const size_t tail = length - k;
  if (tail == 0) {
    c.readSeqID = ext.seqID;
    auto proof = ReadProof(reader_, c);
    if (!proof) return rt::Wrap("readProof at handleExtRecLonely", proof.error());
    // Nothing is written here; the old sequence ID lets the new parent point straight at the
    // existing node.
    return Step{*proof, ext.seqID};
  }
  // A single leftover word becomes a branch with one child; the recursive call then has tail 0 and
  // reads the proof.
  if (tail == 1) {
    const uint8_t word = ext.ext.Word(k);
    c.PushWord(word);
    auto child = HandleExtRecLonely(c, ext, k + 1);
    c.PopWord();
    if (!child) return rt::Wrap("handleExtRecLonely", child.error());
    TrieBranch br;
    br.Set(word, child->seq);
    NodeWriterBuffer w;
    w.FeedProof(child->proof);
    w.AppendBranch(br, usesSeqID_);
    return StoreNode(w, c);
  }
  TrieExtension rest;
  for (size_t j = k; j < length; ++j) rest.ext.Push(ext.ext.Word(j));
  rest.seqID = ext.seqID;
  auto backup = c.Backup();
  // The proof lies at the far end of the extension, so the cursor moves there for the read and
  // back for the write.
  c.Extend(rest.ext);
  c.readSeqID = ext.seqID;
  auto proof = ReadProof(reader_, c);
  c.Restore(backup);
  if (!proof) return rt::Wrap("readProof at handleExtRecLonely", proof.error());
  NodeWriterBuffer w;
  w.FeedProof(*proof);
  w.AppendExtension(rest, usesSeqID_);
  return StoreNode(w, c);
}

}  // namespace tw::storage::detail
