#include "internal/node/infrastructure/rollup/wss_client.hpp"

#include <atomic>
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
      if (r.method == "eth_subscribe") return {Result(r.id, "\"0x1\"")};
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

  std::unique_ptr<FakeServer> server = FakeServer::Start();
  testsupport::CaptureLogger log;
  std::shared_ptr<RecordingWSSMetrics> metrics = std::make_shared<RecordingWSSMetrics>();
  std::shared_ptr<Rollup> rollup;
  std::atomic<int> dials{0};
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
