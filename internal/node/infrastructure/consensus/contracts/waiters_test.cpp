// The event stream runner on a scripted subscriber, and the constructors, waiters and
// watchers of the family on a chain in memory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "internal/node/infrastructure/consensus/contracts/subscriptions_fakes_test.hpp"
#include "internal/node/infrastructure/consensus/contracts/waiters.hpp"
#include "test/support/support.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;
using testing::FakeLogChain;
using testing::MainAt;
using testing::StakingAt;
using Accepted = consensusmain::ConsensusMainTransactionAccepted;
using ::testing::HasSubstr;

using testing::H;
using testing::TxNumber;

// A subscriber whose channels the test fills and closes.
class ScriptedSubscriber final : public EventSubscriber<Accepted> {
 public:
  // Left null, Subscribe succeeds. Once set, Subscribe fails before the runner creates its
  // unsubscribe guard, so `unsubscribed` stays at 0.
  rt::Error subscribeErr;
  // Scripts push before the runner starts reading, and Push ignores the result of TrySend, so a
  // script's events have to fit in these 16 slots.
  rt::Chan<EventPtr<Accepted>> events{16};
  // Tells the two kinds of ending apart: `events` closed together with `eof` is a finished stream,
  // while `events` closed alone is a broken channel that the runner reports as
  // ErrEventChannelClosed.
  Signal eof;
  std::atomic<int> unsubscribed{0};
  rt::Result<EventStream<Accepted>> Subscribe(const rt::Context&) override {
    if (subscribeErr) return subscribeErr;
    return EventStream<Accepted>{events, eof};
  }
  void Unsubscribe() override { ++unsubscribed; }
  // The block number is the only field set, so it is what the tests use to recognise an event.
  void Push(uint64_t block) {
    auto a = std::make_shared<Accepted>();
    a->Raw.blockNumber = block;
    events.TrySend(a);
  }
};

// One scripted run of WatchEvents and its expected outcome. The defaults describe a single-event
// run that accepts what it gets, has no stop signal, and ends with no event, no error and one
// Unsubscribe.
struct RunnerRow {
  std::string name;
  bool continuous = false;
  bool rejectAll = false;
  bool withStop = false;
  // Runs to completion before WatchEvents is called, so the runner finds the signals and channels
  // already in their final state and the outcome does not depend on thread timing.
  std::function<void(ScriptedSubscriber&, Signal& stop, rt::CancelFunc cancel)> script{};
  // Closes the stop signal from inside processEvent instead of from the script, which reaches the
  // stop check that follows processing.
  bool closeStopInProcess = false;
  // expected
  std::optional<uint64_t> event{};
  std::string error{};  // empty: none; else a substring
  // When not empty, this message must be logged exactly once.
  std::string logged{};
  // Also tells whether `ready` should be closed: the runner closes it only after a successful
  // subscribe, the same condition under which it later unsubscribes.
  int unsubscribes = 1;
};

