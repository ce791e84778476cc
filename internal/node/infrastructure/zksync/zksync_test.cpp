/*
 * Drives the chain client against a fake server whose HTTP side answers each request with an error
 * while its WebSocket side can answer with data, so a read succeeds only through the fallback. The
 * HTTP error text and the WebSocket failure are fixture fields that the handlers read at each
 * request; results show in the returned value, the captured log and the fallback counter. The
 * batch classifier is checked from a table of failure rates. The watchdog runs in a thread group
 * on a fake clock: a test waits until it sleeps on that clock, advances the time, then polls
 * counters for the effect.
 */
#include "internal/node/infrastructure/zksync/zksync.hpp"

#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/node/infrastructure/zksync/transport.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/support/support.hpp"

namespace tw::zksync {
namespace {

using namespace std::chrono_literals;
using fakechain::FakeServer;
using fakechain::HttpReply;

// The number 0x3e8 is 1000, the block that the first fallback test asks for. The fake server
// returns this same header for whatever block is requested.
constexpr const char* kHeader =
    R"({"hash":"0x0000000000000000000000000000000000000000000000000000000000000aaa","parentHash":"0x0000000000000000000000000000000000000000000000000000000000000001","number":"0x3e8","gasLimit":"0x1","timestamp":"0x2"})";

using testing::RecordingMetrics;

// The id is serialized back to JSON, so a number stays a number and a string keeps its quotes when
// it is pasted into the reply. The reply has to carry the request's id to be matched to it.
std::pair<std::string, std::string> IdAndMethod(const std::string& body) {
  auto o = boost::json::parse(body).as_object();
  return {boost::json::serialize(o["id"]), std::string(o["method"].as_string())};
}

// The HTTP endpoint lags: it has not seen the blocks that the WebSocket endpoint serves.
class LaggingChainTest : public ::testing::Test {
 protected:
  // The handlers capture the fixture and not copies of its fields, so a test can change httpError
  // or wsFails after SetUp and the next request sees the new value.
  void SetUp() override {
    server->OnHttp([this](const std::string& body) {
      auto [id, method] = IdAndMethod(body);
      return HttpReply{200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":")" + httpError + "\"}}"};
    });
    // Anything but a block lookup gets 0x10, which a numeric read decodes as 16.
    server->OnWs([this](fakechain::WsPeer&, const std::string& msg) -> std::vector<std::string> {
      auto [id, method] = IdAndMethod(msg);
      if (wsFails) return {R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":"ws says no"}})"};
      if (method == "eth_getBlockByNumber") return {R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + kHeader + "}"};
      return {R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":"0x10"})"};
    });
    rollup::RollupConfig config{server->HttpURL(), server->WsURL(), "p", {}, {}};
    // An hour is far longer than a test runs, so periodic health checks add no traffic of their
    // own.
    config.wss.healthPeriod = 1h;
    auto transport = NewTransport(log.Logger(), nullptr, "p");
    auto conn = rollup::NewRollup(log.Logger(), config)->Connect(rt::Context::Background(), {rollup::WithTransport(transport)});
    ASSERT_TRUE(conn) << conn.error().Message();
    zk = std::make_shared<ZkSync>(log.Logger(), *conn, pubsub::NewBroker(rt::Context::Background(), log.Logger()), metrics, "p");
  }
  void TearDown() override { zk->Close(); }
  double Fallbacks(const std::string& outcome) {
    return metrics->rec.Counter("tarnwell_rollup_rpc_ws_fallback_total", {{"outcome", outcome}, {"provider", "p"}});
  }

  std::unique_ptr<FakeServer> server = FakeServer::Start();
  testsupport::CaptureLogger log;
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  std::shared_ptr<ZkSync> zk;
  // The default text holds both "block" and "not found", which is what makes a failed read count
  // as block lag.
  std::string httpError = "block not found";
  bool wsFails = false;
};

// The first read takes no account, so its warning carries an empty address; the second names an
// account and must log it.
TEST_F(LaggingChainTest, ReadAtABlockFallsBackToWebSocket) {
  auto h = zk->HeaderByNumber(rt::Context::Background(), BigInt(1000));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->number, 1000u);
  auto warn = log.Find("rpc block lag; recovering via ws fallback");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Get("method"), "HeaderByNumber");
  EXPECT_EQ(warn[0].Get("block"), "1000");
  EXPECT_EQ(warn[0].Get("address"), "");
  EXPECT_EQ(Fallbacks("success"), 1);

  const auto account = *eth::Address::Parse("0x00000000000000000000000000000000000000aa");
  auto n = zk->NonceAt(rt::Context::Background(), account, BigInt(7));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 16u);
  EXPECT_EQ(log.Find("rpc block lag; recovering via ws fallback")[1].Get("address"), account.Hex());
}

