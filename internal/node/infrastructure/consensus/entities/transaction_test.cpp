/*
 * Checks the transaction entity and ZelkorTxDataFrom, the conversion of contract data into
 * execution input. The entity tests build a blank entity with Fresh, drive it through transitions,
 * and read back its times, records, counters and signals. Signals are compared in two ways: those
 * taken before a transition, which show who is woken, and those fetched after it, which show what
 * a later waiter would get. The name table, the getter list and the index enum describe the same
 * eleven signals and must stay in one order. The conversion tests edit a valid record from Data
 * one field at a time and check the result or the error text.
 */
#include "internal/node/infrastructure/consensus/entities/transaction.hpp"

#include <atomic>
#include <bitset>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/consensus/entities/run_data.hpp"
#include "internal/node/infrastructure/encoding/encoding.hpp"
#include "internal/node/infrastructure/zelkorglue/receipt.hpp"

namespace tw::consensus::entities {
namespace {

TxID Id(uint8_t b) {
  TxID id;
  id.bytes.fill(b);
  return id;
}

// Each call builds a separate entity under the same id, so a test that needs two independent sets
// of counters can call it twice.
std::shared_ptr<Transaction> Fresh() { return *NewTransaction(Id(1)); }

// The eleven signals, in one order.
constexpr size_t kSignals = 11;
// Used only in failure messages; an entry out of step with Signals would blame the wrong signal.
const char* const kSignalNames[kSignals] = {"activated", "proposed", "committed", "leaderRevealed",
                                           "revealed", "undetermined", "finalized", "rotated",
                                           "leaderIdlenessProcessed", "accepted", "appealStarted"};
// Holds the signals as they are at the moment of the call. A transition that re-arms a signal does
// not change the vector, so it still shows whether the old one fired. The order must match the
// enum below.
std::vector<rt::Signal> Signals(const Transaction& tx) {
  return {tx.WasActivated(), tx.WasProposed(), tx.WasCommited(), tx.WasLeaderRevealed(),
          tx.WasRevealed(), tx.WasUndetermined(), tx.WasFinalized(), tx.WasRotated(),
          tx.LeaderIdlenessProcessedNotify(), tx.WasAccepted(), tx.AppealStarted()};
}
// Expects a vector from Signals: it reads exactly kSignals elements, so a shorter one would be
// read past its end.
std::bitset<kSignals> FiredOf(const std::vector<rt::Signal>& s) {
  std::bitset<kSignals> out;
  for (size_t i = 0; i < kSignals; ++i) out[i] = s[i].Fired();
  return out;
}
// An empty list gives no bits, which StartAppeal uses for its "after" state. An index of kSignals
// or more makes set throw.
std::bitset<kSignals> Bits(std::initializer_list<size_t> on) {
  std::bitset<kSignals> b;
  for (auto i : on) b.set(i);
  return b;
}
// Positions in the vector from Signals, from kAct = 0 to kApp = 10. A new signal needs a place
// here, in the names, in the getters and in kSignals.
enum : size_t { kAct, kProp, kCom, kLRev, kRev, kUnd, kFin, kRot, kLip, kAcc, kApp };

TEST(TransactionEntityTest, NewEntityIsBlank) {
  auto tx = Fresh();
  EXPECT_EQ(tx->Status(), TxStatus::Uninitialized);
  EXPECT_EQ(tx->BlockNumber(), 0u);
  EXPECT_TRUE(tx->RandomSeed().IsZero());
  // An unset seed still comes out at its full width of 32 zero bytes, not as an empty byte string.
  EXPECT_EQ(tx->RandomSeedAsBytes(), eth::Bytes(32, 0));
  EXPECT_TRUE(tx->Recipient().IsZero());
  // These times report "not set" as 0, while the ones checked next use an empty optional, so
  // callers must test the two groups differently.
  for (const auto& t : {tx->CreatedAtAt(), tx->PendingAt(), tx->ActivatedAt(), tx->ProposedAt(), tx->CommittedAt(),
                        tx->RevealedAt()}) {
    EXPECT_EQ(t, 0);
  }
  EXPECT_FALSE(tx->LeaderRevealedAt());
  EXPECT_FALSE(tx->AppealStartedAt());
  EXPECT_FALSE(tx->LastCommitReferenceAt());
  EXPECT_FALSE(tx->GetLeaderReceiptCommitted());
  EXPECT_FALSE(tx->GetVoteCommitted());
  EXPECT_FALSE(tx->Activable());
  EXPECT_EQ(FiredOf(Signals(*tx)).count(), 0u);
  tx->CancelProcessing();  // no cancel function: nothing happens
}

TEST(TransactionEntityTest, UpdateFunctions) {
  struct Case {
    const char* name;
    std::vector<UpdateFunc> before;
    UpdateFunc update;
    std::string err;  // empty: accepted
  };
  // The block number may repeat but not fall: after 5, another 5 passes and 4 is refused. For
  // statuses, Uninitialized can't be set, LeaderRevealing is accepted, and 15 is refused with a
  // message that ends after the colon because it has no name.
  const std::vector<Case> cases = {
      {"same block number", {UpdateBlockNumber(5)}, UpdateBlockNumber(5), ""},
      {"older block number", {UpdateBlockNumber(5)}, UpdateBlockNumber(4),
       "update with old block number not allowed: current 5 > new 4"},
      {"status 0", {}, UpdateStatus(TxStatus::Uninitialized), "invalid transaction status: Uninitialized"},
      {"status 15", {}, UpdateStatus(static_cast<TxStatus>(15)), "invalid transaction status: "},
      {"status 14", {}, UpdateStatus(TxStatus::LeaderRevealing), ""},
  };
  for (const auto& c : cases) {
    auto tx = Fresh();
    // Update returns an error that is true when set, so ASSERT_FALSE means the preparation
    // succeeded.
    ASSERT_FALSE(tx->Update(c.before)) << c.name;
    auto err = tx->Update({c.update});
    // A successful update has an empty message, so one comparison covers accepted and refused
    // cases.
    EXPECT_EQ(err.Message(), c.err) << c.name;
  }
  auto tx = Fresh();
  // Updates run in order, stop at the first error and are not rolled back: 5 is stored, 3 fails,
  // and the status change after it never runs.
  ASSERT_TRUE(tx->Update({UpdateBlockNumber(5), UpdateBlockNumber(3), UpdateStatus(TxStatus::Pending)}));
  EXPECT_EQ(tx->BlockNumber(), 5u);
  EXPECT_EQ(tx->Status(), TxStatus::Uninitialized);  // skipped after the failure
  // The constructor function runs the same updates, but a failure yields no entity at all and its
  // message gains the "update transaction: " prefix.
  auto bad = NewTransaction(Id(2), {UpdateStatus(TxStatus::Uninitialized)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "update transaction: invalid transaction status: Uninitialized");
}

TEST(TransactionEntityTest, TimestampsSkipLastVote) {
  // Every field has its own value, so a time copied into the wrong place shows up as a wrong
  // number.
  idleness::IIdlenessTimestamps ts{.Created = 1, .Pending = 2, .Activated = 3, .Proposed = 4, .Committed = 5,
                                   .LastVote = 6, .AppealSubmitted = 7, .LeaderRevealed = 8};
  auto tx = Fresh();
  ASSERT_FALSE(tx->Update({UpdateTimestamps(ts)}));
  EXPECT_EQ(tx->CreatedAtAt(), 1);
  EXPECT_EQ(tx->PendingAt(), 2);
  EXPECT_EQ(tx->ActivatedAt(), 3);
  EXPECT_EQ(tx->ProposedAt(), 4);
  EXPECT_EQ(tx->CommittedAt(), 5);
  // LastVote was 6; a 0 here proves it is not taken over as the reveal time.
  EXPECT_EQ(tx->RevealedAt(), 0);
  EXPECT_EQ(tx->AppealStartedAt(), Time(7));
  EXPECT_EQ(tx->LeaderRevealedAt(), Time(8));
}

// Which signals a transition fires (of those taken before it) and which are fired afterwards.
TEST(TransactionEntityTest, TransitionsFireAndRearmTheirSignals) {
  // A bit set in firedBefore but not in firedAfter means the transition re-armed that signal: old
  // waiters wake, and new ones wait again.
  struct Case {
    const char* name;
    std::function<void(Transaction&)> op;
    std::bitset<kSignals> firedBefore;
    std::bitset<kSignals> firedAfter;
  };
  // Activated, for example, wakes waiters on activated, rotated and undetermined but leaves only
  // activated fired, so the other two can happen again. StartAppeal leaves even its own signal
  // unfired, and Finalize fires all eleven and re-arms none.
  const std::vector<Case> cases = {
      {"Activated", [](Transaction& t) { t.Activated(10); }, Bits({kAct, kRot, kUnd}), Bits({kAct})},
      {"Proposed", [](Transaction& t) { t.Proposed(10); }, Bits({kProp, kRot, kUnd, kRev, kLip, kLRev, kAcc}),
       Bits({kProp})},
      {"ProposedWithTimeout", [](Transaction& t) { t.ProposedWithTimeout(10); }, Bits({kProp}), Bits({kProp})},
      {"LeaderRotated", [](Transaction& t) { t.LeaderRotated(10); }, Bits({kRot, kProp, kCom, kRev, kAcc}),
       Bits({kRot})},
      {"LeaderIdlenessProcessed", [](Transaction& t) { t.LeaderIdlenessProcessed(); },
       Bits({kLip, kProp, kCom, kRev, kAcc}), Bits({kLip})},
      {"Committed", [](Transaction& t) { t.Committed(10); }, Bits({kCom}), Bits({kCom})},
      {"LeaderRevealed", [](Transaction& t) { t.LeaderRevealed(10); }, Bits({kLRev}), Bits({kLRev})},
      {"Revealed", [](Transaction& t) { t.Revealed(10); }, Bits({kRev}), Bits({kRev})},
      {"Accepted", [](Transaction& t) { t.Accepted(10); }, Bits({kAcc}), Bits({kAcc})},
      {"Undetermined", [](Transaction& t) { t.Undetermined(10); }, Bits({kUnd}), Bits({kUnd})},
      {"StartAppeal", [](Transaction& t) { t.StartAppeal(10); }, Bits({kCom, kApp}), Bits({})},
      {"Finalize", [](Transaction& t) { t.Finalize(); }, std::bitset<kSignals>().set(), std::bitset<kSignals>().set()},
  };
  for (const auto& c : cases) {
    auto tx = Fresh();
    // Must be taken before the operation; signals fetched later could not show that an earlier
    // waiter was woken.
    auto before = Signals(*tx);
    c.op(*tx);
    auto firedBefore = FiredOf(before);
    auto firedAfter = FiredOf(Signals(*tx));
    for (size_t i = 0; i < kSignals; ++i) {
      EXPECT_EQ(firedBefore[i], c.firedBefore[i]) << c.name << ": taken-before " << kSignalNames[i];
      EXPECT_EQ(firedAfter[i], c.firedAfter[i]) << c.name << ": current " << kSignalNames[i];
    }
  }
}

TEST(TransactionEntityTest, TransitionsMoveTheirTimesAndRecords) {
  auto tx = Fresh();
  tx->CommittingLeaderVote({});
  VoteCommitted vote;
  vote.ValidatorIndex = 2;
  tx->CommittingVote(vote);
  tx->Committed(5);
  tx->Proposed(7);
  // Proposed stores a zero here, which is not the empty optional a new entity has.
  EXPECT_EQ(tx->LeaderRevealedAt(), Time(0));
  // The time-out variant also stamps the reveal time, so both times become 9.
  tx->ProposedWithTimeout(9);
  EXPECT_EQ(tx->ProposedAt(), 9);
  EXPECT_EQ(tx->RevealedAt(), 9);
  EXPECT_TRUE(tx->WasProposed().Fired());

  // Rotation starts the round over: the proposal and commit times return to 0, both committed
  // records are dropped, and the reveal time takes the rotation time, 11.
  tx->LeaderRotated(11);
  EXPECT_EQ(tx->ProposedAt(), 0);
  EXPECT_EQ(tx->CommittedAt(), 0);
  EXPECT_EQ(tx->RevealedAt(), 11);
  EXPECT_FALSE(tx->GetVoteCommitted());
  EXPECT_FALSE(tx->GetLeaderReceiptCommitted());

  // Even empty records count as present, so the checks below show which ones an appeal removes:
  // the vote goes, while the leader receipt stays until it is cleaned explicitly.
  tx->CommittingLeaderVote({});
  tx->CommittingVote({});
  tx->StartAppeal(12);
  EXPECT_EQ(tx->AppealStartedAt(), Time(12));
  EXPECT_FALSE(tx->GetVoteCommitted());
  EXPECT_TRUE(tx->GetLeaderReceiptCommitted());
  tx->CleanCommittedLeaderReceipt();
  EXPECT_FALSE(tx->GetLeaderReceiptCommitted());
}

TEST(TransactionEntityTest, WaitersKeepTheSignalTheyTook) {
  auto tx = Fresh();
  auto proposed = tx->WasProposed();
  tx->LeaderRotated(3);  // no proposal happened, yet the waiter wakes
  EXPECT_TRUE(proposed.Fired());
  // The woken waiter held the old signal; this fetch returns the re-armed one. Waking therefore
  // doesn't prove that a proposal exists, and a waiter has to look at the state before acting.
  auto next = tx->WasProposed();
  EXPECT_FALSE(next.Fired());
  tx->Proposed(4);
  EXPECT_TRUE(next.Fired());

  // The signal has to be taken before the appeal starts, since StartAppeal fires it and puts an
  // unfired one in its place at once.
  auto appeal = tx->AppealStarted();
  tx->StartAppeal(5);
  EXPECT_TRUE(appeal.Fired());
  EXPECT_FALSE(tx->AppealStarted().Fired());

  tx->Finalize();
  tx->Finalize();
  EXPECT_EQ(FiredOf(Signals(*tx)).count(), kSignals);
}

TEST(TransactionEntityTest, SlotCounters) {
  auto tx = Fresh();
  // Each idle validator raises both counters. LeaderRevealed then resets the committing slot
  // alone, so the idle slot keeps its 2.
  tx->ValidatorIdle();
  tx->ValidatorIdle();
  EXPECT_EQ(tx->CommittingSlot(), 2u);
  EXPECT_EQ(tx->CommittingIdleSlot(), 2u);
  tx->LeaderRevealed(1);
  EXPECT_EQ(tx->CommittingSlot(), 0u);
  EXPECT_EQ(tx->CommittingIdleSlot(), 2u);

  auto ref = Fresh();
  struct Step {
    std::optional<uint64_t> at;
    int idleBefore;  // ValidatorIdle calls before the step
    uint64_t wantIdle;
    std::optional<uint64_t> wantRef;
  };
  // A reference newer than the stored one restarts the idle slot at 1; an equal, older or empty
  // one changes nothing. The last step shows it: two idle calls raise the slot from 2 to 4, then
  // 11 replaces 10 and the slot drops to 1.
  const std::vector<Step> steps = {
      {std::nullopt, 0, 0, std::nullopt}, {10, 0, 1, 10}, {10, 1, 2, 10}, {9, 0, 2, 10}, {11, 2, 1, 11},
  };
  for (const auto& s : steps) {
    for (int i = 0; i < s.idleBefore; ++i) ref->ValidatorIdle();
    ref->SetLastCommitReferenceAt(s.at ? std::optional<Time>(*s.at) : std::nullopt);
    EXPECT_EQ(ref->CommittingIdleSlot(), s.wantIdle);
    EXPECT_EQ(ref->LastCommitReferenceAt(), s.wantRef ? std::optional<Time>(*s.wantRef) : std::nullopt);
  }

  // The highest block wins, so the late 6 does not replace 8.
  tx->SlotCommitted(8);
  tx->SlotCommitted(6);
  EXPECT_EQ(tx->LastCommitBlockNumber(), 8u);
  tx->ActivatorIdle();
  tx->LeaderIdle();
  EXPECT_EQ(tx->ActivatingSlot(), 1u);
  EXPECT_EQ(tx->ProposingSlot(), 1u);
}

TEST(TransactionEntityTest, ProcessingControl) {
  auto tx = Fresh();
  // The lock is tried, not waited for: a second attempt returns false until UnlockPropose is
  // called.
  EXPECT_TRUE(tx->TryLockPropose());
  EXPECT_FALSE(tx->TryLockPropose());
  tx->UnlockPropose();
  EXPECT_TRUE(tx->TryLockPropose());
  int cancelled = 0;
  tx->SetCancelProcessing([&] { cancelled++; });
  tx->CancelProcessing();
  tx->CancelProcessing();
  EXPECT_EQ(cancelled, 2);  // it stays stored; a context's cancel is idempotent itself
  tx->SetActivable();
  EXPECT_TRUE(tx->Activable());
}

// Tasks taking signals while others re-arm them: every taken signal fires on the next re-arm,
// and counters lose no update.
TEST(TransactionEntityTest, ConcurrentTransitionsLoseNothing) {
  auto tx = Fresh();
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; ++w) {
    // Each waiter ends whichever side of Finalize it takes its signal on: one taken earlier is
    // fired by it, and one taken later is already fired. A lost wake-up would hang the join,
    // because the background context never ends the wait.
    ts.emplace_back([&] {
      while (!done) {
        auto s = tx->WasProposed();
        if (done) break;
        ASSERT_FALSE(s.Wait(rt::Context::Background()));
      }
    });
  }
  for (int c = 0; c < 4; ++c) {
    ts.emplace_back([&] {
      // All four threads write the same rising numbers, so older values keep arriving after newer
      // ones and the highest, 1999, must survive.
      for (int i = 0; i < kRounds; ++i) {
        tx->ValidatorIdle();
        tx->SlotCommitted(static_cast<uint64_t>(i));
        tx->SetLastCommitReferenceAt(Time(i));
      }
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    tx->Proposed(i);
    tx->LeaderRotated(i);
  }
  // The flag is set before Finalize so that waiters woken by it leave their loop.
  done = true;
  tx->Finalize();
  for (auto& t : ts) t.join();
  // Four threads of 2000 calls give 8000. The idle slot isn't checked, as each newer reference
  // resets it and its final value depends on the interleaving.
  EXPECT_EQ(tx->CommittingSlot(), 4u * kRounds);
  EXPECT_EQ(tx->LastCommitBlockNumber(), uint64_t(kRounds - 1));
  EXPECT_EQ(tx->LastCommitReferenceAt(), Time(kRounds - 1));
}

// A valid record for the cases to edit. Its activation blocks are deliberately unsorted, so a
// conversion that reordered them would be noticed, and its leader outputs are left empty.
contracts::TransactionData Data() {
  contracts::TransactionData d;
  d.Id.bytes.fill(7);
  d.TxSlot = 3;
  d.TxCalldata = {1, 2};
  d.RoundData.resize(2);
  d.RoundData[0].Round = 0;
  d.RoundData[1].Round = 1;
  d.ReadStateBlockRanges = {{.ActivationBlock = 30}, {.ActivationBlock = 10}, {.ActivationBlock = 20}};
  d.Timestamps.Created = 99;
  d.Value = 5;
  d.TxExecutionResult = 1;
  return d;
}

TEST(ZelkorTxDataTest, FromTransactionData) {
  auto leaderData = *encoding::EncodeConsensusLeaderPublicData({.EqOutputs = {{0xaa}}}, 0);
  struct Case {
    const char* name;
    std::function<void(contracts::TransactionData&)> edit;
    bool withLeader;
    std::string err;
    bool timedOut = false;  // a time-out proposal: no leader outputs, the time-out code expected
  };
  // Empty leader outputs matter only when leader data is asked for. They are then accepted under
  // the time-out code or a result of 0, and refused under the success and disagreement codes.
  const std::vector<Case> cases = {
      {"validator without leader flag, empty outputs", [](auto&) {}, false, ""},
      {"leader data asked, empty under a success code", [](auto&) {}, true, "leader public data is empty"},
      {"leader data asked, empty under the time-out code",
       [](auto& d) { d.TxExecutionResult = zelkorglue::kVoteTimeout; }, true, "", true},
      {"leader data asked, empty before any code is recorded", [](auto& d) { d.TxExecutionResult = 0; }, true, "",
       true},
      {"leader data asked, empty under a disagreement code",
       [](auto& d) { d.TxExecutionResult = zelkorglue::kVoteDisagree; }, true, "leader public data is empty"},
      {"leader data asked, present", [&](auto& d) { d.EqBlocksOutputs = leaderData; }, true, ""},
      {"leader data asked, undecodable", [](auto& d) { d.EqBlocksOutputs = {0xc0}; }, true,
       "decoding leader public data at ZelkorTxDataFrom"},
      {"no rounds", [](auto& d) { d.RoundData.clear(); }, false, "round data is empty"},
  };
  for (const auto& c : cases) {
    auto d = Data();
    c.edit(d);
    auto got = ZelkorTxDataFrom(d, c.withLeader);
    // Only the start is compared, because a decoding error carries further text from the decoder.
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with(c.err)) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // Data holds rounds 0 and 1, so this shows that the last one is used.
    EXPECT_EQ(got->Round, 1) << c.name;
    EXPECT_EQ(got->ActivationBlocks, (std::vector<eth::U256>{30, 10, 20})) << c.name;
    EXPECT_EQ(got->GasLimit.Int(), 500000) << c.name;
    EXPECT_EQ(got->CreatedTimestamp, 99) << c.name;
    // A recorded result of 0 also comes out as the time-out code, not as 0.
    EXPECT_EQ(got->TxExecutionResult, c.timedOut ? zelkorglue::kVoteTimeout : zelkorglue::kVoteSuccess) << c.name;
    EXPECT_EQ(got->LeaderPublicData.has_value(), c.withLeader && !c.timedOut) << c.name;
    EXPECT_EQ(got->LeaderTimedOut, c.timedOut) << c.name;
  }
  auto bad = ZelkorTxDataFrom([&] {
    auto d = Data();
    d.EqBlocksOutputs = {0xc0};
    return d;
  }(), true);
  // The decoder's own error must still be recognisable under the added message, so callers can
  // test for it without comparing text.
  EXPECT_TRUE(rt::Is(bad.error(), encoding::ErrDecodeLeaderPublicData));
  EXPECT_EQ((ZelkorGas{700}).Min(500).Int(), 500);
}

}  // namespace
}  // namespace tw::consensus::entities
