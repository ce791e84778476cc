/*
 * Tests how the manager settles transactions, using a fake clock and a scripted chain so that ages
 * and poll times are exact. Most tests send a transaction, script what the node reports, advance
 * the clock and call RefreshStatus, then check the entry's state, its nonce and what
 * WaitConfirmation returns. Time moves only when a test advances it, so each limit can be probed
 * from both sides.
 */
#include <gtest/gtest.h>

#include "internal/node/infrastructure/transact/fake_chain_test.hpp"

namespace tw::transact {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::Rpc;

class ConfirmTest : public ::testing::Test {
 protected:
  Harness h;
  // A failed send is recorded without stopping the test, and an empty transaction is returned in
  // its place.
  eth::Transaction SendOne(uint8_t callId = 1) {
    auto tx = h.Send(callId);
    EXPECT_TRUE(tx);
    return tx ? *tx : eth::Transaction{};
  }
};

TEST_F(ConfirmTest, UnknownHashIsNotTracked) {
  SendOne();
  eth::Transaction other;
  // A different nonce gives a different hash, so the lookup fails and returns before any receipt
  // is requested.
  other.nonce = 9;
  auto [receipt, err] = h.manager->WaitConfirmation(h.ctx, other);
  EXPECT_TRUE(rt::Is(err, ErrTransactionNotTracked));
  EXPECT_FALSE(receipt);
  EXPECT_TRUE(h.chain.ReceiptPolls().empty());
}

TEST_F(ConfirmTest, PollsAtHalfSecondThenGrowingToOneSecond) {
  const auto tx = SendOne();
  const auto start = h.clock->Now();
  // The wait blocks on the fake clock, so it runs on its own thread while this one moves time
  // forward.
  auto wait = std::async(std::launch::async, [&] { return h.manager->WaitConfirmation(h.ctx, tx); });
  std::vector<std::chrono::milliseconds> got;
  for (auto delta : {500ms, 750ms, 1000ms, 1000ms}) {
    const size_t before = h.chain.ReceiptPolls().size();
    // The next timer must be armed before the clock moves; otherwise it would be set from the
    // later time and the poll would come late.
    ASSERT_TRUE(h.AwaitFutureWaiter());
    h.clock->Advance(delta - 1ms);
    // One millisecond short of the interval, no poll may appear within 20 ms of real time; the
    // last millisecond must then trigger it.
    EXPECT_FALSE(h.chain.AwaitPolls(before + 1, 20ms)) << "polled early";
    h.clock->Advance(1ms);
    ASSERT_TRUE(h.chain.AwaitPolls(before + 1));
    got.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(h.chain.ReceiptPolls().back() - start));
  }
  // Running sums of the intervals: 500, 500 + 750 = 1250, then 1000 more each time.
  EXPECT_EQ(got, (std::vector<std::chrono::milliseconds>{500ms, 1250ms, 2250ms, 3250ms}));
  // Mined only after the fourth poll, so the fifth, one second later, is the one that finds the
  // receipt.
  h.chain.Mine(eth::TransactionHash(tx));
  ASSERT_TRUE(h.AwaitFutureWaiter());
  h.clock->Advance(1s);
  auto [receipt, err] = wait.get();
  EXPECT_FALSE(err) << err.Message();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->status, 1u);
  EXPECT_EQ(h.manager->PendingCount(), 0u);
}

// RefreshStatus alone settles the transaction and its nonce, with no waiter involved. The entry
// stays listed until WaitConfirmation collects the result.
TEST_F(ConfirmTest, ConfirmedSettlesTheNonce) {
  const auto tx = SendOne();
  EXPECT_TRUE(h.manager->SubmittedGasFeeCap(0));
  h.chain.Mine(eth::TransactionHash(tx));
  h.manager->RefreshStatus(h.ctx);
  auto entry = h.manager->Tracked().at(0);
  EXPECT_EQ(entry->Status(), TxConfirmed);
  EXPECT_TRUE(entry->Done().Closed());
  EXPECT_EQ(h.manager->Nonces().PendingCount(), 0u);
  EXPECT_FALSE(h.manager->SubmittedGasFeeCap(0));
  auto [receipt, err] = h.manager->WaitConfirmation(h.ctx, tx);
  EXPECT_FALSE(err);
  EXPECT_TRUE(receipt);
  EXPECT_EQ(h.manager->PendingCount(), 0u);
}

