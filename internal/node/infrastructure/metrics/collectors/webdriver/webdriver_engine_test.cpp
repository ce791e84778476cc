// The container-engine client and the web-renderer group against the engine stand-in
// (test/standins/engine), reached through DOCKER_HOST=unix://….

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/node/infrastructure/metrics/collectors/recorder_sink_test.hpp"
#include "internal/node/infrastructure/metrics/collectors/webdriver/webdriver.hpp"
#include "test/peers/engine/engine.hpp"

namespace tw::collectors::webdriver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ContainerJSON(const std::string& id, const std::string& name, bool running, const std::string& extra = "") {
  return fmt::format(R"({{"id": "{}", "names": ["{}"], "running": {}{}}})", id, name, running ? "true" : "false",
                     extra.empty() ? "" : ", " + extra);
}

struct Engine : ::testing::Test {
  std::unique_ptr<testing::EngineStandin> engine;
  rt::Context ctx = rt::Context::Background();

  void SetUp() override {
    auto e = testing::EngineStandin::Start("1.41");
    ASSERT_TRUE(e) << e.error().Message();
    engine = std::move(*e);
  }
  std::shared_ptr<DockerProvider> Provider(const std::string& apiVersion = "") {
    auto p = NewDockerProvider(std::string(kContainerName), DockerEnv{.Host = engine->DockerHost(),
                                                                       .APIVersion = apiVersion});
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }
};

TEST_F(Engine, FindsTheContainerByItsSlashedNameAndReadsItsState) {
  ASSERT_FALSE(engine->SetContainers(
      "{\"containers\": [" + ContainerJSON("other", "/tarnwell-node-webdriver-old", true) + ", " +
      ContainerJSON("c1", "/tarnwell-node-webdriver", false,
           R"("memory": {"usage": 512, "limit": 0}, "networks": {"eth0": {"rx_bytes": 10, "tx_bytes": 1}, "eth1": {"rx_bytes": 5, "tx_bytes": 2}})") +
      "]}"));
  auto docker = Provider();
  // Creating the client contacted nothing.
  EXPECT_EQ(*engine->RequestCount(), 0);

  auto running = docker->IsContainerRunning(ctx);
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_FALSE(*running);  // stopped, but found

  ASSERT_FALSE(engine->PutContainer(ContainerJSON("c1", "/tarnwell-node-webdriver", true,
                                         R"("memory": {"usage": 512, "limit": 0}, "networks": {"eth0": {"rx_bytes": 10, "tx_bytes": 1}, "eth1": {"rx_bytes": 5, "tx_bytes": 2}})")));
  EXPECT_TRUE(*docker->IsContainerRunning(ctx));
  auto stats = docker->GetContainerStats(ctx);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->MemoryUsageBytes, 512u);
  EXPECT_EQ(stats->MemoryPercent, 0);  // limit 0
  EXPECT_EQ(stats->NetworkRxBytes, 15u);
  EXPECT_EQ(stats->NetworkTxBytes, 3u);
  EXPECT_EQ(stats->ReadTime, "2026-01-01T00:00:00.000000000Z");

  ASSERT_FALSE(engine->SetContainers(R"({"containers": []})"));
  running = docker->IsContainerRunning(ctx);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  auto absent = docker->GetContainerStats(ctx);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(rt::Is(absent.error(), ErrContainerNotFound));
  docker->Close();
}

