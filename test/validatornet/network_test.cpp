// The network itself: three nodes built by the container start validating, one restarts on
// its own folder and validates again, and every node stops cleanly.

#include "test/validatornet/network.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json.hpp>

#include "internal/node/di/container.hpp"
#include "test/jsonrpc/jsonrpc_client.hpp"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;

TEST(ValidatorNetTest, ThreeValidatorsValidateRestartAndStopCleanly) {
  if (!ValidatorNet::Available()) GTEST_SKIP() << "anvil, the npm test peers or python3 are missing";
  auto net = ValidatorNet::Start({.validators = 3, .ghosts = 1});
  ASSERT_TRUE(net) << net.error().Message();
  ASSERT_EQ((*net)->Size(), 3u);
  ASSERT_EQ((*net)->Deployment().validators.size(), 4u);
  auto validating = (*net)->AwaitEach("Starting to validate from block", 180s);
  ASSERT_FALSE(validating) << validating.Message();
  for (size_t i = 0; i < (*net)->Size(); ++i) {
    const auto& v = (*net)->At(i);
    SCOPED_TRACE(i);
    EXPECT_FALSE(v.Chain().ghost);
    EXPECT_TRUE(v.Container());
    EXPECT_TRUE(std::filesystem::exists(v.StoreFolder()));
    // Each node is its own validator: its wallet and operator, its own manager.
    auto line = v.Log().Find("validator wallet initialized");
    EXPECT_EQ(line.size(), 1u);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(v.Manager().Url(), (*net)->At(j).Manager().Url());
  }

  // The chain mines on its own once the network runs.
  JsonRpcClient rpc((*net)->RpcUrl());
  auto blockNumber = [&]() -> uint64_t {
    auto n = rpc.Call("eth_blockNumber");
    return n && n->is_string() ? std::stoull(std::string(n->as_string()), nullptr, 16) : 0;
  };
  const uint64_t before = blockNumber();
  EXPECT_FALSE(ValidatorNet::Await([&] { return blockNumber() >= before + 2; }, 30s, "two more blocks"));

  // A restart runs a fresh container on the same folder (the store opens again).
  ASSERT_FALSE((*net)->Restart(1));
  const auto& restarted = (*net)->At(1);
  ASSERT_EQ(restarted.Runs().size(), 2u);
  ASSERT_TRUE(restarted.Log().Await("Starting to validate from block", 180s)) << restarted.LastError().Message();
  EXPECT_EQ(restarted.Runs()[0]->Count("Stopped listening to contract events"), 1u);
  EXPECT_EQ(restarted.Runs()[1]->Count("validator wallet initialized"), 1u);

  for (size_t i = 0; i < (*net)->Size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE((*net)->StopValidator(i));
    const auto& v = (*net)->At(i);
    EXPECT_FALSE(v.Running());
    EXPECT_FALSE(v.Container());
    EXPECT_FALSE(v.LastError());
    EXPECT_EQ(v.Log().Count("Stopped listening to contract events"), 1u);
  }
}

// A node whose container cannot be built ends the wait at once with its phrases, not at the
// deadline; the other nodes run on.
TEST(ValidatorNetTest, ANodeThatCannotBuildEndsTheWaitWithItsError) {
  if (!ValidatorNet::Available()) GTEST_SKIP() << "anvil, the npm test peers or python3 are missing";
  ValidatorNetSettings s;
  s.validators = 2;
  s.adjustFactories = [](int index, di::AllFactories& f) {
    if (index != 1) return;
    f.Infra.Consensus = [](const rt::Context&, logging::LoggerPtr, const builders::ConsensusParts&)
        -> rt::Result<std::shared_ptr<consensus::Consensus>> { return rt::New("engine refused"); };
  };
  auto net = ValidatorNet::Start(std::move(s));
  ASSERT_TRUE(net) << net.error().Message();
  const auto started = std::chrono::steady_clock::now();
  auto err = (*net)->AwaitEach("Starting to validate from block", 300s);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("validator 1: dependencies: "));
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("build consensus: engine refused"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 300s);
  EXPECT_EQ((*net)->At(1).Log().Count("Failed to start application"), 1u);
  // Stopping the failed node gives its error; the healthy one validates and stops cleanly.
  EXPECT_TRUE((*net)->At(0).Log().Await("Starting to validate from block", 180s));
  EXPECT_TRUE((*net)->StopValidator(1));
  EXPECT_FALSE((*net)->StopValidator(0));
}

}  // namespace
}  // namespace tw::testing
