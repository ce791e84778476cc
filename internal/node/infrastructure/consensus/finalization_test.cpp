// The finalization run, its sends and staggers, and the last-vote watcher, on fakes and a
// FakeClock.

#include "internal/node/infrastructure/consensus/contracts/errors.hpp"
#include "internal/node/infrastructure/consensus/engine_fakes_test.hpp"
#include "internal/node/infrastructure/transact/errors.hpp"

namespace tw::consensus {
namespace {

using namespace std::chrono_literals;
using namespace testing;


// The chain's refusal naming FinalizationNotAllowed, as the transaction path reports it.
rt::Error NotAllowed() {
  // The revert data is the bare selector behind "0x", with no arguments. A table without the entry
  // gives a plain error whose text names the cause, not a refusal.
  for (const auto& [selector, info] : contracts::KnownConsensusContractErrors()) {
    if (info.Name == "FinalizationNotAllowed") return transact::NewRevertDataError("execution reverted", "0x" + selector);
  }
  return rt::New("FinalizationNotAllowed not in the table");
}


// Tests replace contracts_, and some also clock_, for each case and call Engine() only afterwards,
// so that an engine works on that case's fakes and its counters start at zero.
class FinalizationTest : public EngineTest {
 protected:
  // Whole seconds of the fake wall clock, the unit in which the entities take their reveal times;
  // fractions are cut off.
  uint64_t Now() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count());
  }
  // An entity whose appeal window has passed.
  std::shared_ptr<entities::Transaction> Revealed(uint8_t id = 1) {
    // Revealed at second 0, the 500 s window ended long before the fake clock's wall time, so a
    // run goes straight on to its can-finalize check.
    auto tx = *entities::NewTransaction(TestTxID(id));
    tx->Revealed(0);
    return tx;
  }
  // Call it before moving the clock or reading NextWaiter: a wait that the run's thread registers
  // after an Advance would count from the later time, and the test would hang.
  bool AwaitWait() const { return AwaitClockWait(*clock_); }
  // Runs fn in a thread joined by the returned guard.
  std::unique_ptr<std::jthread> Start(std::function<void()> fn) { return std::make_unique<std::jthread>(std::move(fn)); }
};

// The stagger keeps the validators from sending together: position 0 sends at once, position 1
// after 120 s, a node outside the list after 180 s. A finalization seen in between must save the
// send altogether.
TEST_F(FinalizationTest, StaggerByPositionAndTheSecondStopsOnFinalized) {
  struct Case {
    const char* name;
    std::optional<size_t> position;  // none: outside the active list
    // Also steers the test: zero means that the run passes without a pause, so nothing is awaited
    // on the clock.
    Duration stagger;
    bool finalizedMeanwhile;
  };
  const std::vector<Case> cases = {
      {"first sends at once", 0, 0s, false},
      {"second waits 120 s", 1, 120s, false},
      {"second stops when finalized meanwhile", 1, 120s, true},
      {"outside the set waits 180 s", std::nullopt, 180s, false},
  };
  for (const auto& c : cases) {
    contracts_ = std::make_shared<FakeContracts>();
    clock_ = std::make_shared<rt::FakeClock>();
    log_.Clear();
    auto tx = Revealed();
    // Must match the default id of Revealed(), since ListWith uses it to build a list of three in
    // which wallet_ comes out at the wanted position.
    const uint64_t seed = 1;  // the id's low 64 bits
    contracts_->validators = c.position ? ListWith(wallet_, *c.position, 3, seed) : std::vector<eth::Address>{Addr(1)};
    auto e = Engine();
    auto run = Start([&] { e->executeFinalizeTransaction(ctx_, tx); });
    // A run without a stagger may already be over here, and waiting for its two clock waits would
    // fail.
    if (c.stagger > 0s) {
      ASSERT_TRUE(clock_->AwaitWaiters(2)) << c.name;  // the run's deadline and its stagger
      // The contract is asked before the stagger begins, so the one check has been made while no
      // send has.
      EXPECT_EQ(contracts_->canFinalizeCalls.load(), 1) << c.name;
      if (c.finalizedMeanwhile) {
        // The signal alone must wake the stagger; the clock stays where it is.
        tx->Finalize();
      } else {
        // Checks both sides of the boundary: with 120 s, nothing may be sent at 119 s and the send
        // is due at 120 s. The 5 ms are real time, which gives a run that wakes too early the
        // chance to show itself.
        clock_->Advance(c.stagger - 1s);
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(contracts_->finalizeCalls.load(), 0) << c.name;
        clock_->Advance(1s);
      }
    }
    // Destroying the jthread joins it, so the counts and log lines read below are final.
    run.reset();
    if (c.finalizedMeanwhile) {
      EXPECT_EQ(contracts_->finalizeCalls.load(), 0) << c.name;
      EXPECT_EQ(log_.Count("Transaction already finalized, skipping finalize transaction"), 1u) << c.name;
    } else {
      EXPECT_EQ(contracts_->finalizeCalls.load(), 1) << c.name;
      auto done = log_.Find("Transaction finalized");
      ASSERT_EQ(done.size(), 1u) << c.name;
      // A hash in hex: "0x" and 64 digits.
      EXPECT_EQ(done[0].Get("txHash")->size(), 66u);
    }
    // Holds for the stopped case too, as the window is passed before the stagger starts.
    EXPECT_EQ(log_.Count("Ended appeal time window"), 1u) << c.name;
  }
}

