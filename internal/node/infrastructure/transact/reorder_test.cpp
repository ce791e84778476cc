#include <gtest/gtest.h>

#include "internal/node/infrastructure/transact/fake_chain_test.hpp"

namespace tw::transact {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::Opts;

class ReorderTest : public ::testing::Test {
 protected:
  ReorderTest() {
    h.manager->WithPriorityReordering();
    h.chain.latest = h.chain.pool = 5;
  }
  // Sends call callId with the given time left before its deadline.
  eth::Transaction Send(uint8_t callId, std::chrono::seconds left, int64_t cap = 1000) {
    auto ctx = WithPriorityDeadline(h.ctx, h.clock->Now() + left);
    auto opts = Opts(cap);
    auto tx = h.manager->Submit(ctx, opts, testing::Call(h.chain, callId));
    EXPECT_TRUE(tx) << tx.error().Message();
    return tx ? *tx : eth::Transaction{};
  }
  TrackedPtr Entry(const eth::Transaction& tx) {
    for (const auto& e : h.manager->Tracked()) {
      if (e->OriginalHash() == eth::TransactionHash(tx)) return e;
    }
    return nullptr;
  }
  // The call each pooled nonce would mine, and every call mined at most once.
  std::map<uint64_t, uint8_t> Minable() {
    std::map<uint64_t, uint8_t> out;
    std::map<uint8_t, int> perCall;
    for (const auto& [nonce, tx] : h.chain.Pool()) {
      out[nonce] = tx.data.at(0);
      EXPECT_EQ(++perCall[tx.data.at(0)], 1) << "call " << int(tx.data.at(0)) << " minable twice";
    }
    return out;
  }
  std::vector<uint64_t> SentNonces() {
    std::vector<uint64_t> out;
    for (const auto& tx : h.chain.Sent()) out.push_back(tx.nonce);
    return out;
  }

