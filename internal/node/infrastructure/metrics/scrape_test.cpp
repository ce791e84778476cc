// One scrape with the node, Zelkor and web-driver groups running, checked by promtool: it
// parses, and its lint findings are exactly the names the node keeps although they break the
// naming advice (gauges named like counters).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "internal/node/infrastructure/metrics/collectors/node/node.hpp"
#include "internal/node/infrastructure/metrics/collectors/webdriver/webdriver.hpp"
#include "internal/node/infrastructure/metrics/collectors/zelkor/zelkor.hpp"
#include "internal/node/infrastructure/metrics/prometheus.hpp"
#include "test/peers/engine/engine.hpp"
#include "test/support/support.hpp"

namespace tw::metrics {
namespace {

using namespace std::chrono_literals;

// Fixed consensus figures for the node collector. The transaction and health counts are left at
// their defaults, yet their families must still show up in the scrape, because the list of known
// findings names them.
struct Engine final : collectors::Consensus {
  entities::BloomMismatchStats BloomMismatchStats() const override { return {1, 2, 3, 4}; }
  entities::HealthTransitionCounts HealthTransitions() const override { return {}; }
  entities::SyncStatus SyncStatus() const override { return {.Synced = true}; }
  entities::TransactionCounts TransactionCounts() const override { return {}; }
};

// The dropped and stuck counts are zero, but their gauges are expected in the findings all the
// same: the lint looks at names, not at values.
struct Nonces final : collectors::node::NonceStateReader {
  int64_t ActivePendingCount() const override { return 1; }
  int64_t DroppedNonceCount() const override { return 0; }
  int64_t NonceGapSize() const override { return 0; }
  uint64_t ReservedNonce() const override { return 3; }
  int64_t StuckNonceCount() const override { return 0; }
};

// Answers at once and without an error, so the Zelkor collector needs no running manager.
struct Status final : collectors::zelkor::StatusClient {
  rt::Result<collectors::zelkor::ManagerStatus> GetStatus(const rt::Context&) override {
    return collectors::zelkor::ManagerStatus{.CurrentPermits = 4, .Executions = 1};
  }
};

struct Runs final : collectors::zelkor::MetricsProvider {
  collectors::zelkor::MetricsUpdate GetMetricsData() override { return {.MaxConcurrent = 2}; }
};

// Builds the three collectors around one service and registry, lets each do its first round, and
// then checks a single gathered text twice: for families that must be there and for its lint
// findings.
TEST(Scrape, AllThreeGroupsPassPromtoolWithExactlyTheKnownLintFindings) {
  auto engine = testing::EngineStandin::Start();
  ASSERT_TRUE(engine) << engine.error().Message();
  // The container carries the web driver's name with a leading slash. Its readings differ so that
  // there is usage to compute: 3000 - 1000 = 2000 of CPU time against 20000 - 10000 = 10000 for
  // the system, and 300 of 1200 bytes of memory.
  ASSERT_FALSE((*engine)->SetContainers(
      R"({"containers": [{"id": "c1", "names": ["/tarnwell-node-webdriver"], "running": true,
          "cpu": {"total": 3000, "system": 20000, "pretotal": 1000, "presystem": 10000, "online_cpus": 2},
          "memory": {"usage": 300, "limit": 1200}, "networks": {"eth0": {"rx_bytes": 10, "tx_bytes": 1}}}]})"));

  testsupport::CaptureLogger log;
  const Labels constant{{"node", "0xNode"}, {"network", "vantor"}};
  auto registry = NewRegistry();
  ASSERT_FALSE(registry->Register(NewProcessCollector(), constant));
  ASSERT_FALSE(registry->Register(NewRuntimeCollector(), constant));
  auto svc = NewPrometheusService(log.CtxLogger(), registry, "0xNode", "vantor");
  // Shared by the three collectors and never advanced here, so the 15 second intervals don't
  // elapse and no second round starts.
  auto clock = std::make_shared<rt::FakeClock>();
  const auto ctx = rt::Context::Background();

