// The health check and the nonce probe on the real chain client against anvil.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "internal/node/di/builders/infrastructure/infrastructure.hpp"
#include "internal/node/infrastructure/metrics/collectors/node/node.hpp"
#include "internal/node/infrastructure/metrics/collectors/recorder_sink_test.hpp"
#include "test/jsonrpc/jsonrpc_client.hpp"
#include "test/peers/anvil/anvil.hpp"

namespace tw::builders {
namespace {

using namespace std::chrono_literals;

// anvil's first funded, unlocked account.
constexpr const char* kAccount = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";

// Starts one anvil process per test and builds the chain client through the container's default
// factories, so the tests run on the same client that the container gives to its other users.
struct OnAnvil : ::testing::Test {
  testsupport::CaptureLogger log;
  std::unique_ptr<testing::Anvil> anvil;
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("obs-anvil-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<InfrastructureDependencies> infra;
  std::shared_ptr<zksync::ZkSync> chain;
  rt::Context ctx = rt::Context::Background();

  void SetUp() override {
    auto a = testing::Anvil::Start();
    // A failed assertion leaves SetUp early, with the later members still null; TearDown therefore
    // tests each pointer before using it.
    ASSERT_TRUE(a) << a.error().Message();
    anvil = std::move(*a);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Both chain addresses come from the running anvil, so the process must be started before this
    // file is written.
    std::ofstream(dir / "config.yaml") << "datadir: \"" << (dir / "data").string() << "\"\n"
                                       << "node:\n  mode: \"full\"\n  keystoredir: \"keystore\"\n  tarnwelldb: \"db\"\n"
                                       << "rollup:\n  tarnwellchainrpcurl: \"" << anvil->Url() << "\"\n"
                                       << "  tarnwellchainwebsocketurl: \"ws://127.0.0.1:" << anvil->Port() << "\"\n"
                                       << "  provider: \"anvil\"\n"
                                       << "consensus:\n  consensusaddress: \"0x3C8A2E7D1B9F4A6C5E0D8B7A2F1E9C4D3B6A5F80\"\n";
    auto manager = std::make_shared<config::Manager>(log.Logger());
    ASSERT_TRUE(manager->LoadConfig(ctx, {(dir / "config.yaml").string()}));
    // Without a factories argument the container uses its defaults.
    infra = std::make_unique<InfrastructureDependencies>(log.Logger(), manager);
    auto c = infra->ZkSync(ctx);
    ASSERT_TRUE(c) << c.error().Message();
    chain = *c;
  }
  void TearDown() override {
    // An assertion can end a test between Freeze and Thaw. Thawing first makes sure that the
    // client is not closed against a frozen peer.
    if (anvil) anvil->Thaw();
    if (chain) chain->Close();
    if (infra) infra->CancelBuildContext();
    std::filesystem::remove_all(dir);
  }
  // The check as the health runner runs it: under its own time-out.
  rt::Error Run(const checks::Check& check) {
    // The deadline starts here, so each call of Run gets the full time-out. The cancel function is
    // called only after the check has returned, so it cannot be the cause of the error.
    auto [c, cancel] = rt::WithTimeout(ctx, check.Timeout);
    auto err = check.Func(c);
    cancel();
    return err;
  }
};

TEST_F(OnAnvil, ConnectivityPassesThenEndsAtItsTimeOutWhenFrozenAndFailsWhenTheChainIsGone) {
  // A contented engine: no ban, synced and primed. It is there because the health checker takes
  // one, and it leaves the chain as the only thing that changes in this test.
  struct synced final : checks::ConsensusChecker {
    std::optional<entities::BanDetails> GetBanDetails(const rt::Context&) override { return std::nullopt; }
    entities::SyncDetails GetSyncDetails() override { return {.Synced = true}; }
    bool IsPrimed() override { return true; }
  };
  auto engine = std::make_shared<synced>();
  auto hc = healthchecker::NewDefaultHealthChecker(healthchecker::Config{}, chain, engine);
  // The check is taken by position, so its name and time-out are asserted before the timing below
  // relies on them.
  const auto check = hc->Checkers().at(0);
  ASSERT_EQ(check.Name, "zksync-connectivity");
  ASSERT_EQ(check.Timeout, 10s);
  EXPECT_FALSE(Run(check)) << Run(check).Message();

  anvil->Freeze();
  const auto start = std::chrono::steady_clock::now();
  auto frozen = Run(check);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(frozen);
  EXPECT_TRUE(rt::Is(frozen, rt::ErrDeadlineExceeded)) << frozen.Message();
  // The time-out is 10 s. The lower bound allows 100 ms of timer slack and shows that the check
  // really waited; the upper bound shows that it ended soon after its deadline.
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 15s);
  anvil->Thaw();

