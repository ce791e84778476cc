// The JSON-RPC API as the app builder wires it, relaying to anvil through a stand-in that
// refuses every relayed eth_getLogs with -32005 (a provider's "limit exceeded"): however many
// a client sends, the node's own chain client keeps its breaker closed, and its reads and a
// signed transaction go through meanwhile.

#include <gtest/gtest.h>

#include "internal/node/api/app/http/handlers/rpc/processor/testing/fakes.hpp"
#include "internal/node/di/builders/api/api.hpp"
#include "internal/node/infrastructure/server/servers.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/node/services/zksync/service.hpp"
#include "internal/platform/eth/rpc/types.hpp"
#include "internal/platform/eth/transaction.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/fakechain/rpc_proxy.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/support/support.hpp"

namespace tw::builders {
namespace {

using testsupport::TestCtx;

TEST(RelayedCallsOnAnvil, ClientRefusalsOpenNoBreakerOfTheNode) {
  auto anvil = tw::testing::Anvil::Start();
  ASSERT_TRUE(anvil) << anvil.error().Message();
  fakechain::RpcProxy proxy((*anvil)->Url());
  proxy.SetIntercept([](const std::string& method, const std::string&) -> std::optional<std::string> {
    if (method == "eth_getLogs") return R"("error":{"code":-32005,"message":"query returned more than 10000 results"})";
    return std::nullopt;
  });
  auto standin = fakechain::FakeServer::Start();
  standin->OnHttp([&](const std::string& body) { return proxy.Answer(body); });

  // The node's own chain client: HTTP through the stand-in, WebSocket straight to anvil.
  zksync::testing::ChainClient chain;
  ASSERT_FALSE(chain.Connect(standin->Port(), (*anvil)->Port(), rt::Context::Background()));
  testsupport::CaptureLogger logs;
  auto service = services::zksync::NewServiceProvider(logs.Logger(), chain.zk);

  auto rpcServer = server::NewRPCServer(logs.Logger(), {.jsonrpcBodyLimit = 10485760});
  ASSERT_TRUE(rpcServer);
  APIFactories factories = DefaultAPIFactories();
  auto tarn = std::make_shared<processor::testing::FakeTarnwellHandler>();
  factories.QueryHandler = [tarn](const app::Dependencies&) -> rt::Result<std::shared_ptr<processor::TarnwellHandler>> {
    return std::shared_ptr<processor::TarnwellHandler>(tarn);
  };
  factories.DebugHandler = [](const app::Dependencies&) -> rt::Result<std::shared_ptr<processor::DebugHandler>> {
    return std::shared_ptr<processor::DebugHandler>(std::make_shared<processor::testing::FakeDebugHandler>());
  };
  std::vector<std::function<void()>> owned;
  app::Dependencies deps;
  deps.Logger = logs.CtxLogger();
  deps.Server = *rpcServer;
  deps.MaxRequestBodyBytes = 10485760;
  deps.MaxBatchSize = 100;
  deps.ZkSync = service;
  deps.RelayURL = standin->HttpURL();
  ASSERT_FALSE(BuildApp(TestCtx(), deps, factories, [&](std::function<void()> fn) { owned.push_back(std::move(fn)); }));
  http::testing::Serving serving(*(*rpcServer)->Server());

  // Relayed alone and beside a local call, well past the breaker's threshold of provider
  // failures in a row. Both go through the relay, which has no breaker to open: the client is
  // told the chain's refusal every time, and no client's list beside a local call is cut off
  // by another's refusals.
  const std::string getLogs = R"({"jsonrpc":"2.0","id":1,"method":"eth_getLogs","params":[{"fromBlock":"0x0","toBlock":"latest"}]})";
  const std::string syncing = R"({"jsonrpc":"2.0","id":2,"method":"tarn_syncing","params":[]})";
  for (int i = 0; i < 20; ++i) {
    for (const std::string& body : {getLogs, "[" + getLogs + "," + syncing + "]"}) {
      auto r = http::testing::Do(TestCtx(), serving.Addr(), {.method = "POST", .target = "/", .body = body});
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_NE(r->body.find("-32005"), std::string::npos) << r->body;
    }
  }
  EXPECT_EQ(proxy.Intercepted("eth_getLogs"), 40);

  // The node's own reads and a signed send.
  const rt::Context ctx = TestCtx();
  auto head = chain.zk->BlockNumber(ctx);
  EXPECT_TRUE(head) << head.error().Message();
  auto raw = chain.zk->CallContext(
      ctx, "eth_signTransaction",
      {R"({"from":"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266","to":"0x0000000000000000000000000000000000000001","value":"0x1"})"});
  ASSERT_TRUE(raw) << raw.error().Message();
  auto record = eth::DecodeTransaction(*ethrpc::DecodeBytes(*raw));
  ASSERT_TRUE(record) << record.error().Message();
  rt::Error sent = chain.zk->SendTransaction(ctx, *record);
  EXPECT_FALSE(sent) << sent.Message();
  EXPECT_EQ(proxy.Calls("eth_sendRawTransaction"), 1);
  EXPECT_EQ(chain.metrics->rec.Counter("tarnwell_rollup_rpc_circuit_blocks_total"), 0);
  EXPECT_EQ(chain.metrics->rec.Gauge("tarnwell_rollup_rpc_circuit_state").value_or(0), 0);

  for (auto it = owned.rbegin(); it != owned.rend(); ++it) (*it)();
}

}  // namespace
}  // namespace tw::builders