// Checks where the revert error comes from: the trace's output if it has one, else the trace's
// error, and a replayed call when no trace can be had. The receipt is returned alongside the error
// in each case.
TEST_F(ConfirmTest, RevertCauseFromTraceOrReplay) {
  const std::string revertData =
      "0x08c379a00000000000000000000000000000000000000000000000000000000000000020"
      "0000000000000000000000000000000000000000000000000000000000000004626f6f6d00000000000000000000000000000000000000000000000000000000";
  // An unset trace or replay leaves that method unscripted, and the fake chain then answers it
  // with "not found".
  struct Case {
    std::string name;
    std::optional<rt::Result<std::string>> trace;
    std::optional<rt::Result<std::string>> replay;
    std::string wantText;
    std::optional<int> wantCode;
    std::string wantData;
  };
  std::vector<Case> cases = {
      {"trace output is revert data", R"({"type":"CALL","output":")" + revertData + R"(","error":"execution reverted"})",
       std::nullopt, "execution reverted", 3, revertData},
      {"bare 0x output with a trace error", R"({"type":"CALL","output":"0x","error":"out of gas"})", std::nullopt,
       "out of gas", 3, "0x"},
      {"trace error only", R"({"type":"CALL","error":"invalid opcode"})", std::nullopt,
       "trace error: invalid opcode: transaction reverted", std::nullopt, ""},
      {"no trace: replay reverts again", rt::Result<std::string>(rt::New("method not found")),
       rt::Result<std::string>(Rpc(3, "execution reverted: boom")), "execution reverted: boom", 3, ""},
      {"no trace, replay succeeds", rt::Result<std::string>(rt::New("method not found")),
       rt::Result<std::string>(std::string("\"0x\"")), "transaction reverted", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness hh;
    if (c.trace) hh.chain.calls.emplace("debug_traceTransaction", *c.trace);
    if (c.replay) hh.chain.calls.emplace("eth_call", *c.replay);
    auto tx = hh.Send(1);
    ASSERT_TRUE(tx);
    // Status 0 marks the transaction as reverted; the block number matters for the replay check
    // below.
    hh.chain.Mine(eth::TransactionHash(*tx), 0, 42);
    hh.manager->RefreshStatus(hh.ctx);
    auto [receipt, err] = hh.manager->WaitConfirmation(hh.ctx, *tx);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->status, 0u);
    EXPECT_TRUE(rt::Is(err, ErrTransactionReverted)) << err.Message();
    EXPECT_NE(err.Message().find(c.wantText), std::string::npos) << err.Message();
    EXPECT_EQ(ErrorCodeOf(err), c.wantCode);
    // Rows whose error holds no RevertDataError skip this check, so their wantData is not
    // compared.
    if (const auto* data = rt::As<RevertDataError>(err)) {
      EXPECT_EQ(data->ErrorData(), c.wantData);
    }
    EXPECT_EQ(hh.manager->Nonces().PendingCount(), 0u);
    const auto params = hh.chain.CallParams();
    ASSERT_FALSE(params.empty());
    // The trace is requested first and takes the transaction hash as its only parameter.
    EXPECT_EQ(params[0], "[\"" + eth::HexEncode0x(eth::TransactionHash(*tx).bytes) + "\"]");
    // A second call is the replay. It must run on the block before the one that mined the
    // transaction, 42 - 1 = 41 = 0x29, and carry the original call data, which is 0x01 for call id
    // 1.
    if (params.size() > 1) {
      EXPECT_NE(params[1].find("\"0x29\""), std::string::npos) << params[1];  // block 42 - 1
      EXPECT_NE(params[1].find("\"input\":\"0x01\""), std::string::npos) << params[1];
    }
  }
}

