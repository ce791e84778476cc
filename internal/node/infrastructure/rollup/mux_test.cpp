#include "internal/node/infrastructure/rollup/mux.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/node/infrastructure/rollup/test_peer.hpp"
#include "internal/node/infrastructure/rollup/wss_client.hpp"
#include "test/fakechain/fake_server.hpp"

namespace tw::rollup {
namespace {

using namespace std::chrono_literals;
using fakechain::FakeServer;
using namespace testing;

MuxSettings Periods(rt::Duration readTimeout, rt::Duration pingPeriod) {
  MuxSettings s;
  s.readTimeout = readTimeout;
  s.pingPeriod = pingPeriod;
  return s;
}

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server->OnWs([this](fakechain::WsPeer& peer, const std::string& msg) -> std::vector<std::string> {
      auto r = ParseReq(msg);
      if (r.method == "eth_subscribe") {
        if (hangSubscribes) return {};
        if (subscribeError) return {ErrorReply(r.id, -32000, "nope")};
        if (distinctSubIds) return {Result(r.id, "\"0xs" + std::to_string(++subscribes) + "\"")};
        return {Result(r.id, subIdReply)};
      }
      if (r.method == "eth_unsubscribe") return {Result(r.id, "true")};
      if (r.method == "eth_hang") return {};
      if (r.method == "eth_closeMe") {
        peer.CloseWith(1001, "going away");
        return {};
      }
      return {Result(r.id, "\"0x1\"")};
    });
  }

  std::shared_ptr<MuxConn> Dial(MuxSettings s = {}) {
    auto m = MuxConn::Dial(rt::Context::Background(), server->WsURL(), log.CtxLogger(), metrics, "p", s);
    EXPECT_TRUE(m) << m.error().Message();
    return *m;
  }
  std::shared_ptr<WSSClient> Client(MuxSettings s = {}) {
    auto mux = Dial(s);
    return NewWSSClient(nullptr, mux, server->WsURL(), nullptr,
                        [this, s](const rt::Context& c, std::shared_ptr<WSSMetrics> m) {
                          return MuxConn::Dial(c, server->WsURL(), log.CtxLogger(), m, "p", s);
                        },
                        log.Logger(), "p");
  }
  double Count(const std::string& name, const Labels& match = {}) { return metrics->rec.Counter(name, match); }
  size_t Sent(const std::string& method) {
    size_t n = 0;
    for (const auto& m : server->WsReceived()) n += ParseReq(m).method == method;
    return n;
  }

  std::unique_ptr<FakeServer> server = FakeServer::Start();
  testsupport::CaptureLogger log;
  std::shared_ptr<RecordingWSSMetrics> metrics = std::make_shared<RecordingWSSMetrics>();
  std::string subIdReply = "\"0xabc\"";
  bool subscribeError = false;
  bool hangSubscribes = false;  // eth_subscribe gets no answer (the test answers it)
  bool distinctSubIds = false;  // "0xs1", "0xs2", ... instead of subIdReply
  std::atomic<int> subscribes{0};
};

// Keeps every result it is handed, as the connection handed it.
class KeepingListener final : public MuxListener {
 public:
  void OnNotification(std::string_view result) override {
    std::lock_guard lock(mu_);
    texts_.emplace_back(result);
  }
  void OnSharedNotification(const SharedResult& result) override {
    std::lock_guard lock(mu_);
    shared_.push_back(result);
  }
  void OnLost(const rt::Error&) override {}
  size_t Count() {
    std::lock_guard lock(mu_);
    return shared_.size() + texts_.size();
  }
  std::vector<SharedResult> Shared() {
    std::lock_guard lock(mu_);
    return shared_;
  }

 private:
  std::mutex mu_;
  std::vector<SharedResult> shared_;
  std::vector<std::string> texts_;
};

