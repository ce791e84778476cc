// The event router on a fake chain: block events from the start block, chunks, reorg skips,
// the until block, failing queries, the kick-off, foreign messages and a slow watcher.

// g++ 12 warns, wrongly, that the optional moved out of a channel's offer may be used
// uninitialized when the channel code is inlined into these tests.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/eventrouter/harness_test.hpp"
#include "internal/platform/logging/memory_writer.hpp"
#include "internal/platform/logging/node_logger.hpp"

namespace tw::eventrouter {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;

// The router wraps this error in its own messages; the tests look for it with rt::Is, which sees
// through the wrapping.
inline const rt::Sentinel ErrChainDown{"chain down"};

// A recorded log of this consensus-main event, moved to block n as log i with txId id.
ethrpc::Log RecordedAt(std::string_view event, uint64_t n, uint64_t i, uint64_t id) {
  // Takes the first recorded log of the event and changes only its place and transaction id, so
  // the router decodes real topics and data. With no such log the test fails, yet continues with
  // an empty one.
  const auto& rec = testing::LoadRouterLogs();
  for (const auto& l : rec.logs) {
    if (l.contract == "ConsensusMain" && l.event == event) {
      auto log = l.log;
      log.blockNumber = n;
      log.index = i;
      // The id is stored in the hash's last two bytes, high byte first: 300 becomes 0x01 0x2c. Ids
      // above 65535 would lose their upper bits and collide.
      log.topics[1] = eth::Hash::FromBytes(eth::Bytes{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
      return log;
    }
  }
  ADD_FAILURE() << "no " << event << " recorded";
  return {};
}
ethrpc::Log AcceptedAt(uint64_t n, uint64_t i, uint64_t id) { return RecordedAt("TransactionAccepted", n, i, id); }

std::shared_ptr<const ConsensusContracts> Contracts() {
  auto c = testing::LoadRouterLogs().Contracts();
  EXPECT_TRUE(c);
  return *c;
}

// Empties the queue without waiting for more, so the router must have ended or its events must be
// queued already. Every message on the queue has to be a BlockEvent.
std::vector<uint64_t> Blocks(const pubsub::Queue& q) {
  std::vector<uint64_t> out;
  for (const auto& m : Drain(q)) out.push_back(m.As<BlockEvent>()->blockNumber);
  return out;
}

// Both ends are included: Range(13, 13) is one block, and a from above to gives an empty list.
std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t n = from; n <= to; ++n) out.push_back(n);
  return out;
}

// Waits until the router has handled head n (its processing block), then until the block
// events are queued.
void AwaitProcessing(RouterHarness& h, uint64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for exactly n, not for at least n: if the router moves on to a later head first, the
  // wait runs out. Offer one head and await it before the next.
  while (h.router->ProcessingBlockNumber() != n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(h.router->ProcessingBlockNumber(), n);
}

// The block numbers of the next n block events on q, as they come (at most 10 s).
std::vector<uint64_t> NextBlocks(const pubsub::Queue& q, size_t n) {
  std::vector<uint64_t> out;
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 10s);
  while (out.size() < n) {
    std::optional<pubsub::Message> m;
    // Select is false at the deadline, and m stays empty when the queue was closed. Either way the
    // list comes back short, and the caller's comparison shows what is missing.
    if (!rt::Select(ctx, rt::RecvCase(q, m)) || !m) break;
    out.push_back(m->As<BlockEvent>()->blockNumber);
  }
  return out;
}

// Waits until the router has written `count` lines with this message.
void AwaitCount(RouterHarness& h, std::string_view message, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The wait ends at count or more, but the assertion wants exactly count, so a surplus line fails
  // too.
  while (h.log.Count(message) < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(h.log.Count(message), count) << message;
}

// Walks one router through heads below the start block, above it and repeated, then ends it with
// an until block. Each wait lets the router finish a step before the next head, so the log counts
// are definite.
TEST(EventRouterTest, RoutesEveryBlockFromTheStartBlockOnceAndSkipsOldHeads) {
  auto chain = std::make_shared<testing::FakeChain>();
  chain->FillHeaders(1, 40);
  // The query returns block 12's logs in this order, which the block event keeps.
  chain->AddLog(AcceptedAt(12, 5, 1));
  chain->AddLog(AcceptedAt(12, 3, 2));
  RouterHarness h(chain, Contracts());
  auto q = h.broker->Subscribe(pubsub::kTopicBlockEvent, "test");
  EXPECT_FALSE(h.router->SetUntilBlock(0)) << "before the kick-off any number is accepted";
  EXPECT_FALSE(h.router->SetUntilBlock(1000));
  h.RunFrom(10);

  // A head below the start block is dropped before any work: the processing number is still 0
  // afterwards.
  h.Head(5);  // below the start block
  AwaitCount(h, "Skipping header, because it is before the start block", 1);
  auto skipped = h.log.Find("Skipping header, because it is before the start block");
  ASSERT_THAT(skipped, SizeIs(1));
  EXPECT_EQ(skipped[0].Get("number"), "5");
  EXPECT_EQ(skipped[0].Get("from"), "10");
  EXPECT_EQ(h.router->ProcessingBlockNumber(), 0u);

  // One head is enough for the whole range from the start block: blocks 10 to 15 are routed now.
  h.Head(15);
  AwaitProcessing(h, 15);
  // The latest routed block is 15, so 14 and the repeated 15 both count as not above it, which
  // makes two warnings.
  h.Head(14);  // not above the latest routed block
  h.Head(15);
  AwaitCount(h, "Skipping bigger block, probably a reorg happened", 2);
  EXPECT_EQ(h.router->ProcessingBlockNumber(), 15u);
  auto reorg = h.log.Find("Skipping bigger block, probably a reorg happened");
  ASSERT_THAT(reorg, SizeIs(2));
  EXPECT_EQ(reorg[0].Get("current"), "15");
  EXPECT_EQ(reorg[0].Get("new"), "14");
  EXPECT_EQ(reorg[0].level, logging::LogLevel::kWarn);
  EXPECT_TRUE(reorg[0].Has("header"));

  // The bound is strict: 15 is already routed and is refused, while 16 is the lowest number still
  // accepted.
  auto err = h.router->SetUntilBlock(15);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "block number must be greater than the latest block number: 15");
  ASSERT_FALSE(h.router->SetUntilBlock(16));
  // Three of the four calls were accepted, those with 0, 1000 and 16; the refused 15 writes no
  // such line.
  EXPECT_THAT(h.log.Find("Setting 'until block number'"), SizeIs(3));
  // Head 17 is past the until block 16, so the router routes block 16, leaves 17 out and ends.
  h.Head(17);
  EXPECT_FALSE(h.Wait());

  std::vector<uint64_t> blocks;
  std::vector<uint32_t> block12;
  for (const auto& m : Drain(q)) {
    const auto* e = m.As<BlockEvent>();
    blocks.push_back(e->blockNumber);
    if (e->blockNumber == 12) {
      for (const auto& l : e->logs) block12.push_back(l.index);
    } else {
      // A block without logs still gets its block event, with an empty list.
      EXPECT_THAT(e->logs, IsEmpty());
    }
  }
  EXPECT_EQ(blocks, Range(10, 16));
  // The logs keep the query's order and are not sorted by index.
  EXPECT_THAT(block12, ElementsAre(5, 3));
  auto fetched = h.log.Find("Fetched logs");
  // One fetch for 10 to 15 and one for 16. The heads 5, 14 and the second 15 caused none.
  ASSERT_THAT(fetched, SizeIs(2));
  EXPECT_EQ(fetched[0].Get("fromBlock"), "10");
  EXPECT_EQ(fetched[0].Get("toBlock"), "15");
  EXPECT_EQ(fetched[0].Get("logs"), "2");
  EXPECT_THAT(h.log.Find("Starting event router"), ElementsAre(::testing::Truly([](const testsupport::LogLine& l) {
                return l.Get("from") == "10";
              })));
}

TEST(EventRouterTest, ARangeIsFetchedInChunksOfAtMost2001Blocks) {
  struct Case {
    uint64_t head;
    std::vector<std::pair<uint64_t, uint64_t>> queries;
  };
  // The cases sit at the edges of a chunk: 2001 blocks fit in one, block 2002 starts a second, and
  // 4003 blocks need a third that holds only the last block, since the second ends at 2002 + 2000
  // = 4002.
  const std::vector<Case> cases = {
      {2001, {{1, 2001}}},
      {2002, {{1, 2001}, {2002, 2002}}},
      {4003, {{1, 2001}, {2002, 4002}, {4003, 4003}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto chain = std::make_shared<testing::FakeChain>();
    chain->FillHeaders(1, c.head + 1);
    RouterHarness h(chain, Contracts());
    auto q = h.broker->Subscribe(pubsub::kTopicBlockEvent, "test");
    h.RunFrom(1);
    ASSERT_FALSE(h.router->SetUntilBlock(c.head));
    // The test drains the block events as they come; the queue holds 2000.
    std::vector<uint64_t> blocks;
    // One above the until block, so this single head both routes the whole range and ends the
    // router.
    h.Head(c.head + 1);
    while (blocks.size() < c.head) {
      auto m = q.Recv(rt::Context::Background());
      ASSERT_TRUE(m);
      blocks.push_back(m->As<BlockEvent>()->blockNumber);
    }
    EXPECT_FALSE(h.Wait());
    EXPECT_EQ(chain->Queries(), c.queries);
    EXPECT_EQ(blocks, Range(1, c.head));
  }
}

TEST(EventRouterTest, TheUntilBlockEndsTheRouterAfterRoutingUpToIt) {
  struct Case {
    std::string name;
    std::vector<uint64_t> heads;  // the last one ends the router
    uint64_t until;
    uint64_t lastRouted;
  };
  const std::vector<Case> cases = {
      {"a head at U is routed, the first above U ends the router unrouted", {20, 21}, 20, 20},
      {"heads jumping from below U to above U route up to U", {15, 25}, 20, 20},
      {"a jump from the start block past U", {25}, 20, 20},
      {"U already routed", {20, 25}, 20, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = std::make_shared<testing::FakeChain>();
    chain->FillHeaders(1, 30);
    // One log on each side of the until block 20: the one in block 18 must reach the watcher, the
    // one in 21 must not.
    chain->AddLog(AcceptedAt(18, 0, 1));
    chain->AddLog(AcceptedAt(21, 0, 2));
    RouterHarness h(chain, Contracts());
    auto q = h.broker->Subscribe(pubsub::kTopicBlockEvent, "test");
    auto accepted = h.broker->Subscribe(pubsub::kTopicTxAccepted, "test");
    h.RunFrom(10);
    ASSERT_FALSE(h.router->SetUntilBlock(c.until));
    // Each head but the last is awaited, so the router meets them one by one. With a single head
    // the loop does not run. The last head is left to Wait(), because it ends the router.
    for (size_t i = 0; i + 1 < c.heads.size(); ++i) {
      h.Head(c.heads[i]);
      AwaitProcessing(h, c.heads[i]);
    }
    h.Head(c.heads.back());
    EXPECT_FALSE(h.Wait());
    EXPECT_EQ(Blocks(q), Range(10, c.lastRouted));
    auto reached = h.log.Find("Reached 'until block number', stopping event router");
    ASSERT_THAT(reached, SizeIs(1));
    EXPECT_EQ(reached[0].Get("number"), std::to_string(c.until));
    EXPECT_EQ(reached[0].level, logging::LogLevel::kInfo);
    // The watchers still get the kinds of the last blocks before the router's end.
    auto events = Drain(accepted);
    ASSERT_THAT(events, SizeIs(1));
    EXPECT_EQ(events[0].As<consensusmain::ConsensusMainTransactionAccepted>()->Raw.blockNumber, 18u);
    std::optional<std::monostate> closed;
    // TrySelect does not wait, so the channel must be ready by the time the router has returned.
    EXPECT_TRUE(rt::TrySelect(rt::RecvCase(h.router->FinishedChannel(), closed))) << "finished";
  }
}

TEST(EventRouterTest, AFailingLogQueryEndsTheRouterAndKeepsWhatWasPublished) {
  auto chain = std::make_shared<testing::FakeChain>();
  chain->FillHeaders(1, 40);
  // Chunks of 10 blocks: the first is published, the second fails throughout.
  chain->OnFilterLogs([](const ethrpc::FilterQuery& q) -> rt::Error {
    // Each query that starts at block 11 or later fails, including a repeated one, so a retry
    // cannot help.
    return q.fromBlock && *q.fromBlock >= 11 ? rt::Error(ErrChainDown) : rt::Error{};
  });
  // The setting is added to a chunk's first block, so 9 gives the chunks 1 to 10, 11 to 20 and 21
  // to 30.
  RouterHarness h(chain, Contracts(), nullptr, {.chunkBlocks = 9});
  auto q = h.broker->Subscribe(pubsub::kTopicBlockEvent, "test");
  h.RunFrom(1);
  h.Head(30);
  auto err = h.Wait();
  ASSERT_TRUE(rt::Is(err, ErrChainDown)) << err.Message();
  // Each layer puts its own text in front, and the cause still answers to rt::Is above.
  EXPECT_EQ(err.Message(), "failed to handle header: failed to filter logs: chain down");
  EXPECT_EQ(Blocks(q), Range(1, 10));
  // The range 21 to 30 is not asked for: once a chunk has failed twice, the router gives up on the
  // rest of the head.
  EXPECT_EQ(chain->Queries(), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 10}, {11, 20}, {11, 20}}))
      << "two attempts of the failing chunk";
  auto filter = h.log.Find("Failed to filter logs");
  // One line for the chunk, not one for each attempt.
  ASSERT_THAT(filter, SizeIs(1));
  EXPECT_EQ(filter[0].level, logging::LogLevel::kError);
  EXPECT_EQ(filter[0].Get("fromBlock"), "11");
  EXPECT_EQ(filter[0].Get("toBlock"), "20");
  auto handle = h.log.Find("Failed to handle header");
  ASSERT_THAT(handle, SizeIs(1));
  EXPECT_EQ(handle[0].Get("number"), "30");
  // The latest routed block is the first chunk's end: the unpublished blocks stay to route.
  auto until = h.router->SetUntilBlock(10);
  EXPECT_EQ(until.Message(), "block number must be greater than the latest block number: 10");
  EXPECT_FALSE(h.router->SetUntilBlock(11));
}

TEST(EventRouterTest, AChunkThatFailsOnceIsFetchedAgainAloneAndEveryBlockIsRoutedOnce) {
  auto chain = std::make_shared<testing::FakeChain>();
  chain->FillHeaders(1, 40);
  auto failures = std::make_shared<std::atomic<int>>(1);
  chain->OnFilterLogs([failures](const ethrpc::FilterQuery& q) -> rt::Error {
    // fetch_sub returns the old value: the first query from block 11 sees 1 and fails, the
    // repeated one sees 0 and passes. Queries that start elsewhere leave the counter alone,
    // because the conditions before it are already false.
    if (q.fromBlock && *q.fromBlock == 11 && failures->fetch_sub(1) > 0) return ErrChainDown;
    return {};
  });
  RouterHarness h(chain, Contracts(), nullptr, {.chunkBlocks = 9});
  auto q = h.broker->Subscribe(pubsub::kTopicBlockEvent, "test");
  h.RunFrom(1);
  ASSERT_FALSE(h.router->SetUntilBlock(30));
  h.Head(31);
  EXPECT_FALSE(h.Wait());
  EXPECT_EQ(Blocks(q), Range(1, 30));
  // Only 11 to 20 appears twice. The first chunk is not fetched again, which would have routed its
  // blocks a second time.
  EXPECT_EQ(chain->Queries(), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 10}, {11, 20}, {11, 20}, {21, 30}}));
}

