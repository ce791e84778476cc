#include "internal/node/api/app/http/handlers/rpc/wsprotocol/handler.hpp"

#include <algorithm>
#include <future>
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/node/api/app/http/handlers/rpc/httpprotocol/handler.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/testing/fakes.hpp"
#include "internal/node/api/app/http/handlers/rpc/wsprotocol/upstream.hpp"
#include "internal/node/api/app/http/routes.hpp"
#include "internal/node/infrastructure/server/servers.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "internal/platform/http/testing/ws_client.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/fakechain/rpc_script.hpp"

namespace tw::wsprotocol {
namespace {

using namespace std::chrono_literals;
using http::testing::WSClient;
namespace json = boost::json;

bool Eventually(const std::function<bool()>& cond) { return fakechain::FakeServer::Eventually(cond); }

// The ping interval where a connection must live through read deadlines by answering pings.
// The deadline comes two intervals after the last frame read, which leaves the client one
// interval from a ping's due time to answer it: a stall of the whole machine longer than that
// (over 300 ms at a load of 30) holds the ping back until the deadline's own turn, and the
// client looks silent. A second is long against such stalls; the tests still count the
// deadlines passed, by the pings answered.
constexpr auto kAnsweredPingInterval = 1s;

const std::string kSlowConsumerDrops = "tarnwell_node_ws_inbound_slow_consumer_drops_total";

// The counters the handler reports.
class CountingMetrics final : public InboundMetrics {
 public:
  void IncrementCounter(const std::string& name, const Labels&) override {
    std::lock_guard lock(mu_);
    ++counts_[name];
  }
  void SetGauge(const std::string&, double, const Labels&) override {}
  int Count(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
};

// Holds each call of a method until the test lets them all go or the call's context ends.
class Holding {
 public:
  Holding() {
    auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
    released_ = ctx;
    release_ = cancel;
  }
  processor::testing::Script::Hook Hook() {
    return [this](const rt::Context& call) {
      auto [wait, stop] = rt::WithCancel(call);
      rt::Registration released = released_.OnDone(stop);
      ++held;
      wait.WaitDone();
      if (call.Done()) ++cancelled;
    };
  }
  void Release() { release_(); }

  std::atomic<int> held{0};       // calls that came
  std::atomic<int> cancelled{0};  // calls whose context ended while held

 private:
  rt::Context released_;
  rt::CancelFunc release_;
};

// The node's RPC listener with the WebSocket route, relaying subscriptions through the node's
// own chain client to a scripted chain.
class WSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = fakechain::FakeServer::Start();
    fake->OnHttp([this](const std::string& body) { return script.Answer(body); });
    fake->OnWs([this](fakechain::WsPeer& peer, const std::string& msg) { return AnswerWs(peer, msg); });
    // The clients' subscriptions on one connection of their own (the last the chain saw),
    // unless a test asks for more.
    chain.wss.relayConnections = relayConnections;
    chain.wss.relaySubscribeTimeout = relaySubscribeTimeout;
    ASSERT_FALSE(chain.Connect(fake->Port(), rt::Context::Background()));
    tarn->Set("tarn_syncing", "false");
    tarn->Set("tarn_call", R"("called")");
  }
  void TearDown() override {
    holding.Release();
    if (wsHandler) wsHandler->Close();
    serving.reset();
    chain.zk->Close();
    fake->Stop();
  }

  void Build(const std::function<void(config::WebSocketConfig&)>& tweak = {}) {
    config::WebSocketConfig cfg;
    cfg.Enabled = true;
    if (tweak) tweak(cfg);
    // The buckets refill only when a test moves this clock: a loaded machine's slow calls
    // bring no token back between a test's calls.
    auto p = processor::NewProcessorProvider(log.CtxLogger(), {}, {}, whitelist, tarn,
                                             std::make_shared<processor::testing::FakeDebugHandler>(), chain.zk,
                                             {.clock = limiterClock});
    ASSERT_TRUE(p.has_value());
    hub = NewHub(cfg.Normalised().MaxSubsPerConn);
    hub->Register(NewUpstreamProvider("eth", NewWSSClientSubscriber(chain.conn->WSSClient()), log.CtxLogger()));
    wsHandler = NewRequestHandler(cfg, hub, *p, (*p)->RateLimiter(), (*p)->MethodFilterer(), metrics, log.CtxLogger());
    auto s = server::NewRPCServer(log.Logger(), {});
    ASSERT_TRUE(s.has_value());
    rpcServer = *s;
    ASSERT_FALSE(app::RegisterRoutes(*rpcServer, httpprotocol::NewRequestHandler(log.CtxLogger(), *p, 0, 0), wsHandler, nullptr, "/"));
    serving = std::make_unique<http::testing::Serving>(*rpcServer->Server());
  }

