// The epoch duties on fakes and a FakeClock: the advance schedule, its retries and its single
// pending schedule, the finalization tasks with their rounds and retry waits, and both watchers.

#include <cstdlib>
#include <ctime>

#include "internal/node/infrastructure/consensus/engine_fakes_test.hpp"
#include "internal/utils/duration.hpp"

namespace tw::consensus {
namespace {

using namespace std::chrono_literals;
using namespace testing;



// Holds what the duty tests share: a thread group for the watchers, the error the last one ended
// with, and helpers that express fake-clock times as offsets from a start. Contracts, clock and
// log are replaced between the cases of a table, so each case counts its calls from zero.
class EpochTest : public EngineTest {
 protected:
  void SetUp() override {
    // Makes the process's local time equal to UTC, so times formatted either way can be compared
    // with Text.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // The stop signal must come before the wait, or the watchers would keep running and Wait would
    // block. Tests that run several cases also call this by hand between them.
    stop_.Fire();
    if (group_) (void)group_->Wait();
  }
  // Runs a watcher of the engine until the test ends.
  void Run(std::function<rt::Error(const rt::Context&)> watcher) {
    // Created on the first call and reused, so two watchers of one test share a group and a single
    // Wait ends both.
    if (!group_) group_ = threads::NewGroup(ctx_);
    group_->Go([watcher, this](const rt::Context& c) {
      auto err = watcher(c);
      std::lock_guard lock(mu_);
      // The watcher's error is kept here and the group is given an empty one, so a test can check
      // how the watcher ended apart from how the group did. With two watchers, the later one to
      // end overwrites the earlier.
      result_ = err;
      return rt::Error{};
    });
  }
  // Counted from the fake clock's present, so it moves when the clock does. The tests store it in
  // start once and hand that value to the fake, which keeps the epoch's start fixed while time
  // advances.
  rt::WallTime Noon() const { return clock_->WallNow() + 12h; }
  std::string Text(rt::WallTime t) const {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char out[32];
    std::strftime(out, sizeof(out), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
  }
  bool AwaitWait() const { return AwaitClockWait(*clock_); }
  // The fake clock only takes a distance, so the target is turned into one; t should not lie
  // before the clock's present time.
  void AdvanceTo(rt::WallTime t) { clock_->Advance(std::chrono::duration_cast<Duration>(t - clock_->WallNow())); }

  std::optional<threads::Group> group_;
  std::mutex mu_;
  rt::Error result_;
};

// ---- the advance schedule ----

TEST_F(EpochTest, ScheduleFromStartDurationAndStagger) {
  // The stagger counts twice: once in the scheduled time and once more as a wait before the send.
  // For position 3 that is 1 h plus 3 min for the schedule and another 3 min to the send.
  struct Case {
    const char* name;
    size_t position;  // npos: not in the active list
    Duration duration;
    Duration scheduledAfterStart, stagger;
  };
  const std::vector<Case> cases = {
      // Scheduled at 13:03:00, sent at 13:06:00.
      {"position 3", 3, 1h, 1h + 3min, 3min},
      {"position 0 sends when the duration ends", 0, 1h, 1h, 0s},
      {"outside the list: 120 s twice", std::string::npos, 30min, 32min, 2min},
  };
  for (const auto& c : cases) {
    // New fakes for each case: the call counters start at zero, and the clock is again ahead of no
    // earlier case.
    contracts_ = std::make_shared<FakeContracts>();
    clock_ = std::make_shared<rt::FakeClock>();
    log_.Clear();
    const eth::U256 epoch = 7;
    contracts_->validators = c.position == std::string::npos ? std::vector<eth::Address>{Addr(1), Addr(2)}
                                                             : ListWith(wallet_, c.position, 5, 7);
    const rt::WallTime start = Noon();
    contracts_->epochStart = [start](const eth::U256&) { return rt::Result<rt::WallTime>(start); };
    contracts_->epochLength = c.duration;
    // Epoch 6 is finalized and 7 is current, so the attempt for 7 is stopped neither by its
    // predecessor nor by having been advanced already.
    contracts_->finalized = eth::U256(6);
    contracts_->epoch = eth::U256(7);
    auto e = Engine();
    e->scheduleEpochAdvance(ctx_, epoch);
    auto line = log_.Find("scheduling epoch advance");
    ASSERT_EQ(line.size(), 1u) << c.name;
    EXPECT_EQ(line[0].Get("scheduledTime"), Text(start + c.scheduledAfterStart)) << c.name;
    EXPECT_EQ(line[0].Get("fromEpoch"), "7");

    // The stagger again after the scheduled time; one second before the send nothing was sent.
    ASSERT_TRUE(AwaitWait());
    AdvanceTo(start + c.scheduledAfterStart);
    // Position 0 has no stagger, so there is no second wait to look for and the send follows the
    // scheduled time directly.
    if (c.stagger > 0s) {
      ASSERT_TRUE(AwaitWait());
      // Stops one second short, at 179 s for position 3 and 119 s outside the list, so that a send
      // that comes too early is caught before the last second is added.
      clock_->Advance(c.stagger - 1s);
      // Real time, not fake time: it gives the task's thread a chance to make a premature call
      // that the next check would see.
      std::this_thread::sleep_for(5ms);
      EXPECT_EQ(contracts_->epochAdvanceCalls.load(), 0) << c.name;
      clock_->Advance(1s);
    }
    // The send happens on the engine's own thread, so its count is polled and not read once after
    // the advance.
    ASSERT_TRUE(Eventually([&] { return contracts_->epochAdvanceCalls.load() == 1; })) << c.name;
    EXPECT_TRUE(Eventually([&] { return log_.Count("I have advanced the epoch") == 1; })) << c.name;
    e->Close();
  }
}

TEST_F(EpochTest, ScheduleFailuresLeaveNothingPending) {
  struct Case {
    const char* name;
    eth::U256 epoch;
    std::function<void(FakeContracts&)> breakIt;
    const char* line;
    // How often the epoch-zero duration is read. It is 0 even for epoch 0 when the ordinary
    // duration fails, because that one is read first and its failure ends the scheduling.
    int zeroReads;
  };
  const std::vector<Case> cases = {
      {"duration", 3, [](FakeContracts& f) { f.epochLength = rt::New("down"); }, "Failed to get epoch duration", 0},
      {"epoch 0 reads the duration first", 0, [](FakeContracts& f) { f.epochLength = rt::New("down"); },
       "Failed to get epoch duration", 0},
      {"epoch zero duration", 0, [](FakeContracts& f) { f.epochZeroDuration = rt::New("down"); },
       "Failed to get epoch zero duration", 1},
      {"start time", 3, [](FakeContracts& f) { f.epochStart = [](const eth::U256&) { return rt::Result<rt::WallTime>(rt::New("down")); }; },
       "Failed to get epoch start time", 0},
  };
  // A read that fails while the node stops is a DEBUG line.
  auto [stopping, stop] = rt::WithCancelCause(ctx_);
  // Cancelled before the loop begins, so in the second run the context has already ended when the
  // read fails.
  stop(threads::ErrSignalShutdown);
  // The whole table runs twice, and only the level of the log line may differ: ERROR in normal
  // running, DEBUG during shutdown.
  for (bool shutdown : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      contracts_ = std::make_shared<FakeContracts>();
      log_.Clear();
      c.breakIt(*contracts_);
      auto e = Engine();
      e->scheduleEpochAdvance(shutdown ? stopping : ctx_, c.epoch);
      ASSERT_EQ(log_.Count(c.line), 1u);
      EXPECT_EQ(log_.Find(c.line).at(0).level, shutdown ? logging::LogLevel::kDebug : logging::LogLevel::kError);
      // One read of the duration in each case, epoch 0 included, which shows it comes ahead of the
      // other reads and is not repeated after a failure.
      EXPECT_EQ(contracts_->epochDurationCalls.load(), 1);
      EXPECT_EQ(contracts_->epochZeroCalls.load(), c.zeroReads);
      EXPECT_EQ(log_.Count("scheduling epoch advance"), 0u);
      // No sleeper on the clock means no task was left behind waiting for a time that was never
      // worked out.
      EXPECT_EQ(clock_->Waiters(), 0u);
    }
  }
}

TEST_F(EpochTest, EpochZeroUsesTheZeroMinimumDuration) {
  contracts_->epoch = eth::U256(0);
  contracts_->finalized = eth::U256(0);
  // The wallet alone in the list is at position 0, so no stagger is added and the scheduled time
  // shows the duration by itself.
  contracts_->validators = std::vector<eth::Address>{wallet_};
  const rt::WallTime start = Noon();
  contracts_->epochStart = [start](const eth::U256&) { return rt::Result<rt::WallTime>(start); };
  auto e = Engine();
  e->scheduleEpochAdvance(ctx_, 0);
  EXPECT_EQ(contracts_->epochDurationCalls.load(), 1);
  // Ten minutes after the start is the fake's minimum duration for epoch zero, used here although
  // the ordinary duration was read as well.
  EXPECT_EQ(log_.Find("scheduling epoch advance").at(0).Get("scheduledTime"), Text(start + 10min));
  // Epoch 0 has no previous epoch: nothing waits for one to be finalized.
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  // The start lies 12 h ahead of the clock, so 12 h and 10 min bring it exactly to the scheduled
  // time.
  clock_->Advance(12h + 10min);
  ASSERT_TRUE(Eventually([&] { return contracts_->epochAdvanceCalls.load() == 1; }));
  EXPECT_EQ(log_.Count("previous epoch not finalized yet, will retry"), 0u);
}

// Follows an attempt that is refused and checks when the next is scheduled. With five validators
// the 300 s are counted from the first scheduled time and not from the failure: 1 h 2 min plus 5
// min is 1 h 7 min after the start, though the attempt failed at 1 h 4 min.
TEST_F(EpochTest, FailedAdvanceReschedules) {
  struct Case {
    const char* name;
    rt::Result<std::vector<eth::Address>> validators;
    Duration firstAfterStart;   // the first attempt
    Duration secondAfterStart;  // the next one
  };
  std::vector<eth::Address> five;
  for (uint8_t i = 1; i <= 5; ++i) five.push_back(Addr(i));
  const std::vector<Case> cases = {
      // Outside the list of five: the stagger is 120 s; the retry 5 × 60 s later.
      {"five validators", five, 1h + 2min, 1h + 2min + 300s},
      // Unreadable: 120 s stagger, then start + duration + 120 s, which has passed: the
      // next attempt follows a second after the failure.
      {"unreadable list", rt::Error(rt::New("down")), 1h + 2min, 1h + 4min + 1s},
  };
  for (const auto& c : cases) {
    contracts_ = std::make_shared<FakeContracts>();
    clock_ = std::make_shared<rt::FakeClock>();
    log_.Clear();
    contracts_->validators = c.validators;
    // Lets the attempt run through its waits and fail at the last check, before anything is sent.
    contracts_->canAdvance = false;
    const rt::WallTime start = Noon();
    contracts_->epochStart = [start](const eth::U256&) { return rt::Result<rt::WallTime>(start); };
    auto e = Engine();
    e->scheduleEpochAdvance(ctx_, 7);
    ASSERT_TRUE(AwaitWait());
    AdvanceTo(start + c.firstAfterStart);
    // The attempt's own stagger wait (120 s), then CanAdvance refuses.
    ASSERT_TRUE(AwaitWait());
    clock_->Advance(120s);
    // The call count is awaited before the log line, so a failure here tells an attempt that never
    // ran from one that ran but was not rescheduled.
    ASSERT_TRUE(Eventually([&] { return contracts_->canAdvanceCalls.load() == 1; })) << c.name;
    ASSERT_TRUE(Eventually([&] { return log_.Count("re-scheduling epoch advance") == 1; })) << c.name;
    EXPECT_EQ(log_.Find("Failed to advance epoch").at(0).Get("error"), "epoch cannot be advanced yet") << c.name;
    EXPECT_EQ(log_.Find("re-scheduling epoch advance").at(0).Get("scheduledTime"), Text(start + c.secondAfterStart))
        << c.name;
    if (!c.validators) {
      EXPECT_EQ(log_.Count("Failed to get active validators"), 3u) << c.name;  // two staggers, one retry
    }
    e->Close();
    // Closing the engine cancels the rescheduled attempt. One such line shows that it was the only
    // one pending.
    EXPECT_EQ(log_.Count("epoch advance cancelled"), 1u) << c.name;
  }
}

// Calls advanceEpoch directly, without a schedule, and matches each way out with its error, its
// log line and the number of sends. An epoch counts as already advanced when the current one is
// above it, and epoch 9 needs 8 to be finalized.
TEST_F(EpochTest, AdvanceEpochOutcomes) {
  struct Case {
    const char* name;
    eth::U256 current, finalized, epoch;
    std::function<void(FakeContracts&)> script;
    std::string error;  // empty: success
    const char* line;
    // Counts calls, not successes, so a send that is reverted still counts as 1.
    int sends;
  };
  const std::vector<Case> cases = {
      {"already advanced", 9, 8, 8, {}, "", "epoch already advanced, nothing to do", 0},
      {"previous not finalized", 9, 7, 9, {}, "previous epoch not finalized yet",
       "previous epoch not finalized yet, will retry", 0},
      {"epoch 0 has no previous", 0, 0, 0, {}, "", "I have advanced the epoch", 1},
      {"extra duration", 9, 8, 9, [](FakeContracts& f) { f.epochExtra = rt::New("down"); },
       "failed to get epoch extra duration: down", nullptr, 0},
      {"can advance unreadable", 9, 8, 9, [](FakeContracts& f) { f.canAdvance = rt::New("down"); },
       "failed to check if epoch can advance: down", nullptr, 0},
      {"cannot advance", 9, 8, 9, [](FakeContracts& f) { f.canAdvance = false; }, "epoch cannot be advanced yet",
       "cannot advance epoch yet, this could be due to: epoch duration times, epoch inflation settings or previous "
       "epoch not finalized", 0},
      {"send fails", 9, 8, 9,
       [](FakeContracts& f) { f.epochAdvance = [](const rt::Context&) { return rt::Result<eth::Transaction>(rt::New("reverted")); }; },
       "failed to call epoch advance: reverted", nullptr, 1},
      {"sent", 9, 8, 9, {}, "", "I have advanced the epoch", 1},
  };
  for (const auto& c : cases) {
    contracts_ = std::make_shared<FakeContracts>();
    log_.Clear();
    contracts_->epoch = c.current;
    contracts_->finalized = c.finalized;
    // With no stagger to wait for, the call can run on the test's own thread; a wait on the fake
    // clock would block it, since nothing here advances the clock.
    contracts_->validators = std::vector<eth::Address>{wallet_};  // position 0: no wait
    if (c.script) c.script(*contracts_);
    auto e = Engine();
    auto err = e->advanceEpoch(ctx_, c.epoch);
    EXPECT_EQ(err.Message(), c.error) << c.name;
    // A null line means the case is described by its error alone.
    if (c.line) {
      EXPECT_EQ(log_.Count(c.line), 1u) << c.name;
    }
    EXPECT_EQ(contracts_->epochAdvanceCalls.load(), c.sends) << c.name;
  }
  auto sent = log_.Find("I have advanced the epoch");
  // The log is cleared at the start of each case, so the success lines of earlier cases are gone.
  ASSERT_EQ(sent.size(), 1u);  // the last case's
  EXPECT_EQ(sent[0].Get("toEpoch"), "9");
  // The hash as text: "0x" and 64 hexadecimal digits for 32 bytes make 66 characters.
  EXPECT_EQ(sent[0].Get("tx")->size(), 66u);
}

TEST_F(EpochTest, AdvanceWaitsTheExtraDurationAndStopsWhenAdvancedMeanwhile) {
  // Position 2 gives a stagger of 120 s; together with the extra 30 s this is the 2m30s expected
  // below.
  contracts_->validators = ListWith(wallet_, 2, 3, 9);
  contracts_->epoch = eth::U256(9);
  contracts_->finalized = eth::U256(8);
  contracts_->epochExtra = Duration(30s);
  auto e = Engine();
  // Starts as an error, so the empty result checked at the end can only come from the call.
  rt::Error result = rt::New("not returned");
  // advanceEpoch blocks on the fake clock, so it needs a thread of its own while the test moves
  // the time.
  std::thread t([&] { result = e->advanceEpoch(ctx_, 9); });
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  auto wait = log_.Find("waiting after epoch finalization before advancing").at(0);
  EXPECT_EQ(wait.Get("epochAdvanceWaitAfterFinalized"), "30s");
  EXPECT_EQ(wait.Get("waitTimeForValidator"), "2m0s");
  EXPECT_EQ(wait.Get("totalWaitDuration"), "2m30s");
  // Set while the call sleeps and before the clock moves, so the value is certainly in place when
  // the call wakes and looks at the current epoch again.
  e->SetCurrentEpoch(10);  // the event arrived during the wait
  clock_->Advance(150s);
  t.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(log_.Count("epoch already advanced, nothing to do"), 1u);
  // The second look at the current epoch comes before the contract is asked, so the attempt ends
  // without a call to the chain.
  EXPECT_EQ(contracts_->canAdvanceCalls.load(), 0);
}

// The advance's own EpochAdvance event replaces its schedule while the send still waits for
// its receipt: the send goes on and its success is reported, not taken for a cancellation.
TEST_F(EpochTest, ANewScheduleDoesNotTakeBackASendInFlight) {
  contracts_->validators = std::vector<eth::Address>{wallet_};  // first: no stagger
  contracts_->epoch = eth::U256(7);
  contracts_->finalized = eth::U256(6);
  // The start lies two hours back, which puts the scheduled time in the past: the send begins
  // without the clock being advanced.
  contracts_->epochStart = [this](const eth::U256&) { return rt::Result<rt::WallTime>(clock_->WallNow() - 2h); };
  rt::Signal sending, mined;
  // Stands for a send that waits for its receipt. It ends early only if its own context is
  // cancelled, and that would show up as an error in place of the success line.
  contracts_->epochAdvance = [&](const rt::Context& c) -> rt::Result<eth::Transaction> {
    sending.Fire();
    if (auto err = mined.Wait(c)) return rt::Wrap("wait for the receipt", err);
    return eth::Transaction{};
  };
  auto e = Engine();
  e->scheduleEpochAdvance(ctx_, 7);
  // Waits until the send has really begun; replacing the schedule before that would test the
  // cancelling of a wait instead.
  ASSERT_FALSE(sending.Wait(ctx_));
  e->SetCurrentEpoch(8);
  e->scheduleEpochAdvance(ctx_, 8);  // what the event does
  // Fired only after the new schedule has replaced the old one, so the send is still in flight
  // across the change.
  mined.Fire();
  ASSERT_TRUE(Eventually([&] { return log_.Count("I have advanced the epoch") == 1; }));
  EXPECT_EQ(log_.Count("Epoch advance canceled"), 0u);
  // Still one: the schedule for epoch 8 has not sent anything, and the send for 7 was not
  // repeated.
  EXPECT_EQ(contracts_->epochAdvanceCalls.load(), 1);
  // Closed here so that the engine's tasks end before the signals and the lambda that refers to
  // them go out of scope.
  e->Close();
}

TEST_F(EpochTest, ConcurrentSchedulesLeaveOnePending) {
  contracts_->validators = std::vector<eth::Address>{wallet_};
  // The start is 12 h ahead and the clock never moves, so no schedule can come due; each ends only
  // by being replaced or by Close.
  contracts_->epochStart = [this](const eth::U256&) { return rt::Result<rt::WallTime>(Noon()); };
  auto e = Engine();
  constexpr int kEach = 20;
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t) {
    // Two threads with 20 calls each make 40 schedules. Whatever their order, each new one takes
    // the place of the one before, so 39 are cancelled and one is left, which Close brings to 40.
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) e->scheduleEpochAdvance(ctx_, 7);
    });
  }
  for (auto& t : ts) t.join();
  // Every replaced schedule ends; exactly one still waits for its time.
  ASSERT_TRUE(Eventually([&] { return log_.Count("epoch advance cancelled") == 2 * kEach - 1; }));
  EXPECT_TRUE(Eventually([&] { return clock_->Waiters() == 1; }));
  // Ends the last schedule, and the count below then accounts for every one that was started.
  e->Close();
  EXPECT_EQ(log_.Count("epoch advance cancelled"), size_t{2 * kEach});
}

