#pragma once

// The store's garbage collector. Prune tasks ("GT" + address + version) are stored, so they
// survive a restart; one worker carries them out from the oldest version upwards, one version
// per synced batch together with the address's new pruned bottom ("GB"), and sleeps on a
// one-slot notifier when nothing is left. A version marked discarded ("GD") is dropped instead
// of being folded into the address's pruned base trie.

#include <atomic>
#include <memory>
#include <optional>

#include "internal/node/infrastructure/db/account/account.hpp"
#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/node/infrastructure/db/dbcommon/lifecycle.hpp"
#include "internal/node/infrastructure/db/dbcommon/writer.hpp"
#include "internal/platform/kv/kv.hpp"
#include "internal/platform/rt/chan.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::dbgc {

using dbcommon::SeqID;
using dbcommon::Writer;

inline const rt::Sentinel ErrNotPruned{"not pruned"};

// What the collector needs of the contract-storage trie. Both operations add to the given
// writer only (nothing is written to the store directly) and read committed data.
class TrieGC {
 public:
  virtual ~TrieGC() = default;
  // Folds version seq of the address into its pruned base trie and deletes that version's
  // nodes. Called only when the address's pruned bottom is seq; the collector commits the
  // batch together with the bottom seq + 1.
  virtual rt::Error GCPrune(Writer& w, const eth::Address& address, SeqID seq) = 0;
  // Deletes every node written at version seq of the address (one range delete).
  virtual rt::Error GCDiscard(Writer& w, const eth::Address& address, SeqID seq) = 0;
};

// A wake-up signal: a pending flag and a channel of one slot. Signals given while one is
// pending merge into it.
class Notifier {
 public:
  void Notify();
  // Waits for a signal or the end of ctx; true when a signal was taken.
  bool Await(const rt::Context& ctx);

 private:
  std::atomic<bool> flag_{false};
  rt::Chan<bool> channel_{1};
};

class GC {
 public:
  virtual ~GC() = default;
  virtual rt::Error Close() = 0;
  // Marks (address, seq) discarded in the writer's batch.
  virtual rt::Error MarkDiscarded(Writer& w, const eth::Address& address, SeqID seq) = 0;
  virtual std::optional<threads::Worker> StartLifecycle(dbcommon::LifecycleService& service) = 0;
  // Stores a task to prune every version of the address below seq (a synced direct write),
  // then wakes the worker.
  virtual rt::Error SubmitPruneToInclusiveTask(const eth::Address& address, SeqID seq) = 0;
};

class GCProvider final : public GC, public dbcommon::LifecycleComponent {
 public:
  GCProvider(logging::LoggerPtr logger, std::shared_ptr<kv::Store> db, std::shared_ptr<account::RepositoryProvider> acc,
             std::shared_ptr<TrieGC> storage)
      : logger_(std::move(logger)), db_(std::move(db)), acc_(std::move(acc)), storage_(std::move(storage)) {}

  std::string LifecycleName() const override { return "gc"; }
  rt::Error Close() override { return {}; }
  rt::Error MarkDiscarded(Writer& w, const eth::Address& address, SeqID seq) override;
  std::optional<threads::Worker> StartLifecycle(dbcommon::LifecycleService& service) override;
  rt::Error SubmitPruneToInclusiveTask(const eth::Address& address, SeqID seq) override;

  // The lowest version of the address that is not pruned; absent is 0.
  rt::Result<SeqID> GetPrunedBottom(const eth::Address& address) const;

  // The worker: carries out every stored task, then sleeps until notified.
  rt::Error Run(const rt::Context& ctx);
  // One step: whether it did something, or the error that ends the worker.
  rt::Result<bool> Step();

 private:
  rt::Error Prune(Writer& w, const eth::Address& address, SeqID seq);
  rt::Error Discard(Writer& w, const eth::Address& address, SeqID seq);

  Notifier notifier_;
  logging::LoggerPtr logger_;
  std::shared_ptr<kv::Store> db_;
  std::shared_ptr<account::RepositoryProvider> acc_;
  std::shared_ptr<TrieGC> storage_;
};

std::shared_ptr<GCProvider> NewGC(logging::LoggerPtr logger, std::shared_ptr<kv::Store> db,
                                  std::shared_ptr<account::RepositoryProvider> acc, std::shared_ptr<TrieGC> storage);

}  // namespace tw::dbgc