  // The scripted chain's WebSocket side: subscriptions get ids "0xs1", "0xs2", ...
  std::vector<std::string> AnswerWs(fakechain::WsPeer& peer, const std::string& msg) {
    json::value v = json::parse(msg);
    const auto& o = v.as_object();
    std::string id = json::serialize(o.at("id"));
    std::string method(o.at("method").as_string());
    std::string result = R"("0x7a69")";
    std::vector<std::string> out;
    int sub = 0;
    if (method == "eth_subscribe") {
      if (hangSubscribes) return out;
      sub = ++upstreamSubs;
      result = "\"0xs" + std::to_string(sub) + "\"";
      std::lock_guard lock(subscribedOnMu);
      subscribedOn.push_back(&peer);
    }
    if (method == "eth_unsubscribe") result = "true";
    out.push_back(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}");
    // A chain with a head at hand sends it right behind the confirmation.
    if (sub && notifyOnSubscribe) out.push_back(Notification(sub, "\"first\""));
    return out;
  }
  static std::string Notification(int n, const std::string& result) {
    return R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":"0xs)" + std::to_string(n) +
           R"(","result":)" + result + "}}";
  }
  // A notification from the chain for its subscription n.
  void Push(int n, const std::string& result) { fake->LastPeer()->Send(Notification(n, result)); }
  int UpstreamCount(const std::string& method) {
    int n = 0;
    for (const auto& m : fake->WsReceived()) n += m.find("\"" + method + "\"") != std::string::npos;
    return n;
  }

  std::unique_ptr<WSClient> Dial(std::string_view origin = {}) {
    auto c = WSClient::Dial(serving->Addr(), "/", origin);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    return c ? std::move(*c) : nullptr;
  }
  static std::string Call(WSClient& c, const std::string& request) {
    EXPECT_FALSE(c.WriteText(request));
    auto r = c.Read();
    return r ? *r : "read failed: " + r.error().Message();
  }
  // Subscribes to new heads; the local id.
  static std::string SubscribeHeads(WSClient& c, int id) {
    std::string reply = Call(c, R"({"jsonrpc":"2.0","method":"eth_subscribe","params":["newHeads"],"id":)" + std::to_string(id) + "}");
    json::error_code ec;
    json::value v = json::parse(reply, ec);
    if (ec || !v.is_object() || !v.as_object().contains("result") || !v.at("result").is_string()) {
      ADD_FAILURE() << "subscribe answered " << reply;
      return {};
    }
    return std::string(v.at("result").as_string());
  }
  static std::string NotificationFor(const std::string& local, const std::string& result) {
    return R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":")" + local + R"(","result":)" + result + "}}";
  }

  testsupport::CaptureLogger log;
  std::unique_ptr<fakechain::FakeServer> fake;
  fakechain::RpcScript script;
  zksync::testing::ChainClient chain;
  std::shared_ptr<processor::testing::FakeTarnwellHandler> tarn = std::make_shared<processor::testing::FakeTarnwellHandler>();
  std::vector<std::string> whitelist;  // client addresses without rate limits
  std::shared_ptr<rt::FakeClock> limiterClock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<CountingMetrics> metrics = std::make_shared<CountingMetrics>();
  Holding holding;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<RequestHandler> wsHandler;
  std::shared_ptr<server::EchoServerProvider> rpcServer;
  std::unique_ptr<http::testing::Serving> serving;
  std::atomic<int> upstreamSubs{0};
  std::mutex subscribedOnMu;
  std::vector<const fakechain::WsPeer*> subscribedOn;  // the chain connection of each confirmed subscribe
  bool notifyOnSubscribe = false;
  std::atomic<bool> hangSubscribes{false};  // the chain does not answer eth_subscribe
  int relayConnections = 1;
  rt::Duration relaySubscribeTimeout = std::chrono::seconds{10};
};

// The clients' subscriptions spread over several connections to the chain.
class WSTestThreeRelays : public WSTest {
 protected:
  void SetUp() override {
    relayConnections = 3;
    WSTest::SetUp();
  }
};

TEST_F(WSTest, RequestTable) {
  Build();
  auto c = Dial();
  ASSERT_TRUE(c);
  script.Set("eth_blockNumber", R"("result":"0x10")");
  struct Case {
    std::string request;
    std::string want;  // empty: no answer (the next row's answer is the next frame)
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"tarn_syncing"})", ""},
      {R"({"jsonrpc":"2.0","method":"tarn_syncing","id":0})", R"({"jsonrpc":"2.0","result":false,"id":0})"},
      {R"({"jsonrpc":"2.0","method":"tarn_syncing","id":"abc"})", R"({"jsonrpc":"2.0","result":false,"id":"abc"})"},
      {R"({"jsonrpc":"2.0","method":"eth_blockNumber"})", ""},
      {R"({"jsonrpc":"2.0","method":"eth_blockNumber","id":"abc"})", R"({"jsonrpc":"2.0","result":"0x10","id":"abc"})"},
      {R"({"jsonrpc":"2.0","method":"eth_unsubscribe"})", ""},
      {R"({"jsonrpc":"2.0","method":"x"})", ""},
      {R"({"jsonrpc":"1.0","method":"tarn_syncing"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null})"},
      {R"([{"jsonrpc":"2.0","method":"tarn_syncing","id":2}])",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: cannot decode array into a request object"},"id":null})"},
      {R"({"jsonrpc":"1.0","method":"tarn_syncing","id":3})", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":3})"},
      {R"({"jsonrpc":"2.0","method":"eth_unsubscribe","id":4})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"missing subscription id"},"id":4})"},
      {R"({"jsonrpc":"2.0","method":"eth_unsubscribe","params":[5],"id":5})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid subscription id"},"id":5})"},
      {R"({"jsonrpc":"2.0","method":"tarn_subscribe","params":["x"],"id":6})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"subscribe namespace not supported: tarn"},"id":6})"},
      {R"({"jsonrpc":"2.0","method":"eth_unsubscribe","params":["nope"],"id":7})", R"({"jsonrpc":"2.0","result":false,"id":7})"},
      {R"({"jsonrpc":"2.0","method":"tarn_call","id":8})", R"({"jsonrpc":"2.0","result":"called","id":8})"},
      {R"({"jsonrpc":"2.0","method":"tarn_call","id":9})", R"({"jsonrpc":"2.0","result":"called","id":9})"},
      {R"({"jsonrpc":"2.0","method":"tarn_call","id":10})",
       R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"rate limit exceeded for tarn_call"},"id":10})"},
      {R"({"jsonrpc":"2.0","method":"tarn_call"})", ""},
      {R"({"jsonrpc":"2.0","method":"tarn_syncing","id":11})", R"({"jsonrpc":"2.0","result":false,"id":11})"},
      {R"({"jsonrpc":"2.0","method":"eth_subscribe","params":{"kind":"newHeads"},"id":12})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: expected a list of parameters, not an object"},"id":12})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    if (k.want.empty()) {
      EXPECT_FALSE(c->WriteText(k.request));
      continue;
    }
    EXPECT_EQ(Call(*c, k.request), k.want);
  }
}

