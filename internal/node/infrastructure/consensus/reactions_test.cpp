// The finalized, undetermined and leader reactions and their watchers, on fakes and a FakeClock.

#include "internal/node/infrastructure/consensus/engine_fakes_test.hpp"

namespace tw::consensus {
namespace {

using namespace std::chrono_literals;
using namespace testing;

eth::Hash Hash(const TxID& id) { return eth::Hash::FromBytes(id.bytes); }

// The message holds a shared const T, and the watchers cast to that record type. A payload of
// another type, such as the plain string used in WatcherRows, ends in their cast-failure line.
template <class T>
pubsub::Message Event(T record) {
  return pubsub::Message::Share(std::make_shared<const T>(std::move(record)));
}

// Watchers run in one group and leave their end results in results_, while handlers are called
// directly by the tests. Chain sets what the fake contract answers and has to be called before the
// code that reads it.
class ReactionsTest : public EngineTest {
 protected:
  // The stop signal must fire before the wait, or watchers still running would never return. A
  // test that has already waited for the group resets it, and the wait is then skipped.
  void TearDown() override {
    stop_.Fire();
    if (group_) (void)group_->Wait();
  }
  // The first call creates the group from its context; later calls join that group and their own
  // ctx is not used. A watcher's error is stored and not returned to the group, so that one
  // watcher's end does not cancel the others.
  void Run(std::function<rt::Error(const rt::Context&)> watcher, const rt::Context& ctx) {
    if (!group_) group_ = threads::NewGroup(ctx);
    group_->Go([watcher, this](const rt::Context& c) {
      auto err = watcher(c);
      std::lock_guard lock(mu_);
      results_.push_back(err);
      return rt::Error{};
    });
  }
  // Unix seconds of the fake clock, the form of the chain's timestamps. Taking them from the clock
  // the engine runs on makes the time windows in these tests exact.
  uint64_t Now() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count());
  }
  // The chain answers this status (and timestamps) for every read; with validators, one round
  // that the first of them leads.
  void Chain(TxStatus status, idleness::IIdlenessTimestamps ts = {}, std::vector<eth::Address> round = {}) {
    // The values are captured by copy because the callback is called long after Chain has
    // returned. The list of wanted statuses is ignored, so it is up to the engine to accept or
    // refuse the given status.
    contracts_->allData = [status, ts, round](const TxID& id, std::optional<uint64_t> block,
                                              const std::vector<TxStatus>&) -> rt::Result<contracts::TransactionData> {
      contracts::TransactionData d;
      d.Id = eth::Hash::FromBytes(id.bytes);
      d.Status = static_cast<uint8_t>(status);
      d.Timestamps = ts;
      d.BlockNumber = block;
      if (!round.empty()) {
        consensusdata::ITransactionsRoundData r;
        r.LeaderIndex = 0;
        r.ValidatorVotesHash.assign(round.size(), eth::Hash{});
        r.RoundValidators = round;
        d.RoundData.push_back(r);
      }
      return d;
    };
  }
  bool AwaitWait() const { return AwaitClockWait(*clock_); }

  std::optional<threads::Group> group_;
  // Guards results_ while watchers are ending. The tests read the results without it, but only
  // after the group's wait has returned.
  std::mutex mu_;
  std::vector<rt::Error> results_;
};

// ---- tx-finalized ----

