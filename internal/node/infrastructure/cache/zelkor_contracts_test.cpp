// The contract transaction cache on a fake clock over a scripted provider: entries handed out
// once, reads that wait for a preload under way, failures, expiry and the sweeper.

#include "internal/node/infrastructure/cache/zelkor_contracts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/node/infrastructure/zelkorglue/consensus/testing/fake_contracts.hpp"
#include "test/support/support.hpp"

namespace tw::cache {
namespace {

using namespace std::chrono_literals;
using zelkorconsensus::testing::Id;
using zelkorconsensus::testing::Recipient;

// Answers each read with a new id (1, 2, ...); can hold the reads until released, or fail them.
class FakeProvider final : public TransactionProvider {
 public:
  // gated and err are read without the lock, so a test sets them before its threads start or after
  // it has joined them.
  bool gated = false;
  rt::Error err;
  // Reads wait here until the test closes it. It stays closed, so later reads pass straight
  // through even with gated still set.
  rt::Chan<std::monostate> gate;
  // Tells the test that a read has arrived. The buffer lets a read announce itself when nobody is
  // listening yet.
  rt::Chan<std::monostate> entered{64};

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  rt::Result<ConsensusDataTransactionData> GetLatestAcceptedTransactionWithEffect(const rt::Context& ctx,
                                                                                  const eth::Address&,
                                                                                  const BlockNumber& b) override {
    return Answer(ctx, "accepted", b, eth::Hash{});
  }
  rt::Result<ConsensusDataTransactionData> GetLatestAcceptedTransactionWithEffectExcluding(
      const rt::Context& ctx, const eth::Address&, const BlockNumber& b, const eth::Hash& ex) override {
    return Answer(ctx, "accepted excluding", b, ex);
  }
  rt::Result<ConsensusDataTransactionData> GetLatestFinalizedTransactionWithEffect(const rt::Context& ctx,
                                                                                   const eth::Address&,
                                                                                   const BlockNumber& b) override {
    return Answer(ctx, "finalized", b, eth::Hash{});
  }
  rt::Result<ConsensusDataTransactionData> GetLatestFinalizedTransactionWithEffectExcluding(
      const rt::Context& ctx, const eth::Address&, const BlockNumber& b, const eth::Hash& ex) override {
    return Answer(ctx, "finalized excluding", b, ex);
  }