// A refusal holds the connection's next call until a token is back (tarn_call: 2 a second), so
// a client that loops on refusals over one connection gets no more of them than its rate.
TEST_F(WSTest, ACallAfterARefusalWaitsForTheToken) {
  Build();
  auto c = Dial();
  ASSERT_TRUE(c);
  const std::string call = R"({"jsonrpc":"2.0","method":"tarn_call","id":1})";
  EXPECT_EQ(Call(*c, call), R"({"jsonrpc":"2.0","result":"called","id":1})");
  EXPECT_EQ(Call(*c, call), R"({"jsonrpc":"2.0","result":"called","id":1})");
  EXPECT_EQ(Call(*c, call), R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"rate limit exceeded for tarn_call"},"id":1})");
  const auto refused = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(*c, R"({"jsonrpc":"2.0","method":"tarn_syncing","id":2})"), R"({"jsonrpc":"2.0","result":false,"id":2})");
  EXPECT_GE(std::chrono::steady_clock::now() - refused, std::chrono::milliseconds(450));
}

// A client's mistake is the client's, not the node's: methods the node does not serve (a
// library's keep-alive asks for net_version every 30 s) and methods it names but does not
// implement, asked over HTTP and over WebSocket, are answered with their error and leave no
// line above the level of the row in the log.
TEST_F(WSTest, AClientsMistakesAreNoErrorOfTheNode) {
  Build();
  auto c = Dial();
  ASSERT_TRUE(c);
  using logging::LogLevel;
  struct Case {
    std::string method;
    std::string params;
    int64_t code;
    LogLevel most;  // the highest level of a line about the call
  };
  const std::vector<Case> cases = {
      {"net_version", "[]", -32601, LogLevel::kInfo},
      {"web3_clientVersion", "[]", -32601, LogLevel::kInfo},
      {"net_listening", "[]", -32601, LogLevel::kInfo},
      {"anvil_nodeInfo", "[]", -32601, LogLevel::kInfo},
      {"tarn_estimateGas", R"([{"to":"0x0000000000000000000000000000000000000001"}])", -32004, LogLevel::kWarn},
      {"tarn_protocolVersion", "[]", -32004, LogLevel::kWarn},
  };
  auto code = [](const std::string& answer) -> int64_t {
    json::error_code ec;
    json::value v = json::parse(answer, ec);
    if (ec || !v.is_object() || !v.as_object().contains("error")) return 0;
    return v.at("error").at("code").to_number<int64_t>();
  };
  int id = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    log.Clear();
    const std::string request = R"({"jsonrpc":"2.0","method":")" + k.method + R"(","params":)" + k.params + ",\"id\":";
    EXPECT_EQ(code(Call(*c, request + std::to_string(++id) + "}")), k.code) << "over WebSocket";
    auto posted = http::testing::Do(testsupport::TestCtx(), serving->Addr(),
                                    {.method = "POST", .target = "/", .headers = {{"Content-Type", "application/json"}},
                                     .body = request + std::to_string(++id) + "}"});
    ASSERT_TRUE(posted.has_value()) << posted.error().Message();
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(code(posted->body), k.code) << "over HTTP: " << posted->body;
    for (const auto& line : log.Lines()) {
      EXPECT_LE(line.level, k.most) << line.message << " " << line.Get("error").value_or("");
    }
  }
}

