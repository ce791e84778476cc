/*
 * Posts JSON-RPC bodies over HTTP to a served instance of the RPC server and compares status and
 * reply text exactly. A call passes through the server and the request handler to the processor,
 * which answers it from a scripted local handler or relays it to a fake chain server. Tests set
 * the scripts first and then post; the local handler's call count and the captured log show what
 * ran. The last test does without the fixture and checks how routes are spread over one or two
 * servers.
 */
#include "internal/node/api/app/http/handlers/rpc/httpprotocol/handler.hpp"

#include <gtest/gtest.h>

#include "internal/node/api/app/http/handlers/rpc/processor/testing/fakes.hpp"
#include "internal/node/api/app/http/routes.hpp"
#include "internal/node/infrastructure/server/servers.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "internal/shared/errors.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/fakechain/rpc_script.hpp"

namespace tw::httpprotocol {
namespace {

using config::EndpointConfig;

// Given to both the server and the handler in SetUp, so that the two agree on the limit. The
// expected text of the over-the-cap row in Table spells out 16384 and has to change with it.
constexpr int64_t kBodyCap = 16384;

// The RPC server as the node builds it, with the JSON-RPC route, a scripted chain behind the
// relay and scripted local handlers.
class HTTPTest : public ::testing::Test {
 protected:
  // The order matters: the fake chain must be listening before the client connects to its port,
  // and the route must be registered before serving starts. An rt::Error is true when it holds an
  // error, hence ASSERT_FALSE on the steps that return one.
  void SetUp() override {
    fake = fakechain::FakeServer::Start();
    // Reads script on each request, so a test may script further answers after SetUp, or replace
    // this callback altogether.
    fake->OnHttp([this](const std::string& body) { return script.Answer(body); });
    ASSERT_FALSE(chain.Connect(fake->Port(), rt::Context::Background()));
    tarn->Set("tarn_syncing", "false");
    // Wrapped, so that the table shows the node error being found beneath the wrapping: the client
    // gets its code, message and data, and not the words "read code".
    tarn->Set("tarn_getContractCode", rt::Wrap("read code", rpc::NewNodeError(-32001, "contract not found", R"("0xab")")));
    // A plain error without a code: the client must see "Internal error" and not this text.
    tarn->Set("tarn_getContractState", rt::New("disk failure"));
    script.Set("eth_blockNumber", R"("result":"0x10")");
    // The buckets refill only when a test moves this clock.
    auto p = processor::NewProcessorProvider(log.CtxLogger(), {}, {{"m", EndpointConfig{false, std::nullopt}}}, {}, tarn,
                                             std::make_shared<processor::testing::FakeDebugHandler>(), chain.zk,
                                             {.clock = limiterClock});
    ASSERT_TRUE(p.has_value());
    // The general limit of 1024 bytes is far below kBodyCap, yet a body of 16384 bytes is answered
    // in Table: the JSON-RPC route goes by jsonrpcBodyLimit.
    auto s = server::NewRPCServer(log.Logger(), {.jsonrpcBodyLimit = kBodyCap, .http = {.maxBodyBytes = 1024}});
    ASSERT_TRUE(s.has_value());
    rpcServer = *s;
    // A batch may hold 100 elements; Table posts 101 to go one past it.
    handler = NewRequestHandler(log.CtxLogger(), *p, kBodyCap, 100);
    ASSERT_FALSE(app::RegisterRoutes(*rpcServer, handler, nullptr, nullptr, ""));
    serving = std::make_unique<http::testing::Serving>(*rpcServer->Server());
  }
  // The listener goes before the chain client that relayed calls use, and the client before the
  // fake it is connected to.
  void TearDown() override {
    serving.reset();
    chain.zk->Close();
    // Members are destroyed in reverse order, script before fake, while the fake's callback reads
    // script; so the fake is stopped here and not left to its destructor.
    fake->Stop();
  }

  // A failed exchange is recorded as a test failure and returned as an empty response, so the
  // caller's comparisons go on without touching an error result.
  http::testing::ClientResponse Post(std::string body, std::vector<http::Headers::Field> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    auto r = http::testing::Do(rt::Context::Background(), serving->Addr(),
                               {.method = "POST", .target = "/", .headers = headers, .body = std::move(body)});
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (!r) return {};
    // Drops one trailing newline, so that expected texts are written without it.
    if (r->body.ends_with('\n')) r->body.pop_back();
    return *r;
  }

