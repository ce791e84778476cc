// The live watches over a scripted subscription: handler tasks, unsubscription, re-subscription.

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/consensus/contracts/fakes_test.hpp"
#include "test/support/support.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;
using consensusmain::ConsensusMainAppealStarted;
using consensusmain::ConsensusMainTransactionFinalized;

// Stands in for a live subscription: a test puts an error into err to make it fail and reads
// unsubscribed to see how often it was released. The counter is atomic because the watch's task
// raises it while the test thread polls it.
class FakeSubscription final : public bind::Subscription {
 public:
  rt::Chan<rt::Error> Err() const override { return err; }
  void Unsubscribe() override { ++unsubscribed; }
  // Room for one error lets TrySend succeed even if the watch's loop is not waiting at that
  // moment.
  rt::Chan<rt::Error> err{1};
  std::atomic<int> unsubscribed{0};
};

using fakes::WaitFor;

// Builds a client over a fake factory whose watch calls record the channel they were given and the
// subscription they returned. A test then plays the chain by sending into a recorded channel or
// failing a recorded subscription, picked by the order in which the watches were made.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fills the address book under eight keys: kKeys[0] gets KeyAddress(1), and so on up to
    // kKeys[7] with KeyAddress(8).
    for (int i = 0; i < 8; ++i) factory->manager->book[fakes::kKeys[i]] = fakes::KeyAddress(i + 1);
    // Also runs on a watch's own task when it subscribes again, hence the lock. Channel and
    // subscription are stored together, so in the appeal tests index 1 means the replacement in
    // both lists.
    factory->main->watchAppeal.fn = [this](rt::Chan<ConsensusMainAppealStarted> sink) {
      std::lock_guard lock(mu);
      auto sub = std::make_shared<FakeSubscription>();
      appealSinks.push_back(sink);
      subs.push_back(sub);
      return rt::Result<std::shared_ptr<bind::Subscription>>(sub);
    };
    // Shares subs with the appeal watches, so an index into subs counts watches of both kinds.
    factory->main->watchFinalized.fn = [this](rt::Chan<ConsensusMainTransactionFinalized> sink) {
      std::lock_guard lock(mu);
      auto sub = std::make_shared<FakeSubscription>();
      finalizedSinks.push_back(sink);
      subs.push_back(sub);
      return rt::Result<std::shared_ptr<bind::Subscription>>(sub);
    };
    auto made = NewContracts(rt::Context::Background(), log.CtxLogger(), std::make_shared<fakes::FakeChain>(), cfg, {}, {},
                             nullptr, nullptr,
                             ContractsSettings{.factory = factory, .clock = jump, .heads = nullptr, .transactPath = nullptr});
    // A fatal failure in SetUp keeps the test body from running, so the tests can use c without
    // checking it.
    ASSERT_TRUE(made) << made.error().Message();
    c = *made;
  }
  // Takes the lock and returns a copy of the channel handle, which still refers to the watch's
  // queue. An index not yet recorded throws, so a test must first know that the watch was made.
  rt::Chan<ConsensusMainAppealStarted> AppealSink(size_t i) {
    std::lock_guard lock(mu);
    return appealSinks.at(i);
  }
  std::shared_ptr<FakeSubscription> Sub(size_t i) {
    std::lock_guard lock(mu);
    return subs.at(i);
  }
  // The id goes into the last byte of TxId, which makes Appeal(1) and Appeal(2) different events.
  static ConsensusMainAppealStarted Appeal(uint8_t id) {
    ConsensusMainAppealStarted a;
    a.TxId.bytes[31] = id;
    return a;
  }

  std::shared_ptr<fakes::FakeFactory> factory = std::make_shared<fakes::FakeFactory>();
  std::shared_ptr<testsupport::JumpClock> jump = std::make_shared<testsupport::JumpClock>();
  testsupport::CaptureLogger log;
  config::ConsensusConfig cfg{.AddressManager = "0x00000000000000000000000000000000000000aa", .Genesis = {}, .ChainSubmitBuffer = {}};
  std::shared_ptr<Contracts> c;
  // Guards appealSinks, finalizedSinks and subs, which watch tasks append to while the test thread
  // reads.
  std::mutex mu;
  std::vector<rt::Chan<ConsensusMainAppealStarted>> appealSinks;
  std::vector<rt::Chan<ConsensusMainTransactionFinalized>> finalizedSinks;
  std::vector<std::shared_ptr<FakeSubscription>> subs;
};