TEST_F(WSTest, SubscriptionsRelayNotificationsUnderLocalIDs) {
  Build();
  auto c = Dial();
  ASSERT_TRUE(c);
  std::string reply = Call(*c, R"({"jsonrpc":"2.0","method":"eth_subscribe","params":["newHeads"],"id":1})");
  json::value r = json::parse(reply);
  std::string local(r.at("result").as_string());
  EXPECT_EQ(local.size(), 36u);
  EXPECT_EQ(UpstreamCount("eth_subscribe"), 1);
  // The chain client's own calls (its eth_chainId after connecting) may reach the chain after the
  // subscription, so look for the subscription itself rather than the last message.
  const auto received = fake->WsReceived();
  const auto subscribe = std::ranges::find_if(
      received, [](const std::string& m) { return m.find(R"("method":"eth_subscribe")") != std::string::npos; });
  ASSERT_NE(subscribe, received.end());
  EXPECT_NE(subscribe->find(R"("params":["newHeads"])"), std::string::npos) << *subscribe;

  Push(1, R"({"number":12345678901234567890123})");
  auto note = c->Read();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":")" + local +
                       R"(","result":{"number":12345678901234567890123}}})");

  EXPECT_EQ(Call(*c, R"({"jsonrpc":"2.0","method":"eth_unsubscribe","params":[")" + local + R"("],"id":2})"),
            R"({"jsonrpc":"2.0","result":true,"id":2})");
  EXPECT_EQ(Call(*c, R"({"jsonrpc":"2.0","method":"eth_unsubscribe","params":[")" + local + R"("],"id":3})"),
            R"({"jsonrpc":"2.0","result":false,"id":3})");
  EXPECT_TRUE(Eventually([&] { return UpstreamCount("eth_unsubscribe") == 1; }));
}

// The chain sends one head to each of its subscriptions in a frame of its own, with the same
// bytes, which the node keeps once for all: every client subscription still gets it under its
// own local id, whole, in the order the chain sent them.
TEST_F(WSTest, OneHeadForManySubscriptionsKeepsEachLocalID) {
  Build();
  std::vector<std::unique_ptr<WSClient>> clients;
  std::vector<std::vector<std::string>> locals;  // per client, in the order of the chain's ids
  for (int k = 0; k < 2; ++k) {
    clients.push_back(Dial());
    ASSERT_TRUE(clients.back());
    locals.emplace_back();
    for (int i = 0; i < 3 - k; ++i) {
      locals.back().push_back(SubscribeHeads(*clients.back(), i + 1));
    }
  }
  ASSERT_EQ(upstreamSubs.load(), 5);
  // A head past a read of the chain's socket, then a small one; each to every subscription.
  const std::vector<std::string> heads = {R"({"hash":"0x)" + std::string(70000, 'a') + R"("})", R"({"hash":"0x2"})"};
  for (const auto& head : heads) {
    for (int n = 1; n <= 5; ++n) Push(n, head);
  }
  for (size_t k = 0; k < clients.size(); ++k) {
    for (const auto& head : heads) {
      for (const auto& local : locals[k]) {
        auto note = clients[k]->Read();
        ASSERT_TRUE(note.has_value()) << note.error().Message();
        EXPECT_EQ(*note, NotificationFor(local, head)) << "client " << k << ", " << local;
      }
    }
  }
}

// A subscribe the chain refuses is answered with the chain's text; one whose connection to the
// chain fails says the chain is unavailable, not how the node reaches it.
TEST_F(WSTest, FailedSubscribesKeepTheChainsEndpointOut) {
  fake->OnWs([this](fakechain::WsPeer& peer, const std::string& msg) -> std::vector<std::string> {
    if (msg.find(R"("method":"eth_subscribe")") == std::string::npos) return AnswerWs(peer, msg);
    if (msg.find(R"("bogus")") != std::string::npos) {
      std::string id = json::serialize(json::parse(msg).at("id"));
      return {R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32602,"message":"unknown subscription type"}})"};
    }
    peer.Drop();
    return {};
  });
  Build();
  auto c = Dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(Call(*c, R"({"jsonrpc":"2.0","method":"eth_subscribe","params":["bogus"],"id":1})"),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"rpc error: code=-32602 message=unknown subscription type"},"id":1})");
  std::string failed = Call(*c, R"({"jsonrpc":"2.0","method":"eth_subscribe","params":["newHeads"],"id":2})");
  EXPECT_EQ(failed, R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"settlement chain unavailable"},"id":2})");
  EXPECT_EQ(failed.find(std::to_string(fake->Port())), std::string::npos);
  EXPECT_EQ(log.Count("ws subscribe failed"), 1u);
}

TEST_F(WSTest, SubscriptionCapAndCloseUnsubscribesEach) {
  Build();
  auto c = Dial();
  ASSERT_TRUE(c);
  std::string first;
  for (int i = 1; i <= 32; ++i) {
    std::string reply = Call(*c, R"({"jsonrpc":"2.0","method":"eth_subscribe","params":["newHeads"],"id":1})");
    ASSERT_NE(reply.find(R"("result":")"), std::string::npos) << reply;
    if (i == 1) first = std::string(json::parse(reply).at("result").as_string());
  }
  EXPECT_EQ(Call(*c, R"({"jsonrpc":"2.0","method":"eth_subscribe","params":["newHeads"],"id":33})"),
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"subscription limit reached"},"id":33})");
  EXPECT_EQ(Call(*c, R"({"jsonrpc":"2.0","method":"eth_unsubscribe","params":[")" + first + R"("],"id":34})"),
            R"({"jsonrpc":"2.0","result":true,"id":34})");
  EXPECT_NE(Call(*c, R"({"jsonrpc":"2.0","method":"eth_subscribe","params":["newHeads"],"id":35})").find(R"("result":")"),
            std::string::npos);
  ASSERT_FALSE(c->Close());
  EXPECT_TRUE(Eventually([&] { return UpstreamCount("eth_unsubscribe") == 33 && wsHandler->ActiveConns() == 0; }));
  EXPECT_EQ(hub->Count("any"), 0u);
}

