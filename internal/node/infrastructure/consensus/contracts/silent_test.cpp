// A live log subscription that the chain accepts and never feeds (the fake chain server),
// through the node's chain client: replaced after a silent period while the chain answers,
// kept while its connection check fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/contracts/subscriptions_fakes_test.hpp"
#include "internal/node/infrastructure/consensus/contracts/waiters.hpp"
#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/fakechain/rpc_script.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;

class SilentSubscription : public ::testing::TestWithParam<bool> {};

TEST_P(SilentSubscription, IsReplacedOnlyWhileTheChainAnswers) {
  const bool answering = GetParam();
  // What the server's handlers use lives longer than the server: a message of the closing
  // client can still arrive while the test ends.
  fakechain::RpcScript script;
  std::mutex mu;
  std::vector<std::string> logQueries;
  std::atomic<bool> netVersionWorks{true};
  auto fake = fakechain::FakeServer::Start();
  script.Set("eth_chainId", R"("result":"0x7a69")");
  script.Set("eth_blockNumber", R"("result":"0x64")");
  script.Set("eth_getLogs", R"("result":[])");
  script.Set("eth_subscribe", R"("result":"0x5ub")");
  script.Set("eth_unsubscribe", R"("result":true)");
  fake->OnHttp([&](const std::string& body) {
    if (body.find("\"eth_getLogs\"") != std::string::npos) {
      std::lock_guard lock(mu);
      logQueries.push_back(body);
    }
    return script.Answer(body);
  });
  fake->OnWs([&](fakechain::WsPeer&, const std::string& msg) -> std::vector<std::string> {
    if (msg.find("\"net_version\"") != std::string::npos && !netVersionWorks) {
      auto id = msg.substr(msg.find("\"id\":") + 5);
      id = id.substr(0, id.find_first_of(",}"));
      return {R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":"unavailable"}})"};
    }
    if (msg.find("\"net_version\"") != std::string::npos) {
      auto id = msg.substr(msg.find("\"id\":") + 5);
      id = id.substr(0, id.find_first_of(",}"));
      return {R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":"31337"})"};
    }
    return {script.Answer(msg).body};
  });
  zksync::testing::ChainClient chain;
  ASSERT_FALSE(chain.Connect(fake->Port(), rt::Context::Background()));
  auto f = consensusmain::NewConsensusMainFilterer(testing::MainAt(), std::make_shared<zksync::BindBackend>(chain.zk));
  ASSERT_TRUE(f.has_value());
  auto filterer = std::make_shared<const consensusmain::ConsensusMainFilterer>(std::move(*f));
  netVersionWorks = answering;
  auto sub = NewRollupTransactionAcceptedSubscriber(filterer, NewSubscriberClient(chain.zk), chain.log.CtxLogger(),
                                                    testing::MainAt(), testing::TxNumber(7), std::nullopt, std::nullopt,
                                                    SubscriberSettings{.keepAlivePeriod = 200ms});
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  if (answering) {
    ASSERT_TRUE(chain.log.Await("Resubscribing to watch subscription", 10000ms));
    EXPECT_EQ(chain.log.Find("Resubscribing to watch subscription")[0].Get("startBlock"), "100");
    // The new cycle replays from the resume block (the old live start: nothing was delivered).
    ASSERT_TRUE(fakechain::FakeServer::Eventually([&] {
      std::lock_guard lock(mu);
      return !logQueries.empty();
    }));
    std::lock_guard lock(mu);
    EXPECT_THAT(logQueries.front(), ::testing::HasSubstr(R"("fromBlock":"0x64")"));
  } else {
    ASSERT_TRUE(fakechain::FakeServer::Eventually([&] { return chain.log.Count("Error checking zksync connection") >= 3; }));
    EXPECT_EQ(chain.log.Count("Resubscribing to watch subscription"), 0u);
  }
  EXPECT_FALSE(s->events.Closed());
  sub->Unsubscribe();
  chain.zk->Close();
}

INSTANTIATE_TEST_SUITE_P(Chain, SilentSubscription, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Answering" : "NotAnswering"; });

}  // namespace
}  // namespace tw::contracts
