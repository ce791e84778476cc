// The accepted-transactions watcher and the two protocol-parameter watchers, on fakes and a
// FakeClock: their frame rows, the accepted reaction's entity and finalization, the parameter
// caches and the order in which parameter events apply.

#include <future>

#include "internal/node/infrastructure/consensus/engine_fakes_test.hpp"

namespace tw::consensus {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using logging::LogLevel;

// Drives the engine's watchers from outside: a test publishes events to the broker or calls the
// accepted handler directly, then checks log lines, entities and the calls recorded by the
// contract client. Small helpers build events from a seed value, and the recording client sits on
// top of the shared fake so that the order and overlap of calls can be asserted. The fixture runs
// one watcher on a thread and keeps its future. A test has to start that watcher before publishing
// and end it by stop signal, context or broker shutdown before asking for its result. Chain
// timestamps are chosen relative to the fixture's clock, which decides whether an appeal window is
// open.
eth::Hash Hash(const TxID& id) { return eth::Hash::FromBytes(id.bytes); }

// The id seeds TestTxID, so two events with the same id concern one transaction while their blocks
// may differ. The raw transaction hash is the same in every event built here, which lets a test
// compare a logged hash with that of a freshly built event.
consensusmain::ConsensusMainTransactionAccepted Accepted(uint8_t id, uint64_t block) {
  consensusmain::ConsensusMainTransactionAccepted ev{.TxId = Hash(TestTxID(id))};
  ev.Raw.blockNumber = block;
  ev.Raw.txHash.bytes.fill(0x5a);
  return ev;
}

// Gives each of the six fields its own value, so a swapped field shows up in a comparison: base 20
// gives 21 for Activate and so on up to 26 for LeaderReveal.
idleness::IdlenessTimeoutsSet Timeouts(uint64_t base) {
  return {.Activate = base + 1, .Propose = base + 2, .Commit = base + 3, .Reveal = base + 4, .Accept = base + 5,
          .LeaderReveal = base + 6};
}

// Builds the cache entry expected once an event has been applied. The event's Raw part has no
// place in the cache and is left out.
contracts::IIdlenessTimeouts Cached(const idleness::IdlenessTimeoutsSet& e) {
  return {.Activate = e.Activate, .Propose = e.Propose, .Commit = e.Commit, .Reveal = e.Reveal, .Accept = e.Accept,
          .LeaderReveal = e.LeaderReveal};
}

// The contract client as these watchers use it: the cache updates are recorded in order with
// the epoch reads around them, and a test may hold an update until it says so.
struct ParameterContracts : FakeContracts {
  // Both vectors are written under the fake's mu, from the engine's threads. Tests read them
  // through Calls() and Updates(), which copy under the same lock.
  std::vector<std::string> calls;
  std::vector<contracts::IIdlenessTimeouts> updates;
  // Set it before the watcher starts, because the handler reads it without a lock.
  std::function<void()> onUpdate;  // runs before an update is recorded (outside the lock)
  // inFlight counts the handlers now inside UpdateTimeouts and maxInFlight keeps the highest count
  // seen, so two overlapping updates leave a 2 behind even after both have finished.
  std::atomic<int> inFlight{0}, maxInFlight{0};