TEST_F(ReactionsTest, FinalizedEndsEveryWaitAndDropsTheEntity) {
  contracts_->validators = std::vector<eth::Address>{Addr(1)};  // staggers at their maximum
  auto e = Engine();
  Run([e](const rt::Context& c) { return e->WatchTransactionFinalized(c); }, ctx_);
  // Nothing is published until the watcher reports ready, so an event cannot run ahead of the
  // subscription.
  ASSERT_FALSE(e->WatcherReady(kWatchingTransactionFinalized).Wait(ctx_));

  // A transaction never seen: logged, the watcher goes on.
  broker_->Publish(pubsub::kTopicTxFinalized, Event(consensusmain::ConsensusMainTransactionFinalized{.TxId = Hash(TestTxID(9))}));
  ASSERT_TRUE(Eventually([&] { return log_.Count("Finalized transaction not in cache") == 1; }));

  Chain(TxStatus::Revealing);
  auto data = *e->GetAllData(ctx_, entities::events::TransactionFinalized, TestTxID(1), 1, {});
  auto tx = *e->acquireTransaction(ctx_, data, {});
  tx->Accepted(0);  // the appeal window is over; the last-vote watcher still waits
  tx->LeaderRevealed(Now());
  // These two votes are put in so that the purge has something to clear; the checks at the end
  // expect both to be gone.
  tx->CommittingVote(entities::VoteCommitted{.ValidatorIndex = 2});
  tx->CommittingLeaderVote(entities::LeaderReceiptCommitted{});
  // Three duties wait on the same entity at once, and the one finalized event has to release them
  // all. None of them may end by a time-out, since the clock is never moved in this test.
  threads::Group duties = threads::NewGroup(ctx_);
  duties.Go([&](const rt::Context& c) { e->executeFinalizeTransaction(c, tx); return rt::Error{}; });
  duties.Go([&](const rt::Context& c) { e->lastVoteWatcher(c, tx); return rt::Error{}; });
  duties.Go([&](const rt::Context& c) { e->callProcessIdleness(c, *tx); return rt::Error{}; });
  // The waits must be in place before the event is published. Otherwise a duty could find the
  // transaction finalized on entry and the release of a waiting one would go untested.
  ASSERT_TRUE(clock_->AwaitWaiters(4));  // the run's deadline and stagger, the reveal deadline, the idleness stagger

  // The first event purges the transaction and the second finds nothing. Together with the unknown
  // transaction published earlier, that brings the not-in-cache line to a count of two.
  for (int i = 0; i < 2; ++i) {
    broker_->Publish(pubsub::kTopicTxFinalized, Event(consensusmain::ConsensusMainTransactionFinalized{.TxId = Hash(TestTxID(1))}));
  }
  ASSERT_FALSE(duties.Wait());
  ASSERT_TRUE(Eventually([&] { return log_.Count("Finalized transaction not in cache") == 2; }));  // the second record
  EXPECT_EQ(log_.Count("Transaction fully finalized"), 1u);
  EXPECT_EQ(log_.Count("Transaction flow purged"), 1u);
  EXPECT_EQ(log_.Count("Transaction already finalized, skipping finalize transaction"), 1u);
  EXPECT_EQ(log_.Count("Transaction revealed, skipping idle finalization process"), 1u);
  EXPECT_EQ(log_.Count("Transaction already finalized, callProcessIdleness shutdown"), 1u);
  // The table has let go of the entity, but the local tx still holds it, so its cleared votes can
  // be looked at below.
  EXPECT_FALSE(e->getTransaction(TestTxID(1)));
  EXPECT_FALSE(tx->GetVoteCommitted());
  EXPECT_FALSE(tx->GetLeaderReceiptCommitted());
  // Both duties were about to send when their waits ended; zero calls show that finalization
  // stopped them.
  EXPECT_EQ(contracts_->finalizeCalls.load(), 0);
  EXPECT_EQ(contracts_->processIdlenessCalls.load(), 0);
  auto line = log_.Find("Transaction fully finalized").at(0);
  EXPECT_EQ(line.Get("txID"), TestTxID(1).String());
}

// ---- tx-undetermined ----