  testsupport::CaptureLogger log;
  std::unique_ptr<fakechain::FakeServer> fake;
  fakechain::RpcScript script;
  zksync::testing::ChainClient chain;
  // Counts the calls that reach it, which is how tests tell a request that was refused early from
  // one that ran.
  std::shared_ptr<processor::testing::FakeTarnwellHandler> tarn = std::make_shared<processor::testing::FakeTarnwellHandler>();
  // No test here moves it, so tokens spent in a test stay spent; the fixture is built anew for
  // each test.
  std::shared_ptr<rt::FakeClock> limiterClock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<server::EchoServerProvider> rpcServer;
  std::shared_ptr<RequestHandler> handler;
  std::unique_ptr<http::testing::Serving> serving;
};

// Ids run from 1 to n, with a comma before each element but the first; n = 0 gives "[]".
std::string Batch(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"tarn_syncing","id":)" + std::to_string(i + 1) + "}";
  return out + "]";
}

// A single tarn_syncing request padded with spaces to exactly n bytes.
std::string Padded(size_t n) {
  // The request itself is 48 bytes, so n must be at least 48: the subtraction below is unsigned
  // and would wrap. For kBodyCap it adds 16336 spaces, which JSON allows after a value.
  std::string body = R"({"jsonrpc":"2.0","method":"tarn_syncing","id":5})";
  return body + std::string(n - body.size(), ' ');
}

