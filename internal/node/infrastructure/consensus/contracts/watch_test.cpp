// The subscriber family on a chain in memory (the real bindings decode its logs): cycles by
// start and end, replay windows, the bloom-guided second query, merging and duplicates,
// restarts, and the rulings that mend the open points.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/contracts/subscriptions_fakes_test.hpp"
#include "internal/node/infrastructure/consensus/contracts/waiters.hpp"
#include "test/support/support.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;
using testing::FakeLogChain;
using testing::MainAt;
using Accepted = consensusmain::ConsensusMainTransactionAccepted;
using ::testing::HasSubstr;

using testing::H;
using testing::TxNumber;

struct Window {
  uint64_t from, to;
  bool operator==(const Window&) const = default;
};
std::vector<Window> Windows(const std::vector<bind::FilterQuery>& queries) {
  std::vector<Window> out;
  for (const auto& q : queries) out.push_back({q.fromBlock.value_or(0), q.toBlock.value_or(UINT64_MAX)});
  return out;
}

class SubscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = consensusmain::NewConsensusMainFilterer(MainAt(), chain);
    ASSERT_TRUE(f.has_value());
    main = std::make_shared<const consensusmain::ConsensusMainFilterer>(std::move(*f));
  }

  std::shared_ptr<RollupSubscriber<Accepted>> Sub(std::optional<uint64_t> start, std::optional<uint64_t> end) {
    return NewRollupTransactionAcceptedSubscriber(main, chain, log.CtxLogger(), MainAt(), tx, start, end, settings);
  }
  // The next event, or none when the stream closed or nothing came within the limit.
  static EventPtr<Accepted> Next(const EventStream<Accepted>& s, rt::Duration limit = 10s) {
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), limit);
    auto ev = s.events.Recv(ctx);
    cancel();
    return ev ? *ev : nullptr;
  }
  // Every event until the stream closes.
  static std::vector<uint64_t> DrainBlocks(const EventStream<Accepted>& s) {
    std::vector<uint64_t> out;
    while (auto ev = Next(s)) out.push_back(ev->Raw.blockNumber);
    return out;
  }
  static bool Closed(const EventStream<Accepted>& s) { return s.events.Closed(); }

  std::shared_ptr<FakeLogChain> chain = std::make_shared<FakeLogChain>();
  std::shared_ptr<const consensusmain::ConsensusMainFilterer> main;
  testsupport::CaptureLogger log;
  TxID tx = TxNumber(7);
  SubscriberSettings settings{.keepAlivePeriod = 1h, .resubscribePause = 1ms, .windowPause = 1ms};
};

// What one cycle does, by start and end against the head (50).
TEST_F(SubscriberTest, CycleByStartAndEnd) {
  struct Row {
    std::string name;
    std::optional<uint64_t> start, end;
    bool live;
    std::vector<Window> windows;
    std::vector<uint64_t> replayed;  // blocks delivered before any live event
  };
  const std::vector<Row> rows = {
      {"neither", std::nullopt, std::nullopt, true, {}, {}},
      {"start only", 5, std::nullopt, true, {{5, 50}}, {10, 40}},
      {"end above head", std::nullopt, 100, true, {}, {}},
      {"start, end above head", 5, 100, true, {{5, 50}}, {10, 40}},
      {"end at or below head", std::nullopt, 30, false, {}, {}},
      {"start, end at or below head", 5, 30, false, {{5, 30}}, {10}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    chain = std::make_shared<FakeLogChain>();
    SetUp();
    chain->Accepted(10, H(tx));
    chain->Accepted(40, H(tx));
    chain->SetHead(50);
    auto sub = Sub(row.start, row.end);
    auto s = sub->Subscribe(rt::Context::Background());
    ASSERT_TRUE(s.has_value());
    std::vector<uint64_t> got;
    for (size_t i = 0; i < row.replayed.size(); ++i) {
      auto ev = Next(*s);
      ASSERT_NE(ev, nullptr);
      got.push_back(ev->Raw.blockNumber);
    }
    EXPECT_EQ(got, row.replayed);
    if (row.live) {
      ASSERT_TRUE(chain->Await([&] { return chain->LiveOpen() == 1; }));
      chain->Accepted(60, H(tx));
      auto ev = Next(*s);
      ASSERT_NE(ev, nullptr);
      EXPECT_EQ(ev->Raw.blockNumber, 60u);
      EXPECT_FALSE(s->eof.Closed());
      sub->Unsubscribe();
      EXPECT_EQ(Next(*s), nullptr);
    } else {
      EXPECT_EQ(DrainBlocks(*s), std::vector<uint64_t>{});
      EXPECT_TRUE(s->eof.Closed());
      EXPECT_EQ(chain->Subscriptions(), 0u);
      sub->Unsubscribe();
    }
    EXPECT_EQ(Windows(chain->Queries()), row.windows);
    EXPECT_TRUE(s->eof.Closed());
    EXPECT_EQ(chain->LiveOpen(), 0u);
  }
}

TEST_F(SubscriberTest, HeadReadFailureFailsSubscribeAndUnsubscribeStillReturns) {
  chain->ScriptHeads({rt::Error(rt::New("boom"))});
  auto sub = Sub(5, std::nullopt);
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "subscribe to rollup events: get current block number: boom");
  sub->Unsubscribe();
  sub->Unsubscribe();
  EXPECT_EQ(chain->Subscriptions(), 0u);
}

