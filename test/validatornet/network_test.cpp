// The network itself: three nodes built by the container start validating, one restarts on
// its own folder and validates again, and every node stops cleanly.

#include "test/validatornet/network.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json.hpp>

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

}  // namespace
}  // namespace tw::testing
