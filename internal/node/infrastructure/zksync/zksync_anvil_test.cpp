// The chain client against a real chain (anvil): every HTTP operation it binds, new heads
// onto the broker, and recovery after the chain restarts on the same port.

#include <dirent.h>

#include <atomic>

#include <gtest/gtest.h>

#include "internal/platform/eth/keccak.hpp"
#include "internal/node/infrastructure/zksync/zksync.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/node/services/zksync/service.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/support/support.hpp"

namespace tw::zksync {
namespace {

using namespace std::chrono_literals;
using fakechain::FakeServer;

// anvil's first funded account.
const Address kAccount = *eth::Address::Parse("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
// A constructor that emits one log (LOG0) and deploys code answering every call with 42.
constexpr std::string_view kInitCode = "0x60006000a069602a60005260206000f3600052600a6016f3";

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class AnvilChain {
 public:
  explicit AnvilChain(std::vector<std::string> extra = {}, uint16_t port = 0) {
    tw::testing::AnvilSettings s;
    s.extraArgs = std::move(extra);
    s.port = port;
    auto a = tw::testing::Anvil::Start(s);
    if (a) anvil = std::move(*a);
    error = a ? rt::Error{} : a.error();
  }
  std::unique_ptr<tw::testing::Anvil> anvil;
  rt::Error error;
};

using Client = testing::ChainClient;

rt::Result<Hash> Send(ZkSync& zk, const std::string& txFields) {
  auto raw = zk.CallContext(rt::Context::Background(), "eth_signTransaction", {txFields});
  if (!raw) return raw.error();
  auto bytes = ethrpc::DecodeBytes(*raw);
  if (!bytes) return bytes.error();
  TW_RETURN_IF_ERROR(zk.SendTransaction(rt::Context::Background(), *bytes));
  return Hash::FromBytes(eth::Keccak256(*bytes));
}

TEST(ChainClientOnAnvil, EveryHttpOperationDecodesTheChainsAnswer) {
  AnvilChain chain;
  ASSERT_FALSE(chain.error) << chain.error.Message();
  Client c;
  ASSERT_FALSE(c.Connect(chain.anvil->Port(), rt::Context::Background()));
  ZkSync& zk = *c.zk;
  const rt::Context ctx;

  EXPECT_EQ(*zk.ChainID(ctx), 31337);
  EXPECT_EQ(*zk.NetworkID(ctx), 31337);
  EXPECT_FALSE(zk.CheckConnection(ctx));
  EXPECT_EQ(*zk.BlockNumber(ctx), 0u);
  EXPECT_EQ(*zk.BalanceAt(ctx, kAccount, std::nullopt), ethrpc::BigInt("10000000000000000000000"));
  EXPECT_EQ(*zk.GetBalance(ctx, kAccount, ethrpc::BigInt(0)), eth::U256("10000000000000000000000"));
  // An empty account: zero has no highest bit, and must still read as a balance.
  auto empty = zk.GetBalance(ctx, Address::FromBytes(std::vector<uint8_t>{0x12, 0x34}), std::nullopt);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, eth::U256(0));
  EXPECT_EQ(*zk.NonceAt(ctx, kAccount, std::nullopt), 0u);
  EXPECT_GT(*zk.SuggestGasPrice(ctx), 0);
  EXPECT_TRUE(zk.SuggestGasTipCap(ctx));
  auto genesis = zk.HeaderByNumber(ctx, ethrpc::BigInt(0));
  ASSERT_TRUE(genesis) << genesis.error().Message();
  EXPECT_EQ(genesis->number, 0u);
  EXPECT_TRUE(genesis->baseFee);

  auto deploy = Send(zk, R"({"from":"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266","gas":"0x30000","data":")" +
                             std::string(kInitCode) + "\"}");
  ASSERT_TRUE(deploy) << deploy.error().Message();
  rt::Result<ethrpc::Receipt> receipt = rt::New("not mined");
  ASSERT_TRUE(FakeServer::Eventually([&] { return (receipt = zk.TransactionReceipt(ctx, *deploy)).has_value(); }))
      << receipt.error().Message();
  EXPECT_EQ(receipt->status, 1u);
  EXPECT_EQ(receipt->txHash, *deploy);
  ASSERT_TRUE(receipt->contractAddress);
  const Address contract = *receipt->contractAddress;
  // Right after the receipt, anvil may still answer the lookup without the block number (so
  // the transaction reads as pending) for a moment: ask again until it names the block.
  rt::Result<ethrpc::EthClient::TxByHash> byHash = rt::New("not asked");
  ASSERT_TRUE(FakeServer::Eventually([&] { return (byHash = zk.TransactionByHash(ctx, *deploy)) && !byHash->pending; }))
      << (byHash ? "still pending" : byHash.error().Message());
  EXPECT_EQ(byHash->tx.from, kAccount);
  EXPECT_EQ(*zk.BlockNumber(ctx), 1u);
  EXPECT_EQ(*zk.NonceAt(ctx, kAccount, std::nullopt), 1u);
  EXPECT_EQ(*zk.PendingNonceAt(ctx, kAccount), 1u);

