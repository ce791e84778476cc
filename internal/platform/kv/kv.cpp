#include "internal/platform/kv/kv.hpp"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/checkpoint.h>
#include <rocksdb/utilities/write_batch_with_index.h>
#include <rocksdb/write_batch.h>

namespace tw::kv {
namespace {

rocksdb::Slice S(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
ByteView B(const rocksdb::Slice& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

rt::Error FromStatus(const rocksdb::Status& st) {
  if (st.ok()) return {};
  if (st.IsNotFound()) return ErrNotFound;
  return rt::New(st.ToString());
}

// The engine's log lines, forwarded to the caller's function.
class ForwardingLogger final : public rocksdb::Logger {
 public:
  explicit ForwardingLogger(std::function<void(LogLevel, std::string_view)> fn)
      : rocksdb::Logger(rocksdb::InfoLogLevel::INFO_LEVEL), fn_(std::move(fn)) {}

  void Logv(const char* format, va_list ap) override { Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap); }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level < GetInfoLogLevel() || !fn_) return;
    char buf[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(buf, sizeof(buf), format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string_view line(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
    LogLevel out = LogLevel::kDebug;
    switch (level) {
      case rocksdb::InfoLogLevel::DEBUG_LEVEL: out = LogLevel::kDebug; break;
      case rocksdb::InfoLogLevel::INFO_LEVEL: out = LogLevel::kInfo; break;
      case rocksdb::InfoLogLevel::WARN_LEVEL: out = LogLevel::kWarn; break;
      default: out = LogLevel::kError; break;
    }
    fn_(out, line);
  }

 private:
  std::function<void(LogLevel, std::string_view)> fn_;
};

// An iterator that enforces [lower, upper) itself, so batch iterators and store iterators
// behave alike whatever the engine does with the bounds.
class BoundedIterator final : public Iterator {
 public:
  BoundedIterator(IterOptions opts, std::unique_ptr<rocksdb::ReadOptions> ro)
      : opts_(std::move(opts)), ro_(std::move(ro)) {}

  // Takes the bounds' storage from this object, so it must be called before the engine
  // iterator is made.
  rocksdb::ReadOptions& ReadOptionsWithBounds() {
    if (!opts_.lower.empty()) {
      lower_ = rocksdb::Slice(opts_.lower);
      ro_->iterate_lower_bound = &lower_;
    }
    if (!opts_.upper.empty()) {
      upper_ = rocksdb::Slice(opts_.upper);
      ro_->iterate_upper_bound = &upper_;
    }
    return *ro_;
  }
  void Start(rocksdb::Iterator* it) {
    it_.reset(it);
    if (opts_.lower.empty()) {
      it_->SeekToFirst();
    } else {
      it_->Seek(lower_);
    }
  }

  bool Valid() const override {
    if (!it_ || !it_->Valid()) return false;
    return opts_.upper.empty() || it_->key().compare(rocksdb::Slice(opts_.upper)) < 0;
  }
  void Next() override { it_->Next(); }
  void SeekGE(ByteView key) override {
    if (!opts_.lower.empty() && S(key).compare(lower_) < 0) {
      it_->Seek(lower_);
    } else {
      it_->Seek(S(key));
    }
  }
  ByteView Key() const override { return B(it_->key()); }
  ByteView Value() const override { return B(it_->value()); }
  rt::Error Close() override {
    if (!it_) return {};
    rt::Error err = FromStatus(it_->status());
    it_.reset();
    return err;
  }

 private:
  IterOptions opts_;
  std::unique_ptr<rocksdb::ReadOptions> ro_;
  rocksdb::Slice lower_, upper_;
  std::unique_ptr<rocksdb::Iterator> it_;
};

rt::Result<std::unique_ptr<Iterator>> MakeIterator(rocksdb::DB* db, const rocksdb::Snapshot* snap,
                                                   const IterOptions& opts) {
  auto ro = std::make_unique<rocksdb::ReadOptions>();
  ro->snapshot = snap;
  auto it = std::make_unique<BoundedIterator>(opts, std::move(ro));
  it->Start(db->NewIterator(it->ReadOptionsWithBounds()));
  return std::unique_ptr<Iterator>(std::move(it));
}

rt::Result<kv::Value> GetFrom(rocksdb::DB* db, const rocksdb::Snapshot* snap, ByteView key);

class SnapshotImpl final : public Snapshot {
 public:
  // A null db (the store was closed) gives a snapshot whose reads fail.
  explicit SnapshotImpl(rocksdb::DB* db) : db_(db), snap_(db ? db->GetSnapshot() : nullptr) {}
  ~SnapshotImpl() override { (void)Close(); }
  rt::Result<kv::Value> Get(ByteView key) const override {
    if (!db_) return ErrStoreClosed;
    return GetFrom(db_, snap_, key);
  }
  rt::Result<std::unique_ptr<Iterator>> NewIter(const IterOptions& opts) const override {
    if (!db_) return ErrStoreClosed;
    return MakeIterator(db_, snap_, opts);
  }
  rt::Error Close() override {
    if (snap_) {
      db_->ReleaseSnapshot(snap_);
      snap_ = nullptr;
    }
    return {};
  }

 private:
  rocksdb::DB* db_;
  const rocksdb::Snapshot* snap_;
};

constexpr size_t kPoolKeep = 16;               // batches kept for reuse
constexpr size_t kPoolMaxBytes = 16u << 20;    // a batch that grew beyond this is not kept

}  // namespace

// ---- Value ----

struct Value::Impl {
  rocksdb::PinnableSlice slice;
};

Value::Value() = default;
Value::Value(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

ByteView Value::Data() const { return impl_ ? B(impl_->slice) : ByteView{}; }
rt::Error Value::Close() {
  impl_.reset();
  return {};
}

namespace {
rt::Result<kv::Value> GetFrom(rocksdb::DB* db, const rocksdb::Snapshot* snap, ByteView key) {
  rocksdb::ReadOptions ro;
  ro.snapshot = snap;
  auto impl = std::make_unique<Value::Impl>();
  rocksdb::Status st = db->Get(ro, db->DefaultColumnFamily(), S(key), &impl->slice);
  if (!st.ok()) return FromStatus(st);
  return kv::Value(std::move(impl));
}
}  // namespace

// ---- Batch ----

struct Batch::Impl {
  rocksdb::WriteBatchWithIndex wb{rocksdb::BytewiseComparator(), 0, /*overwrite_key=*/true};
  rocksdb::DB* db = nullptr;
  std::vector<std::pair<std::string, std::string>> ranges;  // pending delete-ranges

  void Clear() {
    wb.Clear();
    ranges.clear();
  }
};

Batch::Batch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Batch::~Batch() = default;

rt::Error Batch::Set(ByteView key, ByteView value) { return FromStatus(impl_->wb.Put(S(key), S(value))); }
rt::Error Batch::Delete(ByteView key) { return FromStatus(impl_->wb.Delete(S(key))); }
rt::Error Batch::DeleteRange(ByteView from, ByteView to) {
  // The indexed batch does not take range deletes; they go straight into its write batch,
  // which keeps the order of every operation for the commit. Reads through the batch of a
  // covered key are refused (the index does not know of the range).
  TW_RETURN_IF_ERROR(FromStatus(impl_->wb.GetWriteBatch()->DeleteRange(S(from), S(to))));
  impl_->ranges.emplace_back(std::string(reinterpret_cast<const char*>(from.data()), from.size()),
                             std::string(reinterpret_cast<const char*>(to.data()), to.size()));
  return {};
}

rt::Result<kv::Value> Batch::Get(ByteView key) const {
  if (!impl_->db) return ErrStoreClosed;
  rocksdb::Slice k = S(key);
  for (const auto& [from, to] : impl_->ranges) {
    if (k.compare(from) >= 0 && k.compare(to) < 0) return ErrBatchRangeRead;
  }
  auto v = std::make_unique<Value::Impl>();
  rocksdb::Status st =
      impl_->wb.GetFromBatchAndDB(impl_->db, rocksdb::ReadOptions(), impl_->db->DefaultColumnFamily(), k, &v->slice);
  if (!st.ok()) return FromStatus(st);
  return kv::Value(std::move(v));
}

rt::Result<std::unique_ptr<Iterator>> Batch::NewIter(const IterOptions& opts) const {
  if (!impl_->db) return ErrStoreClosed;
  if (!impl_->ranges.empty()) return ErrBatchRangeRead;
  auto it = std::make_unique<BoundedIterator>(opts, std::make_unique<rocksdb::ReadOptions>());
  rocksdb::ReadOptions& ro = it->ReadOptionsWithBounds();
  rocksdb::Iterator* base = impl_->db->NewIterator(ro);
  it->Start(impl_->wb.NewIteratorWithBase(impl_->db->DefaultColumnFamily(), base, &ro));
  return std::unique_ptr<Iterator>(std::move(it));
}

uint32_t Batch::Count() const { return impl_->wb.GetWriteBatch()->Count(); }
size_t Batch::DataSize() const { return impl_->wb.GetWriteBatch()->GetDataSize(); }

// ---- batch pool ----

namespace {
struct BatchPool {
  rocksdb::DB* db = nullptr;
  std::mutex mu;
  std::vector<std::unique_ptr<Batch>> free;
};
}  // namespace

void BatchRelease::operator()(Batch* b) const {
  std::unique_ptr<Batch> owned(b);
  auto p = std::static_pointer_cast<BatchPool>(pool.lock());
  if (!p || owned->DataSize() > kPoolMaxBytes) return;
  owned->impl().Clear();
  std::lock_guard lock(p->mu);
  if (p->free.size() < kPoolKeep) p->free.push_back(std::move(owned));
}

// ---- Store ----

struct Store::Impl {
  std::unique_ptr<rocksdb::DB> db;
  std::shared_ptr<rocksdb::Logger> logger;
  std::shared_ptr<BatchPool> pool;
  // One write at a time. The engine would otherwise merge writes that meet into one group
  // commit, its leader thread reading the other threads' batches; that hand-over happens
  // inside the engine's library, where the thread sanitizer (which our builds use) cannot see
  // it. The node writes from about one thread at a time, so the merge gains it little
  // (bench_store's BM_ConcurrentSyncedCommits).
  std::mutex writeMu;
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() { (void)Close(); }

rt::Result<std::shared_ptr<Store>> Store::Open(const std::string& dir, Options opts) {
  rocksdb::Options options;
  options.create_if_missing = opts.createIfMissing;
  auto impl = std::make_unique<Impl>();
  impl->logger = std::make_shared<ForwardingLogger>(std::move(opts.log));
  options.info_log = impl->logger;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status st = rocksdb::DB::Open(options, dir, &raw);
  if (!st.ok()) return FromStatus(st);
  impl->db.reset(raw);
  impl->pool = std::make_shared<BatchPool>();
  impl->pool->db = raw;
  return std::make_shared<Store>(std::move(impl));
}

rt::Result<kv::Value> Store::Get(ByteView key) const {
  if (!impl_->db) return ErrStoreClosed;
  return GetFrom(impl_->db.get(), nullptr, key);
}

rt::Result<std::unique_ptr<Iterator>> Store::NewIter(const IterOptions& opts) const {
  if (!impl_->db) return ErrStoreClosed;
  return MakeIterator(impl_->db.get(), nullptr, opts);
}

rt::Error Store::Set(ByteView key, ByteView value) {
  if (!impl_->db) return ErrStoreClosed;
  rocksdb::WriteOptions wo;
  wo.sync = true;
  std::lock_guard lock(impl_->writeMu);
  return FromStatus(impl_->db->Put(wo, S(key), S(value)));
}

rt::Error Store::Delete(ByteView key) {
  if (!impl_->db) return ErrStoreClosed;
  rocksdb::WriteOptions wo;
  wo.sync = true;
  std::lock_guard lock(impl_->writeMu);
  return FromStatus(impl_->db->Delete(wo, S(key)));
}

BatchPtr Store::NewBatch() {
  std::unique_ptr<Batch> b;
  {
    std::lock_guard lock(impl_->pool->mu);
    if (!impl_->pool->free.empty()) {
      b = std::move(impl_->pool->free.back());
      impl_->pool->free.pop_back();
    }
  }
  if (!b) {
    auto bi = std::make_unique<Batch::Impl>();
    bi->db = impl_->db.get();
    b = std::make_unique<Batch>(std::move(bi));
  }
  return BatchPtr(b.release(), BatchRelease{impl_->pool});
}

rt::Error Store::Commit(Batch& batch, bool sync) {
  if (!impl_->db) return ErrStoreClosed;
  rocksdb::WriteOptions wo;
  wo.sync = sync;
  std::lock_guard lock(impl_->writeMu);
  return FromStatus(impl_->db->Write(wo, batch.impl().wb.GetWriteBatch()));
}

std::unique_ptr<Snapshot> Store::NewSnapshot() const { return std::make_unique<SnapshotImpl>(impl_->db.get()); }

rt::Error Store::Checkpoint(const std::string& dir) {
  if (!impl_->db) return ErrStoreClosed;
  TW_RETURN_IF_ERROR(FromStatus(impl_->db->FlushWAL(/*sync=*/true)));
  rocksdb::Checkpoint* cp = nullptr;
  TW_RETURN_IF_ERROR(FromStatus(rocksdb::Checkpoint::Create(impl_->db.get(), &cp)));
  std::unique_ptr<rocksdb::Checkpoint> owned(cp);
  return FromStatus(owned->CreateCheckpoint(dir));
}

rt::Error Store::Close() {
  if (!impl_ || !impl_->db) return {};
  {
    std::lock_guard lock(impl_->pool->mu);
    impl_->pool->free.clear();
  }
  rt::Error err = FromStatus(impl_->db->Close());
  impl_->db.reset();
  return err;
}

}  // namespace tw::kv
