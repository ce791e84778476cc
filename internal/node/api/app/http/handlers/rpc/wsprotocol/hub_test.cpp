/*
 * Tests the hub against a provider in memory, and the upstream provider against an upstream fed by
 * hand, so no network is involved. The hub tests cover the cap, the separation of connections, and
 * the moment a subscription becomes visible. The upstream tests keep the listener that the
 * provider hands over and call it directly, then check what reached the sink, what was logged and
 * how often the upstream was unsubscribed.
 */
#include "internal/node/api/app/http/handlers/rpc/wsprotocol/hub.hpp"

#include <gtest/gtest.h>

#include "internal/node/api/app/http/handlers/rpc/wsprotocol/upstream.hpp"
#include "internal/platform/rt/panic.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/support/support.hpp"

namespace tw::wsprotocol {
namespace {

// A provider that records what it was asked and counts cancels; with hold set it answers only
// when the test releases the subscriptions it holds, as a chain that confirms later.
class CountingProvider final : public SubscriptionProvider {
 public:
  explicit CountingProvider(std::string ns) : ns_(std::move(ns)) {}
  const std::string& Namespace() const override { return ns_; }
  // The parameters are stored before the outcome is chosen, so refused and held requests leave
  // them too. A refusal takes precedence over hold.
  void Subscribe(const rt::Context&, const std::vector<rpc::RawMessage>& params, NotificationSink, Done done) override {
    lastParams = params;
    if (fail) return done(rt::New("upstream refused"));
    if (hold) return held.push_back(std::move(done));
    done(Cancel([this] { ++cancels; }));
  }
  void Release() {
    // The exchange empties held before the first callback runs, so a callback that subscribes
    // again adds to the fresh vector and not to the one being walked.
    for (auto& done : std::exchange(held, {})) done(Cancel([this] { ++cancels; }));
  }
  std::vector<rpc::RawMessage> lastParams;
  bool fail = false;
  bool hold = false;
  std::vector<Done> held;
  std::atomic<int> cancels{0};

 private:
  std::string ns_;
};

// For the hub tests, which send no notifications: the sink accepts whatever it is given.
NotificationSink NoSink(const std::string&, const std::string&) {
  return [](const SharedResult&) { return rt::Error{}; };
}

// Subscribe of a hub whose providers answer at once.
rt::Result<std::string> SubscribeNow(Hub& hub, const ConnectionID& conn, std::string_view method,
                                     const std::vector<rpc::RawMessage>& params = {}) {
  // The callback writes to this local by reference, so it must run before the function returns. Do
  // not use this helper with a provider that has hold set: its later answer would write to a
  // variable that is gone.
  std::optional<rt::Result<std::string>> out;
  hub.Subscribe(rt::Context(), conn, method, params, NoSink, [&](rt::Result<std::string> id) { out = std::move(id); });
  if (!out) return rt::New("not answered");
  return *out;
}

TEST(Hub, SubscribeUnsubscribeCapAndConnections) {
  Hub hub(2);
  auto eth = std::make_shared<CountingProvider>("eth");
  hub.Register(eth);
  EXPECT_TRUE(rt::Is(SubscribeNow(hub, "c1", "tarn_subscribe").error(), errProviderNotFound));
  EXPECT_EQ(SubscribeNow(hub, "c1", "eth_call").error().Message(), "hub: method \"eth_call\" is not a subscribe method");
  auto a = SubscribeNow(hub, "c1", "eth_subscribe", {R"("newHeads")"});
  ASSERT_TRUE(a.has_value());
  // A UUID in text form is 32 hex digits and 4 hyphens.
  EXPECT_EQ(a->size(), 36u);
  EXPECT_EQ(eth->lastParams, std::vector<rpc::RawMessage>{R"("newHeads")"});
  auto b = SubscribeNow(hub, "c1", "eth_subscribe");
  ASSERT_TRUE(b.has_value());
  // Two are open on c1 and the cap is 2. The unknown namespace and the wrong method before them
  // took no place.
  EXPECT_TRUE(rt::Is(SubscribeNow(hub, "c1", "eth_subscribe").error(), errSubscriptionLimit));
  ASSERT_TRUE(SubscribeNow(hub, "c2", "eth_subscribe").has_value());  // the cap is per connection

  EXPECT_FALSE(hub.Unsubscribe("c2", *a));  // not that connection's
  EXPECT_TRUE(hub.Unsubscribe("c1", *a));
  EXPECT_FALSE(hub.Unsubscribe("c1", *a));
  // Of the three Unsubscribe calls only the one that found its entry ran a cancel.
  EXPECT_EQ(eth->cancels, 1);
  // Ending the first subscription freed a place under the cap, so c1 is back at two.
  EXPECT_TRUE(SubscribeNow(hub, "c1", "eth_subscribe").has_value());

  hub.CancelAll("c1");
  // One from the Unsubscribe above plus the two still open on c1; the one on c2 is untouched.
  EXPECT_EQ(eth->cancels, 3);
  EXPECT_EQ(hub.Count("c1"), 0u);
  EXPECT_EQ(hub.Count("c2"), 1u);

  eth->fail = true;
  // The provider's error reaches the caller unchanged, and the count below shows that a refused
  // request records nothing.
  EXPECT_EQ(SubscribeNow(hub, "c3", "eth_subscribe").error().Message(), "upstream refused");
  EXPECT_EQ(hub.Count("c3"), 0u);
  // rt::Panic surfaces here as a C++ exception, which lets the test observe it.
  EXPECT_THROW(hub.Register(std::make_shared<CountingProvider>("eth")), rt::PanicError);
}

TEST(Hub, ASubscriptionIsRecordedWhenTheProviderConfirmsIt) {
  Hub hub(0);
  auto eth = std::make_shared<CountingProvider>("eth");
  eth->hold = true;
  hub.Register(eth);
  // Lives in the test body because the callback fills it only at Release, long after Subscribe has
  // returned.
  std::optional<rt::Result<std::string>> id;
  hub.Subscribe(rt::Context(), "c1", "eth_subscribe", {}, NoSink, [&](rt::Result<std::string> r) { id = std::move(r); });
  EXPECT_FALSE(id.has_value());
  // An unconfirmed subscription is not counted: the entry needs the cancel function, which arrives
  // with the confirmation.
  EXPECT_EQ(hub.Count("c1"), 0u);
  eth->Release();
  ASSERT_TRUE(id.has_value() && id->has_value());
  EXPECT_EQ(hub.Count("c1"), 1u);
  // A connection that ended meanwhile ends it by its id.
  EXPECT_TRUE(hub.Unsubscribe("c1", **id));
  EXPECT_EQ(eth->cancels, 1);
}

// An upstream subscription the test feeds by hand, as the chain client's reading task would.
class FakeUpstream final : public UpstreamSubscription {
 public:
  void Unsubscribe() override { ++unsubscribes; }
  std::shared_ptr<UpstreamListener> listener;
  std::atomic<int> unsubscribes{0};
};

class UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The function stands in for the chain client: it notes what was asked, keeps the listener and
    // confirms at once. A test has one upstream object, so a second Subscribe would replace the
    // listener of the first.
    provider = NewUpstreamProvider(
        "eth",
        std::make_shared<UpstreamSubscriberFunc>([this](const rt::Context&, const std::string& ns, const std::vector<std::string>& params,
                                                        std::shared_ptr<UpstreamListener> listener, UpstreamSubscriber::Done done) {
          askedNs = ns;
          askedParams = params;
          upstream->listener = std::move(listener);
          done(std::shared_ptr<UpstreamSubscription>(upstream));
        }),
        log.CtxLogger());
  }
  NotificationSink Sink() {
    return [this](const SharedResult& v) {
      // Copies the text, so the assertions can compare plain strings after the calls.
      got.emplace_back(*v);
      return rt::Error{};
    };
  }
  Cancel Subscribe(const std::vector<rpc::RawMessage>& params, NotificationSink sink) {
    std::optional<rt::Result<Cancel>> out;
    provider->Subscribe(rt::Context(), params, std::move(sink), [&](rt::Result<Cancel> c) { out = std::move(c); });
    EXPECT_TRUE(out && out->has_value());
    // The first star opens the optional, the second the result. After a failure a cancel that does
    // nothing is returned, so the test can run on to its other checks.
    return out && out->has_value() ? **out : Cancel([] {});
  }