// Windows of 1,000 blocks up to the target; a start above it queries nothing.
TEST_F(SubscriberTest, ReplayWindows) {
  struct Row {
    uint64_t head;
    std::vector<Window> windows;
  };
  const uint64_t start = 1000;
  const std::vector<Row> rows = {
      {start + 999, {{1000, 1999}}},
      {start + 1000, {{1000, 1999}, {2000, 2000}}},
      {start, {{1000, 1000}}},
      {start - 1, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.head);
    chain = std::make_shared<FakeLogChain>();
    SetUp();
    chain->SetHead(row.head);
    auto sub = Sub(start, row.head);
    auto s = sub->Subscribe(rt::Context::Background());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(DrainBlocks(*s), std::vector<uint64_t>{});
    EXPECT_TRUE(s->eof.Closed());
    EXPECT_EQ(Windows(chain->Queries()), row.windows);
    sub->Unsubscribe();
  }
}

// An empty one-block window of a bounded subscriber without a live stream whose bloom names
// the contract gets one more query, 500 ms later; no other window does.
TEST_F(SubscriberTest, BloomGuidedSecondQuery) {
  struct Row {
    std::string name;
    uint64_t start, end;
    std::optional<eth::Address> bloomOnly;
    bool withEvent;
    size_t queries;
    size_t headerReads;
  };
  const auto other = eth::Address::FromBytes(std::vector<uint8_t>(20, 0x33));
  const std::vector<Row> rows = {
      {"bloom names the contract", 100, 100, MainAt(), false, 2, 1},
      {"zero bloom", 100, 100, std::nullopt, false, 1, 1},
      {"bloom of another contract", 100, 100, other, false, 1, 1},
      {"live stream", 100, 200, MainAt(), false, 1, 0},
      {"window of two blocks", 99, 100, MainAt(), false, 1, 0},
      {"window with its event", 100, 100, MainAt(), true, 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    chain = std::make_shared<FakeLogChain>();
    SetUp();
    log.Clear();
    auto clock = std::make_shared<rt::FakeClock>();
    settings.clock = clock;
    if (row.withEvent) chain->Accepted(100, H(tx));
    if (row.bloomOnly) chain->BloomOnly(100, *row.bloomOnly);
    chain->SetHead(100);
    auto sub = Sub(row.start, row.end);
    auto s = sub->Subscribe(rt::Context::Background());
    ASSERT_TRUE(s.has_value());
    if (row.queries == 2) {
      ASSERT_TRUE(clock->AwaitWaiters(1));
      EXPECT_EQ(chain->Queries().size(), 1u);
      EXPECT_EQ(log.Count("Bloom filter indicates events should exist but filter returned empty, retrying"), 1u);
      clock->Advance(499ms);
      EXPECT_EQ(chain->Queries().size(), 1u);
      clock->Advance(1ms);
    }
    if (row.end > 100) {
      ASSERT_TRUE(chain->Await([&] { return chain->LiveOpen() == 1 && !chain->Queries().empty(); }));
      sub->Unsubscribe();
    }
    DrainBlocks(*s);
    sub->Unsubscribe();
    EXPECT_EQ(chain->Queries().size(), row.queries);
    EXPECT_EQ(chain->HeaderReads().size(), row.headerReads);
  }
}

// A log both replayed and seen live (the blocks between the two head reads) reaches the
// consumer once.
TEST_F(SubscriberTest, OverlapOfReplayAndLiveIsDeliveredOnce) {
  chain->Accepted(10, H(tx));
  chain->SetHead(50);
  chain->onHeadRead = [&](int n) {
    if (n == 2) chain->Accepted(52, H(tx));  // between the two head reads, with the live watch open
  };
  auto sub = Sub(5, std::nullopt);
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(Next(*s)->Raw.blockNumber, 10u);
  ASSERT_EQ(Next(*s)->Raw.blockNumber, 52u);
  ASSERT_TRUE(log.Await("Skipping duplicate event at overlap boundary", 10000ms));
  chain->Accepted(53, H(tx));
  EXPECT_EQ(Next(*s)->Raw.blockNumber, 53u);
  EXPECT_EQ(Windows(chain->Queries()), (std::vector<Window>{{5, 52}}));
  sub->Unsubscribe();
}

// A subscriber over scripted replay windows (no chain), for the bookkeeping of seen keys, and
// live watches that the test drives.
struct Scripted {
  std::vector<bind::RawLog> logs;
  // By cycle: queued on the live watch's sink as it opens (before the relay starts).
  std::vector<std::vector<bind::RawLog>> live;
  std::optional<uint64_t> start = 0, end = 300;
  SubscriberSettings settings{.keepAlivePeriod = 1h, .queue = 5000, .resubscribePause = 1ms};
  // Each live watch opened, in order: its sink and its subscription.
  struct Opened {
    rt::Chan<Accepted> sink;
    std::shared_ptr<testing::FakeLogSub> sub;
  };
  struct Watches {
    std::mutex mu;
    std::vector<Opened> opened;
  };
  std::shared_ptr<Watches> watches = std::make_shared<Watches>();

  std::shared_ptr<RollupSubscriber<Accepted>> Make(const testsupport::CaptureLogger& log,
                                                   std::shared_ptr<SubscriberClient> client) {
    auto events = logs;
    FilterHistoricalFunc<Accepted> filter = [events](const rt::Context&, uint64_t, std::optional<uint64_t>) {
      struct It final : EventIterator<Accepted> {
        std::vector<bind::RawLog> logs;
        size_t i = 0;
        EventPtr<Accepted> cur;
        rt::Error Close() override { return {}; }
        rt::Error Error() const override { return {}; }
        EventPtr<Accepted> Event() const override { return cur; }
        bool Next() override {
          if (i >= logs.size()) return false;
          auto a = std::make_shared<Accepted>();
          a->Raw = logs[i++];
          cur = a;
          return true;
        }
      };
      auto it = std::make_unique<It>();
      it->logs = events;
      return rt::Result<std::unique_ptr<EventIterator<Accepted>>>(std::move(it));
    };
    WatchFunc<Accepted> watch = [liveLogs = live, w = watches](const rt::Context&, std::optional<uint64_t>,
                                                               rt::Chan<Accepted> sink) {
      auto sub = std::make_shared<testing::FakeLogSub>();
      std::lock_guard lock(w->mu);
      if (w->opened.size() < liveLogs.size()) {
        for (const auto& l : liveLogs[w->opened.size()]) {
          Accepted a;
          a.Raw = l;
          sink.TrySend(a);
        }
      }
      w->opened.push_back({sink, sub});
      return rt::Result<std::shared_ptr<bind::Subscription>>(std::shared_ptr<bind::Subscription>(sub));
    };
    return NewRollupSubscriber<Accepted>(filter, watch, log.CtxLogger(), std::move(client), {MainAt()}, start, end,
                                         settings);
  }
  size_t OpenedCount() const {
    std::lock_guard lock(watches->mu);
    return watches->opened.size();
  }
  Opened Watch(size_t i) const {
    std::lock_guard lock(watches->mu);
    return watches->opened.at(i);
  }
  static bind::RawLog Log(uint64_t block, uint32_t index) {
    bind::RawLog l;
    l.blockNumber = block;
    l.index = index;
    return l;
  }
  void Add(uint64_t block, uint32_t index) { logs.push_back(Log(block, index)); }
};

// End 100: the first block at or past it is delivered whole, nothing after it, whether it came
// by the replay or live, and though the live watch repeats what the replay delivered.
TEST_F(SubscriberTest, EndBlockDeliversTheFirstBlockPastItWhole) {
  using L = std::vector<bind::RawLog>;
  struct Row {
    std::string name;
    std::optional<uint64_t> start;
    std::vector<rt::Result<uint64_t>> heads;  // the head reads before and after the watch opens
    L replayed, live;
    std::vector<uint64_t> delivered;
  };
  const auto log0 = [](uint64_t block) { return Scripted::Log(block, 0); };
  const std::vector<Row> rows = {
      {"live only, past the end", std::nullopt, {98, 98},
       {}, {log0(99), log0(102), Scripted::Log(102, 1), log0(103)}, {99, 102, 102}},
      {"end block replayed, a later block live", 95, {98, 100},
       {log0(99), log0(100)}, {log0(101)}, {99, 100}},
      {"end block replayed, the rest of it live", 95, {98, 100},
       {log0(100)}, {log0(100), Scripted::Log(100, 1), log0(101)}, {100, 100}},
      {"block past the end replayed, a later block live", 95, {98, 102},
       {log0(99), log0(102), log0(103)}, {log0(104)}, {99, 102}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log.Clear();
    chain->ScriptHeads(row.heads);
    Scripted script;
    script.start = row.start;
    script.end = 100;
    script.logs = row.replayed;
    script.live = {row.live};
    auto sub = script.Make(log, chain);
    auto s = sub->Subscribe(rt::Context::Background());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(DrainBlocks(*s), row.delivered);
    EXPECT_TRUE(s->eof.Closed());
    size_t atEnd = 0;
    for (uint64_t b : row.delivered) atEnd += b >= 100 ? 1 : 0;
    EXPECT_EQ(log.Count("Reached end block"), atEnd);
    sub->Unsubscribe();
  }
}

// The end block delivered, then the live subscription fails: the next cycle, whose head read
// is still below the end, delivers nothing after the end block.
TEST_F(SubscriberTest, EndBlockHoldsAcrossARestart) {
  Scripted script;
  script.start.reset();
  script.end = 100;
  script.settings.queue = 1;                         // the forwarder waits on the consumer
  script.live = {{}, {Scripted::Log(101, 0)}};       // the second watch opens with block 101
  chain->ScriptHeads({98, 98, 99, 99});              // both cycles read a head below the end
  auto sub = script.Make(log, chain);
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(script.OpenedCount(), 1u);
  const auto first = script.Watch(0);
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 10s);
  for (auto [block, index] : std::vector<std::pair<uint64_t, uint32_t>>{{99, 0}, {100, 0}, {100, 1}, {100, 2}}) {
    Accepted a;
    a.Raw = Scripted::Log(block, index);
    ASSERT_FALSE(first.sink.Send(ctx, a));
  }
  // 99 fills the consumer's queue. The relay takes 100/2 off the sink only after handing on
  // 100/1, for which the forwarder must have taken 100/0: it now waits to deliver 100/0.
  ASSERT_TRUE(chain->Await([&] { return first.sink.Len() == 0; }));
  first.sub->Fail(rt::New("connection lost"));
  EXPECT_EQ(Next(*s)->Raw.blockNumber, 99u);
  EXPECT_EQ(Next(*s)->Raw.blockNumber, 100u);  // the end block; then the failure restarts the cycle
  ASSERT_TRUE(chain->Await([&] { return script.OpenedCount() == 2; }));
  EXPECT_EQ(DrainBlocks(*s), std::vector<uint64_t>{});
  EXPECT_TRUE(s->eof.Closed());
  EXPECT_EQ(log.Count("Error forwarding stream live events"), 1u);
  EXPECT_EQ(log.Find("Resubscribing to watch subscription")[0].Get("startBlock"), "100");
  sub->Unsubscribe();
}

// Blocks past the end that came between the first head read and the opening of the live watch
// are replayed: the first of them is delivered whole, not the first block the watch sees.
TEST_F(SubscriberTest, BlocksPastTheEndBeforeTheLiveWatchAreReplayed) {
  chain->Accepted(105, H(tx));
  chain->Accepted(111, H(tx));
  chain->Accepted(111, H(tx));
  chain->Accepted(112, H(tx));
  chain->ScriptHeads({108});  // the head read before the watch opens, older than the logs
  auto sub = Sub(100, 110);
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value());
  chain->Accepted(113, H(tx));  // on the live watch
  EXPECT_EQ(DrainBlocks(*s), (std::vector<uint64_t>{105, 111, 111}));
  EXPECT_TRUE(s->eof.Closed());
  EXPECT_EQ(Windows(chain->Queries()), (std::vector<Window>{{100, 112}}));
  sub->Unsubscribe();
}

