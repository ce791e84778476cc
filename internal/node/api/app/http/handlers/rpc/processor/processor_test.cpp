/*
 * Drives the JSON-RPC call processor with lists of calls and compares the encoded answers, mostly
 * as whole texts. Local calls end in fake handlers, and relayed calls end at a scripted chain on
 * loopback. Build makes the provider from the fixture's fields and Run sends one list through it,
 * by the blocking entry or, when a relay is set, by the asynchronous one. The relay cases run once
 * in each of those two modes. Other tests call the merging relay directly and hold the chain's
 * first answer back, which fixes what is waiting at the moment they check it.
 */
#include "internal/node/api/app/http/handlers/rpc/processor/processor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <future>
#include <latch>
#include <map>
#include <mutex>

#include "internal/node/api/app/http/handlers/rpc/processor/testing/fakes.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "internal/shared/errors.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/fakechain/rpc_script.hpp"

namespace tw::processor {
namespace {

using config::EndpointConfig;
using rpc::Request;

// The id and each parameter are raw JSON text, not values to be quoted: id 8 becomes the text 8,
// and the parameters {"1", "{}"} stand for the number 1 and an empty object. A string parameter
// must bring its own quotes, as rpc::QuoteJSON gives it.
Request Req(std::string method, int64_t id, std::vector<std::string> params = {}) {
  return Request{.JSONRPC = "2.0", .Method = std::move(method), .Params = std::move(params), .ID = std::to_string(id)};
}

// A call without id.
Request Notification(std::string method, std::vector<std::string> params = {}) {
  // No id at all is not the same as the id text null: a call with the explicit id "null" is still
  // answered.
  return Request{.JSONRPC = "2.0", .Method = std::move(method), .Params = std::move(params), .ID = std::nullopt};
}

// A test fills the handlers, sets upstream and relay if it needs them, then calls Build, then Run.
// upstream stays null in the tests that send only refused and local calls.
class ProcessorTest : public ::testing::Test {
 protected:
  // upstream and relay are read here, so they must be set before this call. Handler results may
  // still be changed afterwards, because the provider shares the fake handlers with the test.
  void Build(config::EndpointGroups groups = {}, config::EndpointMethods methods = {},
             std::vector<std::string> whitelist = {}) {
    // The buckets refill only when a test moves this clock: a loaded machine's slow calls
    // bring no token back between a test's calls.
    auto p = NewProcessorProvider(log.CtxLogger(), groups, methods, whitelist, tarn, debug, upstream,
                                  {.clock = limiterClock});
    ASSERT_TRUE(p.has_value());
    provider = *p;
    if (relay) provider->SetAsyncRelay(relay);
  }
  // The encoded answers of one Process call, or the error text.
  std::string Run(const std::vector<Request>& reqs, std::string ip = "198.51.100.7") {
    // An empty ip leaves the context without a client address, which is how a test sends an
    // anonymous call.
    rt::Context ctx = ip.empty() ? rt::Context::Background() : rpc::WithClientIP(rt::Context::Background(), ip);
    // The ProcessAsync called here is the fixture's own, which waits for the answer, so both
    // entries look the same to a test.
    auto out = relay ? ProcessAsync(ctx, reqs) : provider->Process(ctx, reqs);
    // The prefix tells a failed list from an answered one, whose text is a JSON array, or null
    // when no call of the list gets an answer.
    if (!out) return "error: " + out.error().Message();
    return rpc::EncodeResponses(*out);
  }
  // Turns the provider's callback into a plain return value. The promise is shared with the
  // callback because the wait below can give up first, and a late answer must still find a live
  // promise. It can be set once only, so a callback run twice would throw.
  rt::Result<std::vector<rpc::Response>> ProcessAsync(const rt::Context& ctx, const std::vector<Request>& reqs,
                                                      Processor::RunBlocking runBlocking = {}) {
    auto answered = std::make_shared<std::promise<rt::Result<std::vector<rpc::Response>>>>();
    auto future = answered->get_future();
    provider->ProcessAsync(
        ctx, reqs, [answered](rt::Result<std::vector<rpc::Response>> out) { answered->set_value(std::move(out)); },
        std::move(runBlocking));
    // The limit turns a callback that does not come into a failed test instead of a hung one.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return rt::New("no answer");
    return future.get();
  }

