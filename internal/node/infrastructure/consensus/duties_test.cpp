// The engine's duties on fakes of its roles and a FakeClock.

#include <future>
#include <regex>
#include <set>

#include "internal/node/infrastructure/consensus/engine_fakes_test.hpp"
#include "internal/node/infrastructure/encoding/encoding.hpp"
#include "internal/node/infrastructure/zelkor/result.hpp"
#include "internal/node/infrastructure/zelkorglue/receipt.hpp"
#include "internal/platform/eth/rlp.hpp"

namespace tw::consensus::testing {
namespace {

using logging::LogLevel;
using entities::events::NewTransaction;

// Moves the clock to its earliest armed wait whenever at least `waiters` waits are armed and
// that wait is at most `reach` away (the pauses between attempts, never a step's deadline).
class ClockDriver {
 public:
  // The thread checks the stop flag between short real-time waits. With a step deadline 300 s away
  // and a retry pause 1 s away it advances 1 s; once only the deadline is left, it lies beyond the
  // reach and the clock stands still.
  ClockDriver(std::shared_ptr<rt::FakeClock> clock, size_t waiters, Duration reach = 1s)
      : thread_([clock, waiters, reach, this] {
          while (!stop_) {
            if (!clock->AwaitWaiters(waiters, 2ms)) continue;
            auto next = clock->NextWaiter();
            if (!next) continue;
            const auto ahead = *next - clock->Now();
            if (ahead > Duration::zero() && ahead <= reach) {
              clock->Advance(ahead);
            } else {
              std::this_thread::sleep_for(100us);  // poll again; nothing to move yet
            }
          }
        }) {}
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before the thread because members are built in declaration order and the thread reads
  // this flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The shuffle tests also take their random source from this id, so changing it can move this
// node's position and with it the expected stagger.
const eth::Hash kTx = Fill(0x42);

class DutyTest : public EngineTest {
 protected:
  // A hanging value of 0 keeps the idleness checks on their normal path; the edge-case test sets 1
  // to reach the other one. The short broker intervals keep shutdowns from slowing the tests.
  DutyTest() {
    broker_ = pubsub::NewBroker(ctx_, log_.Logger(), {.shutdownCheckInterval = 1ms, .shutdownTimeout = 1ms});
    contracts_->hanging = eth::U256(0);
  }

  // Builds an engine over the fixture's shared fakes. Tests that call it once per row therefore
  // clear the fakes' recorded sends, gates and answers themselves. Unless the test supplies its
  // own salt source, each drawn salt is recorded, which lets a test count the draws and search the
  // log for them.
  std::shared_ptr<Consensus> Duties(DutySettings d = {}) {
    d.messageSigner = messageSigner_;
    if (!d.randomSalt) {
      d.randomSalt = [this]() -> rt::Result<eth::U256> {
        // Salts may be drawn on an engine thread while the test reads the list.
        std::lock_guard lock(saltMu_);
        // Salts with a distinctive hex form: ab…ab followed by a counter.
        eth::U256 salt = eth::U256FromBytes(Fill(0xab).Span()) - 0xff + salts_.size();
        salts_.push_back(salt);
        return salt;
      };
    }
    auto c = NewConsensus(ctx_, log_.CtxLogger(), client_, contracts_, wallet_, std::make_shared<FakeSigner>(), zelkor_,
                          store_, std::make_shared<TransactionTable>(), broker_, "validator", false, stop_, router_, 8,
                          2, Duration{}, ConsensusSettings{.clock = clock_, .duties = d});
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }

  // Whole seconds, the unit of the contract's timestamps. A test that compares against slot times
  // must use this and not the clock's finer value.
  eth::U256 Now() const {
    return eth::U256(std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count());
  }

  // Transaction data in `status`; with validators, one round led by position `leader`.
  contracts::TransactionData Data(TxStatus status, std::vector<eth::Address> validators = {}, size_t leader = 0) {
    contracts::TransactionData d;
    d.Id = kTx;
    d.Status = types::Uint8(status);
    d.Recipient = Addr(0x77);
    d.RandomSeed = Fill(0x55);
    const auto now = Now();
    // All steps are stamped with the present, so slot 0 of whichever step is tested starts now and
    // ends exactly one time-out later. Tests that need an elapsed slot move single fields back
    // afterwards.
    d.Timestamps = {.Created = now, .Pending = now, .Activated = now, .Proposed = now, .Committed = now,
                    .LastVote = now, .AppealSubmitted = now, .LeaderRevealed = now};
    d.EqBlocksOutputs = {0xc7, 0x86, 'p', 'a', 'd', 'd', 'e', 'd'};
    if (!validators.empty()) {
      consensusdata::ITransactionsRoundData r;
      r.LeaderIndex = leader;
      // Zero hashes mean that nobody has committed yet. The size has to be taken before the
      // validator list is moved into the round below.
      r.ValidatorVotesHash.assign(validators.size(), eth::Hash{});
      r.RoundValidators = std::move(validators);
      d.RoundData.push_back(r);
    }
    return d;
  }

  // Goes through the engine's own acquire, so the test holds the same entity that the engine finds
  // by id. Calls such as Proposed or LeaderIdlenessProcessed on it then wake the duty under test.
  std::shared_ptr<entities::Transaction> Entity(Consensus& c, const contracts::TransactionData& d) {
    auto tx = c.acquireTransaction(ctx_, d, {});
    EXPECT_TRUE(tx);
    return *tx;
  }

  std::vector<int64_t> Attempts(std::string_view message) {
    std::vector<int64_t> out;
    // A line without the field counts as -1, so a lost log field shows up as a wrong sequence
    // instead of a shorter one.
    for (const auto& l : log_.Find(message)) out.push_back(std::stoll(l.Get("attempt").value_or("-1")));
    return out;
  }

  // No captured line carries a drawn salt, in hex or in decimal.
  void ExpectNoSaltLogged() {
    std::lock_guard lock(saltMu_);
    for (const auto& salt : salts_) {
      // Messages are searched for the hex form and field values for both forms. The salts' long
      // distinctive digits make a chance match with other logged numbers very unlikely.
      const std::string hex = eth::HexEncode(eth::U256ToBytes(salt));
      const std::string dec = salt.str();
      for (const auto& line : log_.Lines()) {
        EXPECT_EQ(line.message.find(hex), std::string::npos) << line.message;
        for (const auto& [k, v] : line.fields) {
          EXPECT_EQ(v.find(hex), std::string::npos) << line.message << " " << k;
          EXPECT_EQ(v.find(dec), std::string::npos) << line.message << " " << k;
        }
      }
    }
  }

  // Drives a take-over's send on the fake clock: the idle participant's slot (`idleSlot` long)
  // passes, the duty must then wait for the chain with nothing sent; the head either reaches the
  // slot's start (the duty sends and ends) or stays behind until the slot ends (it gives up).
  void DriveTakeOver(std::future<void>& done, Duration idleSlot, const std::string& step, const eth::U256& slotStart,
                     bool headReachesSlot) {
    // The timer must be armed before the clock moves. Otherwise the duty would start its wait from
    // the later time and the advance would not end it.
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    clock_->Advance(idleSlot);
    ASSERT_TRUE(log_.Await("Chain head is behind the slot, waiting for it", 10000ms))
        << "the send must wait while the newest head is before the slot";
    // Checked after the waiting line has appeared, when the duty is known to be past the idle slot
    // and held back by the head alone.
    EXPECT_TRUE(contracts_->Sends(step).empty());
    if (headReachesSlot) {
      contracts_->heads.timestampSeconds.Set(static_cast<uint64_t>(slotStart));
      ClockDriver driver(clock_, 2);  // the slot's deadline and the pause between looks at the head
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    } else {
      // At least as long as the slots of the callers, which are 100 s, 200 s and 300 s, so the
      // taken-over slot ends whichever step is driven. The head time is left untouched.
      clock_->Advance(300s);
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    }
  }

