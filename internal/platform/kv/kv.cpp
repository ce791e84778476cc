#include "internal/platform/kv/kv.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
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

// The engine's environment with one change: it is not told the disk's free space. After a full
// disk the engine would otherwise wait by itself for as much free space as its largest write
// buffer (64 MiB) before it takes writes again (on a small disk: never), polling every few
// seconds with two error lines each time, and answer "busy" to a resume meanwhile. Without the
// figure it leaves resuming to the store, whose next write asks for it.
class NoFreeSpaceEnv final : public rocksdb::EnvWrapper {
 public:
  explicit NoFreeSpaceEnv(rocksdb::Env* base) : rocksdb::EnvWrapper(base) {}
  static const char* kClassName() { return "NoFreeSpaceEnv"; }
  const char* Name() const override { return kClassName(); }
  rocksdb::Status GetFreeSpace(const std::string&, uint64_t*) override { return rocksdb::Status::NotSupported(); }
};

// A write the engine refused, with the store's folder and the cause in a few words.
rt::Error WriteFailure(const std::string& dir, const rocksdb::Status& st) {
  if (st.ok()) return {};
  const bool noSpace = st.IsNoSpace();
  std::string cause = noSpace ? ErrNoSpace.Message() : st.ToString();
  return rt::MakeError<WriteError>(dir, std::move(cause), st.ToString(), noSpace);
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

// The result of a multi-key read that failed as a whole.
std::vector<rt::Result<kv::Value>> Failed(size_t n, const rt::Error& err) {
  std::vector<rt::Result<kv::Value>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(err);
  return out;
}

std::vector<rt::Result<kv::Value>> MultiGetFrom(rocksdb::DB* db, const rocksdb::Snapshot* snap,
                                                std::span<const ByteView> keys);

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
  std::vector<rt::Result<kv::Value>> MultiGet(std::span<const ByteView> keys) const override {
    if (!db_) return Failed(keys.size(), ErrStoreClosed);
    return MultiGetFrom(db_, snap_, keys);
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

// The engine's results of a multi-key read as values (each pinned slice moved into its own
// value) or errors.
std::vector<rt::Result<kv::Value>> CollectValues(std::vector<rocksdb::PinnableSlice>& values,
                                                 const std::vector<rocksdb::Status>& statuses) {
  std::vector<rt::Result<kv::Value>> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (!statuses[i].ok()) {
      out.emplace_back(FromStatus(statuses[i]));
      continue;
    }
    auto impl = std::make_unique<Value::Impl>();
    impl->slice = std::move(values[i]);
    out.emplace_back(kv::Value(std::move(impl)));
  }
  return out;
}

std::vector<rocksdb::Slice> Slices(std::span<const ByteView> keys) {
  std::vector<rocksdb::Slice> out;
  out.reserve(keys.size());
  for (ByteView k : keys) out.push_back(S(k));
  return out;
}

std::vector<rt::Result<kv::Value>> MultiGetFrom(rocksdb::DB* db, const rocksdb::Snapshot* snap,
                                                std::span<const ByteView> keys) {
  rocksdb::ReadOptions ro;
  ro.snapshot = snap;
  std::vector<rocksdb::Slice> slices = Slices(keys);
  std::vector<rocksdb::PinnableSlice> values(keys.size());
  std::vector<rocksdb::Status> statuses(keys.size());
  db->MultiGet(ro, db->DefaultColumnFamily(), keys.size(), slices.data(), values.data(), statuses.data());
  return CollectValues(values, statuses);
}
}  // namespace

std::vector<rt::Result<kv::Value>> Reader::MultiGet(std::span<const ByteView> keys) const {
  std::vector<rt::Result<kv::Value>> out;
  out.reserve(keys.size());
  for (ByteView k : keys) out.push_back(Get(k));
  return out;
}

// ---- Batch ----

struct Batch::Impl {
  // The writes while nobody has read the batch.
  rocksdb::WriteBatch plain;
  // From the first read on: the batch's writes with their index (built from plain by that
  // read); every later write goes here.
  rocksdb::WriteBatchWithIndex wb{rocksdb::BytewiseComparator(), 0, /*overwrite_key=*/true};
  std::atomic<bool> indexed{false};
  std::mutex indexMu;  // one build of the index when reads meet
  rocksdb::DB* db = nullptr;
  std::vector<std::pair<std::string, std::string>> ranges;  // pending delete-ranges

  rocksdb::WriteBatch* Writes() { return indexed.load(std::memory_order_relaxed) ? wb.GetWriteBatch() : &plain; }
  rt::Error Index();
  void Clear() {
    plain.Clear();
    wb.Clear();
    indexed.store(false, std::memory_order_relaxed);
    ranges.clear();
  }
};