// The last vote and the acceptance each start a run for the transaction; at the same stagger
// both would send, the second bound to revert. One run of a node sends; once it has ended, a
// later run may send again.
TEST_F(FinalizationTest, OneRunOfANodeSendsForATransaction) {
  contracts_->validators = std::vector<eth::Address>{wallet_};  // first: both runs send at once
  auto tx = Revealed();
  // sending tells the test that the first run is inside its check; mined lets that run go on.
  rt::Signal sending, mined;
  contracts_->canFinalizeFn = [&](const rt::Context& c, const TxID&) -> rt::Error {
    // Later calls pass at once. Were a second run let in by mistake, it would raise the counts
    // below and fail the test, not block this thread on mined, which is fired only further down.
    if (sending.Fired()) return {};
    sending.Fire();
    return mined.Wait(c);  // the first run holds here, as a send awaiting its receipt would
  };
  auto e = Engine();
  auto first = Start([&] { e->executeFinalizeTransaction(ctx_, tx); });
  // Wait gives an empty error once the signal has fired, and an error if the context ends first.
  ASSERT_FALSE(sending.Wait(ctx_));
  // Runs on the test's own thread and must return while the first run is still held; the unchanged
  // count of one check shows that it left before asking the contract.
  e->executeFinalizeTransaction(ctx_, tx);
  EXPECT_EQ(log_.Count("Finalization already running for transaction, skipping"), 1u);
  EXPECT_EQ(contracts_->canFinalizeCalls.load(), 1);
  mined.Fire();
  first.reset();
  EXPECT_EQ(contracts_->finalizeCalls.load(), 1);
  e->executeFinalizeTransaction(ctx_, tx);  // the first has ended: this one sends
  EXPECT_EQ(contracts_->finalizeCalls.load(), 2);
}