 private:
  // Records the call and answers with an id equal to the number of calls so far, across all four
  // methods. Failed reads count too, so the read after one failure gets id 2.
  rt::Result<ConsensusDataTransactionData> Answer(const rt::Context& ctx, const char* what, const BlockNumber& b,
                                                  const eth::Hash& ex) {
    size_t n;
    {
      // Released before the gate, so a held read does not block Calls or other reads.
      std::lock_guard lock(mu_);
      // An excluded id is logged by the first four characters of its hex form; a zero hash stands
      // for no exclusion and adds nothing.
      calls_.push_back(fmt::format("{} {}{}", what, b ? b->str() : "nil", ex.IsZero() ? "" : " " + ex.Hex().substr(0, 4)));
      n = calls_.size();
    }
    if (gated) {
      (void)entered.TrySend({});
      // A closed gate means go on. Any other error, such as a cancelled context, ends the read
      // without an answer.
      if (auto r = gate.Recv(ctx); !r && !rt::Is(r.error(), rt::ErrClosed)) return r.error();
    }
    if (err) return err;
    ConsensusDataTransactionData d;
    d.TxId = Id(static_cast<uint8_t>(n));
    return d;
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// The clock, provider and logger are declared before the cache because its initializer uses them.
class CacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  testsupport::CaptureLogger log_;
  std::shared_ptr<ZelkorContractsCache> cache_ =
      NewZelkorContractsCache(provider_, log_.Logger(), {.TTL = 15min, .CleanupInterval = 60s, .Clock = clock_});
  rt::Context bg_ = rt::Context::Background();
};

struct Step {
  std::string op;  // preload, preload-finalized, read, read-finalized, read-excluding, advance
  // An empty value stands for a missing block number; the advance step ignores it.
  std::optional<uint64_t> block = 7;
  uint8_t exclude = 0;
  // Zero means the id is not checked, which is free for that use because the provider's ids start
  // at 1.
  uint8_t want = 0;     // the first byte of the id read
  std::string log{};    // a line this step adds
  std::string error{};  // the step's error
};

// Runs scripted steps one after another on a single thread. The ids show which fetch each answer
// came from, and the provider's call list shows which steps were served without one.
TEST_F(CacheTest, Sequences) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> calls;
  };
  // A typed empty value, so the step lists below can pass it as the block.
  const std::optional<uint64_t> none;
  // In the second case the preload fetches id 1, block 8 misses and gets 2, finalized 7 misses and
  // gets 3, and the last read still finds 1. In the missing block case the first two steps fail
  // before they reach the provider, so the excluding read is its first call and gets id 1.
  std::vector<Case> cases = {
      {"a preloaded answer is handed out once",
       {{"preload", 7, 0, 0, "cache preloaded"},
        {"read", 7, 0, 1, "cache hit (accepted)"},
        {"read", 7, 0, 2, "cache miss (accepted)"}},
       {"accepted 7", "accepted 7"}},
      {"another block or the other status never sees the entry",
       {{"preload", 7},
        {"read", 8, 0, 2, "cache miss (accepted)"},
        {"read-finalized", 7, 0, 3, "cache miss (finalized)"},
        {"read", 7, 0, 1, "cache hit (accepted)"}},
       {"accepted 7", "accepted 8", "finalized 7"}},
      {"an excluding read of the excluded entry leaves it in place",
       {{"preload", 7}, {"read-excluding", 7, 1, 2}, {"read", 7, 0, 1, "cache hit (accepted)"}},
       {"accepted 7", "accepted excluding 7 " + Id(1).Hex().substr(0, 4)}},
      {"an excluding read of another transaction takes the entry",
       {{"preload", 7}, {"read-excluding", 7, 9, 1, "cache hit (excluded peek)"}, {"read", 7, 0, 2}},
       {"accepted 7", "accepted 7"}},
      {"an expired entry is not returned",
       {{"preload", 7}, {"advance"}, {"read", 7, 0, 2, "cache miss (accepted)"}},
       {"accepted 7", "accepted 7"}},
      {"finalized preloads serve finalized reads",
       {{"preload-finalized", 7, 0, 0, "preloading finalized transaction"},
        {"read-finalized", 7, 0, 1, "cache hit (finalized)"},
        {"read", 7, 0, 2}},
       {"finalized 7", "accepted 7"}},
      {"a missing block number makes no key",
       {{"read", none, 0, 0, "", "building cache key: blockNumber cannot be nil"},
        {"preload", none, 0, 0, "", "building cache key: blockNumber cannot be nil"},
        {"read-excluding", none, 3, 1}},
       {"accepted excluding nil " + Id(3).Hex().substr(0, 4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider restarts the ids at 1 and a new cache starts empty. The clock is shared and
    // keeps its advances, which does no harm because expiry is relative to the time of storing.
    provider_ = std::make_shared<FakeProvider>();
    cache_ = NewZelkorContractsCache(provider_, log_.Logger(), {.TTL = 15min, .CleanupInterval = 60s, .Clock = clock_});
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.op);
      // Cleared at every step, so the count below covers this step alone.
      log_.Clear();
      BlockNumber block;
      if (s.block) block = eth::U256{*s.block};
      // Starts as a success, so a preload or an advance that reports no error passes the common
      // check below.
      rt::Result<ConsensusDataTransactionData> got = ConsensusDataTransactionData{};
      if (s.op == "preload") {
        if (auto err = cache_->PreloadAccepted(bg_, Recipient(), block)) got = err;
      } else if (s.op == "preload-finalized") {
        if (auto err = cache_->PreloadFinalized(bg_, Recipient(), block)) got = err;
      } else if (s.op == "read") {
        got = cache_->GetLatestAcceptedTransactionWithEffect(bg_, Recipient(), block);
      } else if (s.op == "read-finalized") {
        got = cache_->GetLatestFinalizedTransactionWithEffect(bg_, Recipient(), block);
      } else if (s.op == "read-excluding") {
        got = cache_->GetLatestAcceptedTransactionWithEffectExcluding(bg_, Recipient(), block, Id(s.exclude));
      } else if (s.op == "advance") {
        // One second past the time to live, because at exactly 15 minutes the entry would still be
        // handed out.
        clock_->Advance(15min + 1s);
      }
      if (!s.error.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), s.error);
        continue;
      }
      ASSERT_TRUE(got) << got.error().Message();
      if (s.want) {
        EXPECT_EQ(got->TxId, Id(s.want));
      }
      if (!s.log.empty()) {
        EXPECT_EQ(log_.Count(s.log), 1u);
      }
    }
    EXPECT_EQ(provider_->Calls(), c.calls);
  }
}

