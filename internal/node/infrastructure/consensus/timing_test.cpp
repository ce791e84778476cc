/*
 * Checks the engine's step limits, validator turns, appeal window, idleness sender and transaction
 * table against fake contracts, a captured log and clocks the tests control. Most tests build one
 * engine and run a list of cases through it, so fakes and log counts carry over from case to case
 * unless a case resets them. Waits are driven by advancing the fake clock or by a jumping clock;
 * the run budget is the exception and uses real time, so it is checked within a margin.
 */
#include "internal/node/infrastructure/consensus/engine_fakes_test.hpp"
#include "internal/node/infrastructure/zelkorglue/receipt.hpp"

namespace tw::consensus {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace ev = entities::events;

TxID Id(uint8_t last) {
  TxID id;
  id.bytes[31] = last;
  return id;
}

// The engine's chain time now, in seconds.
uint64_t Now(const rt::FakeClock& clock) {
  // Cut to whole seconds, the unit in which the entities keep their timestamps.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count());
}

TEST_F(EngineTest, StepTimeouts) {
  auto e = Engine();
  const uint64_t now = Now(*clock_);
  // The expected values follow from settings of 100 s for Activate, 200 s for Propose, 300 s for
  // Commit and 40 s for LeaderReveal, each but the last multiplied by slot + 1.
  struct Case {
    const char* name;
    entities::ConsensusEvents event;
    std::function<void(entities::Transaction&)> prepare;
    Duration want;
  };
  const std::vector<Case> cases = {
      {"new transaction, slot 2", ev::NewTransaction,
       [&](auto& t) {
         // Two idle activators move the activating slot to 2, so the limit is 3 × 100 s.
         t.Update({entities::UpdateTimestamps({.Pending = now})});
         t.ActivatorIdle();
         t.ActivatorIdle();
       },
       300s},
      {"activated, slot 1", ev::TransactionActivated,
       [&](auto& t) {
         // Slot 1 gives 2 × 200 s, less the 50 s that have already passed.
         t.Activated(now - 50);
         t.LeaderIdle();
       },
       350s},
      {"leader rotated uses the propose setting", ev::LeaderRotated, [&](auto& t) { t.Activated(now); }, 200s},
      {"receipt proposed without a commit reference", ev::TransactionReceiptProposed,
       [&](auto& t) {
         // One idle validator moves the committing slot to 1, which gives 2 × 300 s.
         t.Proposed(now);
         t.ValidatorIdle();
       },
       600s},
      {"receipt proposed from the commit reference", ev::TransactionReceiptProposed,
       [&](auto& t) {
         // Counted from the proposal, 1000 s ago, this step would be over. The full 600 s shows
         // that the reference replaced it as the start.
         t.Proposed(now - 1000);
         t.SetLastCommitReferenceAt(entities::Time(now));
       },
       600s},  // idle slot 1 after the reference
      {"vote committed ignores slots", ev::VoteCommitted,
       [&](auto& t) {
         // The two idle calls would lengthen a step that counts slots; the limit must stay at one
         // LeaderReveal.
         t.Committed(now);
         t.ValidatorIdle();
         t.LeaderIdle();
       },
       40s},
      {"leader revealed uses Propose", ev::LeaderRevealed,
       [&](auto& t) {
         // Slot 1 with the Propose setting gives 2 × 200 s.
         t.LeaderRevealed(now);
         t.LeaderIdle();
       },
       400s},
      {"appeal started", ev::AppealStarted, [&](auto& t) { t.StartAppeal(now); }, 300s},
      {"vote appeal committed", ev::VoteAppealCommitted, [&](auto& t) { t.Committed(now); }, 300s},
      {"any other event", ev::VoteRevealed, [](auto&) {}, 60s},
      {"start far in the past", ev::VoteCommitted, [&](auto& t) { t.Committed(now - 100000); }, 0s},
  };
  for (const auto& c : cases) {
    // A new entity per case keeps slots and timestamps from leaking into the next one.
    auto tx = *entities::NewTransaction(Id(1));
    c.prepare(*tx);
    EXPECT_EQ(e->determinateStepTimeout(ctx_, c.event, *tx), c.want) << c.name;
  }
  // Unreadable settings: 60 s per setting.
  contracts_->idleness = rt::New("down");
  auto tx = *entities::NewTransaction(Id(1));
  tx->Update({entities::UpdateTimestamps({.Pending = now})});
  // Slot 1 doubles the 60 s default to the 120 s expected below.
  tx->ActivatorIdle();
  EXPECT_EQ(e->determinateStepTimeout(ctx_, ev::NewTransaction, *tx), 120s);
  tx->Committed(now);
  EXPECT_EQ(e->determinateStepTimeout(ctx_, ev::VoteCommitted, *tx), 60s);
  EXPECT_GE(log_.Count("Failed to get idleness. Setting default value"), 2u);
  // A transaction without an entity counts from now.
  RetryTransaction retry(Id(2), now);
  // The settings still can't be read here, so 60 s is one default Propose step at slot 0.
  EXPECT_EQ(e->determinateStepTimeout(ctx_, ev::TransactionActivated, retry), 60s);
}

// Follows one step from its start to its expiry: 40 s is the LeaderReveal limit, so advancing by
// exactly that much must end the child.
TEST_F(EngineTest, ProcessEventTimeoutEndsWithConsensusTimeout) {
  auto e = Engine();
  auto tx = *entities::NewTransaction(Id(1));
  tx->Committed(Now(*clock_));
  auto [child, done] = e->setProcessEventTimeout(ctx_, ev::VoteCommitted, *tx);
  EXPECT_FALSE(child.Done());
  clock_->Advance(40s);
  ASSERT_TRUE(Eventually([&] { return child.Done(); }));
  EXPECT_TRUE(rt::Is(child.Cause(), ErrConsensusTimeout));
  // Called after the expiry, so the log line carries the timeout as its cause; a call before it
  // would log none.
  done();
  EXPECT_EQ(log_.Find("Process event done").at(0).Get("childCtx cause"), "consensus timeout");
}

TEST(ShuffleTest, RepeatedDrawOrder) {
  std::vector<eth::Address> list{Addr(0xa), Addr(0xb), Addr(0xc), Addr(0xd)};
  // A draw of 2^63 takes both paths of the bounded draw: the mask for 4 and 2, the product for 3.
  ShuffleValidators(list, uint64_t{1} << 63);
  EXPECT_EQ(list, (std::vector<eth::Address>{Addr(0xc), Addr(0xd), Addr(0xb), Addr(0xa)}));
  std::vector<eth::Address> one{Addr(1)};
  // A single entry never enters the loop, whatever the draw.
  ShuffleValidators(one, 12345);
  EXPECT_EQ(one[0], Addr(1));
}

TEST_F(EngineTest, Stagger) {
  auto e = Engine();
  const eth::U256 source = eth::U256(1) << 63;  // c, d, b, a after the shuffle
  struct Case {
    const char* name;
    rt::Result<std::vector<eth::Address>> list;
    Duration want;
  };
  // The shuffle brings index 2 to the front and index 0 to the end, so moving the wallet between
  // those places gives turns of 0 and 3 × 10 s. The other three cases fall back to 55 s.
  const std::vector<Case> cases = {
      {"position 0", std::vector<eth::Address>{Addr(0xa), Addr(0xb), wallet_, Addr(0xd)}, 0s},
      {"position 3", std::vector<eth::Address>{wallet_, Addr(0xb), Addr(0xc), Addr(0xd)}, 30s},
      {"absent", std::vector<eth::Address>{Addr(0xa), Addr(0xb)}, 55s},
      {"empty", std::vector<eth::Address>{}, 55s},
      {"unreadable", rt::Error(rt::New("down")), 55s},
  };
  for (const auto& c : cases) {
    contracts_->validators = c.list;
    EXPECT_EQ(e->getValidatorWaitTime(ctx_, source, 10s, 55s), c.want) << c.name;
  }
  // An absent wallet and an empty list are ordinary results; the unreadable list alone is logged
  // as an error.
  EXPECT_EQ(log_.Count("Failed to get active validators"), 1u);
}

TEST_F(EngineTest, HangingTransactions) {
  auto e = Engine();
  struct Case {
    uint64_t multiple, slot;
    bool want;
  };
  // Covers the switched-off multiple, the boundary where slot equals multiple, and one slot below
  // it.
  for (const auto& c : std::vector<Case>{{0, 100, false}, {3, 3, true}, {3, 2, false}}) {
    contracts_->hanging = eth::U256(c.multiple);
    EXPECT_EQ(*e->isTransactionHanging(ctx_, c.slot), c.want) << c.multiple << "/" << c.slot;
  }
  contracts_->hanging = rt::New("down");
  EXPECT_EQ(e->isTransactionHanging(ctx_, 1).error().Message(), "get hanging transaction multiple: down");
}

// Runs the wait on a second thread and ends it in three ways: by time, by an appeal and by a
// rotation.
TEST_F(EngineTest, AppealWindow) {
  auto e = Engine();
  struct Case {
    const char* name;
    std::function<void(entities::Transaction&)> during;
    bool wantSkip;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"window ends", [&](auto&) { clock_->Advance(500s); }, false, "Ended appeal time window"},
      {"appeal starts", [](auto& t) { t.StartAppeal(1); }, true, "Skipping finalize transaction due to appeal started"},
      {"leader rotates", [](auto& t) { t.LeaderRotated(1); }, true,
       "Skipping finalize transaction due to leader rotated (should only happen on leader timeout appeals)"},
  };
  for (const auto& c : cases) {
    auto tx = *entities::NewTransaction(Id(1));
    // The window starts at the reveal, so it is set to the present to leave the whole Accept time
    // to wait for.
    tx->Revealed(Now(*clock_));
    std::pair<bool, rt::Error> got;
    // Counted before the thread starts, so that the check below waits for one more than were
    // already there.
    const size_t waiters = clock_->Waiters();
    std::thread waiter([&] { got = e->waitForAppealTimeWindow(ctx_, *tx); });
    // Makes sure the thread is inside its wait, so the event interrupts a running window rather
    // than one not yet begun.
    ASSERT_TRUE(clock_->AwaitWaiters(waiters + 1));
    c.during(*tx);
    // The join must come before got is read, since the other thread writes it without a lock.
    waiter.join();
    EXPECT_EQ(got.first, c.wantSkip) << c.name;
    EXPECT_FALSE(got.second) << c.name;
    // The log is shared by the cases, but each expects a different line, so a count of 1 still
    // holds.
    EXPECT_EQ(log_.Count(c.line), 1u) << c.name;
  }
}

