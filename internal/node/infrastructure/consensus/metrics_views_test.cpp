// The engine's metrics views over its fakes: the sync snapshot, the health-state moves, the
// duty counts of a node that never validates and the bloom filter's counts.

#include "internal/node/infrastructure/consensus/contracts/filterer.hpp"
#include "internal/node/infrastructure/consensus/engine_fakes_test.hpp"

namespace tw::consensus {
namespace {

using namespace testing;
using tw::entities::HealthState;

TEST_F(EngineTest, SyncStatusIsTheSyncDetailsAndTheRoutersBlock) {
  struct Case {
    const char* name;
    rt::Result<uint64_t> mark;
    uint64_t head;
    uint64_t routerBlock;  // the block the router was kicked off at
    uint64_t wantSynced, wantBehind;
  };
  const std::vector<Case> cases = {
      {"behind", uint64_t{40}, 100, 41, 40, 60},
      {"mark above the head", uint64_t{130}, 100, 0, 130, 0},
      {"level", uint64_t{100}, 100, 101, 100, 0},
      {"unreadable mark", rt::Error(rt::New("no mark")), 100, 7, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(store_->mu);
      store_->marks = {c.mark};
    }
    client_->head = c.head;
    router_->from = c.routerBlock;
    auto e = Engine();
    e->setHealthState(ctx_, HealthState::kSynced, "test");
    const auto s = e->SyncStatus();
    EXPECT_TRUE(s.Synced);
    EXPECT_EQ(s.HealthState, HealthState::kSynced);
    EXPECT_EQ(s.SyncedBlockNumber, c.wantSynced);
    EXPECT_EQ(s.LatestBlockNumber, c.head);
    EXPECT_EQ(s.BlocksBehind, c.wantBehind);
    EXPECT_EQ(s.ProcessingBlockNumber, c.routerBlock);
    EXPECT_EQ(s.LastSyncTime, std::chrono::system_clock::time_point{});  // nothing committed yet
    e->Close();
  }
}

TEST_F(EngineTest, SyncStatusOfAFreshNode) {
  struct Case {
    HealthState state;
    bool synced;
  };
  // The engine starts catching up; each row is one legal move on from the row before.
  const std::vector<Case> cases = {{HealthState::kCatchingUp, false},
                                   {HealthState::kSynced, true},
                                   {HealthState::kDegraded, true},
                                   {HealthState::kCatchingUp, false},
                                   {HealthState::kHopelesslyBehind, false}};
  auto e = Engine({.mode = "full"});
  for (const auto& c : cases) {
    e->setHealthState(ctx_, c.state, "test");
    const auto s = e->SyncStatus();
    EXPECT_EQ(s.HealthState, c.state);
    EXPECT_EQ(s.Synced, c.synced) << tw::entities::String(c.state);
  }
  e->Close();
}

TEST_F(EngineTest, NoRouterMeansNoProcessingBlock) {
  auto e = NewConsensus(ctx_, log_.CtxLogger(), client_, contracts_, wallet_, nullptr, zelkor_, store_,
                        std::make_shared<TransactionTable>(), broker_, "full", false, stop_, nullptr, 8, 2, {},
                        ConsensusSettings{.clock = clock_});
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ((*e)->SyncStatus().ProcessingBlockNumber, 0u);
  (*e)->Close();
}

TEST_F(EngineTest, AFullNodeCountsNoDuties) {
  auto e = Engine({.mode = "full"});
  const auto n = e->TransactionCounts();
  EXPECT_EQ(n.ActivatedCount, 0u);
  EXPECT_EQ(n.LeaderProposedCount, 0u);
  EXPECT_EQ(n.LeaderRevealedCount, 0u);
  EXPECT_EQ(n.ValidatorCommitCount, 0u);
  EXPECT_EQ(n.ValidatorRevealCount, 0u);
  EXPECT_EQ(n.AcceptedSyncedCount, 0u);
  EXPECT_EQ(e->SyncStatus().ProcessingBlockNumber, 0u);
  e->Close();
}

TEST_F(EngineTest, HealthTransitionsCountEachLegalMoveByFromAndTo) {
  auto e = Engine();
  // From catching_up: synced, degraded, synced, degraded (an illegal move to hopelessly_behind is
  // refused and not counted), catching_up, hopelessly_behind, catching_up.
  for (auto s : {HealthState::kSynced, HealthState::kDegraded, HealthState::kSynced, HealthState::kDegraded,
                 HealthState::kHopelesslyBehind, HealthState::kDegraded, HealthState::kCatchingUp,
                 HealthState::kHopelesslyBehind, HealthState::kCatchingUp}) {
    e->setHealthState(ctx_, s, "test");
  }
  const auto m = e->HealthTransitions().Counts;
  constexpr size_t S = 0, D = 1, C = 2, H = 3;
  std::array<std::array<uint64_t, 4>, 4> want{};
  want[C][S] = 1;
  want[S][D] = 2;
  want[D][S] = 1;
  want[D][C] = 1;
  want[C][H] = 1;
  want[H][C] = 1;
  EXPECT_EQ(m, want);
  for (size_t from = 0; from < 4; ++from) {
    for (size_t to = 0; to < 4; ++to) {
      EXPECT_EQ(m[from][to], e->HealthTransitions(static_cast<HealthState>(from), static_cast<HealthState>(to)));
    }
  }
  e->Close();
}

// Runs the bloom-checked filter over one block whose bloom promises logs: the range query and the
// next `empties` - 1 queries of the block answer nothing, the one after answers the log. With
// `headAfter` set, the head moves that far on once the fast retries are over.
void FilterOneBlock(int empties, std::optional<uint64_t> headAfter) {
  const auto addr = Addr(0x42);
  eth::Hash topic;
  topic.bytes.fill(0x07);
  threads::ValueR<uint64_t> head{100};
  std::atomic<int> calls{0};
  contracts::RangeFilter filter = [&](const rt::Context&, uint64_t from, uint64_t) -> rt::Result<std::vector<ethrpc::Log>> {
    const int n = ++calls;
    if (headAfter && n == 12) head.Set(*headAfter);
    if (n <= empties) return std::vector<ethrpc::Log>{};
    ethrpc::Log l;
    l.blockNumber = from;
    l.address = addr;
    l.topics = {topic};
    return std::vector<ethrpc::Log>{l};
  };
  contracts::HeaderLookup headers = [](const rt::Context&, std::optional<uint64_t> n) -> rt::Result<ethrpc::Header> {
    ethrpc::Header h;
    h.number = n.value_or(100);
    return h;  // no bloom: it matches every query
  };
  testsupport::CaptureLogger log;
  auto r = contracts::FilterLogsWithBloomCheck(rt::Context::Background(), 50, 50, {addr}, {topic}, filter, {}, {},
                                               headers,
                                               {&head, std::make_shared<testsupport::JumpClock>(), log.CtxLogger()});
  ASSERT_TRUE(r) << r.error().Message();
}

TEST_F(EngineTest, BloomMismatchStatsAreTheFiltersCounts) {
  auto e = Engine();
  const auto before = e->BloomMismatchStats();
  // The range query, ten fast retries and one slow round answer nothing; the second slow round
  // brings the log.
  FilterOneBlock(12, std::nullopt);
  auto after = e->BloomMismatchStats();
  EXPECT_EQ(after.EnteredSlowRetry - before.EnteredSlowRetry, 1u);
  EXPECT_EQ(after.SlowRetryAttempts - before.SlowRetryAttempts, 2u);
  EXPECT_EQ(after.ResolvedByLogs - before.ResolvedByLogs, 1u);
  EXPECT_EQ(after.Accepted - before.Accepted, 0u);

  // The head runs far past the block during the slow retry: the empty answer is accepted.
  const auto mid = after;
  FilterOneBlock(1'000'000, uint64_t{2000});
  after = e->BloomMismatchStats();
  EXPECT_EQ(after.EnteredSlowRetry - mid.EnteredSlowRetry, 1u);
  EXPECT_GE(after.SlowRetryAttempts - mid.SlowRetryAttempts, 1u);
  EXPECT_EQ(after.ResolvedByLogs - mid.ResolvedByLogs, 0u);
  EXPECT_EQ(after.Accepted - mid.Accepted, 1u);
  const auto direct = contracts::GetBloomMismatchStats();
  EXPECT_EQ(after.SlowRetryAttempts, direct.SlowRetryAttempts);
  e->Close();
}

}  // namespace
}  // namespace tw::consensus
