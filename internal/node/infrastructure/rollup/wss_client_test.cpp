#include "internal/node/infrastructure/rollup/wss_client.hpp"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/rollup/rollup.hpp"
#include "internal/node/infrastructure/rollup/test_peer.hpp"
#include "test/fakechain/fake_server.hpp"

namespace tw::rollup {
namespace {

using namespace std::chrono_literals;
using fakechain::FakeServer;
using namespace testing;

WSSSettings NoHealthLoop() {
  WSSSettings s;
  s.healthPeriod = 1h;
  return s;
}

class WSSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server->OnWs([this](fakechain::WsPeer& peer, const std::string& msg) -> std::vector<std::string> {
      auto r = ParseReq(msg);
      if (const Stall now = stall.load(); now != Stall::kNone) {
        if (now == Stall::kNotifying && r.method == "eth_subscribe") {
          std::lock_guard lock(liveMu);
          return {Notification(lastSubId, "1")};
        }
        return {};
      }
      if (r.method == "eth_getBlockByNumber") {
        if (dropAfter > 0 && ++held == dropAfter) {
          dropAfter = 0;
          peer.Drop();
          return {};
        }
        if (dropAfter > 0) return {};
        return {Result(r.id, kHeader)};
      }
      if (r.method == "eth_getBalance") return {ErrorReply(r.id, -32000, "header not found")};
      if (r.method == "eth_subscribe" || r.method == "eth_unsubscribe") {
        std::lock_guard lock(liveMu);
        liveOn[&peer] += r.method == "eth_subscribe" ? 1 : -1;
      }
      if (r.method == "eth_subscribe") {
        std::lock_guard lock(liveMu);
        lastSubId = distinctSubIds ? "\"0xs" + std::to_string(++subscribes) + "\"" : "\"0x1\"";
        return {Result(r.id, lastSubId)};
      }
      if (r.method == "eth_unsubscribe") return {Result(r.id, "true")};
      return {Result(r.id, "\"0x7a69\"")};
    });
    RollupConfig config{server->HttpURL(), server->WsURL(), "p", {}, {}};
    config.wss.healthPeriod = 1h;
    rollup = NewRollup(log.Logger(), config);
  }

  std::shared_ptr<WSSClient> Client() {
    auto ws = rollup->ConnectZkSyncWebSocket(rt::Context::Background());
    EXPECT_TRUE(ws);
    DialFunc dial = [this](const rt::Context& c) {
      ++dials;
      return rollup->ConnectZkSyncWebSocket(c);
    };
    auto c = NewWSSClient(*ws, nullptr, server->WsURL(), dial,
                          [this](const rt::Context& dctx, std::shared_ptr<WSSMetrics> m) {
                            return rollup->ConnectZkSyncWebSocketMux(dctx, m);
                          },
                          log.Logger(), "p", NoHealthLoop());
    c->SetMetrics(metrics);
    return c;
  }

  // Subscriptions each chain connection holds (subscribes less unsubscribes it was sent), and
  // the id of the last one confirmed; before the server, which uses them until it stops.
  std::mutex liveMu;
  std::map<fakechain::WsPeer*, int> liveOn;
  std::string lastSubId;
  // A chain that has stalled keeps its connections (and still answers pings) but answers
  // nothing; one that is only slow to answer subscribes sends a notification for the last
  // subscription it confirmed instead.
  enum class Stall { kNone, kSilent, kNotifying };
  std::atomic<Stall> stall{Stall::kNone};
  int LiveInAll() {
    std::lock_guard lock(liveMu);
    int n = 0;
    for (const auto& [peer, live] : liveOn) n += live;
    return n;
  }
  // The connection holding the fewest subscriptions (but some), and how many.
  std::pair<fakechain::WsPeer*, int> FewestLive() {
    std::lock_guard lock(liveMu);
    std::pair<fakechain::WsPeer*, int> out{nullptr, 0};
    for (const auto& [peer, live] : liveOn) {
      if (live > 0 && (!out.first || live < out.second)) out = {peer, live};
    }
    return out;
  }
  std::unique_ptr<FakeServer> server = FakeServer::Start();
  testsupport::CaptureLogger log;
  std::shared_ptr<RecordingWSSMetrics> metrics = std::make_shared<RecordingWSSMetrics>();
  std::shared_ptr<Rollup> rollup;
  std::atomic<int> dials{0};
  bool distinctSubIds = false;  // "0xs1", "0xs2", ... instead of "0x1"
  std::atomic<int> subscribes{0};
  int dropAfter = 0;  // server thread only
  int held = 0;
};

