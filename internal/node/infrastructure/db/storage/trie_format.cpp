/*
 * Packs trie positions into store keys and turns branch and extension nodes into bytes and back. A
 * cursor keeps three keys of one position in step: a versioned read key, a pruned read key and a
 * write key. The read functions take the store key from the cursor, whose readSeqID must already
 * hold the version of the wanted node, and check the value's size before using its content. The
 * writer buffer hashes and stores node content together but appends child versions unhashed, and
 * Finish then fills the proof slot at the front.
 */
#include "internal/node/infrastructure/db/storage/trie_format.hpp"

#include <algorithm>

namespace tw::storage {

// Expects w below 16 and at most 71 words already held. Pushing 1, 2, 3 gives the bytes 03 12 30.
void InlineKey::Push(uint8_t w) {
  size_t n = data[0];
  uint8_t& b = data[1 + n / 2];
  b = n % 2 == 0 ? static_cast<uint8_t>(w << 4) : static_cast<uint8_t>(b | w);
  data[0] = static_cast<uint8_t>(n + 1);
}

InlineKey InlineKey::FromWords(const uint8_t* key, size_t from, size_t count) {
  InlineKey k;
  for (size_t i = 0; i < count; ++i) k.Push(KeyWord(key, from + i));
  return k;
}

void NodeWriterBuffer::AppendBranch(const TrieBranch& br, bool withVersions) {
  const uint8_t header[3] = {trieNodeKindBranch, static_cast<uint8_t>(br.nNils & 0xFF),
                             static_cast<uint8_t>(br.nNils >> 8)};
  AppendHashed(header);
  if (!withVersions) return;
  // Versions go out in rising word order without their word numbers; ReadTrie pairs them up again
  // through the bitmap, so both loops must keep the same order.
  for (size_t w = 0; w < trieWordCount; ++w) {
    if (br.Has(w)) AppendSeqID(br.seqIDs[w]);
  }
}

void NodeWriterBuffer::AppendExtension(const TrieExtension& ext, bool withVersions) {
  const uint8_t tag[1] = {trieNodeKindExt};
  AppendHashed(tag);
  AppendHashed(ext.ext.Span());
  if (withVersions) AppendSeqID(ext.seqID);
}

// Comes after the last append, because the proof slot holds zeros until the digest is copied over
// it.
Proof NodeWriterBuffer::Finish() {
  Proof p = hasher_.Final();
  std::copy(p.begin(), p.end(), buf_.begin());
  return p;
}

Bytes EmptyBranchValue() {
  NodeWriterBuffer w;
  w.AppendBranch(TrieBranch{}, false);
  w.Finish();
  return w.Value();
}

CompositeTrieKey::CompositeTrieKey(ByteView prefix, uint8_t marker, std::optional<Version> version) {
  buf_.assign(prefix.begin(), prefix.end());
  buf_.push_back(marker);
  if (version) {
    // Remembered so that SetVersion can overwrite the field in place; without a version there is
    // no such field and SetVersion must not be called.
    version_ = buf_.size();
    buf_.resize(buf_.size() + kVersionSize);
    PutVersion(buf_.data() + version_, *version);
  }
  inline_ = buf_.size();
  // Room for all 72 words is taken here, so pushes write in place and the buffer does not grow
  // during a walk.
  buf_.resize(buf_.size() + kInlineKeyMax, 0);
}

void CompositeTrieKey::SetVersion(Version v) { PutVersion(buf_.data() + version_, v); }

void CompositeTrieKey::Push(uint8_t w) {
  size_t n = buf_[inline_];
  uint8_t& b = buf_[inline_ + 1 + n / 2];
  // Assigning on an even count also wipes a word left behind by Truncate, while the OR on an odd
  // count relies on a clear low half.
  b = n % 2 == 0 ? static_cast<uint8_t>(w << 4) : static_cast<uint8_t>(b | w);
  buf_[inline_] = static_cast<uint8_t>(n + 1);
}

// Needs at least one word, since a count of 0 would wrap around.
void CompositeTrieKey::Pop() { Truncate(buf_[inline_] - 1u); }

// Cuts only: words must not exceed the present count. Cutting A1 20 (three words) to one word
// leaves A0.
void CompositeTrieKey::Truncate(size_t words) {
  buf_[inline_] = static_cast<uint8_t>(words);
  // An odd count keeps the low half of its last byte clear.
  if (words % 2) buf_[inline_ + 1 + words / 2] &= 0xF0;
}

// A zero write version sends writes to the pruned base, whose keys carry no version field.
CompositeRWTrieKey::CompositeRWTrieKey(ByteView addressPrefix, Version readVersion, Version pruned,
                                       Version writeVersion)
    : readSeqID(readVersion),
      prunedUpTo(pruned),
      readFull_(addressPrefix, keyPrefixTrie, Version{}),
      readPruned_(addressPrefix, keyPrefixTriePruned, std::nullopt),
      write_(addressPrefix, IsZero(writeVersion) ? keyPrefixTriePruned : keyPrefixTrie,
             IsZero(writeVersion) ? std::nullopt : std::optional<Version>(writeVersion)),
      writeUsesSeqID_(!IsZero(writeVersion)) {}

void CompositeRWTrieKey::PushWord(uint8_t w) {
  readFull_.Push(w);
  readPruned_.Push(w);
  write_.Push(w);
}

void CompositeRWTrieKey::PopWord() {
  readFull_.Pop();
  readPruned_.Pop();
  write_.Pop();
}

void CompositeRWTrieKey::Extend(const InlineKey& key) {
  for (size_t j = 0; j < key.Words(); ++j) PushWord(key.Word(j));
}

ByteView CompositeRWTrieKey::BorrowRead() {
  if (ReadsPruned()) return readPruned_.Span();
  // The version is filled in just before use, so callers may change readSeqID freely between
  // reads. The returned span points into the cursor and follows its later changes.
  readFull_.SetVersion(readSeqID);
  return readFull_.Span();
}

// The position must still lie at or below the one backed up, because the words are cut back and
// not stored in the token.
void CompositeRWTrieKey::Restore(const BackupToken& t) {
  readFull_.Truncate(t.words);
  readPruned_.Truncate(t.words);
  write_.Truncate(t.words);
  readSeqID = t.readSeqID;
}

StorageKey CompositeRWTrieKey::LeafKey() const {
  StorageKey k{};
  // Skips the count byte; the 36 bytes are a full storage key once all 72 words are pushed.
  std::copy_n(readFull_.InlineData() + 1, trieKeySize, k.begin());
  return k;
}

rt::Result<TrieNode> ReadTrie(const NodeReader& reader, CompositeRWTrieKey& cursor) {
  // Pruned nodes are stored without child versions, so this decides how many bytes must follow the
  // content.
  const bool pruned = cursor.ReadsPruned();
  auto value = reader.Get(cursor.BorrowRead());
  if (!value) return rt::Wrap("getting reader at readTrie", value.error());
  const ByteView v = value->Data();
  if (v.size() < proofSize) return ErrUnreachable;
  TrieNode node;
  std::copy_n(v.begin(), proofSize, node.proof.begin());
  if (cursor.PointsToData()) {
    if (v.size() != triePageSize) return ErrUnreachable;
    node.kind = TrieNode::Kind::kLeaf;
    return node;
  }
  if (v.size() == proofSize) return ErrUnreachable;
  size_t pos = proofSize + 1;
  switch (v[proofSize]) {
    case trieNodeKindBranch: {
      if (v.size() < pos + 2) return ErrUnreachable;
      node.kind = TrieNode::Kind::kBranch;
      // Low byte first, as AppendBranch writes it: children 0 and 9 give 0x0201, stored as 01 02.
      node.branch.nNils = static_cast<uint16_t>(v[pos] | v[pos + 1] << 8);
      pos += 2;
      if (!pruned) {
        for (size_t w = 0; w < trieWordCount; ++w) {
          if (!node.branch.Has(w)) continue;
          if (v.size() < pos + kVersionSize) return ErrUnreachable;
          node.branch.seqIDs[w] = GetVersion(v.data() + pos);
          pos += kVersionSize;
        }
      }
      break;
    }
    case trieNodeKindExt: {
      if (v.size() < pos + 1) return ErrUnreachable;
      size_t words = v[pos];
      size_t bytes = 1 + (words + 1) / 2;
      // The upper bound also keeps the copy below within the 37 bytes of an inline key. Three
      // words take 1 + 2 = 3 bytes.
      if (words < trieExtLeastLength || words > trieKeySizeWords || v.size() < pos + bytes) return ErrUnreachable;
      node.kind = TrieNode::Kind::kExtension;
      std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(pos), bytes, node.ext.ext.data.begin());
      pos += bytes;
      if (!pruned) {
        if (v.size() < pos + kVersionSize) return ErrUnreachable;
        node.ext.seqID = GetVersion(v.data() + pos);
        pos += kVersionSize;
      }
      break;
    }
    default:
      return ErrUnreachable;
  }
  // Leftover bytes mean the value does not have the layout its key promises, such as versions
  // inside a pruned node.
  if (pos != v.size()) return ErrUnreachable;
  return node;
}

