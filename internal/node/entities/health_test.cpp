/*
 * Pins down the health state machine and the transaction type rule with tables of inputs and exact
 * results. The evaluation table feeds single observations against the default thresholds, with
 * rows on either side of each limit, and checks both the state and the reason. A separate test
 * chains two evaluations, and a matrix covers all sixteen pairs of CanTransition.
 */
#include "internal/node/entities/health.hpp"

#include <gtest/gtest.h>

#include "internal/node/entities/transaction_type.hpp"

namespace tw::entities {
namespace {

using namespace std::chrono_literals;
using enum HealthState;

// An observation lists blocks behind, time degraded, time without progress, and whether progress
// was made. With 5 blocks behind, a synced node stays at 29 s and degrades at 30 s; 999 s without
// progress is ignored when progress is reported. State 9 lies outside the enum and must come back
// unchanged, both at 0 blocks and behind.
TEST(EvaluateHealthState, TransitionTable) {
  const HealthThresholds engine{};  // 100 blocks, 10,000 blocks, 30 s, 300 s
  struct Case {
    const char* name;
    HealthState from;
    HealthObservation seen;
    HealthState to;
    const char* reason;
  } cases[] = {
      {"synced stays synced at 0", kSynced, {0, 0s, 0s, false}, kSynced, ""},
      {"degraded recovers", kDegraded, {0, 40s, 0s, true}, kSynced, "blocks_behind reached 0"},
      {"catching up recovers", kCatchingUp, {0, 0s, 0s, true}, kSynced, "blocks_behind reached 0"},
      {"hopeless at 0 goes through catching up", kHopelesslyBehind, {0, 0s, 0s, true}, kCatchingUp,
       "forward progress from HopelesslyBehind"},
      {"synced briefly behind", kSynced, {5, 29s, 0s, true}, kSynced, ""},
      {"synced behind for the sustain", kSynced, {5, 30s, 0s, true}, kDegraded, "blocks_behind > 0 sustained"},
      {"synced far behind at once", kSynced, {101, 0s, 0s, true}, kCatchingUp,
       "blocks_behind exceeded degraded threshold"},
      {"synced exactly at threshold", kSynced, {100, 0s, 0s, true}, kSynced, ""},
      {"degraded exactly at threshold", kDegraded, {100, 500s, 500s, false}, kDegraded, ""},
      {"degraded over threshold", kDegraded, {101, 0s, 0s, true}, kCatchingUp,
       "blocks_behind exceeded degraded threshold"},
      {"catching up over hopeless despite progress", kCatchingUp, {10001, 0s, 0s, true}, kHopelesslyBehind,
       "blocks_behind exceeded hopeless threshold"},
      {"catching up at hopeless threshold", kCatchingUp, {10000, 0s, 0s, true}, kCatchingUp, ""},
      {"catching up progressing", kCatchingUp, {500, 0s, 999s, true}, kCatchingUp, ""},
      {"catching up stalled for the timeout", kCatchingUp, {500, 0s, 300s, false}, kHopelesslyBehind,
       "no sync progress for timeout"},
      {"catching up stalled briefly", kCatchingUp, {500, 0s, 299s, false}, kCatchingUp, ""},
      {"hopeless progressing", kHopelesslyBehind, {20000, 0s, 0s, true}, kCatchingUp, "sync made forward progress"},
      {"hopeless stalled", kHopelesslyBehind, {20000, 0s, 999s, false}, kHopelesslyBehind, ""},
      {"unknown state behind", static_cast<HealthState>(9), {5, 999s, 999s, true}, static_cast<HealthState>(9), ""},
      {"unknown state at 0", static_cast<HealthState>(9), {0, 0s, 0s, true}, static_cast<HealthState>(9), ""},
  };
  for (const auto& c : cases) {
    auto [to, reason] = EvaluateHealthState(c.from, c.seen, engine);
    EXPECT_EQ(to, c.to) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// The first result is fed back in as the current state, since one call makes only one legal move.
TEST(EvaluateHealthState, HopelessNeedsTwoEvaluationsToBeSynced) {
  HealthState s = kHopelesslyBehind;
  s = EvaluateHealthState(s, {0, 0s, 0s, true}, {}).first;
  EXPECT_EQ(s, kCatchingUp);
  s = EvaluateHealthState(s, {0, 0s, 0s, true}, {}).first;
  EXPECT_EQ(s, kSynced);
}

TEST(HealthState, TextAndHealth) {
  // The value 4 is the first one past the enum, which must read as unknown and count as unhealthy.
  struct Case {
    HealthState s;
    const char* text;
    bool healthy;
  } cases[] = {
      {kSynced, "synced", true},
      {kDegraded, "degraded", true},
      {kCatchingUp, "catching_up", false},
      {kHopelesslyBehind, "hopelessly_behind", false},
      {static_cast<HealthState>(4), "unknown", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.s), c.text);
    EXPECT_EQ(IsHealthy(c.s), c.healthy) << c.text;
  }
}

TEST(GetTransactionType, ZeroSlotDeploys) {
  EXPECT_EQ(GetTransactionType(0), TransactionType::kDeploy);
  // The low 64 bits of this slot are all zero, so narrowing it before the comparison would turn
  // the call into a deployment.
  EXPECT_EQ(GetTransactionType(eth::BigInt(1) << 200), TransactionType::kCall);
}

}  // namespace
}  // namespace tw::entities

namespace tw::entities {
namespace {

TEST(HealthState, LegalTransitions) {
  using enum HealthState;
  // The order here must match the rows and columns of the table below, which are indexed by
  // position. Its diagonal is false because no state moves to itself.
  const HealthState all[] = {kSynced, kDegraded, kCatchingUp, kHopelesslyBehind};
  // [from][to]
  const bool legal[4][4] = {
      {false, true, true, false},
      {true, false, true, false},
      {true, false, false, true},
      {false, false, true, false},
  };
  for (int f = 0; f < 4; ++f) {
    for (int t = 0; t < 4; ++t) {
      EXPECT_EQ(CanTransition(all[f], all[t]), legal[f][t]) << String(all[f]) << " -> " << String(all[t]);
    }
  }
}

}  // namespace
}  // namespace tw::entities
