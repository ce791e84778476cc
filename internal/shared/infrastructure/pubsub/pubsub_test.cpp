/*
 * Checks the broker through its queues and its log: tests subscribe, publish Header values, then
 * compare what the queues hold and which lines reached the in-memory log. Header numbers serve as
 * sequence numbers, so a lost or reordered message shows up when a drained queue is compared with
 * the expected list. Brokers made by the fixture share one log, so a test that builds a second
 * broker reads the lines of both. The earlier tests publish and drain on one thread without
 * blocking; the last four bring in contexts or further threads and check closing, waiting and
 * racing.
 */
#include "internal/shared/infrastructure/pubsub/pubsub.hpp"

#include <atomic>
#include <numeric>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/logging/memory_writer.hpp"
#include "internal/platform/logging/node_logger.hpp"

namespace tw::pubsub {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

struct Header {
  uint64_t number;
};

// Has a String method but no conversion to string_view, so passing it selects the template
// overloads of PubSub, which a Topic or a std::string bypasses.
struct NamedTopic {
  std::string String() const { return "new-header"; }
};

class BrokerTest : public ::testing::Test {
 protected:
  // The trace level lets tests match the broker's debug lines as well as its warnings.
  void SetUp() override { broker_ = Make(logging::LogLevel::kTrace); }

  // The short intervals make a Shutdown with remaining subscribers give up after about 100ms
  // instead of the default 5s. With the default background context nothing triggers a shutdown
  // from outside, so tests must call it themselves.
  std::shared_ptr<Broker> Make(logging::LogLevel level, const rt::Context& ctx = rt::Context::Background()) {
    auto logger = logging::NewNodeLogger(logging::LogLevel::kFatal, {});
    logger->SetFileOutput(log_, level);
    return NewBroker(ctx, logger, {.shutdownCheckInterval = 5ms, .shutdownTimeout = 100ms});
  }

  // Takes whatever is queued now and stops at the first empty read, so call it only after
  // publishing has finished. The cast result is dereferenced unchecked: the queue must hold
  // nothing but Header messages. Reading through a const reference still empties the queue,
  // because a Queue is a handle to shared state.
  static std::vector<uint64_t> Drain(const Queue& q) {
    std::vector<uint64_t> got;
    while (auto m = q.TryRecv()) got.push_back(m->As<Header>()->number);
    return got;
  }