rt::Result<Proof> ReadProof(const NodeReader& reader, CompositeRWTrieKey& cursor) {
  auto value = reader.Get(cursor.BorrowRead());
  if (!value) return rt::Wrap("getting reader at readProof", value.error());
  const ByteView v = value->Data();
  if (v.size() < proofSize) return ErrUnreachable;
  Proof p;
  std::copy_n(v.begin(), proofSize, p.begin());
  return p;
}

rt::Result<Page> GetPage(const NodeReader& reader, CompositeRWTrieKey& cursor) {
  if (!cursor.PointsToData()) return ErrUnreachable;
  auto value = reader.Get(cursor.BorrowRead());
  if (!value) return rt::Wrap("getting reader at getPage", value.error());
  const ByteView v = value->Data();
  if (v.size() != triePageSize) return ErrUnreachable;
  Page p;
  std::copy_n(v.begin(), triePageSize, p.begin());
  return p;
}

Bytes MakeKeyPrefix(const eth::Address& address) {
  Bytes prefix;
  prefix.reserve(1 + AddressSize);
  prefix.push_back(commonPrefix);
  prefix.insert(prefix.end(), address.bytes.begin(), address.bytes.end());
  return prefix;
}

rt::Result<Bytes> IncrementKey(Bytes key) {
  // Carries from the last byte: 01 FF becomes 02 00. An empty key or one of nothing but FF bytes
  // has no successor of the same length and gives an error.
  for (size_t i = key.size(); i-- > 0;) {
    if (key[i] != 0xFF) {
      key[i]++;
      return key;
    }
    key[i] = 0;
  }
  return rt::New("unable to increment");
}

}  // namespace tw::storage