// A failing processIdleness at position 0: paced by the back-off, ended after 30 sends.
TEST_F(EngineTest, ProcessIdlenessFailingAtPositionZeroIsPacedAndGivesUp) {
  auto jump = std::make_shared<testsupport::JumpClock>();
  auto e = Engine({.clock = jump});
  contracts_->validators = std::vector<eth::Address>{wallet_};  // alone: position 0, no stagger
  auto tx = *entities::NewTransaction(Id(1));
  e->callProcessIdleness(ctx_, *tx);
  EXPECT_EQ(contracts_->processIdlenessCalls.load(), 30);
  auto waits = jump->Waits();
  // Thirty sends have 29 pauses between them; the first turn is 0 s and adds no entry.
  ASSERT_EQ(waits.size(), 29u);
  for (size_t i = 0; i < waits.size(); ++i) {
    // The doubling gives 1, 2, 4, 8, 16 and 32 s for indexes 0 to 5. Index 6 would be 64 s and is
    // held at 60 s.
    const Duration want = i < 6 ? Duration(std::chrono::seconds(1 << i)) : Duration(60s);
    EXPECT_EQ(waits[i], want) << i;
  }
  auto giveUp = log_.Find("Process idleness failed, giving up");
  ASSERT_EQ(giveUp.size(), 1u);
  EXPECT_EQ(giveUp[0].Get("attempts"), "30");
  EXPECT_EQ(log_.Count("Process idleness failed, retrying"), 29u);
}

