#pragma once

// An embedded ordered key-value store of the LSM kind (RocksDB underneath; its headers stay in
// kv.cpp). What it offers is what the node's store needs and nothing more:
//   - point reads that hand out the value with a release step (Value::Close);
//   - atomic write batches taken from a pool of reusable batches, with set, delete and
//     delete-range (lower bound inclusive, upper exclusive), committed with one synced write;
//   - direct synced set and delete outside a batch;
//   - consistent snapshots and iterators bounded by [lower, upper);
//   - checkpoints into a new directory with the write-ahead log flushed first.
// Writes (direct sets and deletes, batch commits) are carried out one at a time, in the order
// their threads reach the store.
//
// Reads of the store and of its snapshots see committed data only. A batch can also be read
// through (Batch::Get, Batch::NewIter): it answers with its own pending writes over the
// committed data, for callers that must see what they wrote earlier into the same batch. A
// batch is a plain list of writes until its first read; that read indexes what it holds, and
// from then on every write of the batch goes through the index too (so writers that never
// read back pay no index).
//
// Point reads are helped by a whole-key bloom filter in every table and in the memtable (a
// read of a key that a table or the memtable lacks skips it) and by a block cache of
// uncompressed blocks (Options::blockCacheBytes).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/rt/error.hpp"

namespace rocksdb {
class Env;
}

namespace tw::kv {

using ByteView = std::span<const uint8_t>;

// The store's not-found error. Every layer above keeps it recognisable through its wrapping.
inline const rt::Sentinel ErrNotFound{"not found"};
// A read through a batch of a key that a delete-range of the same batch covers (the batch's
// index cannot answer it).
// Any operation on a store after Close.
inline const rt::Sentinel ErrStoreClosed{"store is closed"};
inline const rt::Sentinel ErrBatchRangeRead{"batch read of a key under a pending delete-range"};
// A write (direct set or delete, batch commit) that the store refused; with ErrNoSpace as well
// when its disk is full.
inline const rt::Sentinel ErrWriteFailed{"store write failing"};
inline const rt::Sentinel ErrNoSpace{"no space left on device"};

// A refused write: Is(err, ErrWriteFailed), and As<WriteError> gives the store's folder and the
// cause in a few words. Its text is "store write failing: <cause> (folder <dir>)"; Detail() is
// the engine's own report (which names the file it was writing).
class WriteError final : public rt::ErrorValue {
 public:
  WriteError(std::string dir, std::string cause, std::string detail, bool noSpace)
      : dir_(std::move(dir)), cause_(std::move(cause)), detail_(std::move(detail)), noSpace_(noSpace) {}
  const std::string& Dir() const { return dir_; }
  const std::string& Cause() const { return cause_; }
  const std::string& Detail() const { return detail_; }
  std::string Message() const override;
  std::vector<rt::Error> Unwrap() const override;

 private:
  std::string dir_, cause_, detail_;
  bool noSpace_;
};

inline ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A value handed out by a point read. Data() stays valid until Close or destruction.
class Value {
 public:
  struct Impl;
  Value();
  explicit Value(std::unique_ptr<Impl> impl);
  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  ~Value();

  ByteView Data() const;
  // Releases the value; the error is always success today, callers still check it.
  rt::Error Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// A forward iterator over [lower, upper). Positioned at the first key by NewIter.
class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual bool Valid() const = 0;
  virtual void Next() = 0;
  virtual void SeekGE(ByteView key) = 0;
  virtual ByteView Key() const = 0;
  virtual ByteView Value() const = 0;
  // The iteration's error, if any; the iterator may not be used afterwards.
  virtual rt::Error Close() = 0;
};

struct IterOptions {
  std::string lower;  // inclusive; empty: from the first key
  std::string upper;  // exclusive; empty: to the last key
};

// Something that can be read: the store (committed data), a snapshot, or a batch over the store.
class Reader {
 public:
  virtual ~Reader() = default;
  // ErrNotFound when the key is absent.
  virtual rt::Result<kv::Value> Get(ByteView key) const = 0;
  virtual rt::Result<std::unique_ptr<Iterator>> NewIter(const IterOptions& opts) const = 0;
  // Reads several keys at once: element i is Get(keys[i]). The store, its snapshots and
  // batches look the keys up together (one pass over the memtable and each table).
  virtual std::vector<rt::Result<kv::Value>> MultiGet(std::span<const ByteView> keys) const;
};

class Snapshot : public Reader {
 public:
  // Releases the snapshot; iterators made from it must be closed first.
  virtual rt::Error Close() = 0;
};

class Store;

// One open write batch. Nothing of it is visible in the store until Store::Commit.
class Batch : public Reader {
 public:
  struct Impl;
  explicit Batch(std::unique_ptr<Impl> impl);
  ~Batch() override;