  Harness h;
};

TEST_F(ReorderTest, UrgentTransactionMovesAhead) {
  const auto a = Send(1, 200s);
  const auto b = Send(2, 20s);
  EXPECT_EQ(Minable(), (std::map<uint64_t, uint8_t>{{5, 2}, {6, 1}}));
  EXPECT_EQ(Entry(b)->Nonce(), 5u);
  EXPECT_EQ(Entry(a)->Nonce(), 6u);
  const auto pool = h.chain.Pool();
  EXPECT_GE(pool.at(5).gasFeeCap, 1150);  // 115 % of the displaced transaction at least
  EXPECT_EQ(pool.at(5).gasFeeCap, 9680);  // escalated for 20 s left
  EXPECT_EQ(pool.at(5).gasTipCap, 0);

  // Both calls are mined exactly once, and WaitConfirmation finds them by their first hashes.
  for (const auto& [nonce, tx] : pool) h.chain.Mine(eth::TransactionHash(tx));
  h.manager->RefreshStatus(h.ctx);
  for (const auto& tx : {a, b}) {
    auto [receipt, err] = h.manager->WaitConfirmation(h.ctx, tx);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(receipt);
  }
  EXPECT_EQ(h.manager->Nonces().PendingCount(), 0u);
}

TEST_F(ReorderTest, NothingMovesBelowTheUrgencyThresholdOrWhenOff) {
  Send(1, 200s);
  Send(2, 170s);  // inverted, but urgency about 0.45
  EXPECT_EQ(SentNonces(), (std::vector<uint64_t>{5, 6}));

  Harness off;
  off.chain.latest = off.chain.pool = 5;
  auto early = WithPriorityDeadline(off.ctx, off.clock->Now() + 200s);
  auto late = WithPriorityDeadline(off.ctx, off.clock->Now() + 5s);
  auto o1 = Opts(), o2 = Opts();
  ASSERT_TRUE(off.manager->Submit(early, o1, testing::Call(off.chain, 1)));
  ASSERT_TRUE(off.manager->Submit(late, o2, testing::Call(off.chain, 2)));
  EXPECT_EQ(off.chain.Sent().size(), 2u);
}

// Nonces 5 and 7 are tracked while a concurrent submission holds 6: the two trade places and
// nothing is sent at 6 (renumbering to 5 and 6 would take the other send's nonce and leave the
// call at 7 minable twice).
TEST_F(ReorderTest, NeverTakesANonceHeldByAConcurrentSubmit) {
  Send(1, 200s);
  auto held = h.manager->Nonces().ReserveNonce(h.ctx);
  ASSERT_TRUE(held);
  ASSERT_EQ(*held, 6u);
  Send(3, 20s);
  EXPECT_EQ(Minable(), (std::map<uint64_t, uint8_t>{{5, 3}, {7, 1}}));
  for (auto n : SentNonces()) EXPECT_NE(n, 6u);
}

TEST_F(ReorderTest, KeepsTheRecordedFeeFloorOfEachNonce) {
  // An earlier send at nonce 5 handed the chain a cap of 50000.
  h.chain.sendErrors = {rt::New("boom")};
  auto first = Opts(50000);
  ASSERT_FALSE(h.manager->Submit(h.ctx, first, testing::Call(h.chain, 9)));
  Send(1, 200s);
  Send(2, 20s);
  EXPECT_EQ(Minable(), (std::map<uint64_t, uint8_t>{{5, 2}, {6, 1}}));
  EXPECT_GE(h.chain.Pool().at(5).gasFeeCap, 57500);
  EXPECT_GE(*h.manager->SubmittedGasFeeCap(5), eth::BigInt(57500));
  EXPECT_EQ(*h.manager->SubmittedGasFeeCap(6), eth::BigInt(h.chain.Pool().at(6).gasFeeCap));
}

// The entry moving onto a nonce another entry left earlier in the pass still outbids the
// transaction that entry left in the pool there.
TEST_F(ReorderTest, SeesNoncesMovedEarlierInThePass) {
  Send(1, 200s);
  Send(2, 250s, 20000);
  Send(3, 20s);  // C -> 5, A -> 6, B -> 7
  EXPECT_EQ(Minable(), (std::map<uint64_t, uint8_t>{{5, 3}, {6, 1}, {7, 2}}));
  EXPECT_GE(h.chain.Pool().at(6).gasFeeCap, 23000);  // beats B's 20000 left at 6
}

TEST_F(ReorderTest, FailedMoveIsRepairedSoNoCallIsMinableTwice) {
  Send(1, 200s);
  Send(2, 250s);
  h.chain.sendHook = [](const eth::Transaction& tx) {
    return tx.data.at(0) == 2 && tx.nonce == 7 ? rt::New("boom") : rt::Error{};
  };
  Send(3, 20s);  // C -> 5 succeeds, B -> 7 fails: A takes 7 instead, B stays at 6
  EXPECT_EQ(Minable(), (std::map<uint64_t, uint8_t>{{5, 3}, {6, 2}, {7, 1}}));
  for (const auto& e : h.manager->Tracked()) {
    EXPECT_EQ(h.chain.Pool().at(e->Nonce()).data.at(0), e->Tx().data.at(0));
  }
}

TEST_F(ReorderTest, OldTransactionMinedMeanwhileStopsTheMove) {
  const auto a = Send(1, 200s);
  h.chain.sendHook = [&](const eth::Transaction& tx) {
    if (tx.data.at(0) == 2) h.chain.Mine(eth::TransactionHash(a));
    return rt::Error{};
  };
  Send(2, 20s);
  EXPECT_EQ(SentNonces(), (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(Entry(a)->Nonce(), 5u);
}

TEST_F(ReorderTest, ReceiptForTheOldHashSettlesTheEntry) {
  const auto a = Send(1, 200s);
  Send(2, 20s);
  auto entry = Entry(a);
  ASSERT_EQ(entry->Nonce(), 6u);
  h.chain.Mine(eth::TransactionHash(a));  // mined before the move reached the chain
  h.manager->RefreshStatus(h.ctx);
  EXPECT_EQ(entry->Status(), TxConfirmed);
  EXPECT_TRUE(entry->Done().Closed());
}

}  // namespace
}  // namespace tw::transact