TEST_F(ReactionsTest, Undetermined) {
  // The marks field tells whether the handler gets past its read and marks the entity, which also
  // decides whether there is a window to wait for.
  struct Case {
    const char* name;
    TxStatus status;
    bool marks;
  };
  const std::vector<Case> cases = {
      {"already finalized: the read fails at once", TxStatus::Finalized, false},
      {"ready to finalize", TxStatus::ReadyToFinalize, true},
  };
  for (const auto& c : cases) {
    // New contracts and an emptied log for each row, so the expected counts start from zero.
    contracts_ = std::make_shared<FakeContracts>();
    log_.Clear();
    contracts_->validators = std::vector<eth::Address>{wallet_};
    const uint64_t lastVote = Now() - 100;  // Accept is 500 s: 400 s of appeal window left
    Chain(c.status, {.LastVote = lastVote});
    auto e = Engine();
    consensusmain::ConsensusMainTransactionUndetermined ev{.TxId = Hash(TestTxID(1))};
    ev.Raw.blockNumber = 5;
    // The handler blocks on the fake clock, so it needs its own thread while this one watches the
    // log and moves the time on.
    std::jthread run([&] { e->processTransactionUndeterminedEvent(ctx_, ev); });
    if (!c.marks) {
      // Joining without moving the clock works only because a terminal status is not retried; a
      // retry would wait for a clock that nobody advances.
      run.join();
      auto failed = log_.Find("Can not process transaction undetermined");
      ASSERT_EQ(failed.size(), 1u) << c.name;
      EXPECT_EQ(failed[0].level, logging::LogLevel::kError);
      EXPECT_EQ(failed[0].Get("error"), "get contract data in status: got Finalized, expected [Undetermined ReadyToFinalize]: transaction reached terminal status");
      EXPECT_EQ(log_.Count("Waiting for transaction appeal time window"), 0u);
      continue;
    }
    // The read's own deadline is released before the run starts: then the window is the one wait.
    ASSERT_TRUE(Eventually([&] { return log_.Count("Waiting for transaction appeal time window") == 1; }));
    ASSERT_TRUE(AwaitWait()) << c.name;
    // The window runs from the last vote: 500 s less the 100 s already gone leaves 400 s, printed
    // as 6m40s.
    EXPECT_EQ(log_.Find("Waiting for transaction appeal time window").at(0).Get("time_window"), "6m40s");
    auto tx = *e->getTransaction(TestTxID(1));
    EXPECT_TRUE(tx->WasUndetermined().Fired());
    // The entity takes the chain's last-vote time as its reveal time, though no reveal event was
    // handled.
    EXPECT_EQ(tx->RevealedAt(), eth::U256(lastVote));
    EXPECT_EQ(log_.Count("Transaction marked as undetermined"), 1u);
    // Exactly the rest of the window, which is enough for the timer to fire and the single
    // finalize call to follow.
    clock_->Advance(400s);
    run.join();
    EXPECT_EQ(contracts_->finalizeCalls.load(), 1) << c.name;
  }
}

// ---- leader reactions ----

TEST_F(ReactionsTest, LeaderChangedOnlyLogs) {
  auto e = Engine();
  e->processTransactionLeaderChangedEvent(ctx_, idleness::IdlenessTransactionLeaderChanged{.TxId = Hash(TestTxID(1))});
  EXPECT_EQ(log_.Count("TransactionLeaderChanged Event Detected!"), 1u);
  // The handler must not create an entity for a transaction it only logs.
  EXPECT_FALSE(e->getTransaction(TestTxID(1)));
}