// Two conditions are needed for a fallback: an explicit block and a matching error. The latest
// read has the matching text but no block, and plain "not found" lacks the word "block". The last
// case shows that letter case does not matter and that other words may stand between the two
// parts.
TEST_F(LaggingChainTest, LatestReadsAndOtherErrorsNeverFallBack) {
  auto latest = zk->HeaderByNumber(rt::Context::Background(), std::nullopt);
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().Message(), "block not found");
  httpError = "not found";
  EXPECT_FALSE(zk->HeaderByNumber(rt::Context::Background(), BigInt(5)));
  EXPECT_EQ(Fallbacks("success") + Fallbacks("error"), 0);
  httpError = "BLOCK 5 is NOT FOUND yet";
  EXPECT_TRUE(zk->HeaderByNumber(rt::Context::Background(), BigInt(5)));
  EXPECT_EQ(Fallbacks("success"), 1);
}

// When both endpoints fail, the caller gets the WebSocket error and not the "block not found" that
// started the fallback.
TEST_F(LaggingChainTest, FailingFallbackReturnsTheWebSocketError) {
  wsFails = true;
  auto r = zk->CodeAt(rt::Context::Background(), eth::Address{}, BigInt(9));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rpc error: code=-32000 message=ws says no");
  EXPECT_EQ(Fallbacks("error"), 1);
}

// Both thresholds are inclusive: 2 of 10 is exactly 0.2 and still gets ten retries with no delay,
// and 5 of 10 is exactly 0.5 and still gets three at 5s. Above that, one retry after 15s is left.
// An error that is not marked transient gives up even at a rate of 0.1, and so does an empty
// batch.
TEST(MatterLabsClassifierTest, RetryAdvice) {
  MatterLabsClassifier c(0.2, 0.5);
  const rt::Error transient = rt::Join(rt::New("timeout"), rpc::ErrTransient);
  auto errs = [&](int n) { return std::vector<rt::Error>(n, transient); };
  struct Case {
    int failures, total;
    std::vector<rt::Error> errs;
    rpc::ClassifyResult want;
  } cases[] = {
      {1, 10, errs(1), {rpc::ClassifyResult::kRetry, 10, {}}},
      {2, 10, errs(2), {rpc::ClassifyResult::kRetry, 10, {}}},
      {3, 10, errs(3), {rpc::ClassifyResult::kRetry, 3, 5s}},
      {5, 10, errs(5), {rpc::ClassifyResult::kRetry, 3, 5s}},
      {6, 10, errs(6), {rpc::ClassifyResult::kRetry, 1, 15s}},
      {1, 10, {rt::New("reverted")}, {rpc::ClassifyResult::kGiveUp, 0, {}}},
      {0, 0, {}, {rpc::ClassifyResult::kGiveUp, 0, {}}},
      // A breaker refusal is transient, so its batch is retried.
      {1, 10, {rt::Join(rpc::ErrTransient, ErrCircuitOpen)}, {rpc::ClassifyResult::kRetry, 10, {}}},
  };
  for (const auto& k : cases) {
    auto got = c.Classify(k.failures, k.total, k.errs);
    EXPECT_EQ(got.Action, k.want.Action) << k.failures << "/" << k.total;
    EXPECT_EQ(got.RetryLimit, k.want.RetryLimit) << k.failures << "/" << k.total;
    EXPECT_EQ(got.RetryDelay, k.want.RetryDelay) << k.failures << "/" << k.total;
  }
}

// The fields are atomic because the test thread sets and reads them while the watchdog calls
// CheckConnection from its own thread.
class StubChecker final : public WSSClient {
 public:
  std::atomic<bool> fail{false};
  std::atomic<int> checks{0};
  rt::Error CheckConnection(const rt::Context&) override {
    ++checks;
    return fail ? rt::New("net_version failed") : rt::Error{};
  }
};