// The clock is shared by the cases, and the first one moves it by 400 s. Each reveal time is
// therefore taken from Now(), which leaves the same 400 s every time.
TEST_F(FinalizationTest, AppealWindow) {
  struct Case {
    const char* name;
    std::function<void(entities::Transaction&)> during;  // none: the window passes
    const char* line;
    // Expected number of checks and also of sends: a run that leaves the window early makes
    // neither.
    int canFinalize;
  };
  const std::vector<Case> cases = {
      {"window passes", {}, "Ended appeal time window", 1},
      {"appeal started", [](entities::Transaction& t) { t.StartAppeal(5); },
       "Skipping finalize transaction due to appeal started", 0},
      {"leader rotated", [](entities::Transaction& t) { t.LeaderRotated(5); },
       "Skipping finalize transaction due to leader rotated (should only happen on leader timeout appeals)", 0},
  };
  for (const auto& c : cases) {
    contracts_ = std::make_shared<FakeContracts>();
    log_.Clear();
    contracts_->validators = std::vector<eth::Address>{wallet_};
    auto tx = *entities::NewTransaction(TestTxID(1));
    tx->Revealed(Now() - 100);  // Accept is 500 s: 400 s left
    auto e = Engine();
    auto run = Start([&] { e->executeFinalizeTransaction(ctx_, tx); });
    ASSERT_TRUE(AwaitWait());
    // 500 s less the 100 s already gone is 400 s, printed as 6m40s.
    EXPECT_EQ(log_.Find("Waiting for transaction appeal time window").at(0).Get("time_window"), "6m40s");
    if (c.during) {
      // Sets off the entity's signal while the run waits; with the clock unmoved, only that signal
      // can end the wait.
      c.during(*tx);
    } else {
      clock_->Advance(400s);
    }
    run.reset();
    EXPECT_EQ(log_.Count(c.line), 1u) << c.name;
    EXPECT_EQ(contracts_->canFinalizeCalls.load(), c.canFinalize) << c.name;
    EXPECT_EQ(contracts_->finalizeCalls.load(), c.canFinalize) << c.name;
  }
}

// What the run makes of each answer to its send: success, an outcome that counts as finalized
// already, a refusal worth another try, or a failure that lasts until the attempts are used up.
TEST_F(FinalizationTest, SendOutcomes) {
  struct Case {
    const char* name;
    // Taken in order, one for each send, and the last one keeps being given: the single
    // "connection reset" serves all 30 sends.
    std::deque<rt::Result<eth::Transaction>> answers;
    const char* line;
    logging::LogLevel level;
    // canFinalize stays at 1 even with retries, because these are repeats of the send alone and do
    // not go back to the check. Two refusals and then a success make 3 sends and 2 warnings; 30
    // failures make 29, as no retry follows the last.
    int sends, canFinalize;
    size_t warned;           // "Failed to finalize transaction": one per retry of the run's own sends
    int clientFailures = 0;  // attempts the contract client's own send loop retries before it answers
  };
  const auto tx0 = eth::Transaction{};
  const std::vector<Case> cases = {
      {"already finalized inside ErrFinalizeTx", {rt::Error(contracts::ErrAlreadyFinalized)},
       "Transaction already finalized", logging::LogLevel::kInfo, 1, 1, 0},
      {"skip", {rt::Join(rt::New("busy"), rt::Error(ErrSkip))}, "Transaction already finalized",
       logging::LogLevel::kInfo, 1, 1, 0},
      // Refusals are first retried by the send itself, a second apart.
      {"not allowed, then sent", {NotAllowed(), NotAllowed(), tx0}, "Transaction finalized", logging::LogLevel::kInfo, 3,
       1, 2},
      {"reverted, then sent", {rt::Error(transact::ErrTransactionReverted), tx0}, "Transaction finalized",
       logging::LogLevel::kInfo, 2, 1, 1},
      {"transient: 30 attempts, then the run ends", {rt::Error(rt::New("connection reset"))}, "Finalize transaction",
       logging::LogLevel::kError, 30, 1, 29},
      // The client's retries are its own: they neither log the run's line nor move its count.
      {"sent after the client's own retries", {tx0}, "Transaction finalized", logging::LogLevel::kInfo, 1, 1, 0, 2},
  };
  for (const auto& c : cases) {
    contracts_ = std::make_shared<FakeContracts>();
    clock_ = std::make_shared<rt::FakeClock>();
    log_.Clear();
    contracts_->validators = std::vector<eth::Address>{wallet_};
    contracts_->finalizeAnswers = c.answers;
    contracts_->finalizeClientFailures = c.clientFailures;
    auto tx = Revealed();
    auto e = Engine({.clock = clock_});
    auto run = Start([&] { e->executeFinalizeTransaction(ctx_, tx); });
    // Two waits at every step: the run's deadline and the retry's pause.
    ASSERT_TRUE(StepClockUntil(*clock_, [&] { return log_.Count(c.line) == 1; }, 2)) << c.name;
    run.reset();
    // Giving up after the last attempt is the one outcome here logged as an error; an already
    // finalized transaction is ordinary information.
    EXPECT_EQ(log_.Find(c.line).at(0).level, c.level) << c.name;
    EXPECT_EQ(contracts_->finalizeCalls.load(), c.sends) << c.name;
    EXPECT_EQ(contracts_->canFinalizeCalls.load(), c.canFinalize) << c.name;
    EXPECT_EQ(log_.Count("Failed to finalize transaction"), c.warned) << c.name;
    // Cases without the success line, or with retries of the run's own, are passed over. With two
    // client failures the count must still read "0", as those never reach the run's counter.
    if (auto sent = log_.Find("Transaction finalized Success"); !sent.empty() && c.sends == 1) {
      EXPECT_EQ(sent[0].Get("retryCount"), "0") << c.name << ": sent at the run's first attempt";
    }
  }
}