// The 1,000th key at block 250 drops the keys below block 150; at block 99 nothing is dropped.
TEST_F(SubscriberTest, SeenKeysArePrunedBehindTheLatestBlock) {
  struct Row {
    std::string name;
    uint64_t old, keep, last;
    bool oldAgainDelivered;
  };
  for (const Row& row : std::vector<Row>{{"at block 250", 140, 150, 250, true}, {"at block 99", 10, 20, 99, false}}) {
    SCOPED_TRACE(row.name);
    log.Clear();
    chain->SetHead(300);
    Scripted script;
    for (uint32_t i = 0; i < 998; ++i) script.Add(row.old, i);
    script.Add(row.keep, 0);
    script.Add(row.last, 0);  // the 1,000th key
    script.Add(row.old, 0);   // again
    script.Add(row.keep, 0);  // again
    auto sub = script.Make(log, chain);
    auto s = sub->Subscribe(rt::Context::Background());
    ASSERT_TRUE(s.has_value());
    size_t delivered = DrainBlocks(*s).size();
    EXPECT_EQ(delivered, row.oldAgainDelivered ? 1001u : 1000u);
    EXPECT_EQ(log.Count("Skipping duplicate event at overlap boundary"), row.oldAgainDelivered ? 1u : 2u);
    sub->Unsubscribe();
  }
}

