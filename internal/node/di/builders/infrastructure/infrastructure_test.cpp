/*
 * Checks how the container builds its services: in what order, how often, with what error text,
 * and which metrics collectors it registers. SetUp wraps some default factories so that they
 * record their call before forwarding to the real builder, while the chain client and the chain ID
 * are faked, so no node has to run. A test first loads extra configuration or swaps a factory,
 * then makes the container with Infra(), and finally reads calls and log to see what happened.
 */
#include "internal/node/di/builders/infrastructure/infrastructure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/node/di/builders/infrastructure/test_config_test.hpp"
#include "internal/node/infrastructure/metrics/collectors/fake_collector_test.hpp"
#include "test/support/support.hpp"

namespace tw::builders {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A loaded configuration in a temporary data directory, and fake factories that record the
// order of their calls.
struct InfrastructureContainer : ::testing::Test {
  // Declared before manager, whose initializer already asks it for a logger; members are
  // initialized in declaration order.
  testsupport::CaptureLogger log;
  // Process ID plus test name keeps the directories of parallel runs apart.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("di-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<config::Manager> manager = std::make_shared<config::Manager>(log.Logger());
  std::vector<std::string> calls;
  std::mutex callsMu;
  Factories factories = DefaultFactories();

  void SetUp() override {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Load("");
    // A separate copy of the defaults. The wrappers capture it by value and forward to it;
    // forwarding through the member factories would make each wrapper call itself.
    auto real = DefaultFactories();
    factories.Metrics = [this, real](logging::LoggerPtr l, const config::Config& c) {
      Record("metrics");
      return real.Metrics(l, c);
    };
    factories.Broker = [this, real](const rt::Context& ctx, logging::LoggerPtr l) {
      Record("broker");
      return real.Broker(ctx, l);
    };
    // The recorded text depends on whether a metrics service was passed in, so a test that expects
    // "zksync with metrics" also proves that metrics were built first.
    factories.ZkSync = [this](const rt::Context&, logging::LoggerPtr, const config::Config&,
                              std::shared_ptr<metrics::Metrics> m,
                              std::shared_ptr<pubsub::PubSub>) -> rt::Result<std::shared_ptr<zksync::ZkSync>> {
      Record(m ? "zksync with metrics" : "zksync");
      if (chainErr) return chainErr;
      return std::shared_ptr<zksync::ZkSync>();
    };
    factories.ChainID = [this](const rt::Context&, zksync::ZkSync&) -> rt::Result<eth::BigInt> {
      Record("chain id");
      return eth::BigInt(31337);
    };
    factories.KeyStore = [this, real](const std::string& d) {
      Record("keystore");
      return real.KeyStore(d);
    };
    factories.Wallet = [this, real](logging::LoggerPtr l, std::shared_ptr<eth::KeyStore> ks, eth::BigInt id) {
      Record("wallet");
      return real.Wallet(l, ks, id);
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void Record(std::string what) {
    // Builders may run on whichever of the requesting threads gets there first.
    std::lock_guard lock(callsMu);
    calls.push_back(std::move(what));
  }

  // Replaces the manager, so it has to run before Infra(), which hands over the manager of that
  // moment.
  void Load(const std::string& extra) { manager = LoadTestConfig(dir, extra, log.Logger()); }

  std::unique_ptr<InfrastructureDependencies> Infra() {
    return std::make_unique<InfrastructureDependencies>(log.Logger(), manager, factories);
  }
  // Empty means success. The ZkSync fake reads it when called, so a test can set it after SetUp.
  rt::Error chainErr;
};

TEST_F(InfrastructureContainer, BuildsDepthFirstOnceAndSharesTheResult) {
  auto infra = Infra();
  auto ctx = rt::Context::Background();
  std::vector<std::thread> requests;
  // Each slot starts as an error and is written by one thread only, so the writes need no lock and
  // a slot left unwritten would fail the check below.
  std::vector<rt::Result<std::shared_ptr<wallet::Wallet>>> got(4, rt::Error{di::ErrNotBuilt});
  for (size_t i = 0; i < got.size(); ++i) requests.emplace_back([&, i] { got[i] = infra->Wallet(ctx); });
  for (auto& t : requests) t.join();
  for (const auto& w : got) {
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(w->get(), got[0]->get());
  }
  // The wallet needs the chain ID, which needs the chain client, which needs metrics and broker.
  // Six entries for four concurrent requests show that each builder ran once.
  EXPECT_THAT(calls, ElementsAre("metrics", "broker", "zksync with metrics", "chain id", "keystore", "wallet"));
  for (const char* line : {"metrics service built", "broker built", "zkSync built", "keystore built", "wallet built"}) {
    EXPECT_EQ(log.Count(line), 1u) << line;
    EXPECT_EQ(log.Find(line)[0].level, logging::LogLevel::kDebug) << line;
  }
  EXPECT_EQ(log.Count("full node mode detected, skipping validator setup"), 1u);
  EXPECT_EQ(infra->GetChainID(ctx).value_or(0), 31337);
}

TEST_F(InfrastructureContainer, FailuresCarryEveryBuildersPhrase) {
  chainErr = rt::New("dial tcp 127.0.0.1:1: connection refused");
  auto infra = Infra();
  auto ctx = rt::Context::Background();
  EXPECT_EQ(infra->GetChainID(ctx).error().Message(),
            "get chain ID: build zkSync: dial tcp 127.0.0.1:1: connection refused");
  // The same stored chain failure reaches the wallet through the chain ID, and each layer on the
  // way puts its own phrase in front.
  EXPECT_EQ(infra->Wallet(ctx).error().Message(),
            "build wallet: get chain ID: build zkSync: dial tcp 127.0.0.1:1: connection refused");
  // The failure is kept: nothing is tried again.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "zksync with metrics"), 1);
  EXPECT_EQ(log.Count("zkSync built"), 0u);

  // The store cannot open where a file stands.
  std::filesystem::create_directories(dir / "data");
  std::ofstream(dir / "data" / "db") << "not a directory";
  auto db = infra->DB(ctx);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Message(), HasSubstr("build db: open rocksdb: "));
}

TEST_F(InfrastructureContainer, KeystoreNeedsADirectory) {
  Load("");
  // Both directory settings are emptied in the loaded configuration itself, before the container
  // is made.
  manager->GetConfig()->DataDir = "";
  manager->GetConfig()->Node.KeyStoreDir = "";
  auto infra = Infra();
  EXPECT_EQ(infra->KeyStore(rt::Context::Background()).error().Message(),
            "build keystore: keystore directory is not configured");
}

TEST_F(InfrastructureContainer, RegistersTheEnabledCollectorsAndSkipsTheOnesThatCannotBeBuilt) {
  Load("metrics:\n  interval: \"15s\"\n  collectors:\n    node:\n      enabled: true\n"
       "    zelkor:\n      enabled: true\n    webdriver:\n      enabled: false\n");
  auto node = std::make_shared<collectors::FakeCollector>();
  // Set before Infra(), which passes the factories to the container. The zelkor factory stays the
  // default one.
  factories.NodeMetricsCollector = [&](const rt::Context&, InfrastructureDependencies&)
      -> rt::Result<std::shared_ptr<collectors::Collector>> { return std::shared_ptr<collectors::Collector>(node); };
  auto infra = Infra();
  ASSERT_FALSE(infra->RegisterMetricsCollectors(rt::Context::Background()));
  auto warn = log.Find("failed to create zelkor metrics collector");
  ASSERT_EQ(warn.size(), 1u);
  // No observability source is set here, so the default zelkor builder stops at its first source,
  // the process tracker. The failure only costs a warning: registration still succeeds and counts
  // 1, the node collector.
  EXPECT_EQ(warn[0].Get("error"), "build zelkor metrics collector: get process tracker: not built yet");
  EXPECT_EQ(log.Count("registered node metrics collector"), 1u);
  EXPECT_EQ(log.Count("registered webdriver metrics collector"), 0u);
  auto done = log.Find("metrics collectors registered");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Get("count"), "1");

  // Starting through the metrics service shows that the fake was really handed to it, not just
  // logged as registered.
  ASSERT_FALSE((*infra->Metrics(rt::Context::Background()))->StartCollectors(rt::Context::Background()));
  EXPECT_EQ(node->starts, 1);
  (*infra->Metrics(rt::Context::Background()))->StopCollectors();

  Load("");
  auto none = Infra();
  // Drops the messages of the first container, so the count below belongs to the second one.
  log.Clear();
  ASSERT_FALSE(none->RegisterMetricsCollectors(rt::Context::Background()));
  EXPECT_EQ(log.Count("no metrics collectors enabled"), 1u);
}

}  // namespace
}  // namespace tw::builders