  void UpdateTimeouts(const contracts::IIdlenessTimeouts& t) override {
    const int now = ++inFlight;
    // Raises the maximum without a lock. With now at 2 and 1 stored, the exchange writes 2; if
    // another thread has stored 2 first, the failed exchange reloads seen and the loop ends.
    for (int seen = maxInFlight.load(); seen < now && !maxInFlight.compare_exchange_weak(seen, now);) {
    }
    // The handler already counts as in flight here but does not hold mu, so a test can block it
    // and still read the recordings from its own thread.
    if (onUpdate) onUpdate();
    {
      std::lock_guard lock(mu);
      calls.emplace_back("UpdateTimeouts");
      updates.push_back(t);
    }
    FakeContracts::UpdateTimeouts(t);
    --inFlight;
  }
  // Notes the name on entry and then delegates, so the record shows the order of entry while the
  // base class keeps the values that tests check.
  void UpdateEpochDuration(const eth::U256& d) override {
    {
      std::lock_guard lock(mu);
      calls.emplace_back("UpdateEpochDuration");
    }
    FakeContracts::UpdateEpochDuration(d);
  }
  void ResetActiveValidators() override {
    {
      std::lock_guard lock(mu);
      calls.emplace_back("ResetActiveValidators");
    }
    FakeContracts::ResetActiveValidators();
  }
  // The read is recorded next to the updates so that a test can show it came after them.
  rt::Result<Duration> GetEpochDuration(const rt::Context& ctx) override {
    {
      std::lock_guard lock(mu);
      calls.emplace_back("GetEpochDuration");
    }
    return FakeContracts::GetEpochDuration(ctx);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<contracts::IIdlenessTimeouts> Updates() {
    std::lock_guard lock(mu);
    return updates;
  }
};

// Members are public because the lambdas in the row table reach params_ through a WatchersTest
// reference, which protected access would refuse inside the test classes derived from this one.
class WatchersTest : public EngineTest {
 public:
  // params_ and contracts_ point to one object, seen as the recorder and as the plain fake. A test
  // that replaces one must replace the other too, or its checks look at a client the engine does
  // not use.
  WatchersTest() { contracts_ = params_; }
  // The stop has to fire before the wait, or a watcher left running by a failed assertion could
  // block it for good. The future is not valid when no watcher was started or when Result() has
  // already taken its value.
  void TearDown() override {
    stop_.Fire();
    if (done_.valid()) done_.wait();
  }
  // Whole seconds, the unit of the chain timestamps, so Now() - 1000 is a vote cast 1000 seconds
  // ago on the fixture's clock.
  uint64_t Now() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count());
  }
  // Every read finds the transaction in this status with these timestamps.
  void Chain(TxStatus status, idleness::IIdlenessTimestamps ts = {}) {
    // The list of expected statuses is ignored, so a wrong status is handed back as data rather
    // than refused by the fake. The requested block is echoed into the answer. The captures are
    // copies because the function outlives this call.
    contracts_->allData = [status, ts](const TxID& id, std::optional<uint64_t> block,
                                       const std::vector<TxStatus>&) -> rt::Result<contracts::TransactionData> {
      contracts::TransactionData d;
      d.Id = eth::Hash::FromBytes(id.bytes);
      d.Status = static_cast<uint8_t>(status);
      d.Timestamps = ts;
      d.BlockNumber = block;
      return d;
    };
  }
  // Runs one watcher of the engine on its own thread until it has subscribed.
  using Watch = rt::Error (Consensus::*)(const rt::Context&);
  // Waiting for readiness keeps an event published next from being missed for lack of a
  // subscription. The async policy forces a real thread; a deferred task would not run until
  // someone waited on done_. A failed ASSERT leaves only this helper, so the calling test carries
  // on.
  void Start(const std::shared_ptr<Consensus>& e, Watch watch, Watcher ready, const rt::Context& ctx) {
    done_ = std::async(std::launch::async, [e, watch, ctx] { return ((*e).*watch)(ctx); });
    ASSERT_FALSE(e->WatcherReady(ready).Wait(rt::WithTimeout(ctx_, 10s).first));
  }
  // Polls without blocking and needs a watcher started by Start() whose result has not been taken
  // yet.
  bool Returned() { return done_.wait_for(0ms) == std::future_status::ready; }
  // Usable once per Start(), since get() empties the future. The 10 second limit only reports a
  // failure: get() still blocks afterwards until the watcher returns.
  rt::Error Result() {
    EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
    return done_.get();
  }

  std::shared_ptr<ParameterContracts> params_ = std::make_shared<ParameterContracts>();
  std::future<rt::Error> done_;
};

// ---- the frame rows ----