TEST(WatchEventsTest, FailureTable) {
  const std::vector<RunnerRow> rows = {
      {.name = "subscribe fails",
       .script = [](ScriptedSubscriber& s, Signal&, rt::CancelFunc) { s.subscribeErr = rt::New("no head"); },
       .error = "subscribe to events: no head",
       .unsubscribes = 0},
      {.name = "invalid event, single",
       .rejectAll = true,
       .script = [](ScriptedSubscriber& s, Signal&, rt::CancelFunc) { s.Push(1); },
       .error = "event validation failed",
       .logged = "Event validation failed, skipping"},
      {.name = "invalid event, continuous",
       .continuous = true,
       .rejectAll = true,
       .script =
           [](ScriptedSubscriber& s, Signal&, rt::CancelFunc) {
             // In continuous mode the rejected event is skipped and the loop goes on to the closed
             // channel. As `eof` is closed too, that is a normal end and gives no error.
             s.Push(1);
             s.eof.Close();
             s.events.Close();
           },
       .logged = "Event validation failed, skipping"},
      {.name = "first event, single",
       .script = [](ScriptedSubscriber& s, Signal&, rt::CancelFunc) { s.Push(5); },
       .event = 5,
       .logged = "Received first event"},
      {.name = "stop ready right after processing",
       .withStop = true,
       .script = [](ScriptedSubscriber& s, Signal&, rt::CancelFunc) { s.Push(5); },
       .closeStopInProcess = true},
      {.name = "stop fires while waiting",
       .continuous = true,
       .withStop = true,
       .script = [](ScriptedSubscriber&, Signal& stop, rt::CancelFunc) { stop.Close(); },
       .logged = "Stop signal received; initiating shutdown."},
      {.name = "context cancelled while waiting",
       .continuous = true,
       .script = [](ScriptedSubscriber&, Signal&, rt::CancelFunc cancel) { cancel(); },
       .error = "context canceled",
       .logged = "Context canceled; initiating shutdown."},
      {.name = "stream ended, single",
       .script =
           [](ScriptedSubscriber& s, Signal&, rt::CancelFunc) {
             // With the context still live, a single-event run that reaches the stream's end turns
             // it into ErrNoEventFound.
             s.eof.Close();
             s.events.Close();
           },
       .error = "subscription ended without finding an event"},
      {.name = "stream ended, continuous",
       .continuous = true,
       .script =
           [](ScriptedSubscriber& s, Signal&, rt::CancelFunc) {
             // The same ending as in the row above, but a continuous run owes no event, so it
             // joins two null errors and returns none.
             s.eof.Close();
             s.events.Close();
           }},
      {.name = "channel closed without end, stop ready",
       .withStop = true,
       .script =
           [](ScriptedSubscriber& s, Signal& stop, rt::CancelFunc) {
             // The stop and the closed channel are ready together. The stop wins, so the closed
             // channel is not reported as an error.
             stop.Close();
             s.events.Close();
           }},
      {.name = "channel closed without end",
       .script = [](ScriptedSubscriber& s, Signal&, rt::CancelFunc) { s.events.Close(); },
       .error = "watcher W: event channel closed",
       .logged = "Channel closed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::CaptureLogger log;
    ScriptedSubscriber sub;
    Signal stop;
    auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
    // Must come before WatchEvents, which blocks this thread until the run ends.
    row.script(sub, stop, cancel);
    Signal ready;
    int processed = 0;
    auto [ev, err] = WatchEvents<Accepted>(
        ctx, log.CtxLogger(), "W", sub,
        [&](const rt::Context&, const EventPtr<Accepted>&) {
          ++processed;
          // The runner looks at the stop once processing returns and then leaves without the
          // event, so this row expects a null event although one was processed.
          if (row.closeStopInProcess) stop.Close();
          // The runner discards processEvent's error. Rows that process an event still expect no
          // error, which would fail if this one leaked out.
          return rt::New("ignored");
        },
        false, row.continuous, row.rejectAll ? EventValidator<Accepted>([](const auto&) { return false; }) : nullptr,
        row.withStop || row.closeStopInProcess ? std::optional<Signal>(stop) : std::nullopt, ready);
    cancel();
    if (row.event) {
      ASSERT_NE(ev, nullptr);
      EXPECT_EQ(ev->Raw.blockNumber, *row.event);
    } else {
      EXPECT_EQ(ev, nullptr);
    }
    if (row.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(row.error));
    }
    // The message alone does not show that the sentinel survives the wrapping, and
    // watchEventsWithRetry depends on rt::Is finding it to decide on another attempt.
    if (row.error == "watcher W: event channel closed") {
      EXPECT_TRUE(rt::Is(err, ErrEventChannelClosed));
    }
    if (row.error == "subscription ended without finding an event") {
      EXPECT_TRUE(rt::Is(err, ErrNoEventFound));
    }
    if (!row.logged.empty()) {
      EXPECT_EQ(log.Count(row.logged), 1u) << row.logged;
    }
    // The guard in WatchEvents unsubscribes on each return after a successful subscribe, so the
    // count is 1 for errors, stops and found events alike.
    EXPECT_EQ(sub.unsubscribed.load(), row.unsubscribes);
    EXPECT_EQ(ready.Closed(), row.unsubscribes == 1);
  }
}