TEST(EventRouterTest, AFailureDuringASignalShutdownEndsGracefullyWithoutALine) {
  auto chain = std::make_shared<testing::FakeChain>();
  chain->FillHeaders(1, 40);
  RouterHarness h(chain, Contracts());
  rt::CancelCauseFunc cancel;
  auto [ctx, c] = rt::WithCancelCause(rt::Context::Background());
  // A plain variable for the lambda below to capture by value, in place of the structured binding.
  cancel = c;
  // The query fails as the shutdown signal arrives.
  chain->OnFilterLogs([cancel](const ethrpc::FilterQuery&) -> rt::Error {
    // Cancels before returning the error, so the context is already done when the router looks at
    // the failure. Without this the error would be logged and returned as in the failing query
    // test above.
    cancel(threads::ErrSignalShutdown);
    return ErrChainDown;
  });
  // The router runs under this test's own context, so the kick-off and the wait for its head
  // subscription are done by hand. A head offered before the subscription would reach nobody.
  h.Run(ctx);
  auto [kctx, kcancel] = rt::WithTimeout(rt::Context::Background(), 10s);
  ASSERT_FALSE(h.router->KickOff(kctx, 1));
  h.AwaitSubscribed();
  h.Head(5);
  auto err = h.Wait();
  // The cancellation is returned in place of the query's error.
  EXPECT_TRUE(rt::Is(err, rt::ErrCanceled)) << err.Message();
  EXPECT_THAT(h.log.Find("Failed to filter logs"), IsEmpty());
  EXPECT_THAT(h.log.Find("Failed to handle header"), IsEmpty());
  EXPECT_THAT(h.log.Find("Gracefully shutting down event router"), SizeIs(1));
}