TEST_F(WatchTest, AppealHandlersRunInTasksOfTheirOwnAndCancelUnsubscribesOnce) {
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  // Each handler waits until both have arrived. Were handlers run one after the other, the first
  // would block for good and handled would never reach 2.
  std::latch bothRunning(2);
  std::atomic<int> handled{0};
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(c->WatchAppealStarted(ctx, [&](const rt::Context&, const ConsensusMainAppealStarted&) {
    bothRunning.arrive_and_wait();  // the second starts while the first still runs
    ++handled;
  }, fakes::KeyAddress(1)));
  EXPECT_EQ(log.Count("Subscribed to AppealStarted events."), 1u);
  ASSERT_FALSE(AppealSink(0).Send(ctx, Appeal(1)));
  ASSERT_FALSE(AppealSink(0).Send(ctx, Appeal(2)));
  // Both handlers must be done before the cancel, since they use locals of this test.
  ASSERT_TRUE(WaitFor([&] { return handled == 2; }));
  cancel();
  // Joining comes before the checks below: the unsubscriber has then printed its line, raised the
  // counter and closed the channel.
  c->Close();  // joins the watch
  const std::string err = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  // Counts occurrences by searching on from one past the last match, so a second unsubscription
  // would show as 2.
  for (size_t at = err.find("Unsubscribed from AppealStarted events."); at != std::string::npos;
       at = err.find("Unsubscribed from AppealStarted events.", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_EQ(Sub(0)->unsubscribed, 1);
  EXPECT_TRUE(AppealSink(0).Closed());
  // A plain cancel of ctx does not count as a shutdown for threads::IsShutdown, so the loop takes
  // its error branch once.
  EXPECT_EQ(log.Count("Context canceled unexpectedly"), 1u);
  EXPECT_EQ(factory->main->watchAppeal.calls, 1);  // no re-subscription at shutdown
}

TEST_F(WatchTest, AFailedSubscriptionIsReplacedWhileTheWatchLives) {
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  std::atomic<int> handled{0};
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(c->WatchAppealStarted(ctx, [&](const rt::Context&, const ConsensusMainAppealStarted&) { ++handled; },
                                     fakes::KeyAddress(1)));
  // The loop receives this as case 2 while ctx still lives, which sends it to the re-subscription
  // and not to the shutdown branch.
  Sub(0)->err.TrySend(rt::New("connection lost"));
  ASSERT_TRUE(WaitFor([&] { return factory->main->watchAppeal.calls == 2; }));
  EXPECT_EQ(log.Count("Ups, something when wrong, failed to read AppealStarted event. Retrying..."), 1u);
  // The old subscription is released by another task than the one that subscribes again, so the
  // second call does not prove this has happened yet.
  ASSERT_TRUE(WaitFor([&] { return Sub(0)->unsubscribed == 1; }));
  // Channel 1 belongs to the replacement; a handled event there shows that the handler was carried
  // over.
  ASSERT_FALSE(AppealSink(1).Send(ctx, Appeal(3)));
  ASSERT_TRUE(WaitFor([&] { return handled == 1; }));
  cancel();
  c->Close();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Sub(1)->unsubscribed, 1);
}

TEST_F(WatchTest, ASubscriptionThatCannotBeMadeLeavesNothingRunning) {
  // The failure comes back before WatchAppealStarted creates its group, so no retry starts and the
  // caller gets the wrapped error.
  factory->main->watchAppeal.fn = [](rt::Chan<ConsensusMainAppealStarted>) {
    return rt::Result<std::shared_ptr<bind::Subscription>>(rt::New("no websocket"));
  };
  rt::Error err = c->WatchAppealStarted(rt::Context::Background(), [](const rt::Context&, const ConsensusMainAppealStarted&) {},
                                        {});
  EXPECT_EQ(err.Message(), "set up event watcher: no websocket");
  c->Close();  // nothing to wait for
}

TEST_F(WatchTest, TransactionFinalizedHandlesTheFirstEventOnly) {
  const rt::Error handlerErr = rt::New("handled badly");
  std::atomic<int> handled{0};
  rt::Error result;
  // The call blocks until an event arrives, so it needs a thread of its own while the test sends.
  std::thread t([&] {
    result = c->WatchTransactionFinalized(rt::Context::Background(),
                                          [&](const rt::Context&, const ConsensusMainTransactionFinalized&) {
                                            ++handled;
                                            return handlerErr;
                                          });
  });
  // The thread may not have subscribed yet, and reading the channel before it is recorded would
  // fail.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !finalizedSinks.empty();
  }));
  // The handle is copied out under the lock and used after it, so a blocking Send would not hold
  // mu.
  rt::Chan<ConsensusMainTransactionFinalized> sink;
  {
    std::lock_guard lock(mu);
    sink = finalizedSinks[0];
  }
  ASSERT_FALSE(sink.Send(rt::Context::Background(), ConsensusMainTransactionFinalized{}));
  // result is a plain variable written by the thread; the join makes it readable here.
  t.join();
  EXPECT_TRUE(rt::Is(result, handlerErr));
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(Sub(0)->unsubscribed, 1);
  EXPECT_FALSE(sink.TrySend(ConsensusMainTransactionFinalized{}));  // closed: nothing more is delivered
  EXPECT_EQ(log.Count("Unsubscribed from TransactionFinalized events."), 1u);
}

TEST_F(WatchTest, TransactionFinalizedEndsWithItsContext) {
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  // Cancelled before the call: the fake still hands out a subscription, so the test reaches the
  // select with an ended context and checks that the subscription is released all the same.
  cancel();
  rt::Error err = c->WatchTransactionFinalized(ctx, [](const rt::Context&, const ConsensusMainTransactionFinalized&) {
    return rt::Error{};
  });
  EXPECT_TRUE(rt::Is(err, threads::ErrStartGracefulShutdown));
  EXPECT_EQ(log.Count("Context canceled unexpectedly in WatchTransactionFinalized"), 1u);
  EXPECT_EQ(Sub(0)->unsubscribed, 1);
}

}  // namespace
}  // namespace tw::contracts