TEST_F(EngineTest, ProcessIdlenessStopsAndSends) {
  auto jump = std::make_shared<testsupport::JumpClock>();
  auto e = Engine({.clock = jump});
  contracts_->validators = std::vector<eth::Address>{wallet_};
  struct Case {
    const char* name;
    std::function<void(entities::Transaction&)> prepare;
    int wantCalls;
    std::string line;
  };
  // Both signals are fired before the call while the turn is 0 s, so zero sends shows that an end
  // signal beats a timer that is ready too. The finalized case also pins the order of the end
  // signals. The sending case stays last because it leaves the fake answering with success.
  const std::vector<Case> cases = {
      {"undetermined", [](auto& t) { t.Undetermined(1); }, 0,
       "Transaction already undetermined, callProcessIdleness shutdown"},
      {"finalized", [](auto& t) { t.Finalize(); }, 0, "Transaction already finalized, callProcessIdleness shutdown"},
      {"sent", [&](auto&) { contracts_->processIdleness = eth::Transaction{}; }, 1,
       "Hanging transaction processed via processIdleness"},
  };
  for (const auto& c : cases) {
    // The fake counts across cases, so the counter goes back to 0 for each.
    contracts_->processIdlenessCalls = 0;
    auto tx = *entities::NewTransaction(Id(1));
    c.prepare(*tx);
    e->callProcessIdleness(ctx_, *tx);
    EXPECT_EQ(contracts_->processIdlenessCalls.load(), c.wantCalls) << c.name;
    EXPECT_EQ(log_.Count(c.line), 1u) << c.name;
  }
}

