/*
 * Runs the real checks against a fake chain client and a fake engine whose answers are set through
 * plain fields. The validating check is taken through a table of engine states, comparing the
 * exact operator text and, where there is one, the sentinel behind it. The remaining tests cover
 * the connectivity check, the default time-outs and the assembled list, which is also run from
 * several threads at once. Fake answers are set before those threads start; after that only the
 * atomic counters change.
 */
#include "internal/node/infrastructure/healthchecker/healthchecker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tw::healthchecker {
namespace {

using namespace std::chrono_literals;
using entities::BanDetails;
using entities::HealthState;
using entities::SyncDetails;

// The counter is atomic because the last test calls the fake from several threads; err is only
// read there.
struct FakeChain final : zksync::ZkSyncConnectivityChecker {
  rt::Error err;
  std::atomic<int> calls{0};
  rt::Error CheckConnection(const rt::Context&) override {
    ++calls;
    return err;
  }
};

// Only GetBanDetails counts its calls. The validating check asks for the ban exactly once and
// before anything else, so the count equals the number of runs, whichever step decides.
struct FakeEngine final : checks::ConsensusChecker {
  std::optional<BanDetails> ban;
  SyncDetails sync;
  bool primed = true;
  std::atomic<int> calls{0};
  std::optional<BanDetails> GetBanDetails(const rt::Context&) override {
    ++calls;
    return ban;
  }
  SyncDetails GetSyncDetails() override { return sync; }
  bool IsPrimed() override { return primed; }
};

// The Synced flag is derived from the state rather than set to true, so a case such as kDegraded
// passes only because IsHealthy accepts that state. Both block numbers are equal, which leaves no
// gap.
SyncDetails Synced(HealthState state = HealthState::kSynced) {
  return SyncDetails{.Synced = entities::IsHealthy(state), .HealthState = state, .SyncedBlockNumber = 250,
                     .LatestBlockNumber = 250};
}

constexpr const char* kStoreFull = "store write failing: no space left on device (folder /data/db)";

TEST(Validating, TheFirstFailingStepDecides) {
  struct Case {
    std::string name;
    std::optional<BanDetails> ban;
    SyncDetails sync;
    bool primed;
    // A null pointer means that only the text is compared, as for a store failure, which is built
    // from its text alone.
    const rt::Sentinel* want;  // the error's identity, when it has one
    std::string text;  // empty: passes
  };
  // The check works out the gap from the two block numbers, 250 - 100 = 150, and does not read
  // BlocksBehind. That is why the case 20000 blocks behind can leave the field out and still
  // expect the number in its text.
  const SyncDetails behind{.Synced = false, .HealthState = HealthState::kCatchingUp, .SyncedBlockNumber = 100,
                           .LatestBlockNumber = 250, .BlocksBehind = 150};
  const std::vector<Case> cases = {
      {"permanent ban whatever the sync", BanDetails{.IsBanned = true, .UntilEpoch = 0, .IsPermanent = true}, behind,
       false, &checks::ErrValidatorBanned, "permanent ban: validator is banned"},
      {"temporary ban", BanDetails{.IsBanned = true, .UntilEpoch = 12, .IsPermanent = false}, Synced(), true,
       &checks::ErrValidatorBanned, "temporary ban until epoch 12: validator is banned"},
      {"a record that is not a ban", BanDetails{.IsBanned = false, .UntilEpoch = 9, .IsPermanent = true}, Synced(),
       true, nullptr, ""},
      {"unreadable ban passes on", std::nullopt, Synced(), true, nullptr, ""},
      {"degraded passes", std::nullopt, Synced(HealthState::kDegraded), true, nullptr, ""},
      {"catching up", std::nullopt, behind, true, &checks::ErrNodeNotSynced,
       "catching_up, 150 blocks behind: synced_block=100, latest_block=250: node is not synced"},
      {"one block behind", std::nullopt,
       SyncDetails{.Synced = false, .HealthState = HealthState::kCatchingUp, .SyncedBlockNumber = 249,
                   .LatestBlockNumber = 250, .BlocksBehind = 1},
       true, &checks::ErrNodeNotSynced,
       "catching_up, 1 block behind: synced_block=249, latest_block=250: node is not synced"},
      // At the head, the state still to move: the text says what holds the node down.
      {"caught up, the state not yet moved", std::nullopt,
       SyncDetails{.Synced = false, .HealthState = HealthState::kCatchingUp, .SyncedBlockNumber = 41,
                   .LatestBlockNumber = 41},
       true, &checks::ErrNodeNotSynced,
       "catching_up at the chain head until the sync state's next check: synced_block=41, latest_block=41: node is "
       "not synced"},
      {"hopelessly behind", std::nullopt,
       SyncDetails{.Synced = false, .HealthState = HealthState::kHopelesslyBehind, .SyncedBlockNumber = 0,
                   .LatestBlockNumber = 20000},
       true, &checks::ErrNodeNotSynced,
       "hopelessly_behind, 20000 blocks behind: synced_block=0, latest_block=20000: node is not synced"},
      {"not primed", std::nullopt, Synced(), false, &checks::ErrNodeNotPrimed,
       "current epoch validation temporarily disabled until primed: node is not primed"},
      {"synced full node", std::nullopt, Synced(), true, nullptr, ""},
      {"a store that refuses writes, before the sync it holds back", std::nullopt,
       SyncDetails{.Synced = false, .HealthState = HealthState::kCatchingUp, .SyncedBlockNumber = 100,
                   .LatestBlockNumber = 250, .StoreWriteFailure = kStoreFull},
       true, nullptr, "store write failing: no space left on device (folder /data/db)"},
      {"a store that refuses writes while still counted synced", std::nullopt,
       [] {
         // Synced stays true here, so the failure can surface only if the store is looked at
         // before the sync state, and independently of it.
         auto s = Synced();
         s.StoreWriteFailure = kStoreFull;
         return s;
       }(),
       true, nullptr, "store write failing: no space left on device (folder /data/db)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own engine, filled before the check runs.
    auto engine = std::make_shared<FakeEngine>();
    engine->ban = c.ban;
    engine->sync = c.sync;
    engine->primed = c.primed;
    auto check = checks::NewConsensusCheck(engine, 20s);
    auto err = check.Func(rt::Context::Background());
    // An empty text stands for a pass, so the case ends here; the assertions below need an error
    // to inspect.
    if (c.text.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    if (c.want != nullptr) {
      EXPECT_TRUE(rt::Is(err, *c.want));
    }
    EXPECT_EQ(err.Message(), c.text);
  }
}

// One check is run twice with the fake's answer changed in between. The second run must see the
// new error, which shows that the check asks the client each time and keeps no earlier result. The
// sentinel must still be found under the wrapping, and the message must gain no prefix of the
// check's own.
TEST(ZkSyncConnectivity, ReturnsTheChainClientsErrorUnchanged) {
  auto chain = std::make_shared<FakeChain>();
  auto check = checks::NewZkSyncConnectivityCheck(chain, 10s);
  EXPECT_FALSE(check.Func(rt::Context::Background()));
  static const rt::Sentinel errDown{"connection refused"};
  chain->err = rt::Wrap("get network id", errDown);
  auto err = check.Func(rt::Context::Background());
  EXPECT_TRUE(rt::Is(err, errDown));
  EXPECT_EQ(err.Message(), "get network id: connection refused");
}

// Zero and -1 s both count as unset, while a positive value is taken as it is, even when shorter
// than the default.
TEST(Config, ZeroOrNegativeTimeOutsTakeTheDefaults) {
  EXPECT_EQ(Config{}.ZkSyncConnectivity.GetTimeout(), 10s);
  EXPECT_EQ(Config{}.Consensus.GetTimeout(), 20s);
  EXPECT_EQ(ZkSyncConnectivityConfig{.Timeout = -1s}.GetTimeout(), 10s);
  EXPECT_EQ(ConsensusConfig{.Timeout = -1s}.GetTimeout(), 20s);
  EXPECT_EQ(ZkSyncConnectivityConfig{.Timeout = 3s}.GetTimeout(), 3s);
  EXPECT_EQ(ConsensusConfig{.Timeout = 4s}.GetTimeout(), 4s);
}

TEST(DefaultHealthChecker, GivesTheTwoChecksInOrderWithTheSameFunctionsOnEveryCall) {
  auto chain = std::make_shared<FakeChain>();
  auto engine = std::make_shared<FakeEngine>();
  // With no ban, a synced state and primed left at true, both checks pass, so a failure counted
  // below can come only from running them together.
  engine->sync = Synced();
  auto hc = NewDefaultHealthChecker(Config{}, chain, engine);
  auto first = hc->Checkers();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Name, "zksync-connectivity");
  EXPECT_EQ(first[0].Timeout, 10s);
  EXPECT_EQ(first[1].Name, "validating");
  EXPECT_EQ(first[1].Timeout, 20s);
  auto second = hc->Checkers();
  ASSERT_EQ(second.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(second[i].Name, first[i].Name);
    EXPECT_EQ(second[i].Timeout, first[i].Timeout);
    // Two std::function objects cannot be compared with each other, so the test compares the type
    // of the callable they hold. That shows the same kind of function, not the same object.
    EXPECT_EQ(first[i].Func.target_type(), second[i].Func.target_type());
  }

  // Overlapping runs, as overlapping health requests make them.
  constexpr int kThreads = 8, kRuns = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRuns; ++i) {
        // Each pass asks for the list again, so copying the list overlaps between threads as well
        // as running the checks.
        for (const auto& c : hc->Checkers()) {
          if (c.Func(rt::Context::Background())) ++failures;
        }
      }
    });
  }
  // The counters are read only after all threads have ended. Eight threads with 200 runs each must
  // give 1600 calls on each fake, one per check and run.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(chain->calls.load(), kThreads * kRuns);
  EXPECT_EQ(engine->calls.load(), kThreads * kRuns);
}

}  // namespace
}  // namespace tw::healthchecker