  std::shared_ptr<logging::MemoryWriter> log_ = std::make_shared<logging::MemoryWriter>();
  std::shared_ptr<Broker> broker_;
};

TEST_F(BrokerTest, SubscribersReceiveTheSharedMessageInOrder) {
  auto a = broker_->Subscribe(kTopicNewHeader, "a");
  auto b = broker_->Subscribe("new-header", "b");
  // The three publishes name the same topic as a Topic, as a type with String, and as a
  // std::string; all must reach the same two queues.
  broker_->Publish(kTopicNewHeader, Header{1});
  broker_->Publish(NamedTopic{}, Header{2});
  broker_->Publish(std::string("new-header"), Header{3});

  auto first = a.TryRecv();
  auto second = b.TryRecv();
  ASSERT_TRUE(first && second);
  // Compares addresses, not contents: the value was copied once on publishing and both queues
  // refer to that copy.
  EXPECT_EQ(first->As<Header>(), second->As<Header>()) << "one value, shared";
  // Asking for a type other than the one stored gives null instead of a reinterpreted pointer.
  EXPECT_EQ(first->As<int>(), nullptr);
  EXPECT_THAT(Drain(a), ElementsAre(2, 3));
  EXPECT_THAT(Drain(b), ElementsAre(2, 3));
  EXPECT_THAT(log_->Matching("Subscribed to events."), ElementsAre(HasSubstr(R"("topic":"new-header")"),
                                                                   HasSubstr(R"("topic":"new-header")")));
  // One line per delivery: 3 messages times 2 subscribers gives 6.
  EXPECT_THAT(log_->Matching("Message published to subscriber channel"), SizeIs(6));
}

TEST_F(BrokerTest, MessagesBeforeSubscribingAreNotDelivered) {
  broker_->Publish(kTopicBlockEvent, Header{1});
  EXPECT_THAT(log_->Matching("No subscribers found for topic; message dropped"),
              ElementsAre(AllOf(HasSubstr(R"("level":"debug","topic":"block_event")"))));
  // The new queue starts empty, so the drain below yields 2 and not the earlier 1.
  auto q = broker_->Subscribe(kTopicBlockEvent, "late");
  broker_->Publish(kTopicBlockEvent, Header{2});
  EXPECT_THAT(Drain(q), ElementsAre(2));

  // Once every subscriber has left, the topic stays and publishing writes nothing.
  broker_->Unsubscribe(kTopicBlockEvent, q);
  // Clearing here leaves just the output of the next publish to be checked. Unlike the first
  // publish of this test, it finds a known topic with an empty subscriber list, which is not
  // reported.
  log_->Clear();
  broker_->Publish(kTopicBlockEvent, Header{3});
  EXPECT_THAT(log_->Lines(), IsEmpty());
}

TEST_F(BrokerTest, FullQueueDropsOnlyForThatSubscriber) {
  auto slow = broker_->Subscribe(kTopicTxAccepted, "slow");
  auto fast = broker_->Subscribe(kTopicTxAccepted, "fast");
  // Exactly 2000 messages fit, so both queues are full here without a drop. Draining only the fast
  // one sets up the difference that the next two publishes show.
  for (uint64_t i = 0; i < Broker::kQueueSize; ++i) broker_->Publish(kTopicTxAccepted, Header{i});
  EXPECT_EQ(Drain(fast).size(), Broker::kQueueSize);
  EXPECT_THAT(log_->Matching("dropped"), IsEmpty());

  // The slow queue still holds 2000 entries and refuses both messages, giving two warnings, while
  // the emptied fast queue accepts them.
  broker_->Publish(kTopicTxAccepted, Header{2000});
  broker_->Publish(kTopicTxAccepted, Header{2001});
  EXPECT_THAT(Drain(fast), ElementsAre(2000, 2001));
  auto warns = log_->Matching("Subscriber channel full; message dropped");
  ASSERT_THAT(warns, SizeIs(2));
  EXPECT_THAT(warns[0], HasSubstr(R"({"level":"warn","caller")"));
  // The two literals join into one string, so this also fixes the order of the log fields and that
  // nothing stands between them.
  EXPECT_THAT(warns[0], HasSubstr(R"("topic":"tx-accepted","subscriber":"slow","buffer_size":2000,)"
                                  R"("channel_len":2000,"message":"Subscriber channel full; message dropped"})"));
  // The refused messages did not push out older ones: the length is still 2000.
  EXPECT_EQ(slow.Len(), Broker::kQueueSize);
}

TEST_F(BrokerTest, UnsubscribeRules) {
  auto q = broker_->Subscribe(kTopicTxFinalized, "q");
  auto other = broker_->Subscribe(kTopicTxFinalized, "other");
  broker_->Unsubscribe(kTopicTxFinalized, q);
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(other.Closed());
  EXPECT_THAT(log_->Matching("not found"), IsEmpty());

  // The topic is still known because of the other subscriber, so this second call gets as far as
  // searching its queues and reports the missing channel instead of a missing topic.
  broker_->Unsubscribe(kTopicTxFinalized, q);
  EXPECT_THAT(log_->Matching("Channel not found in subscribers for topic"),
              ElementsAre(AllOf(HasSubstr(R"("topic":"tx-finalized")"), HasSubstr(R"("error":"channel not found")"))));

  // An unknown topic ends the call before any queue is touched, so the queue passed in stays open
  // although it is subscribed elsewhere.
  broker_->Unsubscribe("never", other);
  EXPECT_THAT(log_->Matching("Topic not found in subscribers"), ElementsAre(HasSubstr(R"("topic":"never")")));
  EXPECT_FALSE(other.Closed());
}

TEST_F(BrokerTest, ShutdownEndsEarlyWhenEveryoneLeft) {
  auto q = broker_->Subscribe(kTopicEpochAdvance, "q");
  broker_->Unsubscribe(kTopicEpochAdvance, q);
  broker_->Shutdown();
  // The line shows 1 although q has left, since a topic keeps its entry after its last subscriber
  // goes. The missing timeout line shows that Shutdown noticed the empty list and returned early.
  EXPECT_THAT(log_->Matching("Waiting for subscribers to unsubscribe"), ElementsAre(HasSubstr(R"("subscribers":1)")));
  EXPECT_THAT(log_->Matching("Timeout waiting"), IsEmpty());
}

TEST_F(BrokerTest, ShutdownClosesWhatIsLeftAfterTheTimeout) {
  auto q = broker_->Subscribe(kTopicEpochAdvance, "stays");
  // The returned handle is discarded, yet the subscription remains, because the broker holds its
  // own handle to the queue. It counts towards the 2 in the warning below.
  broker_->Subscribe(kTopicEpochFinalize, "stays too");
  broker_->Shutdown();
  EXPECT_TRUE(q.Closed());
  EXPECT_THAT(log_->Matching("Timeout waiting for subscribers to unsubscribe"),
              ElementsAre(AllOf(HasSubstr(R"("level":"warn")"), HasSubstr(R"("subscribers":2)"))));

  // The table is empty now, and the broker still works.
  log_->Clear();
  broker_->Publish(kTopicEpochAdvance, Header{1});
  // Shutdown removed the topic itself, so this reports an unknown topic, not an unknown channel.
  broker_->Unsubscribe(kTopicEpochAdvance, q);
  EXPECT_THAT(log_->Matching("No subscribers found for topic"), SizeIs(1));
  EXPECT_THAT(log_->Matching("Topic not found in subscribers"), SizeIs(1));
  auto again = broker_->Subscribe(kTopicEpochAdvance, "again");
  broker_->Publish(kTopicEpochAdvance, Header{2});
  EXPECT_THAT(Drain(again), ElementsAre(2));
}

TEST_F(BrokerTest, EndOfContextShutsTheBrokerDown) {
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  // The fixture's own broker writes to the same log but has a background context, so the single
  // cancellation line expected below can come only from this one.
  auto broker = Make(logging::LogLevel::kInfo, ctx);
  auto q = broker->Subscribe(kTopicZelkorSyncedBlock, "reader");
  cancel();
  // The reader sees its queue closed by the broker.
  auto [wait, stop] = rt::WithTimeout(rt::Context::Background(), 10s);
  // The 10s limit turns a broker that never closes the queue into a failure instead of a hang.
  // Checking for ErrClosed then tells a closed queue from an expired wait.
  auto r = q.Recv(wait);
  ASSERT_FALSE(r);
  EXPECT_TRUE(rt::Is(r.error(), rt::ErrClosed));
  broker.reset();  // joins the watcher
  EXPECT_THAT(log_->Matching("Context canceled; initiating shutdown."), ElementsAre(HasSubstr(R"("level":"info")")));
}

// PublishWait waits for room instead of dropping: a reader slower than the publisher still
// gets every message, in order, and no line says a message was dropped.
TEST_F(BrokerTest, PublishWaitWaitsForRoomAndLosesNothing) {
  auto broker = Make(logging::LogLevel::kDebug);
  auto slow = broker->Subscribe(kTopicBlockEvent, "slow");
  auto fast = broker->Subscribe(kTopicBlockEvent, "fast");
  // 2500 messages are more than a queue holds, so the publisher has to block at number 2000 until
  // the slow reader takes something.
  constexpr uint64_t kCount = Broker::kQueueSize + 500;
  std::vector<uint64_t> gotSlow;
  std::vector<uint64_t> gotFast;
  auto group = threads::NewGroup(rt::Context::Background());
  // Publishing runs in the group because it blocks until this thread drains the slow queue; doing
  // both on one thread would deadlock.
  group.Go([&](const rt::Context& ctx) -> rt::Error {
    for (uint64_t i = 0; i < kCount; ++i) {
      if (auto err = broker->PublishWait(ctx, kTopicBlockEvent, Header{i})) return err;
    }
    return {};
  });
  group.Go([&](const rt::Context& ctx) -> rt::Error {
    while (gotFast.size() < kCount) {
      auto m = fast.Recv(ctx);
      if (!m) return m.error();
      gotFast.push_back(m->As<Header>()->number);
    }
    return {};
  });
  // The slow reader starts only once its queue is full, so the publisher must wait.
  auto [deadline, cancel] = rt::WithTimeout(rt::Context::Background(), 30s);
  while (slow.Len() < Broker::kQueueSize && !deadline.Done()) std::this_thread::yield();
  while (gotSlow.size() < kCount) {
    auto m = slow.Recv(deadline);
    ASSERT_TRUE(m) << m.error().Message();
    gotSlow.push_back(m->As<Header>()->number);
  }
  // An error from either task would surface here, so the comparisons below run only after a
  // complete transfer.
  ASSERT_FALSE(group.Wait());
  std::vector<uint64_t> want(kCount);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(gotSlow, want);
  EXPECT_EQ(gotFast, want);
  EXPECT_THAT(log_->Matching("dropped"), IsEmpty());
}

TEST_F(BrokerTest, PublishWaitSkipsAQueueClosedMeanwhileAndEndsWithItsContext) {
  // Subscription order matters: PublishWait serves the queues in turn, so the full one has to come
  // before the one that must not be reached.
  auto stuck = broker_->Subscribe(kTopicTxActivated, "stuck");
  auto after = broker_->Subscribe(kTopicTxActivated, "after");
  // Fills both queues to 2000 without waiting; the loop below then empties only the second.
  for (uint64_t i = 0; i < Broker::kQueueSize; ++i) ASSERT_FALSE(broker_->PublishWait(rt::Context::Background(), kTopicTxActivated, Header{i}));
  while (after.TryRecv()) {
  }

  // The context ends while the publisher waits for the full queue: its error comes back and
  // the subscriber behind the full one has not been reached.
  {
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 20ms);
    auto err = broker_->PublishWait(ctx, kTopicTxActivated, Header{7});
    EXPECT_TRUE(rt::Is(err, rt::ErrDeadlineExceeded)) << err.Message();
    EXPECT_EQ(after.Len(), 0u);
  }

