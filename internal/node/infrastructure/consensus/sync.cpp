// The state sync worker and its pipeline: heads become targets, the gate holds them back while
// the breaker is held, the contract client turns targets into per-block batches, and the
// processor applies the batches in block order.

#include "internal/node/infrastructure/consensus/sync.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/encoding/encoding.hpp"
#include "internal/platform/eth/rpc/types.hpp"

namespace tw::consensus {

using contracts::SyncBatch;
using contracts::SyncTarget;

namespace {
constexpr size_t kTargetsCapacity = 1000;
constexpr size_t kBatchesCapacity = 1000;
}  // namespace

bool IsInvalidTxData(const rt::Error& err) {
  return rt::Is(err, encoding::ErrDecodeLeaderPublicData) || rt::Is(err, encoding::ErrTxCallDataDecode) ||
         rt::Is(err, ErrNoActivationBlock);
}

// ---- breaker ----

rt::Signal SyncCircuitBreaker::StartCh() const {
  std::lock_guard lock(mu_);
  return openCh_;
}

rt::Signal SyncCircuitBreaker::DoneCh() const {
  std::lock_guard lock(mu_);
  return closeCh_;
}

std::pair<rt::Signal, rt::Signal> SyncCircuitBreaker::Period() const {
  std::lock_guard lock(mu_);
  return {openCh_, closeCh_};
}

void SyncCircuitBreaker::acquireOpen() {
  std::lock_guard lock(mu_);
  if (openCount_++ == 0) openCh_.Fire();
}

void SyncCircuitBreaker::releaseOpen() {
  std::lock_guard lock(mu_);
  if (openCount_ == 0) return;
  if (--openCount_ == 0) {
    closeCh_.Fire();
    openCh_ = rt::Signal();
    closeCh_ = rt::Signal();
  }
}

int SyncCircuitBreaker::OpenCount() const {
  std::lock_guard lock(mu_);
  return openCount_;
}

// ---- traces of a write batch ----

// Held by every copy of one run's callback: the last copy gone ends the run's clean-up.
struct BatchTraces::Pending {
  Pending(std::shared_ptr<BatchTraces> o, const dbcommon::TxUID& u) : owner(std::move(o)), uid(u) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() { owner->release(uid); }
  std::shared_ptr<BatchTraces> owner;
  dbcommon::TxUID uid;
};

std::function<void(trace::VMResult)> BatchTraces::Callback(const dbcommon::TxUID& uid) {
  {
    std::lock_guard lock(mu_);
    ++pending_;
    open_.insert(uid);
  }
  auto pending = std::make_shared<Pending>(shared_from_this(), uid);
  return [pending](trace::VMResult result) { pending->owner->deliver(pending->uid, std::move(result)); };
}

void BatchTraces::deliver(const dbcommon::TxUID& uid, trace::VMResult result) {
  Late late;
  {
    std::lock_guard lock(mu_);
    if (auto it = open_.find(uid); it != open_.end()) open_.erase(it);
    if (!late_) {
      std::erase_if(results_, [&](const auto& r) { return r.first == uid; });
      results_.emplace_back(uid, std::move(result));
      return;
    }
    late = late_;
  }
  late(uid, std::move(result));
}

void BatchTraces::Forward(Late late) {
  std::vector<std::pair<dbcommon::TxUID, trace::VMResult>> left;
  {
    std::lock_guard lock(mu_);
    late_ = late;
    left.swap(results_);
  }
  for (auto& [uid, result] : left) late(uid, std::move(result));
}

void BatchTraces::release(const dbcommon::TxUID& uid) {
  std::lock_guard lock(mu_);
  // A clean-up that ended without handing a result over (one that did has left open_ already).
  if (auto it = open_.find(uid); it != open_.end()) open_.erase(it);
  if (--pending_ == 0) {
    idle_.Fire();
    idle_ = rt::Signal();
  }
}

rt::Error BatchTraces::Wait(const rt::Context& ctx, const rt::Clock& clock, rt::SteadyTime until) {
  for (;;) {
    rt::Signal idle;
    {
      std::lock_guard lock(mu_);
      if (pending_ == 0) return {};
      idle = idle_;
    }
    auto which = rt::Select(ctx, rt::SignalCase(idle), rt::TimerCase(clock, until));
    if (!which) return ctx.Err();
    if (*which == 1) return {};
  }
}

std::vector<std::pair<dbcommon::TxUID, trace::VMResult>> BatchTraces::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(results_, {});
}

