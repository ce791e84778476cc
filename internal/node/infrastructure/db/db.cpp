/*
 * Assembles the node's store handle from an opened key-value store and passes work on to the
 * repositories over it. OpenStore yields the store, NewDB wires the repositories and the collector
 * to it, and a StorageFactory such as TrieStorage adds the trie together with the collector's view
 * of it. WithWriter hands a callback one batch and commits it once the callback succeeds, while
 * GetRollupSyncData reads the store itself and so sees committed data only. Pruning and discarding
 * by round first turn the round into an address and a version through Account.
 */
#include "internal/node/infrastructure/db/db.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "internal/node/infrastructure/db/dbkeys/keys.hpp"
#include "internal/node/infrastructure/db/storage/repository.hpp"
#include "internal/platform/codec/codec.hpp"
#include "internal/platform/rt/panic.hpp"

namespace tw::db {
namespace {

// Stands in for the trie when none was configured: every collector call fails.
class MissingTrie final : public dbgc::TrieGC {
 public:
  rt::Error GCPrune(Writer&, const eth::Address&, dbcommon::SeqID) override { return ErrNoStorageTrie; }
  rt::Error GCDiscard(Writer&, const eth::Address&, dbcommon::SeqID) override { return ErrNoStorageTrie; }
};

// The collector's view of the storage trie.
class TrieCollector final : public dbgc::TrieGC {
 public:
  explicit TrieCollector(std::shared_ptr<storage::Repository> repo) : repo_(std::move(repo)) {}
  rt::Error GCPrune(Writer& w, const eth::Address& a, dbcommon::SeqID v) override { return repo_->GCPrune(w, a, v); }
  rt::Error GCDiscard(Writer& w, const eth::Address& a, dbcommon::SeqID v) override {
    return repo_->GCDiscard(w, a, v);
  }

 private:
  std::shared_ptr<storage::Repository> repo_;
};

}  // namespace

StorageBinding TrieStorage(logging::LoggerPtr logger, std::shared_ptr<kv::Store> db, uint8_t commonPrefix) {
  // The trie's keys are laid out with the storage area's prefix byte.
  if (commonPrefix != storage::commonPrefix) rt::Panic("storage trie: unexpected key prefix");
  auto repo = storage::NewRepository(std::move(db), std::move(logger));
  return StorageBinding{repo, std::make_shared<TrieCollector>(repo)};
}

std::shared_ptr<DBProvider> NewDB(logging::LoggerPtr logger, std::shared_ptr<kv::Store> store, StorageFactory storage) {
  auto p = std::make_shared<DBProvider>();
  p->logger = logger;
  p->DB = store;
  StorageBinding trie;
  // Without a factory both pointers in the binding stay null, so Storage is null as well.
  if (storage) trie = storage(logger, store, dbkeys::kPrefixStorage);
  p->Storage = trie.repository;
  p->Account = account::NewRepository(logger, store);
  // Account has to be built before this point because the collector takes it. MissingTrie keeps
  // the collector's trie non-null, so a trie call returns ErrNoStorageTrie instead of
  // dereferencing null.
  p->GC = dbgc::NewGC(logger, store, p->Account, trie.gc ? trie.gc : std::make_shared<MissingTrie>());
  p->Events = events::NewRepository(logger, store);
  p->Trace = trace::NewRepository(logger, store);
  return p;
}

rt::Result<std::shared_ptr<kv::Store>> OpenStore(logging::LoggerPtr logger, const std::string& dir,
                                                 int64_t cacheBytes, std::shared_ptr<rocksdb::Env> env) {
  std::error_code ec;
  // This overload reports through ec instead of throwing, and a directory that already exists is
  // no error, so reopening a store passes.
  std::filesystem::create_directories(dir, ec);
  if (ec) return rt::Wrap("open rocksdb", rt::New(ec.message()));
  kv::Options opts;
  opts.createIfMissing = true;
  // A negative size cast straight to size_t would turn into an enormous cache, hence the clamp to
  // 0 first.
  opts.blockCacheBytes = cacheBytes > 0 ? static_cast<size_t>(cacheBytes) : 0;
  // The callback captures its own copy of the logger pointer, since it can run long after this
  // function has returned.
  opts.log = [logger](kv::LogLevel level, std::string_view line) {
    switch (level) {
      case kv::LogLevel::kDebug:
      case kv::LogLevel::kInfo: logger->Debug(line); break;
      // The engine's text goes in as an argument, not as the format string, so braces in it are
      // printed as they stand.
      case kv::LogLevel::kWarn: logger->Infof("{}", line); break;
      case kv::LogLevel::kError: logger->Error(line); break;
    }
  };
  auto store = kv::Store::Open(dir, std::move(opts), std::move(env));
  if (!store) return rt::Wrap("open rocksdb", store.error());
  return store;
}

rt::Error DBProvider::Close() { return DB->Close(); }

rt::Error DBProvider::WithWriter(const std::function<rt::Error(Writer&)>& fn) {
  kv::BatchPtr batch = DB->NewBatch();
  dbcommon::BatchWriter w(*batch);
  if (rt::Error err = fn(w)) return err;  // the batch goes back to the pool uncommitted
  // The clock starts after fn has run, so the logged time covers the commit alone. A failed commit
  // is logged too.
  auto start = std::chrono::steady_clock::now();
  rt::Error err = DB->Commit(*batch, /*sync=*/true);
  logger->Debug("committed write batch", "elapsed",
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start),
                "error", err);
  return err;
}

