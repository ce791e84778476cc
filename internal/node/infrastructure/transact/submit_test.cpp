/*
 * Runs Submit against a fake chain with a scripted list of answers and a clock the tests move by
 * hand. The checks cover what was sent, what the manager still tracks and what became of the
 * nonce. A harness starts at nonce 0 with no recorded caps, so tests that need a floor or a reused
 * nonce first make a send that fails or drop the nonce themselves. The last two tests cover
 * admission control, where the order of waiting and advancing the clock matters.
 */
#include <gtest/gtest.h>

#include "internal/node/infrastructure/transact/classifiers.hpp"
#include "internal/node/infrastructure/transact/fake_chain_test.hpp"

namespace tw::transact {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::Opts;
using testing::Rpc;

// Pow2(256) needs 257 bits, which makes it the smallest value over the 256-bit limit.
eth::BigInt Pow2(unsigned n) { return eth::BigInt(1) << n; }

// What one send leaves behind.
struct Outcome {
  bool ok;
  std::string errText;  // part of the error text when it failed
  // Entries the manager follows after the send; a failed send must leave none.
  size_t tracked;
  uint64_t reserved;       // the nonce manager's next fresh nonce
  size_t pendingNonces;    // nonces still reserved
  size_t droppedNonces;    // reusable nonces
  // The cap on record for nonce 0 as decimal text, or nothing when the nonce has no floor.
  std::optional<std::string> recordedCap;
  size_t stuckNonces;
};

// One row for each kind of answer, with the full state afterwards, so that a nonce leaked or freed
// wrongly shows up even when the returned error is right.
TEST(SubmitTest, OutcomeOfEachChainAnswer) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> script;
    eth::TransactOpts opts;
    Outcome want;
  };
  const std::string hash64(64, 'b');
  std::vector<Case> cases = {
      {"accepted: tracked, nonce in use", [](Harness&) {}, Opts(), {true, "", 1, 1, 1, 0, "1000", 0}},
      {"nonce reservation fails", [](Harness& h) { h.chain.failNonces = true; }, Opts(),
       {false, "prepare nonce: fetch latest nonce", 0, 0, 0, 0, std::nullopt, 0}},
      {"fee cap above 256 bits: released before signing", [](Harness&) {}, Opts(Pow2(256)),
       {false, "GasFeeCap bitLen=257 exceeds 256", 0, 0, 0, 0, std::nullopt, 0}},
      {"nonce too low: consumed and resynchronised",
       [](Harness& h) {
         // The chain's next nonce is 4, so after consuming nonce 0 and syncing, the manager must
         // continue at 4 rather than 1.
         h.chain.pool = 4;
         h.chain.sendErrors = {rt::New("nonce too low: next nonce 4")};
       },
       Opts(), {false, "nonce too low", 0, 4, 0, 0, std::nullopt, 0}},
      {"nonce inconsistent (-32603 with the word nonce)",
       [](Harness& h) {
         h.chain.pool = 2;
         h.chain.sendErrors = {Rpc(-32603, "invalid nonce")};
       },
       Opts(), {false, "invalid nonce", 0, 2, 0, 0, std::nullopt, 0}},
      {"replacement underpriced, the bump is accepted",
       [](Harness& h) { h.chain.sendErrors = {rt::New("replacement transaction underpriced")}; }, Opts(),
       {true, "", 1, 1, 1, 0, "1150", 0}},
      {"replacement underpriced through all bumps: released, stuck count 1",
       [](Harness& h) {
         // Six errors cover the first send and all five bumps. The cap goes 1000, 1150, 1322,
         // 1520, 1748, 2010, rounded down at each step, and the last one stays on record.
         for (int i = 0; i < 6; ++i) h.chain.sendErrors.push_back(rt::New("replacement transaction underpriced"));
       },
       Opts(), {false, "replacement transaction underpriced", 0, 0, 0, 0, "2010", 1}},
      {"execution revert with the nonce already used on chain",
       [](Harness& h) {
         // With nonce 0 already used on chain, the revert consumes it and the next fresh nonce is
         // 1. The following row has the same error without this and gets nonce 0 back.
         h.chain.pool = 1;
         h.chain.sendErrors = {Rpc(3, "execution reverted")};
       },
       Opts(), {false, "execution reverted", 0, 1, 0, 0, "1000", 0}},
      {"execution revert otherwise: released", [](Harness& h) { h.chain.sendErrors = {Rpc(3, "execution reverted")}; },
       Opts(), {false, "execution reverted", 0, 0, 0, 0, "1000", 0}},
      {"encoding rejected: floor cleared, released",
       [](Harness& h) { h.chain.sendErrors = {Rpc(-32602, "failed to decode signed transaction")}; }, Opts(1000, 5),
       {false, "sequencer rejected signed tx with -32602 decode failed: failed to decode signed transaction", 0, 0, 0, 0,
        std::nullopt, 1}},
      {"any other error: released, cap kept", [](Harness& h) { h.chain.sendErrors = {rt::New("boom")}; }, Opts(),
       {false, "boom", 0, 0, 0, 0, "1000", 0}},
      // A send whose first attempt reached the pool, retried and answered "already known":
      // the pooled transaction is ours.
      {"already known for the same hash: tracked, nonce kept",
       [](Harness& h) { h.chain.lateErrors = {Rpc(-32000, "already known")}; }, Opts(), {true, "", 1, 1, 1, 0, "1000", 0}},
      {"already imported for the same hash: tracked, nonce kept",
       [](Harness& h) { h.chain.lateErrors = {Rpc(-32000, "Transaction already imported")}; }, Opts(),
       {true, "", 1, 1, 1, 0, "1000", 0}},
      {"already known but the node does not know our hash: released",
       [](Harness& h) { h.chain.sendErrors = {Rpc(-32000, "already known")}; }, Opts(),
       {false, "already known", 0, 0, 0, 0, "1000", 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.script(h);
    // Submit writes to the options it is given, so it works on a copy.
    auto opts = c.opts;
    auto got = h.manager->Submit(h.ctx, opts, testing::Call(h.chain, 1));
    EXPECT_EQ(got.has_value(), c.want.ok) << (got ? "" : got.error().Message());
    if (!got) {
      EXPECT_NE(got.error().Message().find(c.want.errText), std::string::npos) << got.error().Message();
    }
    EXPECT_EQ(h.manager->PendingCount(), c.want.tracked);
    EXPECT_EQ(h.manager->ReservedNonce(), c.want.reserved);
    EXPECT_EQ(h.manager->Nonces().PendingCount(), c.want.pendingNonces);
    EXPECT_EQ(h.manager->DroppedNonceCount(), c.want.droppedNonces);
    auto cap = h.manager->SubmittedGasFeeCap(0);
    EXPECT_EQ(cap ? std::optional(cap->str()) : std::nullopt, c.want.recordedCap);
    EXPECT_EQ(h.manager->StuckNonceCount(), c.want.stuckNonces);
    // Ties the tracked entry to the returned transaction, which matters where the success came
    // from a lookup or a bump.
    if (got && c.want.tracked) {
      EXPECT_EQ(h.manager->Tracked().front()->OriginalHash(), eth::TransactionHash(*got));
    }
  }
}

TEST(SubmitTest, ErrorsKeepTheirIdentity) {
  Harness h;
  // Here the fee cap is fine and the tip is too wide, which must give the same error identity.
  auto opts = Opts(1000, Pow2(256));
  auto got = h.manager->Submit(h.ctx, opts, testing::Call(h.chain, 1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(rt::Is(got.error(), ErrGasFeeCapOutOfRange));
  // Nothing may reach the chain, as the check comes before signing.
  EXPECT_TRUE(h.chain.Sent().empty());

  // The same harness is used again: the refused send released its nonce, so this one gets as far
  // as the chain.
  h.chain.sendErrors = {Rpc(3, "execution reverted")};
  opts = Opts();
  got = h.manager->Submit(h.ctx, opts, testing::Call(h.chain, 1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsExecutionRevert(got.error()));
}

// The cap raised to the floor must not stay in the caller's options after the rejection.
TEST(SubmitTest, EncodingRejectionRestoresTheCallersCaps) {
  Harness h;
  // A failed send at a cap of 2000 leaves a floor of 2300 for nonce 0.
  h.chain.sendErrors = {rt::New("boom")};
  auto first = Opts(2000);
  ASSERT_FALSE(h.Send(1, first));

  h.chain.sendErrors = {Rpc(-32602, "failed to decode signed transaction")};
  auto opts = Opts(1000, 5);
  ASSERT_FALSE(h.manager->Submit(h.ctx, opts, testing::Call(h.chain, 1)));
  // The floor of 2300 is what was sent, while the options below are back at the caller's 1000 and
  // have no tip.
  EXPECT_EQ(h.chain.Sent().back().gasFeeCap, 2300);
  EXPECT_EQ(opts.gasFeeCap, eth::BigInt(1000));
  EXPECT_FALSE(opts.gasTipCap.has_value());
  EXPECT_FALSE(h.manager->SubmittedGasFeeCap(0).has_value());
}

TEST(SubmitTest, FeeFloorOfTheNonce) {
  struct Case {
    int64_t cap;
    uint64_t wantSent;
  };
  // An earlier send at nonce 0 used a cap of 100: the floor is 115, never above ten times the
  // send's own cap.
  for (const auto& c : std::vector<Case>{{50, 115}, {10, 100}, {500, 500}}) {
    Harness h;
    h.chain.sendErrors = {rt::New("boom")};
    // The failure frees nonce 0 but keeps its cap of 100 on record, which is the setup for the
    // second send.
    ASSERT_FALSE(h.Send(1, Opts(100)));
    ASSERT_TRUE(h.Send(1, Opts(c.cap))) << c.cap;
    // The floor belongs to a nonce, so the fee check below means something only if nonce 0 was
    // reused.
    EXPECT_EQ(h.chain.Sent().back().nonce, 0u);
    EXPECT_EQ(h.chain.Sent().back().gasFeeCap, c.wantSent) << c.cap;
  }
}

TEST(SubmitTest, BalanceBoundsTheCaps) {
  Harness h;
  // 5,500,000 × 80 / (110 × 50,000) = 80, so the fee cap drops from 1000 to 80 and the tip of 500
  // follows it.
  h.chain.balance = eth::BigInt(5'500'000);
  ASSERT_TRUE(h.Send(1, Opts(1000, 500)));
  EXPECT_EQ(h.chain.Sent().back().gasFeeCap, 80);
  EXPECT_EQ(h.chain.Sent().back().gasTipCap, 80);

  Harness failing;
  // A failed balance lookup must not block the send, and both caps go out unchanged.
  failing.chain.balance = rt::Error(testing::ErrNotFound);
  ASSERT_TRUE(failing.Send(1, Opts(1000, 500)));
  EXPECT_EQ(failing.chain.Sent().back().gasFeeCap, 1000);
  EXPECT_EQ(failing.chain.Sent().back().gasTipCap, 500);
}

TEST(SubmitTest, NonceTooLowAfterOwnPublishIsIdempotent) {
  Harness h;
  auto first = h.Send(1);
  ASSERT_TRUE(first);
  // The nonce comes round again (the chain's view was resynchronised below it).
  h.manager->Nonces().DropNonce(0);
  h.chain.sendErrors = {rt::New("nonce too low")};
  auto again = h.Send(1);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(eth::TransactionHash(*again), eth::TransactionHash(*first));
  // The earlier entry is returned, not tracked twice.
  EXPECT_EQ(h.manager->PendingCount(), 1u);
}

TEST(SubmitTest, GasBumpLiftsTheCeilingFromTheBlocker) {
  Harness h;
  eth::Transaction blocker;
  blocker.nonce = 0;
  blocker.gasFeeCap = 2000;
  blocker.data = {0xee};
  // The chain must know the blocker, or the lookup of its fee cap would find nothing and the
  // ceiling would stay.
  h.chain.Know(blocker);
  // The hash has to appear in the error text, since that is where the retry finds the blocker.
  const std::string named =
      "replacement transaction underpriced [" + eth::TransactionHash(blocker).Hex() + "]";
  // Lifts the first bump well above 115, so that the second already meets the ceiling.
  h.chain.suggested = eth::BigInt(800);
  // The first send and two bumps fail; the third bump is accepted.
  h.chain.sendErrors = {rt::New(named), rt::New(named), rt::New(named)};
  // Caller cap 100, ceiling 1000: 960, then 1104 (held to the ceiling, then lifted back to the
  // nonce's floor of 960 × 1.15, which reaches the ceiling), then the blocker's 2000 × 1.15
  // bumped again to 2645 (132.25 % of the blocker) above the ceiling.
  auto got = h.Send(1, Opts(100));
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<uint64_t> caps;
  for (const auto& tx : h.chain.Sent()) caps.push_back(static_cast<uint64_t>(tx.gasFeeCap));
  EXPECT_EQ(caps, (std::vector<uint64_t>{100, 960, 1104, 2645}));
}

TEST(SubmitTest, TransientErrorsUseUpBumpAttemptsAndPause) {
  Harness h;
  // The first answer goes to the initial send and the other five to the bumps. Two of those are
  // refused connections, which gives two pauses of 100 ms and no extra attempts.
  h.chain.sendErrors = {rt::New("replacement transaction underpriced"), rt::New("connection refused"),
                        rt::New("replacement transaction underpriced"), rt::New("connection refused"),
                        rt::New("replacement transaction underpriced"), rt::New("replacement transaction underpriced")};
  const auto start = h.clock->Now();
  // The clock has to move while Send sleeps, as the pause would otherwise not end.
  auto got = h.Driven([&] { return h.Send(1); }, 100ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsMempoolReplacementError(got.error()));
  EXPECT_EQ(h.chain.Sent().size(), 6u);
  EXPECT_EQ(h.clock->Now() - start, 200ms);
}

TEST(SubmitTest, AdmissionControlHoldsTheThirdBackgroundSend) {
  Harness h;
  h.manager->WithAdmissionControl();
  auto a = h.Send(1);
  auto b = h.Send(2);
  ASSERT_TRUE(a && b);
  // A critical send never waits.
  auto crit = h.manager->Submit(WithPriorityClass(h.ctx, PriorityCritical), *std::make_unique<eth::TransactOpts>(Opts()),
                                testing::Call(h.chain, 3));
  ASSERT_TRUE(crit);
  // Once the critical entry is mined, only the number of active background entries can hold the
  // third send back.
  h.chain.Mine(eth::TransactionHash(*crit));
  h.manager->RefreshStatus(h.ctx);

  auto third = std::async(std::launch::async, [&] { return h.Send(4); });
  // The clock may move only after the sender is waiting; otherwise its first tick would be set
  // from the later time and the advance would not wake it.
  ASSERT_TRUE(h.AwaitFutureWaiter());
  h.clock->Advance(1s);  // a tick with both background entries active: still waiting
  ASSERT_TRUE(h.AwaitFutureWaiter());
  EXPECT_EQ(third.wait_for(0ms), std::future_status::timeout);
  // One background entry is now finished, but the waiter notices only at its next tick, when it
  // refreshes the status.
  h.chain.Mine(eth::TransactionHash(*a));
  h.clock->Advance(1s);
  auto got = third.get();
  ASSERT_TRUE(got) << got.error().Message();
}

TEST(SubmitTest, StarvedBackgroundSendIsAdmittedAfterThirtySeconds) {
  Harness h;
  h.manager->WithAdmissionControl();
  // A critical send doesn't count as a background admission, so the starvation period goes on
  // running.
  ASSERT_TRUE(h.manager->Submit(WithPriorityClass(h.ctx, PriorityCritical), *std::make_unique<eth::TransactOpts>(Opts()),
                                testing::Call(h.chain, 1)));
  h.clock->Advance(20s);
  // The last background admission was at construction, 20 s ago; a critical entry is active.
  const auto start = h.clock->Now();
  auto got = h.Driven([&] { return h.Send(2); }, 1s);
  ASSERT_TRUE(got);
  // 20 s have passed already, so ten more one-second ticks reach the 30 s threshold.
  EXPECT_EQ(h.clock->Now() - start, 10s);
}

}  // namespace
}  // namespace tw::transact