TEST_F(WSTest, UpstreamLossIsToldOnceThenNothing) {
  Build();
  auto c = Dial();
  ASSERT_TRUE(c);
  std::string reply = Call(*c, R"({"jsonrpc":"2.0","method":"eth_subscribe","params":["newHeads"],"id":1})");
  std::string local(json::parse(reply).at("result").as_string());
  fake->LastPeer()->Drop();
  auto note = c->Read();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":")" + local +
                       R"(","result":{"error":"upstream connection lost"}}})");
  // The next frame is the answer to the next request: nothing more came on the subscription.
  EXPECT_EQ(Call(*c, R"({"jsonrpc":"2.0","method":"tarn_syncing","id":2})"), R"({"jsonrpc":"2.0","result":false,"id":2})");
  EXPECT_EQ(Call(*c, R"({"jsonrpc":"2.0","method":"eth_unsubscribe","params":[")" + local + R"("],"id":3})"),
            R"({"jsonrpc":"2.0","result":true,"id":3})");
}

TEST_F(WSTest, ConnectionCapsPerAddress) {
  Build();
  std::vector<std::unique_ptr<WSClient>> open;
  for (int i = 0; i < 16; ++i) open.push_back(Dial());
  auto refused = WSClient::Dial(serving->Addr(), "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("429"), std::string::npos) << refused.error().Message();
  ASSERT_FALSE(open.back()->Close());
  open.pop_back();
  ASSERT_TRUE(Eventually([&] { return wsHandler->ActiveConns() == 15; }));
  open.push_back(Dial());
  EXPECT_TRUE(open.back());
  for (auto& c : open) (void)c->Close();
  EXPECT_TRUE(Eventually([&] { return wsHandler->ActiveConns() == 0 && wsHandler->TrackedAddresses() == 0; }));
}

TEST_F(WSTest, ConcurrentHandshakesNeverPassTheCap) {
  Build();
  std::mutex mu;
  std::vector<std::unique_ptr<WSClient>> accepted;
  int refused = 0;
  threads::Group g = threads::NewGroup(rt::Context::Background());
  for (int i = 0; i < 64; ++i) {
    g.Go([&](const rt::Context&) {
      auto c = WSClient::Dial(serving->Addr(), "/");
      std::lock_guard lock(mu);
      if (c) {
        accepted.push_back(std::move(*c));
      } else if (c.error().Message().find("429") != std::string::npos) {
        ++refused;
      }
      return rt::Error{};
    });
  }
  ASSERT_FALSE(g.Wait());
  EXPECT_EQ(accepted.size(), 16u);
  EXPECT_EQ(refused, 48);
  for (auto& c : accepted) (void)c->Close();
}

TEST_F(WSTest, OriginIsComparedExactly) {
  Build([](auto& c) { c.Origins = {"https://app.example"}; });
  for (std::string origin : {"https://app.example/", "https://App.example", "https://other.example"}) {
    auto c = WSClient::Dial(serving->Addr(), "/", origin);
    ASSERT_FALSE(c.has_value()) << origin;
    EXPECT_NE(c.error().Message().find("403"), std::string::npos) << c.error().Message();
  }
  EXPECT_TRUE(Dial("https://app.example"));
  EXPECT_TRUE(Eventually([&] { return wsHandler->ActiveConns() <= 1; }));
}

TEST_F(WSTest, AnyOriginWithStar) {
  Build([](auto& c) { c.Origins = {"https://app.example", "*"}; });
  EXPECT_TRUE(Dial("https://whatever.example"));
  EXPECT_TRUE(Dial());
}

TEST_F(WSTest, FullOutboxClosesTheConnection) {
  tarn->Set("tarn_syncing", rpc::QuoteJSON(std::string(256 << 10, 'x')));
  // A write deadline far beyond the test: only the outbox rule can close the client.
  Build([](auto& c) {
    c.OutboxSize = 2;
    c.WriteTimeout = 10min;
  });
  auto c = Dial();
  ASSERT_TRUE(c);
  for (int i = 0; i < 200 && wsHandler->ActiveConns() > 0; ++i) {
    if (c->WriteText(R"({"jsonrpc":"2.0","method":"tarn_syncing","id":1})")) break;
  }
  // The socket buffers take megabytes of answers before the outbox fills: a minute's deadline,
  // for the thread sanitizer on a busy machine (about a second otherwise).
  EXPECT_TRUE(fakechain::FakeServer::Eventually([&] { return wsHandler->ActiveConns() == 0; }, 60000));
  EXPECT_EQ(metrics->Count(kSlowConsumerDrops), 1);
}

// The frames that wait are few, but their bytes pass a budget: of the connection's own, or of
// all connections together.
TEST_F(WSTest, BytesPilingUpCloseTheSlowConsumer) {
  tarn->Set("tarn_syncing", rpc::QuoteJSON(std::string(256 << 10, 'x')));
  whitelist = {"127.0.0.1"};
  struct Case {
    std::string name;
    int64_t outboxBytes, totalOutboxBytes;  // 0: the default
  };
  const std::vector<Case> cases = {
      {"the connection's budget", 1 << 20, 0},
      {"the budget of all connections", 0, 1 << 20},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Build([&](auto& c) {
      c.OutboxBytes = k.outboxBytes;
      c.TotalOutboxBytes = k.totalOutboxBytes;
      c.WriteTimeout = 10min;
    });
    const int dropsBefore = metrics->Count(kSlowConsumerDrops);
    auto c = Dial();
    ASSERT_TRUE(c);
    // 50 MiB of answers, in 200 frames of the 256 the outbox holds: the socket buffers take a few
    // megabytes, and the rest waits in the outbox.
    for (int i = 0; i < 200 && wsHandler->ActiveConns() > 0; ++i) {
      if (c->WriteText(R"({"jsonrpc":"2.0","method":"tarn_syncing","id":1})")) break;
    }
    EXPECT_TRUE(fakechain::FakeServer::Eventually([&] { return wsHandler->ActiveConns() == 0; }, 60000));
    EXPECT_EQ(metrics->Count(kSlowConsumerDrops), dropsBefore + 1);
    wsHandler->Close();
    serving.reset();
  }
}

TEST_F(WSTest, ACallLongerThanTwoPingIntervalsKeepsItsClient) {
  Build([](auto& c) { c.PingInterval = kAnsweredPingInterval; });
  tarn->SetHook("tarn_call", holding.Hook());
  auto c = Dial();
  ASSERT_TRUE(c);
  // The client waits for the answer, and answers the pings meanwhile.
  auto answer = std::async(std::launch::async, [&] { return Call(*c, R"({"jsonrpc":"2.0","method":"tarn_call","id":1})"); });
  ASSERT_TRUE(Eventually([&] { return holding.held == 1; }));
  // Three ping intervals: past the read deadline of two.
  ASSERT_TRUE(Eventually([&] { return c->PingsReceived() >= 3; }));
  holding.Release();
  EXPECT_EQ(answer.get(), R"({"jsonrpc":"2.0","result":"called","id":1})");
  EXPECT_EQ(wsHandler->ActiveConns(), 1);
  EXPECT_EQ(holding.cancelled, 0);
}

// However a connection ends while one of its calls runs, the call's context ends and the slot is
// given back at once, not when the call returns.
TEST_F(WSTest, AConnectionEndsAtOnceWhileItsCallRuns) {
  Build([](auto& c) { c.PingInterval = 200ms; });
  tarn->SetHook("tarn_getTransactionReceipt", holding.Hook());
  const std::string call = R"({"jsonrpc":"2.0","method":"tarn_getTransactionReceipt","params":[{}],"id":1})";
  struct Case {
    std::string name;
    std::function<void(WSClient&)> end;
  };
  const std::vector<Case> cases = {
      {"the client's close frame", [](WSClient& c) { (void)c.Close(1000); }},
      // Requests behind the call fill what the node reads ahead, so that no read waits; the
      // client then answers no ping.
      {"the read deadline, nothing being read",
       [](WSClient& c) {
         for (int i = 0; i < 40; ++i) ASSERT_FALSE(c.WriteText(R"({"jsonrpc":"2.0","method":"x","id":2})"));
       }},
      // As at SIGTERM.
      {"the handler's close", [this](WSClient&) { wsHandler->Close(); }},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ++n;
    auto c = Dial();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->WriteText(call));
    ASSERT_TRUE(Eventually([&] { return holding.held == n; }));
    k.end(*c);
    EXPECT_TRUE(Eventually([&] { return wsHandler->ActiveConns() == 0 && holding.cancelled == n; }));
  }
  EXPECT_EQ(log.Count("ws connections still open at close"), 0u);
}