// Continuous mode with processAsync: the events run as tasks of the run's group, and a stop must
// not let WatchEvents return while one of them is still running.
TEST(WatchEventsTest, AsyncStopWaitsForRunningTasks) {
  testsupport::CaptureLogger log;
  ScriptedSubscriber sub;
  for (uint64_t b = 1; b <= 3; ++b) sub.Push(b);
  Signal stop;
  std::atomic<int> done{0};
  auto [ev, err] = WatchEvents<Accepted>(
      rt::Context::Background(), log.CtxLogger(), "W", sub,
      [&](const rt::Context&, const EventPtr<Accepted>& e) {
        // Only the task of block 3 closes the stop, and it is started after those of blocks 1 and
        // 2, so all three events are handed out before the runner can see the stop.
        if (e->Raw.blockNumber == 3) stop.Close();
        // Counted after the stop is closed, so the runner may already be leaving at this point.
        // Without its wait on the group, `done` could be below 3 and a task could touch locals
        // that are gone.
        ++done;
        return rt::Error{};
      },
      true, true, nullptr, stop, std::nullopt);
  EXPECT_FALSE(err);
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(sub.unsubscribed.load(), 1);
}

TEST(WatchEventsTest, RetryMakesThreeAttemptsOnClosedChannels) {
  testsupport::CaptureLogger log;
  int made = 0;
  // Closes `events` but leaves `eof` open, so each attempt ends with ErrEventChannelClosed, the
  // one error that is tried again.
  SubscriberFactory<Accepted> closing = [&] {
    ++made;
    auto s = std::make_shared<ScriptedSubscriber>();
    s->events.Close();
    return s;
  };
  auto [ev, err] = watchEventsWithRetry<Accepted>(
      rt::Context::Background(), log.CtxLogger(), "W", closing,
      [](const rt::Context&, const EventPtr<Accepted>&) { return rt::Error{}; }, false, false, nullptr, std::nullopt,
      std::nullopt);
  EXPECT_EQ(ev, nullptr);
  EXPECT_TRUE(rt::Is(err, ErrEventChannelClosed));
  // A subscriber is not reused: the factory is called once per attempt, up to
  // kEventChannelRetries.
  EXPECT_EQ(made, 3);
  auto warns = log.Find("Event channel closed, retrying with fresh subscriber");
  // The warning follows each failed attempt, the last included, so three attempts leave three
  // warnings, numbered from 1.
  ASSERT_EQ(warns.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(warns[i].Get("attempt"), std::to_string(i + 1));
    EXPECT_EQ(warns[i].Get("maxRetries"), "3");
    EXPECT_EQ(warns[i].Get("watcher"), "W");
  }

  // The second attempt's result, when it ends another way, is returned.
  made = 0;
  SubscriberFactory<Accepted> secondFinds = [&] {
    auto s = std::make_shared<ScriptedSubscriber>();
    // `made` is 1 on the first call, which gives a broken channel, and 2 on the next, which gives
    // an event at block 9.
    if (++made == 1) {
      s->events.Close();
    } else {
      s->Push(9);
    }
    return s;
  };
  auto [ev2, err2] = watchEventsWithRetry<Accepted>(
      rt::Context::Background(), log.CtxLogger(), "W", secondFinds,
      [](const rt::Context&, const EventPtr<Accepted>&) { return rt::Error{}; }, false, false, nullptr, std::nullopt,
      std::nullopt);
  EXPECT_FALSE(err2);
  ASSERT_NE(ev2, nullptr);
  EXPECT_EQ(ev2->Raw.blockNumber, 9u);
  EXPECT_EQ(made, 2);
}

// ---- the family on a chain in memory -------------------------------------------------------

class FamilyTest : public ::testing::Test {
 protected:
  // Binds both filterers and the family's sources to the current `chain`. RandomSchedule calls it
  // again after replacing the chain, since the old filterers would still read the previous one.
  void SetUp() override {
    auto f = consensusmain::NewConsensusMainFilterer(MainAt(), chain);
    ASSERT_TRUE(f.has_value());
    main = std::make_shared<const consensusmain::ConsensusMainFilterer>(std::move(*f));
    // Two of the backends stay null because the tests only read logs, through the filterer taken
    // from this binding below.
    auto sh = itarnwellstaking::bindITarnwellStaking(StakingAt(), nullptr, nullptr, chain);
    ASSERT_TRUE(sh.has_value());
    staking = std::make_shared<const itarnwellstaking::ITarnwellStakingFilterer>(*sh);
    EventSources s;
    s.logger = log.CtxLogger();
    s.client = chain;
    s.mainAddress = MainAt();
    s.consensusMainFilterer = main;
    s.stakingAddress = StakingAt();
    s.staking = staking;
    // The one-hour period outlasts the tests, so it plays no part in them, and the 1 ms pauses
    // keep resubscribing and window scans from slowing them down.
    s.settings = SubscriberSettings{.keepAlivePeriod = 1h, .resubscribePause = 1ms, .windowPause = 1ms};
    // The call lookup's client, ABIs and clock are left null, so this fixture can serve the
    // subscribers, waiters and watchers but not the LookupForCalls methods.
    family.SetEventSources(s);
  }
  // Adds a VoteCommitted log with the transaction and the validator as indexed topics. Empty
  // `data` becomes one zero word, which decodes as false; a test passes its own bytes to make the
  // log undecodable.
  bind::RawLog Vote(uint64_t block, const TxID& id, uint8_t validator, eth::Bytes data = {}) {
    eth::Hash v;
    // Topics are 32 bytes with the value right-aligned, so the validator's number goes into the
    // last byte.
    v.bytes[31] = validator;
    if (data.empty()) data.assign(32, 0);
    return chain->Add(block, MainAt(), {testing::EventID("VoteCommitted"), H(id), v}, data);
  }

