#pragma once

// The storage repository: every contract's storage as a versioned Keccak-hashed hexary trie.
//
//   WriteChanges   writes one run's page writes as a new version and returns its root proof;
//   OpenRO         an accessor over one snapshot that serves a run's storage reads;
//   GetStorage     every page of one version (the contract state listing);
//   GCPrune        folds the lowest kept version into the unversioned pruned base;
//   GCDiscard      deletes one version's nodes;
//   DumpDebugTrie  one version as flowchart text.

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/node/infrastructure/db/storage/trie_format.hpp"
#include "internal/node/infrastructure/db/storage/trie_store.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::storage {

// Reads below an address's pruned bottom. One sentinel with the store-wide "pruned", so a
// caller recognises it whichever step refused the read.
inline const rt::Sentinel& ErrPruned = dbcommon::ErrPruned;
inline const rt::Sentinel ErrRO{"readonly"};
inline const rt::Sentinel ErrInvalidAccessor{"invalid accessor type for writing"};
// A listing or a dump would pass the byte cap it was asked with (the store-wide sentinel).
inline const rt::Sentinel& ErrTooLarge = dbcommon::ErrTooLarge;

// One page write of a run: the storage key and the 32-byte page.
struct TrieInsertEntry {
  StorageKey Key{};
  Page Val{};
};

// A listing entry: Key is 0x48, the slot id and the top three bytes of the first page's index;
// Value one or more pages.
using StorageStateItem = dbcommon::StorageStateItem;

// The slot of a listing item: bytes 1..32 of its key, the bytes GetStorage groups pages by.
inline eth::Hash ListingSlot(const StorageStateItem& item) {
  eth::Hash slot;
  std::copy(item.Key.begin() + 1, item.Key.begin() + 1 + SlotIDSize, slot.bytes.begin());
  return slot;
}

class Accessor {
 public:
  virtual ~Accessor() = default;
  // Copies bytes [offset, offset + buf.size()) of the slot at that version into buf; bytes of
  // pages that do not exist are left as they are.
  virtual rt::Error Read(const eth::Address& address, Version version, const SlotID& slot, uint64_t offset,
                         std::span<uint8_t> buf) = 0;
  virtual rt::Result<Proof> RootProof(const eth::Address& address, Version version) = 0;
  virtual rt::Error Write(const SlotID& slot, uint64_t offset, ByteView data) = 0;  // always ErrRO
  // Releases the snapshot; every call returns the first close's result.
  virtual rt::Error Close() = 0;
};

// The key of an address's pruned-bottom record (its value: 16 bytes big-endian).
Bytes PrunedBottomKey(const eth::Address& address);

// The contract storage of every address, as the node's components use it.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual std::unique_ptr<Accessor> OpenRO() const = 0;
  // A read-only accessor over the given reader instead of a snapshot: over an open batch it
  // sees the batch's pending nodes over the committed data. WriteChanges accepts it. The
  // reader must outlive the accessor.
  virtual std::unique_ptr<Accessor> OpenOver(const NodeReader& reader) const = 0;
  virtual rt::Result<Proof> WriteChanges(NodeWriter& writer, Accessor& accessor, const eth::Address& address,
                                         Version readVersion, Version writeVersion,
                                         std::vector<TrieInsertEntry> changes) const = 0;
  // maxBytes (0: none) caps the pages listed: past it, ErrTooLarge, found early.
  virtual rt::Result<std::vector<StorageStateItem>> GetStorage(const rt::Context& ctx, const eth::Address& address,
                                                               Version version, size_t maxBytes = 0) const = 0;
  virtual rt::Error GCPrune(NodeWriter& writer, const eth::Address& address, Version version) const = 0;
  virtual rt::Error GCDiscard(NodeWriter& writer, const eth::Address& address, Version version) const = 0;
  // maxBytes (0: none) caps the text: past it, ErrTooLarge, found while rendering.
  virtual rt::Result<std::string> DumpDebugTrie(const rt::Context& ctx, const eth::Address& address,
                                                Version version, size_t maxBytes = 0) const = 0;
  virtual const std::shared_ptr<kv::Store>& RawDB() const = 0;
};

class RepositoryProvider final : public Repository {
 public:
  RepositoryProvider(std::shared_ptr<kv::Store> store, logging::LoggerPtr logger);

  std::unique_ptr<Accessor> OpenRO() const override;
  std::unique_ptr<Accessor> OpenOver(const NodeReader& reader) const override;

  rt::Result<Proof> WriteChanges(NodeWriter& writer, Accessor& accessor, const eth::Address& address,
                                 Version readVersion, Version writeVersion,
                                 std::vector<TrieInsertEntry> changes) const override;

  rt::Result<std::vector<StorageStateItem>> GetStorage(const rt::Context& ctx, const eth::Address& address,
                                                       Version version, size_t maxBytes = 0) const override;

  rt::Error GCPrune(NodeWriter& writer, const eth::Address& address, Version version) const override;
  rt::Error GCDiscard(NodeWriter& writer, const eth::Address& address, Version version) const override;

  rt::Result<std::string> DumpDebugTrie(const rt::Context& ctx, const eth::Address& address,
                                        Version version, size_t maxBytes = 0) const override;

  const std::shared_ptr<kv::Store>& RawDB() const override { return store_; }

 private:
  std::shared_ptr<kv::Store> store_;
  logging::LoggerPtr logger_;
};

std::shared_ptr<RepositoryProvider> NewRepository(std::shared_ptr<kv::Store> store, logging::LoggerPtr logger);

}  // namespace tw::storage