  testsupport::CaptureLogger log;
  std::shared_ptr<testing::FakeTarnwellHandler> tarn = std::make_shared<testing::FakeTarnwellHandler>();
  std::shared_ptr<testing::FakeDebugHandler> debug = std::make_shared<testing::FakeDebugHandler>();
  std::shared_ptr<RPCClient> upstream;
  // Nothing in the fixture moves this clock, so a token once spent stays spent for the rest of the
  // test.
  std::shared_ptr<rt::FakeClock> limiterClock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<AsyncRelay> relay;  // set: ProcessAsync through it
  std::shared_ptr<Provider> provider;
};

TEST_F(ProcessorTest, LocalAnswersAndErrorMapping) {
  tarn->Set("tarn_syncing", R"({"syncing":false})");
  tarn->Set("tarn_getContractCode", rpc::NewNodeError(-32001, "contract not found", R"({"address":"0x01"})"));
  tarn->Set("tarn_getContractState", rt::Wrap("read state", rpc::NewNodeError(-32000, "failed", std::nullopt)));
  tarn->Set("tarn_getContractSchema", rt::New("database exploded at /secret/path"));
  tarn->Set("tarn_getTransactionStatus", rt::Wrap("status", shared::ErrNotImplemented));
  tarn->Set("tarn_getTransactionReceipt", rt::MakeError<rpc::MethodNotFoundError>("inner"));
  debug->Set("tarn_dbg_ping", R"("pong")");
  Build({}, {{"tarn_dbg_trie", EndpointConfig{false, std::nullopt}}});

  // A NodeError goes out with its own code, message and data, even from under a wrap: id 4 shows
  // "failed" and drops "read state". A wrapped ErrNotImplemented is still recognised and gives
  // -32004 with the method's name. Any other error, as in id 5, becomes a bare -32603, so its text
  // does not reach the client. Ids 8 and 9 have no result set on the fake, while ids 10 and 11
  // show an unknown method and a switched-off one.
  struct Case {
    Request req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Req("tarn_syncing", 1), R"([{"jsonrpc":"2.0","result":{"syncing":false},"id":1}])"},
      {Req("tarn_dbg_ping", 2), R"([{"jsonrpc":"2.0","result":"pong","id":2}])"},
      {Req("tarn_getContractCode", 3),
       R"([{"jsonrpc":"2.0","error":{"code":-32001,"message":"contract not found","data":{"address":"0x01"}},"id":3}])"},
      {Req("tarn_getContractState", 4), R"([{"jsonrpc":"2.0","error":{"code":-32000,"message":"failed"},"id":4}])"},
      {Req("tarn_getContractSchema", 5), R"([{"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error"},"id":5}])"},
      {Req("tarn_getTransactionStatus", 6),
       R"([{"jsonrpc":"2.0","error":{"code":-32004,"message":"method not implemented: tarn_getTransactionStatus"},"id":6}])"},
      {Req("tarn_getTransactionReceipt", 7),
       R"([{"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: inner"},"id":7}])"},
      {Req("tarn_estimateGas", 8, {"1", "{}"}),
       R"([{"jsonrpc":"2.0","error":{"code":-32004,"message":"method not implemented: tarn_estimateGas"},"id":8}])"},
      {Req("tarn_protocolVersion", 9),
       R"([{"jsonrpc":"2.0","error":{"code":-32004,"message":"method not implemented: tarn_protocolVersion"},"id":9}])"},
      {Req("x", 10), R"([{"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: x"},"id":10}])"},
      {Req("tarn_dbg_trie", 11),
       R"([{"jsonrpc":"2.0","error":{"code":-32004,"message":"method not supported: tarn_dbg_trie"},"id":11}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.Method);
    EXPECT_EQ(Run({c.req}), c.want);
  }
  // The log is not cleared between cases, so this is the total over the whole table.
  EXPECT_EQ(log.Count("Error received from handler function"), 6u);
  // The handler's error text was kept out of the answer to id 5, and it must not turn up in a log
  // message either.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.message.find("/secret/path"), std::string::npos);
}

// What a client sent reaches answers and log lines cut: a request costs a few hundred bytes per
// echo, however long its method name, parameters or the texts they lead to.
TEST_F(ProcessorTest, ClientTextIsCutInAnswersAndLogs) {
  // 5 << 20 is 5242880 bytes. The cut form keeps the first 256 and then states the full length, so
  // the same name with one more letter ends in 5242881.
  const std::string huge(5 << 20, 'm');
  const std::string cutHuge = std::string(256, 'm') + "...[5242880 bytes]";
  // The long text can also come from the node's side: here a handler error of 1 MiB, and below a
  // result of the same size.
  tarn->Set("tarn_getContractSchema", rt::New(std::string(1 << 20, 'e')));
  tarn->Set("tarn_syncing", rpc::QuoteJSON(std::string(1 << 20, 'r')));
  // Configuring the huge name makes it a known method that is switched off. It is then refused as
  // not supported, while the name with the added "x" is refused as not found.
  Build({}, {{huge, EndpointConfig{false, std::nullopt}}});
  struct Case {
    std::string name;
    Request req;
    std::string want;  // the answer, or empty: the answer is the handler's own (not checked)
  };
  const std::vector<Case> cases = {
      {"unknown method", Req(huge + "x", 1),
       R"([{"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: )" + std::string(256, 'm') +
           R"(...[5242881 bytes]"},"id":1}])"},
      {"switched-off method", Req(huge, 2),
       R"([{"jsonrpc":"2.0","error":{"code":-32004,"message":"method not supported: )" + cutHuge + R"("},"id":2}])"},
      {"long parameters and handler error", Req("tarn_getContractSchema", 3, {rpc::QuoteJSON(huge), "[" + huge + "]"}),
       R"([{"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error"},"id":3}])"},
      {"long parameters and result", Req("tarn_syncing", 4, {rpc::QuoteJSON(huge)}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is measured on its own lines only.
    log.Clear();
    std::string got = Run({c.req});
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    // Without this the size check below would pass when nothing was logged.
    ASSERT_FALSE(log.Lines().empty());
    for (const auto& line : log.Lines()) {
      // Counts the message and the name and value of each field, since client text may sit in any
      // of them. The 2048 bound leaves room for several cut texts in one line but not for one
      // uncut text.
      size_t bytes = line.message.size();
      for (const auto& [k, v] : line.fields) bytes += k.size() + v.size();
      EXPECT_LT(bytes, 2048u) << line.message;
    }
  }
}

