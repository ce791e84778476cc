// The observability builders: phrases, DEBUG lines and the collectors they make, on fakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/node/di/builders/infrastructure/infrastructure.hpp"
#include "internal/node/di/builders/infrastructure/test_config_test.hpp"
#include "internal/node/infrastructure/metrics/collectors/fake_collector_test.hpp"
#include "internal/node/infrastructure/metrics/collectors/sub_collector.hpp"
#include "internal/node/infrastructure/zelkorglue/manager_client.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor.hpp"
#include "test/support/support.hpp"

namespace tw::builders {
namespace {

using ::testing::HasSubstr;

// One object plays two parts: the node collector reads it as its consensus metrics source, and the
// health checker asks it as its consensus checker. Infra() hands out the same shared engine under
// both interfaces.
struct FakeEngine final : collectors::Consensus, checks::ConsensusChecker {
  entities::BloomMismatchStats BloomMismatchStats() const override { return {}; }
  entities::HealthTransitionCounts HealthTransitions() const override { return {}; }
  entities::SyncStatus SyncStatus() const override { return {}; }
  entities::TransactionCounts TransactionCounts() const override { return {}; }
  std::optional<entities::BanDetails> GetBanDetails(const rt::Context&) override { return std::nullopt; }
  // A synced, primed engine without a ban is the state in which the health test expects the
  // "validating" check to return no error. Changing one of these three answers can turn that check
  // into a failure.
  entities::SyncDetails GetSyncDetails() override { return {.Synced = true}; }
  bool IsPrimed() override { return true; }
};

// Just the manager matters here, and it starts out null. A test that builds the Zelkor collector
// sets it first, because the builder takes the manager from this facade and picks its status
// source from it.
struct FakeZelkor final : zelkorglue::Zelkor {
  std::shared_ptr<zelkor::Manager> manager;
  std::shared_ptr<zelkor::Manager> GetManager() override { return manager; }
  zelkorglue::ZelkorMetricsUpdate GetMetricsData() override { return {}; }
  std::optional<zelkorglue::HealthSignal> Healthy() override { return std::nullopt; }
  zelkor::RunOutcome RunContract(const rt::Context&, dbcommon::Writer&, const zelkorglue::Transaction&) override {
    return {};
  }
  rt::Error SetPermits(const rt::Context&, int64_t) override { return {}; }
  rt::Error Close() override { return {}; }
  threads::Worker StartLifecycle(lifecycle::Service&) override { return {}; }
};

// A manager that offers the runs but not the status call.
struct RunsOnly final : zelkor::Manager {
  // The error text should never reach a test: the builder is expected to refuse this manager
  // because of its type, with a message about GetStatus, before it asks for a status.
  rt::Result<zelkor::ManagerZelkorStatus> GetZelkorStatus(const rt::Context&, zelkor::ZelkorID) override {
    return rt::Error(rt::New("unused"));
  }
  rt::Result<zelkor::ManagerRunResponse> RunZelkor(const rt::Context&, const zelkor::ManagerRunRequest&) override {
    return rt::Error(rt::New("unused"));
  }
  rt::Error ShutdownZelkor(const rt::Context&, zelkor::ZelkorID, uint64_t) override { return {}; }
};

struct Observability : ::testing::Test {
  testsupport::CaptureLogger log;
  // The process id and the test name keep test binaries that run side by side, and the tests
  // within one binary, out of each other's folders.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("di-obs-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<config::Manager> manager;
  // SetUp() replaces the chain factory in this copy, so Infra() has to be called after it; the
  // other factories stay the real ones.
  Factories factories = DefaultFactories();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeZelkor> zelkor = std::make_shared<FakeZelkor>();
  rt::Context ctx = rt::Context::Background();