TEST_F(ConfirmTest, NeverReportedIsRejectedAtTheMempoolDeadline) {
  const auto tx = SendOne();
  // With lookups by hash failing, the entry is never marked as seen, which keeps the mempool
  // deadline in force.
  h.chain.failByHash = true;
  // Exactly 10 s is still within the deadline, because the comparison is strict; one more
  // millisecond rejects the transaction.
  h.clock->Advance(10s);
  h.manager->RefreshStatus(h.ctx);
  EXPECT_EQ(h.manager->Tracked().at(0)->Status(), TxSubmitted);
  h.clock->Advance(1ms);
  h.manager->RefreshStatus(h.ctx);
  auto entry = h.manager->Tracked().at(0);
  EXPECT_EQ(entry->Status(), TxRejected);
  EXPECT_EQ(h.manager->DroppedNonceCount(), 1u);
  EXPECT_TRUE(h.manager->SubmittedGasFeeCap(0));  // the next send at nonce 0 starts from the floor
  auto [receipt, err] = h.manager->WaitConfirmation(h.ctx, tx);
  EXPECT_FALSE(receipt);
  EXPECT_TRUE(rt::Is(err, ErrTransactionRejected)) << err.Message();
}

// A transaction the node knows but no longer lists as pending has been mined; its late receipt
// never makes it rejected.
TEST_F(ConfirmTest, KnownButNotPendingIsMinedNotRejected) {
  const auto tx = SendOne();
  h.chain.MarkMinedWithoutReceipt(eth::TransactionHash(tx));
  // The ages reached are 11 s, 31 s and 91 s, past the mempool deadline and then past the stuck
  // threshold. The entry still stays submitted, as the node knows it and does not list it as
  // pending.
  for (auto step : {11s, 20s, 60s}) {
    h.clock->Advance(step);
    h.manager->RefreshStatus(h.ctx);
    EXPECT_EQ(h.manager->Tracked().at(0)->Status(), TxSubmitted);
  }
  EXPECT_EQ(h.manager->DroppedNonceCount(), 0u);
  h.chain.Mine(eth::TransactionHash(tx));
  h.manager->RefreshStatus(h.ctx);
  EXPECT_EQ(h.manager->Tracked().at(0)->Status(), TxConfirmed);
}

// Follows one entry through its three allowed replacements and checks the fee cap of each
// transaction sent.
TEST_F(ConfirmTest, StuckIsReplacedAtMostThreeTimes) {
  h.manager->WithGasBumpReplacement();
  const auto tx = SendOne();
  std::vector<uint64_t> caps;
  auto sentCaps = [&] {
    std::vector<uint64_t> out;
    for (const auto& t : h.chain.Sent()) out.push_back(static_cast<uint64_t>(t.gasFeeCap));
    return out;
  };
  h.clock->Advance(31s);
  h.manager->RefreshStatus(h.ctx);
  // One pass marks the entry stuck and replaces it, and the replacement puts it back to submitted.
  // The cap rises by 15 percent: 1000 to 1150.
  EXPECT_EQ(sentCaps(), (std::vector<uint64_t>{1000, 1150}));
  auto entry = h.manager->Tracked().at(0);
  EXPECT_EQ(entry->Status(), TxSubmitted);
  h.clock->Advance(20s);  // the replacement is only 20 s old
  h.manager->RefreshStatus(h.ctx);
  EXPECT_EQ(sentCaps().size(), 2u);
  // Each turn brings the latest transaction to 20 + 11 = 31 s, old enough to be stuck. The first
  // two turns send the second and third replacements; the last finds no attempts left.
  for (int i = 0; i < 3; ++i) {
    h.clock->Advance(11s);
    h.manager->RefreshStatus(h.ctx);
    h.clock->Advance(20s);
  }
  // Each bump rounds down: 1150 * 1.15 = 1322.5 gives 1322, and 1322 * 1.15 = 1520.3 gives 1520.
  EXPECT_EQ(sentCaps(), (std::vector<uint64_t>{1000, 1150, 1322, 1520}));  // no fourth replacement
  EXPECT_EQ(entry->ReplacementAttempts(), 3);
  // With no replacement to reset it, the entry keeps the stuck state set in the last turn.
  EXPECT_EQ(entry->Status(), TxStuck);
  // Found by the hash Submit returned, mined under the third replacement's hash.
  h.chain.Mine(entry->CurrentHash());
  h.manager->RefreshStatus(h.ctx);
  auto [receipt, err] = h.manager->WaitConfirmation(h.ctx, tx);
  EXPECT_FALSE(err);
  EXPECT_TRUE(receipt);
}