TEST_F(WatchersTest, RowsEndOnStopContextAndClosedQueueAndSkipForeignRecords) {
  // Every row is run once for each way of ending, so it holds the lines common to all endings as
  // well as those of a closed queue.
  struct Row {
    const char* name;
    Watch watch;
    Watcher ready;
    pubsub::Topic topic;
    std::string subscribed, unsubscribed;
    // A closed queue.
    LogLevel closedLevel;
    std::string closedLine, closedError;
    // When true, the line for the closed queue carries source and topic fields, and the returned
    // error does not match ErrChannelClosed. The rows with false expect that match.
    bool closedNamesTheTopic;
    // A record of another type: the line and its "expected" field (none: no field).
    std::string foreignLine;
    std::optional<std::string> expected;
    // An event after the foreign record, and when its handling is seen.
    std::function<pubsub::Message()> event;
    // Looks for an effect on the contract client. The fixture is a parameter because contracts_
    // and params_ are replaced in every round, and a pointer kept in the row would go stale.
    std::function<bool(WatchersTest&)> handled;
  };
  const std::vector<Row> rows{
      {"WatchTransactionAccepted", &Consensus::WatchTransactionAccepted, kWatchingTransactionAccepted,
       pubsub::kTopicTxAccepted, "Subscribed to TransactionAccepted events.",
       "Unsubscribed from TransactionAccepted events.", LogLevel::kError, "Channel closed",
       "WatchTransactionAccepted: channel closed", false,
       "Failed to cast event to ConsensusMainTransactionAccepted", std::nullopt,
       [] { return pubsub::Message(Accepted(1, 4)); },
       [](WatchersTest& t) { return t.contracts_->finalizeCalls.load() == 1; }},
      {"WatchTimeoutsSet", &Consensus::WatchTimeoutsSet, kWatchingTimeoutsSet, pubsub::kTopicTimeoutsSet,
       "Subscribed to TimeoutsSet events.", "Unsubscribed from TimeoutsSet events.", LogLevel::kWarn,
       "Stop watching for timeouts set events. Channel closed.", "timeouts set channel closed", true,
       "invalid event type", "*idleness.IdlenessTimeoutsSet", [] { return pubsub::Message(Timeouts(10)); },
       [](WatchersTest& t) { return t.params_->Updates().size() == 1; }},
      {"WatchSetEpochMinDuration", &Consensus::WatchSetEpochMinDuration, kWatchingSetEpochMinDuration,
       pubsub::kTopicSetEpochMinDuration, "Subscribed to SetEpochMinDuration events.",
       "Unsubscribed from SetEpochMinDuration events.", LogLevel::kError, "Channel closed",
       "WatchSetEpochMinDuration: channel closed", false, "Failed to cast event to StakingSetEpochMinDuration",
       std::nullopt,
       [] { return pubsub::Message(itarnwellstaking::ITarnwellStakingSetEpochMinDuration{.EpochMinDuration = 90}); },
       [](WatchersTest& t) { return t.params_->resets.load() == 1; }},
  };
  enum End { kStop, kCancel, kClosed };
  for (const auto& r : rows) {
    for (End end : {kStop, kCancel, kClosed}) {
      SCOPED_TRACE(std::string(r.name) + " end " + std::to_string(end));
      log_.Clear();
      // Client, stop signal and broker are renewed in each round and before Engine(): the previous
      // round may have fired the signal or shut the broker down, and the call counters must start
      // at zero for the exact comparisons in handled.
      params_ = std::make_shared<ParameterContracts>();
      contracts_ = params_;
      contracts_->validators = std::vector<eth::Address>{wallet_};  // the finalization stagger is none
      Chain(TxStatus::Accepted, {.LastVote = Now() - 1000});        // the appeal window has passed
      stop_ = rt::Signal{};
      broker_ = pubsub::NewBroker(ctx_, log_.Logger(), {.shutdownCheckInterval = 1ms, .shutdownTimeout = 1ms});
      auto e = Engine();
      auto [wctx, cancel] = rt::WithCancel(ctx_);
      Start(e, r.watch, r.ready, wctx);
      auto sub = log_.Find(r.subscribed);
      ASSERT_EQ(sub.size(), 1u);
      EXPECT_EQ(sub[0].level, LogLevel::kInfo);
      EXPECT_EQ(sub[0].Get("watcher"), r.name);

      // The foreign record goes first, so the good event behind it is handled only if the watcher
      // skips the record and keeps looping.
      broker_->Publish(r.topic, std::string("noise"));
      broker_->Publish(r.topic, r.event());
      auto foreign = log_.Await(r.foreignLine, 10s);
      ASSERT_TRUE(foreign);
      EXPECT_EQ(foreign->level, LogLevel::kError);
      // Both sides are optional, so a row without an expected type also demands that the line
      // lacks the field.
      EXPECT_EQ(foreign->Get("expected"), r.expected);
      EXPECT_EQ(foreign->Has("actual"), r.expected.has_value());
      // The handling has to be seen before the ending is triggered, or the end could overtake an
      // event still in the queue.
      ASSERT_TRUE(Eventually([&] { return r.handled(*this); }));

      if (end == kStop) stop_.Fire();
      if (end == kCancel) cancel();
      if (end == kClosed) broker_->Shutdown();
      auto err = Result();
      // The watcher has returned by now, so cancelling here cannot change its result; it only
      // releases the context in the rounds that ended another way.
      cancel();
      switch (end) {
        case kStop: {
          EXPECT_FALSE(err) << err.Message();
          auto line = log_.Find("Stop signal received; initiating shutdown.");
          ASSERT_EQ(line.size(), 1u);
          EXPECT_EQ(line[0].level, LogLevel::kInfo);
          break;
        }
        case kCancel: {
          EXPECT_TRUE(rt::Is(err, rt::ErrCanceled)) << err.Message();
          auto line = log_.Find("Context canceled; initiating shutdown.");
          ASSERT_EQ(line.size(), 1u);
          EXPECT_EQ(line[0].level, LogLevel::kInfo);
          break;
        }
        case kClosed: {
          EXPECT_EQ(err.Message(), r.closedError);
          EXPECT_EQ(rt::Is(err, ErrChannelClosed), !r.closedNamesTheTopic);
          auto line = log_.Find(r.closedLine);
          ASSERT_EQ(line.size(), 1u);
          EXPECT_EQ(line[0].level, r.closedLevel);
          if (r.closedNamesTheTopic) {
            EXPECT_EQ(line[0].Get("source"), "pubsub");
            EXPECT_EQ(line[0].Get("topic"), std::string(r.topic));
          }
          break;
        }
      }
      auto unsub = log_.Find(r.unsubscribed);
      ASSERT_EQ(unsub.size(), 1u);
      EXPECT_EQ(unsub[0].level, LogLevel::kInfo);
    }
  }
}

