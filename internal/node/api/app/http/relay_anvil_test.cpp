// Real clients (ethers over HTTP and WebSocket, curl, the ws package) against the node's relay
// to anvil, each relayed answer compared with the same call made to anvil.

#include <gtest/gtest.h>

#include "internal/node/api/app/http/testing/relay_node.hpp"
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

}  // namespace
}  // namespace tw::app