  rt::Error Set(ByteView key, ByteView value);
  rt::Error Delete(ByteView key);
  rt::Error DeleteRange(ByteView from, ByteView to);

  // Reads through the batch: its pending writes over the store's committed data. A key under a
  // pending delete-range fails with ErrBatchRangeRead.
  rt::Result<kv::Value> Get(ByteView key) const override;
  // Iterates the batch's pending writes merged over the committed data; fails with
  // ErrBatchRangeRead once the batch holds a delete-range.
  rt::Result<std::unique_ptr<Iterator>> NewIter(const IterOptions& opts) const override;
  std::vector<rt::Result<kv::Value>> MultiGet(std::span<const ByteView> keys) const override;

  uint32_t Count() const;
  size_t DataSize() const;

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Hands a pooled batch back to its store's pool when the owner lets go of it.
struct BatchRelease {
  std::weak_ptr<void> pool;
  void operator()(Batch* b) const;
};
using BatchPtr = std::unique_ptr<Batch, BatchRelease>;

enum class LogLevel { kDebug, kInfo, kWarn, kError };

struct Options {
  // The engine's own log lines (informational and error messages); none: discarded.
  std::function<void(LogLevel, std::string_view)> log;
  // Creates the store when the directory holds none.
  bool createIfMissing = true;
  // Bytes of uncompressed table blocks kept in memory for reads (filled as reads need them);
  // 0: no block cache.
  size_t blockCacheBytes = kDefaultBlockCacheBytes;
  // Table files the engine keeps open at once (it closes the least recently used past it), so
  // the store's descriptors stay bounded whatever else the process holds; 0 or less: no bound.
  int maxOpenFiles = kDefaultMaxOpenFiles;
  static constexpr size_t kDefaultBlockCacheBytes = size_t{128} << 20;
  static constexpr int kDefaultMaxOpenFiles = 512;
};

class Store : public Reader {
 public:
  struct Impl;
  // env: the engine's access to files and the clock; none: the system's. Tests give one that
  // injects faults (a full disk).
  static rt::Result<std::shared_ptr<Store>> Open(const std::string& dir, Options opts,
                                                 std::shared_ptr<rocksdb::Env> env = nullptr);
  explicit Store(std::unique_ptr<Impl> impl);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  rt::Result<kv::Value> Get(ByteView key) const override;
  rt::Result<std::unique_ptr<Iterator>> NewIter(const IterOptions& opts) const override;
  std::vector<rt::Result<kv::Value>> MultiGet(std::span<const ByteView> keys) const override;

  // Direct writes outside a batch, each its own synced commit. A refused write is a WriteError.
  // After a refusal the engine refuses every write until its cause is gone: the next write
  // first asks it to resume, so writes go on by themselves once, say, space is freed.
  rt::Error Set(ByteView key, ByteView value);
  rt::Error Delete(ByteView key);

  // A cleared batch from the pool, bound to this store.
  BatchPtr NewBatch();
  // Commits the batch atomically. sync: the write-ahead log is synced before returning. The batch
  // keeps its content; release it (drop the pointer) to return it to the pool.
  rt::Error Commit(Batch& batch, bool sync = true);

  std::unique_ptr<Snapshot> NewSnapshot() const;

  // Flushes the write-ahead log, then writes an openable copy into dir, which must not exist.
  rt::Error Checkpoint(const std::string& dir);

  // Closes the store. Batches, snapshots and iterators taken before must be released first;
  // afterwards every operation fails with ErrStoreClosed. Closing twice is harmless.
  rt::Error Close();

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::kv
