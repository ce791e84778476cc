#include "internal/node/api/app/http/handlers/rpc/wsprotocol/hub.hpp"

#include <gtest/gtest.h>

#include "internal/node/api/app/http/handlers/rpc/wsprotocol/upstream.hpp"
#include "internal/platform/rt/panic.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/support/support.hpp"

namespace tw::wsprotocol {
namespace {

// A provider that records what it was asked and counts cancels.
class CountingProvider final : public SubscriptionProvider {
 public:
  explicit CountingProvider(std::string ns) : ns_(std::move(ns)) {}
  const std::string& Namespace() const override { return ns_; }
  rt::Result<Cancel> Subscribe(const rt::Context&, const std::vector<rpc::RawMessage>& params, NotificationSink) override {
    lastParams = params;
    if (fail) return rt::New("upstream refused");
    return Cancel([this] { ++cancels; });
  }
  std::vector<rpc::RawMessage> lastParams;
  bool fail = false;
  std::atomic<int> cancels{0};

 private:
  std::string ns_;
};

NotificationSink NoSink(const std::string&, const std::string&) {
  return [](std::string_view) { return rt::Error{}; };
}

TEST(Hub, SubscribeUnsubscribeCapAndConnections) {
  Hub hub(2);
  auto eth = std::make_shared<CountingProvider>("eth");
  hub.Register(eth);
  rt::Context ctx;
  EXPECT_TRUE(rt::Is(hub.Subscribe(ctx, "c1", "tarn_subscribe", {}, NoSink).error(), errProviderNotFound));
  EXPECT_EQ(hub.Subscribe(ctx, "c1", "eth_call", {}, NoSink).error().Message(), "hub: method \"eth_call\" is not a subscribe method");
  auto a = hub.Subscribe(ctx, "c1", "eth_subscribe", {R"("newHeads")"}, NoSink);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 36u);
  EXPECT_EQ(eth->lastParams, std::vector<rpc::RawMessage>{R"("newHeads")"});
  auto b = hub.Subscribe(ctx, "c1", "eth_subscribe", {}, NoSink);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(rt::Is(hub.Subscribe(ctx, "c1", "eth_subscribe", {}, NoSink).error(), errSubscriptionLimit));
  ASSERT_TRUE(hub.Subscribe(ctx, "c2", "eth_subscribe", {}, NoSink).has_value());  // the cap is per connection

  EXPECT_FALSE(hub.Unsubscribe("c2", *a));  // not that connection's
  EXPECT_TRUE(hub.Unsubscribe("c1", *a));
  EXPECT_FALSE(hub.Unsubscribe("c1", *a));
  EXPECT_EQ(eth->cancels, 1);
  EXPECT_TRUE(hub.Subscribe(ctx, "c1", "eth_subscribe", {}, NoSink).has_value());

  hub.CancelAll("c1");
  EXPECT_EQ(eth->cancels, 3);
  EXPECT_EQ(hub.Count("c1"), 0u);
  EXPECT_EQ(hub.Count("c2"), 1u);

  eth->fail = true;
  EXPECT_EQ(hub.Subscribe(ctx, "c3", "eth_subscribe", {}, NoSink).error().Message(), "upstream refused");
  EXPECT_EQ(hub.Count("c3"), 0u);
  EXPECT_THROW(hub.Register(std::make_shared<CountingProvider>("eth")), rt::PanicError);
}

// An upstream subscription the test feeds by hand.
class FakeUpstream final : public UpstreamSubscription {
 public:
  rt::Chan<std::string> Notifications() const override { return notes; }
  rt::Chan<rt::Error> Err() const override { return errs; }
  void Unsubscribe() override {
    ++unsubscribes;
    notes.Close();
    errs.Close();
  }
  rt::Chan<std::string> notes{64};
  rt::Chan<rt::Error> errs{1};
  std::atomic<int> unsubscribes{0};
};

class UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = NewUpstreamProvider("eth",
                                   std::make_shared<UpstreamSubscriberFunc>(
                                       [this](const rt::Context&, const std::string& ns, const std::vector<std::string>& params)
                                           -> rt::Result<std::shared_ptr<UpstreamSubscription>> {
                                         askedNs = ns;
                                         askedParams = params;
                                         return std::shared_ptr<UpstreamSubscription>(upstream);
                                       }),
                                   log.CtxLogger());
  }
  NotificationSink Sink() {
    return [this](std::string_view v) {
      std::lock_guard lock(mu);
      got.emplace_back(v);
      return rt::Error{};
    };
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }

  testsupport::CaptureLogger log;
  std::shared_ptr<FakeUpstream> upstream = std::make_shared<FakeUpstream>();
  std::shared_ptr<UpstreamProvider> provider;
  std::string askedNs;
  std::vector<std::string> askedParams;
  std::mutex mu;
  std::vector<std::string> got;
};

TEST_F(UpstreamTest, ForwardsRawNotificationsAndTellsOfLossOnce) {
  auto cancel = provider->Subscribe(rt::Context(), {R"("logs")", R"({"address":"0x1","n":12345678901234567890})"}, Sink());
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(askedNs, "eth");
  EXPECT_EQ(askedParams, (std::vector<std::string>{R"("logs")", R"({"address":"0x1","n":12345678901234567890})"}));
  upstream->notes.TrySend(R"({"number":"0x1"})");
  upstream->notes.TrySend("12345678901234567890123");
  upstream->errs.TrySend(rt::New("connection reset"));
  ASSERT_TRUE(fakechain::FakeServer::Eventually([&] { return Got().size() == 3; }));
  EXPECT_EQ(Got(), (std::vector<std::string>{R"({"number":"0x1"})", "12345678901234567890123", std::string(kDisconnectNotice)}));
  (*cancel)();
  EXPECT_EQ(upstream->unsubscribes, 1);
  EXPECT_EQ(Got().size(), 3u);
}

TEST_F(UpstreamTest, CancelStopsTheSinkAndUnsubscribesOnce) {
  auto cancel = provider->Subscribe(rt::Context(), {}, Sink());
  ASSERT_TRUE(cancel.has_value());
  upstream->notes.TrySend("1");
  ASSERT_TRUE(fakechain::FakeServer::Eventually([&] { return Got().size() == 1; }));
  (*cancel)();  // closes both queues upstream: no disconnect notice may follow
  EXPECT_EQ(Got(), std::vector<std::string>{"1"});
  EXPECT_EQ(upstream->unsubscribes, 1);
}

TEST_F(UpstreamTest, FailingSinkEndsThePump) {
  std::atomic<int> calls{0};
  auto cancel = provider->Subscribe(rt::Context(), {}, [&](std::string_view) {
    ++calls;
    return rt::New("outbox full");
  });
  ASSERT_TRUE(cancel.has_value());
  upstream->notes.TrySend("1");
  upstream->notes.TrySend("2");
  ASSERT_TRUE(log.Await("upstream sink failed", std::chrono::seconds(10)).has_value());
  (*cancel)();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tw::wsprotocol