  std::shared_ptr<FakeLogChain> chain = std::make_shared<FakeLogChain>();
  std::shared_ptr<const consensusmain::ConsensusMainFilterer> main;
  std::shared_ptr<const itarnwellstaking::ITarnwellStakingFilterer> staking;
  // Declared before `family`, which holds a logger taken from it, so that the family is destroyed
  // first.
  testsupport::CaptureLogger log;
  EventFamily family;
  TxID tx = TxNumber(7);
};

// Every constructor binds exactly [txID] at topic 1 (staking events bind nothing).
TEST_F(FamilyTest, ConstructorsBindOnlyTheTransactionID) {
  // The head lies beyond the range 5 to 10 used below, so each subscription can finish from past
  // blocks and its stream closes by itself.
  chain->SetHead(20);
  // Looks at the newest query the chain received, so it has to run after the subscription under
  // test has been drained and before another one starts.
  auto check = [&](std::string_view event, bool ofStaking) {
    auto q = chain->Queries().back();
    ASSERT_GE(q.topics.size(), 1u);
    EXPECT_EQ(q.topics[0], std::vector<eth::Hash>{testing::EventID(event, ofStaking)});
    // In a log filter an empty topic position matches anything. Beyond the event ID, only position
    // 1 of a main contract event may hold a value.
    for (size_t i = 1; i < q.topics.size(); ++i) {
      if (!ofStaking && i == 1) {
        EXPECT_EQ(q.topics[1], std::vector<eth::Hash>{H(tx)});
      } else {
        EXPECT_TRUE(q.topics[i].empty()) << event << " topic " << i;
      }
    }
    // The loop above would pass without looking at position 1 if the query had a single topic, so
    // its presence is checked separately.
    if (!ofStaking) {
      EXPECT_GE(q.topics.size(), 2u);
    }
    EXPECT_EQ(q.addresses, std::vector<eth::Address>{ofStaking ? StakingAt() : MainAt()});
  };
// The event table's hasTx value is pasted onto this name, choosing the main contract's arguments
// with a transaction ID or the staking contract's without one. The trailing comma lets the block
// range follow.
#define TW_SUB_ARGS_true main, chain, log.CtxLogger(), MainAt(), tx,
#define TW_SUB_ARGS_false staking, chain, log.CtxLogger(), StakingAt(),
// Reading until Recv yields nothing waits for the stream to close, so the query has been made by
// the time `check` looks for it.
#define TW_CHECK(pkg, Prefix, Event, filterArgs, watchArgs, hasTx, counting, watcher, phrase) \
  {                                                                                          \
    SCOPED_TRACE(#Event);                                                                    \
    auto sub = NewRollup##Event##Subscriber(TW_SUB_ARGS_##hasTx 5, 10);                      \
    auto s = sub->Subscribe(rt::Context::Background());                                      \
    ASSERT_TRUE(s.has_value());                                                              \
    while (s->events.Recv(rt::Context::Background())) {                                      \
    }                                                                                        \
    sub->Unsubscribe();                                                                      \
    check(#Event, !(hasTx));                                                                 \
  }
  // Uses the same table that declares the constructors, so an event added there is tested here
  // too.
  TW_SUBSCRIPTION_EVENTS(TW_CHECK)
#undef TW_CHECK
#undef TW_SUB_ARGS_true
#undef TW_SUB_ARGS_false
}

TEST_F(FamilyTest, SingleWaiterReturnsTheFirstEventOrFailsWithItsPhrase) {
  chain->Accepted(8, H(TxNumber(1)));  // another transaction
  chain->Accepted(9, H(tx));
  chain->Accepted(11, H(tx));
  chain->SetHead(20);
  // There is no end block, so the waiter has to return on the match at block 9 by itself and leave
  // the one at block 11 unread.
  auto ev = family.WaitForTransactionAccepted(rt::Context::Background(), tx, 5, std::nullopt);
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ((*ev)->Raw.blockNumber, 9u);
  EXPECT_EQ((*ev)->TxId, H(tx));
  // Ending the subscription once the event is found is no error of its tasks.
  EXPECT_EQ(testing::ErrorMessages(log), std::vector<std::string>{});

  // The end block is needed here: this transaction has no logs, and without an end the waiter
  // would go on waiting for new ones.
  auto none = family.WaitForTransactionAccepted(rt::Context::Background(), TxNumber(2), 5, 20);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "wait for transaction accepted event: subscription ended without finding an event");
  EXPECT_TRUE(rt::Is(none.error(), ErrNoEventFound));
}

TEST_F(FamilyTest, CountingWaiterCollectsAmountAndReportsAShortCount) {
  chain->SetHead(20);
  // Four votes at blocks 6 to 9, from validators 1 to 4.
  for (uint8_t v = 1; v <= 4; ++v) Vote(5 + v, tx, v);
  struct Row {
    int64_t amount;
    std::optional<uint64_t> end;
    size_t got;
    std::string error;  // before ErrNoEventFound's text
  };
  // Amounts 0 and -2 both mean the first vote. Asking for 3 stops at block 8, and asking for 6 up
  // to block 20 finds only 4. With end 5 the range closes before the first vote at block 6, so
  // nothing is found and the error carries no count.
  for (const Row& row : std::vector<Row>{{0, std::nullopt, 1, ""},
                                         {-2, std::nullopt, 1, ""},
                                         {3, std::nullopt, 3, ""},
                                         {6, 20, 4, "found 4 of 6 events: "},
                                         {0, 5, 0, ""},
                                         {-2, 5, 0, ""}}) {
    SCOPED_TRACE(::testing::Message() << row.amount << " to " << row.end.value_or(0));
    // The capture is shared by the rows, so errors logged by an earlier row would otherwise be
    // counted against this one.
    log.Clear();
    auto [votes, err] = family.WaitForVoteCommitted(rt::Context::Background(), row.amount, tx, 5, row.end);
    EXPECT_EQ(votes.size(), row.got);
    // The rows ending at block 5 have an empty `error` and still fail, so success also requires
    // that something was expected.
    if (row.got > 0 && row.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(testing::ErrorMessages(log), std::vector<std::string>{});
    } else {
      EXPECT_EQ(err.Message(), "wait for vote committed event: " + row.error + "subscription ended without finding an event");
      EXPECT_TRUE(rt::Is(err, ErrNoEventFound));
    }
    // Votes sit on consecutive blocks from 6, so this checks order and gaps as well. It also shows
    // that a short count keeps the events it did find.
    for (size_t i = 0; i < votes.size(); ++i) EXPECT_EQ(votes[i]->Raw.blockNumber, 6 + i);
  }
}

// A log under the event's topic that does not decode fails the window, the stream and the
// waiter with the decoder's text.
TEST_F(FamilyTest, UndecodableLogFailsTheWaiterWithTheDecodersText) {
  chain->SetHead(20);
  Vote(6, tx, 1, eth::Bytes{0x01});  // one byte where a 32-byte bool belongs
  auto [votes, err] = family.WaitForVoteCommitted(rt::Context::Background(), 1, tx, 5, std::nullopt);
  EXPECT_TRUE(votes.empty());
  ASSERT_TRUE(err);
  EXPECT_TRUE(rt::Is(err, ErrEventChannelClosed));
  EXPECT_THAT(err.Message(), HasSubstr("wait for vote committed event: watcher WaitForVoteCommitted: event channel closed"));
  EXPECT_THAT(err.Message(), HasSubstr("abi"));
  // A fresh subscriber reads the same bad log again, so all three attempts fail alike and the last
  // error is the one returned.
  EXPECT_EQ(log.Count("Event channel closed, retrying with fresh subscriber"), 3u);
}

// The subscription for this event binds no transaction topic, so bans of other transactions reach
// the waiter, which has to drop them itself.
TEST_F(FamilyTest, BanIdlenessWaiterCountsOnlyTheMatchingTransaction) {
  chain->SetHead(20);
  auto ban = [&](uint64_t block, const TxID& id) {
    // Four 32-byte words: the validator ends at byte 31 of the first and the transaction ID fills
    // the second, bytes 32 to 63. The event ID is the only topic.
    eth::Bytes data(32 * 4, 0);
    data[31] = 0x09;                                          // validator
    std::copy(id.bytes.begin(), id.bytes.end(), data.begin() + 32);  // txId
    chain->Add(block, StakingAt(), {testing::EventID("ValidatorBannedIdleness", true)}, data);
  };
  // The foreign ban comes first, so a waiter that counted it towards the amount of 1 would return
  // block 6 instead of 7.
  ban(6, TxNumber(1));
  ban(7, tx);
  auto [bans, err] = family.WaitForValidatorBannedIdleness(rt::Context::Background(), 1, 5, std::nullopt, tx);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0]->Raw.blockNumber, 7u);
  EXPECT_EQ(log.Count("Skipping ban event with non-matching txID"), 1u);
  EXPECT_EQ(log.Count("Received ValidatorBannedIdleness event"), 1u);
  auto skipped = log.Find("Skipping ban event with non-matching txID")[0];
  EXPECT_EQ(skipped.Get("eventTxID"), eth::HexEncode(TxNumber(1).bytes));
  EXPECT_EQ(skipped.Get("expectedTxID"), eth::HexEncode(tx.bytes));
}

