// The chain side of a run's host calls against anvil through the node's chain client: a
// read-only call from the running contract at the latest block, and balances at the
// activation block with the extra self value.

#include <gtest/gtest.h>

#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/zelkorglue/node_interface.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "test/fixtures/tempdir.hpp"
#include "test/jsonrpc/jsonrpc_client.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/support/support.hpp"

namespace tw::zelkorglue {
namespace {

namespace json = boost::json;

const eth::Address kFunded = *eth::Address::Parse("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
const eth::Address kOther = *eth::Address::Parse("0x70997970C51812dc3A010C7d01b50e0d17dc79C8");

TEST(NodeInterfaceOnAnvil, CallEthAndGetBalance) {
  auto anvil = testing::Anvil::Start();
  ASSERT_TRUE(anvil) << anvil.error().Message();
  zksync::testing::ChainClient chain;
  ASSERT_FALSE(chain.Connect((*anvil)->Port(), rt::Context::Background()));
  testing::JsonRpcClient rpc((*anvil)->Url());
  // A contract that returns 42 as one word.
  eth::Address answer;
  answer.bytes.fill(0x42);
  ASSERT_TRUE(rpc.Call("anvil_setCode", json::array{json::string(answer.Hex()), "0x602a60005260206000f3"}));
  // After block 1 the running contract's balance changes (anvil applies such a change to the
  // newest block's state); the run reads at block 0.
  ASSERT_TRUE(rpc.Call("evm_mine"));
  ASSERT_TRUE(rpc.Call("anvil_setBalance", json::array{json::string(kFunded.Hex()), "0x1"}));
  ASSERT_TRUE(rpc.Call("evm_mine"));

  testing::TempDir dir;
  auto store = db::OpenStore(logging::NewNoLogger(), dir.Sub("db"));
  ASSERT_TRUE(store);
  auto handle = db::NewDB(logging::NewNoLogger(), *store, db::TrieStorage);
  auto accessor = handle->Storage->OpenRO();
  testsupport::CaptureLogger log;
  NodeInterface node(NodeInterfaceSettings{.RunningAddress = kFunded,
                                           .ActivationBlock = 0,
                                           .ExtraSelfValue = 5,
                                           .Logger = log.CtxLogger(),
                                           .Accounts = handle->Account,
                                           .Chain = chain.zk},
                     *accessor);
  const rt::Context ctx;
  auto called = node.CallEth(ctx, answer, {});
  ASSERT_TRUE(called) << called.error().Message();
  ASSERT_EQ(called->size(), 32u);
  EXPECT_EQ(called->back(), 0x2a);

  struct Case {
    eth::Address address;
    eth::U256 want;
  };
  const eth::U256 initial("10000000000000000000000");
  for (const auto& c : std::vector<Case>{{kFunded, initial + 5}, {kOther, initial}}) {
    SCOPED_TRACE(c.address.Hex());
    auto balance = node.GetBalance(ctx, c.address);
    ASSERT_TRUE(balance) << balance.error().Message();
    EXPECT_EQ(*balance, c.want);
  }
  EXPECT_FALSE(accessor->Close());
}

}  // namespace
}  // namespace tw::zelkorglue