class KeepAliveTest : public ::testing::Test {
 protected:
  // The stop passed in and the stop that each reconnect returns raise the same counter, so stops
  // counts calls to either. Failed reconnects count in reconnects too.
  void Run() {
    group.Go([this](const rt::Context& ctx) {
      KeepAlive(ctx, checker, log.CtxLogger(), "ns", alive, [this] { ++stops; },
                [this](const rt::Context&) {
                  ++reconnects;
                  return Reconnected{[this] { ++stops; }, reconnectFails ? rt::New("no") : rt::Error{}};
                },
                renew, clock);
      return rt::Error{};
    });
  }
  // One full period of silence.
  void Silence() {
    // Time may move only once the watchdog is waiting on the clock; an advance made before its
    // timer exists would not count towards that timer.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(wsTimeout);
  }
  // KeepAlive returns when its context ends, so the cancel has to come before the wait, which
  // would otherwise block. The join also ends the use of the fixture's members before they are
  // destroyed.
  void TearDown() override {
    cancel();
    group.Wait();
  }

  rt::FakeClock clock;
  StubChecker checker;
  testsupport::CaptureLogger log;
  pubsub::Queue alive{8};
  rt::Chan<bool> renew{1};
  std::atomic<int> stops{0}, reconnects{0};
  bool reconnectFails = false;
  // Members are initialised in the order of declaration, so this pair must stay above cancel and
  // group, which are built from it.
  std::pair<rt::Context, rt::CancelFunc> ctxCancel = rt::WithCancel(rt::Context::Background());
  rt::CancelFunc cancel = ctxCancel.second;
  threads::Group group = threads::NewGroup(ctxCancel.first);
};

TEST_F(KeepAliveTest, SilenceWithAnsweringChainReconnects) {
  Run();
  Silence();
  ASSERT_TRUE(FakeServer::Eventually([&] { return reconnects.load() == 1; }));
  EXPECT_EQ(stops.load(), 1);
  Silence();  // the ticker keeps its beat after a reconnect
  ASSERT_TRUE(FakeServer::Eventually([&] { return reconnects.load() == 2; }));
  EXPECT_EQ(stops.load(), 2);  // the stop returned by the first reconnect
}

// A redial, or a subscription that lost its connection, renews at once, not a period later;
// while the chain does not answer yet, it is checked again every renewRetry.
TEST_F(KeepAliveTest, RenewalReconnectsAsSoonAsTheChainAnswers) {
  // Set before the start, so that the check caused by the signal already fails and the retry path
  // is entered.
  checker.fail = true;
  Run();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  renew.TrySend(true);
  ASSERT_TRUE(FakeServer::Eventually([&] { return checker.checks.load() == 1; }));
  // Check 1 came from the signal without any clock movement; checks 2 and 3 each need one
  // renewRetry.
  for (int i = 2; i <= 3; ++i) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(renewRetry);
    ASSERT_TRUE(FakeServer::Eventually([&] { return checker.checks.load() == i; }));
  }
  EXPECT_EQ(reconnects.load(), 0);
  checker.fail = false;
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(renewRetry);
  ASSERT_TRUE(FakeServer::Eventually([&] { return reconnects.load() == 1; }));
  EXPECT_EQ(stops.load(), 1);
  // Renewed: the watchdog's own period again.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // One second is a full retry interval but only a fraction of the 60s period. The count staying
  // at 4 (the signal and three retries) shows that the retry timer is no longer in use.
  clock.Advance(renewRetry);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(checker.checks.load(), 4);
  clock.Advance(wsTimeout);
  ASSERT_TRUE(FakeServer::Eventually([&] { return reconnects.load() == 2; }));
}

// Five half periods make 150s in all, more than two whole periods of 60s, yet no silence lasts
// longer than 30s, so the chain is never checked.
TEST_F(KeepAliveTest, SignsOfLifeResetTheTicker) {
  Run();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(wsTimeout / 2);
    alive.TrySend(pubsub::Message(i));
    // An empty queue shows that the watchdog has taken the message before the clock moves again.
    ASSERT_TRUE(FakeServer::Eventually([&] { return alive.Len() == 0; }));
  }
  EXPECT_EQ(checker.checks.load(), 0);
}

// Goes through three silent periods: a failed check gives a warning and no reconnect, a failed
// reconnect is logged, and the third period tries again, which makes two reconnects.
TEST_F(KeepAliveTest, SilentChainOnlyWarnsAndFailedReconnectIsRetried) {
  checker.fail = true;
  Run();
  Silence();
  ASSERT_TRUE(FakeServer::Eventually([&] { return log.Count("Error checking zksync connection") == 1; }));
  EXPECT_EQ(reconnects.load(), 0);
  checker.fail = false;
  reconnectFails = true;
  Silence();
  ASSERT_TRUE(FakeServer::Eventually([&] { return log.Count("Failed to reconnect zksync.") == 1; }));
  Silence();
  ASSERT_TRUE(FakeServer::Eventually([&] { return reconnects.load() == 2; }));
}

}  // namespace
}  // namespace tw::zksync