// Holds a preload inside the provider while a read of the same key arrives, then lets it finish:
// one fetch has to serve both.
TEST_F(CacheTest, ReadWaitsForThePreloadUnderWay) {
  provider_->gated = true;
  auto g = threads::NewGroup(bg_);
  g.Go([&](const rt::Context& ctx) { return cache_->PreloadAccepted(ctx, Recipient(), eth::U256{7}); });
  // Once this arrives the preload has registered its flight, so the read started next cannot miss
  // it.
  ASSERT_TRUE(provider_->entered.Recv(bg_));
  // Starts as an error, so the check after the wait fails unless the read really ran.
  rt::Result<ConsensusDataTransactionData> read = rt::New("not read");
  g.Go([&](const rt::Context& ctx) {
    read = cache_->GetLatestAcceptedTransactionWithEffect(ctx, Recipient(), eth::U256{7});
    return rt::Error{};
  });
  // A second preload of the key returns at once without a fetch of its own.
  EXPECT_FALSE(cache_->PreloadAccepted(bg_, Recipient(), eth::U256{7}));
  // Bounded by real time, because the fake clock does not move here. The gate may open only once
  // the read is waiting, or the read could find a stored entry instead of the flight.
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (cache_->WaitingReads() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(cache_->WaitingReads(), 1u);
  provider_->gate.Close();
  // Joins both threads, which makes it sound to look at the variable the read wrote.
  ASSERT_FALSE(g.Wait());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->TxId, Id(1));
  EXPECT_EQ(log_.Count("consumed in-flight preload (accepted)"), 1u);
  // The answer was stored as well: the next read is a hit.
  auto again = cache_->GetLatestAcceptedTransactionWithEffect(bg_, Recipient(), eth::U256{7});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->TxId, Id(1));
  EXPECT_EQ(log_.Count("cache hit (accepted)"), 1u);
  // One call in total: the waiting read, the duplicate preload and the repeated read made none of
  // their own.
  EXPECT_EQ(provider_->Calls(), std::vector<std::string>{"accepted 7"});
}

// The read must report the preload's own error text, without trying the provider for itself.
TEST_F(CacheTest, WaitersOfAFailedPreloadGetItsError) {
  provider_->gated = true;
  provider_->err = rt::New("chain down");
  auto g = threads::NewGroup(bg_);
  rt::Error preloadErr;
  g.Go([&](const rt::Context& ctx) {
    preloadErr = cache_->PreloadAccepted(ctx, Recipient(), eth::U256{7});
    return rt::Error{};
  });
  ASSERT_TRUE(provider_->entered.Recv(bg_));
  // Starts as a success, so the failure checked below can only come from the read.
  rt::Result<ConsensusDataTransactionData> read = ConsensusDataTransactionData{};
  g.Go([&](const rt::Context& ctx) {
    read = cache_->GetLatestAcceptedTransactionWithEffect(ctx, Recipient(), eth::U256{7});
    return rt::Error{};
  });
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (cache_->WaitingReads() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  provider_->gate.Close();
  ASSERT_FALSE(g.Wait());
  EXPECT_EQ(preloadErr.Message(), "chain down");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "chain down");
  // Nothing was stored: the next read asks the provider again.
  provider_->err = {};
  auto again = cache_->GetLatestAcceptedTransactionWithEffect(bg_, Recipient(), eth::U256{7});
  ASSERT_TRUE(again);
  // The failed preload was call 1, so id 2 proves a fresh fetch.
  EXPECT_EQ(again->TxId, Id(2));
}