// ---- the epoch-advance watcher ----

TEST_F(EpochTest, AdvanceWatcherCatchesUpAndFollowsEvents) {
  struct Case {
    const char* name;
    eth::U256 current, finalized;
    // When empty, only the work done at the start is checked. When set, one event is published
    // after it.
    std::optional<eth::U256> event;
    std::vector<std::string> finalizations;  // epochs whose finalization starts
    std::vector<std::string> schedules;      // fromEpoch of every schedule
    std::string currentAfter;
  };
  const std::vector<Case> cases = {
      {"catch up two behind", 9, 7, std::nullopt, {"8"}, {"9"}, "9"},
      {"one behind only schedules", 9, 8, std::nullopt, {}, {"9"}, "9"},
      {"event 10, finalized 8", 9, 8, eth::U256(10), {"9"}, {"9", "10"}, "10"},
      {"event for epoch 0", 0, 0, eth::U256(0), {}, {"0", "0"}, "0"},
      // A lower event keeps the advance for the current epoch pending.
      {"lower event", 9, 8, eth::U256(7), {}, {"9", "9"}, "9"},
  };
  for (const auto& c : cases) {
    // Ends the watcher of the previous case before its fakes are replaced. On the first pass there
    // is no group yet, so this merely fires the signal, which is why a new one is made below.
    TearDown();
    group_.reset();
    stop_ = rt::Signal();
    contracts_ = std::make_shared<FakeContracts>();
    log_.Clear();
    contracts_->epoch = c.current;
    contracts_->finalized = c.finalized;
    auto e = Engine();
    Run([e](const rt::Context& x) { return e->WatchEpochAdvance(x); });
    // Publishing before the watcher has subscribed would lose the event.
    ASSERT_FALSE(e->WatcherReady(kWatchingEpochAdvance).Wait(ctx_));
    if (c.event) {
      // Waits for the schedule made at the start, so the second one counted below must come from
      // the event and the order of the two is known.
      ASSERT_TRUE(Eventually([&] { return log_.Count("scheduling epoch advance") == 1; }));
      broker_->Publish(pubsub::kTopicEpochAdvance, pubsub::Message::Share(std::make_shared<const itarnwellstaking::ITarnwellStakingEpochAdvance>(
                                                       itarnwellstaking::ITarnwellStakingEpochAdvance{.Epoch = *c.event})));
      ASSERT_TRUE(Eventually([&] { return log_.Count("scheduling epoch advance") == 2; })) << c.name;
      // Each event is followed by one reset on the contracts.
      EXPECT_EQ(contracts_->resets.load(), 1) << c.name;
    }
    ASSERT_TRUE(Eventually([&] { return log_.Count("scheduling epoch advance") == c.schedules.size(); })) << c.name;
    std::vector<std::string> schedules, finalizations;
    for (const auto& l : log_.Find("scheduling epoch advance")) schedules.push_back(*l.Get("fromEpoch"));
    for (const auto& l : log_.Find("starting epoch finalization")) finalizations.push_back(*l.Get("epochFinalize"));
    EXPECT_EQ(schedules, c.schedules) << c.name;
    EXPECT_EQ(finalizations, c.finalizations) << c.name;
    // Event 7 while 9 is current leaves 9 in place: the current epoch is only ever raised here,
    // never lowered.
    EXPECT_EQ(e->GetCurrentEpoch()->str(), c.currentAfter) << c.name;

    stop_.Fire();
    // Besides ending the watcher, the wait makes it certain that result_ has been written before
    // it is read.
    ASSERT_FALSE(group_->Wait());
    EXPECT_FALSE(result_) << c.name;
    EXPECT_EQ(log_.Count("Stop signal received; initiating shutdown."), 1u) << c.name;
    EXPECT_EQ(log_.Count("Unsubscribed from EpochAdvance events."), 1u) << c.name;
    // The pending schedule was cancelled with the watcher.
    EXPECT_TRUE(Eventually([&] { return log_.Count("epoch advance cancelled") == c.schedules.size(); })) << c.name;
    e->Close();
  }
}

