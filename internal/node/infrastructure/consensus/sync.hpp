#pragma once

// The pieces of the state sync pipeline that its tasks share: the breaker that holds new
// targets back while a missing-data recovery runs, the
// restart pacing of the sync worker, and the classification of a block's failures.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/platform/rt/signal.hpp"

namespace tw::consensus {

// A transaction without an activation block cannot be run: it is invalid transaction data.
inline const rt::Sentinel ErrNoActivationBlock{"no activation block"};

// A decoding failure of the leader's public data or of the call data, or a transaction that
// cannot be run at all: the sync skips that transaction and applies the rest of its block.
bool IsInvalidTxData(const rt::Error& err);

// A batch whose application writes nothing but the sync mark and its block's empty event index:
// no accepted transaction (finalized ids and successful appeals write nothing of their own).
bool BatchAppliesNothing(const contracts::SyncBatch& batch);

// Holders keep the gate shut; the gate opens again once the last one has released. The opened
// signal of a period fires when the first hold is taken; its closed signal when the last is
// dropped, and then both are replaced by fresh ones.
class SyncCircuitBreaker {
 public:
  rt::Signal StartCh() const;
  rt::Signal DoneCh() const;
  // The opened and closed signals of the current period, read together: a period that ends
  // between two separate reads cannot pair one period's opening with the next one's closing.
  std::pair<rt::Signal, rt::Signal> Period() const;
  void acquireOpen();
  // Without a holder nothing happens.
  void releaseOpen();
  int OpenCount() const;

 private:
  mutable std::mutex mu_;
  int openCount_ = 0;
  rt::Signal openCh_;
  rt::Signal closeCh_;
};

// Around a missing-data recovery; nothing without a breaker.
inline void RecoveryStart(SyncCircuitBreaker* b) {
  if (b) b->acquireOpen();
}
inline void RecoveryDone(SyncCircuitBreaker* b) {
  if (b) b->releaseOpen();
}

// The execution traces of the sync runs of one write batch. Each run's clean-up (which the
// Zelkor integration may finish in a task of its own after the run) hands the completed result
// to its callback; once every copy of a callback is gone, its clean-up has ended, with a result
// or not. The block waits a bounded time for them and saves the traces that came in its own
// batch; a clean-up that ends later hands its trace to what Forward names.
class BatchTraces : public std::enable_shared_from_this<BatchTraces> {
 public:
  using Late = std::function<void(const dbcommon::TxUID&, trace::VMResult)>;
  // The clean-up callback of the run of uid.
  std::function<void(trace::VMResult)> Callback(const dbcommon::TxUID& uid);
  // Waits until the clean-up of every run has ended or the clock reaches until; the context's
  // error when it ends first.
  rt::Error Wait(const rt::Context& ctx, const rt::Clock& clock, rt::SteadyTime until);
  // The results handed over, in the order they came (a re-run's result replaces its earlier one).
  std::vector<std::pair<dbcommon::TxUID, trace::VMResult>> Take();
  // The runs whose clean-up has neither handed over a result nor ended yet.
  std::vector<dbcommon::TxUID> Outstanding();
  // Every result not taken yet, and every later one, goes to late (a later one in the task that
  // hands it over). Without a call the later results are dropped with the object.
  void Forward(Late late);

 private:
  struct Pending;
  void deliver(const dbcommon::TxUID& uid, trace::VMResult result);
  void release(const dbcommon::TxUID& uid);

  std::mutex mu_;
  int pending_ = 0;
  std::multiset<dbcommon::TxUID> open_;  // the runs of pending_
  rt::Signal idle_;  // fired when pending_ falls to 0, then replaced
  std::vector<std::pair<dbcommon::TxUID, trace::VMResult>> results_;
  Late late_;
};

// Counts consecutive failed runs that started at the same block.
class SameBlockRestartDetector {
 public:
  // The count after a failure of a run that started at start.
  int observe(uint64_t start) {
    if (count_ > 0 && start == block_) return ++count_;
    block_ = start;
    count_ = 1;
    return count_;
  }

 private:
  uint64_t block_ = 0;
  int count_ = 0;
};

// The gate between the targets and the batch producer (gated is unbuffered): while the breaker
// is held no target passes; once it is released the newest target that came meanwhile passes,
// once. Closes gated on return; returns without error when targets has ended.
rt::Error runSyncGate(const rt::Context& ctx, SyncCircuitBreaker& breaker, const rt::Chan<contracts::SyncTarget>& targets,
                      const rt::Chan<contracts::SyncTarget>& gated);

// Queues a target. While the node catches up (or the queue is full) the queued targets are
// dropped first: a target only names the block up to which the producer reads, so the newest
// covers the older ones. Returns the number dropped.
size_t publishSyncTarget(const rt::Context& ctx, const logging::CtxLoggerPtr& logger,
                         const rt::Chan<contracts::SyncTarget>& targets, bool synced, contracts::SyncTarget target);

// Folds a run of batches that apply nothing (BatchAppliesNothing), already waiting in the queue
// behind `batch`, into its last: `batch` becomes that last one (at most `limit` are taken), so
// the run costs one synced commit of the mark and one publication, whose later block number
// wakes every waiter for an earlier one. The empty event indexes of the folded blocks are not
// written, which a missing index reads the same as. Returns the batch that ended the run, taken
// from the queue and to be applied next.
std::optional<contracts::SyncBatch> foldEmptyBatches(const rt::Chan<contracts::SyncBatch>& batches,
                                                     contracts::SyncBatch& batch, size_t limit);

// base × 2^min(count − 1, 6), capped at max: 60 s, 120 s, 240 s, 480 s, then 600 s.
Duration nextSyncRestartBackoff(int count, Duration base, Duration max);

}  // namespace tw::consensus