TEST_F(Engine, CPUPercentFromTheSampleAndItsPredecessor) {
  struct Case {
    std::string name;
    uint64_t total, system, pretotal, presystem, cpus;
    double want;
  };
  const std::vector<Case> cases = {
      {"two CPUs", 3000, 20000, 1000, 10000, 2, 40},
      {"the engine's first sample", 3000, 20000, 0, 0, 2, 0},
      {"no previous system figure", 3000, 20000, 1000, 0, 2, 0},
      {"counter went back", 500, 20000, 1000, 10000, 2, 0},
      {"system went back", 3000, 5000, 1000, 10000, 2, 0},
      {"no CPU time passed", 1000, 20000, 1000, 10000, 2, 0},
      {"no system time passed", 3000, 10000, 1000, 10000, 2, 0},
      {"no online CPUs", 3000, 20000, 1000, 10000, 0, 0},
      {"more than one CPU's worth", 19000, 20000, 1000, 10000, 4, 720},
  };
  auto docker = Provider();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(engine->SetContainers(
        "{\"containers\": [" +
        ContainerJSON("c1", "tarnwell-node-webdriver", true,
             fmt::format(R"("cpu": {{"total": {}, "system": {}, "pretotal": {}, "presystem": {}, "online_cpus": {}}},
                         "memory": {{"usage": 300, "limit": 1200}})",
                         c.total, c.system, c.pretotal, c.presystem, c.cpus)) +
        "]}"));
    auto stats = docker->GetContainerStats(ctx);
    ASSERT_TRUE(stats) << stats.error().Message();
    EXPECT_DOUBLE_EQ(stats->CPUUsagePercent, c.want);
    EXPECT_EQ(stats->MemoryPercent, 25);
  }
}

TEST_F(Engine, EngineFaultsBecomeErrorsOrZeros) {
  ASSERT_FALSE(engine->SetContainers("{\"containers\": [" +
                                     ContainerJSON("c1", "/tarnwell-node-webdriver", true, R"("memory": {"usage": 9, "limit": 10})") +
                                     "]}"));
  auto docker = Provider();
  ASSERT_FALSE(engine->SetFaults(R"({"stats": "empty"})"));
  auto zeros = docker->GetContainerStats(ctx);
  ASSERT_TRUE(zeros) << zeros.error().Message();
  EXPECT_EQ(zeros->MemoryUsageBytes, 0u);
  EXPECT_EQ(zeros->CPUUsagePercent, 0);

  ASSERT_FALSE(engine->SetFaults(R"({"stats": "malformed"})"));
  auto bad = docker->GetContainerStats(ctx);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("failed to decode container stats: "));

  ASSERT_FALSE(engine->SetFaults(R"({"stats": "500"})"));
  bad = docker->GetContainerStats(ctx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "failed to get stats for container tarnwell-node-webdriver: engine answered 500: injected engine failure");

  ASSERT_FALSE(engine->SetFaults(R"({"stats": null, "list": "500"})"));
  auto listing = docker->IsContainerRunning(ctx);
  ASSERT_FALSE(listing);
  EXPECT_THAT(listing.error().Message(), StartsWith("failed to list containers: "));

  ASSERT_FALSE(engine->SetFaults(R"({"list": null, "inspect": "malformed"})"));
  auto inspect = docker->IsContainerRunning(ctx);
  ASSERT_FALSE(inspect);
  EXPECT_THAT(inspect.error().Message(), StartsWith("failed to inspect container"));

  // An answer longer than the client takes is cut off as soon as that shows, not read on.
  ASSERT_FALSE(engine->SetFaults(R"({"inspect": null, "stats": "endless"})"));
  auto [longCtx, cancelLong] = rt::WithTimeout(ctx, 60s);
  auto endless = docker->GetContainerStats(longCtx);
  cancelLong();
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().Message(),
            "failed to get stats for container tarnwell-node-webdriver: engine answer longer than 16777216 bytes");

  // A hung engine holds the call only until the caller's context ends.
  ASSERT_FALSE(engine->SetFaults(R"({"stats": null, "*": "hang"})"));
  auto [short_, cancel] = rt::WithTimeout(ctx, 300ms);
  auto hung = docker->IsContainerRunning(short_);
  cancel();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(rt::Is(hung.error(), rt::ErrDeadlineExceeded)) << hung.error().Message();
  ASSERT_FALSE(engine->SetFaults(R"({"*": null})"));
}