TEST_F(EpochTest, WatchersSkipForeignMessagesAndEndOnAClosedQueue) {
  // Short intervals of 1 ms keep Shutdown from holding up the test. The broker has to be replaced
  // before the engine is made.
  broker_ = pubsub::NewBroker(ctx_, log_.Logger(), pubsub::BrokerSettings{.shutdownCheckInterval = 1ms,
                                                                            .shutdownTimeout = 1ms});
  auto e = Engine();
  Run([e](const rt::Context& x) { return e->WatchEpochAdvance(x); });
  // The second watcher runs on its own thread with its own result, because result_ would keep only
  // the later of the two errors.
  rt::Error finalizeResult;
  std::thread finalize([&] { finalizeResult = e->WatchEpochFinalize(ctx_); });
  ASSERT_FALSE(e->WatcherReady(kWatchingEpochAdvance).Wait(ctx_));
  ASSERT_FALSE(e->WatcherReady(kWatchingEpochFinalize).Wait(ctx_));
  // A plain string in place of an event: the watcher's type check gives null, and the message is
  // reported and skipped without ending the watcher.
  broker_->Publish(pubsub::kTopicEpochAdvance, std::string("noise"));
  broker_->Publish(pubsub::kTopicEpochFinalize, std::string("noise"));
  ASSERT_TRUE(Eventually([&] { return log_.Count("invalid event type") == 2; }));
  // A set, since the two watchers report independently and their lines may come in either order.
  std::set<std::string> expected;
  for (const auto& l : log_.Find("invalid event type")) expected.insert(*l.Get("expected"));
  EXPECT_EQ(expected, (std::set<std::string>{"*itarnwellstaking.ITarnwellStakingEpochAdvance",
                                             "*itarnwellstaking.ITarnwellStakingEpochFinalize"}));
  // Closes the queues while the stop signal has not fired. The watchers then return an error,
  // unlike a stop, which gives an empty one.
  broker_->Shutdown();
  finalize.join();
  ASSERT_FALSE(group_->Wait());
  EXPECT_EQ(result_.Message(), "epoch advance channel closed");
  EXPECT_EQ(finalizeResult.Message(), "epoch finalize channel closed");
  auto warn = log_.Find("Stop watching for epoch advance events. Channel closed.");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Get("topic"), "epoch-advance");
  EXPECT_EQ(warn[0].Get("source"), "pubsub");
  EXPECT_EQ(log_.Count("Stop watching for epoch finalize events. Channel closed."), 1u);
  EXPECT_EQ(log_.Count("Unsubscribed from EpochFinalize events."), 1u);
  // Dropped because it has already been waited for; TearDown would otherwise wait for it again.
  group_.reset();
}