std::vector<dbcommon::TxUID> BatchTraces::Outstanding() {
  std::lock_guard lock(mu_);
  return {open_.begin(), open_.end()};
}

Duration nextSyncRestartBackoff(int count, Duration base, Duration max) {
  if (count <= 1) return std::min(base, max);
  const int shift = std::min(count - 1, 6);
  return std::min(base * (int64_t{1} << shift), max);
}

rt::Error runSyncGate(const rt::Context& ctx, SyncCircuitBreaker& breaker, const rt::Chan<SyncTarget>& targets,
                      const rt::Chan<SyncTarget>& gated) {
  struct End {
    const rt::Chan<SyncTarget>& gated;
    ~End() { gated.Close(); }
  } end{gated};
  std::optional<SyncTarget> kept;
  bool open = false;
  rt::Signal periodClosed;
  auto handOver = [&](SyncTarget t) -> rt::Error {
    auto r = rt::Select(ctx, rt::SendCase(gated, std::move(t)));
    return r ? rt::Error{} : ctx.Err();
  };
  for (;;) {
    std::optional<SyncTarget> t;
    if (!open) {
      auto [opened, closed] = breaker.Period();
      auto which = rt::Select(ctx, rt::SignalCase(opened), rt::RecvCase(targets, t));
      if (!which) return ctx.Err();
      if (*which == 0) {
        open = true;
        periodClosed = closed;
        continue;
      }
      if (!t) return {};
      auto sent = rt::Select(ctx, rt::SendCase(gated, *t), rt::SignalCase(opened));
      if (!sent) return ctx.Err();
      if (*sent == 1) {
        kept = std::move(t);
        open = true;
        periodClosed = closed;
      }
      continue;
    }
    auto which = rt::Select(ctx, rt::SignalCase(periodClosed), rt::RecvCase(targets, t));
    if (!which) return ctx.Err();
    if (*which == 0) {
      if (kept) TW_RETURN_IF_ERROR(handOver(std::move(*kept)));
      kept.reset();
      open = false;
      continue;
    }
    if (!t) {
      if (auto err = periodClosed.Wait(ctx)) return ctx.Err();
      if (kept) TW_RETURN_IF_ERROR(handOver(std::move(*kept)));
      return {};
    }
    kept = std::move(t);
  }
}

size_t publishSyncTarget(const rt::Context& ctx, const logging::CtxLoggerPtr& logger,
                         const rt::Chan<SyncTarget>& targets, bool synced, SyncTarget target) {
  if (synced && targets.TrySend(target)) return 0;
  size_t dropped = 0;
  while (targets.TryRecv()) ++dropped;
  const uint64_t kept = target.BlockNumber;
  (void)targets.TrySend(std::move(target));
  if (dropped > 0) {
    logger->Debug(ctx, "Coalesced sync targets; filter behind", "droppedTargets", dropped, "keptBlockNumber", kept);
  }
  return dropped;
}

std::optional<SyncBatch> foldEmptyBatches(const rt::Chan<SyncBatch>& batches, SyncBatch& batch, size_t limit) {
  for (size_t taken = 0; BatchAppliesNothing(batch) && taken < limit; ++taken) {
    auto next = batches.TryRecv();
    if (!next) return std::nullopt;
    if (!BatchAppliesNothing(*next)) return next;
    batch = std::move(*next);
  }
  return std::nullopt;
}

// ---- worker ----

rt::Error Consensus::Sync(const rt::Context& ctx) {
  logger_->Info(ctx, "Syncing node...");
  auto last = rollupSyncData(ctx);
  if (!last) return last.error();
  // The stored mark is what this node has applied: its waiters (and the synced block the query
  // API reports) learn it now, not only with the next block, which a quiet chain may not make
  // for a long time.
  if (auto mark = db_->SyncedBlockNumber()) broker_->Publish(pubsub::kTopicZelkorSyncedBlock, *mark);
  remakeOwedTraces(ctx);
  return syncWithRetry(ctx, *last);
}