TEST_F(HTTPTest, Table) {
  // An empty want stands for an empty body, the reply when there were only notifications.
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string want;
  };
  // JSON-RPC errors travel with status 200; the body over the cap is the one row with another
  // status. The id beyond 64 bits is 2 to the power of 64, which comes back digit for digit
  // because ids are kept as raw text. A null body decodes to a request with empty fields and so
  // fails "required", not parsing. With duplicate ids the relayed answer comes before the local
  // one though it was asked second: replies do not follow request order.
  const std::vector<Case> cases = {
      {"single", R"({"jsonrpc":"2.0","method":"tarn_syncing","id":3})", 200, R"({"jsonrpc":"2.0","result":false,"id":3})"},
      {"batch of one", R"([{"jsonrpc":"2.0","method":"tarn_syncing","id":3}])", 200, R"([{"jsonrpc":"2.0","result":false,"id":3}])"},
      // A notification (no id) runs but is not answered; in a batch its answer is left out.
      {"bad element then notification", R"([1,{"jsonrpc":"2.0","method":"tarn_syncing"}])", 200,
       R"([{"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: cannot decode number into a request object"},"id":null}])"},
      {"notification", R"({"jsonrpc":"2.0","method":"tarn_syncing"})", 200, ""},
      {"batch of notifications", R"([{"jsonrpc":"2.0","method":"tarn_syncing"},{"jsonrpc":"2.0","method":"eth_blockNumber"}])", 200, ""},
      {"notification among calls", R"([{"jsonrpc":"2.0","method":"x"},{"jsonrpc":"2.0","method":"tarn_syncing","id":7}])", 200,
       R"([{"jsonrpc":"2.0","result":false,"id":7}])"},
      {"id zero", R"({"jsonrpc":"2.0","method":"tarn_syncing","id":0})", 200, R"({"jsonrpc":"2.0","result":false,"id":0})"},
      {"string id", R"({"jsonrpc":"2.0","method":"tarn_syncing","id":"1"})", 200, R"({"jsonrpc":"2.0","result":false,"id":"1"})"},
      {"text id", R"({"jsonrpc":"2.0","method":"tarn_syncing","id":"abc"})", 200, R"({"jsonrpc":"2.0","result":false,"id":"abc"})"},
      {"text id of a relayed call", R"({"jsonrpc":"2.0","method":"eth_blockNumber","id":"abc"})", 200,
       R"({"jsonrpc":"2.0","result":"0x10","id":"abc"})"},
      {"id null", R"({"jsonrpc":"2.0","method":"tarn_syncing","id":null})", 200, R"({"jsonrpc":"2.0","result":false,"id":null})"},
      {"id beyond 64 bits", R"({"jsonrpc":"2.0","method":"tarn_syncing","id":18446744073709551616})", 200,
       R"({"jsonrpc":"2.0","result":false,"id":18446744073709551616})"},
      {"object id", R"({"jsonrpc":"2.0","method":"tarn_syncing","id":{}})", 200,
       R"j({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: cannot decode object into the field \"id\" (a number, a string or null)"},"id":null})j"},
      {"params object", R"({"jsonrpc":"2.0","method":"tarn_syncing","params":{},"id":3})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: expected a list of parameters, not an object"},"id":3})"},
      {"params object in a notification", R"({"jsonrpc":"2.0","method":"tarn_syncing","params":{}})", 200, ""},
      {"method number", R"({"jsonrpc":"2.0","method":5})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: cannot decode number into the text field \"method\""},"id":null})"},
      {"not JSON", "{", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error as single request: incomplete JSON\nParse error as batch request: incomplete JSON"},"id":null})"},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","method":"tarn_getContractState","id":9})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: Key: 'jsonrpc' Error:Field validation for 'jsonrpc' failed on the 'eq' tag"},"id":9})"},
      {"null body", "null", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: Key: 'jsonrpc' Error:Field validation for 'jsonrpc' failed on the 'required' tag"},"id":null})"},
      // An invalid request without id is answered: it is no valid notification either.
      {"jsonrpc 1.0 without id", R"({"jsonrpc":"1.0","method":"tarn_getContractState"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: Key: 'jsonrpc' Error:Field validation for 'jsonrpc' failed on the 'eq' tag"},"id":null})"},
      {"body at the cap", Padded(kBodyCap), 200, R"({"jsonrpc":"2.0","result":false,"id":5})"},
      {"body over the cap", Padded(kBodyCap + 1), 413,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"request body exceeds 16384 bytes"},"id":null})"},
      {"batch over the cap", Batch(101), 200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"batch size 101 exceeds maximum allowed 100"},"id":null})"},
      {"empty batch", "[]", 200, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null})"},
      {"duplicate ids", R"([{"jsonrpc":"2.0","method":"tarn_syncing","id":4},{"jsonrpc":"2.0","method":"eth_blockNumber","id":4}])", 200,
       R"([{"jsonrpc":"2.0","result":"0x10","id":4},{"jsonrpc":"2.0","result":false,"id":4}])"},
      {"unknown method", R"({"jsonrpc":"2.0","method":"x","id":2})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: x"},"id":2})"},
      {"not implemented", R"({"jsonrpc":"2.0","method":"tarn_estimateGas","params":[{"to":"0x1"}],"id":2})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32004,"message":"method not implemented: tarn_estimateGas"},"id":2})"},
      {"switched off", R"({"jsonrpc":"2.0","method":"m","id":2})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32004,"message":"method not supported: m"},"id":2})"},
      {"wrapped node error", R"({"jsonrpc":"2.0","method":"tarn_getContractCode","id":2})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"contract not found","data":"0xab"},"id":2})"},
      {"other handler error", R"({"jsonrpc":"2.0","method":"tarn_getContractState","id":2})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error"},"id":2})"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; the checks below do not stop the loop, so the remaining
    // rows still run and count.
    SCOPED_TRACE(c.name);
    auto r = Post(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
  // The local calls above, notifications included; neither the 1.0 requests nor the oversized batch ran.
  EXPECT_EQ(tarn->Calls(), 15);
}

// The listener's own body limit sits one byte above the JSON-RPC cap; a body past both is
// refused before it is read, and answered as the JSON-RPC cap answers, not with the server's
// plain 413.
TEST_F(HTTPTest, BodyOverTheListenersLimitIsAnsweredAsOverTheCap) {
  // 16385 bytes still pass the listener and are refused by the handler; 16386 bytes are refused by
  // the listener itself.
  auto overCap = Post(Padded(kBodyCap + 1));
  auto overListener = Post(Padded(kBodyCap + 2));
  EXPECT_EQ(overCap.status, 413);
  EXPECT_EQ(overListener.status, 413);
  // Equal texts mean that the listener's refusal also names the cap of 16384 and not its own
  // limit.
  EXPECT_EQ(overListener.body, overCap.body);
  EXPECT_EQ(overListener.headers.Get("Content-Type"), "application/json");
  // Both bodies hold a valid call, so a count of zero shows that neither was run.
  EXPECT_EQ(tarn->Calls(), 0);
}

