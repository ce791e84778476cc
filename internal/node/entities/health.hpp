#pragma once

// The node's sync health as the consensus engine tracks it, and the records it hands to the
// health checks.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tw::entities {

enum class HealthState : uint8_t {
  kSynced = 0,
  kDegraded = 1,
  kCatchingUp = 2,
  kHopelesslyBehind = 3,
};

// "synced", "degraded", "catching_up", "hopelessly_behind"; "unknown" for any other value.
std::string_view String(HealthState state);
// Synced and degraded nodes are healthy.
bool IsHealthy(HealthState state);

struct SyncDetails {
  bool Synced = false;
  entities::HealthState HealthState = entities::HealthState::kSynced;
  uint64_t SyncedBlockNumber = 0;
  uint64_t LatestBlockNumber = 0;
  uint64_t BlocksBehind = 0;
  std::chrono::system_clock::time_point LastSyncTime{};
  // Why the store refuses the block's write, while it does ("store write failing: no space left
  // on device (folder …)"); empty otherwise.
  std::string StoreWriteFailure{};
};

struct BanDetails {
  bool IsBanned = false;
  uint64_t UntilEpoch = 0;
  bool IsPermanent = false;
};

// The legal moves: synced -> degraded or catching_up; degraded -> synced or catching_up;
// catching_up -> synced or hopelessly_behind; hopelessly_behind -> catching_up.
bool CanTransition(HealthState from, HealthState to);

// What one evaluation sees.
struct HealthObservation {
  uint64_t blocksBehind = 0;
  std::chrono::nanoseconds degradedFor{0};    // how long blocks behind has stayed above zero
  std::chrono::nanoseconds noProgressFor{0};  // how long the synced block has not advanced
  bool madeProgress = false;                  // the synced block advanced since the last evaluation
};

struct HealthThresholds {
  uint64_t degradedBlocks = 100;
  uint64_t hopelessBlocks = 10000;
  std::chrono::nanoseconds degradedSustain = std::chrono::seconds(30);
  std::chrono::nanoseconds noProgressTimeout = std::chrono::seconds(300);
};

// The next state and the reason of the transition (empty when none is worth reporting).
// Block thresholds compare strictly (a node exactly at a threshold stays); durations do not
// (a duration equal to its limit moves).
std::pair<HealthState, std::string> EvaluateHealthState(HealthState current, const HealthObservation& seen,
                                                        const HealthThresholds& limits);

}  // namespace tw::entities