TEST_F(ProcessorTest, ThirdTarnCallIsRateLimitedUnlessWhitelistedOrAnonymous) {
  tarn->Set("tarn_call", R"("ok")");
  Build({}, {}, {"203.0.113.0/24"});
  // The default limits allow this client two tarn_call calls. With the clock standing still, the
  // third is refused, hence id 3.
  const std::string limited =
      R"([{"jsonrpc":"2.0","error":{"code":-32005,"message":"rate limit exceeded for method: tarn_call"},"id":3}])";
  EXPECT_EQ(Run({Req("tarn_call", 1)}), R"([{"jsonrpc":"2.0","result":"ok","id":1}])");
  EXPECT_EQ(Run({Req("tarn_call", 2)}), R"([{"jsonrpc":"2.0","result":"ok","id":2}])");
  EXPECT_EQ(Run({Req("tarn_call", 3)}), limited);
  // Spent tarn_call tokens do not get the same client's other method refused.
  EXPECT_EQ(Run({Req("tarn_syncing", 4)}).find("-32005"), std::string::npos);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Run({Req("tarn_call", 5)}, "203.0.113.9").find("-32005"), std::string::npos);
  // A call without a client address is not limited either.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Run({Req("tarn_call", 5)}, "").find("-32005"), std::string::npos);
  // A call whose token the transport already took is not charged again.
  rt::Context charged = WithRateLimitCharged(rpc::WithClientIP(rt::Context::Background(), "198.51.100.8"));
  // Five calls pass although the bucket holds two tokens, because the context says that the token
  // has already been taken.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(provider->Process(charged, {Req("tarn_call", 6)}).has_value());
  // The same address without the mark still finds a token. Had the five calls above been charged,
  // the bucket would be empty and this one refused.
  EXPECT_EQ(Run({Req("tarn_call", 7)}, "198.51.100.8"), R"([{"jsonrpc":"2.0","result":"ok","id":7}])");
}

// The upstream is the node's own chain client talking to a scripted loopback chain.
// Every relay case runs through the chain client's blocking calls and through the merging
// relay (asynchronous, one batch in flight so that waiting calls merge).
enum class RelayMode { kBlocking, kMerging };

// Each TEST_P of this fixture must give the same answers in both modes. Where the modes do differ,
// the test asks GetParam.
class RelayTest : public ProcessorTest, public ::testing::WithParamInterface<RelayMode> {
 protected:
  // The server comes first because both the chain client and the relay need its address. A test
  // then scripts the answers and calls Build, which picks up what is set here.
  void SetUp() override {
    fake = fakechain::FakeServer::Start();
    // The script is read at each request, so answers that a test sets after this point count. A
    // test that needs failures replaces this handler.
    fake->OnHttp([this](const std::string& body) { return script.Answer(body); });
    // Connect returns an error, which converts to true when there is one, so false means
    // connected.
    ASSERT_FALSE(chain.Connect(fake->Port(), rt::Context::Background()));
    // The blocking client is set in both modes. In merging mode Build adds the relay, and relayed
    // calls go through that instead.
    upstream = chain.zk;
    if (GetParam() == RelayMode::kMerging) {
      auto r = NewMergingRelay(fake->HttpURL() + "/", {.maxInFlight = 1});
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      relay = *r;
    }
  }
  // Users go before what they use: the provider lets go of the relay and the client, then the
  // relay goes, then the client is closed, and the server stops last. This also runs when SetUp
  // failed part way, hence the check on chain.zk.
  void TearDown() override {
    provider.reset();
    relay.reset();
    if (chain.zk) chain.zk->Close();
    fake->Stop();
  }

  // Declared before the server, and therefore destroyed after it, because the server's handler
  // reads it.
  fakechain::RpcScript script;
  std::unique_ptr<fakechain::FakeServer> fake;
  zksync::testing::ChainClient chain;
};

INSTANTIATE_TEST_SUITE_P(Modes, RelayTest, ::testing::Values(RelayMode::kBlocking, RelayMode::kMerging),
                         [](const ::testing::TestParamInfo<RelayMode>& p) { return p.param == RelayMode::kBlocking ? "Blocking" : "Merging"; });

TEST_P(RelayTest, ReplyOrderRefusedThenRelayedThenLocal) {
  tarn->Set("tarn_syncing", "false");
  script.Set("eth_blockNumber", R"("result":"0x10")");
  Build({}, {{"eth_off", EndpointConfig{false, std::nullopt}}});
  // Uses up both tarn_call tokens of the address that Run sends by default, so the call with id 4
  // below is refused by the rate limit. Sent as 1, 2, 3, 4, the list comes back as 3, 4, 2, 1.
  ASSERT_TRUE(provider->RateLimiter()->Allow("198.51.100.7", "tarn_call"));
  ASSERT_TRUE(provider->RateLimiter()->Allow("198.51.100.7", "tarn_call"));
  EXPECT_EQ(Run({Req("tarn_syncing", 1), Req("eth_blockNumber", 2), Req("eth_off", 3), Req("tarn_call", 4)}),
            R"([{"jsonrpc":"2.0","error":{"code":-32004,"message":"method not supported: eth_off"},"id":3},)"
            R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"rate limit exceeded for method: tarn_call"},"id":4},)"
            R"({"jsonrpc":"2.0","result":"0x10","id":2},)"
            R"({"jsonrpc":"2.0","result":false,"id":1}])");
}