rt::Result<uint64_t> Consensus::rollupSyncData(const rt::Context& ctx) {
  auto mark = db_->SyncedBlockNumber();
  if (mark) return *mark;
  if (!rt::Is(mark.error(), db::ErrRollupSyncDataNotFound)) return rt::Wrap("get synced data", mark.error());
  logger_->Info(ctx, "No synced data found, fetching contract genesis");
  auto genesis = contracts_->Genesis(ctx);
  if (!genesis) {
    // A lookup cut short by the run's end is the stop, not a fault (the cause is another's).
    if (ctx.Done()) return ctx.Err();
    logger_->Error(ctx, "Failed to get genesis block number, starting from 0", "error", genesis.error());
    return uint64_t{0};
  }
  return static_cast<uint64_t>(*genesis & eth::U256(UINT64_MAX));
}

rt::Error Consensus::syncWithRetry(const rt::Context& ctx, uint64_t lastSynced) {
  logger_->Info(ctx, "Start syncing...", "blockNumber", lastSynced);
  uint64_t start = lastSynced + 1;
  SameBlockRestartDetector restarts;
  for (;;) {
    auto err = sync(ctx, start);
    if (!err) return {};
    if (threads::IsShutdown(ctx)) {
      logger_->Debug(ctx, "Sync stopped due to shutdown");
      return {};
    }
    const int failures = restarts.observe(start);
    const auto backoff = nextSyncRestartBackoff(failures, settings_.syncBackoff, settings_.syncBackoffMax);
    logger_->Error(ctx, "Sync pipeline failed; retrying with backoff", "error", err, "startBlock", start,
                   "consecutiveFailures", failures, "nextRetryIn", backoff);
    setHealthState(ctx, HealthState::kCatchingUp, "sync pipeline failed; retrying");
    auto last = rollupSyncData(ctx);
    if (!last) return last.error();
    auto which = rt::Select(ctx, rt::TimerCase(*clock_, clock_->Now() + backoff), rt::SignalCase(stop_));
    if (!which) return ctx.Err();
    if (*which == 1) return {};
    start = *last + 1;
  }
}

namespace {

// The state of one pipeline run.
struct SyncRun {
  explicit SyncRun(uint64_t start, uint64_t latest, rt::SteadyTime now)
      : headerBlockNumber(latest),
        lastProcessedBlockNumber(start > 0 ? start - 1 : 0),
        runStart(now),
        lastLog(now),
        hourStart(now),
        lastAdvance(now),
        lastLogBlock(start > 0 ? start - 1 : 0),
        hourStartBlock(lastLogBlock),
        lastAdvanceBlock(lastProcessedBlockNumber.load()) {}

  rt::Chan<SyncTarget> targets{kTargetsCapacity};
  rt::Chan<SyncTarget> gated{rt::kUnbuffered};
  rt::Chan<SyncBatch> batches{kBatchesCapacity};
  SyncCircuitBreaker breaker;
  bool headSinceTick = false;  // the header task's alone: a head came since the last tick
  std::atomic<uint64_t> headerBlockNumber;
  std::atomic<uint64_t> lastProcessedBlockNumber;
  // The header task's progress figures.
  rt::SteadyTime runStart, lastLog, hourStart, lastAdvance;
  uint64_t lastLogBlock, hourStartBlock, lastAdvanceBlock;
};

std::string Rate(double v) { return fmt::format("{:.2f}", v); }

}  // namespace