  const Bytes runtime = *eth::HexDecode("602a60005260206000f3");
  EXPECT_EQ(*zk.CodeAt(ctx, contract, ethrpc::BigInt(1)), runtime);
  EXPECT_EQ(*zk.PendingCodeAt(ctx, contract), runtime);
  ethrpc::CallMsg call;
  call.from = kAccount;
  call.to = contract;
  auto out = zk.CallContract(ctx, call, std::nullopt);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 32u);
  EXPECT_EQ(out->back(), 42);
  auto gas = zk.EstimateGas(ctx, call);
  ASSERT_TRUE(gas) << gas.error().Message();
  EXPECT_GT(*gas, 21000u);

  ethrpc::FilterQuery q;
  q.addresses = {contract};
  auto logs = zk.FilterLogs(ctx, q);
  ASSERT_TRUE(logs) << logs.error().Message();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].address, contract);
  EXPECT_EQ((*logs)[0].txHash, *deploy);
  EXPECT_EQ((*logs)[0].blockNumber, 1u);

  auto block = zk.BlockByNumber(ctx, ethrpc::BigInt(1));
  ASSERT_TRUE(block) << block.error().Message();
  ASSERT_EQ(block->transactions.size(), 1u);
  EXPECT_EQ(block->transactions[0].hash, *deploy);

  std::vector<ethrpc::BatchElem> batch{{"eth_blockNumber", {}, {}, {}}, {"eth_chainId", {}, {}, {}}, {"eth_nope", {}, {}, {}}};
  ASSERT_FALSE(zk.BatchCallContext(ctx, batch));
  EXPECT_EQ(batch[0].result, "\"0x1\"");
  EXPECT_EQ(batch[1].result, "\"0x7a69\"");
  EXPECT_TRUE(ethrpc::AsJsonRpcError(batch[2].error));

  // A signed transaction record goes out as its raw encoding.
  auto raw = zk.CallContext(ctx, "eth_signTransaction",
                            {R"({"from":"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266","to":"0x0000000000000000000000000000000000000001","value":"0x1"})"});
  ASSERT_TRUE(raw) << raw.error().Message();
  auto record = eth::DecodeTransaction(*ethrpc::DecodeBytes(*raw));
  ASSERT_TRUE(record) << record.error().Message();
  ASSERT_FALSE(zk.SendTransaction(ctx, *record));
  const Hash transfer = eth::TransactionHash(*record);
  ASSERT_TRUE(FakeServer::Eventually([&] { return zk.TransactionReceipt(ctx, transfer).has_value(); }));

  // An unknown receipt is "not found"; the transport saw every request.
  EXPECT_TRUE(rt::Is(zk.TransactionReceipt(ctx, Hash{}).error(), ethrpc::ErrNotFound));
  EXPECT_GT(c.metrics->rec.Counter("tarnwell_rollup_rpc_requests_total", {{"status_class", "2xx"}}), 20);
  EXPECT_FALSE(rollup::CheckEthereumConnection(ctx, c.conn->RPCClient().get(), *c.log.Logger()));
  zk.Close();
}