  void SetUp() override {
    // A process id can come round again, so a folder left by an aborted run is cleared before the
    // configuration is written.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The chain client is not needed by what these tests run.
    factories.ZkSync = [](const rt::Context&, logging::LoggerPtr, const config::Config&,
                          std::shared_ptr<metrics::Metrics>,
                          std::shared_ptr<pubsub::PubSub>) -> rt::Result<std::shared_ptr<zksync::ZkSync>> {
      // A null client returned as a success lets the builders go on, where an error would end the
      // build of whatever asks for the chain client.
      return std::shared_ptr<zksync::ZkSync>();
    };
    // The folder must exist by now, since the configuration file is written into it.
    Load("");
  }
  void TearDown() override {
    ::unsetenv("DOCKER_HOST");
    std::filesystem::remove_all(dir);
  }
  // The extra text lands directly behind the webdriver entry, so its indentation decides where it
  // belongs: unindented text opens a new top-level section, while deeper text continues the
  // collectors.
  void Load(const std::string& extra) {
    manager = LoadTestConfig(dir,
                             "metrics:\n  interval: \"15s\"\n  collectors:\n    node:\n      enabled: true\n"
                             "    zelkor:\n      enabled: true\n      enable_simulated_traffic: true\n"
                             "    webdriver:\n      enabled: true\n" +
                                 extra,
                             log.Logger());
  }
  // Without sources the container still builds, but a builder that needs one of them fails with
  // "not built yet". The source lambdas capture the fixture, so the container must not outlive it,
  // and they read the engine and the facade when called.
  std::unique_ptr<InfrastructureDependencies> Infra(bool withSources = true) {
    auto infra = std::make_unique<InfrastructureDependencies>(log.Logger(), manager, factories);
    if (withSources) {
      infra->SetObservabilitySources(ObservabilitySources{
          .ConsensusMetrics = [this](const rt::Context&) -> rt::Result<std::shared_ptr<const collectors::Consensus>> {
            return std::shared_ptr<const collectors::Consensus>(engine);
          },
          .ConsensusChecker = [this](const rt::Context&) -> rt::Result<std::shared_ptr<checks::ConsensusChecker>> {
            return std::shared_ptr<checks::ConsensusChecker>(engine);
          },
          .StakingAddress = [](const rt::Context&) -> rt::Result<eth::Address> { return eth::Address{}; },
          .TransactionManager = [](const rt::Context&) -> rt::Result<std::shared_ptr<transact::Manager>> {
            // Success with a null manager means that the node has no transaction manager, which is
            // why the node group below has seven sub-collectors and none for nonces.
            return std::shared_ptr<transact::Manager>();
          },
          .Zelkor = [this](const rt::Context&) -> rt::Result<std::shared_ptr<zelkorglue::Zelkor>> { return zelkor; },
          .ProcessTracker = [this](const rt::Context&) -> rt::Result<std::shared_ptr<collectors::ProcessTracker>> {
            return collectors::NewProcessTracker(log.Logger());
          },
      });
    }
    return infra;
  }
};

// A failed web driver collector costs a warning and nothing else: registration still reports
// success, and the other two collectors are registered.
TEST_F(Observability, ABadDockerHostSkipsTheWebDriverCollectorAndTheNodeRunsOn) {
  ::setenv("DOCKER_HOST", "ssh://operator@engine.example.com", 1);
  zelkor->manager = std::make_shared<zelkorglue::ManagerClient>(log.CtxLogger(), "http://127.0.0.1:1");
  auto infra = Infra();
  // An rt::Error converts to true when it holds an error, so ASSERT_FALSE means success here.
  ASSERT_FALSE(infra->RegisterMetricsCollectors(ctx));
  auto warn = log.Find("failed to create webdriver metrics collector");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logging::LogLevel::kWarn);
  EXPECT_EQ(warn[0].Get("error"),
            "build webdriver metrics collector: build docker client: failed to create Docker client: unsupported "
            "DOCKER_HOST scheme \"ssh\"");
  EXPECT_EQ(log.Count("registered node metrics collector"), 1u);
  EXPECT_EQ(log.Count("registered zelkor metrics collector"), 1u);
  // Load() enables three collectors, node, zelkor and webdriver; the last one is skipped, which
  // leaves 2.
  EXPECT_EQ(log.Find("metrics collectors registered").at(0).Get("count"), "2");
  auto built = log.Find("zelkor metrics collector built");
  ASSERT_EQ(built.size(), 1u);
  // The collectors have no interval of their own in this configuration, so both report the 15s set
  // for the metrics section.
  EXPECT_EQ(built[0].Get("interval"), "15s");
  EXPECT_EQ(built[0].Get("simulated_values"), "true");
  EXPECT_EQ(built[0].Get("simulated_rx_bytes"), "1024");
  EXPECT_EQ(log.Find("node metrics collector built").at(0).Get("interval"), "15s");
}

// Here the build functions are called directly, not through registration, so that the group behind
// each collector can be opened and its sub-collectors counted.
TEST_F(Observability, TheCollectorsAreMadeFromTheirSources) {
  zelkor->manager = std::make_shared<zelkorglue::ManagerClient>(log.CtxLogger(), "http://127.0.0.1:1");
  auto infra = Infra();
  auto node = BuildNodeMetricsCollector(ctx, *infra);
  ASSERT_TRUE(node) << node.error().Message();
  // A full node without a transaction manager: no nonce sub-collector.
  EXPECT_EQ(std::dynamic_pointer_cast<collectors::Group>(*node)->GetCollectors().size(), 7u);
  auto z = BuildZelkorMetricsCollector(ctx, *infra);
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_EQ(std::dynamic_pointer_cast<collectors::Group>(*z)->GetCollectors().size(), 5u);

  ::setenv("DOCKER_HOST", "unix:///nonexistent/engine.sock", 1);
  // The socket does not exist and the build still succeeds: making the Docker client does not
  // connect to the engine.
  auto web = BuildWebDriverMetricsCollector(ctx, *infra);
  ASSERT_TRUE(web) << web.error().Message();
  EXPECT_EQ(log.Find("docker client built").at(0).Get("container"), "tarnwell-node-webdriver");
  // Built once.
  EXPECT_EQ(infra->Docker(ctx)->get(), infra->Docker(ctx)->get());

  auto hc = infra->HealthChecker(ctx);
  ASSERT_TRUE(hc) << hc.error().Message();
  // A second call must answer the same checker, not an equal one; the single "health checker
  // built" line at the end confirms it.
  EXPECT_EQ(hc->get(), infra->HealthChecker(ctx)->get());
  auto list = (*hc)->Checkers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "zksync-connectivity");
  EXPECT_EQ(list[1].Name, "validating");
  // The connectivity check is compared by name and not run, because the chain client behind it is
  // null in this fixture.
  EXPECT_FALSE(list[1].Func(ctx));
  EXPECT_EQ(log.Count("health checker built"), 1u);
}

