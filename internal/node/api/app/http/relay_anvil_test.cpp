// Real clients (ethers over HTTP and WebSocket, curl, the ws package, cast) against the node's
// relay to anvil, each relayed answer compared with the same call made to anvil; and the shape
// of every kind of error answer, over HTTP and WebSocket.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/node/api/app/http/testing/relay_node.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/ws_client.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/standins/contracts/deployment.hpp"
#include "test/vectors/vectors.hpp"

namespace tw::app {
namespace {

// Both relays: the chain client's blocking calls, and the merging relay that holds no task.
enum class RelayMode { kBlocking, kMerging };

class RelayAnvilTest : public ::testing::TestWithParam<RelayMode> {
 protected:
  void SetUp() override {
    if (!tw::testing::Anvil::Available() || !tw::testing::NodeAvailable()) GTEST_SKIP() << "anvil or node missing";
    auto a = tw::testing::Anvil::Start({.extraArgs = {"--block-time", "1"}});
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    anvil = std::move(*a);
    ASSERT_FALSE(chain.Connect(anvil->Port(), rt::Context::Background()));
    testing::RelayNodeSettings settings;
    if (GetParam() == RelayMode::kMerging) settings.relayURL = anvil->Url();
    auto n = testing::RelayNode::Start(chain.log.Logger(), chain.zk, settings);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    node = std::move(*n);
  }
  void TearDown() override {
    node.reset();
    if (chain.zk) chain.zk->Close();
  }

  std::unique_ptr<tw::testing::Anvil> anvil;
  zksync::testing::ChainClient chain;
  std::unique_ptr<testing::RelayNode> node;
};

INSTANTIATE_TEST_SUITE_P(Relays, RelayAnvilTest, ::testing::Values(RelayMode::kBlocking, RelayMode::kMerging),
                         [](const ::testing::TestParamInfo<RelayMode>& p) { return p.param == RelayMode::kBlocking ? "Blocking" : "Merging"; });

TEST_P(RelayAnvilTest, EthersAndCurlGetWhatAnvilAnswers) {
  auto deployed = tw::testing::DeployStandins(anvil->Url());
  ASSERT_TRUE(deployed.has_value()) << deployed.error().Message();
  auto r = tw::testing::RunNodeScript("test/api/ethers_relay.js",
                                      {node->HttpURL(), node->WsURL(), anvil->Url(), deployed->addressManager.Hex()}, "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
  // ethers sent the 20 calls as one batch (less any it answered from its own cache): one
  // relayed batch.
  bool sawBatch = false;
  for (const auto& line : chain.log.Find("Proxied")) {
    auto requests = line.Get("requests").value_or("");
    sawBatch |= std::count(requests.begin(), requests.end(), '#') >= 15;
  }
  std::string lists;
  for (const auto& line : chain.log.Find("Proxied")) lists += line.Get("requests").value_or("") + "\n";
  EXPECT_TRUE(sawBatch) << lists;
  EXPECT_TRUE(fakechain::FakeServer::Eventually([&] { return node->ws->ActiveConns() == 0; }));  // closed cleanly
}

TEST_P(RelayAnvilTest, PlainWebSocketClientSubscribes) {
  auto r = tw::testing::RunNodeScript("test/api/ws_relay.js", {node->WsURL()}, "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ok ws"), std::string::npos) << r.out;
}

namespace json = boost::json;

// An eth_call of init code that reverts with the 4 bytes 0x118cdaa7 (a custom error's
// selector): PUSH32 the word, PUSH1 0, MSTORE, PUSH1 4, PUSH1 0, REVERT.
const std::string kRevertingCall =
    R"({"jsonrpc":"2.0","method":"eth_call","params":[{"data":"0x7f118cdaa7)" + std::string(56, '0') +
    R"(60005260046000fd"},"latest"],"id":"revert"})";

json::value Parse(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  return v;
}

rt::Result<std::string> PostTo(const std::string& addr, const std::string& body) {
  auto r = http::testing::Do(rt::Context::Background(), addr,
                             {.method = "POST", .target = "/", .headers = {{"Content-Type", "application/json"}}, .body = body});
  if (!r) return r.error();
  return r->body;
}

// One error answer as a strict client reads it: an error object with the code, the id as sent,
// and no "result" member beside it (not even null). chainError: the error object that anvil
// itself answers for the same call, which the node passes on as it is.
void ExpectErrorAnswer(const json::value& answer, int64_t code, const std::string& id, const json::value* chainError = nullptr) {
  ASSERT_TRUE(answer.is_object()) << json::serialize(answer);
  const json::object& o = answer.as_object();
  EXPECT_FALSE(o.contains("result")) << json::serialize(answer);
  ASSERT_TRUE(o.contains("error") && o.at("error").is_object()) << json::serialize(answer);
  EXPECT_EQ(o.at("error").at("code"), json::value(code)) << json::serialize(answer);
  EXPECT_EQ(o.at("jsonrpc"), json::value("2.0")) << json::serialize(answer);
  ASSERT_TRUE(o.contains("id")) << json::serialize(answer);
  EXPECT_EQ(o.at("id"), Parse(id)) << json::serialize(answer);
  if (chainError) {
    EXPECT_EQ(o.at("error"), *chainError) << json::serialize(answer);
  }
}