// ---- epoch finalization ----

TEST_F(EpochTest, RetryWaitIsNeverBelowOneStep) {
  // The step is 120 s and the maximum 180 s: four validators would give 480 s and are cut to 180
  // s, while an empty list counts as one validator.
  struct Case {
    const char* name;
    rt::Result<std::vector<eth::Address>> validators;
    Duration want;
  };
  const std::vector<Case> cases = {
      {"four validators: the maximum", std::vector<eth::Address>(4, Addr(1)), 180s},
      {"one validator: one step", std::vector<eth::Address>{Addr(1)}, 120s},
      {"no validators: still one step", std::vector<eth::Address>{}, 120s},
      {"unreadable: the maximum", rt::Error(rt::New("down")), 180s},
  };
  auto e = Engine();
  for (const auto& c : cases) {
    contracts_->validators = c.validators;
    EXPECT_EQ(e->getEpochFinalizeRetryWaitTime(ctx_), c.want) << c.name;
  }
  // One engine and one log serve all the cases, so this count shows that only the unreadable list
  // is reported and the empty one is not.
  EXPECT_EQ(log_.Count("failed to get active validators for retry wait time"), 1u);
}

// Each error is compared as a whole, with the text added at each level, so the case also shows
// which step of the attempt failed.
TEST_F(EpochTest, FinalizeEpochAttempts) {
  struct Case {
    const char* name;
    std::function<void(FakeContracts&)> script;
    std::string error;
  };
  // The unfinished list is scripted as one result per read. In the last case the first read gives
  // an id and the second, which opens the first round, fails.
  const std::vector<Case> cases = {
      {"nothing left, no tribunals", {}, ""},
      {"tribunals pending", [](FakeContracts& f) { f.tribunals = true; }, "epoch has active tribunals"},
      {"tribunals unreadable", [](FakeContracts& f) { f.tribunals = rt::New("down"); },
       "failed to check active tribunals: failed to check pending tribunals for epoch 5: down"},
      {"list unreadable", [](FakeContracts& f) { f.unfinished = {rt::Error(rt::New("down"))}; },
       "failed to finalize unfinished transactions: failed to get unfinished transaction IDs: down"},
      {"refreshed list unreadable",
       [](FakeContracts& f) { f.unfinished = {std::vector<TxID>{TestTxID(1)}, rt::Error(rt::New("down"))}; },
       "failed to finalize unfinished transactions: failed to get refreshed unfinished transaction IDs: down"},
  };
  for (const auto& c : cases) {
    contracts_ = std::make_shared<FakeContracts>();
    log_.Clear();
    if (c.script) c.script(*contracts_);
    auto e = Engine();
    // Runs on the test's own thread: in these cases the attempt ends before a second round, so it
    // never sleeps on the fake clock.
    EXPECT_EQ(e->finalizeEpoch(ctx_, 5).Message(), c.error) << c.name;
    EXPECT_EQ(contracts_->finalizeCalls.load(), 0) << c.name;
    // Also absent when the attempt succeeds: with an empty first list the method returns before
    // any round, and so before this line.
    EXPECT_EQ(log_.Count("all transactions finalized"), 0u) << c.name;
  }
}