// Every call is answered under its id exactly as sent, 0 and texts included, relayed or local;
// a call without id runs (relayed or local) but gets no answer, whatever its outcome.
TEST_P(RelayTest, IdsAsSentAndNotificationsUnanswered) {
  tarn->Set("tarn_syncing", "false");
  tarn->Set("tarn_getContractSchema", rt::New("broken"));
  script.Set("eth_blockNumber", R"("result":"0x10")");
  Build({}, {{"eth_off", EndpointConfig{false, std::nullopt}}});
  // The id is raw JSON text, so a string id carries its quotes.
  auto withID = [](Request r, std::string id) {
    r.ID = std::move(id);
    return r;
  };
  struct Case {
    std::string name;
    std::vector<Request> reqs;
    std::string want;
    int localCalls;
    int relayedCalls;  // eth_blockNumber calls the chain saw
  };
  // The middle case counts three local calls: both tarn_syncing calls and the failing
  // tarn_getContractSchema. Only the call with the explicit null id is answered. In the last case
  // no call gets an answer, and an empty list of responses is encoded as null.
  const std::vector<Case> cases = {
      {"ids as sent",
       {withID(Req("tarn_syncing", 0), R"("abc")"), withID(Req("eth_blockNumber", 0), "0"), Req("tarn_syncing", 0),
        withID(Req("eth_blockNumber", 0), R"("x\"y")"), withID(Req("x", 0), "1.5")},
       R"([{"jsonrpc":"2.0","result":"0x10","id":0},{"jsonrpc":"2.0","result":"0x10","id":"x\"y"},)"
       R"({"jsonrpc":"2.0","result":false,"id":"abc"},{"jsonrpc":"2.0","result":false,"id":0},)"
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: x"},"id":1.5}])",
       2, 2},
      {"notifications",
       {Notification("tarn_syncing"), Notification("eth_blockNumber"), Notification("eth_off"), Notification("x"),
        Notification("tarn_getContractSchema"), withID(Req("tarn_syncing", 0), "null")},
       R"([{"jsonrpc":"2.0","result":false,"id":null}])", 3, 1},
      {"relayed notification alone", {Notification("eth_blockNumber")}, "null", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes count over their whole life, so each case compares with the counts from before it.
    const int localBefore = tarn->Calls();
    const int postsBefore = fake->HttpRequests();
    EXPECT_EQ(Run(c.reqs), c.want);
    EXPECT_EQ(tarn->Calls() - localBefore, c.localCalls);
    // However many calls of a list are relayed, they go out in a single POST.
    EXPECT_EQ(fake->HttpRequests() - postsBefore, c.relayedCalls ? 1 : 0);
    // Counts how often the method's name occurs in the last body. Each case relays something, so
    // that body belongs to the current case.
    size_t seen = 0;
    for (size_t at = script.LastBody().find("eth_blockNumber"); at != std::string::npos;
         at = script.LastBody().find("eth_blockNumber", at + 1)) {
      ++seen;
    }
    EXPECT_EQ(seen, static_cast<size_t>(c.relayedCalls));
  }
}

// The values are ones that parsing and printing again would change: 9007199254740993 is 2^53 + 1,
// which a double rounds to an even neighbour, 1.50 would lose its zero, and the space in {"a" :
// 1.0} would vanish. They must therefore pass as text in both directions.
TEST_P(RelayTest, ValuesPassByteExact) {
  script.Set("eth_big", R"("result":{"n":12345678901234567890123,"f":1.50})");
  script.Set("eth_fails", R"("error":{"code":3,"message":"execution reverted","data":{"x":9007199254740993}})");
  Build();
  EXPECT_EQ(Run({Req("eth_big", 1, {"9007199254740993", R"({"a" : 1.0})"}), Req("eth_fails", 2)}),
            R"([{"jsonrpc":"2.0","result":{"n":12345678901234567890123,"f":1.50},"id":1},)"
            R"({"jsonrpc":"2.0","error":{"code":3,"message":"execution reverted","data":{"x":9007199254740993}},"id":2}])");
  ASSERT_EQ(fake->HttpRequests(), 1);  // one batch for both
  EXPECT_NE(script.LastBody().find(R"("params":[9007199254740993,{"a" : 1.0}])"), std::string::npos) << script.LastBody();
}

