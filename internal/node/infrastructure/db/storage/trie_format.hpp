#pragma once

// The storage trie's keys, node format and hashing.
//
// A contract's storage is a hexary trie over 36-byte storage keys (32-byte slot id, 4-byte
// big-endian page index), read as 72 four-bit words, high half first. Nodes live under
//   S + address + T + version(16) + inline key of the position   (versioned nodes)
//   S + address + P + inline key of the position                 (the pruned base)
// A branch (tag 0) and an extension (tag 1) carry a Keccak-256 proof over their children's
// proofs and their own header; a leaf is one 32-byte page, which is also its proof.

#include <array>
#include <cstdint>
#include <optional>

#include "internal/node/infrastructure/db/storage/trie_store.hpp"
#include "internal/platform/eth/keccak.hpp"
#include "internal/platform/eth/types.hpp"

namespace tw::storage {

constexpr size_t SlotIDSize = 32;
constexpr size_t triePageIndexSize = 4;
constexpr size_t trieKeySize = 36;
constexpr size_t triePageSize = 32;
constexpr size_t proofSize = 32;
constexpr size_t trieWordCount = 16;
constexpr size_t trieKeySizeWords = 72;
constexpr size_t trieExtLeastLength = 2;
constexpr uint8_t trieNodeKindBranch = 0;
constexpr uint8_t trieNodeKindExt = 1;
constexpr uint8_t keyPrefixTrie = 'T';
constexpr uint8_t keyPrefixTriePruned = 'P';
constexpr uint8_t commonPrefix = 'S';
constexpr size_t AddressSize = 20;
constexpr size_t kInlineKeyMax = 1 + trieKeySize;  // 37
constexpr size_t kVersionSize = 16;

using Proof = std::array<uint8_t, proofSize>;
using Page = std::array<uint8_t, triePageSize>;
using StorageKey = std::array<uint8_t, trieKeySize>;
using SlotID = std::array<uint8_t, SlotIDSize>;
inline constexpr Proof NoProof{};

inline const rt::Sentinel ErrUnreachable{"unreachable"};

// The word at depth d of a storage key.
inline uint8_t KeyWord(const uint8_t* key, size_t d) { return d % 2 == 0 ? key[d / 2] >> 4 : key[d / 2] & 0x0F; }

// An encoded word sequence: byte 0 the count, then the words packed two to a byte.
struct InlineKey {
  std::array<uint8_t, kInlineKeyMax> data{};

  size_t Words() const { return data[0]; }
  size_t ByteSize() const { return 1 + (data[0] + 1) / 2; }
  uint8_t Word(size_t j) const { return KeyWord(data.data() + 1, j); }
  void Push(uint8_t w);
  ByteView Span() const { return {data.data(), ByteSize()}; }
  static InlineKey FromWords(const uint8_t* key, size_t from, size_t count);
};

struct TrieBranch {
  uint16_t nNils = 0;  // bit w: child at word w exists
  std::array<Version, trieWordCount> seqIDs{};

  bool Has(size_t w) const { return (nNils >> w) & 1; }
  void Set(size_t w, Version v) {
    nNils |= static_cast<uint16_t>(1u << w);
    seqIDs[w] = v;
  }
};

struct TrieExtension {
  InlineKey ext;
  Version seqID;
};

// Builds one node value: a 32-byte proof slot, then the content; finishing writes the digest
// of everything hashed into the proof slot.
class NodeWriterBuffer {
 public:
  NodeWriterBuffer() { buf_.reserve(128); buf_.resize(proofSize); }
  void FeedProof(ByteView proof) { hasher_.Update(proof); }
  void AppendHashed(ByteView b) {
    hasher_.Update(b);
    buf_.insert(buf_.end(), b.begin(), b.end());
  }
  void AppendRaw(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void AppendSeqID(Version v) {
    uint8_t b[kVersionSize];
    PutVersion(b, v);
    AppendRaw(b);
  }
  void AppendBranch(const TrieBranch& br, bool withVersions);
  void AppendExtension(const TrieExtension& ext, bool withVersions);
  // Writes the proof into the buffer's front; returns it.
  Proof Finish();
  const Bytes& Value() const { return buf_; }

 private:
  Bytes buf_;
  eth::Keccak256Hasher hasher_;
};

// The value of the empty trie's root: a branch without children (35 bytes).
Bytes EmptyBranchValue();

// One store key of the cursor: prefix, marker, optional version, inline key.
class CompositeTrieKey {
 public:
  CompositeTrieKey(ByteView prefix, uint8_t marker, std::optional<Version> version);
  void SetVersion(Version v);
  void Push(uint8_t w);
  void Pop();
  void Truncate(size_t words);
  size_t Words() const { return buf_[inline_]; }
  ByteView Span() const { return {buf_.data(), inline_ + 1 + (buf_[inline_] + 1) / 2}; }
  const uint8_t* InlineData() const { return buf_.data() + inline_; }

 private:
  Bytes buf_;
  size_t version_ = 0;  // where the version field begins (when there is one)
  size_t inline_ = 0;   // where the inline key begins
};

// The walker's position, kept as the three store keys it reads and writes.
class CompositeRWTrieKey {
 public:
  struct BackupToken {
    size_t words;
    Version readSeqID;
  };

  CompositeRWTrieKey(ByteView addressPrefix, Version readVersion, Version prunedUpTo, Version writeVersion);

  void PushWord(uint8_t w);
  void PopWord();
  void Extend(const InlineKey& key);
  size_t Length() const { return readFull_.Words(); }
  bool PointsToData() const { return Length() == trieKeySizeWords; }
  // Whether the node at the position is read from the pruned base.
  bool ReadsPruned() const { return readSeqID < prunedUpTo; }
  ByteView BorrowRead();
  ByteView BorrowWrite() const { return write_.Span(); }
  bool WriteUsesSeqID() const { return writeUsesSeqID_; }
  BackupToken Backup() const { return {Length(), readSeqID}; }
  void Restore(const BackupToken& t);
  // The 36-byte storage key of a leaf position.
  StorageKey LeafKey() const;
  // The inline key of the position (for listings: byte 0x48 and the storage key at a leaf).
  const uint8_t* InlineData() const { return readFull_.InlineData(); }

  Version readSeqID;
  Version prunedUpTo;

 private:
  CompositeTrieKey readFull_;
  CompositeTrieKey readPruned_;
  CompositeTrieKey write_;
  bool writeUsesSeqID_;
};

// A decoded node: a branch, an extension, or (at depth 72) a leaf whose proof is the page.
struct TrieNode {
  enum class Kind { kBranch, kExtension, kLeaf } kind = Kind::kLeaf;
  Proof proof{};
  TrieBranch branch;
  TrieExtension ext;
};

rt::Result<TrieNode> ReadTrie(const NodeReader& reader, CompositeRWTrieKey& cursor);
rt::Result<Proof> ReadProof(const NodeReader& reader, CompositeRWTrieKey& cursor);
rt::Result<Page> GetPage(const NodeReader& reader, CompositeRWTrieKey& cursor);

// S + address: the prefix of every node of one contract.
Bytes MakeKeyPrefix(const eth::Address& address);
// The key plus one, read as a big-endian number (for range bounds).
rt::Result<Bytes> IncrementKey(Bytes key);

}  // namespace tw::storage