// Each builder puts its own phrase before the cause, so the whole message shows which collector
// failed and at which step.
TEST_F(Observability, FailuresCarryTheBuildersPhrases) {
  zelkor->manager = std::make_shared<RunsOnly>();
  auto with = Infra();
  EXPECT_EQ(BuildZelkorMetricsCollector(ctx, *with).error().Message(),
            "build zelkor metrics collector: manager does not implement GetStatus");

  // With no source set, the message names the first one a builder asks for: the engine for the
  // node collector, the process tracker for the Zelkor collector. Reordering the lookups in a
  // builder changes these texts.
  auto without = Infra(false);
  EXPECT_EQ(BuildNodeMetricsCollector(ctx, *without).error().Message(),
            "build node metrics collector: get consensus engine: not built yet");
  EXPECT_EQ(BuildZelkorMetricsCollector(ctx, *without).error().Message(),
            "build zelkor metrics collector: get process tracker: not built yet");
  EXPECT_EQ(without->HealthChecker(ctx).error().Message(),
            "build health checker: get consensus engine: not built yet");

  // This edits the shared configuration in place, so it comes last and before the container that
  // is meant to see it. The sources are set again, which leaves the interval as the one thing that
  // can fail.
  manager->GetConfig()->Metrics.Collectors.Node.Interval = "soon";
  auto badInterval = Infra();
  auto err = BuildNodeMetricsCollector(ctx, *badInterval);
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Message(), HasSubstr("build node metrics collector: parse interval: "));
}

}  // namespace
}  // namespace tw::builders