TEST_P(RelayTest, MissingAnswerIsAnInternalErrorOfThatCall) {
  script.Set("eth_ok", R"("result":"0x1")");
  Build();
  // eth_unanswered has no entry in the script. Its failure must stay its own, so the call beside
  // it keeps its result. The texts are searched for rather than compared whole because what
  // follows "Internal error: " is left open.
  std::string out = Run({Req("eth_ok", 1), Req("eth_unanswered", 2)});
  EXPECT_NE(out.find(R"({"jsonrpc":"2.0","result":"0x1","id":1})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("code":-32603,"message":"Internal error: )"), std::string::npos) << out;
}

TEST_P(RelayTest, BatchFailureFailsTheWholeCall) {
  tarn->Set("tarn_syncing", "false");
  fake->OnHttp([](const std::string&) { return fakechain::HttpReply{500, "down", fakechain::HttpReply::Action::kReply}; });
  Build();
  // The local call stands first in the list, yet the relayed part is done before it, so the failed
  // batch ends the list before any handler has run.
  EXPECT_TRUE(Run({Req("tarn_syncing", 1), Req("eth_blockNumber", 2)}).starts_with("error: "));
  EXPECT_EQ(tarn->Calls(), 0);  // local calls are not run
}

// With no local call in the list, the relay's outcome is the outcome of the list. Three kinds of
// failure are tried: an HTTP error status, a 200 whose body is not JSON, and a connection closed
// without a reply.
TEST_P(RelayTest, RelayedOnlyBatchFailureFailsTheWholeCall) {
  fake->OnHttp([](const std::string&) { return fakechain::HttpReply{500, "down", fakechain::HttpReply::Action::kReply}; });
  Build();
  EXPECT_TRUE(Run({Req("eth_blockNumber", 1), Req("eth_chainId", 2)}).starts_with("error: "));
  fake->OnHttp([](const std::string&) { return fakechain::HttpReply{200, "not json", fakechain::HttpReply::Action::kReply}; });
  EXPECT_TRUE(Run({Req("eth_blockNumber", 1)}).starts_with("error: "));
  fake->OnHttp([](const std::string&) { return fakechain::HttpReply{0, "", fakechain::HttpReply::Action::kClose}; });
  EXPECT_TRUE(Run({Req("eth_blockNumber", 1)}).starts_with("error: "));
}

// A caller that must not block gives a runner: local calls and blocking relays run through it
// (or here when it refuses), relayed-only calls on the asynchronous relay and refused ones do
// not.
TEST_P(RelayTest, WhatMayBlockRunsThroughTheRunner) {
  tarn->Set("tarn_syncing", "false");
  script.Set("eth_blockNumber", R"("result":"0x10")");
  Build({}, {{"tarn_dbg_trie", EndpointConfig{false, std::nullopt}}});
  const bool merging = GetParam() == RelayMode::kMerging;
  struct Case {
    std::string name;
    std::vector<Request> reqs;
    // Whether the runner is asked at all. For relayed calls alone this depends on the mode: the
    // blocking client would hold the caller, the merging relay does not.
    bool handed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"relayed only", {Req("eth_blockNumber", 1)}, !merging, R"([{"jsonrpc":"2.0","result":"0x10","id":1}])"},
      {"local only", {Req("tarn_syncing", 1)}, true, R"([{"jsonrpc":"2.0","result":false,"id":1}])"},
      {"both",
       {Req("tarn_syncing", 1), Req("eth_blockNumber", 2)},
       true,
       R"([{"jsonrpc":"2.0","result":"0x10","id":2},{"jsonrpc":"2.0","result":false,"id":1}])"},
      // Nothing to run: a flood of refused calls takes no handler task.
      {"refused only",
       {Req("tarn_dbg_trie", 1)},
       false,
       R"([{"jsonrpc":"2.0","error":{"code":-32004,"message":"method not supported: tarn_dbg_trie"},"id":1}])"},
  };
  // A runner that refuses must change neither the answer nor the number of times it is asked,
  // since the work then runs on the task that asked.
  for (bool refuse : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (refuse ? ", runner refuses" : ""));
      // The runner may be called on the relay's task, and the answer come from the thread it
      // starts before it returns: the threads are joined once it has.
      std::mutex runnersMu;
      std::vector<std::thread> runners;
      int handed = 0;
      auto out = ProcessAsync(rt::Context::Background(), c.reqs, [&](std::function<void()> work) {
        std::lock_guard lock(runnersMu);
        // Counted before the refusal, so a refused attempt counts too.
        ++handed;
        if (refuse) return false;
        runners.emplace_back(std::move(work));
        return true;
      });
      {
        std::lock_guard lock(runnersMu);
        // Joined before the checks below, because a failed ASSERT returns at once and destroying a
        // thread that is still joinable ends the process. The work does not take this lock, so
        // joining under it cannot deadlock.
        for (auto& t : runners) t.join();
      }
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(rpc::EncodeResponses(*out), c.want);
      EXPECT_EQ(handed, c.handed ? 1 : 0);
    }
  }
}

// Holds the chain's answer until Now(), or until the test ends however it ends.
class HeldAnswer {
 public:
  HeldAnswer() = default;
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;
  // A failed ASSERT leaves the test early, and a server handler still waiting would then stay
  // blocked. The tests declare this object after the server, so it lets go before the server is
  // destroyed.
  ~HeldAnswer() { Now(); }
  // Once Now() has run, this returns at once, so later requests are not held.
  void Wait() const { released_.wait(); }
  void Now() {
    // Both the test and the destructor call this, and setting a promise a second time throws, so
    // only the first call sets it.
    if (!std::exchange(done_, true)) promise_.set_value();
  }

 private:
  std::promise<void> promise_;
  // Must stay below promise_: members are initialised in order of declaration, and this one takes
  // its future from the promise.
  std::shared_future<void> released_ = promise_.get_future().share();
  bool done_ = false;
};