// Runs the node's new-head worker on anvil, restarts the chain on the same port, and expects
// a header of the new chain within `within` of its start, with the watchdog period `watchdog`.
void NewHeadsSurviveAChainRestart(rt::Duration watchdog, rt::Duration within) {
  {
    auto [warm, cancel] = rt::WithTimeout(rt::Context::Background(), 1h);  // the process-wide deadline timer
    cancel();
  }
  const size_t threadsBefore = ThreadCount();
  struct RestorePeriod {
    rt::Duration saved = wsTimeout;
    ~RestorePeriod() { wsTimeout = saved; }
  } restorePeriod;
  wsTimeout = watchdog;
  {
    auto chain = std::make_unique<AnvilChain>(std::vector<std::string>{"--block-time", "1"});
    ASSERT_FALSE(chain->error) << chain->error.Message();
    const uint16_t port = chain->anvil->Port();
    auto [runCtx, stop] = rt::WithCancel(rt::Context::Background());
    // The run ends on every way out, so the worker's tasks can be joined even when a check fails.
    struct EndRun {
      rt::CancelFunc stop;
      ~EndRun() { stop(); }
    } endRun{stop};
    Client c;
    ASSERT_FALSE(c.Connect(port, runCtx));
    auto heads = c.broker->Subscribe(pubsub::kTopicNewHeader, "test");
    auto service = services::zksync::NewServiceProvider(c.log.Logger(), c.zk);
    ASSERT_FALSE(service->StartWorker()(runCtx));

    auto nextHeader = [&](rt::Duration limit) -> std::optional<ethrpc::Header> {
      auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), limit);
      auto m = heads.Recv(ctx);
      cancel();
      if (!m) return std::nullopt;
      const auto* h = m->As<ethrpc::Header>();
      return h ? std::optional(*h) : std::nullopt;
    };
    auto first = nextHeader(10s);
    ASSERT_TRUE(first);
    auto second = nextHeader(10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second->number, *first->number + 1);
    EXPECT_NE(first->gasLimit, 12345678u);

    // The chain goes away and comes back on the same port, starting again from block 0.
    chain.reset();
    chain = std::make_unique<AnvilChain>(std::vector<std::string>{"--block-time", "1", "--gas-limit", "12345678"}, port);
    ASSERT_FALSE(chain->error) << chain->error.Message();
    std::optional<ethrpc::Header> after;
    // The restarted chain is told apart by its gas limit.
    auto fromNewChain = [&] { return after && after->gasLimit == 12345678u; };
    const auto restarted = std::chrono::steady_clock::now();
    while (!fromNewChain() && std::chrono::steady_clock::now() - restarted < within) after = nextHeader(500ms);
    if (!fromNewChain()) {
      for (const auto& l : c.log.Lines()) {
        if (l.message == "New header" || l.message == "Message published to subscriber channel") continue;
        std::string f;
        for (const auto& [k, v] : l.fields) f += " " + k + "=" + v;
        std::cerr << l.message << f << "\n";
      }
    }
    ASSERT_TRUE(fromNewChain()) << "no header of the restarted chain within "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(within).count() << " ms";
    EXPECT_TRUE(FakeServer::Eventually([&] {
      return c.metrics->rec.Counter("tarnwell_rollup_ws_reconnections_total", {{"subscription_type", "newHeads"}, {"outcome", "success"}}) >= 1;
    }));
    EXPECT_GE(c.log.Count("Unsubscribed from new head events."), 1u);

    stop();
    service->Wait();
    c.broker->Unsubscribe(pubsub::kTopicNewHeader, heads);
    EXPECT_EQ(c.log.Count("ZkSync worker stopped"), 1u);
    c.zk->Close();
  }
  EXPECT_TRUE(FakeServer::Eventually([&] { return ThreadCount() <= threadsBefore; })) << ThreadCount() << " > " << threadsBefore;
  if (ThreadCount() > threadsBefore) {
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm;
        if (FILE* f = fopen((std::string("/proc/self/task/") + e->d_name + "/comm").c_str(), "r")) {
          char buf[64] = {};
          if (fgets(buf, sizeof buf, f)) comm = buf;
          fclose(f);
        }
        std::cerr << "thread " << e->d_name << " " << comm;
      }
      closedir(d);
    }
  }
}

TEST(ChainClientOnAnvil, NewHeadsReachTheBrokerAndSurviveAChainRestart) { NewHeadsSurviveAChainRestart(3s, 60s); }

// With the production watchdog period, the renewal after the redial brings new heads back long
// before the watchdog would.
TEST(ChainClientOnAnvil, NewHeadsResumeWithinSecondsOfARestartWithTheProductionWatchdog) {
  NewHeadsSurviveAChainRestart(wsTimeout, 5s);
}

}  // namespace
}  // namespace tw::zksync