// The deadline is 600 s from the start of the run. What it cuts short decides the line and its
// level: an error during the stagger, a debug line inside the can-finalize wait.
TEST_F(FinalizationTest, DeadlineEndsTheRun) {
  struct Case {
    const char* name;
    // Adjusts the fakes and the settings together, and has to run before the engine is built from
    // them.
    std::function<void(FakeContracts&, ConsensusSettings&)> script;
    const char* line;
    logging::LogLevel level;
  };
  const std::vector<Case> cases = {
      {"during the stagger",
       [](FakeContracts& f, ConsensusSettings& s) {
         f.validators = std::vector<eth::Address>{Addr(1)};
         // At 900 s the stagger cannot end before the 600 s deadline, so only the deadline can end
         // the wait.
         s.finalizeWait = {120s, 900s};  // outside the set: longer than the deadline
       },
       "Context done, skipping finalize transaction", logging::LogLevel::kError},
      {"inside the can-finalize wait",
       [](FakeContracts& f, ConsensusSettings&) {
         // Blocks until the run's own context ends and hands back that context's error, as a
         // contract wait cut off by the deadline would.
         f.canFinalizeFn = [](const rt::Context& c, const TxID&) {
           c.WaitDone();
           return c.Err();
         };
       },
       "Cannot finalize transaction", logging::LogLevel::kDebug},
  };
  for (const auto& c : cases) {
    contracts_ = std::make_shared<FakeContracts>();
    clock_ = std::make_shared<rt::FakeClock>();
    log_.Clear();
    ConsensusSettings s{.clock = clock_};
    c.script(*contracts_, s);
    auto e = *NewConsensus(ctx_, log_.CtxLogger(), client_, contracts_, wallet_, std::make_shared<FakeSigner>(),
                           zelkor_, store_, std::make_shared<TransactionTable>(), broker_, "validator", false, stop_,
                           router_, 8, 2, Duration{}, s);
    auto tx = Revealed();
    auto run = Start([&] { e->executeFinalizeTransaction(ctx_, tx); });
    ASSERT_TRUE(AwaitWait()) << c.name;
    // One second short of the deadline the run must still be waiting; the next Advance completes
    // the 600 s.
    clock_->Advance(599s);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(log_.Count(c.line), 0u) << c.name;
    clock_->Advance(1s);
    run.reset();
    // An ASSERT, since the next line reads the first match and needs one to exist.
    ASSERT_EQ(log_.Count(c.line), 1u) << c.name;
    EXPECT_EQ(log_.Find(c.line).at(0).level, c.level) << c.name;
    EXPECT_EQ(contracts_->finalizeCalls.load(), 0) << c.name;
  }
}