// Runs both phases on four transactions, one for each path: terminal, under way, unreadable
// status, and not yet at the head of its queue.
TEST_F(EpochTest, UnfinishedTransactionsAreReportedThenFinalizedAtTheirHead) {
  const TxID accepted = TestTxID(1), committing = TestTxID(2), unreadable = TestTxID(3), notAtHead = TestTxID(4);
  contracts_->statusAt = {{accepted, TxStatus::Accepted},
                          {committing, TxStatus::Committing},
                          {unreadable, rt::Error(rt::New("down"))},
                          {notAtHead, TxStatus::Revealing}};
  // One list per read: the first serves the idleness pass, the next two are the two rounds, and
  // the empty one ends the loop.
  contracts_->unfinished = {std::vector<TxID>{accepted, committing, unreadable, notAtHead},
                            std::vector<TxID>{accepted, committing, unreadable, notAtHead},
                            std::vector<TxID>{notAtHead}, std::vector<TxID>{}};
  // Grows only for notAtHead, as the comparison before it is already true for the other ids. The
  // first round makes it 1 and gets false, the second makes it 2 and gets true.
  std::atomic<int> headAsks{0};
  contracts_->atHead = [&](const TxID& id) {
    // notAtHead reaches its head in the second round.
    return rt::Result<bool>(id != notAtHead || ++headAsks > 1);
  };
  contracts_->processIdleness = eth::Transaction{};
  auto e = Engine();
  rt::Error result = rt::New("not returned");
  std::thread t([&] { result = e->finishUnfinishedTransactions(ctx_, 9); });
  // The call sleeps between its rounds, so the clock has to be moved repeatedly until the closing
  // line appears.
  const bool finished = StepClockUntil(*clock_, [&] { return log_.Count("all transactions finalized") == 1; });
  if (!finished) for (auto& l : log_.Lines()) std::cerr << l.message << "\n";
  ASSERT_TRUE(finished);
  t.join();
  EXPECT_FALSE(result);
  // Idleness for the two not terminal and readable; the unreadable one skipped in the first pass only.
  EXPECT_EQ(contracts_->processIdlenessCalls.load(), 2);
  EXPECT_EQ(log_.Count("failed to get transaction status"), 1u);
  EXPECT_EQ(log_.Find("transaction already in terminal state, skipping").at(0).Get("status"), "Accepted");
  // Taken in list order, with the last one a round later. The transaction with the unreadable
  // status is finalized too, as the rounds don't ask for a status.
  EXPECT_EQ(contracts_->finalizedFor, (std::vector<TxID>{accepted, committing, unreadable, notAtHead}));
  auto done = log_.Find("all transactions finalized").at(0);
  // The fourth read, which returned the empty list, is not counted as a round.
  EXPECT_EQ(done.Get("round"), "2");
  EXPECT_EQ(done.Get("epoch"), "9");
  EXPECT_EQ(log_.Find("unfinalized transactions found").at(0).Get("count"), "4");
}

