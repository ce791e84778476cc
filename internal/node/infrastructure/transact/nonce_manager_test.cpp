/*
 * Drives NonceManager against a scripted chain whose two nonce counts and failures each test sets
 * directly. The cases follow a nonce from the first chain lookup through reservation, settling,
 * return and resynchronisation. They check which numbers come out next as well as the pending and
 * dropped counts, since a misplaced nonce often shows only at a later reservation.
 */
#include "internal/node/infrastructure/transact/nonce_manager.hpp"

#include <gtest/gtest.h>

namespace tw::transact {
namespace {

const rt::Sentinel ErrDown{"chain down"};

// Answers what the test scripts and records which account it was asked about.
class FakeNonces : public NonceClient {
 public:
  // Tests change these between calls to move the chain forward or make one query fail on its own.
  uint64_t latest = 0, pool = 0;
  bool failLatest = false, failPool = false;
  eth::Address asked;
  int calls = 0;
  rt::Result<uint64_t> NonceAt(const rt::Context&, const eth::Address& a) override {
    asked = a;
    ++calls;
    if (failLatest) return rt::Error(ErrDown);
    return latest;
  }
  rt::Result<uint64_t> PendingNonceAt(const rt::Context&, const eth::Address& a) override {
    asked = a;
    ++calls;
    if (failPool) return rt::Error(ErrDown);
    return pool;
  }
};

// A nonzero b gives a nonzero address, which the manager takes as already known.
eth::Address Account(uint8_t b) {
  eth::Address a;
  a.bytes.fill(b);
  return a;
}

// A failed reservation is recorded as the largest uint64_t, so the result keeps its length and the
// comparison fails visibly.
std::vector<uint64_t> Reserve(NonceManager& m, int n) {
  std::vector<uint64_t> out;
  for (int i = 0; i < n; ++i) {
    auto r = m.ReserveNonce(rt::Context::Background());
    EXPECT_TRUE(r) << r.error().Message();
    out.push_back(r ? *r : ~0ull);
  }
  return out;
}

TEST(NonceManagerTest, FirstReservationLearnsTheChain) {
  struct Case {
    std::string name;
    uint64_t latest, pool;
    std::vector<uint64_t> want;
    // Counted after one reservation: latest 5 and pool 8 free 5, 6 and 7, and taking 5 leaves two.
    // A pool of 262 is 257 ahead, one past the limit, so counting starts at 5 with nothing free.
    size_t droppedAfterFirst;
  };
  std::vector<Case> cases = {
      {"pool ahead: pooled nonces are sent again", 5, 8, {5, 6, 7, 8, 9}, 2},
      {"gap over 256 is ignored", 5, 262, {5, 6, 7}, 0},
      {"pool equal to latest", 4, 4, {4, 5}, 0},
  };
  for (const auto& c : cases) {
    FakeNonces chain;
    chain.latest = c.latest;
    chain.pool = c.pool;
    NonceManager m(chain, Account(1));
    auto first = m.ReserveNonce(rt::Context::Background());
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(m.DroppedCount(), c.droppedAfterFirst) << c.name;
    auto rest = Reserve(m, static_cast<int>(c.want.size()) - 1);
    rest.insert(rest.begin(), *first);
    EXPECT_EQ(rest, c.want) << c.name;
  }
}

TEST(NonceManagerTest, InitialisationErrorsChangeNothing) {
  FakeNonces chain;
  // The latest query succeeds here and the pending one fails, which shows that a half-finished
  // lookup isn't kept.
  chain.failPool = true;
  NonceManager m(chain, Account(1));
  auto r = m.ReserveNonce(rt::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fetch pending nonce: chain down");
  chain.failPool = false;
  chain.failLatest = true;
  r = m.ReserveNonce(rt::Context::Background());
  EXPECT_EQ(r.error().Message(), "fetch latest nonce: chain down");
  chain.failLatest = false;
  chain.latest = chain.pool = 3;
  EXPECT_EQ(Reserve(m, 1), std::vector<uint64_t>{3}) << "the next reservation tries again";
}

TEST(NonceManagerTest, ReleaseGivesNoncesBack) {
  FakeNonces chain;
  chain.latest = chain.pool = 10;
  NonceManager m(chain, Account(1));
  EXPECT_EQ(Reserve(m, 1), std::vector<uint64_t>{10});
  // 10 is the newest nonce and nothing else is pending, so the counter steps from 11 back to 10
  // and the free list stays empty.
  m.ReleaseNonce(10);
  EXPECT_EQ(m.Reserved(), 10u);
  EXPECT_EQ(m.DroppedCount(), 0u);

  EXPECT_EQ(Reserve(m, 2), (std::vector<uint64_t>{10, 11}));
  // 11 is still pending, so 10 goes to the free list and the counter stays at 12. The next two
  // reservations therefore give 10, then 12.
  m.ReleaseNonce(10);
  m.ReleaseNonce(10);
  EXPECT_EQ(m.DroppedCount(), 1u) << "released twice, held once";
  EXPECT_EQ(Reserve(m, 2), (std::vector<uint64_t>{10, 12}));
}

TEST(NonceManagerTest, SettlingNonces) {
  FakeNonces chain;
  chain.latest = chain.pool = 0;
  NonceManager m(chain, Account(1));
  Reserve(m, 4);  // 0..3
  m.ConfirmNonce(0);
  m.RevertNonce(1);
  m.DropNonce(2);
  m.DropNonce(2);
  // Only 3 is still pending: 0 and 1 were settled, and 2 was dropped twice but is listed once.
  EXPECT_EQ(m.PendingCount(), 1u);
  EXPECT_EQ(m.DroppedCount(), 1u);
  // Claiming 2 directly moves it from the free list back to pending, beside 3.
  m.MarkPending(2);
  EXPECT_EQ(m.DroppedCount(), 0u);
  EXPECT_EQ(m.PendingCount(), 2u);
}

TEST(NonceManagerTest, SyncNeverLowersAndKeepsFreeNoncesAboveTheChain) {
  FakeNonces chain;
  chain.latest = chain.pool = 12;
  NonceManager m(chain, Account(1));
  Reserve(m, 8);  // 12..19
  m.DropNonce(12);
  m.DropNonce(17);
  // The chain is now past 12 but not 17, so the sync discards 12 and keeps 17. The counter stays
  // at 20, above the chain's 15.
  chain.pool = 15;
  ASSERT_FALSE(m.SyncNonce(rt::Context::Background()));
  EXPECT_EQ(m.Reserved(), 20u);
  EXPECT_EQ(Reserve(m, 2), (std::vector<uint64_t>{17, 20}));
  // Now the chain is ahead of the counter, which jumps from 21 to 30.
  chain.pool = 30;
  ASSERT_FALSE(m.SyncNonce(rt::Context::Background()));
  EXPECT_EQ(m.Reserved(), 30u);
  chain.failPool = true;
  auto err = m.SyncNonce(rt::Context::Background());
  EXPECT_EQ(err.Message(), "sync nonce from chain: chain down");
  EXPECT_EQ(m.Reserved(), 30u);
}

TEST(NonceManagerTest, ConsumeIfStale) {
  FakeNonces chain;
  chain.latest = chain.pool = 7;
  NonceManager m(chain, Account(1));
  Reserve(m, 1);  // 7
  // A chain count of 7 means 7 is the next nonce to use, so it isn't stale until the count reaches
  // 8.
  EXPECT_FALSE(m.ConsumeIfStale(rt::Context::Background(), 7));
  EXPECT_EQ(m.PendingCount(), 1u);
  chain.pool = 8;
  EXPECT_TRUE(m.ConsumeIfStale(rt::Context::Background(), 7));
  EXPECT_EQ(m.PendingCount(), 0u);
  chain.failPool = true;
  // Nonce 1 is below the scripted count of 8, so only the failed query can make this false.
  EXPECT_FALSE(m.ConsumeIfStale(rt::Context::Background(), 1)) << "a chain error is not stale";
}

TEST(NonceManagerTest, ZeroAddressAdoptsTheFirstSender) {
  FakeNonces chain;
  NonceManager m(chain, eth::Address{});
  ASSERT_TRUE(m.PrepareNonce(rt::Context::Background(), Account(7)));
  EXPECT_EQ(m.Address(), Account(7));
  // The adopted account must be in place before the first lookup, or the chain would be asked
  // about the zero address.
  EXPECT_EQ(chain.asked, Account(7));
  ASSERT_TRUE(m.PrepareNonce(rt::Context::Background(), Account(8)));
  EXPECT_EQ(m.Address(), Account(7)) << "fixed once initialised";
}

}  // namespace
}  // namespace tw::transact
