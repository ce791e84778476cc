/*
 * Carries out stored prune tasks in the background. SubmitPruneToInclusiveTask stores a task key
 * and signals the notifier; Run repeats Step until it reports no work, then waits for the next
 * signal. A Step that finds a task either prunes the version at the address's bottom and raises
 * the bottom by one, or deletes a task the bottom has already reached. Progress is kept in the
 * store rather than in memory, so the worker can stop between steps and continue later.
 */
#include "internal/node/infrastructure/db/dbgc/gc.hpp"

#include <chrono>
#include <string>

#include "internal/node/infrastructure/db/dbkeys/keys.hpp"

namespace tw::dbgc {

void Notifier::Notify() {
  // Only the call that turns the flag from false to true sends, so three calls before an Await
  // leave one signal in the channel.
  if (!flag_.exchange(true)) (void)channel_.TrySend(true);
}

bool Notifier::Await(const rt::Context& ctx) {
  auto got = channel_.Recv(ctx);
  if (!got) return false;
  // Cleared after the receive. A Notify landing just before this store sends nothing, but its task
  // is already stored and Run scans the store again after Await.
  flag_.store(false);
  return true;
}

std::shared_ptr<GCProvider> NewGC(logging::LoggerPtr logger, std::shared_ptr<kv::Store> db,
                                  std::shared_ptr<account::RepositoryProvider> acc, std::shared_ptr<TrieGC> storage) {
  return std::make_shared<GCProvider>(std::move(logger), std::move(db), std::move(acc), std::move(storage));
}

rt::Error GCProvider::MarkDiscarded(Writer& w, const eth::Address& address, SeqID seq) {
  return w.Set(dbkeys::GCDiscard{address, seq}.Encode(), {});
}

rt::Error GCProvider::SubmitPruneToInclusiveTask(const eth::Address& address, SeqID seq) {
  // Stored before the signal, so a worker woken by it finds the task.
  TW_RETURN_IF_ERROR(db_->Set(dbkeys::GCTask{address, seq}.Encode(), {}));
  notifier_.Notify();
  return {};
}

std::optional<threads::Worker> GCProvider::StartLifecycle(dbcommon::LifecycleService& service) {
  service.Ready({});
  return threads::Worker([this](const rt::Context& ctx) { return Run(ctx); });
}

rt::Result<SeqID> GCProvider::GetPrunedBottom(const eth::Address& address) const {
  auto v = dbkeys::ReadDecoding<dbkeys::GCPrunedBottomVal>(*db_, dbkeys::GCPrunedBottomKey{address}.Encode(),
                                                           dbkeys::DecodeAs<dbkeys::GCPrunedBottomVal>);
  if (!v) {
    if (rt::Is(v.error(), dbcommon::ErrNotFound)) return dbcommon::SeqIDZero;
    return v.error();
  }
  return v->seq;
}

rt::Error GCProvider::Run(const rt::Context& ctx) {
  logger_->Info("gc started");
  for (;;) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (ctx.Done()) {
        logger_->Info("gc quit");
        return {};
      }
      auto did = Step();
      if (!did) return rt::Wrap("gc step", did.error());
      if (!*did) break;
    }
    logger_->Debug("gc all work done, awaiting", "elapsed",
                   std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
    // The result is not needed: if ctx ended, the loop comes round to the ctx.Done check and
    // returns there.
    notifier_.Await(ctx);
    logger_->Info("gc woke up");
  }
}

rt::Result<bool> GCProvider::Step() {
  // The task area also holds the 35-byte event records of transactions whose id begins with
  // "GT"; only keys of the task layout's exact length are tasks.
  static const std::string kLower = "GT";
  static const std::string kUpper = "GU";
  auto it = db_->NewIter({.lower = kLower, .upper = kUpper});
  if (!it) {
    logger_->Trace("no tasks found");
    return it.error();
  }
  std::optional<dbkeys::GCTask> task;
  for (; (*it)->Valid(); (*it)->Next()) {
    auto key = (*it)->Key();
    if (key.size() != dbkeys::GCTask::kSize) continue;
    task.emplace();
    task->Decode(key);
    break;
  }
  if (rt::Error err = (*it)->Close()) {
    logger_->Trace("no tasks found");
    return err;
  }
  if (!task) {
    logger_->Trace("no tasks found");
    return false;
  }

  auto bottom = GetPrunedBottom(task->address);
  if (!bottom) return bottom.error();
  // With a task at 3 and a bottom of 0, three steps prune 0, 1 and 2; the fourth finds 3 <= 3 and
  // removes the task, leaving version 3 in place.
  if (task->seq.LessEq(*bottom)) {
    logger_->Debug("task done", "address", task->address, "seqID", task->seq);
    TW_RETURN_IF_ERROR(db_->Delete(task->Encode()));
    return true;
  }

  kv::BatchPtr batch = db_->NewBatch();
  dbcommon::BatchWriter w(*batch);
  TW_RETURN_IF_ERROR(Prune(w, task->address, *bottom));
  TW_RETURN_IF_ERROR(
      w.Set(dbkeys::GCPrunedBottomKey{task->address}.Encode(), dbkeys::GCPrunedBottomVal{bottom->Next()}.Encode()));
  // The deletions and the raised bottom land together, so a crash before the commit repeats the
  // same version and one after it moves on to the next.
  TW_RETURN_IF_ERROR(db_->Commit(*batch, /*sync=*/true));
  return true;
}

rt::Error GCProvider::Prune(Writer& w, const eth::Address& address, SeqID seq) {
  auto marked = dbcommon::HasKey(*db_, dbkeys::GCDiscard{address, seq}.Encode());
  if (!marked) return marked.error();
  if (*marked) {
    logger_->Trace("discarding", "seqID", seq, "address", address);
    return Discard(w, address, seq);
  }
  logger_->Trace("pruning", "seqID", seq, "address", address);
  TW_RETURN_IF_ERROR(rt::Wrap("GCPrune", storage_->GCPrune(w, address, seq)));
  return rt::Wrap("prune :: account discard", acc_->GCDiscard(w, address, seq));
}

rt::Error GCProvider::Discard(Writer& w, const eth::Address& address, SeqID seq) {
  TW_RETURN_IF_ERROR(rt::Wrap("discard", acc_->GCDiscard(w, address, seq)));
  TW_RETURN_IF_ERROR(rt::Wrap("discard", storage_->GCDiscard(w, address, seq)));
  // The mark leaves in the same batch as the version's data; dropped any earlier, a repeated step
  // would fold the version instead.
  return rt::Wrap("discard", w.Delete(dbkeys::GCDiscard{address, seq}.Encode()));
}

}  // namespace tw::dbgc