TEST_F(WSTest, SilentPeerIsDroppedAndItsSubscriptionsEnded) {
  Build([](auto& c) { c.PingInterval = 200ms; });
  auto c = Dial();
  ASSERT_TRUE(c);
  EXPECT_NE(Call(*c, R"({"jsonrpc":"2.0","method":"eth_subscribe","params":["newHeads"],"id":1})").find("result"), std::string::npos);
  // The client reads nothing more, so the server's pings go unanswered.
  EXPECT_TRUE(Eventually([&] { return wsHandler->ActiveConns() == 0 && UpstreamCount("eth_unsubscribe") == 1; }));
}

TEST_F(WSTest, CloseEndsEveryConnection) {
  Build();
  auto c = Dial();
  ASSERT_TRUE(c);
  EXPECT_NE(Call(*c, R"({"jsonrpc":"2.0","method":"eth_subscribe","params":["newHeads"],"id":1})").find("result"), std::string::npos);
  wsHandler->Close();
  EXPECT_EQ(wsHandler->ActiveConns(), 0);
  EXPECT_FALSE(c->Read().has_value());
  // The chain's unsubscribe goes out without the close waiting for its answer.
  EXPECT_TRUE(Eventually([&] { return UpstreamCount("eth_unsubscribe") == 1; }));
}