  testsupport::CaptureLogger log;
  std::shared_ptr<FakeUpstream> upstream = std::make_shared<FakeUpstream>();
  std::shared_ptr<UpstreamProvider> provider;
  std::string askedNs;
  std::vector<std::string> askedParams;
  std::vector<std::string> got;
};

TEST_F(UpstreamTest, ForwardsRawNotificationsAndTellsOfLossOnce) {
  // The number n has 20 digits, more than a double holds exactly, so decoding and rewriting it as
  // one would show up in the comparison below.
  Cancel cancel = Subscribe({R"("logs")", R"({"address":"0x1","n":12345678901234567890})"}, Sink());
  EXPECT_EQ(askedNs, "eth");
  EXPECT_EQ(askedParams, (std::vector<std::string>{R"("logs")", R"({"address":"0x1","n":12345678901234567890})"}));
  upstream->listener->OnNotification(R"({"number":"0x1"})");
  upstream->listener->OnNotification("12345678901234567890123");
  upstream->listener->OnLost(rt::New("connection reset"));
  upstream->listener->OnNotification("late");
  upstream->listener->OnLost(rt::New("again"));
  // Two results and then the notice: the late notification and the second loss find the relay
  // already stopped.
  EXPECT_EQ(got, (std::vector<std::string>{R"({"number":"0x1"})", "12345678901234567890123", std::string(kDisconnectNotice)}));
  EXPECT_EQ(log.Count("upstream subscription error"), 1u);
  cancel();
  // The loss did not unsubscribe by itself; the cancel does so even on a relay that has stopped.
  EXPECT_EQ(upstream->unsubscribes, 1);
  EXPECT_EQ(got.size(), 3u);
}

TEST_F(UpstreamTest, CancelStopsTheSinkAndUnsubscribes) {
  Cancel cancel = Subscribe({}, Sink());
  upstream->listener->OnNotification("1");
  cancel();
  // What the chain still sends, and the end of its connection, reach no sink.
  upstream->listener->OnNotification("2");
  // After a cancel not even the disconnect notice is sent, and the list below still holds just
  // "1".
  upstream->listener->OnLost(rt::New("connection reset"));
  EXPECT_EQ(got, std::vector<std::string>{"1"});
  EXPECT_EQ(upstream->unsubscribes, 1);
}

TEST_F(UpstreamTest, FailingSinkEndsTheRelay) {
  int calls = 0;
  Cancel cancel = Subscribe({}, [&](const SharedResult&) {
    ++calls;
    return rt::New("outbox full");
  });
  upstream->listener->OnNotification("1");
  upstream->listener->OnNotification("2");
  // A loss without a reason. The relay stopped at the first failed sink call, so neither this nor
  // the second notification reaches the sink, and calls stays at 1.
  upstream->listener->OnLost(rt::Error{});
  EXPECT_EQ(log.Count("upstream sink failed"), 1u);
  cancel();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tw::wsprotocol