rt::Error DBProvider::Checkpoint(const std::string& dir) { return DB->Checkpoint(dir); }

std::optional<threads::Worker> DBProvider::StartLifecycle(dbcommon::LifecycleService& service) {
  // Both nested components are registered before the empty error reports this one ready.
  service.Add(GC);
  service.Add(Events);
  service.Ready({});
  return std::nullopt;
}

// Only stages the mark in w: it becomes visible when that batch commits, together with everything
// else the batch holds, and is lost with it on failure.
rt::Error DBProvider::SaveRollupSyncData(Writer& w, const RollupSyncData& mark) {
  codec::Bytes enc = codec::Encode(codec::Value(codec::Object{{"BlockNumber", codec::Value(mark.BlockNumber)}}));
  return w.Set(dbkeys::kRollupSyncDataKey, enc);
}

rt::Result<RollupSyncData> DBProvider::GetRollupSyncData() const {
  auto v = DB->Get(dbkeys::kRollupSyncDataKey);
  if (!v) {
    if (rt::Is(v.error(), dbcommon::ErrNotFound)) return ErrRollupSyncDataNotFound;
    return v.error();
  }
  RollupSyncData mark;
  // Decode errors are collected, not returned on the spot, so that the value is closed on every
  // path. The else-if chain keeps d and f alive while n is read from them.
  rt::Error decodeErr;
  if (auto d = codec::DecodeAll(v->Data()); !d) {
    decodeErr = d.error();
  } else if (auto f = d->Field("BlockNumber"); !f) {
    decodeErr = f.error();
  } else if (auto n = (*f)->AsUint(); !n) {
    decodeErr = n.error();
  } else {
    mark.BlockNumber = *n;
  }
  rt::Error closeErr = v->Close();
  // A decode error takes precedence over an error from Close.
  if (decodeErr) return rt::Wrap("decode rollup sync data", decodeErr);
  TW_RETURN_IF_ERROR(closeErr);
  return mark;
}

rt::Error DBProvider::PruneToInclusive(const dbcommon::TxUID& uid) {
  auto data = Account->GetTxData(uid);
  if (!data) return data.error();
  // The version passed on is SeqID: tx data with versions 4 and 3 queues a task for 4. No writer
  // is involved, so the task does not depend on a caller's batch.
  return GC->SubmitPruneToInclusiveTask(data->Address, data->SeqID);
}

rt::Error DBProvider::MarkDiscarded(Writer& w, const dbcommon::TxUID& uid) {
  // The lookup does not go through w; only the discard mark is written there.
  auto data = Account->GetTxData(uid);
  if (!data) return data.error();
  return GC->MarkDiscarded(w, data->Address, data->SeqID);
}

}  // namespace tw::db