TEST_F(FamilyTest, WatchersReportEachWayOut) {
  chain->SetHead(20);
  // An event arrives.
  {
    // Only a safety limit: if the event were never delivered, the test would fail after ten
    // seconds instead of hanging.
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 10s);
    std::thread emit([&] {
      // The watch below blocks this test's thread, hence the helper. It waits for the live
      // subscription because, with no start block, only new logs are delivered and an earlier one
      // would be missed.
      chain->Await([&] { return chain->LiveOpen() == 1; });
      chain->Accepted(21, H(TxNumber(1)));  // another transaction: not delivered
      chain->Accepted(22, H(tx));
    });
    auto ev = family.WatchForTransactionAccepted(ctx, tx, std::nullopt);
    // Joined before the assertion, since a failing ASSERT returns from the test and destroying a
    // thread that is still joinable terminates the process.
    emit.join();
    ASSERT_TRUE(ev.has_value()) << ev.error().Message();
    EXPECT_EQ((*ev)->Raw.blockNumber, 22u);
    // The watcher must have closed its subscription by the time it returns. The next block also
    // waits for exactly one open subscription and relies on this.
    EXPECT_EQ(chain->LiveOpen(), 0u);
  }
  // The subscription fails.
  {
    std::thread fail([&] {
      chain->Await([&] { return chain->LiveOpen() == 1; });
      chain->FailLive(rt::New("dropped"));
    });
    // The context has no deadline, so the failed subscription is what ends the call.
    auto ev = family.WatchForTransactionFinalized(rt::Context::Background(), tx, std::nullopt);
    fail.join();
    ASSERT_FALSE(ev.has_value());
    EXPECT_EQ(ev.error().Message(), "event watcher error: dropped");
  }
  // The deadline passes.
  {
    // Nothing is emitted here, so the timeout is the only way out.
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 50ms);
    auto ev = family.WatchForTransactionAccepted(ctx, tx, std::nullopt);
    ASSERT_FALSE(ev.has_value());
    EXPECT_EQ(ev.error().Message(), "context canceled: context deadline exceeded");
  }
  // The watch cannot be set up.
  {
    // Kept for last because it stays set on the chain, and later watches in this test would be
    // refused too.
    chain->failSubscribe = [] { return rt::New("refused"); };
    auto ev = family.WatchForTransactionAccepted(rt::Context::Background(), tx, std::nullopt);
    ASSERT_FALSE(ev.has_value());
    EXPECT_EQ(ev.error().Message(), "set up event watcher: refused");
  }
}