TEST_F(WSSClientTest, ThreeConcurrentFailuresCauseOneRedial) {
  auto client = Client();
  dropAfter = 3;  // the first connection drops once three reads wait on it
  std::vector<rt::Result<ethrpc::Header>> got(3, rt::Error(rt::New("unset")));
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&, i] { got[i] = client->HeaderByNumber(rt::Context::Background(), ethrpc::BigInt(1000)); });
    }
  }
  for (auto& g : got) {
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->number, 1000u);
  }
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(metrics->rec.Counter("tarnwell_rollup_ws_rpc_redials_total", {{"outcome", "success"}, {"provider", "p"}}), 1);
  EXPECT_EQ(metrics->rec.Gauge("tarnwell_rollup_ws_rpc_healthy"), 1);
  EXPECT_EQ(log.Count("redialed ws rpc client"), 1u);
}

TEST_F(WSSClientTest, ChainErrorAnswersAreReturnedWithoutRedial) {
  auto client = Client();
  auto r = client->BalanceAt(rt::Context::Background(), ethrpc::Address{}, ethrpc::BigInt(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rpc error: code=-32000 message=header not found");
  EXPECT_EQ(dials.load(), 0);
}

TEST_F(WSSClientTest, FailedRedialReturnsTheFirstErrorAndWarnsWithBoth) {
  auto client = Client();
  dropAfter = 1;
  server->SetWsRefuse(503);
  auto r = client->HeaderByNumber(rt::Context::Background(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(rt::Is(r.error(), ErrMuxClosed));
  auto warn = log.Find("ws rpc redial failed");
  ASSERT_EQ(warn.size(), 1u);
  // Both errors, each under its own key once.
  auto errors = warn[0].Values("error");
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(warn[0].fields);
  EXPECT_THAT(errors[0], ::testing::HasSubstr("redial ws rpc: dial Tarnwell Chain WebSocket: dial WebSocket (handshake_status=503)"));
  EXPECT_EQ(warn[0].Get("original_error"), r.error().Message());
  EXPECT_EQ(metrics->rec.Counter("tarnwell_rollup_ws_rpc_redials_total", {{"outcome", "error"}}), 1);
  EXPECT_EQ(metrics->rec.Gauge("tarnwell_rollup_ws_rpc_healthy"), 0);
}

TEST_F(WSSClientTest, TypedNewHeadsAndCloseEndsEverything) {
  auto client = Client();
  rt::Chan<ethrpc::Header> heads(4);
  auto sub = client->SubscribeNewHead(rt::Context::Background(), heads);
  ASSERT_TRUE(sub) << sub.error().Message();
  auto peer = server->LastPeer();
  peer->Send(Notification("\"0x1\"", kHeader));
  auto h = heads.Recv(rt::Context::Background());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->number, 1000u);
  peer->Send(Notification("\"0x1\"", "42"));  // not a header: the forwarder ends with the decode error
  auto err = RecvErr(rt::Context::Background(), (*sub)->Err());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Message().starts_with("unmarshal header: ")) << err->Message();
  ASSERT_TRUE(FakeServer::Eventually([&] {
    size_t n = 0;
    for (const auto& m : server->WsReceived()) n += ParseReq(m).method == "eth_unsubscribe";
    return n == 1;
  }));
  (*sub)->Unsubscribe();

  client->Close();
  auto n = client->NetworkID(rt::Context::Background());
  ASSERT_FALSE(n);
  EXPECT_TRUE(rt::Is(n.error(), errWSClientClosed));
  EXPECT_TRUE(rt::Is(client->Subscribe(rt::Context::Background(), "eth", {}).error(), errWSClientClosed));
}

// A listener that keeps nothing; it counts the notifications and can say when the connection
// was lost.
class NullListener final : public MuxListener {
 public:
  void OnNotification(std::string_view) override { ++notifications; }
  void OnLost(const rt::Error&) override {
    lostAt = std::chrono::steady_clock::now();
    lost = true;
  }
  std::atomic<int> notifications{0};
  std::chrono::steady_clock::time_point lostAt;  // set before lost
  std::atomic<bool> lost{false};
};

// Logged once a relay connection is up and taken into its slot. The chain stand-in counts a
// session once its side of the handshake has ended, which may come after the client's: the
// client's line is the count to wait for.
const std::string kRelayDialled = "dialed ws relay connection";

// The relay's subscriptions (SubscribeAsync) over a client of their own settings.
class RelayTest : public WSSClientTest {
 protected:
  void SetUp() override {
    distinctSubIds = true;
    WSSClientTest::SetUp();
  }

  struct Outcome {
    rt::Result<std::shared_ptr<ListenedSubscription>> sub = rt::Error(rt::New("unanswered"));
    std::chrono::steady_clock::time_point at;
  };

  std::shared_ptr<WSSClient> RelayClient(int relays, rt::Duration dialLimit = 10s, rt::Duration subscribeLimit = 10s) {
    RollupConfig config{server->HttpURL(), server->WsURL(), "p", {}, {}};
    config.mux.dial.handshakeTimeout = dialLimit;
    auto r = NewRollup(log.Logger(), config);
    auto ws = r->ConnectZkSyncWebSocket(rt::Context::Background());
    EXPECT_TRUE(ws);
    WSSSettings s = NoHealthLoop();
    s.relayConnections = relays;
    s.relaySubscribeTimeout = subscribeLimit;
    auto c = NewWSSClient(*ws, nullptr, server->WsURL(), nullptr,
                          [r](const rt::Context& dctx, std::shared_ptr<WSSMetrics> m) { return r->ConnectZkSyncWebSocketMux(dctx, m); },
                          log.Logger(), "p", s);
    c->SetMetrics(metrics);
    return c;
  }

  // Subscribes n times at once; the outcomes once all have come (or 30 s have passed).
  std::vector<Outcome> SubscribeAll(WSSClient& client, int n, const std::shared_ptr<NullListener>& listener = nullptr) {
    auto outcomes = std::make_shared<std::vector<Outcome>>(n);
    auto left = std::make_shared<std::atomic<int>>(n);
    for (int i = 0; i < n; ++i) {
      client.SubscribeAsync(rt::Context::Background(), "eth", {"\"newHeads\""}, listener ? listener : std::make_shared<NullListener>(),
                            [outcomes, left, i](rt::Result<std::shared_ptr<ListenedSubscription>> sub) {
                              (*outcomes)[i] = Outcome{std::move(sub), std::chrono::steady_clock::now()};
                              --*left;
                            });
    }
    EXPECT_TRUE(FakeServer::Eventually([&] { return left->load() == 0; }, 30000));
    return *outcomes;
  }
};

// A chain that takes the connection but never answers the handshake: the subscriptions that
// wait for a relay connection each get the failure of its one dial, all together (not one after
// the other, a dial limit each: outcomes a dial limit apart). How long after the start they come
// is the limit and the machine's load.
TEST_F(RelayTest, SubscriptionsWaitingForADialAllHaveItsOutcomeWithinOneDialLimit) {
  struct Case {
    int relays;
    int dials;  // handshakes the chain sees for three subscriptions
  };
  constexpr auto kDialLimit = 1500ms;
  for (const Case& k : {Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(k.relays);
    auto client = RelayClient(k.relays, kDialLimit);
    server->SetWsHangHandshakes(true);
    const int before = server->WsHandshakes();
    const auto start = std::chrono::steady_clock::now();
    auto outcomes = SubscribeAll(*client, 3);
    auto first = outcomes.front().at;
    auto last = first;
    for (const auto& o : outcomes) {
      ASSERT_FALSE(o.sub);
      EXPECT_THAT(o.sub.error().Message(), ::testing::HasSubstr("dial ws relay connection")) << o.sub.error().Message();
      EXPECT_GE(o.at - start, kDialLimit);  // the dial's own failure, at its limit
      first = std::min(first, o.at);
      last = std::max(last, o.at);
    }
    EXPECT_LT(last - first, kDialLimit);
    EXPECT_EQ(server->WsHandshakes() - before, k.dials);
    server->SetWsHangHandshakes(false);
    client->Close();
  }
}

// One relay connection is up, the other cannot be dialled: every subscription is taken by the
// one that is up, at once.
TEST_F(RelayTest, ALiveRelayConnectionTakesTheSubscriptionsOfOneThatIsDown) {
  auto client = RelayClient(2, 1h);
  auto first = SubscribeAll(*client, 1);  // dials relay connection 0
  ASSERT_TRUE(first[0].sub) << first[0].sub.error().Message();
  server->SetWsHangHandshakes(true);
  auto more = SubscribeAll(*client, 4);
  for (const auto& o : more) EXPECT_TRUE(o.sub) << o.sub.error().Message();
  EXPECT_EQ(metrics->rec.Gauge("tarnwell_rollup_ws_active_subscriptions", {{"subscription_type", "newHeads"}, {"provider", "p"}}), 5);
  server->SetWsHangHandshakes(false);
  client->Close();
}

// The gauges of the relay connections are their sums: the subscriptions of both connections,
// and the connections that are up.
TEST_F(RelayTest, TheGaugesAreSumsOverTheRelayConnections) {
  auto client = RelayClient(2);
  const Labels heads{{"subscription_type", "newHeads"}, {"provider", "p"}};
  const Labels provider{{"provider", "p"}};
  auto first = SubscribeAll(*client, 1);  // the first connection
  ASSERT_TRUE(first[0].sub);
  // The second connection is not up yet: the first takes it too, while the second is dialled.
  auto second = SubscribeAll(*client, 1);
  ASSERT_TRUE(second[0].sub);
  ASSERT_TRUE(FakeServer::Eventually([&] { return log.Count(kRelayDialled) == 2; }));
  EXPECT_EQ(metrics->rec.Gauge("tarnwell_rollup_ws_active_subscriptions", heads), 2);
  ASSERT_TRUE(FakeServer::Eventually([&] { return metrics->rec.Gauge("tarnwell_rollup_ws_mux_active_connections", provider) == 2; }));
  auto subs = SubscribeAll(*client, 3);  // spread over both, in an order the dials decide
  for (const auto& o : subs) ASSERT_TRUE(o.sub) << o.sub.error().Message();
  EXPECT_EQ(metrics->rec.Gauge("tarnwell_rollup_ws_active_subscriptions", heads), 5);
  (*subs[0].sub)->Unsubscribe();
  EXPECT_EQ(metrics->rec.Gauge("tarnwell_rollup_ws_active_subscriptions", heads), 4);
  ASSERT_TRUE(FakeServer::Eventually([&] { return LiveInAll() == 4; }));
  auto [dropped, onDropped] = FewestLive();  // a relay connection: the node's own holds none
  ASSERT_NE(dropped, nullptr);
  dropped->Drop();
  EXPECT_TRUE(FakeServer::Eventually([&] {
    return metrics->rec.Gauge("tarnwell_rollup_ws_active_subscriptions", heads) == 4 - onDropped &&
           metrics->rec.Gauge("tarnwell_rollup_ws_mux_active_connections", provider) == 1;
  }));
  client->Close();
  EXPECT_EQ(metrics->rec.Gauge("tarnwell_rollup_ws_active_subscriptions", heads), 0);
  EXPECT_EQ(metrics->rec.Gauge("tarnwell_rollup_ws_mux_active_connections", provider), 0);
}

// A chain that keeps the connection but stops answering (it still answers pings, so the read
// deadline never ends the connection): the subscribe it leaves unanswered fails at its limit,
// and when nothing else came on that connection meanwhile, the connection ends with it. Its
// subscriptions have heard of that end by the time the subscriber hears of its failure, and the
// next subscription dials a new connection. A chain only slow to answer the subscribe, still
// sending on that connection, keeps it.
TEST_F(RelayTest, AnUnansweredSubscribeEndsItsConnectionWhenNothingElseCame) {
  struct Case {
    const char* name;
    Stall stall;
    bool ends;  // the connection ends with the subscribe
  };
  constexpr auto kLimit = 500ms;
  constexpr auto kMargin = 5s;  // the end comes with the subscribe's failure; this is for a loaded machine
  const Labels readTimeouts{{"reason", "read_timeout"}, {"provider", "p"}};
  for (const Case& k : {Case{"silent", Stall::kSilent, true}, Case{"still notifying", Stall::kNotifying, false}}) {
    SCOPED_TRACE(k.name);
    auto client = RelayClient(1, 10s, kLimit);
    auto earlier = std::make_shared<NullListener>();
    auto first = SubscribeAll(*client, 1, earlier);
    ASSERT_TRUE(first[0].sub) << first[0].sub.error().Message();
    const size_t relayDials = log.Count(kRelayDialled);
    const size_t stalls = log.Count("chain WebSocket stalled, ending the connection");
    const double disconnections = metrics->rec.Counter("tarnwell_rollup_ws_disconnections_total", readTimeouts);
    stall = k.stall;
    const auto start = std::chrono::steady_clock::now();
    auto unanswered = SubscribeAll(*client, 1);
    ASSERT_FALSE(unanswered[0].sub);
    EXPECT_TRUE(rt::Is(unanswered[0].sub.error(), rt::ErrDeadlineExceeded)) << unanswered[0].sub.error().Message();
    EXPECT_GE(unanswered[0].at - start, kLimit);
    ASSERT_EQ(earlier->lost.load(), k.ends);
    if (k.ends) {
      EXPECT_LT(earlier->lostAt - start, kLimit + kMargin);
      EXPECT_LE(earlier->lostAt, unanswered[0].at);
    } else {
      EXPECT_EQ(earlier->notifications.load(), 1);
    }
    EXPECT_EQ(log.Count("chain WebSocket stalled, ending the connection") - stalls, k.ends ? 1u : 0u);
    EXPECT_EQ(metrics->rec.Counter("tarnwell_rollup_ws_disconnections_total", readTimeouts) - disconnections, k.ends ? 1 : 0);
    stall = Stall::kNone;
    auto next = SubscribeAll(*client, 1);
    ASSERT_TRUE(next[0].sub) << next[0].sub.error().Message();
    EXPECT_EQ(log.Count(kRelayDialled) - relayDials, k.ends ? 1u : 0u);
    client->Close();
  }
}

// Holds the connection's reading thread in OnLost until the test lets it go, as a busy
// reading thread would be held.
class HoldingListener final : public MuxListener {
 public:
  void OnNotification(std::string_view) override {}
  void OnLost(const rt::Error&) override {
    entered.set_value();
    release.get_future().wait();
  }
  std::promise<void> entered;
  std::promise<void> release;
};

// A relay connection that ended is replaced at the next subscription; a client's subscription
// on it may be the last to let go of it, on any task (a socket task): that waits for nothing,
// the connection's reading thread is joined by the client that replaced it.
TEST_F(RelayTest, LettingGoOfAReplacedConnectionWaitsForNothing) {
  auto client = RelayClient(1);
  auto holding = std::make_shared<HoldingListener>();
  std::promise<rt::Result<std::shared_ptr<ListenedSubscription>>> got;
  client->SubscribeAsync(rt::Context::Background(), "eth", {"\"newHeads\""}, holding,
                         [&](rt::Result<std::shared_ptr<ListenedSubscription>> s) { got.set_value(std::move(s)); });
  auto sub = got.get_future().get();
  ASSERT_TRUE(sub) << sub.error().Message();
  auto entered = holding->entered.get_future();
  server->LastPeer()->Drop();
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  client->SubscribeAsync(rt::Context::Background(), "eth", {"\"newHeads\""}, std::make_shared<NullListener>(),
                         [](rt::Result<std::shared_ptr<ListenedSubscription>>) {});
  ASSERT_TRUE(FakeServer::Eventually([&] { return log.Count(kRelayDialled) == 2; }));
  auto letGo = std::async(std::launch::async, [s = std::move(*sub)]() mutable { s.reset(); });
  const bool prompt = letGo.wait_for(3s) == std::future_status::ready;
  holding->release.set_value();
  letGo.wait();
  EXPECT_TRUE(prompt) << "letting go of the subscription waited for the connection's reading thread";
  client->Close();
}

TEST_F(WSSClientTest, ConnectWrapsHandshakeRefusal) {
  server->SetWsRefuse(403);
  auto conn = rollup->Connect(rt::Context::Background());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Message().starts_with(
      "connect zkSync WebSocket: dial Tarnwell Chain WebSocket: dial WebSocket (handshake_status=403): "))
      << conn.error().Message();
}

}  // namespace
}  // namespace tw::rollup