// Calls that come while a batch is in flight wait, then go out as one batch; each caller gets
// its own answers under its own ids, a caller whose context ends stops waiting alone, and an
// upstream failure fails every caller of that batch.
TEST(MergingRelayTest, WaitingCallsGoOutMergedAndEachGetsItsOwnAnswers) {
  fakechain::RpcScript script;
  for (int i = 0; i < 4; ++i) script.Set("eth_m" + std::to_string(i), R"("result":")" + std::to_string(i) + R"(")");
  auto fake = fakechain::FakeServer::Start();
  std::latch firstHeld(1);
  HeldAnswer release;
  std::atomic<int> posts{0};
  fake->OnHttp([&](const std::string& body) {
    // Only the first POST is held. The merged one that follows is answered straight away.
    if (posts.fetch_add(1) == 0) {
      firstHeld.count_down();
      release.Wait();
    }
    return script.Answer(body);
  });
  // The future is taken when the object is made, so p has to be declared before f.
  struct Answer {
    std::promise<std::pair<rt::Error, std::vector<ethrpc::BatchElem>>> p;
    std::future<std::pair<rt::Error, std::vector<ethrpc::BatchElem>>> f = p.get_future();
  };
  std::vector<Answer> answers(5);
  auto relay = NewMergingRelay(fake->HttpURL() + "/", {.maxInFlight = 1});
  ASSERT_TRUE(relay.has_value()) << relay.error().Message();

  // Makes call k with k as each element's only parameter, so the merged body shows which caller an
  // element came from, and answers[k] receives the outcome.
  auto call = [&](size_t k, const rt::Context& ctx, std::vector<std::string> methods) {
    std::vector<ethrpc::BatchElem> batch;
    for (auto& m : methods) batch.push_back(ethrpc::BatchElem{.method = m, .params = {std::to_string(k)}, .result = {}, .error = {}});
    (*relay)->BatchCall(ctx, std::move(batch), [&answers, k](rt::Error err, std::vector<ethrpc::BatchElem> out) {
      answers[k].p.set_value({std::move(err), std::move(out)});
    });
  };
  auto [gone, cancelGone] = rt::WithCancel(rt::Context::Background());
  call(0, rt::Context::Background(), {"eth_m0"});
  // Once the first batch is at the chain the only slot is taken, so the calls made after this have
  // to wait.
  ASSERT_TRUE(fakechain::FakeServer::Eventually([&] { return firstHeld.try_wait(); }));
  call(1, rt::Context::Background(), {"eth_m1", "eth_m2"});
  call(2, gone, {"eth_m3"});
  call(3, rt::Context::Background(), {"eth_m3", "eth_unknown"});
  cancelGone();
  // The chain is still held here, so this answer cannot have come from a finished batch: the
  // cancelled caller was let go while it waited.
  ASSERT_EQ(answers[2].f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(rt::Is(answers[2].f.get().first, rt::ErrCanceled));
  release.Now();

  struct Want {
    size_t k;
    std::vector<std::string> results;  // empty text: that call failed
  };
  // Caller 3 sent one good and one unscripted method. Its call as a whole succeeds and only the
  // second element carries an error, so an error of one element is not an error of the batch.
  for (const Want& w : std::vector<Want>{{0, {R"("0")"}}, {1, {R"("1")", R"("2")"}}, {3, {R"("3")", ""}}}) {
    ASSERT_EQ(answers[w.k].f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << w.k;
    auto [err, out] = answers[w.k].f.get();
    ASSERT_FALSE(err) << w.k << ": " << err.Message();
    ASSERT_EQ(out.size(), w.results.size()) << w.k;
    for (size_t i = 0; i < out.size(); ++i) {
      // Results stand in the order in which the caller listed its methods, although they travelled
      // in a batch shared with others.
      EXPECT_EQ(out[i].result, w.results[i]) << w.k << "/" << i;
      EXPECT_EQ(static_cast<bool>(out[i].error), w.results[i].empty()) << w.k << "/" << i;
    }
  }
  EXPECT_EQ(posts.load(), 2);  // the first alone, then the three that waited together
  std::string merged = script.LastBody();
  EXPECT_NE(merged.find(R"("method":"eth_m1","params":[1])"), std::string::npos) << merged;
  EXPECT_NE(merged.find(R"("method":"eth_unknown","params":[3])"), std::string::npos) << merged;

  // From here on the chain refuses with 503. The caller must get the HTTP error in a form that
  // still gives the status code.
  fake->OnHttp([](const std::string&) { return fakechain::HttpReply{503, "busy", fakechain::HttpReply::Action::kReply}; });
  call(4, rt::Context::Background(), {"eth_m0"});
  ASSERT_EQ(answers[4].f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto failed = answers[4].f.get().first;
  ASSERT_TRUE(failed);
  const auto* status = rt::As<ethrpc::HTTPError>(failed);
  ASSERT_NE(status, nullptr) << failed.Message();
  EXPECT_EQ(status->StatusCode(), 503);
  // Drops the relay held inside the Result before the server it talks to stops.
  relay->reset();
  fake->Stop();
}

// One client's calls take at most its share of the relay's slots: while its batches hang at the
// chain, another client's call still goes out and is answered.
TEST(MergingRelayTest, OneClientsFloodLeavesAnotherClientItsSlot) {
  fakechain::RpcScript script;
  script.Set("eth_blockNumber", R"("result":"0x10")");
  auto fake = fakechain::FakeServer::Start();
  std::atomic<int> hung{0};
  fake->OnHttp([&](const std::string& body) {
    // Only eth_getLogs hangs, so the other client's call is answered as soon as it gets a slot.
    if (body.find("eth_getLogs") == std::string::npos) return script.Answer(body);
    ++hung;
    return fakechain::HttpReply{200, "", fakechain::HttpReply::Action::kHang};
  });
  // Two slots make one client's share a single slot. The 60 second timeout is longer than the
  // waits below, so the hung batch does not free its slot while the other client is being served.
  auto relay = NewMergingRelay(fake->HttpURL() + "/", {.maxInFlight = 2, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(relay.has_value()) << relay.error().Message();
  auto one = [](const std::string& method) {
    return std::vector<ethrpc::BatchElem>{ethrpc::BatchElem{.method = method, .params = {}, .result = {}, .error = {}}};
  };
  const rt::Context flooder = rpc::WithClientIP(rt::Context::Background(), "203.0.113.10");
  for (int i = 0; i < 4; ++i) (*relay)->BatchCall(flooder, one("eth_getLogs"), [](rt::Error, std::vector<ethrpc::BatchElem>) {});
  ASSERT_TRUE(fakechain::FakeServer::Eventually([&] { return hung.load() >= 1; }));

  std::promise<std::pair<rt::Error, std::vector<ethrpc::BatchElem>>> answered;
  // Were the other client left without a slot, this deadline would end its call with an error,
  // well before the 30 second wait below runs out.
  auto [other, cancel] = rt::WithTimeout(rpc::WithClientIP(rt::Context::Background(), "198.51.100.1"), std::chrono::seconds(10));
  (*relay)->BatchCall(other, one("eth_blockNumber"), [&answered](rt::Error err, std::vector<ethrpc::BatchElem> out) {
    answered.set_value({std::move(err), std::move(out)});
  });
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [err, out] = future.get();
  cancel();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].result, R"("0x10")");
  EXPECT_EQ(hung.load(), 1);  // the flooder's other calls wait for its own batch
  (*relay)->Close();
  fake->Stop();
}

// A list with a local call beside relayed ones holds no task while the chain answers its relayed
// part: the local part is handed to the runner once the relayed answers are in.
TEST_F(ProcessorTest, ListBesideALocalCallHoldsNoTaskWhileTheChainAnswers) {
  fakechain::RpcScript script;
  script.Set("eth_blockNumber", R"("result":"0x10")");
  auto fake = fakechain::FakeServer::Start();
  // Tells the test that the relayed part has reached the chain, which is the moment to check that
  // no runner has started.
  std::latch atChain(1);
  HeldAnswer release;
  fake->OnHttp([&](const std::string& body) {
    atChain.count_down();
    release.Wait();
    return script.Answer(body);
  });
  // The same setup as the relay fixture in merging mode, done by hand because this test puts its
  // own holding handler on the server.
  zksync::testing::ChainClient chain;
  ASSERT_FALSE(chain.Connect(fake->Port(), rt::Context::Background()));
  upstream = chain.zk;
  auto r = NewMergingRelay(fake->HttpURL() + "/", {.maxInFlight = 1});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  relay = *r;
  tarn->Set("tarn_syncing", "false");
  Build();

  std::mutex mu;
  std::vector<std::thread> runners;
  std::promise<rt::Result<std::vector<rpc::Response>>> answered;
  provider->ProcessAsync(
      rpc::WithClientIP(rt::Context::Background(), "198.51.100.7"), {Req("tarn_syncing", 1), Req("eth_blockNumber", 2)},
      [&answered](rt::Result<std::vector<rpc::Response>> out) { answered.set_value(std::move(out)); },
      [&](std::function<void()> work) {
        // The runner is called from whichever task ended the wait, while the test reads the
        // vector, so both take the lock.
        std::lock_guard lock(mu);
        runners.emplace_back(std::move(work));
        return true;
      });
  ASSERT_TRUE(fakechain::FakeServer::Eventually([&] { return atChain.try_wait(); }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(runners.size(), 0u);  // no task waits for the chain
  }
  release.Now();
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto out = future.get();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(rpc::EncodeResponses(*out), R"([{"jsonrpc":"2.0","result":"0x10","id":2},{"jsonrpc":"2.0","result":false,"id":1}])");
  std::lock_guard lock(mu);
  // The local part was handed over once, after the chain had answered, and its answer follows the
  // relayed one.
  EXPECT_EQ(runners.size(), 1u);
  for (auto& t : runners) t.join();
  provider.reset();
  relay.reset();
  chain.zk->Close();
  fake->Stop();
}

// Callers on different socket tasks: each task's calls wait apart and go out from that task,
// merged with that task's other calls only, the free slot going to the call that has waited
// longest, and every caller is answered on its own task. A batch whose connection the chain
// drops fails its own callers only.
TEST(MergingRelayTest, CallersOnDifferentSocketTasks) {
  fakechain::RpcScript script;
  for (int i = 0; i < 4; ++i) script.Set("eth_m" + std::to_string(i), R"("result":")" + std::to_string(i) + R"(")");
  auto fake = fakechain::FakeServer::Start();
  std::latch firstHeld(1);
  HeldAnswer release;
  // Guards bodies and callerTask, which the servers' tasks fill and the test reads.
  std::mutex mu;
  std::vector<std::string> bodies;
  fake->OnHttp([&](const std::string& body) {
    bool first = false;
    {
      std::lock_guard lock(mu);
      bodies.push_back(body);
      // Whether this is the first request is decided under the lock, but the wait comes after the
      // lock is released. Otherwise one held request would block everything else that needs the
      // lock.
      first = bodies.size() == 1;
    }
    if (body.find("eth_drop") != std::string::npos) return fakechain::HttpReply{0, "", fakechain::HttpReply::Action::kClose};
    if (first) {
      firstHeld.count_down();
      release.Wait();
    }
    return script.Answer(body);
  });
  // There is one slot for the callers of both socket tasks together, so they compete for it.
  auto relay = NewMergingRelay(fake->HttpURL() + "/", {.maxInFlight = 1});
  ASSERT_TRUE(relay.has_value()) << relay.error().Message();

  // The front: POST / relays the call named by the body and answers its result, with "|same"
  // when the answer came on the caller's own task.
  http::Server front({.ioThreads = 2, .handlerThreads = 1});
  std::map<std::string, std::thread::id> callerTask;
  std::atomic<int> calls{0};
  front.AddQuick("POST", "/", [&](http::Request& req, http::Response& res) -> rt::Error {
    auto reply = http::Defer(req, res);
    if (!reply) return http::NewHTTPError(500, "no reply");
    const std::string method = req.body;
    const auto caller = std::this_thread::get_id();
    {
      std::lock_guard lock(mu);
      // Noted before the relay is called, as the answer is compared with the task that took the
      // request.
      callerTask[method] = caller;
    }
    std::vector<ethrpc::BatchElem> batch{ethrpc::BatchElem{.method = method, .params = {}, .result = {}, .error = {}}};
    (*relay)->BatchCall(rt::Context::Background(), std::move(batch), [reply, caller](rt::Error err, std::vector<ethrpc::BatchElem> out) {
      std::string text = err ? "failed" : out.at(0).result;
      text += std::this_thread::get_id() == caller ? "|same" : "|moved";
      reply->Send([text](http::Response& r) { r.String(200, text); });
    });
    // Counted only after BatchCall has returned. A test that sees the count knows that the call is
    // already with the relay, which fixes the order of waiting.
    ++calls;
    return {};
  });
  http::testing::Serving s(front);
  ASSERT_FALSE(s.StartErr()) << s.StartErr().Message();
  // Connections are handed round the two socket tasks: 0 and 2 on one, 1 and 3 on the other.
  std::vector<std::unique_ptr<http::testing::ClientConn>> conns;
  for (int i = 0; i < 4; ++i) {
    auto c = http::testing::ClientConn::Dial(rt::Context::Background(), s.Addr());
    ASSERT_TRUE(c);
    conns.push_back(std::move(*c));
  }
  auto send = [&](size_t conn, const std::string& method) {
    return conns[conn]->Send(rt::Context::Background(), {.method = "POST", .body = method});
  };
  ASSERT_FALSE(send(0, "eth_m0"));
  ASSERT_TRUE(fakechain::FakeServer::Eventually([&] { return firstHeld.try_wait(); }));
  for (int i = 1; i < 4; ++i) {
    ASSERT_FALSE(send(static_cast<size_t>(i), "eth_m" + std::to_string(i)));
    // Waits for each call to be with the relay before the next is sent, so 1 has waited longest,
    // then 2, then 3.
    ASSERT_TRUE(fakechain::FakeServer::Eventually([&] { return calls.load() == i + 1; }));
  }
  release.Now();
  for (size_t i = 0; i < conns.size(); ++i) {
    auto r = conns[i]->ReadResponse(rt::Context::Background());
    ASSERT_TRUE(r) << r.error().Message();
    // The result is JSON text and keeps its quotes: connection 2 reads "2"|same with the quotes
    // around the digit.
    EXPECT_EQ(r->body, "\"" + std::to_string(i) + "\"|same") << i;
  }
  {
    std::lock_guard lock(mu);
    // The checks on the bodies below mean something only if the connections really were split this
    // way between the tasks.
    ASSERT_EQ(callerTask["eth_m0"], callerTask["eth_m2"]);
    ASSERT_EQ(callerTask["eth_m1"], callerTask["eth_m3"]);
    ASSERT_NE(callerTask["eth_m0"], callerTask["eth_m1"]);
    // The held one; then, the slot free, the other task's two calls (1 came before 2); then 2.
    ASSERT_EQ(bodies.size(), 3u);
    // Call 3 came after call 2 but goes out before it, because it shares a socket task with call
    // 1, whose turn it was.
    EXPECT_NE(bodies[1].find("eth_m1"), std::string::npos) << bodies[1];
    EXPECT_NE(bodies[1].find("eth_m3"), std::string::npos) << bodies[1];
    EXPECT_EQ(bodies[1].find("eth_m2"), std::string::npos) << bodies[1];
    EXPECT_NE(bodies[2].find("eth_m2"), std::string::npos) << bodies[2];
  }

  // The two calls come from different socket tasks, so they travel in separate batches, and the
  // dropped connection fails only the first. Neither is held, since the chain has already seen its
  // first request.
  ASSERT_FALSE(send(0, "eth_drop"));
  ASSERT_FALSE(send(1, "eth_m1"));
  for (auto [conn, want] : std::vector<std::pair<size_t, std::string>>{{0, "failed|same"}, {1, "\"1\"|same"}}) {
    auto r = conns[conn]->ReadResponse(rt::Context::Background());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, want) << conn;
  }
  (*relay)->Close();
  (void)s.Stop();
  fake->Stop();
}

}  // namespace
}  // namespace tw::processor