// The node is the new leader: the rotation creates the entity and the proposal path runs to
// its send. An older rotation still rotates, and the proposal it leads to is a fresh one (the
// rotation dropped the kept one, so a new salt gives a new receipt hash).
TEST_F(ReactionsTest, RotationOfAnUnseenTransactionProposesForTheNewLeader) {
  // The round lists this node first and Chain sets the leader index to 0, so the node is the
  // leader. The last-vote time of 77 is a marker that turns up again as RevealedAt.
  Chain(TxStatus::Proposing, {.Activated = Now(), .LastVote = 77}, {wallet_, Addr(2)});
  auto e = Engine({.messageSigner = std::make_shared<FakeMessageSigner>()});
  consensusmain::ConsensusMainTransactionLeaderRotated ev{.TxId = Hash(TestTxID(1)), .NewLeader = wallet_};
  ev.Raw.blockNumber = 10;
  e->processTransactionLeaderRotatedEvent(ctx_, ev);
  auto tx = e->getTransaction(TestTxID(1));
  ASSERT_TRUE(tx);
  EXPECT_TRUE((*tx)->WasRotated().Fired());
  EXPECT_EQ((*tx)->RevealedAt(), eth::U256(77));
  EXPECT_EQ((*tx)->BlockNumber(), 10u);
  EXPECT_EQ(log_.Find("Leader rotated").at(0).Get("newLeader"), wallet_.Hex());
  EXPECT_EQ(log_.Count("I am the leader"), 1u);
  auto sends = contracts_->Sends("Propose");
  ASSERT_EQ(sends.size(), 1u);
  auto kept = (*tx)->GetLeaderReceiptCommitted();
  ASSERT_TRUE(kept);
  // The hash sent and the hash kept must agree, since revealLeader later refuses a receipt whose
  // hash differs from the one on chain.
  EXPECT_EQ(sends[0].hash.bytes, kept->Hash);
  EXPECT_EQ(log_.Count("Transaction receipt proposed"), 2u);  // the attempt's DEBUG and the step's INFO

  // An older rotation keeps the block number, logs the skipped update and still rotates.
  auto proposed = (*tx)->WasProposed();
  (*tx)->Proposed(1);
  // Block 4 lies below the entity's block 10, so the data counts as old and the block number must
  // stay at 10.
  ev.Raw.blockNumber = 4;
  e->processTransactionLeaderRotatedEvent(ctx_, ev);
  EXPECT_EQ(log_.Count("Skipping transaction update with"), 1u);
  EXPECT_EQ((*tx)->BlockNumber(), 10u);
  EXPECT_EQ(log_.Count("Leader rotated"), 2u);
  // Re-arming puts a new signal in place of the old one. The copy taken before the second rotation
  // therefore stays fired, while the entity's current signal is not.
  EXPECT_TRUE(proposed.Fired());
  EXPECT_FALSE((*tx)->WasProposed().Fired());  // re-armed
  sends = contracts_->Sends("Propose");
  ASSERT_EQ(sends.size(), 2u);
  // A repeated hash would mean that the receipt from the first proposal had been sent again.
  EXPECT_NE(sends[1].hash, sends[0].hash);
  kept = (*tx)->GetLeaderReceiptCommitted();
  ASSERT_TRUE(kept);
  EXPECT_EQ(sends[1].hash.bytes, kept->Hash);
}

TEST_F(ReactionsTest, LeaderIdlenessProcessedRearmsTheSteps) {
  // The entity does not exist beforehand; the handler creates it from this chain data.
  Chain(TxStatus::Proposing);
  auto e = Engine();
  consensusmain::ConsensusMainLeaderIdlenessProcessed ev{.TxId = Hash(TestTxID(1)), .OldLeader = Addr(1), .NewLeader = Addr(2)};
  ev.Raw.blockNumber = 3;
  e->processLeaderIdlenessProcessedEvent(ctx_, ev);
  auto tx = *e->getTransaction(TestTxID(1));
  EXPECT_TRUE(tx->LeaderIdlenessProcessedNotify().Fired());
  EXPECT_FALSE(tx->WasProposed().Fired());
  auto line = log_.Find("Leader idleness processed").at(0);
  EXPECT_EQ(line.Get("newLeader"), Addr(2).Hex());
  EXPECT_EQ(line.Get("oldLeader"), Addr(1).Hex());
  // Neither role line may appear. Adding the two counts gives zero only if both are absent.
  EXPECT_EQ(log_.Count("I am not the leader") + log_.Count("I am the leader"), 0u);  // no duty of its own
}