// The consumer stops reading with its channel full: Unsubscribe still returns, every task ends.
TEST_F(SubscriberTest, UnsubscribeReleasesAStalledDelivery) {
  settings.queue = 2;
  chain->SetHead(10);
  auto sub = Sub(std::nullopt, std::nullopt);
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(chain->Await([&] { return chain->LiveOpen() == 1; }));
  for (uint64_t b = 11; b < 15; ++b) chain->Accepted(b, H(tx));
  ASSERT_TRUE(chain->Await([&] { return s->events.Len() == 2; }));
  sub->Unsubscribe();
  EXPECT_TRUE(Closed(*s));
  EXPECT_EQ(chain->LiveOpen(), 0u);
}

// Unsubscribe ends the cycle before the context: a query it cuts short, and the forwarding
// it stops, are no errors.
TEST_F(SubscriberTest, UnsubscribeDuringAQueryLogsNoError) {
  chain->Accepted(10, H(tx));
  chain->SetHead(5000);
  Signal querying;
  chain->beforeFilter = [&](const rt::Context& ctx, const bind::FilterQuery& q) -> rt::Error {
    if (q.fromBlock.value_or(0) < 1000) return {};
    querying.Close();
    ctx.WaitDone();
    return ctx.Err();
  };
  auto sub = Sub(5, std::nullopt);
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value());
  auto ev = Next(*s);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Raw.blockNumber, 10u);
  querying.Wait();
  sub->Unsubscribe();
  EXPECT_TRUE(Closed(*s));
  EXPECT_EQ(testing::ErrorMessages(log), std::vector<std::string>{});
}

