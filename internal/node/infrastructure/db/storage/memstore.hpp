/*
 * Provides the reader, store and batch that stand in for a database in trie tests. Reads of the
 * store see its current map, snapshots read a private copy, and a batch changes nothing until
 * Commit replays it on the store.
 */
#pragma once

// An in-memory node store for the trie's unit tests: a sorted map, snapshots that copy it,
// and batches that record their operations and apply them on Commit.

#include <map>
#include <memory>

#include "internal/node/infrastructure/db/storage/trie_store.hpp"

namespace tw::storage::testing {

inline const rt::Sentinel ErrMemNotFound{"not found"};

using Map = std::map<Bytes, Bytes>;

// Shares ownership of its map, so a snapshot stays readable after the store is gone.
class MemReader : public NodeSnapshot {
 public:
  explicit MemReader(std::shared_ptr<const Map> m) : m_(std::move(m)) {}
  rt::Result<Bytes> Get(ByteView key) const override;
  rt::Error Scan(ByteView lower, ByteView upper, const ScanFn& fn) const override;
  rt::Error Close() override { return {}; }

 private:
  std::shared_ptr<const Map> m_;
};

class MemStore : public NodeStore {
 public:
  rt::Result<Bytes> Get(ByteView key) const override { return MemReader(m_).Get(key); }
  rt::Error Scan(ByteView lower, ByteView upper, const ScanFn& fn) const override {
    return MemReader(m_).Scan(lower, upper, fn);
  }
  std::unique_ptr<NodeSnapshot> NewSnapshot() const override {
    // Copies the whole map, so later commits to the store do not show through the snapshot.
    return std::make_unique<MemReader>(std::make_shared<const Map>(*m_));
  }
  bool IsNotFound(const rt::Error& err) const override { return rt::Is(err, ErrMemNotFound); }

  const Map& Data() const { return *m_; }
  Map& MutableData() { return *m_; }

 private:
  std::shared_ptr<Map> m_ = std::make_shared<Map>();
  friend class MemBatch;
};

// Does not read its own pending operations. Commit leaves ops in place, so a second Commit would
// apply them again.
class MemBatch : public NodeWriter {
 public:
  rt::Error Delete(ByteView key) override;
  rt::Error DeleteRange(ByteView from, ByteView to) override;
  rt::Error Set(ByteView key, ByteView value) override;
  void Commit(MemStore& store) const;

  struct Op {
    enum Kind { kSet, kDelete, kDeleteRange } kind;
    // Key and value for kSet, the two bounds for kDeleteRange; kDelete leaves b empty.
    Bytes a, b;
  };
  std::vector<Op> ops;
};

}  // namespace tw::storage::testing