// ---- tx-accepted ----

TEST_F(WatchersTest, AcceptedEventsOfOneTransactionAtBlocks10Then9) {
  // With the wallet as the only validator there is no finalization stagger. The calls below run on
  // the test's own thread, where a wait on the clock would hang because nothing advances it.
  contracts_->validators = std::vector<eth::Address>{wallet_};
  const uint64_t lastVote = Now() - 1000;
  Chain(TxStatus::ReadyToFinalize, {.LastVote = lastVote});
  auto e = Engine();
  // Calling the handler directly fixes the order: block 10 is fully handled before block 9
  // arrives. Through the subscription each event gets its own task and could overtake the other.
  e->processTransactionAcceptedWatcherEvent(ctx_, Accepted(1, 10));
  e->processTransactionAcceptedWatcherEvent(ctx_, Accepted(1, 9));

  auto tx = e->getTransaction(TestTxID(1));
  ASSERT_TRUE(tx);
  // The entity's block never goes back: the event at 9 finds 10, is refused with a warning and
  // leaves the entity as it was.
  EXPECT_EQ((*tx)->BlockNumber(), 10u);
  EXPECT_TRUE((*tx)->WasAccepted().Fired());
  // The reveal time comes from the chain's last vote timestamp, not from the moment of handling.
  EXPECT_EQ((*tx)->RevealedAt(), eth::U256(lastVote));
  auto refused = log_.Find("Skipping transaction update with");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, LogLevel::kWarn);
  EXPECT_NE(refused[0].Get("error")->find("update with old block number not allowed: current 10 > new 9"),
            std::string::npos)
      << *refused[0].Get("error");
  // Both handlings reach the finalization run.
  auto finalizing = log_.Find("Transaction accepted, finalizing transaction");
  ASSERT_EQ(finalizing.size(), 2u);
  EXPECT_EQ(finalizing[0].level, LogLevel::kInfo);
  EXPECT_EQ(finalizing[0].Get("txID"), TestTxID(1).String());
  EXPECT_EQ(finalizing[0].Get("blockNumber"), "10");
  EXPECT_EQ(finalizing[1].Get("blockNumber"), "9");
  EXPECT_EQ(finalizing[0].Get("txHash"), Accepted(1, 10).Raw.txHash.Hex());
  EXPECT_EQ(contracts_->finalizeCalls.load(), 2);
  EXPECT_EQ(log_.Count("TransactionAccepted Watcher Event Detected!"), 2u);
}