  std::shared_ptr<FakeMessageSigner> messageSigner_ = std::make_shared<FakeMessageSigner>();
  std::mutex saltMu_;
  std::vector<eth::U256> salts_;
};

// ---- watchers ----

TEST_F(DutyTest, WatcherRowsEndTheirContextAndQueueAsTheRowSays) {
  using Watch = rt::Error (Consensus::*)(const rt::Context&);
  struct Row {
    const WatcherRow* row;
    Watch run;
    // Whether the watcher tells a signal shutdown from other causes. If so, the shutdown returns
    // no error and logs at DEBUG, while another cancellation returns an error and logs at ERROR.
    bool shutdownAware;
    // The level of the single cancellation line for rows that are not shutdown aware. Those return
    // the cancellation for both causes.
    LogLevel plainLevel;
  };
  const std::vector<Row> rows{
      {&kNewTransactionWatcher, &Consensus::WatchNewTransaction, false, LogLevel::kInfo},
      {&kReceiptProposedWatcher, &Consensus::WatchTransactionReceiptProposed, false, LogLevel::kDebug},
      {&kAppealStartedWatcher, &Consensus::WatchAppealStarted, true, LogLevel::kDebug},
      {&kTransactionActivatedWatcher, &Consensus::WatchTransactionActivated, true, LogLevel::kDebug},
      {&kVoteCommittedWatcher, &Consensus::WatchVoteCommitted, false, LogLevel::kDebug},
      {&kLeaderRevealedWatcher, &Consensus::WatchTransactionLeaderRevealed, false, LogLevel::kDebug},
  };
  enum End { kShutdown, kCancel, kClosed };
  auto engine = Duties();
  for (const auto& r : rows) {
    for (End end : {kShutdown, kCancel, kClosed}) {
      SCOPED_TRACE(std::string(r.row->name) + " end " + std::to_string(end));
      log_.Clear();
      // The cause matters here: both cancelled endings end the same context, and only the cause
      // separates a shutdown from an unexpected cancellation.
      auto [wctx, cancel] = rt::WithCancelCause(ctx_);
      auto local = pubsub::NewBroker(ctx_, log_.Logger(), {.shutdownCheckInterval = 1ms, .shutdownTimeout = 1ms});
      // The engine's broker serves the watcher; a fresh one per case, so one can be shut down.
      broker_ = local;
      auto e = Duties();
      auto done = std::async(std::launch::async, [&] { return ((*e).*(r.run))(wctx); });
      // Ending the watcher before it has subscribed would test its start and not its loop, so the
      // readiness signal comes first.
      ASSERT_FALSE(e->WatcherReady(static_cast<Watcher>(r.row->readiness)).Wait(rt::WithTimeout(ctx_, 10s).first));
      if (end == kShutdown) cancel(rt::Wrap("stopping", threads::ErrSignalShutdown));
      if (end == kCancel) cancel(rt::ErrCanceled);
      if (end == kClosed) local->Shutdown();
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
      auto err = done.get();
      // In the closed-channel case nothing has ended this context yet. In the other two it has
      // already ended.
      cancel(rt::ErrCanceled);
      if (end == kClosed) {
        EXPECT_TRUE(rt::Is(err, ErrChannelClosed));
        // The message joins the row's own phrase with the sentinel, so both the wrapping and the
        // identity of the error are checked.
        EXPECT_EQ(err.Message(), std::string(r.row->closedPhrase) + ": channel closed");
        continue;
      }
      if (r.shutdownAware) {
        const bool graceful = end == kShutdown;
        EXPECT_EQ(static_cast<bool>(err), !graceful) << err.Message();
        auto lines = log_.Find(graceful ? "Shutting down" : "Context canceled unexpectedly");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, graceful ? LogLevel::kDebug : LogLevel::kError);
      } else {
        EXPECT_TRUE(rt::Is(err, rt::ErrCanceled)) << err.Message();
        auto lines = log_.Find("Context canceled; initiating shutdown.");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, r.plainLevel);
      }
      EXPECT_EQ(log_.Count(r.row->unsubscribed), 1u);
    }
  }
  (void)engine;
}

// Publishes small event sequences and counts how many were handled and how many were dropped as
// duplicates, which shows what the watcher remembers between blocks.
TEST_F(DutyTest, NewTransactionEventsAreHandledOncePerIdAndBlock) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint8_t, uint64_t>> events;  // (id byte, block)
    size_t handled, duplicates;
  };
  // In the last row id 1 is seen at block 12, then id 2 arrives from block 11 and is handled. It
  // must not replace the memory of block 12, so the second event of id 1 is still a duplicate: two
  // handled, one dropped.
  const std::vector<Case> cases{
      {"same id, same block", {{1, 10}, {1, 10}}, 1, 1},
      {"same id, later block", {{1, 10}, {1, 11}}, 2, 0},
      {"older block, id seen in the newer one", {{1, 12}, {1, 11}}, 1, 1},
      {"older block, unseen id; the newer block's ids still held", {{1, 12}, {2, 11}, {1, 12}}, 2, 1},
  };
  // With the transaction already accepted, a handled event stops at one known log line. That line
  // can be counted, and no activation gets in the way.
  contracts_->data = Data(TxStatus::Accepted);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    auto e = Duties();
    auto [wctx, cancel] = rt::WithCancel(ctx_);
    auto done = std::async(std::launch::async, [&] { return e->WatchNewTransaction(wctx); });
    ASSERT_FALSE(e->WatcherReady(kWatchingNewTransaction).Wait(rt::WithTimeout(ctx_, 10s).first));
    for (auto [id, block] : c.events) {
      broker_->Publish(pubsub::kTopicTxNewTransaction,
                       consensusmain::ConsensusMainNewTransaction{.TxId = Fill(id), .Raw = At(block)});
    }
    // Both counts are compared together because handling goes on after Publish has returned.
    EXPECT_TRUE(Eventually([&] {
      return log_.Count("Tx no longer pending, skipping NewTransaction event") == c.handled &&
             log_.Count("Duplicate NewTransaction event in same block, skipping") == c.duplicates;
    }));
    // Ends the watcher through the engine's stop signal while its context is still live, and this
    // must count as a clean end. The fired signal is then replaced, since the next row's engine is
    // built with the same field.
    stop_.Fire();
    EXPECT_FALSE(done.get());
    stop_ = rt::Signal();
    cancel();
  }
}

// ---- contract reads ----

TEST_F(DutyTest, AllDataInAnUnwantedStatusFailsAtOnceNamingWhatWasRead) {
  auto e = Duties();
  contracts_->data = Data(TxStatus::Finalized);
  auto got = e->GetAllData(ctx_, entities::events::TransactionFinalized, TxID::FromBytes(kTx.bytes), std::nullopt,
                           {TxStatus::Undetermined, TxStatus::ReadyToFinalize});
  ASSERT_FALSE(got);
  EXPECT_TRUE(rt::Is(got.error(), ErrTerminalStatus));
  EXPECT_NE(got.error().Message().find("got Finalized, expected [Undetermined ReadyToFinalize]"), std::string::npos)
      << got.error().Message();
  ASSERT_EQ(contracts_->dataAsked.size(), 1u);
  // The caller's statuses come first in their order, then the terminal ones not yet named.
  // Undetermined was asked for and is terminal as well, so it appears once.
  EXPECT_EQ(contracts_->dataAsked[0],
            (std::vector<TxStatus>{TxStatus::Undetermined, TxStatus::ReadyToFinalize, TxStatus::Accepted,
                                   TxStatus::LeaderTimeout, TxStatus::ValidatorsTimeout, TxStatus::Finalized,
                                   TxStatus::Canceled}));
  EXPECT_EQ(log_.Count("Failed to get transaction data, retrying"), 0u);

  auto any = e->GetAllData(ctx_, entities::events::TransactionFinalized, TxID::FromBytes(kTx.bytes), 5, {});
  ASSERT_TRUE(any);
  EXPECT_EQ(any->Status, types::Uint8(TxStatus::Finalized));
  // An empty list means that each status will do. It is passed on empty; adding the terminal
  // statuses would turn it into a filter.
  EXPECT_TRUE(contracts_->dataAsked.back().empty());
}

// A selection call that succeeds without naming anyone is treated like a failed attempt and
// repeated. The two halves check the default deadline and one set by the caller.
TEST_F(DutyTest, EmptySelectionAnswersAreRetriedUntilTheDeadline) {
  auto e = Duties();
  const TxID id = TxID::FromBytes(kTx.bytes);
  ClockDriver driver(clock_, 2);  // the deadline and a pause between attempts
  struct Case {
    std::string name;
    std::function<rt::Error()> call;
    std::string last;
  };
  const auto start = clock_->Now();
  auto activator = e->GetNextActivator(ctx_, entities::events::TransactionFinalized, id, Fill(1), 0, 0, 0);
  ASSERT_FALSE(activator);
  // Unbounded attempts about once a second until 60 s after the current whole second.
  std::smatch m;
  const std::string text = activator.error().Message();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^after (\d+) failed attempts, context deadline exceeded: no next activator found$)")))
      << text;
  // One attempt a second over 60 s gives about 60. The range allows for whether an attempt still
  // falls on the deadline itself.
  EXPECT_GE(std::stoi(m[1]), 59);
  EXPECT_LE(std::stoi(m[1]), 61);
  // Exact although the clock is moved by another thread, because the driver steps to the earliest
  // armed wait and never past it.
  EXPECT_EQ(clock_->Now() - start, 60s);

  // A caller's deadline is kept: 3 s, not the Commit step's 300 s.
  const auto before = clock_->Now();
  // The deadline is set on the fake clock, so it runs out through the driver's steps and not in
  // real time.
  auto [dctx, cancel] = rt::WithClockDeadline(ctx_, clock_, before + 3s);
  auto validators = e->GetNextValidators(dctx, entities::events::TransactionReceiptProposed, id, Fill(1), 0, 0, 2, {}, 0);
  cancel();
  ASSERT_FALSE(validators);
  EXPECT_NE(validators.error().Message().find("no next validators found"), std::string::npos);
  EXPECT_EQ(clock_->Now() - before, 3s);
}

// The typed errors carry the transaction hash and still match their sentinels, also through a
// wrap, so callers can test for the kind and then fetch the hash.
TEST(TimeoutErrorsTest, CountAsTheirSentinels) {
  const auto h = Fill(0x0f);
  auto leader = rt::MakeError<LeaderTimeoutError>(h);
  auto validator = rt::MakeError<ValidatorTimeoutError>(h);
  // The replace swaps out all 64 zeros, so the expected text is 0x followed by the hash's hex
  // digits.
  EXPECT_EQ(leader.Message(), "leader timeout: 0x" + std::string(64, '0').replace(0, 64, eth::HexEncode(h.Span())));
  EXPECT_TRUE(rt::Is(rt::Wrap("propose", leader), ErrLeaderTimeout));
  EXPECT_FALSE(rt::Is(leader, ErrValidatorTimeout));
  EXPECT_TRUE(rt::Is(validator, ErrValidatorTimeout));
  EXPECT_EQ(rt::As<LeaderTimeoutError>(rt::Wrap("x", leader))->txHash, h);
  // Accepted is given twice and is itself terminal, yet it appears once and keeps its first place.
  // Pending is not terminal and stays where the caller put it.
  EXPECT_EQ(mergeWithTerminalStatuses({TxStatus::Accepted, TxStatus::Pending, TxStatus::Accepted}),
            (std::vector<TxStatus>{TxStatus::Accepted, TxStatus::Pending, TxStatus::Undetermined,
                                   TxStatus::LeaderTimeout, TxStatus::ValidatorsTimeout, TxStatus::Finalized,
                                   TxStatus::Canceled}));
}

// ---- activation ----

TEST_F(DutyTest, ActivationRetriesSendTheOneSignature) {
  auto e = Duties();
  contracts_->data = Data(TxStatus::Pending);
  rt::Error network = rt::New("connection reset");
  // Failures are taken from this queue one per send. With two entries the first two sends fail and
  // the third goes through.
  contracts_->sendErrors["Activate"] = {network, network};
  ClockDriver driver(clock_, 2);  // the step deadline and the pause between attempts
  e->processNewTransactionEvent(ctx_, {.TxId = kTx, .Recipient = Addr(0x77), .Activator = wallet_, .Raw = At(10)});
  auto sends = contracts_->Sends("Activate");
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].proof, sends[1].proof);
  EXPECT_EQ(sends[1].proof, sends[2].proof);
  EXPECT_EQ(messageSigner_->calls, 1);
  // The logged number is not the count of sends: three sends log 0, 0 and 1, and the success line
  // reports 1.
  EXPECT_EQ(Attempts("Attempting to activate transaction"), (std::vector<int64_t>{0, 0, 1}));
  auto success = log_.Find("Activate Transaction Success");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(success[0].Get("retryCount"), "1");
  EXPECT_EQ(log_.Count("Transaction activated"), 1u);
  EXPECT_EQ(e->ActivatedCount(), 1u);
}

