#pragma once

// The consensus engine's activity counts and sync snapshot, as the metrics collectors read
// them. Every count starts at 0 when the process starts and only grows.

#include <array>
#include <chrono>
#include <cstdint>

#include "internal/node/entities/health.hpp"

namespace tw::entities {

struct SyncStatus {
  bool Synced = false;  // the health state is synced or degraded
  entities::HealthState HealthState = entities::HealthState::kSynced;
  uint64_t SyncedBlockNumber = 0;      // of the stored sync mark; 0 when none can be read
  uint64_t LatestBlockNumber = 0;      // the latest chain head seen
  uint64_t BlocksBehind = 0;           // Latest - Synced when Synced is lower, else 0
  uint64_t ProcessingBlockNumber = 0;  // the event router's block (low 64 bits); 0 before it starts
  std::chrono::system_clock::time_point LastSyncTime{};  // zero before the first committed block
};

struct TransactionCounts {
  uint64_t ActivatedCount = 0;
  uint64_t LeaderProposedCount = 0;
  uint64_t LeaderRevealedCount = 0;
  uint64_t ValidatorCommitCount = 0;
  uint64_t ValidatorRevealCount = 0;
  uint64_t AcceptedSyncedCount = 0;
  uint64_t InvalidSyncedCount = 0;  // accepted transactions the sync skipped: their data cannot be decoded
};

// Counts[from][to] of the legal health-state moves, indexed by the HealthState values 0 to 3;
// the diagonal stays 0.
struct HealthTransitionCounts {
  std::array<std::array<uint64_t, 4>, 4> Counts{};
};

// Kept by the contract client's bloom-checked log filter.
struct BloomMismatchStats {
  uint64_t EnteredSlowRetry = 0;
  uint64_t SlowRetryAttempts = 0;
  uint64_t ResolvedByLogs = 0;
  uint64_t Accepted = 0;
};

}  // namespace tw::entities