// Each send is refused while the check keeps passing, so the run goes round between the two. The
// deadline has to break that circle, without a success line.
TEST_F(FinalizationTest, RefusedUntilTheDeadline) {
  contracts_->validators = std::vector<eth::Address>{wallet_};
  contracts_->finalizeAnswers = {NotAllowed()};
  // Empty while the run's context lives, so the check passes at once; after the deadline it
  // returns the context's error.
  contracts_->canFinalizeFn = [](const rt::Context& c, const TxID&) { return c.Err(); };
  auto tx = Revealed();
  auto e = Engine();
  auto run = Start([&] { e->executeFinalizeTransaction(ctx_, tx); });
  // The deadline may strike during a send's pause or at the check, and each place has its own
  // line. Either is right, but exactly one must appear.
  auto ended = [&] {
    return log_.Count("Context done, skipping finalize transaction") + log_.Count("Cannot finalize transaction") == 1;
  };
  // The two waits are the run's deadline and the pause before the next send; stepping with fewer
  // present could move time before the pause is registered.
  const bool finished = StepClockUntil(*clock_, ended, 2);
  // Prints how often each message was logged, to show where the run got stuck. It stands before
  // the ASSERT, which leaves the test.
  if (!finished) {
    std::map<std::string, int> seen;
    for (auto& l : log_.Lines()) ++seen[l.message];
    for (auto& [m, n] : seen) std::cerr << n << " " << m << "\n";
  }
  ASSERT_TRUE(finished);
  run.reset();
  // Lower bounds only: they prove several rounds through the check without fixing how many fit
  // into the deadline.
  EXPECT_GT(contracts_->canFinalizeCalls.load(), 2);
  EXPECT_GT(log_.Count("Finalization reverted, retrying after WaitUntilCanFinalize"), 2u);
  EXPECT_EQ(log_.Count("Transaction finalized"), 0u);
}

TEST_F(FinalizationTest, ShutdownLinesAreDebugExceptDuringTheAppealWindow) {
  struct Case {
    const char* name;
    bool inWindow;
    const char* line;
    logging::LogLevel level;
  };
  const std::vector<Case> cases = {
      {"stagger", false, "Shutting down, skipping finalize transaction", logging::LogLevel::kDebug},
      {"appeal window", true, "Can not finalize transaction", logging::LogLevel::kError},
  };
  for (const auto& c : cases) {
    contracts_ = std::make_shared<FakeContracts>();
    log_.Clear();
    contracts_->validators = std::vector<eth::Address>{Addr(1)};  // 180 s stagger
    auto tx = *entities::NewTransaction(TestTxID(1));
    // Revealed now, the whole window still lies ahead and the run waits there; revealed at 0, it
    // is past and the run waits in its stagger.
    tx->Revealed(c.inWindow ? Now() : 0);
    auto e = Engine();
    // A child context for each case, so that ending it leaves ctx_ usable for the next one.
    auto [sctx, stop] = rt::WithCancelCause(ctx_);
    auto run = Start([&, sctx = sctx] { e->executeFinalizeTransaction(sctx, tx); });
    ASSERT_TRUE(AwaitWait());
    // The cause is what marks this as a shutdown; a context ended for another reason takes the
    // other lines.
    stop(threads::ErrSignalShutdown);
    run.reset();
    auto lines = log_.Find(c.line);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, c.level) << c.name;
    if (c.inWindow) {
      EXPECT_NE(lines[0].Get("error")->find("wait for appeal time window"), std::string::npos);
    }
    // A shutdown must not be reported as the run's deadline.
    EXPECT_EQ(log_.Count("Context done, skipping finalize transaction"), 0u) << c.name;
  }
}

// ---- the last-vote watcher ----

TEST_F(FinalizationTest, LastVoteWatcherEndsOnSignals) {
  struct Case {
    const char* name;
    std::function<void(entities::Transaction&)> act;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"revealed in time", [](entities::Transaction& t) { t.Revealed(1); },
       "Transaction revealed, skipping idle finalization process"},
      {"rotated", [](entities::Transaction& t) { t.LeaderRotated(1); },
       "Skipping finalize transaction due to leader rotated"},
      {"undetermined", [](entities::Transaction& t) { t.Undetermined(1); },
       "Transaction already undetermined, skipping idle finalization process"},
  };
  for (const auto& c : cases) {
    contracts_ = std::make_shared<FakeContracts>();
    log_.Clear();
    auto tx = *entities::NewTransaction(TestTxID(1));
    tx->LeaderRevealed(Now());
    auto e = Engine();
    auto run = Start([&] { e->lastVoteWatcher(ctx_, tx); });
    ASSERT_TRUE(AwaitWait());
    EXPECT_EQ(log_.Find("LastVoteWatcher waiting for timeout").at(0).Get("timeout"), "6m40s");  // Reveal 400 s
    c.act(*tx);
    run.reset();
    EXPECT_EQ(log_.Count(c.line), 1u) << c.name;
    EXPECT_EQ(contracts_->processIdlenessCalls.load(), 0) << c.name;
  }
}