// ---- the transaction table ----

contracts::TransactionData Data(uint8_t id, uint8_t status, uint64_t block) {
  contracts::TransactionData d;
  d.Id.bytes[31] = id;
  d.Status = status;
  d.BlockNumber = block;
  d.RandomSeed.bytes.fill(0x5e);
  d.Recipient = Addr(0x77);
  d.Timestamps.Pending = 10;
  d.RoundData.resize(1);
  return d;
}

TEST_F(EngineTest, AcquireTransaction) {
  auto e = Engine();
  auto first = e->acquireTransaction(ctx_, Data(1, 1, 5), {entities::UpdateBlockNumber(5)});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Status(), TxStatus::Pending);
  EXPECT_EQ((*first)->Recipient(), Addr(0x77));
  EXPECT_EQ((*first)->PendingAt(), 10);
  EXPECT_EQ(log_.Count("Transaction acquired"), 1u);
  // The same id at a newer block must refresh the stored entity in place: the pointer stays the
  // same and the new status shows through the first handle.
  auto again = e->acquireTransaction(ctx_, Data(1, 3, 6), {entities::UpdateBlockNumber(6)});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ((*first)->Status(), TxStatus::Committing);

  // Data read at an older block changes nothing and is no error.
  auto older = Data(1, 5, 4);
  // Differs from the stored recipient so that the check below would notice if the second group of
  // updates had run.
  older.Recipient = Addr(0x99);
  auto stale = e->acquireTransaction(ctx_, older, {entities::UpdateBlockNumber(4)});
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, *first);
  EXPECT_EQ((*first)->Status(), TxStatus::Committing);
  EXPECT_EQ((*first)->Recipient(), Addr(0x77));
  EXPECT_EQ(log_.Count("Skipping transaction update with"), 1u);

  struct Case {
    uint8_t status;
    bool ok;
  };
  // 0 and 15 lie just outside the accepted statuses and 14 is the highest one tried. The accepted
  // case has to come last: it stores id 2, and the failing cases check that id 2 is absent.
  for (const auto& c : std::vector<Case>{{0, false}, {15, false}, {14, true}}) {
    auto got = e->acquireTransaction(ctx_, Data(2, c.status, 1), {});
    EXPECT_EQ(got.has_value(), c.ok) << int(c.status);
    if (!c.ok) {
      EXPECT_TRUE(got.error().Message().starts_with("update transaction: invalid transaction status")) << int(c.status);
      EXPECT_FALSE(e->getTransaction(Id(2))) << "a failed first acquire leaves none";
    }
  }
}