// A chain that makes no block after the start: the start block's NewTransaction is routed
// without a new head, up to the head the node knew at the kick-off or, when it knew none as
// far, up to the head the router reads once a poll period passed without one.
TEST(EventRouterTest, AKickOffOnAQuietChainRoutesTheStartBlockWithoutANewHead) {
  struct Case {
    std::string name;
    uint64_t known;  // the node's head at the kick-off
    bool poll;       // a poll period passes
  };
  // A known head of 12 covers the start block 10 and is used at once. Neither 0 nor 9 reaches it,
  // so those two cases need the poll.
  const std::vector<Case> cases = {
      {"the known head", 12, false},
      {"no known head: the polled one", 0, true},
      {"a known head before the start block: the polled one", 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = std::make_shared<testing::FakeChain>();
    chain->FillHeaders(1, 12);
    chain->AddLog(RecordedAt("NewTransaction", 10, 0, 7));
    EventRouterSettings settings;
    settings.knownHead = [known = c.known] { return known; };
    RouterHarness h(chain, Contracts(), nullptr, settings);
    auto blocks = h.broker->Subscribe(pubsub::kTopicBlockEvent, "test");
    auto news = h.broker->Subscribe(pubsub::kTopicTxNewTransaction, "test");
    h.RunFrom(10);
    if (c.poll) {
      // The router must be waiting on the fake clock before the time moves; advanced earlier, the
      // period would pass before its wait began and the poll would not come.
      ASSERT_TRUE(h.clock->AwaitWaiters(1));
      EXPECT_EQ(h.router->ProcessingBlockNumber(), 0u) << "nothing routed before the poll";
      h.clock->Advance(settings.headPoll);
    }
    // No head has been offered so far, so these three blocks come from the known or the polled
    // head alone.
    EXPECT_EQ(NextBlocks(blocks, 3), Range(10, 12));
    std::optional<pubsub::Message> m;
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 10s);
    ASSERT_TRUE(rt::Select(ctx, rt::RecvCase(news, m))) << "no NewTransaction routed";
    const auto* ev = m->As<consensusmain::ConsensusMainNewTransaction>();
    ASSERT_NE(ev, nullptr) << m->TypeName();
    EXPECT_EQ(ev->Raw.blockNumber, 10u);
    // The subscription's head of a block routed already is no reorganisation.
    h.Head(12);
    // Block 13 can only be routed after head 12 was handled, so once its event arrives the two log
    // checks below need no wait of their own.
    h.Head(13);
    EXPECT_EQ(NextBlocks(blocks, 1), Range(13, 13));
    EXPECT_THAT(h.log.Find("Skipping bigger block, probably a reorg happened"), IsEmpty());
    EXPECT_THAT(h.log.Find("Skipping header, its blocks were routed already"), SizeIs(1));
  }
}