  // The chain's own failure, well before the time-out.
  anvil->Stop();
  const auto stopped = std::chrono::steady_clock::now();
  auto gone = Run(check);
  ASSERT_TRUE(gone);
  // With the process gone the check must report a different error than the deadline, and within 9
  // s, which is less than the 10 s time-out. A check that merely waited would fail both
  // expectations.
  EXPECT_FALSE(rt::Is(gone, rt::ErrDeadlineExceeded)) << gone.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 9s) << gone.Message();
}

TEST_F(OnAnvil, TheNonceProbeEqualsTheChainsLatestAndPendingCounts) {
  testing::JsonRpcClient rpc(anvil->Url());
  // Three transfers of 1 wei from the account to itself; each one uses up one nonce, so the count
  // rises from 0 to 3.
  for (int i = 0; i < 3; ++i) {
    auto sent = rpc.Call("eth_sendTransaction",
                         {boost::json::object{{"from", kAccount}, {"to", kAccount}, {"value", "0x1"}}});
    ASSERT_TRUE(sent) << sent.error().Message();
  }
  auto count = [&](const char* block) {
    auto v = rpc.Call("eth_getTransactionCount", {kAccount, block});
    EXPECT_TRUE(v) << v.error().Message();
    // The node answers in hex, for example "0x3", which becomes 3.0; base 16 accepts the prefix. A
    // failed call gives -1, which no real count can equal. The value is a double so that it
    // compares directly with a gauge.
    return v ? static_cast<double>(std::stoull(std::string(v->as_string()), nullptr, 16)) : -1.0;
  };
  // anvil mines each one on its own; wait until the three are in the latest block.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Reaching the deadline does not fail by itself; the expectation of exactly 3 further down
  // catches that case.
  while (count("latest") < 3 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(rt::RealClock().Sleep(ctx, 20ms));
  }
  auto sink = std::make_shared<collectors::RecorderSink>();
  // Reports five reserved nonces and zero for the rest, so that the reserved count is deliberately
  // ahead of the chain.
  struct reserved final : collectors::node::NonceStateReader {
    int64_t ActivePendingCount() const override { return 0; }
    int64_t DroppedNonceCount() const override { return 0; }
    int64_t NonceGapSize() const override { return 0; }
    uint64_t ReservedNonce() const override { return 5; }
    int64_t StuckNonceCount() const override { return 0; }
  };
  collectors::node::Settings s{.Interval = 15s};
  s.NonceState = std::make_shared<reserved>();
  s.ChainProber = chain;
  // The probe has to look at the account that sent the transfers, because only its nonce has
  // moved.
  s.OperatorAddr = *eth::Address::Parse(kAccount);
  s.Provider = "anvil";
  auto nonce = collectors::node::NewNonceCollector(log.CtxLogger(), sink, 15s, s);
  ASSERT_TRUE(nonce);
  (*nonce)->Collect(ctx);

  const metrics::Labels labels{{"component", "node"}, {"provider", "anvil"}};
  // The gauges are compared with counts fetched by a separate JSON-RPC client, so the probe is not
  // checked against its own chain client.
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_transact_chain_latest_nonce", labels), count("latest"));
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_transact_chain_pending_nonce", labels), count("pending"));
  EXPECT_EQ(count("latest"), 3);
  // Reserved 5 against 3 on the chain leaves a difference of 2.
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_transact_nonce_desync_delta", labels), 2);
}

}  // namespace
}  // namespace tw::builders