TEST_F(WSTest, AListenerThatOnlyAnswersPingsOutlivesManyReadDeadlines) {
  Build([](auto& c) { c.PingInterval = kAnsweredPingInterval; });
  auto c = Dial();
  ASSERT_TRUE(c);
  // The client subscribes and then only reads (and so answers pings), never sending a message.
  // It reads on in the same task right after the answer: the client answers pings only while it
  // reads, and a new task's start-up could take longer than a read deadline on a loaded machine.
  std::promise<std::string> subscribed;
  auto note = std::async(std::launch::async, [&] {
    subscribed.set_value(SubscribeHeads(*c, 1));
    return c->Read();
  });
  const std::string local = subscribed.get_future().get();
  // Six pings: three read deadlines of two ping intervals each.
  ASSERT_TRUE(Eventually([&] { return c->PingsReceived() >= 6; }));
  EXPECT_EQ(wsHandler->ActiveConns(), 1);
  Push(1, R"({"number":"0x1"})");
  auto got = note.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, NotificationFor(local, R"({"number":"0x1"})"));
}

// The chain's first notification comes right behind its confirmation: in a frame of its own, or
// in the same read of the chain's socket (routed on the chain connection's thread before the
// client's task has even seen the confirmation). Either way the answer comes first.
TEST_F(WSTest, ANotificationRightBehindTheConfirmationFollowsTheAnswer) {
  notifyOnSubscribe = true;
  whitelist = {"127.0.0.1"};  // more subscribes than the rate limit lets through
  Build();
  auto c = Dial();
  ASSERT_TRUE(c);
  int id = 0;
  for (bool oneRead : {false, true}) {
    fake->SetWsAnswersInOneWrite(oneRead);
    for (int i = 1; i <= 40; ++i) {
      SCOPED_TRACE(std::string(oneRead ? "in one read, " : "frame of its own, ") + std::to_string(i));
      std::string local = SubscribeHeads(*c, ++id);  // fails unless the answer is the first frame
      auto note = c->Read();
      ASSERT_TRUE(note.has_value());
      EXPECT_EQ(*note, NotificationFor(local, R"("first")"));
      // Ended, so that the connection's cap is never reached.
      const std::string unsubscribe = std::to_string(++id);
      ASSERT_EQ(Call(*c, R"({"jsonrpc":"2.0","method":"eth_unsubscribe","params":[")" + local + R"("],"id":)" + unsubscribe + "}"),
                R"({"jsonrpc":"2.0","result":true,"id":)" + unsubscribe + "}");
    }
  }
}

// A chain that takes the relay's subscribe and never answers it.
class WSTestUnansweringChain : public WSTest {
 protected:
  void SetUp() override {
    hangSubscribes = true;
    relaySubscribeTimeout = 300ms;
    WSTest::SetUp();
  }
};

// The relay's subscribes with a short limit.
class WSTestShortSubscribeLimit : public WSTest {
 protected:
  void SetUp() override {
    relaySubscribeTimeout = 500ms;
    WSTest::SetUp();
  }
};

TEST_F(WSTestUnansweringChain, ASubscribeFailsWithinTheLimitAndTheClientCanLeave) {
  Build();
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->WriteText(R"({"jsonrpc":"2.0","method":"eth_subscribe","params":["newHeads"],"id":1})"));
  // Read on a task of its own: without the limit no answer would come (the server's close
  // ends the read then).
  auto answer = std::async(std::launch::async, [&] { return c->Read(); });
  if (answer.wait_for(10s) != std::future_status::ready) {
    wsHandler->Close();
    FAIL() << "no answer";
  }
  auto got = answer.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"settlement chain unavailable"},"id":1})");
  ASSERT_FALSE(c->Close());
  EXPECT_TRUE(Eventually([&] { return wsHandler->ActiveConns() == 0; }));
}

// A chain that stalls on the relay connection (keeps it, answers nothing more): the next
// subscribe is answered -32603 at the limit, and the clients subscribed on that connection are
// told at once that their subscriptions have ended (not at the connection's read deadline, or
// never while the chain still answers pings); subscribing again dials a new connection.
TEST_F(WSTestShortSubscribeLimit, AStalledRelayConnectionEndsAtTheFirstUnansweredSubscribe) {
  Build();
  auto early = Dial();
  auto late = Dial();
  ASSERT_TRUE(early && late);
  const std::string local = SubscribeHeads(*early, 1);
  hangSubscribes = true;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(late->WriteText(R"({"jsonrpc":"2.0","method":"eth_subscribe","params":["newHeads"],"id":2})"));
  // Both read on tasks of their own: the server's close ends the reads when nothing comes.
  auto answer = std::async(std::launch::async, [&] { return late->Read(); });
  auto notice = std::async(std::launch::async, [&] { return early->Read(); });
  const auto limit = start + relaySubscribeTimeout + 10s;
  const bool answered = answer.wait_until(limit) == std::future_status::ready;
  const bool told = notice.wait_until(limit) == std::future_status::ready;
  if (!answered || !told) wsHandler->Close();
  auto a = answer.get();
  auto n = notice.get();
  ASSERT_TRUE(answered && told) << "answered " << answered << ", told " << told;
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(*a, R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"settlement chain unavailable"},"id":2})");
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, NotificationFor(local, std::string(kDisconnectNotice)));
  hangSubscribes = false;
  SubscribeHeads(*late, 3);
  EXPECT_EQ(chain.log.Count("dialed ws relay connection"), 2u);
}