namespace {
// Replays a plain batch into an indexed one, in order.
class IndexingHandler final : public rocksdb::WriteBatch::Handler {
 public:
  explicit IndexingHandler(rocksdb::WriteBatchWithIndex& wb) : wb_(wb) {}
  rocksdb::Status PutCF(uint32_t cf, const rocksdb::Slice& key, const rocksdb::Slice& value) override {
    if (cf != 0) return rocksdb::Status::NotSupported("column family");
    return wb_.Put(key, value);
  }
  rocksdb::Status DeleteCF(uint32_t cf, const rocksdb::Slice& key) override {
    if (cf != 0) return rocksdb::Status::NotSupported("column family");
    return wb_.Delete(key);
  }
  rocksdb::Status DeleteRangeCF(uint32_t cf, const rocksdb::Slice& from, const rocksdb::Slice& to) override {
    if (cf != 0) return rocksdb::Status::NotSupported("column family");
    return wb_.GetWriteBatch()->DeleteRange(from, to);
  }

 private:
  rocksdb::WriteBatchWithIndex& wb_;
};
}  // namespace

rt::Error Batch::Impl::Index() {
  if (indexed.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(indexMu);
  if (indexed.load(std::memory_order_relaxed)) return {};
  IndexingHandler h(wb);
  rocksdb::Status st = plain.Iterate(&h);
  if (!st.ok()) {
    wb.Clear();
    return FromStatus(st);
  }
  plain.Clear();
  indexed.store(true, std::memory_order_release);
  return {};
}

Batch::Batch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Batch::~Batch() = default;

rt::Error Batch::Set(ByteView key, ByteView value) {
  if (impl_->indexed.load(std::memory_order_relaxed)) return FromStatus(impl_->wb.Put(S(key), S(value)));
  return FromStatus(impl_->plain.Put(S(key), S(value)));
}
rt::Error Batch::Delete(ByteView key) {
  if (impl_->indexed.load(std::memory_order_relaxed)) return FromStatus(impl_->wb.Delete(S(key)));
  return FromStatus(impl_->plain.Delete(S(key)));
}
rt::Error Batch::DeleteRange(ByteView from, ByteView to) {
  // The indexed batch does not take range deletes; they go straight into its write batch,
  // which keeps the order of every operation for the commit. Reads through the batch of a
  // covered key are refused (the index does not know of the range).
  TW_RETURN_IF_ERROR(FromStatus(impl_->Writes()->DeleteRange(S(from), S(to))));
  impl_->ranges.emplace_back(std::string(reinterpret_cast<const char*>(from.data()), from.size()),
                             std::string(reinterpret_cast<const char*>(to.data()), to.size()));
  return {};
}

namespace {
bool UnderRange(const Batch::Impl& b, ByteView key) {
  rocksdb::Slice k = S(key);
  for (const auto& [from, to] : b.ranges) {
    if (k.compare(from) >= 0 && k.compare(to) < 0) return true;
  }
  return false;
}
}  // namespace

rt::Result<kv::Value> Batch::Get(ByteView key) const {
  if (!impl_->db) return ErrStoreClosed;
  if (UnderRange(*impl_, key)) return ErrBatchRangeRead;
  TW_RETURN_IF_ERROR(impl_->Index());
  auto v = std::make_unique<Value::Impl>();
  rocksdb::Status st = impl_->wb.GetFromBatchAndDB(impl_->db, rocksdb::ReadOptions(), impl_->db->DefaultColumnFamily(),
                                                   S(key), &v->slice);
  if (!st.ok()) return FromStatus(st);
  return kv::Value(std::move(v));
}

std::vector<rt::Result<kv::Value>> Batch::MultiGet(std::span<const ByteView> keys) const {
  if (!impl_->db) return Failed(keys.size(), ErrStoreClosed);
  if (rt::Error err = impl_->Index()) return Failed(keys.size(), err);
  std::vector<rocksdb::Slice> slices = Slices(keys);
  std::vector<rocksdb::PinnableSlice> values(keys.size());
  std::vector<rocksdb::Status> statuses(keys.size());
  impl_->wb.MultiGetFromBatchAndDB(impl_->db, rocksdb::ReadOptions(), impl_->db->DefaultColumnFamily(), keys.size(),
                                   slices.data(), values.data(), statuses.data(), /*sorted_input=*/false);
  auto out = CollectValues(values, statuses);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (UnderRange(*impl_, keys[i])) out[i] = ErrBatchRangeRead;
  }
  return out;
}