// A refused event must leave no trace in either case: the known transaction 1 stays at block 3
// although the event says 8, and the unknown transaction 2 gets no entity.
TEST_F(WatchersTest, AcceptedEventOfATransactionInAnotherStatusTouchesNothing) {
  struct Case {
    TxStatus status;
    std::string error;
  };
  const std::vector<Case> cases{
      {TxStatus::Committing,
       "get contract data in status: got Committing, expected [Accepted ReadyToFinalize]: transaction reached "
       "terminal status"},
      {TxStatus::Finalized,
       "get contract data in status: got Finalized, expected [Accepted ReadyToFinalize]: transaction reached "
       "terminal status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(types::String(c.status));
    log_.Clear();
    // The contract client is shared by both rounds, unlike the engine, so its counter is reset by
    // hand.
    contracts_->finalizeCalls = 0;
    Chain(c.status, {.LastVote = Now() - 1000});
    auto e = Engine();
    // An entity known from an earlier event, at block 3.
    auto data = *e->GetAllData(ctx_, entities::events::TransactionAccepted, TestTxID(1), 3, {});
    auto known = *e->acquireTransaction(ctx_, data, {entities::UpdateBlockNumber(3)});
    e->processTransactionAcceptedWatcherEvent(ctx_, Accepted(1, 8));
    e->processTransactionAcceptedWatcherEvent(ctx_, Accepted(2, 8));

    auto failed = log_.Find("Can not process transaction accepted");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].level, LogLevel::kError);
    EXPECT_EQ(failed[0].Get("error"), c.error);
    EXPECT_EQ(known->BlockNumber(), 3u);
    EXPECT_FALSE(known->WasAccepted().Fired());
    EXPECT_FALSE(e->getTransaction(TestTxID(2)));
    EXPECT_EQ(log_.Count("Transaction accepted, finalizing transaction"), 0u);
    EXPECT_EQ(contracts_->finalizeCalls.load(), 0);
  }
}

// The same failing read is ended twice, and only the cause of the context's end differs. A
// shutdown is an expected end and is logged at debug level; another cause stays an error.
TEST_F(WatchersTest, AcceptedFailureIsDebugDuringShutdown) {
  contracts_->allData = [](const TxID&, std::optional<uint64_t>, const std::vector<TxStatus>&) {
    return rt::Result<contracts::TransactionData>(rt::New("node lagging"));
  };
  for (bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "other end");
    log_.Clear();
    auto e = Engine();
    auto [hctx, end] = rt::WithCancelCause(ctx_);
    // The handler does not return while the read keeps failing, so it gets a thread and the test
    // ends it through its context.
    std::jthread run([&, hctx = hctx] { e->processTransactionAcceptedWatcherEvent(hctx, Accepted(1, 5)); });
    // The read is retried until the handler's context ends.
    ASSERT_TRUE(Eventually([&] { return log_.Count("Failed to get transaction data, retrying") >= 1; }));
    end(shutdown ? rt::Error(threads::ErrSignalShutdown) : rt::Error(rt::New("cancelled")));
    run.join();
    auto lines = log_.Find("Can not process transaction accepted");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, shutdown ? LogLevel::kDebug : LogLevel::kError);
    // A search backwards from position 0 can match only at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(lines[0].Get("error")->rfind("get contract data in status: ", 0), 0u) << *lines[0].Get("error");
    EXPECT_FALSE(e->getTransaction(TestTxID(1)));
  }
}

