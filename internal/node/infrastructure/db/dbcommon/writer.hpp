#pragma once

// The Writer through which every repository writes into an open batch, its two
// implementations, the store's shared errors and its shared small records.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/platform/kv/kv.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::dbcommon {

using ByteView = std::span<const uint8_t>;

inline const rt::Sentinel ErrExists{"already exists"};
inline const rt::Sentinel ErrPruned{"pruned"};
// A read would pass the byte cap it was asked with.
inline const rt::Sentinel ErrTooLarge{"answer over its byte cap"};
inline const rt::Sentinel ErrLocked{"locked"};
inline const rt::Sentinel ErrNotTop{"not topmost tx"};
// The store's not-found error (the key-value store's own sentinel).
inline const rt::Sentinel& ErrNotFound = kv::ErrNotFound;

// An open write batch.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual rt::Error Delete(ByteView key) = 0;
  // Removes every key k with from <= k < to.
  virtual rt::Error DeleteRange(ByteView from, ByteView to) = 0;
  virtual rt::Error Set(ByteView key, ByteView value) = 0;
};

// The writer over one open store batch. The store handle commits and releases the batch;
// this writer never does.
class BatchWriter final : public Writer {
 public:
  explicit BatchWriter(kv::Batch& batch) : batch_(batch) {}
  rt::Error Delete(ByteView key) override { return batch_.Delete(key); }
  rt::Error DeleteRange(ByteView from, ByteView to) override { return batch_.DeleteRange(from, to); }
  rt::Error Set(ByteView key, ByteView value) override { return batch_.Set(key, value); }
  kv::Batch& Batch() const { return batch_; }

 private:
  kv::Batch& batch_;
};

// The writer of runs whose changes must not be kept: every operation succeeds and does nothing.
class NopWriter final : public Writer {
 public:
  rt::Error Delete(ByteView) override { return {}; }
  rt::Error DeleteRange(ByteView, ByteView) override { return {}; }
  rt::Error Set(ByteView, ByteView) override { return {}; }
};

// A reader of the batch behind a writer: the batch's own pending writes over the committed
// data. Null for writers without a batch (the no-op writer). The repositories themselves read
// committed data only; this is for callers that must see what they wrote earlier into the
// same batch.
const kv::Reader* PendingReader(const Writer& w);

// One storage item: a 36-byte key and its value bytes.
struct StorageStateItem {
  std::array<uint8_t, 36> Key{};
  std::vector<uint8_t> Value;
  bool operator==(const StorageStateItem&) const = default;
};

// A private copy of the value at key. Not found (or any failure) is the store's error wrapped
// with "Get at ReadCloned".
rt::Result<std::vector<uint8_t>> ReadCloned(const kv::Reader& reader, ByteView key);

// Whether the key is present; not found is (false, no error).
rt::Result<bool> HasKey(const kv::Reader& reader, ByteView key);

}  // namespace tw::dbcommon