TEST(EventRouterTest, KickOffRules) {
  auto chain = std::make_shared<testing::FakeChain>();
  chain->FillHeaders(1, 40);
  {
    SCOPED_TRACE("the kick-off waits for Start; a caller's deadline ends the wait, and a later call hands over");
    RouterHarness h(chain, Contracts());
    auto [brief, cancel] = rt::WithTimeout(rt::Context::Background(), 20ms);
    // Nothing runs the router yet, so the call ends with the caller's deadline, and its start
    // block 3 is not kept.
    EXPECT_TRUE(rt::Is(h.router->KickOff(brief, 3), rt::ErrDeadlineExceeded));
    h.Run();
    auto [ctx, c2] = rt::WithTimeout(rt::Context::Background(), 10s);
    ASSERT_FALSE(h.router->KickOff(ctx, 7));
    // The second call returns no error; only the warning below tells that its block 9 was ignored.
    EXPECT_FALSE(h.router->KickOff(ctx, 9)) << "a second kick-off changes nothing";
    auto twice = h.log.Find("Event router was started twice");
    ASSERT_THAT(twice, SizeIs(1));
    EXPECT_EQ(twice[0].level, logging::LogLevel::kWarn);
    EXPECT_THAT(h.log.Find("Starting event router"), SizeIs(1));
    h.AwaitSubscribed();
    // Subscribing this late misses nothing, because no block is routed before the head below.
    auto q = h.broker->Subscribe(pubsub::kTopicBlockEvent, "test");
    ASSERT_FALSE(h.router->SetUntilBlock(8));
    h.Head(9);
    EXPECT_FALSE(h.Wait());
    // Starts at 7, neither at the 3 of the call that timed out nor at the 9 of the ignored one.
    EXPECT_EQ(Blocks(q), Range(7, 8));
  }
  {
    SCOPED_TRACE("a kick-off after the router ended");
    RouterHarness h(chain, Contracts());
    h.Run();
    EXPECT_TRUE(rt::Is(h.Stop(), rt::ErrCanceled));
    auto [ctx, c] = rt::WithTimeout(rt::Context::Background(), 10s);
    // The router has ended, so the call fails with ErrNotRunning and does not use up its ten
    // seconds.
    auto err = h.router->KickOff(ctx, 3);
    EXPECT_TRUE(rt::Is(err, ErrNotRunning)) << err.Message();
    EXPECT_EQ(err.Message(), "event router is not running");
  }
}