// A reader may give up while the preload it waits for goes on.
TEST_F(CacheTest, CancelledWaitReturnsTheContextError) {
  provider_->gated = true;
  auto g = threads::NewGroup(bg_);
  g.Go([&](const rt::Context& ctx) { return cache_->PreloadAccepted(ctx, Recipient(), eth::U256{7}); });
  ASSERT_TRUE(provider_->entered.Recv(bg_));
  auto [ctx, cancel] = rt::WithCancel(bg_);
  rt::Result<ConsensusDataTransactionData> read = ConsensusDataTransactionData{};
  // The read uses its own cancellable context and ignores the group's, so cancelling it leaves the
  // preload running.
  g.Go([&, c = ctx](const rt::Context&) {
    read = cache_->GetLatestAcceptedTransactionWithEffect(c, Recipient(), eth::U256{7});
    return rt::Error{};
  });
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (cache_->WaitingReads() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  // The gate is still closed, so only the cancellation can end the wait. The loop below confirms
  // that the read has left before the preload is released.
  cancel();
  while (cache_->WaitingReads() != 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  provider_->gate.Close();
  // The group reports no error: the preload succeeds, and the read's error is kept in the variable
  // instead of being returned.
  ASSERT_FALSE(g.Wait());
  ASSERT_FALSE(read);
  EXPECT_TRUE(rt::Is(read.error(), rt::ErrCanceled)) << read.error().Message();
}

// The sweeper is the owner's worker: it outlives the context of the preload that stored the
// entry and deletes the entry once its time to live has passed.
TEST_F(CacheTest, SweeperDeletesExpiredEntriesAfterThePreloadContextEnded) {
  auto lc = lifecycle::NewServiceProvider(log_.Logger());
  lc->Add(cache_);
  auto [runCtx, stop] = rt::WithCancel(bg_);
  auto group = threads::NewGroup(runCtx);
  ASSERT_FALSE(lc->Start(runCtx, group));
  {
    // This context is separate from the one the sweeper runs under, and it is cancelled as soon as
    // the entry is stored.
    auto [preloadCtx, cancelPreload] = rt::WithCancel(bg_);
    ASSERT_FALSE(cache_->PreloadAccepted(preloadCtx, Recipient(), eth::U256{7}));
    cancelPreload();
  }
  // The sweeper must be asleep on the fake clock before time moves, or its interval would start
  // from the later time and the sweep would not come.
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  clock_->Advance(60s);  // a sweep before the time to live: the entry stays
  // The sweeper being asleep again means its sweep at 60 s is over, so the zero count below is a
  // real result and not an early look.
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  EXPECT_EQ(log_.Count("cache entry expired"), 0u);
  // The clock now stands at 16 minutes and the entry expired at 15, so the sweep that wakes here
  // deletes it.
  clock_->Advance(15min);
  EXPECT_TRUE(log_.Await("cache entry expired", 10s));
  // Waits until that sweep has finished before stopping the worker.
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  stop();
  // Stopping is no failure: the sweeper returns no error when its context ends.
  EXPECT_FALSE(group.Wait());
  EXPECT_FALSE(lc->Close());
  // The entry is gone: a read asks the provider.
  auto got = cache_->GetLatestAcceptedTransactionWithEffect(bg_, Recipient(), eth::U256{7});
  ASSERT_TRUE(got);
  // The preload was call 1; id 2 shows that the entry was not served.
  EXPECT_EQ(got->TxId, Id(2));
}

// Covers the plain map underneath: deleting an absent key reports ErrKeyNotFound, and a second Set
// replaces the value, so 2 is read and one Delete leaves nothing.
TEST(InMemoryCacheTest, DeleteOfAnAbsentKeyAndReplacingSet) {
  InMemoryCache<std::string, int> c("transactions");
  EXPECT_TRUE(rt::Is(c.Delete("a"), ErrKeyNotFound));
  c.Set("a", 1);
  c.Set("a", 2);
  EXPECT_EQ(c.Get("a"), 2);
  EXPECT_FALSE(c.Delete("a"));
  EXPECT_EQ(c.Get("a"), std::nullopt);
}

}  // namespace
}  // namespace tw::cache