// Three ways for an activator to end without success: the status has moved on before the duty
// starts, the phase check refuses, or the send itself is refused. The last one must not be
// retried.
TEST_F(DutyTest, ActivationEdgeCases) {
  struct Case {
    std::string name;
    TxStatus status;
    eth::Address activator;
    // The answer of the phase check. When it is set the duty has to stop before sending.
    rt::Error gate;
    std::string line;
    LogLevel level;
  };
  const std::vector<Case> cases{
      {"already accepted", TxStatus::Accepted, Addr(0xaa), {}, "Tx no longer pending, skipping NewTransaction event",
       LogLevel::kDebug},
      {"not at the queue head", TxStatus::Pending, Addr(0xaa), contracts::ErrNotAtPendingQueueHead,
       "Cannot activate transaction", LogLevel::kWarn},
      {"pending no more when sent", TxStatus::Pending, Addr(0xaa), {}, "Transaction no longer in pending state, skipping",
       LogLevel::kWarn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    contracts_->sends.clear();
    contracts_->gates.clear();
    contracts_->sendErrors.clear();
    auto e = Duties();
    contracts_->data = Data(c.status);
    if (c.gate) contracts_->gates["Activate"] = c.gate;
    if (c.line == "Transaction no longer in pending state, skipping") {
      contracts_->sendErrors["Activate"] = {contracts::ErrNotInPendingState};
    }
    e->processNewTransactionEvent(ctx_, {.TxId = kTx, .Recipient = Addr(0x77), .Activator = c.activator, .Raw = At(10)});
    auto lines = log_.Find(c.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    // One bound covers both rows without a gate error: the refused send is recorded as one, while
    // the accepted transaction sends nothing.
    EXPECT_LE(contracts_->Sends("Activate").size(), c.gate ? 0u : 1u);
  }
}

// A node that is not the activator watches the slot instead. When the activation is seen in time,
// the watch ends without moving to the next slot, signing or sending.
TEST_F(DutyTest, AnotherActivatorIsWatchedAndNothingIsSigned) {
  auto e = Duties();
  contracts_->data = Data(TxStatus::Pending);
  auto done = std::async(std::launch::async, [&] {
    e->processNewTransactionEvent(ctx_, {.TxId = kTx, .Recipient = Addr(0x77), .Activator = Addr(0x01), .Raw = At(10)});
  });
  ASSERT_TRUE(log_.Await("I am not an activator", 10000ms));
  // The watch must be armed before the entity is marked activated, so that the test covers waking
  // a waiting check.
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  auto tx = e->getTransaction(TxID::FromBytes(kTx.bytes));
  ASSERT_TRUE(tx);
  (*tx)->Activated(Now());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(log_.Count("Transaction was activated, checkActivatorIdle shutdown"), 1u);
  EXPECT_EQ((*tx)->ActivatingSlot(), 0u);
  EXPECT_EQ(messageSigner_->calls, 0);
  EXPECT_TRUE(contracts_->Sends("Activate").empty());
}

// Hands the duty over a thousand times and shows that this happens in a loop. If each hand-over
// called the next, the stack would grow with the number of idle activators.
TEST_F(DutyTest, AThousandIdleActivatorsAreWalkedInOneFrame) {
  auto e = Duties();
  auto data = Data(TxStatus::Pending);
  contracts_->data = data;
  constexpr uint64_t kSlots = 1000;
  // Written on the duty's thread and read by the test after the future is ready, so it needs no
  // lock.
  std::set<const void*> frames;
  std::atomic<uint64_t> asked{0};
  // Each slot's selection moves the chain's time on by one activation slot, so the next
  // slot's wait has already passed; the last one names this node.
  contracts_->nextActivator = [&](uint64_t slot) -> rt::Result<eth::Address> {
    int marker = 0;
    // The address of this callback's own stack frame. Called from a loop it stays the same at each
    // slot; called from nested hand-overs it would differ each time.
    frames.insert(__builtin_frame_address(0));
    (void)marker;
    ++asked;
    if (slot >= kSlots) return wallet_;  // this node activates within the last slot
    clock_->Advance(100s);
    return Addr(0x01);
  };
  auto tx = Entity(*e, data);
  auto done = std::async(std::launch::async, [&] {
    e->executeActivateTransaction(ctx_, tx, Addr(0x01), data, NewTransaction);
  });
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  clock_->Advance(100s);  // the first activator's slot passes
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  // The slots asked for are 1 to 1000. The last names this node, which then sends the single
  // activation.
  EXPECT_EQ(asked, kSlots);
  EXPECT_EQ(tx->ActivatingSlot(), kSlots);
  EXPECT_EQ(frames.size(), 1u) << "each hand-over went one frame deeper";
  EXPECT_EQ(contracts_->Sends("Activate").size(), 1u);
}

// The idle slot still counts as passed, so the slot moves to 1, but the transaction can no longer
// be activated and the check ends without a hand-over.
TEST_F(DutyTest, AnIdleActivatorWhoseTransactionLeftTheQueueHeadEndsTheCheck) {
  auto e = Duties();
  auto data = Data(TxStatus::Pending);
  contracts_->data = data;
  contracts_->canActivate = false;
  auto tx = Entity(*e, data);
  auto done = std::async(std::launch::async, [&] { return e->checkActivatorIdle(ctx_, *tx, Addr(1), data.Status, NewTransaction); });
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  clock_->Advance(100s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(tx->ActivatingSlot(), 1u);
  EXPECT_EQ(log_.Count("Tx not activable; exiting idle check (status moved or queue advanced)"), 1u);
}

// ---- commit ----

TEST_F(DutyTest, CommitSendsTheNodesFirstIndexAndWaitsForTheRightPhase) {
  struct Case {
    std::string name;
    std::vector<eth::Address> validators;
    entities::ConsensusEvents event;
    int64_t index;  // -1: not a validator
    std::string gate;
  };
  const auto me = Addr(0xaa);
  // A node listed twice, at positions 1 and 2, commits with index 1. The appeal row shows that the
  // event and not the status picks the gate: both kinds of row carry the same Committing data.
  const std::vector<Case> cases{
      {"third of five", {Addr(1), Addr(2), me, Addr(4), Addr(5)}, entities::events::TransactionReceiptProposed, 2, "Commit"},
      {"twice in the list", {Addr(1), me, me}, entities::events::TransactionReceiptProposed, 1, "Commit"},
      {"appeal", {me, Addr(2)}, entities::events::AppealStarted, 0, "AppealCommit"},
      {"not a validator", {Addr(1), Addr(2)}, entities::events::TransactionReceiptProposed, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    contracts_->sends.clear();
    contracts_->gateCalls.clear();
    auto e = Duties();
    auto data = Data(TxStatus::Committing, c.validators);
    contracts_->data = data;
    auto tx = Entity(*e, data);
    auto [cctx, cancel] = rt::WithCancel(ctx_);
    if (c.index < 0) cancel();  // the idleness check would wait: end it at once
    e->executeCommitVote(cctx, tx, c.validators, c.event, data);
    cancel();
    auto sends = contracts_->Sends("Commit");
    if (c.index < 0) {
      EXPECT_TRUE(sends.empty());
      EXPECT_EQ(log_.Count("Context canceled, checkValidatorsIdle shutdown"), 1u);
      // A node outside the list must not run the transaction at all, which the missing execution
      // line shows.
      EXPECT_EQ(log_.Count("Zelkor Execution Result (Validate Receipt)"), 0u);
      continue;
    }
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].index, c.index);
    EXPECT_EQ(contracts_->gateCalls, std::vector<std::string>{c.gate});
    auto kept = tx->GetVoteCommitted();
    ASSERT_TRUE(kept);
    // The kept hash has to equal the sent one, because the later reveal compares it with the hash
    // on the chain.
    EXPECT_EQ(kept->Hash, sends[0].hash.bytes);
    EXPECT_EQ(kept->V.Code, 3) << "the run timed out";
    auto committing = log_.Find("Committing vote ...");
    ASSERT_EQ(committing.size(), 1u);
    EXPECT_EQ(committing[0].level, LogLevel::kDebug);
  }
}

// The hash of a vote depends on its salt, so a salt drawn anew for a retry or a second commit
// would leave the node with a vote that no longer matches the chain. Follows one vote from a
// failed send through a replacement list to its reveal.
TEST_F(DutyTest, CommitRetriesAndLaterCommitsOfTheRoundSendOneHash) {
  auto e = Duties();
  const auto me = Addr(0xaa);
  auto data = Data(TxStatus::Committing, {Addr(1), me});
  contracts_->data = data;
  auto tx = Entity(*e, data);
  // Attempt 1 is mined but reported failed; attempt 2 is refused (already committed).
  contracts_->sendErrors["Commit"] = {rt::New("connection reset"), contracts::ErrNotInCommitingState};
  ClockDriver driver(clock_, 2);
  e->executeCommitVote(ctx_, tx, data.RoundData[0].RoundValidators, entities::events::TransactionReceiptProposed, data);
  auto sends = contracts_->Sends("Commit");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].hash, sends[1].hash);
  // Two sends, one salt: the vote is made once and kept, and the retry sends it again.
  EXPECT_EQ(salts_.size(), 1u);
  EXPECT_EQ(log_.Count("Transaction no longer in committing state, skipping"), 1u);
  auto kept = tx->GetVoteCommitted();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Hash, sends[0].hash.bytes);

  // A later commit of the same round (a replacement list, another index) keeps the salt.
  e->executeCommitVote(ctx_, tx, {me, Addr(1)}, entities::events::TransactionReceiptProposed, data);
  sends = contracts_->Sends("Commit");
  ASSERT_EQ(sends.size(), 3u);
  // The index went from 1 to 0 while the hash stayed the same, so the position is no part of the
  // committed hash.
  EXPECT_EQ(sends[2].hash, sends[0].hash);
  EXPECT_EQ(sends[2].index, 0);
  EXPECT_EQ(salts_.size(), 1u);

  // The chain holds the first attempt's hash at the later index: the reveal sends it.
  data.RoundData[0].RoundValidators = {me, Addr(1)};
  // From here the chain is made to hold the kept hash at position 0, the node's place in the new
  // list. The reveal looks there for a match before it sends.
  data.RoundData[0].ValidatorVotesHash[0] = sends[0].hash;
  e->executeRevealVote(ctx_, *tx, entities::events::LeaderRevealed, data);
  auto reveals = contracts_->Sends("Reveal");
  ASSERT_EQ(reveals.size(), 1u);
  EXPECT_EQ(reveals[0].hash, sends[0].hash);
  EXPECT_EQ(reveals[0].salt, salts_[0]);
  EXPECT_EQ(reveals[0].code, 3);
  EXPECT_EQ(reveals[0].index, 0);

  ExpectNoSaltLogged();
}