TEST(EventRouterTest, ForeignMessagesEndTheRouter) {
  auto chain = std::make_shared<testing::FakeChain>();
  chain->FillHeaders(1, 40);
  {
    RouterHarness h(chain, Contracts());
    h.RunFrom(1);
    // The router expects an ethrpc::Header on this topic; a payload of another type ends it
    // instead of being skipped.
    h.broker->Publish(pubsub::kTopicNewHeader, std::string("not a header"));
    auto err = h.Wait();
    EXPECT_TRUE(rt::Is(err, ErrCastHeader)) << err.Message();
    EXPECT_EQ(err.Message(), "failed to cast event to types.Header");
    EXPECT_THAT(h.log.Find("Failed to cast event to types.Header"), SizeIs(1));
  }
  {
    RouterHarness h(chain, Contracts());
    h.RunFrom(1);
    // The router also reads the block event topic that it publishes to, so a foreign payload there
    // ends it as well.
    h.broker->Publish(pubsub::kTopicBlockEvent, 42);
    auto err = h.Wait();
    ASSERT_NE(rt::As<InvalidEventTypeError>(err), nullptr) << err.Message();
    EXPECT_THAT(err.Message(), HasSubstr("invalid event type: "));
  }
}

// 3,000 logs of one kind over 5,000 blocks, to a watcher that takes 2 ms per event: the
// router waits for it instead of dropping, and every event arrives in order.
TEST(EventRouterTest, ASlowWatcherLosesNothing) {
  constexpr uint64_t kBlocks = 5000;
  constexpr uint64_t kLogs = 3000;
  auto chain = std::make_shared<testing::FakeChain>();
  chain->FillHeaders(1, kBlocks + 1);
  std::vector<uint64_t> wantIds;
  for (uint64_t i = 0; i < kLogs; ++i) {
    // Spreads the logs in rising block order: log 0 is in block 1, log 1 in block 2, log 2 in
    // block 4, and log 2999 in 1 + 4998 = 4999, still within the range. The rising order makes the
    // expected ids simply 0, 1, 2 and so on.
    const uint64_t block = 1 + (i * kBlocks) / kLogs;
    chain->AddLog(AcceptedAt(block, i, i));
    wantIds.push_back(i);
  }
  // This router gets its own logger, which keeps lines from info level up in memory, so the test
  // searches them in lines and not in h.log.
  auto lines = std::make_shared<logging::MemoryWriter>();
  auto logger = logging::NewNodeLogger(logging::LogLevel::kFatal, {});
  logger->SetFileOutput(lines, logging::LogLevel::kInfo);
  RouterHarness h(chain, Contracts(), logger);
  auto watcher = h.broker->Subscribe(pubsub::kTopicTxAccepted, "slow watcher");
  std::vector<uint64_t> got;
  auto group = threads::NewGroup(rt::Context::Background());
  // The watcher takes its events in a task of its own while the router publishes. Only this task
  // touches got until group.Wait() has joined it.
  group.Go([&](const rt::Context& ctx) -> rt::Error {
    while (got.size() < kLogs) {
      auto m = watcher.Recv(ctx);
      if (!m) return m.error();
      const auto& id = m->As<consensusmain::ConsensusMainTransactionAccepted>()->TxId.bytes;
      // Reads the id back from the last two bytes, the reverse of RecordedAt: 0x01 0x2c gives 256
      // + 44 = 300.
      got.push_back((uint64_t{id[30]} << 8) | id[31]);
      (void)ctx.Sleep(2ms);  // the watcher's own work
    }
    return {};
  });
  h.Run();
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 10s);
  ASSERT_FALSE(h.router->KickOff(ctx, 1));
  ASSERT_FALSE(h.router->SetUntilBlock(kBlocks));
  // The router subscribes to heads after taking the start block: offer the head until taken.
  while (lines->Matching("Reached 'until block number'").empty() && h.router->ProcessingBlockNumber() == 0) {
    h.Head(kBlocks + 1);
    std::this_thread::sleep_for(5ms);
  }
  // The watcher's task ends only with all its events or an error, so waiting for it first leaves
  // got complete for the comparison.
  EXPECT_FALSE(group.Wait());
  EXPECT_FALSE(h.Wait());
  // Compares the whole sequence, so a dropped, doubled or misplaced event would show.
  EXPECT_EQ(got, wantIds);
  EXPECT_THAT(lines->Matching("Subscriber channel full"), IsEmpty());
}

}  // namespace
}  // namespace tw::eventrouter