// A live subscription that fails starts a new cycle at once, replaying from the block of the
// last event delivered; nothing is lost or doubled.
TEST_F(SubscriberTest, LiveSubscriptionErrorRestartsFromTheLastDeliveredBlock) {
  chain->SetHead(10);
  auto sub = Sub(std::nullopt, std::nullopt);
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(chain->Await([&] { return chain->LiveOpen() == 1; }));
  chain->Accepted(11, H(tx));
  chain->Accepted(12, H(tx));
  ASSERT_EQ(Next(*s)->Raw.blockNumber, 11u);
  ASSERT_EQ(Next(*s)->Raw.blockNumber, 12u);
  chain->FailLive(rt::New("connection lost"));
  ASSERT_TRUE(chain->Await([&] { return chain->Subscriptions() == 2 && chain->LiveOpen() == 1; }));
  chain->Accepted(13, H(tx));
  EXPECT_EQ(Next(*s)->Raw.blockNumber, 13u);
  EXPECT_EQ(log.Count("Error forwarding stream live events"), 1u);
  EXPECT_EQ(log.Count("Resubscribing to watch subscription"), 1u);
  EXPECT_EQ(log.Find("Resubscribing to watch subscription")[0].Get("startBlock"), "12");
  ASSERT_EQ(chain->Queries().size(), 1u);
  EXPECT_EQ(chain->Queries()[0].fromBlock, 12u);  // the block of the last event delivered
  EXPECT_FALSE(Closed(*s));
  sub->Unsubscribe();
  EXPECT_TRUE(Closed(*s));
}