  // The full queue is unsubscribed while the publisher waits for it: skipped, and the
  // message goes on to the next subscriber.
  auto group = threads::NewGroup(rt::Context::Background());
  group.Go([&](const rt::Context& ctx) -> rt::Error { return broker_->PublishWait(ctx, kTopicTxActivated, Header{8}); });
  // The outcome is the same if this runs before the publisher has started: the full queue is then
  // already gone from the topic and message 8 goes straight to the other one.
  broker_->Unsubscribe(kTopicTxActivated, stuck);
  EXPECT_FALSE(group.Wait());
  auto m = after.Recv(rt::Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->As<Header>()->number, 8u);
  EXPECT_THAT(log_->Matching("dropped"), IsEmpty());

  // Without subscribers, the message is dropped with the debug line of Publish.
  EXPECT_FALSE(broker_->PublishWait(rt::Context::Background(), kTopicTimeoutsSet, Header{1}));
  EXPECT_THAT(log_->Matching("No subscribers found for topic; message dropped"),
              ElementsAre(HasSubstr(R"("topic":"timeouts-set")")));
}

TEST_F(BrokerTest, PublishRacesSubscribeAndUnsubscribe) {
  auto broker = Make(logging::LogLevel::kWarn);
  auto steady = broker->Subscribe(kTopicNewHeader, "steady");
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::vector<std::thread> threads;
  constexpr uint64_t kPerPublisher = 3000;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&] {
      for (uint64_t i = 0; i < kPerPublisher; ++i) broker->Publish(kTopicNewHeader, Header{i});
    });
  }
  // The churning threads add and remove queues while messages are sent, so a publish can meet a
  // queue that is just being closed.
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      while (!stop) {
        auto q = broker->Subscribe(kTopicNewHeader, "churn");
        q.TryRecv();
        broker->Unsubscribe(kTopicNewHeader, q);
        EXPECT_TRUE(q.Closed());
      }
    });
  }
  std::thread reader([&] {
    // Dropped messages never arrive, so the count may stay below 6000; the stop flag is what ends
    // the loop then.
    while (received < 2 * kPerPublisher && !stop) {
      if (steady.TryRecv()) {
        ++received;
      } else {
        std::this_thread::yield();
      }
    }
  });
  // Publishers are joined before stop is set, so subscribing and unsubscribing goes on for the
  // whole of the publishing.
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  reader.join();
  while (steady.TryRecv()) ++received;
  // A refused send is always a full queue, never one that Unsubscribe closed: a churning
  // subscriber's queue, which nobody drains, is refused only at 2000. (The steady reader keeps
  // draining between a refusal and its line, so its lines may show a lower length.)
  for (const auto& w : log_->Matching(R"("subscriber":"churn")")) EXPECT_THAT(w, HasSubstr(R"("channel_len":2000)"));
  // Each warning for the steady subscriber stands for one lost message. Received plus dropped must
  // therefore equal 2 times 3000, which holds only once the queue has been drained after the
  // reader ended.
  const auto drops = log_->Matching(R"("subscriber":"steady")").size();
  EXPECT_EQ(received + drops, 2 * kPerPublisher);
}

}  // namespace
}  // namespace tw::pubsub