// The transaction is first seen by the node, which rules out rejection, and then aged to 31 s so
// that failed lookups start to count.
TEST_F(ConfirmTest, DroppedOnlyAfterFiveFailedChecksInARow) {
  SendOne();
  h.manager->RefreshStatus(h.ctx);
  h.clock->Advance(1s);
  h.manager->RefreshStatus(h.ctx);  // seen pending
  h.clock->Advance(30s);
  auto entry = h.manager->Tracked().at(0);
  auto failChecks = [&](int n) {
    h.chain.failByHash = true;
    for (int i = 0; i < n; ++i) h.manager->RefreshStatus(h.ctx);
    h.chain.failByHash = false;
  };
  failChecks(4);
  // One successful lookup between the two runs of four clears the count. Without that reset the
  // second run would reach five and drop the entry early.
  h.manager->RefreshStatus(h.ctx);
  failChecks(4);
  EXPECT_TRUE(entry->IsActive());
  failChecks(1);
  EXPECT_EQ(entry->Status(), TxDropped);
  EXPECT_NE(entry->Error().Message().find("max RPC failures reached: not found"), std::string::npos);
  EXPECT_EQ(h.manager->DroppedNonceCount(), 1u);
}

// A cancelled wait returns the context error but leaves the entry tracked, so a later sweep can
// settle it and cleanup can remove it.
TEST_F(ConfirmTest, EndedContextLeavesTheEntryForLaterPasses) {
  const auto tx = SendOne();
  auto [ctx, cancel] = rt::WithCancel(h.ctx);
  cancel();
  auto [receipt, err] = h.manager->WaitConfirmation(ctx, tx);
  EXPECT_TRUE(rt::Is(err, rt::ErrCanceled));
  EXPECT_EQ(h.manager->PendingCount(), 1u);
  h.chain.Mine(eth::TransactionHash(tx));
  h.manager->RefreshStatus(h.ctx);
  // Confirmed but still young, so cleanup keeps it for a late caller; 600 s later the next sweep
  // removes it.
  EXPECT_EQ(h.manager->PendingCount(), 1u);
  h.clock->Advance(600s);
  h.manager->RefreshStatus(h.ctx);
  EXPECT_EQ(h.manager->PendingCount(), 0u);
  EXPECT_TRUE(rt::Is(h.manager->WaitConfirmation(h.ctx, tx).second, ErrTransactionNotTracked));
}

// The clock never moves, so age alone would keep all the entries. Reaching 100 triggers the forced
// cleanup, which removes the 10 mined ones (every tenth) and leaves the 90 active.
TEST_F(ConfirmTest, FullListDropsEveryTerminalEntry) {
  std::vector<eth::Transaction> sent;
  for (int i = 0; i < 100; ++i) sent.push_back(SendOne(static_cast<uint8_t>(i)));
  for (int i = 0; i < 100; i += 10) h.chain.Mine(eth::TransactionHash(sent[i]));
  h.manager->RefreshStatus(h.ctx);
  EXPECT_EQ(h.manager->PendingCount(), 90u);
  EXPECT_EQ(h.manager->ActivePendingCount(), 90u);
}

}  // namespace
}  // namespace tw::transact