TEST_F(Engine, TheAPIVersionIsNegotiatedOnceOrTakenFromTheEnvironment) {
  ASSERT_FALSE(engine->SetContainers("{\"containers\": [" + ContainerJSON("c1", "/tarnwell-node-webdriver", true) + "]}"));
  auto docker = Provider();
  ASSERT_TRUE(docker->IsContainerRunning(ctx));
  ASSERT_TRUE(docker->IsContainerRunning(ctx));
  EXPECT_EQ(*engine->RequestCount(), 5);  // one ping, then two listings and two inspections

  ASSERT_FALSE(engine->Reset());
  ASSERT_FALSE(engine->SetContainers("{\"containers\": [" + ContainerJSON("c1", "/tarnwell-node-webdriver", true) + "]}"));
  auto pinned = Provider("1.40");
  ASSERT_TRUE(pinned->IsContainerRunning(ctx));
  EXPECT_EQ(*engine->RequestCount(), 2);
}

TEST_F(Engine, ClientCreationRefusesABadHostAndANoSocketEngineIsAnError) {
  for (const std::string host : {"ssh://user:secret@example.com", "unix://relative/path", "tcp://"}) {
    auto p = NewDockerProvider(std::string(kContainerName), DockerEnv{.Host = host});
    ASSERT_FALSE(p) << host;
    EXPECT_THAT(p.error().Message(), StartsWith("failed to create Docker client: ")) << host;
    EXPECT_THAT(p.error().Message(), ::testing::Not(HasSubstr("secret")));
  }
  auto tcp = NewDockerProvider(std::string(kContainerName),
                               DockerEnv{.Host = "tcp://127.0.0.1:2376", .TLSVerify = "1", .CertPath = "/certs"});
  EXPECT_TRUE(tcp);

  auto gone = NewDockerProvider(std::string(kContainerName), DockerEnv{.Host = "unix://" + engine->Socket() + ".none"});
  ASSERT_TRUE(gone);
  auto err = (*gone)->IsContainerRunning(ctx);
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Message(), StartsWith("failed to list containers: "));
}

TEST_F(Engine, TheGroupPublishesTheContainerWithAtMostTwelveRequestsAPass) {
  ASSERT_FALSE(engine->SetContainers(
      "{\"containers\": [" +
      ContainerJSON("c1", "/tarnwell-node-webdriver", true,
           R"("cpu": {"total": 3000, "system": 20000, "pretotal": 1000, "presystem": 10000, "online_cpus": 2},
              "memory": {"usage": 300, "limit": 1200}, "networks": {"eth0": {"rx_bytes": 1000, "tx_bytes": 100}})") +
      "]}"));
  testsupport::CaptureLogger log;
  auto sink = std::make_shared<RecorderSink>();
  auto clock = std::make_shared<rt::FakeClock>();
  auto g = NewCollector(log.CtxLogger(), Provider(), sink, 15s, clock);
  ASSERT_TRUE(g);
  ASSERT_FALSE((*g)->Start(ctx));
  ASSERT_TRUE(clock->AwaitWaiters(3, 30s));  // the first pass has run on the three tasks
  const metrics::Labels web{{"component", "webdriver"}};
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_cpu_usage_percent", web), 40);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_percent", web), 25);

  ASSERT_FALSE(engine->Reset());
  ASSERT_FALSE(engine->SetContainers(
      "{\"containers\": [" +
      ContainerJSON("c1", "/tarnwell-node-webdriver", true, R"("networks": {"eth0": {"rx_bytes": 1500, "tx_bytes": 100}})") +
      "]}"));
  EXPECT_FALSE((*g)->CollectMetrics(ctx));  // one more pass, in this task
  EXPECT_LE(*engine->RequestCount(), 12);
  EXPECT_EQ(sink->rec.Counter("tarnwell_node_network_rx_bytes_total", web), 500);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_cpu_usage_percent", web), 0);  // the engine's first sample
  ASSERT_FALSE((*g)->Stop());

  // The engine goes away: every child logs the status failure and the pass still succeeds.
  engine->Stop();
  ASSERT_FALSE((*g)->Start(ctx));
  ASSERT_TRUE(clock->AwaitWaiters(3, 30s));
  ASSERT_FALSE((*g)->Stop());
  EXPECT_EQ(log.Count("failed to check WebDriver container status"), 3u);
}

}  // namespace
}  // namespace tw::collectors::webdriver
