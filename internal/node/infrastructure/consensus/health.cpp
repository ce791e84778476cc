/*
 * Tracks how far the node trails the chain and moves its health state accordingly. evaluateHealth
 * turns each measurement into an observation and a target state, while disableDutiesIfBehind asks
 * for kCatchingUp straight from a GetSyncDetails snapshot. Both go through setHealthState, which
 * checks, counts and logs the change. When the healthy flag flips in evaluateHealth, the Zelkor
 * permits follow. waitForSyncToBlock lets a caller block until the synced mark reaches a given
 * height.
 */
#include "internal/node/infrastructure/consensus/consensus.hpp"

namespace tw::consensus {

namespace {
// The mask keeps the index in 0 to 3 whatever the enum holds, so a value of 5 would land on 1.
size_t Index(HealthState s) { return static_cast<size_t>(s) & 3; }
}  // namespace

uint64_t Consensus::HealthTransitions(HealthState from, HealthState to) const {
  return healthTransitions_[Index(from)][Index(to)].load();
}

void Consensus::evaluateHealth(const rt::Context& ctx, uint64_t blocksBehind, uint64_t syncedBlock,
                               rt::SteadyTime now) {
  if (blocksBehind > 0) {
    // Keeps the first time the node fell behind. Behind at second 10 and still behind at second 25
    // gives degradedFor of 15 s; one measurement with nothing behind clears the start.
    degradedSince_.Apply([&](const std::optional<rt::SteadyTime>& since) { return since ? since : std::optional(now); });
  } else {
    degradedSince_.Set(std::nullopt);
  }
  // Only a higher block counts as progress: after 100, a second 100 leaves the time alone, so
  // noProgressFor keeps growing until 101 arrives.
  const bool progress = lastProgressBlock_.Get() < syncedBlock;
  if (progress) {
    lastProgressBlock_.Set(syncedBlock);
    lastProgressTime_.Set(now);
  }
  const auto since = degradedSince_.Get();
  const auto lastProgress = lastProgressTime_.Get();
  tw::entities::HealthObservation seen{
      .blocksBehind = blocksBehind,
      .degradedFor = since ? now - *since : Duration::zero(),
      .noProgressFor = lastProgress ? now - *lastProgress : Duration::zero(),
      .madeProgress = progress,
  };
  const auto current = healthState_.Get();
  auto [target, reason] = tw::entities::EvaluateHealthState(current, seen, settings_.health);
  if (target == current) return;
  setHealthState(ctx, target, reason);
  const bool wasSynced = tw::entities::IsHealthy(current);
  const bool nowSynced = tw::entities::IsHealthy(target);
  // Permits move only when the healthy flag flips; a change between two unhealthy states leaves
  // them alone.
  if (wasSynced != nowSynced) applyZelkorPermitsFor(ctx, nowSynced);
}

void Consensus::setHealthState(const rt::Context& ctx, HealthState state, std::string_view reason) {
  const auto current = healthState_.Get();
  if (current == state) return;
  if (!tw::entities::CanTransition(current, state)) {
    logger_->Error(ctx, "illegal health state transition", "from", tw::entities::String(current), "to",
                   tw::entities::String(state), "reason", reason);
    return;
  }
  healthState_.Set(state);
  healthTransitions_[Index(current)][Index(state)].fetch_add(1);
  logger_->Info(ctx, "node health state transition", "from", tw::entities::String(current), "to",
                tw::entities::String(state), "reason", reason);
}

void Consensus::applyZelkorPermitsFor(const rt::Context& ctx, bool synced) {
  const int target = synced ? permits_ : syncPermits_;
  // A target of 0 means leave the permits as they are, not set them to none.
  if (target == 0) return;
  if (auto err = zelkor_->SetPermits(ctx, target)) {
    logger_->Warn(ctx, "failed to tune Zelkor permits on sync transition", "synced", synced, "target", target, "error", err);
  }
}

tw::entities::SyncDetails Consensus::GetSyncDetails() const {
  const auto state = healthState_.Get();
  const uint64_t latest = latestBlockNumber_.Get();
  auto mark = db_->SyncedBlockNumber();
  const uint64_t synced = mark ? *mark : 0;
  // The difference is guarded because the values are unsigned: latest 120 and synced 100 give 20,
  // while latest 90 and synced 100 give 0 instead of wrapping. Without a stored mark, synced
  // counts as 0.
  return tw::entities::SyncDetails{
      .Synced = tw::entities::IsHealthy(state),
      .HealthState = state,
      .SyncedBlockNumber = synced,
      .LatestBlockNumber = latest,
      .BlocksBehind = latest > synced ? latest - synced : 0,
      .LastSyncTime = lastSyncTime_.Get(),
      .StoreWriteFailure = storeWriteFailure_.Get(),
  };
}

void Consensus::disableDutiesIfBehind(const rt::Context& ctx) {
  const auto d = GetSyncDetails();
  // Being exactly at the limit is still tolerated; only a larger gap changes the state.
  if (d.BlocksBehind <= settings_.dutiesBehindBlocks) return;
  logger_->Warn(ctx, "Node significantly behind chain head, disabling duties", "chainHead", d.LatestBlockNumber,
                "syncedBlock", d.SyncedBlockNumber, "blocksBehind", d.BlocksBehind);
  setHealthState(ctx, HealthState::kCatchingUp, "node significantly behind chain head");
}

rt::Error Consensus::waitForSyncToBlock(const rt::Context& ctx, uint64_t target) {
  auto reached = [&] {
    auto mark = db_->SyncedBlockNumber();
    return mark && *mark >= target;
  };
  if (reached()) return {};
  // Subscribed before the mark is read again: a block committed in between is not missed.
  auto q = broker_->Subscribe(pubsub::kTopicZelkorSyncedBlock, "waitForSyncToBlock");
  struct Unsubscribe {
    pubsub::PubSub& broker;
    pubsub::Queue q;
    // The destructor drops the subscription on each way out, including the early return just
    // below.
    ~Unsubscribe() { broker.Unsubscribe(pubsub::kTopicZelkorSyncedBlock, q); }
  } unsubscribe{*broker_, q};
  if (reached()) return {};
  for (;;) {
    auto m = q.Recv(ctx);
    if (!m) {
      if (ctx.Done()) return ctx.Err();
      return rt::New("sync channel closed");
    }
    const auto* n = m->As<uint64_t>();
    // A mark past the target also ends the wait, so skipped heights do no harm; other payload
    // types are ignored.
    if (n && *n >= target) return {};
  }
}

}  // namespace tw::consensus