TEST_F(WatchersTest, AcceptedEventsAreHandledInTasksOfTheirOwn) {
  contracts_->validators = std::vector<eth::Address>{wallet_};
  const uint64_t now = Now();
  // Transaction 1 is still in its appeal window (Accept is 500 s); transaction 2 is past it.
  contracts_->allData = [now](const TxID& id, std::optional<uint64_t> block,
                              const std::vector<TxStatus>&) -> rt::Result<contracts::TransactionData> {
    contracts::TransactionData d;
    d.Id = eth::Hash::FromBytes(id.bytes);
    d.Status = static_cast<uint8_t>(TxStatus::Accepted);
    // The window closes at LastVote + 500, which is 500 seconds ahead for transaction 1 and 500
    // seconds ago for transaction 2.
    d.Timestamps.LastVote = id == TestTxID(1) ? now : now - 1000;
    d.BlockNumber = block;
    return d;
  };
  auto e = Engine();
  Start(e, &Consensus::WatchTransactionAccepted, kWatchingTransactionAccepted, ctx_);
  broker_->Publish(pubsub::kTopicTxAccepted, Accepted(1, 4));
  // Transaction 1 must already be waiting before the second event is published; only then does the
  // finalization of transaction 2 show that a waiting run does not hold up the loop.
  ASSERT_TRUE(Eventually([&] { return log_.Count("Waiting for transaction appeal time window") == 1; }));
  broker_->Publish(pubsub::kTopicTxAccepted, Accepted(2, 4));
  ASSERT_TRUE(Eventually([&] { return contracts_->finalizeCalls.load() == 1; }));
  {
    // finalizedFor is filled from the engine's tasks, so it is read under the fake's lock.
    std::lock_guard lock(contracts_->mu);
    EXPECT_EQ(contracts_->finalizedFor, std::vector<TxID>{TestTxID(2)});
  }

  // The stop ends the loop; the watcher returns once the waiting run has finished.
  stop_.Fire();
  ASSERT_TRUE(log_.Await("Stop signal received; initiating shutdown.", 10s));
  EXPECT_FALSE(Returned());
  EXPECT_EQ(log_.Count("Unsubscribed from TransactionAccepted events."), 0u);
  // The clock may move only once the run is waiting on it. A wait begun after the advance could
  // count from the later time and never end.
  ASSERT_TRUE(AwaitClockWait(*clock_));
  clock_->Advance(500s);
  EXPECT_FALSE(Result());
  // Transaction 1 is finalized too, although the stop fired while it was still waiting.
  EXPECT_EQ(contracts_->finalizeCalls.load(), 2);
  EXPECT_EQ(log_.Count("Unsubscribed from TransactionAccepted events."), 1u);
}

// ---- the protocol parameters ----

TEST_F(WatchersTest, TwoTimeoutsSetEventsApplyOneAfterTheOtherInOrder) {
  auto e = Engine();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  params_->onUpdate = [&] {
    // Only the first update is held. A second handler running beside it would pass straight
    // through, record its values first and raise maxInFlight to 2, so both the order and the
    // overlap check would notice.
    if (++entered == 1) released.wait();
  };
  Start(e, &Consensus::WatchTimeoutsSet, kWatchingTimeoutsSet, ctx_);
  auto first = Timeouts(10), second = Timeouts(20);
  // Equal block numbers leave the queue as the only source of order between the two events.
  first.Raw.blockNumber = second.Raw.blockNumber = 7;
  broker_->Publish(pubsub::kTopicTimeoutsSet, first);
  broker_->Publish(pubsub::kTopicTimeoutsSet, second);
  ASSERT_TRUE(Eventually([&] { return entered.load() == 1; }));
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return params_->Updates().size() == 2; }));
  EXPECT_EQ(params_->maxInFlight.load(), 1) << "two handlers ran at once";
  EXPECT_EQ(params_->Updates(), (std::vector<contracts::IIdlenessTimeouts>{Cached(first), Cached(second)}));
  EXPECT_EQ(contracts_->timeouts, Cached(second));
  auto handled = log_.Find("Handling timeouts set event");
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0].level, LogLevel::kInfo);
  EXPECT_EQ(handled[1].Get("timeouts"),
            R"({"activate":21,"propose":22,"commit":23,"reveal":24,"accept":25,"leaderReveal":26})");
}

TEST_F(WatchersTest, StopWhileAParameterHandlerRunsLetsItFinish) {
  auto e = Engine();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> entered{false};
  // Holds the handler halfway through its update, so the stop is certain to arrive while it is
  // running.
  params_->onUpdate = [&] {
    entered = true;
    released.wait();
  };
  Start(e, &Consensus::WatchTimeoutsSet, kWatchingTimeoutsSet, ctx_);
  broker_->Publish(pubsub::kTopicTimeoutsSet, Timeouts(30));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  stop_.Fire();
  EXPECT_FALSE(Returned());
  // The release must come before Result(), which would otherwise report a timeout and then block
  // on a watcher still waiting for its handler.
  release.set_value();
  EXPECT_FALSE(Result());
  // The watcher has returned by now, so the cache can be read without polling, and the held update
  // must have reached it in spite of the stop.
  EXPECT_EQ(contracts_->timeouts, Cached(Timeouts(30)));
  EXPECT_EQ(log_.Count("Stop signal received; initiating shutdown."), 1u);
}