  auto dir = ::testing::TempDir();
  // The temporary directory serves as both the database and the log path, so the paths exist. The
  // RPC address ends in a marker that is searched for in the scrape further down.
  auto node = collectors::node::NewCollector(
      log.CtxLogger(), svc,
      collectors::node::Settings{.Paths = {.TarnwellDB = dir, .Logs = dir, .Keystore = ""},
                                 .Interval = 15s,
                                 .Consensus = std::make_shared<Engine>(),
                                 .NonceState = std::make_shared<Nonces>(),
                                 .ChainProber = nullptr,
                                 .OperatorAddr = {},
                                 .Provider = "anvil",
                                 .AddressManager = "0x3C8A2E7D1B9F4A6C5E0D8B7A2F1E9C4D3B6A5F80",
                                 .StakingAddress = "0x0000000000000000000000000000000000000001",
                                 .RPCURL = "https://rpc.example.com/v2/KEY",
                                 .Clock = clock});
  ASSERT_TRUE(node) << node.error().Message();
  auto tracker = collectors::NewProcessTracker(log.Logger());
  // The test registers its own process as the manager, which gives the tracker a live process to
  // measure for the zelkor-manager component.
  ASSERT_TRUE(tracker->RegisterProcess("manager", ::getpid()));
  auto zelkor = collectors::zelkor::NewCollector(
      log.CtxLogger(), tracker, std::make_shared<Status>(), std::make_shared<Runs>(), svc,
      collectors::zelkor::Settings{.Interval = 15s, .EnableSimulatedTraffic = true, .Clock = clock});
  ASSERT_TRUE(zelkor);
  auto docker = collectors::NewDockerProvider(std::string(collectors::webdriver::kContainerName),
                                              collectors::DockerEnv{.Host = (*engine)->DockerHost()});
  ASSERT_TRUE(docker);
  auto web = collectors::webdriver::NewCollector(log.CtxLogger(), *docker, svc, 15s, clock);
  ASSERT_TRUE(web);
  svc->AddCollector(ctx, "node", *node);
  svc->AddCollector(ctx, "zelkor", *zelkor);
  svc->AddCollector(ctx, "webdriver", *web);
  ASSERT_FALSE(svc->StartCollectors(ctx));
  // Every sub-collector has collected once and waits for its next tick.
  ASSERT_TRUE(clock->AwaitWaiters(8 + 5 + 3, 60s));

  const auto text = registry->Gather();
  ASSERT_FALSE(svc->StopCollectors());
  // Where an entry includes the opening brace it can match only a sample line, since HELP and TYPE
  // lines show the bare name.
  for (const char* family : {"tarnwell_node_cpu_usage_percent{component=\"node\"",
                             "tarnwell_node_cpu_usage_percent{component=\"webdriver\"",
                             "tarnwell_node_memory_rss_bytes{component=\"zelkor-manager\"",
                             "tarnwell_node_zelkor_permits_current", "tarnwell_node_transact_reserved_nonce",
                             "tarnwell_node_info{", "process_resident_memory_bytes"}) {
    EXPECT_THAT(text, ::testing::HasSubstr(family));
  }
  // The last path element of the RPC address must not reach the exposition, whether as a label or
  // otherwise.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("KEY")));

  // The exit code is left unchecked, because promtool also exits with a failure for lint findings
  // and some are expected here.
  auto check = testsupport::PromtoolCheck(text);
  std::set<std::string> findings;
  std::istringstream lines(check.output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("error"), std::string::npos) << line;  // a parse error
    // "<name> <advice>"
    if (!line.empty()) findings.insert(line.substr(0, line.find(' ')));
  }
  const std::set<std::string> known = {
      "tarnwell_node_health_state_transitions_total",
      "tarnwell_node_transactions_activated_total",
      "tarnwell_node_transactions_leader_proposed_total",
      "tarnwell_node_transactions_leader_revealed_total",
      "tarnwell_node_transactions_validator_commit_total",
      "tarnwell_node_transactions_validator_reveal_total",
      "tarnwell_node_transactions_accepted_synced_total",
      "tarnwell_node_transactions_invalid_skipped_total",
      "tarnwell_node_bloom_mismatch_entered_slow_retry_total",
      "tarnwell_node_bloom_mismatch_slow_retry_attempts_total",
      "tarnwell_node_bloom_mismatch_resolved_by_logs_total",
      "tarnwell_node_bloom_mismatch_accepted_total",
      "tarnwell_node_transact_dropped_nonce_count",
      "tarnwell_node_transact_stuck_nonce_count",
      "tarnwell_node_transact_active_pending_count",
  };
  // The comparison is exact in both directions: a new finding fails the test, and so does a known
  // one that has gone. Renaming one of these gauges therefore means changing the list too.
  EXPECT_EQ(findings, known) << check.output;
}

}  // namespace
}  // namespace tw::metrics