// Subscribe, events, restarts and Unsubscribe at random points: every event once and in
// order, no hang, nothing left running.
TEST_F(FamilyTest, RandomSchedule) {
  // The fixed seed repeats the same choices on each run. The interleaving of the threads still
  // varies.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    chain = std::make_shared<FakeLogChain>();
    SetUp();
    const uint64_t head = 100;
    chain->SetHead(head);
    // History at blocks 90 to 100 with steps of 1 to 4, so there is at most one event per block.
    for (uint64_t b = 90; b <= head; b += 1 + rng() % 4) chain->Accepted(b, H(tx));
    // A queue of 1 to 8 events can fill up while the reader is slow, so delivery and shutdown are
    // also exercised with a full queue.
    SubscriberSettings settings{.keepAlivePeriod = 1h, .queue = 1 + rng() % 8, .resubscribePause = 1ms,
                                .windowPause = 1ms};
    // Half of the rounds start at block 85 and replay the history; the others start from the head.
    std::optional<uint64_t> start = rng() % 2 ? std::optional<uint64_t>(85) : std::nullopt;
    // In about a third of the rounds the end is block 110, which falls within the blocks the
    // emitter adds.
    std::optional<uint64_t> end = rng() % 3 == 0 ? std::optional<uint64_t>(head + 10) : std::nullopt;
    auto sub = NewRollupTransactionAcceptedSubscriber(main, chain, log.CtxLogger(), MainAt(), tx, start, end, settings);
    auto s = sub->Subscribe(rt::Context::Background());
    ASSERT_TRUE(s.has_value());
    std::atomic<bool> stopEmitting{false};
    // The thread gets its own generator, seeded here while still on the test's thread, because
    // sharing `rng` between threads would be a data race.
    std::thread emitter([&, seed = rng()] {
      std::mt19937 r(seed);
      uint64_t b = head;
      while (!stopEmitting && b < head + 20) {
        b += 1 + r() % 2;
        chain->Accepted(b, H(tx));
        // About one event in five is followed by a lost live subscription, so the subscriber has
        // to resume without repeating or reordering what it already delivered.
        if (r() % 5 == 0) chain->FailLive(rt::New("lost"));
        std::this_thread::yield();
      }
    });
    // Between 0 and 11 reads, so Unsubscribe may come before the first event, in the middle of the
    // history or during live delivery.
    const size_t readBefore = rng() % 12;
    std::vector<eth::Hash> seenHashes;
    std::vector<uint64_t> blocks;
    for (size_t i = 0; i < readBefore; ++i) {
      // Limits each read, as there may be no further event; the round then moves on to
      // Unsubscribe.
      auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 200ms);
      auto ev = s->events.Recv(ctx);
      if (!ev) break;
      seenHashes.push_back((*ev)->Raw.txHash);
      blocks.push_back((*ev)->Raw.blockNumber);
    }
    // Called while the emitter may still be adding logs and dropping subscriptions, so shutdown is
    // tested against both.
    sub->Unsubscribe();
    stopEmitting = true;
    emitter.join();
    // Events can remain queued after Unsubscribe. They are collected without blocking so that the
    // checks below cover them as well.
    while (auto ev = s->events.TryRecv()) {
      seenHashes.push_back((*ev)->Raw.txHash);
      blocks.push_back((*ev)->Raw.blockNumber);
    }
    EXPECT_TRUE(s->events.Closed());
    EXPECT_TRUE(s->eof.Closed());
    EXPECT_EQ(chain->LiveOpen(), 0u);
    // Sorting a copy puts equal hashes side by side for adjacent_find. The block numbers keep
    // their order of arrival for the check after it.
    auto sorted = seenHashes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an event came twice";
    EXPECT_TRUE(std::is_sorted(blocks.begin(), blocks.end()));
    if (end) {
      // Nothing after the first block at or past the end (each block here holds one event).
      std::optional<uint64_t> firstPast;
      // The emitter may skip the end block, so the last block allowed is the lowest logged one at
      // or past it. With end 110 and logs at 109, 111 and 112, block 111 may be delivered but 112
      // may not.
      for (const auto& l : chain->Logs()) {
        if (l.blockNumber >= *end && (!firstPast || l.blockNumber < *firstPast)) firstPast = l.blockNumber;
      }
      for (uint64_t b : blocks) {
        if (b >= *end) {
          // If no log reached the end, the fallback 0 cannot equal `b`, which is at least 110
          // here, so the check fails.
          EXPECT_EQ(b, firstPast.value_or(0)) << "delivered past the end block";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tw::contracts