TEST_F(FinalizationTest, LastVoteWatcherReportsAfterTheRevealDeadline) {
  contracts_->validators = std::vector<eth::Address>{wallet_};  // first in the idleness order
  // The answer has to be set for the report to succeed; the back-off test leaves it out and sees
  // each call fail.
  contracts_->processIdleness = eth::Transaction{};
  auto tx = *entities::NewTransaction(TestTxID(1));
  // With 400 s to reveal and 100 s gone, 300 s remain, which is the step taken below.
  const uint64_t leaderRevealedAt = Now() - 100;
  tx->LeaderRevealed(leaderRevealedAt);
  auto e = Engine();
  auto run = Start([&] { e->lastVoteWatcher(ctx_, tx); });
  ASSERT_TRUE(AwaitWait());
  clock_->Advance(300s);
  run.reset();
  // No vote arrived: the watcher itself marks the entity as revealed, with the deadline as the
  // time, and so releases whoever waits for that signal.
  EXPECT_TRUE(tx->WasRevealed().Fired());
  EXPECT_EQ(tx->RevealedAt(), eth::U256(leaderRevealedAt + 400));
  EXPECT_EQ(contracts_->processIdlenessCalls.load(), 1);
  EXPECT_EQ(log_.Find("Transaction idle processed").at(0).Get("txHash")->size(), 66u);
}

// The pauses double from 1 s up to a cap: after 32 s the next would be 64 s and is held to 60 s.
// After 30 failed sends the watcher gives up.
TEST_F(FinalizationTest, LastVoteWatcherBacksOffAndGivesUp) {
  contracts_->validators = std::vector<eth::Address>{wallet_};  // stagger 0: the back-off paces the sends
  auto tx = *entities::NewTransaction(TestTxID(1));
  tx->LeaderRevealed(0);  // the deadline has passed
  auto e = Engine();
  auto run = Start([&] { e->lastVoteWatcher(ctx_, tx); });
  // 1, 2, 4 … 60 s between sends: a second after the first failure there is exactly one more.
  ASSERT_TRUE(Eventually([&] { return contracts_->processIdlenessCalls.load() == 1; }));
  // The call is counted before the pause that follows it is registered, so the next waiter can be
  // read only after this.
  ASSERT_TRUE(AwaitWait());
  EXPECT_EQ(*clock_->NextWaiter() - clock_->Now(), 1s);
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return contracts_->processIdlenessCalls.load() == 2; }));
  ASSERT_TRUE(AwaitWait());
  EXPECT_EQ(*clock_->NextWaiter() - clock_->Now(), 2s);
  ASSERT_TRUE(StepClockUntil(*clock_, [&] { return log_.Count("Process idleness failed, giving up") == 1; }));
  run.reset();
  EXPECT_EQ(contracts_->processIdlenessCalls.load(), 30);
  auto last = log_.Find("Process idleness failed, giving up").at(0);
  EXPECT_EQ(last.level, logging::LogLevel::kError);
  EXPECT_EQ(last.Get("attempts"), "30");
  // One for each failure that is followed by another try; the thirtieth logs the giving-up line
  // instead.
  EXPECT_EQ(log_.Count("Process idleness failed, retrying"), 29u);
}