TEST_F(ReactionsTest, TimeoutFiresProposedOnceAndFinalizes) {
  contracts_->validators = std::vector<eth::Address>{wallet_};
  // The proposal is 1000 s old against a window of 500 s, so nothing is left to wait for and the
  // handler can run on the test's own thread without moving the clock.
  const uint64_t proposedAt = Now() - 1000;  // the appeal window (500 s) has passed
  Chain(TxStatus::LeaderTimeout, {.Proposed = proposedAt});
  auto e = Engine();
  // The proposal had fired already: the time-out fires nothing again and re-arms nothing.
  auto data = *e->GetAllData(ctx_, entities::events::LeaderTimeout, TestTxID(1), 1, {});
  auto tx = *e->acquireTransaction(ctx_, data, {});
  // The proposal is fired with the time 5, which the chain's own proposal time has to replace
  // further down.
  tx->Proposed(5);
  // Copies of the signals as they stand before the time-out. Comparing them with the entity's
  // signals afterwards shows whether one was replaced, which a check of Fired alone would miss.
  const auto proposed = tx->WasProposed(), committed = tx->WasCommited(), revealed = tx->WasRevealed();
  consensusmain::ConsensusMainTransactionLeaderTimeout ev{.TxId = Hash(TestTxID(1))};
  ev.Raw.blockNumber = 2;
  e->processTransactionLeaderTimeoutEvent(ctx_, ev);
  EXPECT_TRUE(tx->WasProposed() == proposed);
  EXPECT_TRUE(tx->WasCommited() == committed);
  EXPECT_FALSE(committed.Fired());
  EXPECT_TRUE(tx->WasRevealed() == revealed);
  EXPECT_FALSE(revealed.Fired());
  EXPECT_EQ(tx->ProposedAt(), eth::U256(proposedAt));
  // With no reveal in this round, the proposal time also serves as the reveal time, and the appeal
  // window is counted from it.
  EXPECT_EQ(tx->RevealedAt(), eth::U256(proposedAt));
  EXPECT_EQ(contracts_->finalizeCalls.load(), 1);
  EXPECT_EQ(log_.Count("Transaction finalized"), 1u);
}

TEST_F(ReactionsTest, FailureLinesAreDebugDuringShutdown) {
  struct Case {
    const char* name;
    std::function<void(Consensus&, const rt::Context&)> handle;
    const char* line;
  };
  // Each row calls a handler whose chain read fails and names the one line it should log for that.
  // Contexts and contracts are supplied by the loop below.
  const std::vector<Case> cases = {
      {"idleness processed",
       [](Consensus& e, const rt::Context& c) { e.processLeaderIdlenessProcessedEvent(c, {.TxId = Hash(TestTxID(1))}); },
       "Can not process leader idleness"},
      {"rotated", [](Consensus& e, const rt::Context& c) { e.processTransactionLeaderRotatedEvent(c, {.TxId = Hash(TestTxID(1))}); },
       "Can not process rotate leader"},
      {"timeout", [](Consensus& e, const rt::Context& c) { e.processTransactionLeaderTimeoutEvent(c, {.TxId = Hash(TestTxID(1))}); },
       "Can not process timeout leader"},
      {"undetermined",
       [](Consensus& e, const rt::Context& c) { e.processTransactionUndeterminedEvent(c, {.TxId = Hash(TestTxID(1))}); },
       "Can not process transaction undetermined"},
      {"vote revealed",
       [](Consensus& e, const rt::Context& c) { e.processVoteRevealedEvent(c, {.TxId = Hash(TestTxID(1)), .IsLastVote = true}); },
       "Can not process finalize transaction"},
  };
  // Both passes run the same rows and differ only in the cause given when the context is
  // cancelled.
  for (bool shutdown : {false, true}) {
    for (const auto& c : cases) {
      contracts_ = std::make_shared<FakeContracts>();
      log_.Clear();
      // This error is not a terminal status, so the read keeps being retried and only the end of
      // the context can stop the handler.
      contracts_->allData = [](const TxID&, std::optional<uint64_t>, const std::vector<TxStatus>&) {
        return rt::Result<contracts::TransactionData>(rt::New("node lagging"));
      };
      auto e = Engine();
      auto [hctx, end] = rt::WithCancelCause(ctx_);
      // The handler stays in its retry wait until the context ends, so it runs on its own thread,
      // with its own copy of the context.
      std::jthread run([&, hctx = hctx] { c.handle(*e, hctx); });
      // The read is retried a second apart until the handler's context ends.
      ASSERT_TRUE(Eventually([&] { return log_.Count("Failed to get transaction data, retrying") >= 1; })) << c.name;
      // The cancel cause sets the log level: the shutdown signal makes the failure a debug line,
      // while another cause leaves it an error.
      end(shutdown ? rt::Error(threads::ErrSignalShutdown) : rt::Error(rt::New("cancelled")));
      run.join();
      auto lines = log_.Find(c.line);
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0].level, shutdown ? logging::LogLevel::kDebug : logging::LogLevel::kError) << c.name;
      EXPECT_NE(lines[0].Get("error")->find("get contract data in status"), std::string::npos) << c.name;
      // A failed read must not leave a half-built entity in the table.
      EXPECT_FALSE(e->getTransaction(TestTxID(1))) << c.name;
    }
  }
}

