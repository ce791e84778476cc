// The engine's activity counts and its sync snapshot, as the metrics collectors read them.

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/consensus/contracts/filterer.hpp"

namespace tw::consensus {

// Takes the sync details once, so the fields drawn from them belong to one snapshot. The
// processing block is asked of the event router separately and is 0 when there is no router.
tw::entities::SyncStatus Consensus::SyncStatus() const {
  const auto d = GetSyncDetails();
  return tw::entities::SyncStatus{
      .Synced = d.Synced,
      .HealthState = d.HealthState,
      .SyncedBlockNumber = d.SyncedBlockNumber,
      .LatestBlockNumber = d.LatestBlockNumber,
      .BlocksBehind = d.BlocksBehind,
      .ProcessingBlockNumber = eventRouter_ ? eventRouter_->ProcessingBlockNumber() : 0,
      .LastSyncTime = d.LastSyncTime,
  };
}

tw::entities::HealthTransitionCounts Consensus::HealthTransitions() const {
  tw::entities::HealthTransitionCounts out;
  // The first index is the state left, the second the state entered. The bound of 4 has to match
  // both dimensions of the table. Cells are loaded one by one, so transitions that happen
  // meanwhile may show in some cells and not in others.
  for (size_t from = 0; from < 4; ++from) {
    for (size_t to = 0; to < 4; ++to) out.Counts[from][to] = healthTransitions_[from][to].load();
  }
  return out;
}

// Each counter is loaded on its own; the set is not one atomic snapshot.
tw::entities::TransactionCounts Consensus::TransactionCounts() const {
  return tw::entities::TransactionCounts{
      .ActivatedCount = activatedCount_.load(),
      .LeaderProposedCount = leaderProposedCount_.load(),
      .LeaderRevealedCount = leaderRevealedCount_.load(),
      .ValidatorCommitCount = validatorCommitCount_.load(),
      .ValidatorRevealCount = validatorRevealCount_.load(),
      .AcceptedSyncedCount = acceptedSyncedCount_.load(),
      .InvalidSyncedCount = invalidSyncedCount_.load(),
  };
}

// These figures come from a free function of the contracts namespace, so they are not kept per
// engine.
tw::entities::BloomMismatchStats Consensus::BloomMismatchStats() const {
  const auto s = contracts::GetBloomMismatchStats();
  return tw::entities::BloomMismatchStats{
      .EnteredSlowRetry = s.EnteredSlowRetry,
      .SlowRetryAttempts = s.SlowRetryAttempts,
      .ResolvedByLogs = s.ResolvedByLogs,
      .Accepted = s.Accepted,
  };
}

}  // namespace tw::consensus
