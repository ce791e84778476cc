#pragma once

// The node's one handle on its embedded key-value store: it owns the opened store and the
// repositories over it, runs every write of the node's state as one atomic, synced batch
// (WithWriter), writes consistent checkpoints, hands the garbage collector and the event log
// to the lifecycle service, and keeps the settlement-sync mark.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/node/infrastructure/db/account/account.hpp"
#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/node/infrastructure/db/dbcommon/lifecycle.hpp"
#include "internal/node/infrastructure/db/dbcommon/writer.hpp"
#include "internal/node/infrastructure/db/dbgc/gc.hpp"
#include "internal/node/infrastructure/db/events/events.hpp"
#include "internal/node/infrastructure/db/trace/trace.hpp"
#include "internal/platform/kv/kv.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::storage {
class Repository;  // the contract-storage trie (db/storage)
}

namespace tw::db {

// The same three-operation shape as dbcommon::Writer.
using Writer = dbcommon::Writer;

// The settlement-sync mark: the last settlement block whose batch has been committed.
struct RollupSyncData {
  uint64_t BlockNumber = 0;
  bool operator==(const RollupSyncData&) const = default;
};

inline const rt::Sentinel ErrRollupSyncDataNotFound{"rollup sync data not found"};
inline const rt::Sentinel ErrNoStorageTrie{"storage trie not configured"};

// The contract-storage trie as the handle builds it: the repository the node's components use,
// and the collector's view of the same object.
struct StorageBinding {
  std::shared_ptr<storage::Repository> repository;
  std::shared_ptr<dbgc::TrieGC> gc;
};
// Builds the trie repository over the store with its key prefix byte ("S").
using StorageFactory =
    std::function<StorageBinding(logging::LoggerPtr logger, std::shared_ptr<kv::Store> db, uint8_t commonPrefix)>;

class DBProvider final : public dbcommon::LifecycleComponent {
 public:
  logging::LoggerPtr logger;
  std::shared_ptr<kv::Store> DB;
  std::shared_ptr<storage::Repository> Storage;
  std::shared_ptr<account::RepositoryProvider> Account;
  std::shared_ptr<dbgc::GCProvider> GC;
  std::shared_ptr<events::RepositoryProvider> Events;
  std::shared_ptr<trace::RepositoryProvider> Trace;

  // Closes the key-value store.
  std::string LifecycleName() const override { return "db"; }
  rt::Error Close() override;
  // Runs fn on a fresh pooled batch. fn's error: nothing is written and the error is returned as
  // it is. Otherwise the batch is committed in one synced write and the commit's error returned.
  rt::Error WithWriter(const std::function<rt::Error(Writer&)>& fn);
  // A consistent, openable copy of the store in dir, which must not exist yet.
  rt::Error Checkpoint(const std::string& dir);
  // Registers the collector and the event log with the service, reports ready; no worker.
  std::optional<threads::Worker> StartLifecycle(dbcommon::LifecycleService& service) override;

  rt::Error SaveRollupSyncData(Writer& w, const RollupSyncData& mark);
  // The committed mark; ErrRollupSyncDataNotFound (unwrapped) when none is stored.
  rt::Result<RollupSyncData> GetRollupSyncData() const;

  // Queues a prune task up to the version that the round wrote.
  rt::Error PruneToInclusive(const dbcommon::TxUID& uid);
  // Marks the version that the round wrote discarded, in the writer's batch.
  rt::Error MarkDiscarded(Writer& w, const dbcommon::TxUID& uid);
};

std::shared_ptr<DBProvider> NewDB(logging::LoggerPtr logger, std::shared_ptr<kv::Store> store,
                                  StorageFactory storage);

// The node's storage trie (db/storage) over the store, for NewDB.
StorageBinding TrieStorage(logging::LoggerPtr logger, std::shared_ptr<kv::Store> db, uint8_t commonPrefix);

// Opens (creating when absent) the store in dir, its log lines going to the logger, with a
// block cache of cacheBytes (0 or less: none). A failure is wrapped with "open rocksdb". env:
// the engine's file access (kv::Store::Open); none: the system's.
rt::Result<std::shared_ptr<kv::Store>> OpenStore(logging::LoggerPtr logger, const std::string& dir,
                                                 int64_t cacheBytes = kv::Options::kDefaultBlockCacheBytes,
                                                 std::shared_ptr<rocksdb::Env> env = nullptr);

}  // namespace tw::db