// ---- the watchers ----

TEST_F(ReactionsTest, WatcherRows) {
  // One row for each watcher, with its readiness flag, its topic and the log texts it should use.
  // A watcher wired to the wrong topic never logs its cast failure and fails its row.
  struct Case {
    const char* name;
    std::function<rt::Error(Consensus&, const rt::Context&)> watch;
    Watcher ready;
    pubsub::Topic topic;
    const char* subscribed;
    const char* unsubscribed;
    const char* castFailure;
  };
  const std::vector<Case> cases = {
      {"WatchVoteRevealed", [](Consensus& e, const rt::Context& c) { return e.WatchVoteRevealed(c); },
       kWatchingVoteRevealed, pubsub::kTopicTxVoteRevealed, "Subscribed to VoteRevealed events.",
       "Unsubscribed from VoteRevealed events.", "Failed to cast event to ConsensusMainVoteRevealed"},
      {"WatchTransactionFinalized", [](Consensus& e, const rt::Context& c) { return e.WatchTransactionFinalized(c); },
       kWatchingTransactionFinalized, pubsub::kTopicTxFinalized, "Subscribed to TransactionFinalized events.",
       "Unsubscribed from TransactionFinalized events.", "Failed to cast event to ConsensusMainTransactionFinalized"},
      {"WatchTransactionUndetermined",
       [](Consensus& e, const rt::Context& c) { return e.WatchTransactionUndetermined(c); },
       kWatchingTransactionUndetermined, pubsub::kTopicTxUndetermined, "Subscribed to TransactionUndetermined events.",
       "Unsubscribed from TransactionUndetermined events.",
       "Failed to cast event to ConsensusMainTransactionUndetermined"},
      {"WatchTransactionLeaderChanged",
       [](Consensus& e, const rt::Context& c) { return e.WatchTransactionLeaderChanged(c); },
       kWatchingTransactionLeaderChanged, pubsub::kTopicTxLeaderChanged,
       "Subscribed to TransactionLeaderChanged events.", "Unsubscribed from TransactionLeaderChanged events.",
       "Failed to cast event to IdlenessTransactionLeaderChanged"},
      {"WatchLeaderIdlenessProcessed",
       [](Consensus& e, const rt::Context& c) { return e.WatchLeaderIdlenessProcessed(c); },
       kWatchingLeaderIdlenessProcessed, pubsub::kTopicTxLeaderIdlenessProcessed,
       "Subscribed to LeaderIdlenessProcessed events.", "Unsubscribed from LeaderIdlenessProcessed events.",
       "Failed to cast event to ConsensusMainLeaderIdlenessProcessed"},
      {"WatchTransactionLeaderRotated",
       [](Consensus& e, const rt::Context& c) { return e.WatchTransactionLeaderRotated(c); },
       kWatchingTransactionLeaderRotated, pubsub::kTopicTxLeaderRotated,
       "Subscribed to TransactionLeaderRotated events.", "Unsubscribed from TransactionLeaderRotated events.",
       "Failed to cast event to ConsensusMainTransactionLeaderRotated"},
      {"WatchTransactionLeaderTimeout",
       [](Consensus& e, const rt::Context& c) { return e.WatchTransactionLeaderTimeout(c); },
       kWatchingTransactionLeaderTimeout, pubsub::kTopicTxLeaderTimeout,
       "Subscribed to TransactionLeaderTimeout events.", "Unsubscribed from TransactionLeaderTimeout events.",
       "Failed to cast event to ConsensusMainTransactionLeaderTimeout"},
  };
  auto e = Engine();
  // The tasks refer to the rows in cases, which is fine because the group is waited for before
  // that vector goes away.
  for (const auto& c : cases) Run([&c, e](const rt::Context& x) { return c.watch(*e, x); }, ctx_);
  for (const auto& c : cases) {
    ASSERT_FALSE(e->WatcherReady(c.ready).Wait(ctx_)) << c.name;
    EXPECT_EQ(log_.Count(c.subscribed), 1u) << c.name;
    // A string is not the record a watcher expects, so this drives its cast-failure branch.
    broker_->Publish(c.topic, std::string("noise"));
  }
  // The stop signal has to come after these lines; fired earlier, it could end a watcher before it
  // had read the noise. Reaching the stop also shows that a failed cast does not end the watcher.
  for (const auto& c : cases) {
    ASSERT_TRUE(Eventually([&] { return log_.Count(c.castFailure) == 1; })) << c.name;
  }
  stop_.Fire();
  ASSERT_FALSE(group_->Wait());
  // Ending by the stop signal is a normal end, so the stored results are expected to hold no
  // error.
  for (const auto& r : results_) EXPECT_FALSE(r) << r.Message();
  for (const auto& c : cases) {
    EXPECT_EQ(log_.Count(c.unsubscribed), 1u) << c.name;
    auto sub = log_.Find(c.subscribed).at(0);
    EXPECT_EQ(sub.Get("watcher"), c.name);
  }
  EXPECT_EQ(log_.Count("Stop signal received; initiating shutdown."), cases.size());
  // The group has been waited for here, so it is cleared to keep TearDown from waiting on it
  // again.
  group_.reset();
}