// A resubscription whose live watch cannot open is tried again until it opens.
TEST_F(SubscriberTest, ResubscriptionRetriesAWatchThatFailsToOpen) {
  chain->SetHead(10);
  auto sub = Sub(std::nullopt, std::nullopt);
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(chain->Await([&] { return chain->LiveOpen() == 1; }));
  std::atomic<int> refusals{2};
  chain->failSubscribe = [&]() -> rt::Error {
    if (refusals.fetch_sub(1) > 0) return rt::New("refused");
    return {};
  };
  chain->FailLive(rt::New("connection lost"));
  ASSERT_TRUE(chain->Await([&] { return chain->LiveOpen() == 1 && refusals.load() < 0; }));
  chain->Accepted(11, H(tx));
  EXPECT_EQ(Next(*s)->Raw.blockNumber, 11u);
  EXPECT_GE(log.Count("Error starting watch subscription"), 2u);
  sub->Unsubscribe();
}

// A watch failing at the first Subscribe: logged; the stream ends after its replay.
TEST_F(SubscriberTest, WatchFailingAtFirstSubscribeEndsAfterTheReplay) {
  chain->Accepted(10, H(tx));
  chain->SetHead(50);
  chain->failSubscribe = [] { return rt::New("refused"); };
  auto sub = Sub(5, std::nullopt);
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(DrainBlocks(*s), std::vector<uint64_t>{10});
  EXPECT_FALSE(s->eof.Closed());
  EXPECT_EQ(log.Count("Error starting watch subscription"), 1u);
  sub->Unsubscribe();
}

// A window whose query keeps failing is tried three times, then the stream ends without eof.
TEST_F(SubscriberTest, FailingWindowEndsTheStreamWithoutEof) {
  chain->SetHead(50);
  chain->failFilter = [](const bind::FilterQuery&) { return rt::New("logs unavailable"); };
  auto sub = Sub(5, 50);
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(DrainBlocks(*s), std::vector<uint64_t>{});
  EXPECT_FALSE(s->eof.Closed());
  EXPECT_EQ(chain->Queries().size(), 3u);
  EXPECT_EQ(log.Count("Error getting historical events"), 3u);
  EXPECT_EQ(log.Count("Error forwarding historical events"), 1u);
  EXPECT_THAT(sub->Failure().Message(), HasSubstr("logs unavailable"));
  sub->Unsubscribe();
}

// A subscription silent for a whole period while the chain answers is replaced and replayed
// from its live start; while the chain does not answer it stays, checked every period.
TEST_F(SubscriberTest, SilentSubscriptionIsReplacedOnlyWhileTheChainAnswers) {
  auto clock = std::make_shared<rt::FakeClock>();
  settings.clock = clock;
  settings.keepAlivePeriod = 200ms;
  chain->SetHead(10);
  std::atomic<bool> answering{false};
  chain->checkConnection = [&]() -> rt::Error { return answering ? rt::Error{} : rt::New("no answer"); };
  auto sub = Sub(std::nullopt, std::nullopt);
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value());
  for (size_t period = 1; period <= 2; ++period) {
    ASSERT_TRUE(clock->AwaitWaiters(1));
    clock->Advance(200ms);
    ASSERT_TRUE(chain->Await([&] { return log.Count("Error checking zksync connection") == period; }));
  }
  EXPECT_EQ(chain->Subscriptions(), 1u);
  answering = true;
  ASSERT_TRUE(clock->AwaitWaiters(1));
  clock->Advance(200ms);
  ASSERT_TRUE(chain->Await([&] { return chain->Subscriptions() == 2 && chain->LiveOpen() == 1; }));
  EXPECT_EQ(log.Find("Resubscribing to watch subscription")[0].Get("startBlock"), "10");
  ASSERT_TRUE(chain->Await([&] { return !chain->Queries().empty(); }));
  EXPECT_EQ(Windows(chain->Queries()), (std::vector<Window>{{10, 10}}));
  chain->Accepted(11, H(tx));
  EXPECT_EQ(Next(*s)->Raw.blockNumber, 11u);
  sub->Unsubscribe();
}

// Ident names the record with its binding package.
TEST(SubscriberIdent, NamesTheRecordWithItsPackage) {
  EXPECT_EQ(RollupSubscriber<consensusmain::ConsensusMainNewTransaction>::Ident(),
            "consensusmain.ConsensusMainNewTransaction");
  EXPECT_EQ(RollupSubscriber<itarnwellstaking::ITarnwellStakingEpochAdvance>::Ident(),
            "itarnwellstaking.ITarnwellStakingEpochAdvance");
}

}  // namespace
}  // namespace tw::contracts