// The leader's public data decides the validator's run: the leader's outputs are replayed;
// empty data is the leader's time-out proposal, run without outputs and voted on like any
// other; empty data under another code revealed for this proposal, or undecodable data,
// commits nothing. A code revealed before this proposal (an appeal's earlier round) says
// nothing of it.
TEST_F(DutyTest, CommitRunsOnTheLeadersPublicDataOrItsTimeout) {
  const auto outputs = *encoding::EncodeConsensusLeaderPublicData({.EqOutputs = {{0x0e}}}, zelkorglue::kVoteSuccess);
  struct Case {
    std::string name;
    eth::Bytes eqBlocksOutputs;
    // 0 stands for no code recorded yet in these rows; what another value means depends on whether
    // the leader revealed after this proposal.
    uint8_t recordedCode;  // the chain's TxExecutionResult
    bool runTimesOut;      // the validator's own run gives the time-out result
    bool committed;
    uint8_t voteCode;
    bool timeoutProposal;  // the run is given no leader outputs
    bool codeOfAnEarlierRound = false;  // the leader last revealed before this proposal (an appeal's new round)
  };
  const std::vector<Case> cases{
      {"the leader's outputs", outputs, 0, false, true, zelkorglue::kVoteSuccess, false},
      {"time-out proposal, the validator times out too: agrees", {}, 0, true, true, zelkorglue::kVoteTimeout, true},
      {"time-out proposal, the validator gets a result: disagrees", {}, 0, false, true, zelkorglue::kVoteSuccess, true},
      {"time-out code recorded", {}, zelkorglue::kVoteTimeout, false, true, zelkorglue::kVoteSuccess, true},
      {"empty data under a success code", {}, zelkorglue::kVoteSuccess, false, false, 0, false},
      {"time-out proposal after an appeal, the earlier round's success code recorded", {}, zelkorglue::kVoteSuccess,
       true, true, zelkorglue::kVoteTimeout, true, true},
      {"undecodable data", {0xc0}, 0, false, false, 0, false},
  };
  const auto me = Addr(0xaa);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    contracts_->sends.clear();
    zelkor_->runs = 0;
    std::vector<bool> givenOutputs;
    // Stands in for the validator's run and notes whether it was given leader data. One entry is
    // added per run, so the list also shows how many runs there were.
    zelkor_->run = [&](const rt::Context&, dbcommon::Writer&, const zelkorglue::Transaction& tx) {
      givenOutputs.push_back(tx.LeaderData != nullptr);
      zelkor::RunOutcome out;
      if (c.runTimesOut) zelkor::SetToTimeout(out.Result);
      return out;
    };
    auto e = Duties();
    auto data = Data(TxStatus::Committing, {Addr(1), me});
    data.TxSlot = 1;  // a call: [calldata, extra]
    data.TxCalldata = eth::rlp::ListBuilder().String(std::vector<uint8_t>{0xca}).String(std::vector<uint8_t>{}).Finish();
    data.ReadStateBlockRanges = {{.ActivationBlock = 0}};
    data.EqBlocksOutputs = c.eqBlocksOutputs;
    data.TxExecutionResult = c.recordedCode;
    // Puts the leader's last reveal one second before this proposal, which makes the recorded
    // success code belong to an earlier round. Without this shift the row would equal the
    // success-code row above, where nothing is committed.
    if (c.codeOfAnEarlierRound) data.Timestamps.LeaderRevealed = data.Timestamps.Proposed - 1;
    contracts_->data = data;
    auto tx = Entity(*e, data);
    e->executeCommitVote(ctx_, tx, {Addr(1), me}, entities::events::TransactionReceiptProposed, data);
    auto sends = contracts_->Sends("Commit");
    EXPECT_EQ(log_.Count("Leader proposed the time-out result; validating without its outputs"),
              c.timeoutProposal ? 1u : 0u);
    if (!c.committed) {
      auto lines = log_.Find("Can not process commit vote");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, LogLevel::kError);
      // The unusable public data must be noticed before the run starts, since a run could lead to
      // a vote on something the leader did not propose.
      EXPECT_EQ(zelkor_->runs.load(), 0);
      EXPECT_TRUE(sends.empty());
      EXPECT_FALSE(tx->GetVoteCommitted());
      continue;
    }
    // Comparing with a list of one element checks two things: a single run took place, and it got
    // leader data exactly when the leader gave a usable result.
    EXPECT_EQ(givenOutputs, std::vector<bool>{!c.timeoutProposal});
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].index, 1);
    auto kept = tx->GetVoteCommitted();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Hash, sends[0].hash.bytes);
    // The vote carries the code of the validator's own run. Under a time-out proposal a successful
    // run therefore votes success, which is a disagreement.
    EXPECT_EQ(kept->V.Code, c.voteCode);
    EXPECT_EQ(log_.Count("Vote committed"), 1u);
  }
}

// ---- commit idleness ----

TEST_F(DutyTest, IdleValidatorsAreReplacedAtTheirPositions) {
  struct Case {
    std::string name;
    std::vector<size_t> voted;  // positions with a vote hash
    size_t hashes;              // length of the vote hash list
    std::vector<size_t> idle;   // expected idle positions
  };
  // In the second row the chain gives two hashes for five validators. Positions 2 to 4 have no
  // entry and are not counted as idle; only position 1 has an empty one.
  const std::vector<Case> cases{
      {"positions 1 and 3 silent", {0, 2, 4}, 5, {1, 3}},
      {"hash list shorter than the round", {0}, 2, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    contracts_->sends.clear();
    contracts_->nextValidatorsAsked.clear();
    auto e = Duties();
    auto data = Data(TxStatus::Committing, {Addr(1), Addr(2), Addr(3), Addr(4), Addr(5)}, 0);
    auto& round = data.RoundData[0];
    round.ValidatorVotesHash.assign(c.hashes, eth::Hash{});
    for (auto i : c.voted) round.ValidatorVotesHash[i] = Fill(0x99);
    contracts_->data = data;
    // The first replacement is this node: it commits at the first idle position.
    contracts_->nextValidators = [&](uint64_t, int64_t n) -> rt::Result<std::vector<eth::Address>> {
      std::vector<eth::Address> out{Addr(0xaa)};
      // Returns one address more than asked: for n = 2 the answer is aa, 61 and 62. The expected
      // index shows that the surplus does not shift the placement.
      for (int64_t i = 1; i < n + 1; ++i) out.push_back(Addr(static_cast<uint8_t>(0x60 + i)));
      return out;
    };
    auto tx = Entity(*e, data);
    auto done = std::async(std::launch::async, [&] {
      e->executeCommitVote(ctx_, tx, round.RoundValidators, entities::events::TransactionReceiptProposed, data);
    });
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    clock_->Advance(300s);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // The number asked for is the number of idle positions, 2 in the first row and 1 in the
    // second, and there is a single request.
    EXPECT_EQ(contracts_->nextValidatorsAsked, std::vector<int64_t>{static_cast<int64_t>(c.idle.size())});
    auto sends = contracts_->Sends("Commit");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].index, static_cast<int64_t>(c.idle[0]));
    auto replaced = log_.Find("Validator(s) idle, validator(s) replaced.");
    ASSERT_EQ(replaced.size(), 1u);
  }
}

