/*
 * Decides how a node's sync health moves, as pure functions with no stored state: the caller keeps
 * the current state and passes it back in on the next evaluation. EvaluateHealthState picks the
 * next state and its reason, and its moves stay within those CanTransition allows, though it does
 * not call it. String and IsHealthy turn a state into text and a yes or no.
 */
#include "internal/node/entities/health.hpp"

namespace tw::entities {

std::string_view String(HealthState state) {
  switch (state) {
    case HealthState::kSynced: return "synced";
    case HealthState::kDegraded: return "degraded";
    case HealthState::kCatchingUp: return "catching_up";
    case HealthState::kHopelesslyBehind: return "hopelessly_behind";
  }
  return "unknown";
}

bool IsHealthy(HealthState state) { return state == HealthState::kSynced || state == HealthState::kDegraded; }

// Staying in the same state is not a transition and gives false.
bool CanTransition(HealthState from, HealthState to) {
  using enum HealthState;
  switch (from) {
    case kSynced: return to == kDegraded || to == kCatchingUp;
    case kDegraded: return to == kSynced || to == kCatchingUp;
    case kCatchingUp: return to == kSynced || to == kHopelesslyBehind;
    case kHopelesslyBehind: return to == kCatchingUp;
  }
  return false;
}

std::pair<HealthState, std::string> EvaluateHealthState(HealthState current, const HealthObservation& seen,
                                                        const HealthThresholds& limits) {
  using enum HealthState;
  if (seen.blocksBehind == 0) {
    switch (current) {
      case kDegraded:
      case kCatchingUp: return {kSynced, "blocks_behind reached 0"};
      // Synced is no legal move from here, so a recovered node needs a second evaluation at 0.
      case kHopelesslyBehind: return {kCatchingUp, "forward progress from HopelesslyBehind"};
      default: return {current, ""};
    }
  }
  switch (current) {
    case kSynced:
      // Distance is tested before duration, so 101 blocks behind skips degraded even when the
      // sustain has passed.
      if (seen.blocksBehind > limits.degradedBlocks) return {kCatchingUp, "blocks_behind exceeded degraded threshold"};
      if (seen.degradedFor >= limits.degradedSustain) return {kDegraded, "blocks_behind > 0 sustained"};
      return {kSynced, ""};
    case kDegraded:
      if (seen.blocksBehind > limits.degradedBlocks) return {kCatchingUp, "blocks_behind exceeded degraded threshold"};
      return {kDegraded, ""};
    case kCatchingUp:
      // Tested before progress: 10001 blocks behind gives up even while advancing.
      if (seen.blocksBehind > limits.hopelessBlocks) {
        return {kHopelesslyBehind, "blocks_behind exceeded hopeless threshold"};
      }
      if (seen.madeProgress) return {kCatchingUp, ""};
      if (seen.noProgressFor >= limits.noProgressTimeout) return {kHopelesslyBehind, "no sync progress for timeout"};
      return {kCatchingUp, ""};
    case kHopelesslyBehind:
      if (seen.madeProgress) return {kCatchingUp, "sync made forward progress"};
      return {kHopelesslyBehind, ""};
  }
  return {current, ""};
}

}  // namespace tw::entities