TEST_F(ReactionsTest, WatchersEndOnTheirContextAndAClosedQueue) {
  // This broker replaces the fixture's before the engine is built. Its one-millisecond settings
  // keep the real shutdown below short.
  broker_ = pubsub::NewBroker(ctx_, log_.Logger(), pubsub::BrokerSettings{.shutdownCheckInterval = 1ms,
                                                                            .shutdownTimeout = 1ms});
  auto e = Engine();
  auto [wctx, cancel] = rt::WithCancel(ctx_);
  rt::Error byContext;
  // This watcher runs outside Run because it needs a context of its own, which can be cancelled
  // without touching the second watcher. Its error is read only after the join.
  std::jthread t([&, wctx = wctx] { byContext = e->WatchVoteRevealed(wctx); });
  Run([e](const rt::Context& c) { return e->WatchTransactionFinalized(c); }, ctx_);
  ASSERT_FALSE(e->WatcherReady(kWatchingVoteRevealed).Wait(ctx_));
  ASSERT_FALSE(e->WatcherReady(kWatchingTransactionFinalized).Wait(ctx_));
  cancel();
  t.join();
  EXPECT_TRUE(rt::Is(byContext, rt::ErrCanceled));
  auto line = log_.Find("Context canceled; initiating shutdown.");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].level, logging::LogLevel::kInfo);
  // Closes the queue under the second watcher, whose context is still alive, so the closed channel
  // is the reason it ends.
  broker_->Shutdown();
  ASSERT_FALSE(group_->Wait());
  // Only the watcher started through Run stores a result, so there is one and it belongs to
  // WatchTransactionFinalized.
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].Message(), "WatchTransactionFinalized: channel closed");
  EXPECT_EQ(log_.Count("Channel closed"), 1u);
  group_.reset();
}

}  // namespace
}  // namespace tw::consensus
