// The engine against a real chain (anvil mining a block every second): its construction reads
// the head through the chain client, and every new head the chain worker publishes reaches the
// contract client's head values.

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/adapters.hpp"
#include "internal/node/infrastructure/consensus/engine_fakes_test.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/node/services/zksync/service.hpp"
#include "test/peers/anvil/anvil.hpp"

namespace tw::consensus {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(EngineAnvilTest, HeadsFeedTheHeadValues) {
  tw::testing::AnvilSettings s;
  s.extraArgs = {"--block-time", "1"};
  auto anvil = tw::testing::Anvil::Start(s);
  ASSERT_TRUE(anvil) << anvil.error().Message();
  auto [runCtx, stop] = rt::WithCancel(rt::Context::Background());
  struct EndRun {
    rt::CancelFunc stop;
    ~EndRun() { stop(); }
  } endRun{stop};
  zksync::testing::ChainClient c;
  ASSERT_FALSE(c.Connect((*anvil)->Port(), runCtx));
  auto service = services::zksync::NewServiceProvider(c.log.Logger(), c.zk);
  ASSERT_FALSE(service->StartWorker()(runCtx));

  auto contracts = std::make_shared<FakeContracts>();
  testsupport::CaptureLogger log;
  auto engine = NewConsensus(runCtx, log.CtxLogger(), NewZkSyncClientRole(c.zk), contracts, Addr(0xaa), nullptr,
                             std::make_shared<FakeZelkor>(), std::make_shared<FakeStore>(),
                             std::make_shared<TransactionTable>(), c.broker, "full", false, rt::Signal(),
                             std::make_shared<FakeRouter>(), 0, 0, Duration::zero());
  ASSERT_TRUE(engine) << engine.error().Message();
  const uint64_t start = (*engine)->getLatestBlockNumber();
  auto atHead = c.zk->BlockNumber(runCtx);
  ASSERT_TRUE(atHead);
  EXPECT_LE(start, *atHead);

  // Two heads later the values follow the chain: number and time of the same header.
  ASSERT_TRUE(Eventually([&] { return contracts->heads.blockNumber.Get() >= start + 2; }));
  const uint64_t number = contracts->heads.blockNumber.Get();
  const uint64_t time = contracts->heads.timestampSeconds.Get();
  auto header = c.zk->HeaderByNumber(runCtx, ethrpc::BlockNumber(eth::BigInt(static_cast<int64_t>(number))));
  ASSERT_TRUE(header) << header.error().Message();
  EXPECT_GE(time, header->time);  // written time first: a newer head may have moved both
  EXPECT_GT(time, 0u);
  EXPECT_GE((*engine)->getLatestBlockNumber(), number);

  (*engine)->Close();
  stop();
  service->Wait();
  c.zk->Close();
}

}  // namespace
}  // namespace tw::consensus