rt::Result<std::unique_ptr<Iterator>> Batch::NewIter(const IterOptions& opts) const {
  if (!impl_->db) return ErrStoreClosed;
  if (!impl_->ranges.empty()) return ErrBatchRangeRead;
  TW_RETURN_IF_ERROR(impl_->Index());
  auto it = std::make_unique<BoundedIterator>(opts, std::make_unique<rocksdb::ReadOptions>());
  rocksdb::ReadOptions& ro = it->ReadOptionsWithBounds();
  rocksdb::Iterator* base = impl_->db->NewIterator(ro);
  it->Start(impl_->wb.NewIteratorWithBase(impl_->db->DefaultColumnFamily(), base, &ro));
  return std::unique_ptr<Iterator>(std::move(it));
}

uint32_t Batch::Count() const { return impl_->Writes()->Count(); }
size_t Batch::DataSize() const { return impl_->Writes()->GetDataSize(); }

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
  std::string dir;
  std::shared_ptr<rocksdb::Env> env;      // the caller's, or none; outlives db
  std::unique_ptr<NoFreeSpaceEnv> ownEnv;  // over env or the system's; outlives db
  std::unique_ptr<rocksdb::DB> db;
  std::shared_ptr<rocksdb::Logger> logger;
  std::shared_ptr<BatchPool> pool;
  // One write at a time. The engine would otherwise merge writes that meet into one group
  // commit, its leader thread reading the other threads' batches; that hand-over happens
  // inside the engine's library, where the thread sanitizer (which our builds use) cannot see
  // it. The node writes from about one thread at a time, so the merge gains it little
  // (bench_store's BM_ConcurrentSyncedCommits).
  std::mutex writeMu;
  rt::Error refusal;  // of the last write, while the engine holds its error (under writeMu)

  // One write under writeMu. After a refusal the engine holds the error and refuses every write
  // until it is resumed: each write asks it to resume first, which fails at once while the cause
  // is there (the engine's own recovery, were one under way, answers "busy": the write is then
  // refused with the cause it was refused for).
  template <class F>
  rt::Error Write(F&& write) {
    std::lock_guard lock(writeMu);
    if (refusal) {
      if (rocksdb::Status st = db->Resume(); !st.ok()) return st.IsBusy() ? refusal : (refusal = WriteFailure(dir, st));
      refusal = {};
    }
    rocksdb::Status st = write();
    refusal = WriteFailure(dir, st);
    return refusal;
  }
};

std::string WriteError::Message() const { return fmt::format("{}: {} (folder {})", ErrWriteFailed.Message(), cause_, dir_); }

std::vector<rt::Error> WriteError::Unwrap() const {
  if (noSpace_) return {ErrWriteFailed, ErrNoSpace};
  return {ErrWriteFailed};
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() { (void)Close(); }

rt::Result<std::shared_ptr<Store>> Store::Open(const std::string& dir, Options opts, std::shared_ptr<rocksdb::Env> env) {
  rocksdb::Options options;
  options.create_if_missing = opts.createIfMissing;
  options.max_open_files = opts.maxOpenFiles > 0 ? opts.maxOpenFiles : -1;
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->ownEnv = std::make_unique<NoFreeSpaceEnv>(env ? env.get() : rocksdb::Env::Default());
  impl->env = std::move(env);
  options.env = impl->ownEnv.get();
  impl->logger = std::make_shared<ForwardingLogger>(std::move(opts.log));
  options.info_log = impl->logger;
  // Whole-key bloom filters in the tables and the memtable: a point read skips every table
  // (and the memtable) that lacks its key, which is most of them for the trie's reads of
  // nodes written long ago.
  rocksdb::BlockBasedTableOptions table;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  table.whole_key_filtering = true;
  if (opts.blockCacheBytes > 0) {
    table.block_cache = rocksdb::NewLRUCache(opts.blockCacheBytes);
  } else {
    table.no_block_cache = true;
  }
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  options.memtable_whole_key_filtering = true;
  options.memtable_prefix_bloom_size_ratio = 0.02;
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

std::vector<rt::Result<kv::Value>> Store::MultiGet(std::span<const ByteView> keys) const {
  if (!impl_->db) return Failed(keys.size(), ErrStoreClosed);
  return MultiGetFrom(impl_->db.get(), nullptr, keys);
}

rt::Error Store::Set(ByteView key, ByteView value) {
  if (!impl_->db) return ErrStoreClosed;
  rocksdb::WriteOptions wo;
  wo.sync = true;
  return impl_->Write([&] { return impl_->db->Put(wo, S(key), S(value)); });
}

rt::Error Store::Delete(ByteView key) {
  if (!impl_->db) return ErrStoreClosed;
  rocksdb::WriteOptions wo;
  wo.sync = true;
  return impl_->Write([&] { return impl_->db->Delete(wo, S(key)); });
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
  return impl_->Write([&] { return impl_->db->Write(wo, batch.impl().Writes()); });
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