// The relay's failure fails the whole Process call, so the local tarn_syncing with id 2 gets an
// internal error too. The element 7 was refused while decoding and keeps its own error, ahead of
// the others; eth_chainId has no id and gets no answer.
TEST_F(HTTPTest, FailedBatchAnswersEveryRequestWithAnInternalError) {
  // Takes the place of the callback from SetUp; a 502 with a body that is not JSON fails the
  // relayed calls.
  fake->OnHttp([](const std::string&) { return fakechain::HttpReply{502, "bad gateway", fakechain::HttpReply::Action::kReply}; });
  auto r = Post(R"([7,{"jsonrpc":"2.0","method":"eth_blockNumber","id":1},{"jsonrpc":"2.0","method":"eth_chainId"},)"
                R"({"jsonrpc":"2.0","method":"tarn_syncing","id":2}])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"([{"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: cannot decode number into a request object"},"id":null},)"
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error"},"id":1},)"
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error"},"id":2}])");
  // Logged once for the batch, not once for each call in it.
  EXPECT_EQ(log.Count("processor error"), 1u);
}

// The bucket holds two tokens and the limiter's clock stands still, so the third call from the
// same address is refused.
TEST_F(HTTPTest, ClientAddressFeedsTheRateLimit) {
  tarn->Set("tarn_call", R"("ok")");
  const std::string call = R"({"jsonrpc":"2.0","method":"tarn_call","id":1})";
  EXPECT_EQ(Post(call).body, R"({"jsonrpc":"2.0","result":"ok","id":1})");
  EXPECT_EQ(Post(call).body, R"({"jsonrpc":"2.0","result":"ok","id":1})");
  // A refusal is answered once a token is back (tarn_call: 2 a second), so that a client
  // looping on refusals gets no more of them than its rate.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Post(call).body,
            R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"rate limit exceeded for method: tarn_call"},"id":1})");
  // The delay runs on real time, not on limiterClock: at 2 a second a token takes 500 ms, and the
  // bound leaves 50 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(450));
  // Forwarded through a loopback proxy: another client with its own bucket.
  EXPECT_EQ(Post(call, {{"X-Forwarded-For", "198.51.100.20"}}).body, R"({"jsonrpc":"2.0","result":"ok","id":1})");
}

// Nothing is served here, so a handler with a null processor will do: it is registered but never
// called.
TEST(RegisterRoutes, SharedListenerAndDuplicates) {
  testsupport::CaptureLogger log;
  auto rpc = server::NewRPCServer(log.Logger(), {});
  ASSERT_TRUE(rpc.has_value());
  auto h = NewRequestHandler(log.CtxLogger(), nullptr, 0, 0);
  // Without a WebSocket server both handlers go on the RPC server, which makes two routes.
  ASSERT_FALSE(app::RegisterRoutes(**rpc, h, h, nullptr, ""));
  auto routes = (*rpc)->Routes();
  EXPECT_EQ(routes.size(), 2u);
  rt::Error again = app::RegisterRoutes(**rpc, h, nullptr, nullptr, "");
  // The error must keep its type and not just its text, so that a caller can tell a duplicate
  // route from other failures.
  ASSERT_TRUE(rt::As<server::RouteAlreadyExistsError>(again));
  EXPECT_EQ(again.Message(), "route POST / already exists");

  auto fresh = server::NewRPCServer(log.Logger(), {});
  (*fresh)->Add("GET", "/", [](http::Request&, http::Response&) { return rt::Error{}; });
  // On a shared listener the WebSocket route is a GET at the given path, so "/" collides with the
  // GET added above, while the POST at the same path does not.
  EXPECT_EQ(app::RegisterRoutes(**fresh, h, h, nullptr, "/").Message(), "route GET / already exists");

  auto ws = server::NewWSServer(log.Logger(), {});
  auto other = server::NewRPCServer(log.Logger(), {});
  // With a WebSocket server of its own, the second handler's route goes there and the RPC server
  // keeps just the POST.
  ASSERT_FALSE(app::RegisterRoutes(**other, h, h, ws->get(), "/ws"));
  EXPECT_EQ((*other)->Routes().size(), 1u);
  EXPECT_EQ((*ws)->Routes().size(), 1u);
  EXPECT_EQ((*ws)->Routes()[0].path, "/ws");
}

}  // namespace
}  // namespace tw::httpprotocol
