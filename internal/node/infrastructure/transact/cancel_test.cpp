/*
 * Drives the manager against a fake chain until a nonce counts as stuck, then checks how the
 * cancellation ends. Most tests have three sends at nonce 0 rejected with a decode error, and the
 * third triggers the attempt. They then read the returned error, the outcome counter and the
 * transactions the chain saw. The chain's pool and latest counts choose between reconciling and
 * sending, while its send hook decides whether a cancellation is mined, refused or left without a
 * receipt.
 */
#include <gtest/gtest.h>

#include "internal/node/infrastructure/transact/fake_chain_test.hpp"

namespace tw::transact {
namespace {

using namespace std::chrono_literals;
using testing::Addr;
using testing::Harness;
using testing::Rpc;

const std::string kMetric(kCancellationMetric);

// A cancellation is recognised by its recipient, as the manager addresses it to its own account.
bool IsCancel(const eth::Transaction& tx) { return tx.to == Addr(0xaa); }

class CancelTest : public ::testing::Test {
 protected:
  CancelTest() {
    h.manager->WithChainID(260).WithMetrics(metrics).WithProvider("prov").WithCancelReceiptWait(2s);
    h.chain.pool = 1;  // the pool holds a transaction at nonce 0
  }
  rt::Error decodeErr = Rpc(-32602, "failed to decode signed transaction");

  // Three sends at nonce 0 rejected in a row; the third may cancel the nonce.
  rt::Error StuckThreeTimes() {
    rt::Error last;
    for (int i = 0; i < 3; ++i) {
      // The ordinary send uses up this queued error, so a cancellation sent within the same call
      // gets the send hook's answer instead.
      h.chain.sendErrors.push_back(decodeErr);
      // The receipt wait sleeps on the manager's clock, so a send that may reach it runs through
      // Driven.
      auto got = h.Driven([&] { return h.Send(1); }, 1s);
      EXPECT_FALSE(got);
      last = got ? rt::Error{} : got.error();
    }
    return last;
  }
  std::vector<eth::Transaction> Cancels() const {
    std::vector<eth::Transaction> out;
    for (const auto& tx : h.chain.Sent()) {
      if (IsCancel(tx)) out.push_back(tx);
    }
    return out;
  }
  // The key holds the label values in order, outcome then provider, so it matches just the
  // managers given "prov". An outcome that was not counted reads as 0.
  int Count(const std::string& outcome) const {
    auto counts = metrics->Counts();
    auto it = counts.find(kMetric + "{" + outcome + ",prov}");
    return it == counts.end() ? 0 : it->second;
  }
  // Mining inside the hook puts the receipt in place before the first poll.
  void MineCancels() {
    h.chain.sendHook = [this](const eth::Transaction& tx) {
      if (IsCancel(tx)) h.chain.Mine(eth::TransactionHash(tx));
      return rt::Error{};
    };
  }