TEST_F(MuxTest, CallsAreMatchedToAnswersAndErrorsKeepTheConnection) {
  auto mux = Dial();
  auto r = mux->sendRequest(rt::Context::Background(), "eth_blockNumber", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "\"0x1\"");
  subscribeError = true;
  auto s = mux->sendSubscribeRequest(rt::Context::Background(), "eth", "newHeads", {"\"newHeads\""});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "rpc error: code=-32000 message=nope");
  EXPECT_TRUE(mux->Alive());
  EXPECT_EQ(Count("tarnwell_rollup_ws_connections_total", {{"provider", "p"}}), 1);
}

TEST_F(MuxTest, SixtyFifthNotificationIsDroppedAndCounted) {
  auto client = Client();
  auto sub = client->Subscribe(rt::Context::Background(), "eth", {"\"newHeads\""});
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_EQ(metrics->rec.Gauge("tarnwell_rollup_ws_active_subscriptions", {{"subscription_type", "newHeads"}}), 1);
  auto peer = server->LastPeer();
  for (int i = 0; i < 65; ++i) peer->Send(Notification("\"0xabc\"", std::to_string(i)));
  // The reader counts a message as received before it hands it on, and counts the drop after:
  // wait for the drop, which comes last.
  ASSERT_TRUE(FakeServer::Eventually(
      [&] { return Count("tarnwell_rollup_ws_messages_dropped_total", {{"subscription_type", "newHeads"}}) == 1; }));
  EXPECT_EQ(Count("tarnwell_rollup_ws_messages_received_total"), 65);
  auto notes = (*sub)->Notifications();
  EXPECT_EQ(notes.Len(), 64u);
  EXPECT_EQ(*notes.TryRecv(), "0");
  // An unknown subscription id is dropped silently.
  peer->Send(Notification("\"0xdead\"", "1"));
  peer->Send(Notification("\"0xabc\"", "65"));
  ASSERT_TRUE(FakeServer::Eventually([&] { return Count("tarnwell_rollup_ws_messages_received_total") == 66; }));
}

// The chain sends each of its subscriptions a frame of its own: equal results in a row are one
// text, handed to each listener; any other result is a text of its own, whole.
TEST_F(MuxTest, EqualResultsInARowShareOneText) {
  distinctSubIds = true;
  auto mux = Dial();
  std::vector<std::shared_ptr<KeepingListener>> listeners;
  for (int i = 0; i < 3; ++i) {
    auto l = std::make_shared<KeepingListener>();
    std::promise<bool> confirmed;
    mux->sendSubscribeRequestAsync("eth", "newHeads", {"\"newHeads\""}, l, std::nullopt,
                                   [&](rt::Result<MuxConn::Subscribed> s) { confirmed.set_value(s.has_value()); });
    ASSERT_TRUE(confirmed.get_future().get());
    listeners.push_back(l);
  }
  const std::string big = "\"" + std::string(100000, 'b') + "\"";  // past a read of the socket
  struct Row {
    int sub;             // 1..3
    std::string result;
    int sameAs;          // the row whose text this one shares, or -1: a text of its own
  };
  const std::vector<Row> rows = {
      {1, R"({"number":"0x1"})", -1},
      {2, R"({"number":"0x1"})", 0},
      {3, R"({"number":"0x1"})", 0},
      {1, R"({"number":"0x2"})", -1},
      {2, R"({"number":"0x20"})", -1},  // other bytes
      {3, R"({"number":"0x2"})", -1},   // equal to a text before the last one: kept no longer
      {1, big, -1},
      {2, big, 6},
      {3, R"({"number":"0x3"})", -1},
  };
  auto peer = server->LastPeer();
  for (const auto& r : rows) peer->Send(Notification("\"0xs" + std::to_string(r.sub) + "\"", r.result));
  ASSERT_TRUE(FakeServer::Eventually([&] { return listeners[0]->Count() + listeners[1]->Count() + listeners[2]->Count() == rows.size(); }));
  std::vector<size_t> next(3, 0);
  std::vector<SharedResult> got;
  for (const auto& r : rows) {
    auto mine = listeners[r.sub - 1]->Shared();
    ASSERT_LT(next[r.sub - 1], mine.size());
    got.push_back(mine[next[r.sub - 1]++]);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i]);
    EXPECT_EQ(*got[i], rows[i].result);
    if (rows[i].sameAs >= 0) {
      EXPECT_EQ(got[i], got[rows[i].sameAs]);
    } else {
      for (size_t j = 0; j < i; ++j) EXPECT_NE(got[i], got[j]) << j;
    }
  }
}