TEST_F(EngineTest, DeleteTransaction) {
  auto e = Engine();
  auto tx = *e->acquireTransaction(ctx_, Data(1, 1, 1), {});
  bool cancelled = false;
  tx->SetCancelProcessing([&] { cancelled = true; });
  // Taken before the deletion to show that a handle obtained earlier sees the signal fire.
  auto finalized = tx->WasFinalized();
  // An empty error converts to false and means success.
  ASSERT_FALSE(e->deleteTransaction(Id(1)));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(finalized.Fired());
  auto gone = e->getTransaction(Id(1));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(rt::Is(gone.error(), ErrTxNotFound));
  EXPECT_EQ(gone.error().Message(), "from cache: transaction not found");
  // A second deletion already fails at the lookup, so the error is ErrTxNotFound and not the
  // table's ErrKeyNotFound.
  EXPECT_TRUE(rt::Is(e->deleteTransaction(Id(1)), ErrTxNotFound));
}

TEST_F(EngineTest, ConcurrentAcquiresShareOneEntity) {
  auto e = Engine();
  constexpr int kTasks = 8;
  std::vector<std::shared_ptr<entities::Transaction>> got(kTasks);
  std::vector<std::thread> ts;
  // Holds the threads back until they have all been created, so that their first acquires overlap
  // as much as possible.
  std::atomic<bool> go{false};
  for (int i = 0; i < kTasks; ++i) {
    ts.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // No block number update is passed, so the differing blocks can't make one thread's data
      // count as older than another's.
      auto r = e->acquireTransaction(ctx_, Data(9, 1, static_cast<uint64_t>(i)), {});
      ASSERT_TRUE(r);
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
      // joins come before the reads.
      got[i] = *r;
    });
  }
  go = true;
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // The table must hold the very entity the threads received, not a later replacement.
  EXPECT_EQ(*e->getTransaction(Id(9)), got[0]);
}

TEST_F(EngineTest, RunDataBudget) {
  auto e = Engine();  // chain-submit buffer 30 s
  struct Case {
    const char* name;
    std::optional<Duration> deadline;
    int64_t want;
  };
  // 40 s less the 30 s buffer leaves 10 s, or 10000 ms. 20 s less the buffer is negative, so the
  // limit stays at 500000, the same as without a deadline.
  const std::vector<Case> cases = {
      {"40 s left caps at 10 s", 40s, 10000},
      {"20 s left leaves it", 20s, 500000},
      {"no deadline leaves it", std::nullopt, 500000},
  };
  for (const auto& c : cases) {
    rt::Context ctx = ctx_;
    rt::CancelFunc cancel = [] {};
    // The timeout runs on real time, unlike the engine's fake clock, because the budget is
    // measured against the real clock.
    if (c.deadline) std::tie(ctx, cancel) = rt::WithTimeout(ctx_, *c.deadline);
    auto run = e->zelkorTxData(ctx, Data(1, 1, 1), true);
    cancel();
    ASSERT_TRUE(run) << c.name;
    // Real time passes between the deadline and the computation: the budget only shrinks.
    EXPECT_LE(run->GasLimit.Int(), c.want) << c.name;
    // Allows up to 3 s for a slow run before the shrunken budget counts as a failure.
    EXPECT_GT(run->GasLimit.Int(), c.want - 3000) << c.name;
  }
  // A validator needs the leader's data, unless the leader timed out (only the time-out code
  // encodes to no bytes): empty data under a success code is refused.
  auto noLeaderData = Data(1, 1, 1);
  noLeaderData.TxExecutionResult = zelkorglue::kVoteSuccess;
  // Passing false for isLeader is what asks for the leader's data; the cases above passed true and
  // needed none.
  auto bad = e->zelkorTxData(ctx_, noLeaderData, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "zelkorTxDataFrom: leader public data is empty");
  EXPECT_EQ(log_.Count("zelkorTxData: txData invalid"), 1u);
}

}  // namespace
}  // namespace tw::consensus