// The first subscription waits for its relay connection's dial; each later one whose
// connection is not up yet is taken by one that is, while its own is dialled (when that dial
// ends is the machine's timing). Once all are up they take turns.
TEST_F(WSTestThreeRelays, SubscriptionsTakeTheRelayConnectionsInTurn) {
  notifyOnSubscribe = true;
  Build();
  auto c = Dial();
  ASSERT_TRUE(c);
  const std::string dialled = "dialed ws relay connection";
  std::vector<std::string> locals;
  auto subscribe = [&](int id) {
    locals.push_back(SubscribeHeads(*c, id));
    auto note = c->Read();  // the chain answers on the subscription's own connection
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(*note, NotificationFor(locals.back(), R"("first")"));
  };
  for (int i = 1; i <= 3; ++i) subscribe(i);  // each relay connection's dial has begun
  ASSERT_TRUE(fakechain::FakeServer::Eventually([&] { return chain.log.Count(dialled) == 3; }, 30000));
  for (int i = 4; i <= 6; ++i) subscribe(i);
  {
    std::lock_guard lock(subscribedOnMu);
    ASSERT_EQ(subscribedOn.size(), 6u);
    std::set<const fakechain::WsPeer*> turn(subscribedOn.begin() + 3, subscribedOn.end());
    EXPECT_EQ(turn.size(), 3u);  // one each
  }
  EXPECT_EQ(chain.log.Count(dialled), 3u);  // dialled once each
  ASSERT_FALSE(c->Close());
  EXPECT_TRUE(Eventually([&] { return UpstreamCount("eth_unsubscribe") == 6 && wsHandler->ActiveConns() == 0; }));
}

TEST_F(WSTest, NothingOfASubscriptionFollowsTheAnswerToItsUnsubscribe) {
  Build();
  auto c = Dial();
  ASSERT_TRUE(c);
  std::string local = SubscribeHeads(*c, 1);
  for (int i = 0; i < 50; ++i) Push(1, std::to_string(i));
  ASSERT_FALSE(c->WriteText(R"({"jsonrpc":"2.0","method":"eth_unsubscribe","params":[")" + local + R"("],"id":2})"));
  for (int i = 50; i < 100; ++i) Push(1, std::to_string(i));
  // Notifications may come before the answer, in order; none after it.
  int next = 0;
  for (;;) {
    auto frame = c->Read();
    ASSERT_TRUE(frame.has_value());
    if (*frame == R"({"jsonrpc":"2.0","result":true,"id":2})") break;
    ASSERT_EQ(*frame, NotificationFor(local, std::to_string(next))) << "after " << next;
    ++next;
  }
  for (int i = 100; i < 110; ++i) Push(1, std::to_string(i));
  EXPECT_EQ(Call(*c, R"({"jsonrpc":"2.0","method":"tarn_syncing","id":3})"), R"({"jsonrpc":"2.0","result":false,"id":3})");
  EXPECT_TRUE(Eventually([&] { return UpstreamCount("eth_unsubscribe") == 1; }));
}

TEST_F(WSTest, AClientsCloseFrameEndsTheConnectionAtOnce) {
  Build();  // pings every 30 s: neither a ping nor the read deadline ends it this soon
  auto c = Dial();
  ASSERT_TRUE(c);
  SubscribeHeads(*c, 1);
  ASSERT_FALSE(c->Close(1000));  // answered by the node's close frame
  EXPECT_TRUE(fakechain::FakeServer::Eventually([&] { return wsHandler->ActiveConns() == 0; }, 5000));
  EXPECT_TRUE(Eventually([&] { return UpstreamCount("eth_unsubscribe") == 1; }));
}

TEST_F(WSTest, ASlowConsumerIsClosedWhileTheOthersKeepEveryHead) {
  // A write deadline far beyond the test: only the outbox rule can close the slow client.
  Build([](auto& c) {
    c.OutboxSize = 4;
    c.WriteTimeout = 10min;
  });
  auto slow = Dial();
  auto fast = Dial();
  ASSERT_TRUE(slow && fast);
  SubscribeHeads(*slow, 1);  // upstream 0xs1
  std::string local = SubscribeHeads(*fast, 2);  // upstream 0xs2
  // Far more than the socket buffers hold for a client that never reads. Each head goes to both
  // once the reading client has the one before, so that only the other one falls behind.
  constexpr int kHeads = 300;
  const std::string pad(64 << 10, 'h');
  auto head = [&](int i) { return R"({"n":)" + std::to_string(i) + R"(,"pad":")" + pad + R"("})"; };
  std::atomic<int> received{0};
  auto reader = std::async(std::launch::async, [&] {
    for (int i = 0; i < kHeads; ++i) {
      auto note = fast->Read();
      if (!note || *note != NotificationFor(local, head(i))) return;
      ++received;
    }
  });
  for (int i = 0; i < kHeads; ++i) {
    Push(1, head(i));
    Push(2, head(i));
    ASSERT_TRUE(Eventually([&] { return received.load() == i + 1; })) << "head " << i;
  }
  reader.get();
  EXPECT_TRUE(fakechain::FakeServer::Eventually([&] { return wsHandler->ActiveConns() == 1; }, 60000));
  EXPECT_EQ(metrics->Count(kSlowConsumerDrops), 1);
}

}  // namespace
}  // namespace tw::wsprotocol