// A subscribe the chain does not answer in time fails; a confirmation that comes later is
// unsubscribed at once, and its notifications go nowhere. A late error answer is dropped.
TEST_F(MuxTest, ASubscribeUnansweredInTimeFailsAndALateConfirmationIsUnsubscribed) {
  hangSubscribes = true;
  struct Case {
    std::string lateAnswer;  // to request id 1, the connection's first
    size_t unsubscribes;
  };
  const std::vector<Case> cases = {
      {Result("1", "\"0xlate\""), 1},
      {ErrorReply("1", -32000, "nope"), 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.lateAnswer);
    metrics = std::make_shared<RecordingWSSMetrics>();
    const size_t before = Sent("eth_unsubscribe");
    auto mux = Dial();
    auto listener = std::make_shared<KeepingListener>();
    std::promise<rt::Error> failed;
    mux->sendSubscribeRequestAsync("eth", "newHeads", {"\"newHeads\""}, listener, 100ms,
                                   [&](rt::Result<MuxConn::Subscribed> s) { failed.set_value(s ? rt::Error{} : s.error()); });
    const rt::Error err = failed.get_future().get();
    EXPECT_TRUE(rt::Is(err, rt::ErrDeadlineExceeded)) << err.Message();
    auto peer = server->LastPeer();
    peer->Send(k.lateAnswer);
    peer->Send(Notification("\"0xlate\"", "1"));
    // Frames are handled in order: once this call is answered, the two before it have been.
    ASSERT_TRUE(mux->sendRequest(rt::Context::Background(), "eth_blockNumber", {}));
    ASSERT_TRUE(FakeServer::Eventually([&] { return Sent("eth_unsubscribe") == before + k.unsubscribes; }));
    for (const auto& m : server->WsReceived()) {
      auto r = ParseReq(m);
      if (r.method == "eth_unsubscribe") {
        EXPECT_EQ(boost::json::serialize(r.params), R"(["0xlate"])");
      }
    }
    EXPECT_EQ(listener->Count(), 0u);
    EXPECT_EQ(Count("tarnwell_rollup_ws_messages_received_total"), 0);
    EXPECT_TRUE(mux->Alive());
  }
}

TEST_F(MuxTest, StringAndNumberSubscriptionIdsNameTheSameSubscription) {
  EXPECT_EQ(*parseSubID("\"7\""), "7");
  EXPECT_EQ(*parseSubID("7"), "7");
  EXPECT_EQ(parseSubID("{}").error().Message(), "cannot parse subscription ID: {}");
  subIdReply = "\"7\"";
  auto client = Client();
  auto sub = client->Subscribe(rt::Context::Background(), "eth", {"42"});
  ASSERT_TRUE(sub);
  EXPECT_EQ(metrics->rec.Gauge("tarnwell_rollup_ws_active_subscriptions", {{"subscription_type", "unknown"}}), 1);
  server->LastPeer()->Send(Notification("7", "\"hello\""));
  auto got = (*sub)->Notifications().Recv(rt::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "\"hello\"");
}

TEST_F(MuxTest, SecondUnsubscribeSendsNothing) {
  auto client = Client();
  auto sub = client->Subscribe(rt::Context::Background(), "eth", {"\"logs\""});
  ASSERT_TRUE(sub);
  (*sub)->Unsubscribe();
  (*sub)->Unsubscribe();
  EXPECT_EQ(Sent("eth_unsubscribe"), 1u);
  EXPECT_TRUE((*sub)->Notifications().Closed());
  EXPECT_FALSE(RecvErr(rt::Context::Background(), (*sub)->Err()));  // closed without a value
  EXPECT_EQ(metrics->rec.Gauge("tarnwell_rollup_ws_active_subscriptions", {{"subscription_type", "logs"}}), 0);
}