  Harness h;
  // Shared with the extra harnesses that some tests build, so Count can read their outcomes too.
  std::shared_ptr<testing::CountingMetrics> metrics = std::make_shared<testing::CountingMetrics>();
};

// The fixture's manager has a chain ID, so this needs a harness of its own. A count of 1 after
// three failures shows that the first two attempted no cancellation.
TEST_F(CancelTest, WithoutChainIDNothingIsSent) {
  Harness bare;
  bare.manager->WithMetrics(metrics).WithProvider("prov");
  bare.chain.pool = 1;
  rt::Error last;
  for (int i = 0; i < 3; ++i) {
    bare.chain.sendErrors.push_back(decodeErr);
    auto got = bare.Send(1);
    last = got ? rt::Error{} : got.error();
  }
  EXPECT_FALSE(rt::Is(last, ErrNonceCancelled));
  EXPECT_EQ(Count("chain_id_missing"), 1);
  EXPECT_EQ(bare.manager->ReservedNonce(), 0u);  // released
}

TEST_F(CancelTest, ChainAlreadyPastTheNonce) {
  for (int i = 0; i < 2; ++i) {
    h.chain.sendErrors.push_back(decodeErr);
    ASSERT_FALSE(h.Send(1));
  }
  // Set after two failures, so the third finds nonce 0 below the mined count of 1 and settles
  // without sending a cancellation.
  h.chain.latest = 1;
  h.chain.sendErrors.push_back(decodeErr);
  auto got = h.Send(1);
  ASSERT_FALSE(got);
  auto err = got.error();
  EXPECT_TRUE(rt::Is(err, ErrNonceCancelled)) << err.Message();
  EXPECT_EQ(Count("chain_advanced"), 1);
  EXPECT_TRUE(Cancels().empty());
  EXPECT_EQ(h.manager->StuckNonceCount(), 0u);
}

TEST_F(CancelTest, PoolNoLongerHoldsTheNonce) {
  // With a pending count of 0, nonce 0 is not below it, so the pool holds nothing there and the
  // nonce is dropped.
  h.chain.pool = 0;
  auto err = StuckThreeTimes();
  EXPECT_TRUE(rt::Is(err, ErrNonceCancelled));
  EXPECT_EQ(Count("nonce_dropped"), 1);
  EXPECT_TRUE(Cancels().empty());
  EXPECT_EQ(h.manager->DroppedNonceCount(), 1u);  // the nonce is reusable
}

// Each case gets a fresh harness and checks the fee cap of the cancellation, or that none was
// sent. A balance of 10^18 wei affords 16,000 gwei, so the wanted 100 gwei stands; 10^15 wei
// affords 16 gwei, which then becomes the cap.
TEST_F(CancelTest, BalanceBoundsTheCancellationFee) {
  eth::Transaction blocker;
  blocker.nonce = 0;
  blocker.gasFeeCap = 10'000'000'000ull;  // 10 gwei
  blocker.data = {0xbb};
  h.chain.Know(blocker);
  // The bracketed hash is how the manager learns which transaction blocks the nonce, and so whose
  // fee cap to multiply by five.
  decodeErr = Rpc(-32602, "failed to decode signed transaction [" + eth::TransactionHash(blocker).Hex() + "]");
  struct Case {
    std::string name;
    eth::BigInt balance;
    std::optional<eth::BigInt> suggested;
    bool knowBlocker;
    std::optional<uint64_t> wantCap;  // none: insufficient balance
  };
  std::vector<Case> cases = {
      {"blocker 10 gwei x5 against suggested 1 gwei x100", eth::BigInt("1000000000000000000"), eth::BigInt(1'000'000'000),
       true, 100'000'000'000ull},
      {"affordable below the wanted cap", eth::BigInt("1000000000000000"), eth::BigInt(1'000'000'000), true,
       16'000'000'000ull},
      {"no blocker and no price: the affordable cap", eth::BigInt("1000000000000000"), std::nullopt, false,
       16'000'000'000ull},
      {"62,500 wei affords exactly 1 wei", eth::BigInt(62'500), std::nullopt, true, 1},
      {"62,499 wei is not enough", eth::BigInt(62'499), std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness hh;
    hh.manager->WithChainID(260).WithMetrics(metrics).WithCancelReceiptWait(2s);
    hh.chain.pool = 1;
    // When the blocker is unknown its lookup fails, and with no suggested price either, the
    // affordable amount is all that is left.
    if (c.knowBlocker) hh.chain.Know(blocker);
    hh.chain.suggested = c.suggested ? rt::Result<eth::BigInt>(*c.suggested) : rt::Error(testing::ErrNotFound);
    // The receipt is there at the first poll, so these sends need no driven clock.
    hh.chain.sendHook = [&hh](const eth::Transaction& tx) {
      if (IsCancel(tx)) hh.chain.Mine(eth::TransactionHash(tx));
      return rt::Error{};
    };
    rt::Error last;
    for (int i = 0; i < 3; ++i) {
      // The balance only matters to the cancellation (the send's own clamp is checked elsewhere).
      hh.chain.balance = i < 2 ? eth::BigInt("1000000000000000000") : c.balance;
      hh.chain.sendErrors.push_back(decodeErr);
      auto got = hh.Send(1);
      last = got ? rt::Error{} : got.error();
    }
    std::vector<eth::Transaction> cancels;
    for (const auto& tx : hh.chain.Sent()) {
      if (IsCancel(tx)) cancels.push_back(tx);
    }
    if (!c.wantCap) {
      EXPECT_FALSE(rt::Is(last, ErrNonceCancelled));
      EXPECT_TRUE(cancels.empty());
      continue;
    }
    EXPECT_TRUE(rt::Is(last, ErrNonceCancelled)) << last.Message();
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].gasFeeCap, *c.wantCap);
  }
}

// Checks every field of the cancellation that matters to replacing the stuck transaction, then
// that the manager has forgotten the nonce.
TEST_F(CancelTest, SelfTransferConfirmedOnChain) {
  MineCancels();
  auto err = StuckThreeTimes();
  EXPECT_TRUE(rt::Is(err, ErrNonceCancelled)) << err.Message();
  EXPECT_EQ(Count("confirmed_on_chain"), 1);
  auto cancels = Cancels();
  ASSERT_EQ(cancels.size(), 1u);
  const auto& tx = cancels[0];
  EXPECT_EQ(tx.type, eth::TxType::kDynamicFee);
  EXPECT_EQ(tx.chainId, 260);
  EXPECT_EQ(tx.nonce, 0u);
  EXPECT_EQ(tx.gasTipCap, 0);
  EXPECT_EQ(tx.gas, 300000u);
  EXPECT_EQ(tx.value, 0);
  EXPECT_TRUE(tx.data.empty());
  EXPECT_EQ(h.manager->StuckNonceCount(), 0u);
  // The fee cap recorded for the nonce must go as well as the stuck record.
  EXPECT_FALSE(h.manager->SubmittedGasFeeCap(0));
}

// The hook mines the cancellation and still answers with an error, so success here proves that
// this error leads to the receipt wait.
TEST_F(CancelTest, PriorCancelAlreadyInPoolStillAwaitsItsReceipt) {
  h.chain.sendHook = [this](const eth::Transaction& tx) {
    if (!IsCancel(tx)) return rt::Error{};
    h.chain.Mine(eth::TransactionHash(tx));
    return rt::New("already imported");
  };
  EXPECT_TRUE(rt::Is(StuckThreeTimes(), ErrNonceCancelled));
  EXPECT_EQ(Count("confirmed_on_chain"), 1);
}

// No hook mines the cancellation, so the wait runs out. The caller sees the original rejection,
// not a cancelled nonce.
TEST_F(CancelTest, NoReceiptLeavesTheCancellationInFlight) {
  auto err = StuckThreeTimes();
  EXPECT_FALSE(rt::Is(err, ErrNonceCancelled));
  EXPECT_NE(err.Message().find("sequencer rejected signed tx"), std::string::npos);
  EXPECT_EQ(Count("in_flight"), 1);
  EXPECT_EQ(Cancels().size(), 1u);
  // No cool-down: the next failure at the nonce tries again at once.
  h.chain.sendErrors.push_back(decodeErr);
  EXPECT_FALSE(h.Driven([&] { return h.Send(1); }, 1s));
  EXPECT_EQ(Count("in_flight"), 2);
}

// The refusal text matches none of the special cases, so it counts as a hard failure and starts
// the cool-down.
TEST_F(CancelTest, FailedStepCoolsTheNonceDown) {
  h.chain.sendHook = [](const eth::Transaction& tx) {
    return IsCancel(tx) ? rt::New("insufficient funds") : rt::Error{};
  };
  EXPECT_FALSE(rt::Is(StuckThreeTimes(), ErrNonceCancelled));
  EXPECT_EQ(Count("hard_failure"), 1);
  // Four seconds on, the nonce is still cooling down; the further second below brings it to five,
  // and the next failure tries again.
  h.clock->Advance(4s);
  h.chain.sendErrors.push_back(decodeErr);
  EXPECT_FALSE(h.Send(1));
  EXPECT_EQ(Cancels().size(), 1u);  // within the cool-down: no attempt
  h.clock->Advance(1s);
  h.chain.sendErrors.push_back(decodeErr);
  EXPECT_FALSE(h.Send(1));
  EXPECT_EQ(Cancels().size(), 2u);
  EXPECT_EQ(Count("hard_failure"), 2);
}

}  // namespace
}  // namespace tw::transact
