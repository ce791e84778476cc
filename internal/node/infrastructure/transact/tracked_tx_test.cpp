/*
 * Checks the urgency curve, the limits and state changes of a tracked transaction, and the
 * priority values kept in a context. A fake clock moves only when a test advances it, so times and
 * deadlines can be compared exactly.
 */
#include "internal/node/infrastructure/transact/tracked_tx.hpp"

#include <gtest/gtest.h>

#include "internal/node/infrastructure/transact/fake_chain_test.hpp"

namespace tw::transact {
namespace {

using namespace std::chrono_literals;

TEST(UrgencyTest, ScoreForTimeLeft) {
  struct Case {
    std::chrono::nanoseconds remaining;
    double want;
  };
  // Covers both flat ends, both corners and the slope between them: 20 s left is 10 s past the
  // lower corner, hence 1 - 10/290.
  for (const auto& c : std::vector<Case>{{-5s, 1.0}, {10s, 1.0}, {155s, 0.5}, {20s, 1 - 10.0 / 290}, {299s, 1 - 289.0 / 290},
                                         {300s, 0.0}, {400s, 0.0}}) {
    EXPECT_NEAR(UrgencyScoreFor(c.remaining), c.want, 1e-12) << std::chrono::duration<double>(c.remaining).count();
  }
}

class TrackedTxTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  // Tests vary the fee cap under one nonce to get replacements with a different hash.
  eth::Transaction Tx(uint64_t nonce, uint64_t cap = 100) {
    eth::Transaction tx;
    tx.nonce = nonce;
    tx.gasFeeCap = cap;
    return tx;
  }
};

TEST_F(TrackedTxTest, DeadlineAndUrgency) {
  TrackedTx none(clock, Tx(1));
  EXPECT_EQ(none.TimeRemaining(), 300s);
  EXPECT_EQ(none.UrgencyScore(), 0.0);

  // The deadline is 5 s ahead and the clock then moves 20 s, which leaves -15 s; the time left is
  // not clamped at zero.
  TrackedTx passed(clock, Tx(1), {.deadline = clock->Now() + 5s});
  clock->Advance(20s);
  EXPECT_EQ(passed.TimeRemaining(), -15s);
  EXPECT_EQ(passed.UrgencyScore(), 1.0);
}

// Each round first marks the transaction pending and stuck, so the checks after ReplaceTx prove
// that both marks were reset. The publish count starts at 1 for the first send and reaches 4.
TEST_F(TrackedTxTest, ReplacementsAreBoundedToThree) {
  TrackedTx t(clock, Tx(4, 100));
  const auto first = t.OriginalHash();
  for (int i = 1; i <= 3; ++i) {
    t.MarkPending();
    t.SetStatus(TxStuck);
    clock->Advance(1s);
    ASSERT_TRUE(t.ReplaceTx(Tx(4, 100 + i))) << i;
    EXPECT_EQ(t.Status(), TxSubmitted);
    EXPECT_FALSE(t.EverPending());
    EXPECT_EQ(t.SubmittedAt(), clock->Now());
    EXPECT_EQ(t.SuccessfulPublishCount(), 1 + i);
  }
  EXPECT_FALSE(t.CanReplace());
  EXPECT_FALSE(t.ReplaceTx(Tx(4, 200)));
  // The refused fourth call left the third replacement in place, with its cap of 100 + 3.
  EXPECT_EQ(t.Tx().gasFeeCap, 103);
  EXPECT_EQ(t.OriginalHash(), first);
  EXPECT_NE(t.CurrentHash(), first);
}

TEST_F(TrackedTxTest, RPCFailuresCountFromFiveInARow) {
  TrackedTx t(clock, Tx(1));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(t.IncrementRPCFailures());
  // Eight failures happen before the first true, but the reset splits them into two runs of four.
  t.ResetRPCFailures();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(t.IncrementRPCFailures());
  EXPECT_TRUE(t.IncrementRPCFailures());
  EXPECT_TRUE(t.IncrementRPCFailures());
}

TEST_F(TrackedTxTest, StatusesAndPredicates) {
  // The method is there just to make CanResubmit true; no assertion here calls it.
  TrackedTx t(clock, Tx(1), {.method = [](const rt::Context&, eth::TransactOpts&) -> rt::Result<eth::Transaction> { return rt::New("unused"); },
                             .authTemplate = testing::Opts(),
                             .priorityClass = PriorityCritical});
  EXPECT_TRUE(t.IsCritical());
  EXPECT_TRUE(t.CanResubmit());
  // Three reorder attempts use up the limit, although method and template are still set.
  for (int i = 0; i < 3; ++i) t.IncrementReorderAttempts();
  EXPECT_FALSE(t.CanResubmit());
  for (TxStatus s : {TxSubmitted, TxStuck}) {
    t.SetStatus(s);
    EXPECT_TRUE(t.IsActive()) << s;
  }
  for (TxStatus s : {TxConfirmed, TxReverted, TxDropped, TxRejected}) {
    t.SetStatus(s);
    EXPECT_TRUE(t.IsTerminal()) << s;
  }
  EXPECT_TRUE(t.CloseDone());
  EXPECT_FALSE(t.CloseDone());
  EXPECT_TRUE(t.Done().Closed());
  // With default options there is neither a method nor a template, so resubmission is ruled out
  // from the start.
  EXPECT_FALSE(TrackedTx(clock, Tx(1)).CanResubmit());
}

TEST(PriorityContextTest, ClassAndDeadline) {
  rt::FakeClock clock;
  auto ctx = rt::Context::Background();
  EXPECT_EQ(PriorityClassFromContext(ctx), std::make_pair(PriorityBackground, false));
  EXPECT_EQ(PriorityClassFromContext(WithPriorityClass(ctx, PriorityCritical)), std::make_pair(PriorityCritical, true));
  // The context holds no deadline here, so the 300 s default is added to the current time.
  EXPECT_EQ(ExtractDeadline(ctx, clock), clock.Now() + 300s);
  const auto at = clock.Now() + 42s;
  EXPECT_EQ(ExtractDeadline(WithPriorityDeadline(ctx, at), clock), at);
}

}  // namespace
}  // namespace tw::transact