TEST_F(MuxTest, PeerCloseEndsWaitingCallsAndSubscriptions) {
  auto client = Client();
  auto sub = client->Subscribe(rt::Context::Background(), "eth", {"\"newHeads\""});
  ASSERT_TRUE(sub);
  auto mux = client->currentMux(rt::Context::Background());
  ASSERT_TRUE(mux);
  auto r = (*mux)->sendRequest(rt::Context::Background(), "eth_closeMe", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(rt::Is(r.error(), ErrMuxClosed));
  EXPECT_NE(r.error().Message().find("ws mux closed: read WebSocket message: "), std::string::npos) << r.error().Message();
  auto e = RecvErr(rt::Context::Background(), (*sub)->Err());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), r.error().Message());
  EXPECT_TRUE(FakeServer::Eventually([&] { return (*sub)->Notifications().Closed(); }));
  EXPECT_EQ(Count("tarnwell_rollup_ws_disconnections_total", {{"reason", "peer_closed"}}), 1);
  // The reader lowers the gauge as it finishes, which may be just after the subscription closed.
  EXPECT_TRUE(FakeServer::Eventually([&] { return metrics->rec.Gauge("tarnwell_rollup_ws_mux_active_connections") == 0; }));
  // The next subscription redials.
  auto again = client->Subscribe(rt::Context::Background(), "eth", {"\"newHeads\""});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(log.Count("redialed ws mux"), 1u);
}

TEST_F(MuxTest, SilentPeerEndsTheConnectionWithReadTimeout) {
  server->SetWsSilent(true);
  auto mux = Dial(Periods(200ms, 1h));
  auto r = mux->sendRequest(rt::Context::Background(), "eth_blockNumber", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(Count("tarnwell_rollup_ws_disconnections_total", {{"reason", "read_timeout"}}), 1);
}

TEST_F(MuxTest, PongsRenewTheReadDeadline) {
  // A read time-out far above the ping period, so that a loaded machine that delays a ping or
  // its pong by a few hundred milliseconds does not end the connection.
  auto mux = Dial(Periods(1s, 40ms));
  std::this_thread::sleep_for(3s);  // three read time-outs' worth of silence but for the pongs
  EXPECT_TRUE(mux->Alive()) << mux->shutdownErr().Message();
  EXPECT_TRUE(mux->sendRequest(rt::Context::Background(), "eth_blockNumber", {}));
}

TEST_F(MuxTest, UndecodableFramesEndTheConnectionWithDecodeError) {
  const std::string frames[] = {"not json", R"({"jsonrpc":"2.0","id":1,"error":"text"})"};
  for (const auto& frame : frames) {
    metrics = std::make_shared<RecordingWSSMetrics>();
    auto mux = Dial();
    server->LastPeer()->Send(frame);
    ASSERT_TRUE(FakeServer::Eventually([&] { return !mux->Alive(); })) << frame;
    EXPECT_EQ(Count("tarnwell_rollup_ws_disconnections_total", {{"reason", "decode_error"}}), 1) << frame;
  }
  // A bad id is logged and dropped; the connection stays.
  auto mux = Dial();
  server->LastPeer()->Send(R"({"jsonrpc":"2.0","id":"x","result":1})");
  ASSERT_TRUE(FakeServer::Eventually([&] { return log.Count("response with unparseable id") == 1; }));
  EXPECT_TRUE(mux->Alive());
}

TEST_F(MuxTest, CallerContextEndsItsOwnWait) {
  auto mux = Dial();
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 50ms);
  auto r = mux->sendRequest(ctx, "eth_hang", {});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(rt::Is(r.error(), rt::ErrDeadlineExceeded));
  EXPECT_TRUE(mux->Alive());
}

}  // namespace
}  // namespace tw::rollup