TEST_F(WatchersTest, SetEpochMinDurationRenewsTheCachesBeforeTheAdvanceIsPlanned) {
  auto e = Engine();  // its current epoch is 7
  Start(e, &Consensus::WatchSetEpochMinDuration, kWatchingSetEpochMinDuration, ctx_);
  broker_->Publish(pubsub::kTopicSetEpochMinDuration,
                   itarnwellstaking::ITarnwellStakingSetEpochMinDuration{.EpochMinDuration = 5400});
  // This line marks the planning of the advance; by then all three calls have to be on record.
  ASSERT_TRUE(log_.Await("scheduling epoch advance", 10s));
  // The order is the point of the test: reading the duration before the update could plan the
  // advance from the old value instead of 5400.
  EXPECT_EQ(params_->Calls(),
            (std::vector<std::string>{"UpdateEpochDuration", "ResetActiveValidators", "GetEpochDuration"}));
  EXPECT_EQ(contracts_->epochDuration, eth::U256(5400));
  EXPECT_EQ(contracts_->resets.load(), 1);
  auto handled = log_.Find("Handling set epoch min duration event");
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].level, LogLevel::kInfo);
  EXPECT_EQ(handled[0].Get("epochMinDuration"), "5400");
  EXPECT_EQ(log_.Find("scheduling epoch advance").at(0).Get("fromEpoch"), "7");
}

// ---- readiness ----

TEST_F(WatchersTest, AValidatorIsReadyOnceItsWatchersRunAndItIsSynced) {
  const std::vector<std::pair<Watch, Watcher>> watchers{
      {&Consensus::WatchNewTransaction, kWatchingNewTransaction},
      {&Consensus::WatchTransactionActivated, kWatchingTransactionActivated},
      {&Consensus::WatchTransactionReceiptProposed, kWatchingTransactionReceiptProposed},
      {&Consensus::WatchVoteCommitted, kWatchingVoteCommitted},
      {&Consensus::WatchTransactionLeaderRevealed, kWatchingTransactionLeaderRevealed},
      {&Consensus::WatchVoteRevealed, kWatchingVoteRevealed},
      {&Consensus::WatchTransactionFinalized, kWatchingTransactionFinalized},
      {&Consensus::WatchTransactionAccepted, kWatchingTransactionAccepted},
      {&Consensus::WatchTransactionUndetermined, kWatchingTransactionUndetermined},
      {&Consensus::WatchTransactionLeaderRotated, kWatchingTransactionLeaderRotated},
      {&Consensus::WatchTransactionLeaderTimeout, kWatchingTransactionLeaderTimeout},
      {&Consensus::WatchLeaderIdlenessProcessed, kWatchingLeaderIdlenessProcessed},
      {&Consensus::WatchAppealStarted, kWatchingAppealStarted},
      {&Consensus::WatchTransactionLeaderChanged, kWatchingTransactionLeaderChanged},
      {&Consensus::WatchEpochAdvance, kWatchingEpochAdvance},
      {&Consensus::WatchEpochFinalize, kWatchingEpochFinalize},
      {&Consensus::WatchTimeoutsSet, kWatchingTimeoutsSet},
      {&Consensus::WatchSetEpochMinDuration, kWatchingSetEpochMinDuration},
  };
  // Ties the table to the engine's own count, so a watcher added without a row fails here at once
  // instead of leaving WaitReady() to run into its timeout.
  ASSERT_EQ(watchers.size(), size_t{kWatcherCount});
  auto e = Engine();
  auto group = threads::NewGroup(ctx_);
  for (const auto& [watch, ready] : watchers) {
    // The engine and the member pointer are captured by value, because the task goes on after this
    // step of the loop has ended.
    group.Go([e, watch = watch](const rt::Context& c) { return ((*e).*watch)(c); });
  }
  auto [wait, cancel] = rt::WithTimeout(ctx_, 10s);
  // Readiness needs this mark as well as all the subscriptions. The watchers may still be
  // subscribing when it is set, so WaitReady() has to cope with the mark coming first.
  e->MarkSynced();
  EXPECT_FALSE(e->WaitReady(wait));
  EXPECT_EQ(log_.Count("All consensus watchers are ready"), 1u);
  stop_.Fire();
  // One stop signal must end all the watchers, each without an error, for the group to report
  // none.
  EXPECT_FALSE(group.Wait());
}

}  // namespace
}  // namespace tw::consensus