rt::Error Consensus::sync(const rt::Context& ctx, uint64_t start) {
  auto heads = broker_->Subscribe(pubsub::kTopicNewHeader, "sync");
  const std::shared_ptr<void> unsubscribe(nullptr, [&](void*) { broker_->Unsubscribe(pubsub::kTopicNewHeader, heads); });

  auto run = std::make_shared<SyncRun>(start, latestBlockNumber_.Get(), clock_->Now());
  auto group = threads::NewGroup(ctx);

  auto publishTarget = [this, run](const rt::Context& tctx, SyncTarget target) {
    (void)publishSyncTarget(tctx, logger_, run->targets, IsSynced(), std::move(target));
  };
  // Any evaluation that moves the node into synced announces it; the readiness signal fires once.
  // The health state only weighs the lag: it never holds the pipeline back. Hopelessly behind
  // ends only through the pipeline's own progress, so a pause on it would never be lifted.
  auto evaluate = [this](const rt::Context& tctx, uint64_t behind, uint64_t processed, rt::SteadyTime now) {
    const auto before = GetHealthState();
    evaluateHealth(tctx, behind, processed, now);
    if (GetHealthState() == HealthState::kSynced && before != HealthState::kSynced) {
      logger_->Info(tctx, "Node is synced!!!");
      MarkSynced();
    }
  };
  // A head read from the chain when no head came over the subscription for a whole tick: a
  // quiet chain or a lost subscription must not leave known blocks without a target. The read
  // (with the chain client's own retries) ends well before the next tick, so that a chain that
  // is down never holds the tick's stall and health evaluation back.
  auto pollHead = [this, run, publishTarget](const rt::Context& tctx) {
    auto [pctx, cancel] = rt::WithClockDeadline(tctx, clock_, clock_->Now() + settings_.syncTick / 2,
                                                rt::New("chain head poll timed out"));
    auto head = client_->BlockNumber(pctx);
    cancel();
    if (!head) {
      logger_->Debug(tctx, "Failed to read the chain head in sync", "error", head.error());
      return;
    }
    if (*head <= run->headerBlockNumber.load()) return;
    publishTarget(tctx, SyncTarget{.BlockNumber = *head, .Header = std::nullopt});
    run->headerBlockNumber.store(*head);
  };
  auto tick = [this, run, evaluate, pollHead](const rt::Context& tctx) -> rt::Error {
    if (!run->headSinceTick) pollHead(tctx);
    run->headSinceTick = false;
    const uint64_t h = run->headerBlockNumber.load();
    const uint64_t p = run->lastProcessedBlockNumber.load();
    const auto now = clock_->Now();
    if (p > run->lastAdvanceBlock) {
      run->lastAdvanceBlock = p;
      run->lastAdvance = now;
    } else if (p < h && now - run->lastAdvance > settings_.syncStall) {
      logger_->Error(tctx, "sync stalled; returning ErrSyncStalled", "syncedUpTo", p, "chainHead", h, "stallDuration",
                     std::chrono::round<std::chrono::seconds>(now - run->lastAdvance), "healthState",
                     tw::entities::String(GetHealthState()));
      return ErrSyncStalled;
    }
    const auto elapsed = std::chrono::round<std::chrono::seconds>(now - run->runStart);
    const double interval = std::chrono::duration<double>(now - run->lastLog).count();
    const double blocksPerSecond = interval > 0 ? static_cast<double>(p - run->lastLogBlock) / interval : 0;
    const auto hour = now - run->hourStart;
    const uint64_t hourlyBlocks = p - run->hourStartBlock;
    const double hourSeconds = std::chrono::duration<double>(hour).count();
    const double hourlyBlocksPerSecond = hourSeconds > 0 ? static_cast<double>(hourlyBlocks) / hourSeconds : 0;
    const uint64_t behind = p < h ? h - p : 0;
    const double rate = hourlyBlocksPerSecond == 0 ? blocksPerSecond : hourlyBlocksPerSecond;
    std::optional<std::chrono::seconds> eta;
    if (rate > 0) eta = std::chrono::seconds(static_cast<int64_t>(static_cast<double>(behind) / rate));
    if (hour >= std::chrono::hours(1)) {
      run->hourStart = now;
      run->hourStartBlock = p;
    }
    run->lastLog = now;
    run->lastLogBlock = p;
    if (behind > 0) {
      const auto hourly = std::chrono::round<std::chrono::seconds>(hour);
      if (eta) {
        logger_->Info(tctx, "Sync progress", "latestBlockNumber", h, "syncedUpTo", p, "blocksBehind", behind, "elapsed",
                      elapsed, "blocksPerSecond", Rate(blocksPerSecond), "hourlyBlocks", hourlyBlocks, "hourlyElapsed",
                      hourly, "hourlyBlocksPerSecond", Rate(hourlyBlocksPerSecond), "eta", *eta);
      } else {
        logger_->Info(tctx, "Sync progress", "latestBlockNumber", h, "syncedUpTo", p, "blocksBehind", behind, "elapsed",
                      elapsed, "blocksPerSecond", Rate(blocksPerSecond), "hourlyBlocks", hourlyBlocks, "hourlyElapsed",
                      hourly, "hourlyBlocksPerSecond", Rate(hourlyBlocksPerSecond));
      }
    }
    evaluate(tctx, behind, p, now);
    return {};
  };

  // The head known when the run starts is its first target: later ones come with new heads,
  // which a quiet chain may not make for a long time. A node whose mark is at that head has
  // nothing to read yet (a block above the chain's head is an error of the chain, not a block
  // to wait for): the next head, or the tick's read of it, gives the first target.
  if (const uint64_t known = run->headerBlockNumber.load(); known >= start) {
    publishTarget(ctx, SyncTarget{.BlockNumber = known, .Header = std::nullopt});
  }

  group.Go([this, run, heads, publishTarget, evaluate, tick](const rt::Context& tctx) -> rt::Error {
    struct End {
      SyncRun& run;
      ~End() { run.targets.Close(); }
    } end{*run};
    auto nextTick = clock_->Now() + settings_.syncTick;
    for (;;) {
      std::optional<pubsub::Message> m;
      auto which = rt::Select(tctx, rt::RecvCase(heads, m), rt::SignalCase(stop_), rt::TimerCase(*clock_, nextTick));
      if (!which) {
        logger_->Warn(tctx, "Context closed in sync");
        return tctx.Err();
      }
      if (*which == 1) {
        logger_->Info(tctx, "Stop signal received in sync");
        return {};
      }
      if (*which == 2) {
        nextTick = clock_->Now() + settings_.syncTick;
        TW_RETURN_IF_ERROR(tick(tctx));
        continue;
      }
      if (!m) {
        logger_->Info(tctx, "Channel closed in sync");
        return {};
      }
      const auto* header = m->As<ethrpc::Header>();
      if (!header) {
        logger_->Error(tctx, "Received non-header event in sync", "event", m->TypeName());
        return rt::New("received non-header event in sync");
      }
      const uint64_t h = header->number.value_or(0);
      publishTarget(tctx, SyncTarget{.BlockNumber = h, .Header = *header});
      run->headerBlockNumber.store(h);
      run->headSinceTick = true;
      const uint64_t p = run->lastProcessedBlockNumber.load();
      evaluate(tctx, p < h ? h - p : 0, p, clock_->Now());
    }
  });

  group.Go([run](const rt::Context& tctx) -> rt::Error {
    return runSyncGate(tctx, run->breaker, run->targets, run->gated);
  });

  group.Go([this, run, start](const rt::Context& tctx) -> rt::Error {
    auto err = contracts_->FilterTransactionSync(tctx, start, run->gated, run->batches,
                                                 zelkor_->GetTransactionLatestPreloader());
    run->batches.Close();
    return err;
  });

  group.Go([this, run](const rt::Context& tctx) -> rt::Error {
    std::optional<SyncBatch> batch;  // taken from the queue while folding a run of empty batches
    for (;;) {
      if (!batch) {
        auto got = run->batches.Recv(tctx);
        if (!got) return rt::Is(got.error(), rt::ErrClosed) ? rt::Error{} : got.error();
        batch = std::move(*got);
      }
      auto next = foldEmptyBatches(run->batches, *batch, kBatchesCapacity);
      if (auto err = processSyncEvent(tctx, &run->breaker, *batch)) {
        // A block cut short by the stop is applied at the next start: no failure of the node.
        if (tctx.Done()) {
          logger_->Debug(tctx, "Block application ended by the stop", "blockNumber", batch->BlockNumber, "error", err);
        } else {
          logger_->Error(tctx, "Failed to process TransactionAccepted events", "blockNumber", batch->BlockNumber,
                         "error", err);
        }
        return rt::Wrap("processTransactionAcceptedEvent", err);
      }
      run->lastProcessedBlockNumber.store(batch->BlockNumber);
      batch = std::move(next);
    }
  });

  return group.Wait();
}

}  // namespace tw::consensus