TEST_F(EpochTest, RoundsArePacedAndStopOnceTheEpochIsFinalized) {
  contracts_->unfinished = {std::vector<TxID>{TestTxID(1)}};
  // Never at its head, so the list never gets shorter and only the finalized epoch can end the
  // rounds.
  contracts_->atHead = [](const TxID&) { return rt::Result<bool>(false); };
  contracts_->finalized = eth::U256(3);
  auto e = Engine();
  rt::Error result = rt::New("not returned");
  std::thread t([&] { result = e->finishUnfinishedTransactions(ctx_, 5); });
  // Without the clock moving, one round only.
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  EXPECT_EQ(contracts_->atHeadCalls.load(), 1);
  // Each second of fake time allows one more round: from 1 after the start to 4 after three steps.
  for (int second = 1; second <= 3; ++second) {
    clock_->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return contracts_->atHeadCalls.load() == 1 + second; }));
    // The call must be asleep again before the next step; an advance made earlier would not wake a
    // sleep that has yet to begin.
    ASSERT_TRUE(clock_->AwaitWaiters(1));
  }
  // Set during the pause. The check after waking comes before the list is read, so there is no
  // fifth question about the head.
  e->SetCurrentFinalizedEpoch(5);
  clock_->Advance(1s);
  t.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(contracts_->atHeadCalls.load(), 4);
  EXPECT_EQ(contracts_->finalizeCalls.load(), 0);
}