TEST_P(RelayAnvilTest, ErrorAnswersCarryNoResultAndTheirIds) {
  node->tarn->Set("tarn_syncing", "false");
  node->tarn->Set("tarn_getContractCode", rt::Wrap("read code", rpc::NewNodeError(-32001, "contract not found", R"({"at":"0xab"})")));
  node->tarn->Set("tarn_getContractState", rt::New("disk failure"));
  struct Case {
    std::string name;
    std::string text;
    int64_t code;
    std::string id;          // the answer's id, as JSON
    bool fromChain = false;  // the chain's own error object, compared with anvil's answer
  };
  const std::vector<Case> cases = {
      {"no JSON", R"({"jsonrpc":"2.0","method":)", rpc::kParseError, "null"},
      {"object id", R"({"jsonrpc":"2.0","method":"tarn_syncing","id":{}})", rpc::kInvalidRequest, "null"},
      {"boolean id", R"({"jsonrpc":"2.0","method":"tarn_syncing","id":true})", rpc::kInvalidRequest, "null"},
      {"array id", R"({"jsonrpc":"2.0","method":"tarn_syncing","id":[1]})", rpc::kInvalidRequest, "null"},
      {"number method", R"({"jsonrpc":"2.0","method":5,"id":5})", rpc::kInvalidRequest, "5"},
      {"text params", R"({"jsonrpc":"2.0","method":"tarn_syncing","params":"x","id":"p"})", rpc::kInvalidRequest, R"("p")"},
      {"JSON that is no object", "1", rpc::kInvalidRequest, "null"},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","method":"tarn_syncing","id":7})", rpc::kInvalidRequest, "7"},
      {"params by name", R"({"jsonrpc":"2.0","method":"tarn_syncing","params":{},"id":6})", rpc::kInvalidParams, "6"},
      {"params by name, relayed", R"({"jsonrpc":"2.0","method":"eth_getBalance","params":{"a":1},"id":"n"})",
       rpc::kInvalidParams, R"("n")"},
      {"unknown method", R"({"jsonrpc":"2.0","method":"net_version","id":"x"})", rpc::kMethodNotFound, R"("x")"},
      {"not implemented", R"({"jsonrpc":"2.0","method":"tarn_estimateGas","params":[],"id":1.5})", rpc::kMethodNotSupported, "1.5"},
      {"handler's error with data", R"({"jsonrpc":"2.0","method":"tarn_getContractCode","params":[],"id":18446744073709551616})",
       rpc::kNotFound, "18446744073709551616"},
      {"internal error", R"({"jsonrpc":"2.0","method":"tarn_getContractState","params":[],"id":null})", rpc::kInternalError, "null"},
      {"reverted call", kRevertingCall, 3, R"("revert")", true},
      {"chain refuses the parameters", R"({"jsonrpc":"2.0","method":"eth_getBalance","params":["0x12"],"id":9})", -32602, "9", true},
  };
  auto ws = http::testing::WSClient::Dial(node->Addr(), "/");
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value chainError;
    if (c.fromChain) {
      auto direct = PostTo("127.0.0.1:" + std::to_string(anvil->Port()), c.text);
      ASSERT_TRUE(direct.has_value()) << direct.error().Message();
      json::value d = Parse(*direct);
      ASSERT_TRUE(d.is_object() && d.as_object().contains("error")) << *direct;
      chainError = d.at("error");
    }
    const json::value* want = c.fromChain ? &chainError : nullptr;
    auto viaHTTP = PostTo(node->Addr(), c.text);
    ASSERT_TRUE(viaHTTP.has_value()) << viaHTTP.error().Message();
    ExpectErrorAnswer(Parse(*viaHTTP), c.code, c.id, want);
    ASSERT_FALSE((*ws)->WriteText(c.text));
    auto viaWS = (*ws)->Read();
    ASSERT_TRUE(viaWS.has_value()) << viaWS.error().Message();
    ExpectErrorAnswer(Parse(*viaWS), c.code, c.id, want);
  }
  // A batch's elements, each answered on its own: an element that is no object, an invalid id,
  // a relayed error and a local one; over WebSocket a list is no request.
  const std::string batch = R"([1,{"jsonrpc":"2.0","method":"tarn_syncing","id":true},)" + kRevertingCall +
                            R"(,{"jsonrpc":"2.0","method":"net_version","id":4}])";
  auto viaHTTP = PostTo(node->Addr(), batch);
  ASSERT_TRUE(viaHTTP.has_value()) << viaHTTP.error().Message();
  json::value answers = Parse(*viaHTTP);
  ASSERT_TRUE(answers.is_array() && answers.as_array().size() == 4) << *viaHTTP;
  ExpectErrorAnswer(answers.at(0), rpc::kInvalidRequest, "null");
  ExpectErrorAnswer(answers.at(1), rpc::kInvalidRequest, "null");
  ExpectErrorAnswer(answers.at(2), 3, R"("revert")");
  ExpectErrorAnswer(answers.at(3), rpc::kMethodNotFound, "4");
  ASSERT_FALSE((*ws)->WriteText(batch));
  auto viaWS = (*ws)->Read();
  ASSERT_TRUE(viaWS.has_value()) << viaWS.error().Message();
  ExpectErrorAnswer(Parse(*viaWS), rpc::kInvalidRequest, "null");
  // A success still carries its result and no error.
  auto ok = PostTo(node->Addr(), R"({"jsonrpc":"2.0","method":"tarn_syncing","id":1})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "{\"jsonrpc\":\"2.0\",\"result\":false,\"id\":1}\n");
}

}  // namespace
}  // namespace tw::app