TEST_F(FinalizationTest, LastVoteWatcherStaggerEndsOnSignalsAndSharesTheSender) {
  struct Case {
    const char* name;
    std::function<void(entities::Transaction&)> act;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"finalized", [](entities::Transaction& t) { t.Finalize(); },
       "Transaction already finalized, skipping finalize transaction"},
      {"appealed", [](entities::Transaction& t) { t.StartAppeal(1); }, "Transaction appealed, skipping finalize transaction"},
      {"accepted", [](entities::Transaction& t) { t.Accepted(1); }, "Transaction accepted, finalizing from accepted handler"},
      {"rotated", [](entities::Transaction& t) { t.LeaderRotated(1); }, "Skipping finalize transaction due to leader rotated"},
  };
  for (const auto& c : cases) {
    contracts_ = std::make_shared<FakeContracts>();
    log_.Clear();
    contracts_->validators = std::vector<eth::Address>{Addr(1)};  // outside: 3,600 s stagger
    auto tx = *entities::NewTransaction(TestTxID(1));
    // The reveal deadline has long passed, so the watcher goes straight to its stagger.
    tx->LeaderRevealed(0);
    auto e = Engine();
    auto run = Start([&] { e->lastVoteWatcher(ctx_, tx); });
    ASSERT_TRUE(AwaitWait());
    // The core's idleness sender of the same transaction does not start a second one.
    e->callProcessIdleness(ctx_, *tx);
    // Still the full 3,600 s of the first sender, with the clock unmoved. The call above has
    // returned on the test's thread, where a second sender would have sat in its own stagger.
    EXPECT_EQ(*clock_->NextWaiter() - clock_->Now(), 3600s) << c.name;
    c.act(*tx);
    run.reset();
    EXPECT_EQ(log_.Count(c.line), 1u) << c.name;
    EXPECT_EQ(contracts_->processIdlenessCalls.load(), 0) << c.name;
  }
}

// ---- the vote-revealed handler ----

TEST_F(FinalizationTest, VoteRevealedHandler) {
  struct Case {
    const char* name;
    bool last;
    rt::Result<TxStatus> status;  // an error: the read fails at once
    const char* line;
    bool finalizes;
  };
  const std::vector<Case> cases = {
      {"not the last vote", false, TxStatus::Revealing, "VoteRevealed Event is not the last vote", false},
      {"proposing after a rotation", true, TxStatus::Proposing,
       "Transaction is proposing due to leader rotation, skipping finalize", false},
      {"unreadable", true, rt::Error(contracts::ErrValidatorSelectionFailed), "Can not process finalize transaction",
       false},
      {"last vote", true, TxStatus::Accepted, "Processing finalize transaction", true},
  };
  for (const auto& c : cases) {
    contracts_ = std::make_shared<FakeContracts>();
    log_.Clear();
    contracts_->validators = std::vector<eth::Address>{wallet_};
    std::atomic<int> reads{0};
    contracts_->allData = [&](const TxID& id, std::optional<uint64_t> block,
                              const std::vector<TxStatus>&) -> rt::Result<contracts::TransactionData> {
      ++reads;
      // The read must be made at the event's block, the 42 set on the event below.
      EXPECT_EQ(block, 42u);
      if (!c.status) return c.status.error();
      contracts::TransactionData d;
      d.Id = eth::Hash::FromBytes(id.bytes);
      d.Status = static_cast<uint8_t>(*c.status);
      d.Timestamps.LastVote = 7;  // long past: the appeal window is over
      return d;
    };
    auto e = Engine();
    consensusmain::ConsensusMainVoteRevealed ev{.TxId = eth::Hash::FromBytes(TestTxID(1).bytes), .IsLastVote = c.last};
    ev.Raw.blockNumber = 42;
    // Returns only after the whole finalization run. No clock step is needed: wallet_ is first in
    // the list and the window is over.
    e->processVoteRevealedEvent(ctx_, ev);
    EXPECT_EQ(log_.Count(c.line), 1u) << c.name;
    EXPECT_EQ(reads.load(), c.last ? 1 : 0) << c.name;
    EXPECT_EQ(contracts_->finalizeCalls.load(), c.finalizes ? 1 : 0) << c.name;
    if (c.finalizes) {
      // The handler created the entity from the contract data and left it in the engine, with the
      // last vote's time as its reveal time and the event's block as its own.
      auto tx = e->getTransaction(TestTxID(1));
      ASSERT_TRUE(tx);
      EXPECT_EQ((*tx)->RevealedAt(), eth::U256(7));
      EXPECT_EQ((*tx)->BlockNumber(), 42u);
    }
  }
  // The log is cleared at the start of each case.
  EXPECT_EQ(log_.Count("VoteRevealed Event Detected!"), 1u);  // the last case's
}

}  // namespace
}  // namespace tw::consensus