// With 8 as the first target, the task goes on to the next epoch only while that is below the
// current one: for current 10 it does 8 and 9, for current 9 it stops after 8.
TEST_F(EpochTest, FinalizationTaskWalksEpochsUpToTheCurrentOne) {
  struct Case {
    const char* name;
    eth::U256 current;
    std::vector<std::string> finalizedEpochs;  // epochs whose attempt succeeded
  };
  const std::vector<Case> cases = {
      {"current 10: 8 then 9", 10, {"8", "9"}},
      {"current 9: 8 only", 9, {"8"}},
  };
  for (const auto& c : cases) {
    contracts_ = std::make_shared<FakeContracts>();
    clock_ = std::make_shared<rt::FakeClock>();
    log_.Clear();
    contracts_->epoch = c.current;
    contracts_->finalized = eth::U256(7);
    // At position 0 the first wait is zero, so the first attempt runs without the clock moving.
    // The fakes report nothing unfinished, and it succeeds.
    contracts_->validators = ListWith(wallet_, 0, 2, 8);
    auto e = Engine();
    e->startEpochFinalization(ctx_, 8);
    ASSERT_TRUE(Eventually([&] { return log_.Count("epoch finalization completed successfully") == 1; })) << c.name;
    if (c.finalizedEpochs.size() > 1) {
      // The next round is scheduled just after the completion line.
      ASSERT_TRUE(Eventually([&] { return log_.Count("scheduling next epoch finalization") >= 1; })) << c.name;
      auto next = log_.Find("scheduling next epoch finalization");
      ASSERT_EQ(next.size(), 1u) << c.name;
      EXPECT_EQ(next[0].Get("nextEpoch"), "9");
      EXPECT_EQ(next[0].Get("waitTime"), "3m0s");  // two validators: min(180 s, 240 s)
      ASSERT_TRUE(AwaitWait());
      clock_->Advance(180s);
      ASSERT_TRUE(Eventually([&] { return log_.Count("epoch finalization completed successfully") == 2; }));
    }
    e->Close();
    // Checked after Close, when the task can add no more lines: a further epoch would show here as
    // an extra completion.
    EXPECT_EQ(log_.Count("epoch finalization completed successfully"), c.finalizedEpochs.size()) << c.name;
    EXPECT_EQ(log_.Count("epoch finalization cancelled"), 0u) << c.name;  // it ended by itself
  }
}

// Pending tribunals make the first attempt fail, and the epoch is then marked as finalized during
// the retry wait, so the second pass ends without an attempt.
TEST_F(EpochTest, FinalizationTaskWaitsAndRetries) {
  struct Case {
    const char* name;
    std::vector<eth::Address> validators;
    Duration firstWait;
  };
  const std::vector<Case> cases = {
      {"outside the list", {Addr(1), Addr(2), Addr(3), Addr(4)}, 180s},
      {"position 0", {}, 0s},  // the list is set below: the wallet alone
  };
  for (const auto& c : cases) {
    contracts_ = std::make_shared<FakeContracts>();
    clock_ = std::make_shared<rt::FakeClock>();
    log_.Clear();
    contracts_->validators = c.validators.empty() ? std::vector<eth::Address>{wallet_} : c.validators;
    contracts_->tribunals = true;
    contracts_->epoch = eth::U256(10);
    contracts_->finalized = eth::U256(7);
    auto e = Engine();
    e->startEpochFinalization(ctx_, 8);
    EXPECT_EQ(log_.Find("starting epoch finalization").at(0).Get("waitTime"), utils::FormatDuration(c.firstWait));
    if (c.firstWait > 0s) {
      ASSERT_TRUE(clock_->AwaitWaiters(1));
      // One second short of the 180 s there must be no attempt yet; the last second then lets it
      // run.
      clock_->Advance(c.firstWait - 1s);
      std::this_thread::sleep_for(5ms);
      EXPECT_EQ(log_.Count("failed to finalize epoch, will retry"), 0u) << c.name;
      clock_->Advance(1s);
    }
    ASSERT_TRUE(Eventually([&] { return log_.Count("retrying epoch finalization") == 1; })) << c.name;
    EXPECT_EQ(log_.Find("failed to finalize epoch, will retry").at(0).Get("error"), "epoch has active tribunals");
    // The epoch is finalized by an event meanwhile: the next attempt sends nothing.
    e->SetCurrentFinalizedEpoch(8);
    ASSERT_TRUE(AwaitWait());
    // Long enough for both cases: four validators wait min(180 s, 480 s) and a single one waits
    // 120 s.
    clock_->Advance(180s);
    ASSERT_TRUE(Eventually([&] { return log_.Count("epoch already finalized, nothing to do") == 1; })) << c.name;
    // Still the one read from the first attempt, so the task ended on the finalized epoch before
    // it asked for the list again.
    EXPECT_EQ(contracts_->unfinishedCalls.load(), 1) << c.name;
    e->Close();
  }
}