// The slot timers run on the node's clock, the contract on block time: a replacement that sends
// while the newest head is still before its slot is refused for good, so it waits for the head.
TEST_F(DutyTest, AReplacementCommitsOnlyOnceTheChainHeadHasReachedItsSlot) {
  struct Case {
    std::string name;
    bool headReachesSlot;
  };
  const std::vector<Case> cases{
      {"the head catches up within the slot", true},
      {"the head stays behind until the slot ends", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    contracts_->sends.clear();
    auto e = Duties();
    auto data = Data(TxStatus::Committing, {Addr(1), Addr(2)}, 0);
    data.RoundData[0].ValidatorVotesHash[0] = Fill(0x99);  // the leader voted; position 1 is idle
    contracts_->data = data;
    contracts_->nextValidators = [](uint64_t, int64_t) -> rt::Result<std::vector<eth::Address>> {
      return std::vector<eth::Address>{Addr(0xaa)};
    };
    // The slot of the replacement begins one Commit time-out after the proposal. The head is set
    // to the proposal time below, so it starts a whole slot behind.
    const eth::U256 slotStart = data.Timestamps.Proposed + contracts_->idleness->Commit;
    auto& headTime = contracts_->heads.timestampSeconds;
    headTime.Set(static_cast<uint64_t>(data.Timestamps.Proposed));
    std::atomic<uint64_t> headAtSend{0};
    // Notes the head's time at the moment of sending. Reading it after the duty has ended would
    // not prove that the send had waited.
    contracts_->onSend = [&](const auto&) { headAtSend = headTime.Get(); };
    auto tx = Entity(*e, data);
    auto done = std::async(std::launch::async, [&] {
      e->executeCommitVote(ctx_, tx, data.RoundData[0].RoundValidators, entities::events::TransactionReceiptProposed,
                           data);
    });
    DriveTakeOver(done, 300s, "Commit", slotStart, c.headReachesSlot);  // the idle validator's slot: 300 s
    if (HasFatalFailure()) return;
    // The callback refers to locals of this row and must not stay installed once they are gone.
    contracts_->onSend = nullptr;
    auto sends = contracts_->Sends("Commit");
    if (c.headReachesSlot) {
      ASSERT_EQ(sends.size(), 1u);
      EXPECT_EQ(sends[0].index, 1);
      EXPECT_GE(eth::U256(headAtSend.load()), slotStart);
    } else {
      // The slot ended first, so nothing is sent and the refusal is logged once.
      EXPECT_TRUE(sends.empty());
      EXPECT_EQ(log_.Count("Cannot commit vote"), 1u);
    }
  }
  contracts_->heads.timestampSeconds.Set(0);
}

// The same holds for a node that takes over an idle activator's or leader's slot: the contract
// counts those slots from the pending or activated time of the newest block, so the send waits
// until the head's time reaches the slot, or is not made when the slot ends first.
TEST_F(DutyTest, AnActivatorOrLeaderTakingOverSendsOnlyOnceTheChainHeadHasReachedItsSlot) {
  struct Case {
    std::string name;
    std::string step;  // the send: "Activate" or "Propose"
    bool headReachesSlot;
  };
  const std::vector<Case> cases{
      {"activator, the head catches up within the slot", "Activate", true},
      {"activator, the head stays behind until the slot ends", "Activate", false},
      {"leader, the head catches up within the slot", "Propose", true},
      {"leader, the head stays behind until the slot ends", "Propose", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    contracts_->sends.clear();
    auto e = Duties();
    const bool activation = c.step == "Activate";
    auto data = activation ? Data(TxStatus::Pending) : Data(TxStatus::Proposing, {Addr(1), wallet_}, 0);
    contracts_->data = data;
    // The idle participant's slot 0 passes on the node's clock; this node is named for slot 1.
    // A later slot finds the transaction gone on, which ends a leader's watch of its own slot.
    auto named = [&](uint64_t slot) -> rt::Result<eth::Address> {
      std::lock_guard lock(contracts_->mu);
      contracts_->data.Status = types::Uint8(TxStatus::Accepted);
      return slot == 1 ? wallet_ : Addr(2);
    };
    contracts_->nextActivator = named;
    contracts_->nextLeader = named;
    const auto& t = *contracts_->idleness;
    // Activation slots count from the pending time and proposal slots from the activated time.
    // With the activation time-out of 100 s, slot 1 starts at Pending + 100.
    const eth::U256 slotStart = activation ? data.Timestamps.Pending + t.Activate : data.Timestamps.Activated + t.Propose;
    auto& headTime = contracts_->heads.timestampSeconds;
    headTime.Set(static_cast<uint64_t>(activation ? data.Timestamps.Pending : data.Timestamps.Activated));
    std::atomic<uint64_t> headAtSend{0};
    contracts_->onSend = [&](const auto&) { headAtSend = headTime.Get(); };
    auto tx = Entity(*e, data);
    auto done = std::async(std::launch::async, [&] {
      if (activation) {
        e->executeActivateTransaction(ctx_, tx, Addr(1), data, NewTransaction);
      } else {
        e->executeProposeTransactionReceipt(ctx_, tx, Addr(1), data, entities::events::TransactionActivated);
      }
    });
    // The idle participant's slot is one time-out of the step: 100 s for an activation, 200 s for
    // a proposal.
    DriveTakeOver(done, activation ? 100s : 200s, c.step, slotStart, c.headReachesSlot);
    if (HasFatalFailure()) return;
    contracts_->onSend = nullptr;
    contracts_->nextActivator = nullptr;
    contracts_->nextLeader = nullptr;
    auto sends = contracts_->Sends(c.step);
    const std::string refused = activation ? "Cannot activate transaction" : "Cannot propose receipt";
    if (c.headReachesSlot) {
      ASSERT_EQ(sends.size(), 1u);
      EXPECT_TRUE(sends[0].ok);
      EXPECT_GE(eth::U256(headAtSend.load()), slotStart);
      EXPECT_EQ(log_.Count(refused), 0u);
    } else {
      EXPECT_TRUE(sends.empty());
      auto lines = log_.Find(refused);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, LogLevel::kWarn);
      // The phase refusal must name the wait for the chain as its reason, so that this case
      // differs in the log from a wrong status.
      EXPECT_NE(lines[0].Get("error").value_or("").find("wait for the chain to reach the slot"), std::string::npos);
    }
  }
  contracts_->heads.timestampSeconds.Set(0);
}

TEST_F(DutyTest, AnIdleLeaderInCommitIsReportedOnceAfterTheNodesStagger) {
  struct Case {
    std::string name;
    std::vector<eth::Address> active;
    bool otherReportsFirst;
    Duration wait;
  };
  // The shuffle of {aa, 01, 02} with the transaction id 0x42… as source; positions are checked
  // against the engine's own shuffle.
  std::vector<eth::Address> set{Addr(0xaa), Addr(0x01), Addr(0x02)};
  auto shuffled = set;
  // The source is the low 64 bits of the id, here 0x4242424242424242. It has to be the value the
  // engine uses, or the position found here would not be the node's.
  ShuffleValidators(shuffled, static_cast<uint64_t>(eth::U256FromBytes(kTx.Span()) & 0xffffffffffffffffULL));
  const auto position = std::find(shuffled.begin(), shuffled.end(), Addr(0xaa)) - shuffled.begin();
  // At position 0 the wait would be zero, and the check of the armed timer below would have
  // nothing to look at.
  ASSERT_GT(position, 0) << "pick a set where the node's stagger is not zero";
  // The stagger is 30 s per position in the shuffled active set, so 30 s at position 1 and 60 s at
  // position 2. A node outside the set waits a fixed 55 s. This spaces the reports so that one can
  // make the others needless.
  const std::vector<Case> cases{
      {"active at its position", set, false, 30s * position},
      {"not active", {Addr(0x01)}, false, 55s},
      {"another node reports first", {Addr(0x01)}, true, 55s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    contracts_->sends.clear();
    contracts_->validators = c.active;
    auto e = Duties();
    auto data = Data(TxStatus::Committing, {Addr(1), Addr(2), Addr(3)}, 0);  // the leader has no vote hash
    contracts_->data = data;
    auto tx = Entity(*e, data);
    auto done = std::async(std::launch::async, [&] {
      return e->checkValidatorsIdle(ctx_, *tx, data.Status, entities::events::TransactionReceiptProposed);
    });
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    clock_->Advance(300s);
    ASSERT_TRUE(log_.Await("Waiting for leader idleness jitter", 10000ms));
    if (c.wait > 0s) {
      ASSERT_TRUE(clock_->AwaitWaiters(2));  // the slot's read deadline and the stagger
      // The next timer to expire must be the stagger, which is then compared with the row's exact
      // value.
      EXPECT_EQ(*clock_->NextWaiter() - clock_->Now(), c.wait);
    }
    if (c.otherReportsFirst) {
      // Marks the idleness as handled on the entity. This has to wake the waiting node and stop
      // its own report.
      tx->LeaderIdlenessProcessed();
    } else {
      clock_->Advance(c.wait);
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(done.get());
    EXPECT_EQ(contracts_->Sends("LeaderIdleness").size(), c.otherReportsFirst ? 0u : 1u);
    // With the leader idle, the check ends in a report, so no replacement validators are
    // requested.
    EXPECT_TRUE(contracts_->nextValidatorsAsked.empty());
  }
}

// Covers the commit check finding, after the slot has passed, that there is nothing to replace.
// Each row changes what the later read returns, and all must end without a leader report and
// without asking for validators.
TEST_F(DutyTest, CommitCheckEdgeCases) {
  struct Case {
    std::string name;
    std::function<void(contracts::TransactionData&, entities::Transaction&)> prepare;
    std::string line;
  };
  const std::vector<Case> cases{
      {"hanging", [&](auto&, auto&) { contracts_->hanging = eth::U256(1); },
       "Transaction is hanging, calling processIdleness"},
      {"no round", [](auto& d, auto&) { d.RoundData.clear(); },
       "Round data is empty or its leader index is outside the round's validators; checkValidatorsIdle stopping"},
      {"leader index outside", [](auto& d, auto&) { d.RoundData[0].LeaderIndex = 9; },
       "Round data is empty or its leader index is outside the round's validators; checkValidatorsIdle stopping"},
      {"moved on", [](auto& d, auto&) { d.Status = types::Uint8(TxStatus::Accepted); },
       "Transaction progressed past expected status, checkValidatorsIdle no longer needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    contracts_->sends.clear();
    contracts_->hanging = eth::U256(0);
    // Makes the processIdleness call fail, so in the hanging row the sender goes on until the test
    // cancels it.
    contracts_->processIdleness = rt::Error(rt::New("reverted"));
    auto e = Duties();
    auto data = Data(TxStatus::Committing, {Addr(1), Addr(2)}, 0);
    auto tx = Entity(*e, data);
    // The check starts from the unchanged data while the chain answers with this changed copy, as
    // when the transaction moves during the wait.
    auto read = data;
    c.prepare(read, *tx);
    contracts_->data = read;
    auto [cctx, cancel] = rt::WithCancel(ctx_);
    auto done = std::async(std::launch::async, [&] {
      return e->checkValidatorsIdle(cctx, *tx, data.Status, entities::events::TransactionReceiptProposed);
    });
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    clock_->Advance(300s);
    ASSERT_TRUE(log_.Await(c.line, 10000ms));
    cancel();  // ends a processIdleness sender
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(contracts_->Sends("LeaderIdleness").empty());
    EXPECT_TRUE(contracts_->nextValidatorsAsked.empty());
  }
}

// The leader and commit checks share the round check and the consumed-validator read: the
// active consumed validators leave out the idle ones, and a missing round or a failed read ends
// the check before any next-participant read.
TEST_F(DutyTest, IdleChecksAskForNextParticipantsWithoutTheIdleOnes) {
  struct Case {
    std::string name;
    bool leaderCheck;  // else the commit check
    std::function<void(contracts::TransactionData&)> prepare;
    rt::Result<std::vector<eth::Address>> consumed;
    std::string line;
    std::vector<eth::Address> given;  // the consumed validators the next read gets; none: no read
  };
  const std::vector<eth::Address> consumed{Addr(1), Addr(2), Addr(3)};
  const std::string roundMissing = "Round data is empty or its leader index is outside the round's validators; ";
  // The consumed list is 01, 02, 03. The leader check drops the idle leader and passes on 02 and
  // 03. The commit check sees an empty third hash, drops 03 and passes on 01 and 02. Leader index
  // 3 is the first value outside a round of three.
  const std::vector<Case> cases{
      {"leader check: the idle leader is left out", true, [](auto&) {}, consumed, "Leader is idle, leader replaced.",
       {Addr(2), Addr(3)}},
      {"commit check: the idle validator is left out", false,
       [](auto& d) { d.RoundData[0].ValidatorVotesHash = {Fill(9), Fill(9), eth::Hash{}}; }, consumed,
       "Validator(s) idle, validator(s) replaced.", {Addr(1), Addr(2)}},
      {"leader check: no round", true, [](auto& d) { d.RoundData.clear(); }, consumed,
       roundMissing + "checkLeaderIdle stopping", {}},
      {"leader check: leader index outside", true, [](auto& d) { d.RoundData[0].LeaderIndex = 3; }, consumed,
       roundMissing + "checkLeaderIdle stopping", {}},
      {"leader check: consumed read fails", true, [](auto&) {}, rt::Error(rt::New("reverted")),
       "Failed to get consumed validators", {}},
      {"commit check: consumed read fails", false,
       [](auto& d) { d.RoundData[0].ValidatorVotesHash = {Fill(9), Fill(9), eth::Hash{}}; },
       rt::Error(rt::New("reverted")), "Failed to get consumed validators", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    contracts_->consumedGiven.clear();
    contracts_->nextValidatorsAsked.clear();
    contracts_->consumed = c.consumed;
    std::atomic<int> leaderReads = 0;
    contracts_->nextLeader = [&](uint64_t) -> rt::Result<eth::Address> {
      ++leaderReads;
      return Addr(2);
    };
    contracts_->nextValidators = [](uint64_t, int64_t) -> rt::Result<std::vector<eth::Address>> {
      return std::vector<eth::Address>{Addr(7)};
    };
    auto e = Duties();
    auto data = Data(c.leaderCheck ? TxStatus::Proposing : TxStatus::Committing, {Addr(1), Addr(2), Addr(3)}, 0);
    auto tx = Entity(*e, data);
    auto read = data;
    c.prepare(read);
    contracts_->data = read;
    auto done = std::async(std::launch::async, [&] {
      if (c.leaderCheck) {
        return e->checkLeaderIdle(ctx_, *tx, Addr(1), data.Status, entities::events::TransactionActivated).has_value();
      }
      return e->checkValidatorsIdle(ctx_, *tx, data.Status, entities::events::TransactionReceiptProposed).has_value();
    });
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    // Long enough for both kinds of check, as the proposal slot lasts 200 s and the commit slot
    // 300 s.
    clock_->Advance(300s);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // A hand-over comes back exactly in the rows where the next participant was asked for.
    EXPECT_EQ(done.get(), !c.given.empty());
    EXPECT_EQ(log_.Count(c.line), 1u);
    EXPECT_EQ(contracts_->consumedGiven, c.given);
    // Adds the leader and validator requests, so a check that asked for the wrong kind in addition
    // to its own would give 2.
    EXPECT_EQ(leaderReads + contracts_->nextValidatorsAsked.size(), c.given.empty() ? 0u : 1u);
  }
}

// The entity remembers the block of the last commit it saw. A chain read from before that block
// may lack the vote and would make an active validator look idle, so it is repeated.
TEST_F(DutyTest, StaleCommitDataIsReadAgainAfterAPause) {
  auto e = Duties();
  auto data = Data(TxStatus::Committing, {Addr(1), Addr(2)}, 0);
  data.RoundData[0].ValidatorVotesHash = {Fill(9), eth::Hash{}};
  auto tx = Entity(*e, data);
  // With a commit known at block 20, the answer from block 15 is stale and the one from block 20
  // is good: an equal block is enough.
  tx->SlotCommitted(20);
  auto stale = data;
  stale.BlockNumber = 15;
  auto fresh = data;
  fresh.BlockNumber = 20;
  contracts_->dataAnswers = {stale, fresh};
  contracts_->nextValidators = [](uint64_t, int64_t) -> rt::Result<std::vector<eth::Address>> {
    return std::vector<eth::Address>{Addr(7)};
  };
  auto done = std::async(std::launch::async, [&] {
    return e->checkValidatorsIdle(ctx_, *tx, data.Status, entities::events::TransactionReceiptProposed);
  });
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  clock_->Advance(300s);
  ASSERT_TRUE(log_.Await("Stale block data, retrying GetAllData", 10000ms));
  // The retry has to wait for its pause on the fake clock, so at this point there has been just
  // one read.
  EXPECT_EQ(contracts_->dataAsked.size(), 1u);
  ASSERT_TRUE(clock_->AwaitWaiters(2));  // the slot's deadline and the pause
  clock_->Advance(1s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto handover = done.get();
  ASSERT_TRUE(handover);
  // Position 0 has voted and stays; position 1 is idle and gets the replacement. The other
  // positions are not disturbed.
  EXPECT_EQ(handover->validators, (std::vector<eth::Address>{Addr(1), Addr(7)}));
  EXPECT_EQ(contracts_->dataAsked.size(), 2u);
}

// ---- appeals ----

TEST_F(DutyTest, AppealStartedHandsTheAppealsValidatorsToTheCommitStep) {
  struct Case {
    std::string name;
    rt::Error gate;
    std::vector<eth::Address> validators;
    std::string line;
  };
  const std::vector<Case> cases{
      {"commit phase not open", contracts::ErrNotInCommitingState, {Addr(0xaa)},
       "Transaction not in appeal committing status"},
      {"among the appeal's validators", {}, {Addr(1), Addr(0xaa)}, "Vote committed"},
      {"not among them", {}, {Addr(1), Addr(2)}, "Context canceled, checkValidatorsIdle shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    contracts_->sends.clear();
    contracts_->gateCalls.clear();
    contracts_->dataAsked.clear();
    contracts_->gates.clear();
    if (c.gate) contracts_->gates["AppealCommit"] = c.gate;
    auto e = Duties();
    auto data = Data(TxStatus::AppealCommitting, c.validators);
    contracts_->data = data;
    auto [actx, cancel] = rt::WithCancel(ctx_);
    auto done = std::async(std::launch::async, [&] {
      e->processAppealStartedEvent(actx, {.TxId = kTx, .Validators = c.validators, .Raw = At(10)});
    });
    if (c.line == "Context canceled, checkValidatorsIdle shutdown") {
      // The idleness check watches the appeal's commit slot and reads for AppealCommitting.
      ASSERT_TRUE(log_.Await("Not a validator", 10000ms));
      ASSERT_TRUE(clock_->AwaitWaiters(1));
      // The watch runs a full Commit time-out from the appeal's start, which is stamped with the
      // present.
      EXPECT_EQ(*clock_->NextWaiter() - clock_->Now(), 300s);
      cancel();
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    cancel();
    EXPECT_EQ(log_.Count(c.line), 1u);
    EXPECT_EQ(contracts_->Sends("Commit").size(), c.line == "Vote committed" ? 1u : 0u);
    EXPECT_EQ(contracts_->gateCalls.front(), "AppealCommit");
    if (c.line == "Vote committed") {
      // The phase is checked twice with the appeal's gate: by the handler before it goes on, and
      // by the commit step before it sends.
      EXPECT_EQ(contracts_->gateCalls, (std::vector<std::string>{"AppealCommit", "AppealCommit"}));
      auto tx = e->getTransaction(TxID::FromBytes(kTx.bytes));
      ASSERT_TRUE(tx);
      EXPECT_TRUE((*tx)->AppealStartedAt());
    }
  }
}

// ---- proposal ----

TEST_F(DutyTest, TheLeaderProposesOnceWithOneKeptProposal) {
  // What the entity keeps before the branch starts.
  enum Kept { kNone, kThisRound, kEarlierRound, kEarlierActivation };
  struct Case {
    std::string name;
    std::deque<rt::Error> sendErrors;
    std::deque<rt::Error> gateAnswers;  // the phase checks: the branch's, then each attempt's
    Kept keptBefore;
    size_t sends;
    std::optional<zelkor::ResultCode> run = std::nullopt;  // the run's result; none: the time-out result
    uint8_t code = zelkorglue::kVoteTimeout;                // the proposed receipt's code
  };
  const rt::Error network = rt::New("connection reset");
  // In the second row the branch's own check passes and the first attempt's check fails, so
  // nothing has been sent when the retry comes: one send. In the first row the send itself fails
  // after the proposal was kept, which gives two sends of the same hash.
  const std::vector<Case> cases{
      {"first attempt fails on the network", {network}, {}, kNone, 2},
      {"first attempt refused before it was kept", {}, {rt::Error{}, network}, kNone, 1},
      {"a concurrent branch of the round kept one", {}, {}, kThisRound, 1},
      // A failed send, then a successful appeal: the node leads the new round with its new run.
      {"kept for an earlier round", {}, {}, kEarlierRound, 1},
      {"kept for an earlier activation of the round", {}, {}, kEarlierActivation, 1},
      {"a user error is proposed with code 2", {}, {}, kNone, 1, zelkor::kResultUserError, zelkorglue::kVoteError},
      // No receipt can be made of it: every attempt fails, and the duty ends once they stop.
      {"an internal error gives no receipt", {}, {}, kNone, 0, zelkor::kResultInternalError, 0},
  };
  const auto eqOutputs = std::vector<std::vector<uint8_t>>{{0x0e, 0x0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    contracts_->sends.clear();
    contracts_->sendErrors["Propose"] = c.sendErrors;
    contracts_->gateAnswers["Propose"] = c.gateAnswers;
    salts_.clear();
    zelkor_->run = [&](const rt::Context&, dbcommon::Writer&, const zelkorglue::Transaction&) {
      zelkor::RunOutcome out;
      out.Result.Kind = c.run.value_or(zelkor::kResultSuccess);
      out.Result.EqOutputs = eqOutputs;
      return out;
    };
    auto e = Duties();
    auto data = Data(TxStatus::Proposing, {Addr(0xaa), Addr(2)}, 0);
    data.RoundData[0].Round = 1;
    if (c.run) {  // a call the run can take: [calldata, extra] at an activation block
      data.TxSlot = 1;
      data.TxCalldata = eth::rlp::ListBuilder().String(std::vector<uint8_t>{0xca}).String(std::vector<uint8_t>{}).Finish();
      data.ReadStateBlockRanges = {{.ActivationBlock = 0}};
    }
    contracts_->data = data;
    auto tx = Entity(*e, data);
    // Round and activation time together say which attempt a kept proposal belongs to. Round 1
    // with the current activation is reused; round 0, or an activation one second earlier, is
    // replaced by a new run.
    entities::LeaderReceiptCommitted other{.Hash = Fill(0x31).bytes, .Round = 1, .ActivatedAt = data.Timestamps.Activated};
    if (c.keptBefore == kEarlierRound) other.Round = 0;
    if (c.keptBefore == kEarlierActivation) other.ActivatedAt = data.Timestamps.Activated - 1;
    if (c.keptBefore != kNone) tx->CommittingLeaderVote(other);
    ClockDriver driver(clock_, 2);
    e->executeProposeTransactionReceipt(ctx_, tx, Addr(0xaa), data, entities::events::TransactionActivated);
    auto sends = contracts_->Sends("Propose");
    ASSERT_EQ(sends.size(), c.sends);
    if (c.sends == 0) {
      const auto attempts = log_.Find("Attempting to propose transaction receipt").size();
      EXPECT_EQ(attempts, 30u);
      const auto failures = log_.Find("Failed to propose transaction receipt");
      // One fewer than the attempts, because the last failure is not followed by a retry; it ends
      // the duty and is logged by the ERROR line checked below.
      ASSERT_EQ(failures.size(), attempts - 1);
      for (const auto& f : failures) {
        EXPECT_NE(f.Get("error").value_or("").find("converting consensus receipt from result"), std::string::npos);
      }
      auto ended = log_.Find("Propose transaction receipt");
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].level, LogLevel::kError);
      // With no receipt made, nothing may be kept, or a later branch of the round would take it up
      // as its proposal.
      EXPECT_FALSE(tx->GetLeaderReceiptCommitted());
      EXPECT_EQ(log_.Count("Transaction receipt proposed"), 0u);
      continue;
    }
    auto kept = tx->GetLeaderReceiptCommitted();
    ASSERT_TRUE(kept);
    for (const auto& s : sends) EXPECT_EQ(s.hash.bytes, kept->Hash);
    if (c.keptBefore == kThisRound) {
      EXPECT_EQ(kept->Hash, other.Hash);
    } else {
      EXPECT_NE(kept->Hash, other.Hash) << "the branch proposes its own run";
      EXPECT_EQ(kept->Receipt.Code, c.code);
      EXPECT_EQ(kept->Round, eth::U256(1));
      EXPECT_EQ(kept->ActivatedAt, data.Timestamps.Activated);
    }
    // At most one salt even in the row with two sends.
    EXPECT_LE(salts_.size(), 1u);
    if (c.code == zelkorglue::kVoteTimeout) {
      EXPECT_TRUE(sends.back().eq.empty()) << "a timed-out run sends no leader data";
    } else {
      // The leader data is encoded with the receipt's own code, here the user error's, and not
      // with a fixed success code.
      EXPECT_EQ(sends.back().eq, *encoding::EncodeConsensusLeaderPublicData({.EqOutputs = eqOutputs}, c.code));
    }
    EXPECT_EQ(log_.Count("Transaction receipt proposed"), 2u);  // the attempt's DEBUG and the step's INFO
    ExpectNoSaltLogged();
  }
}

TEST_F(DutyTest, ADuplicateActivatedEventDoesNotPropose) {
  auto e = Duties();
  auto data = Data(TxStatus::Proposing, {Addr(0xaa)}, 0);
  contracts_->data = data;
  auto tx = Entity(*e, data);
  // Takes the entity's propose lock and does not release it, so the event below finds it held.
  ASSERT_TRUE(tx->TryLockPropose());  // the first event's duty still runs
  e->processTransactionActivatedEvent(ctx_, {.TxId = kTx, .Leader = Addr(0xaa), .Raw = At(10)});
  EXPECT_EQ(log_.Count("Propose receipt already in progress, skipping duplicate activated event"), 1u);
  EXPECT_TRUE(contracts_->Sends("Propose").empty());
}

// Slot 0 and slot 1 both belong to an idle leader, and slot 2 names this node. The test checks
// that the slots pass at the rate of one time-out each and that none is skipped or counted twice.
TEST_F(DutyTest, AnIdleLeadersSlotsPassOnePerTimeout) {
  auto e = Duties();
  auto data = Data(TxStatus::Proposing, {Addr(1), Addr(0xaa)}, 0);
  contracts_->data = data;
  std::vector<uint64_t> slots;
  contracts_->nextLeader = [&](uint64_t slot) -> rt::Result<eth::Address> {
    slots.push_back(slot);
    return slot >= 2 ? Addr(0xaa) : Addr(1);
  };
  auto tx = Entity(*e, data);
  auto done = std::async(std::launch::async, [&] {
    e->executeProposeTransactionReceipt(ctx_, tx, Addr(1), data, entities::events::TransactionActivated);
  });
  for (int k = 1; k <= 2; ++k) {
    // Once the k-th watch has begun, its slot's timer is the one armed wait.
    ASSERT_TRUE(Eventually([&] { return log_.Count("I am not the leader") == size_t(k) && clock_->Waiters() == 1; }));
    // The slot number moves on only when a watch has run out: it is 0 during the first watch and 1
    // during the second.
    EXPECT_EQ(tx->ProposingSlot(), uint64_t(k - 1));
    // Each wait ends one Propose time-out (200 s) after the previous one.
    EXPECT_EQ(*clock_->NextWaiter() - clock_->Now(), 200s);
    clock_->Advance(200s);
  }
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // The selection is asked once for each slot that has passed. The answer for slot 1 starts
  // another watch, and the answer for slot 2 leads to the send.
  EXPECT_EQ(slots, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(contracts_->Sends("Propose").size(), 1u);
}

// A leader whose slot ends under its step (it took its event late, or its send outlasted the
// slot) watches its own slot pass like the other nodes; named again for the next slot, it
// proposes then instead of leaving the round stalled.
TEST_F(DutyTest, ALeaderPastItsSlotTakesTheNextWhenNamedAgain) {
  struct Case {
    std::string name;
    int64_t activatedAgo;  // seconds; the proposing slot is 200 s
    std::deque<rt::Error> gateAnswers;
    std::deque<rt::Error> sendErrors;
    bool sendOutlastsSlot;  // the first send attempt returns after the slot's end
    size_t refusedAtGate;   // "Cannot propose receipt"
    size_t failedSends;     // ERROR "Propose transaction receipt"
  };
  // Slots last 200 s. Activated 250 s ago, slot 0 ended 50 s ago and slot 1 runs until 400 s.
  // Activated 195 s ago, slot 0 has 5 s left, and the 10 s that pass during the send bring the
  // time to 205 s, which is inside slot 1.
  const std::vector<Case> cases{
      {"the slot ended before the gate passed", 250, {rt::Wrap("wait for transaction status", ErrConsensusTimeout)},
       {}, false, 1, 0},
      {"the slot ended during the send", 195, {}, {rt::Wrap("nothing to do", ErrConsensusTimeout)}, true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    contracts_->sends.clear();
    contracts_->gateAnswers["Propose"] = c.gateAnswers;
    contracts_->sendErrors["Propose"] = c.sendErrors;
    auto e = Duties();
    auto data = Data(TxStatus::Proposing, {Addr(0xaa), Addr(2)}, 0);
    data.Timestamps.Activated = Now() - c.activatedAgo;
    contracts_->data = data;
    std::vector<uint64_t> slots;
    contracts_->nextLeader = [&](uint64_t slot) -> rt::Result<eth::Address> {
      slots.push_back(slot);
      return Addr(0xaa);
    };
    // Starts as true in the row that needs no delay. The exchange lets the first send alone move
    // the clock, so the second attempt is not delayed as well.
    std::atomic<bool> outlasted{!c.sendOutlastsSlot};
    contracts_->onSend = [&](const FakeContracts::Send&) {
      if (!outlasted.exchange(true)) clock_->Advance(10s);
    };
    auto tx = Entity(*e, data);
    {
      // The inner scope stops the driver before the checks and before the callbacks it may run
      // beside are removed.
      ClockDriver driver(clock_, 1);
      e->executeProposeTransactionReceipt(ctx_, tx, Addr(0xaa), data, entities::events::TransactionActivated);
    }
    contracts_->onSend = nullptr;
    contracts_->nextLeader = nullptr;
    EXPECT_EQ(log_.Count("Cannot propose receipt"), c.refusedAtGate);
    EXPECT_EQ(log_.Count("Propose transaction receipt"), c.failedSends);
    EXPECT_EQ(slots, std::vector<uint64_t>{1});
    EXPECT_EQ(tx->ProposingSlot(), 1u);
    auto sends = contracts_->Sends("Propose");
    // One send in the new slot, plus the failed one where the old slot ended during the send.
    ASSERT_EQ(sends.size(), c.failedSends + 1);
    EXPECT_TRUE(sends.back().ok);
    auto kept = tx->GetLeaderReceiptCommitted();
    ASSERT_TRUE(kept);
    for (const auto& x : sends) EXPECT_EQ(x.hash.bytes, kept->Hash) << "the next slot sends the kept proposal";
    EXPECT_EQ(log_.Count("Transaction receipt proposed"), 2u);  // the attempt's DEBUG and the step's INFO
  }

  // Any other refusal of the phase ends the step as before.
  auto e = Duties();
  auto data = Data(TxStatus::Proposing, {Addr(0xaa), Addr(2)}, 0);
  data.Timestamps.Activated = Now();
  contracts_->data = data;
  log_.Clear();
  contracts_->sends.clear();
  // A wrong phase, unlike a slot that has run out, is no reason to watch for the next slot: the
  // duty ends without a send.
  contracts_->gateAnswers["Propose"] = {contracts::ErrNotInProposingState};
  auto other = Entity(*e, data);
  e->executeProposeTransactionReceipt(ctx_, other, Addr(0xaa), data, entities::events::TransactionActivated);
  EXPECT_EQ(log_.Count("Cannot propose receipt"), 1u);
  EXPECT_TRUE(contracts_->Sends("Propose").empty());
}

// The proposal is noticed through the entity, so the watch ends within its slot and neither reads
// the transaction data nor sends anything.
TEST_F(DutyTest, ANonLeaderThatSeesTheProposalMakesNoChainCall) {
  auto e = Duties();
  auto data = Data(TxStatus::Proposing, {Addr(1), Addr(0xaa)}, 0);
  contracts_->data = data;
  auto tx = Entity(*e, data);
  auto done = std::async(std::launch::async, [&] {
    e->executeProposeTransactionReceipt(ctx_, tx, Addr(1), data, entities::events::TransactionActivated);
  });
  ASSERT_TRUE(log_.Await("I am not the leader", 10000ms));
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  tx->Proposed(Now());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(log_.Count("Receipt was proposed, checkLeaderIdle shutdown"), 1u);
  EXPECT_EQ(tx->ProposingSlot(), 0u);
  EXPECT_TRUE(contracts_->dataAsked.empty());
  EXPECT_TRUE(contracts_->sends.empty());
}

// ---- reveals ----

TEST_F(DutyTest, LeaderRevealSendsOnlyTheProposalTheChainHolds) {
  struct Case {
    std::string name;
    bool kept;
    bool matches;
    size_t sends;
    bool appeal = false;  // the last vote of an appeal round: the validators reveal at once
  };
  const std::vector<Case> cases{
      {"kept and on chain", true, true, 1},
      {"kept, another hash on chain", true, false, 0},
      {"nothing kept (after a restart)", false, false, 0},
      {"an appeal round: no leader reveal, the node reveals its vote", true, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    contracts_->sends.clear();
    contracts_->gateCalls.clear();
    // A missing or different proposal is retried, as the chain's data may still change. The low
    // limit makes the failing rows end after three attempts.
    auto e = Duties({.retryAttempts = 3});
    auto data = Data(c.appeal ? TxStatus::AppealRevealing : TxStatus::LeaderRevealing, {Addr(0xaa), Addr(2)}, 0);
    entities::LeaderReceiptCommitted kept{.Hash = Fill(0x31).bytes};
    kept.Receipt.Salt = 77;
    // The hash on the chain, against which the kept proposal is compared. 0x31 equals the kept one
    // and 0x32 does not.
    data.TxExecutionHash = c.matches ? Fill(0x31) : Fill(0x32);
    contracts_->data = data;
    auto tx = Entity(*e, data);
    if (c.kept) tx->CommittingLeaderVote(kept);
    if (c.appeal) {  // this node's vote of the round, as the chain holds it
      entities::VoteCommitted vote{.ValidatorIndex = 0, .Hash = Fill(0x61).bytes};
      vote.V.Code = 1;
      tx->CommittingVote(vote);
      data.RoundData[0].ValidatorVotesHash[0] = Fill(0x61);
      contracts_->data = data;
    }
    ClockDriver driver(clock_, 2);
    e->processVoteCommittedEvent(ctx_, {.TxId = kTx, .Validator = Addr(2), .IsLastVote = true, .Raw = At(10)});
    EXPECT_EQ(contracts_->Sends("RevealLeader").size(), c.sends);
    if (c.appeal) {
      // A single gate call: the step checks the appeal's phase, and the leader's own reveal phase
      // is not asked about.
      EXPECT_EQ(contracts_->gateCalls, std::vector<std::string>{"AppealReveal"});
      auto reveals = contracts_->Sends("Reveal");
      ASSERT_EQ(reveals.size(), 1u);
      EXPECT_EQ(reveals[0].hash, Fill(0x61));
      EXPECT_EQ(reveals[0].index, 0);
      EXPECT_EQ(log_.Count("Vote revealed"), 1u);
      EXPECT_TRUE(tx->GetLeaderReceiptCommitted()) << "the leader's receipt is not revealed in an appeal round";
    } else if (c.sends) {
      EXPECT_EQ(log_.Count("Leader receipt revealed"), 2u);
      EXPECT_FALSE(tx->GetLeaderReceiptCommitted()) << "the cell is emptied after the reveal";
    } else {
      EXPECT_EQ(log_.Count("couldn't find leader receipt vote in storage"), 0u);
      // The whole allowance of three attempts is used and logged before the single final line.
      EXPECT_EQ(log_.Find("Attempting to reveal leader receipt").size(), 3u);
      EXPECT_EQ(log_.Count("Reveal Leader Receipt"), 1u);
    }
  }
}

// Votes before the last arrive often, so handling them must stay cheap: no chain read, and no
// entity for a transaction the node does not hold.
TEST_F(DutyTest, AVoteThatIsNotTheLastOnlyRaisesAHeldTransactionsCommitBlock) {
  auto e = Duties();
  auto data = Data(TxStatus::Committing, {Addr(1), Addr(0xaa)}, 0);
  contracts_->data = data;
  const consensusmain::ConsensusMainVoteCommitted other{.TxId = Fill(0x43), .Validator = Addr(1), .IsLastVote = false, .Raw = At(30)};
  e->processVoteCommittedEvent(ctx_, other);
  EXPECT_FALSE(e->getTransaction(TxID::FromBytes(other.TxId.bytes))) << "no entity is made for it";
  auto tx = Entity(*e, data);
  // The blocks come out of order. 30 is stored first and the later 25 must not lower it, since the
  // idleness check uses this block to recognize stale reads.
  for (uint64_t block : {30, 25}) {
    e->processVoteCommittedEvent(ctx_, {.TxId = kTx, .Validator = Addr(1), .IsLastVote = false, .Raw = At(block)});
  }
  EXPECT_EQ(tx->LastCommitBlockNumber(), 30u);
  // One line for the unknown transaction and two for the held one.
  EXPECT_EQ(log_.Count("VoteCommitted Event is not the last vote"), 3u);
  EXPECT_TRUE(contracts_->dataAsked.empty());
}

// After the last vote a validator that is not the leader waits for the leader's reveal. If it does
// not come, the node reports the leader as idle, with a delay that differs between nodes so that
// they do not all send at once.
TEST_F(DutyTest, NonLeadersAskForRotationAfterTheirStagger) {
  struct Case {
    std::string name;
    std::vector<eth::Address> active;
    int ending;  // 0 timer, 1 leader revealed, 2 leader idleness processed
  };
  std::vector<eth::Address> set{Addr(0x01), Addr(0x02), Addr(0xaa)};
  auto shuffled = set;
  ShuffleValidators(shuffled, static_cast<uint64_t>(eth::U256FromBytes(kTx.Span()) & 0xffffffffffffffffULL));
  const auto k = std::find(shuffled.begin(), shuffled.end(), Addr(0xaa)) - shuffled.begin();
  ASSERT_GT(k, 0) << "pick a set where the node's stagger is not zero";
  const std::vector<Case> cases{
      {"active: base + k x 30 s", set, 0},
      {"not active: base + 55 s", {Addr(0x01)}, 0},
      {"leader revealed first", set, 1},
      {"leader idleness processed first", set, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    contracts_->sends.clear();
    contracts_->validators = c.active;
    auto e = Duties();
    auto data = Data(TxStatus::LeaderRevealing, {Addr(1), Addr(0xaa)}, 0);
    contracts_->data = data;
    auto tx = Entity(*e, data);
    auto done = std::async(std::launch::async, [&] {
      e->processVoteCommittedEvent(ctx_, {.TxId = kTx, .Validator = Addr(2), .IsLastVote = true, .Raw = At(10)});
    });
    ASSERT_TRUE(log_.Await("Waiting for leader reveal idleness timeout", 10000ms));
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    const Duration stagger = c.active.size() == 1 ? Duration(55s) : Duration(30s * k);
    // For example, at position 1 the wait is 40 + 30 = 70 s, and for a node outside the active set
    // it is 40 + 55 = 95 s.
    EXPECT_EQ(*clock_->NextWaiter() - clock_->Now(), 40s + stagger);  // LeaderReveal is 40 s
    if (c.ending == 0) clock_->Advance(40s + stagger);
    if (c.ending == 1) tx->LeaderRevealed(Now());
    if (c.ending == 2) tx->LeaderIdlenessProcessed();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // Only the expired timer leads to a report; a reveal or a report by another node ends the wait
    // without one.
    EXPECT_EQ(contracts_->Sends("LeaderIdleness").size(), c.ending == 0 ? 1u : 0u);
  }
}

// The leader revealed: this node reveals its own vote and watches for the last vote beside it,
// in an engine task that Close ends and joins.
TEST_F(DutyTest, ALeaderRevealedEventRevealsTheVoteAndWatchesTheLastVoteUntilClose) {
  auto e = Duties();
  auto data = Data(TxStatus::Revealing, {Addr(1), Addr(0xaa)}, 0);
  // Set 10 s back to tell apart a deadline counted from the reveal and one counted from the
  // event's arrival.
  data.Timestamps.LeaderRevealed = Now() - 10;
  data.RoundData[0].ValidatorVotesHash[1] = Fill(0x61);
  contracts_->data = data;
  auto tx = Entity(*e, data);
  entities::VoteCommitted vote{.ValidatorIndex = 1, .Hash = Fill(0x61).bytes};
  vote.V.Code = 1;
  tx->CommittingVote(vote);
  e->processLeaderRevealedEvent(ctx_, {.TxId = kTx, .Raw = At(12)});
  // The time comes from the chain's data and the block from the event itself.
  EXPECT_EQ(tx->LeaderRevealedAt(), data.Timestamps.LeaderRevealed);
  EXPECT_EQ(tx->BlockNumber(), 12u);
  EXPECT_EQ(contracts_->gateCalls, (std::vector<std::string>{"Reveal", "Reveal"}));  // the handler's, the step's
  auto reveals = contracts_->Sends("Reveal");
  ASSERT_EQ(reveals.size(), 1u);
  EXPECT_EQ(reveals[0].index, 1);
  EXPECT_EQ(log_.Count("Vote revealed"), 1u);

  // The watch waits for the reveal deadline (Reveal 400 s after the leader's reveal).
  ASSERT_TRUE(log_.Await("LastVoteWatcher waiting for timeout", 10000ms));
  // 400 s from the reveal less the 10 s already gone leaves 390 s, which prints as 6m30s.
  EXPECT_EQ(log_.Find("LastVoteWatcher waiting for timeout").at(0).Get("timeout"), "6m30s");
  ASSERT_TRUE(AwaitClockWait(*clock_));
  // The handler's context lives on; the engine's end ends the watch.
  auto closed = std::async(std::launch::async, [&] { e->Close(); });
  const bool ended = closed.wait_for(10s) == std::future_status::ready;
  if (!ended) tx->Revealed(Now());  // let Close finish: the watch did not end with the engine
  closed.get();
  EXPECT_TRUE(ended) << "Close must end the last-vote watch";
  EXPECT_EQ(log_.Count("Context done, skipping idle finalization process"), 1u);
  // A watch ended by Close must not go on to finalize the transaction as if its time had run out.
  EXPECT_EQ(contracts_->processIdlenessCalls.load(), 0);
}

// Each row but the last must end without a reveal, since the chain has to receive exactly the vote
// that was committed. The last row shows the success path with the kept code and index.
TEST_F(DutyTest, VoteRevealEdgeCases) {
  struct Case {
    std::string name;
    std::function<void(contracts::TransactionData&, entities::Transaction&)> prepare;
    entities::ConsensusEvents event;
    std::string line;
    std::string gate;
  };
  // Keeps a vote on the entity as an earlier commit would have, with a hash of the row's choice,
  // so that it can be made to match the chain or not.
  const auto vote = [](entities::Transaction& tx, int64_t index, uint8_t b) {
    entities::VoteCommitted v{.ValidatorIndex = index, .Hash = Fill(b).bytes};
    v.V.Code = 2;
    v.V.Salt = 5;
    tx.CommittingVote(v);
  };
  const std::vector<Case> cases{
      {"not a validator", [](auto& d, auto&) { d.RoundData[0].RoundValidators = {Addr(1)}; },
       entities::events::LeaderRevealed, "I did not validate this transaction", ""},
      {"no kept vote", [](auto&, auto&) {}, entities::events::LeaderRevealed, "I have lost my vote, I cannot reveal it", ""},
      {"kept vote not the chain's", [&](auto& d, auto& tx) { vote(tx, 1, 0x61); d.RoundData[0].ValidatorVotesHash[1] = Fill(0x62); },
       entities::events::LeaderRevealed, "I have lost my vote, I cannot reveal it", ""},
      {"empty round data", [](auto& d, auto&) { d.RoundData.clear(); }, entities::events::LeaderRevealed,
       "Round data is empty; no vote to reveal", ""},
      {"appeal round not in appeal revealing", [&](auto& d, auto& tx) { vote(tx, 1, 0x61); d.RoundData[0].ValidatorVotesHash[1] = Fill(0x61); contracts_->gates["AppealReveal"] = contracts::ErrNotInRevealingState; },
       entities::events::VoteAppealCommitted, "Cannot reveal vote", "AppealReveal"},
      {"revealed with its own code", [&](auto& d, auto& tx) { vote(tx, 1, 0x61); d.RoundData[0].ValidatorVotesHash[1] = Fill(0x61); },
       entities::events::LeaderRevealed, "Vote revealed", "Reveal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    contracts_->sends.clear();
    contracts_->gates.clear();
    contracts_->gateCalls.clear();
    auto e = Duties();
    auto data = Data(TxStatus::Revealing, {Addr(1), Addr(0xaa)}, 0);
    auto tx = Entity(*e, data);
    // Runs after the entity was made, so a row can change both the chain's data and what the
    // entity keeps.
    c.prepare(data, *tx);
    e->executeRevealVote(ctx_, *tx, c.event, data);
    EXPECT_EQ(log_.Count(c.line), 1u);
    auto reveals = contracts_->Sends("Reveal");
    if (c.line == "Vote revealed") {
      ASSERT_EQ(reveals.size(), 1u);
      EXPECT_EQ(reveals[0].code, 2);
      EXPECT_EQ(reveals[0].index, 1);
    } else {
      EXPECT_TRUE(reveals.empty());
    }
    // The phase is asked about only after a kept vote was found to match the chain. The rows that
    // fail before that therefore expect no gate call.
    EXPECT_EQ(contracts_->gateCalls, c.gate.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.gate});
  }
}

}  // namespace
}  // namespace tw::consensus::testing