// Sends one event that raises nothing and one that does, and checks that priming follows only the
// second.
TEST_F(EpochTest, EpochFinalizeEventsRaiseTheFinalizedEpochAndPrime) {
  contracts_->finalized = eth::U256(6);
  contracts_->needs = {false};
  auto e = Engine();
  Run([e](const rt::Context& x) { return e->WatchEpochFinalize(x); });
  ASSERT_FALSE(e->WatcherReady(kWatchingEpochFinalize).Wait(ctx_));
  auto publish = [&](uint64_t epoch) {
    broker_->Publish(pubsub::kTopicEpochFinalize,
                     pubsub::Message::Share(std::make_shared<const itarnwellstaking::ITarnwellStakingEpochFinalize>(
                         itarnwellstaking::ITarnwellStakingEpochFinalize{.Epoch = epoch})));
  };
  publish(6);  // not above the stored one
  // This line is written after the event has been processed, so the checks below look at a
  // finished step.
  ASSERT_TRUE(Eventually([&] { return log_.Count("Epoch finalized") == 1; }));
  EXPECT_EQ(log_.Find("Current finalized epoch not updated").at(0).Get("finalizedEpoch"), "6");
  // An event for 6 while 6 is stored must not lead to a priming, so the contracts are not even
  // asked whether one is needed.
  EXPECT_EQ(contracts_->needsCalls, 0);
  publish(7);
  ASSERT_TRUE(Eventually([&] { return log_.Count("Epoch finalized") == 2; }));
  EXPECT_EQ(e->GetCurrentFinalizedEpoch(), eth::U256(7));
  EXPECT_EQ(log_.Count("Current finalized epoch not updated"), 1u);
  // The counter is changed on another thread, so it is read under the fake's own mutex.
  EXPECT_TRUE(Eventually([&] { std::lock_guard l(contracts_->mu); return contracts_->needsCalls >= 1; }));
  EXPECT_EQ(log_.Find("Epoch finalized").at(1).Get("epoch"), "7");
  stop_.Fire();
  ASSERT_FALSE(group_->Wait());
  EXPECT_FALSE(result_);
  EXPECT_EQ(log_.Count("Unsubscribed from EpochFinalize events."), 1u);
  group_.reset();
}

// The chain finalizes an epoch in the block that advances past it, and the two events reach
// their watchers in either order: the priming is for the epoch after the finalized one.
TEST_F(EpochTest, AFinalizedEpochPrimesForTheNextEpochInEitherEventOrder) {
  for (bool finalizeFirst : {true, false}) {
    SCOPED_TRACE(finalizeFirst ? "EpochFinalize first" : "EpochAdvance first");
    TearDown();
    group_.reset();
    stop_ = rt::Signal();
    contracts_ = std::make_shared<FakeContracts>();
    log_.Clear();
    contracts_->epoch = eth::U256(1);
    contracts_->finalized = eth::U256(0);
    // The first question whether priming is needed gets yes and the second no, so two questions
    // should lead to a single priming.
    contracts_->needs = {true, false};
    auto e = Engine();
    Run([e](const rt::Context& x) { return e->WatchEpochAdvance(x); });
    // Both watchers share the group and one engine, so the two events meet in the same current and
    // finalized epochs.
    Run([e](const rt::Context& x) { return e->WatchEpochFinalize(x); });
    ASSERT_FALSE(e->WatcherReady(kWatchingEpochAdvance).Wait(ctx_));
    ASSERT_FALSE(e->WatcherReady(kWatchingEpochFinalize).Wait(ctx_));
    auto finalize = [&] {
      broker_->Publish(pubsub::kTopicEpochFinalize,
                       pubsub::Message::Share(std::make_shared<const itarnwellstaking::ITarnwellStakingEpochFinalize>(
                           itarnwellstaking::ITarnwellStakingEpochFinalize{.Epoch = 1})));
      // Waiting for the line inside the helper means one event is fully handled before the other
      // is published, which makes the order under test real.
      ASSERT_TRUE(Eventually([&] { return log_.Count("Epoch finalized") == 1; }));
    };
    auto advance = [&] {
      broker_->Publish(pubsub::kTopicEpochAdvance,
                       pubsub::Message::Share(std::make_shared<const itarnwellstaking::ITarnwellStakingEpochAdvance>(
                           itarnwellstaking::ITarnwellStakingEpochAdvance{.Epoch = 2})));
      ASSERT_TRUE(Eventually([&] { return log_.Count("Epoch advance event detected") == 1; }));
    };
    if (finalizeFirst) {
      // An ASSERT inside a lambda only returns from the lambda; the wrapper carries its failure
      // over to the test.
      ASSERT_NO_FATAL_FAILURE(finalize());
      ASSERT_NO_FATAL_FAILURE(advance());
    } else {
      ASSERT_NO_FATAL_FAILURE(advance());
      ASSERT_NO_FATAL_FAILURE(finalize());
    }
    std::vector<std::string> primed;
    for (const auto& l : log_.Find("Primed for epoch")) primed.push_back(*l.Get("epoch"));
    EXPECT_EQ(primed, std::vector<std::string>{"2"});
    std::lock_guard lock(contracts_->mu);
    EXPECT_EQ(contracts_->primes, 1);
    // Both questions are for epoch 2. With the finalize event first this holds only because
    // ProcessEpochFinalized raises the current epoch to 1 + 1 before priming; otherwise the first
    // question would be for epoch 1.
    EXPECT_EQ(contracts_->needsEpochs, (std::vector<eth::U256>{2, 2}));
    EXPECT_EQ(e->GetCurrentEpoch(), eth::U256(2));
    e->Close();
  }
}

}  // namespace
}  // namespace tw::consensus
