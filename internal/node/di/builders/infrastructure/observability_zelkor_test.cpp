// The Zelkor collectors, built by their builder, on a manager the node starts itself: the
// stand-in Zelkor manager in managed mode.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "internal/node/di/builders/infrastructure/infrastructure.hpp"
#include "internal/node/di/builders/infrastructure/test_config_test.hpp"
#include "internal/node/infrastructure/metrics/collectors/sub_collector.hpp"
#include "internal/node/infrastructure/zelkorglue/manager_server.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor.hpp"
#include "test/peers/zelkor/zelkor.hpp"
#include "test/support/support.hpp"

namespace tw::builders {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The facade as far as the collectors see it: its manager and the process it started.
struct ManagedZelkor final : zelkorglue::Zelkor, collectors::ZelkorProcessProvider {
  using zelkorglue::Zelkor::GetProcesses;
  // Gives the collectors the process id of a manager process. It shares ownership of the process
  // object, so an entry handed out before a restart still answers afterwards.
  struct child final : collectors::ChildProcess {
    explicit child(std::shared_ptr<zelkor::Process> process) : p(std::move(process)) {}
    std::shared_ptr<zelkor::Process> p;
    pid_t Pid() const override { return p->Pid(); }
  };
  std::shared_ptr<zelkorglue::ManagerServer> server;
  std::shared_ptr<zelkor::Manager> GetManager() override { return server; }
  zelkorglue::ZelkorMetricsUpdate GetMetricsData() override { return {}; }
  std::optional<zelkorglue::HealthSignal> Healthy() override { return server->Healthy(); }
  zelkor::RunOutcome RunContract(const rt::Context&, dbcommon::Writer&, const zelkorglue::Transaction&) override {
    return {};
  }
  rt::Error SetPermits(const rt::Context& ctx, int64_t n) override { return server->SetPermits(ctx, n); }
  rt::Error Close() override { return server->Close(); }
  threads::Worker StartLifecycle(lifecycle::Service&) override { return {}; }
  // The map is made afresh on every call from the server's current process. After a restart the
  // same "manager" key therefore leads to the new process, and the map is empty while the server
  // has none.
  std::map<std::string, std::shared_ptr<const collectors::ChildProcess>> GetProcesses() const override {
    std::map<std::string, std::shared_ptr<const collectors::ChildProcess>> out;
    if (auto p = server->Process()) out["manager"] = std::make_shared<child>(p);
    return out;
  }
};

// Follows one manager process through the metrics text: a first collection, a kill, the restart by
// the keep-alive, and a second collection that must show the new process and keep the old peak.
TEST(ZelkorCollectorsManaged, TrackTheManagerThroughItsDeathAndRestart) {
  testsupport::CaptureLogger log;
  const fs::path dir = fs::temp_directory_path() / ("obs-zelkor-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_FALSE(testing::ZelkorStandin::MakeRoot((dir / "root").string()));
  zelkorglue::ManagerServerSettings settings;
  settings.StartManager = true;
  settings.RootDir = (dir / "root").string();
  // The same number is expected below in the current permits gauge.
  settings.Permits = 5;
  settings.ModuleStartBackoff = 1s;
  settings.ModuleStartAttempts = 7;
  settings.ReadinessWait = 100ms;
  settings.KeepAliveInterval = 300ms;
  settings.KillWait = 2s;
  auto facade = std::make_shared<ManagedZelkor>();
  facade->server = std::make_shared<zelkorglue::ManagerServer>(log.CtxLogger(), testing::ZelkorStandin::FreeLoopbackURL(), settings);
  const auto ctx = rt::Context::Background();
  // The manager has to be started and ready before the first collection, which reads its process
  // and its permits.
  ASSERT_FALSE(facade->server->Start(ctx));
  ASSERT_FALSE(facade->server->Readiness(ctx));

  auto manager = LoadTestConfig(dir, "metrics:\n  interval: \"15s\"\n", log.Logger());
  InfrastructureDependencies infra(log.Logger(), manager);
  auto tracker = collectors::NewProcessTracker(log.Logger());
  // The tracker finds the process through the facade's map, under the key "manager" that the later
  // lookups use.
  tracker->SetZelkorProvider(facade);
  infra.SetObservabilitySources(ObservabilitySources{
      .Zelkor = [&](const rt::Context&) -> rt::Result<std::shared_ptr<zelkorglue::Zelkor>> { return facade; },
      .ProcessTracker = [&](const rt::Context&) -> rt::Result<std::shared_ptr<collectors::ProcessTracker>> {
        return tracker;
      },
  });
  auto built = BuildZelkorMetricsCollector(ctx, infra);
  ASSERT_TRUE(built) << built.error().Message();
  // `built` lives to the end of the test and keeps the group alive for as long as this reference
  // to its children is used.
  const auto& children = std::dynamic_pointer_cast<collectors::Group>(*built)->GetCollectors();
  // Collects at once in this thread, so the test does not wait for the 15s interval.
  auto collect = [&] {
    for (const auto& c : children) std::dynamic_pointer_cast<collectors::SubCollector>(c)->Collect(ctx);
  };
  auto text = [&] { return (*infra.Metrics(ctx))->Registry()->Gather(); };
  // Finds the first line that holds the given prefix and reads the number after the next space.
  // For a line such as `m{component="a",network="n"} 5` the prefix may end inside the network
  // label; the search then stops at the space before 5. A missing series gives -1, which tells it
  // apart from a series at 0.
  auto value = [&](const std::string& series) -> double {
    auto t = text();
    auto at = t.find(series);
    if (at == std::string::npos) return -1;
    return std::stod(t.substr(t.find(' ', at + series.size() - 1) + 1));
  };
  // Left open after the network label's quote, so the test need not know the network's name or
  // what follows it.
  const std::string mgr = "{component=\"zelkor-manager\",network=\"";
  collect();
  EXPECT_GT(value("tarnwell_node_cpu_time_seconds_total" + mgr), 0) << text();
  const double rss = value("tarnwell_node_memory_rss_bytes" + mgr);
  EXPECT_GT(rss, 0);
  // After a single collection the peak can be nothing but the current value.
  EXPECT_EQ(value("tarnwell_node_memory_peak_bytes" + mgr), rss);
  for (const char* module : {"zelkor-llm", "zelkor-web"}) {
    const std::string m = std::string("{component=\"") + module + "\",network=\"";
    EXPECT_EQ(value("tarnwell_node_cpu_usage_percent" + m), 0) << module;
    EXPECT_EQ(value("tarnwell_node_memory_rss_bytes" + m), 0) << module;
    // The gauges are written as 0 for a module that is not running, but the counter has no series
    // until it is first increased, hence -1.
    EXPECT_EQ(value("tarnwell_node_cpu_time_seconds_total" + m), -1) << module;  // never moved
  }
  EXPECT_EQ(value("tarnwell_node_zelkor_permits_current{component=\"zelkor\""), 5);

  // The manager is killed; the keep-alive restarts it.
  auto group = threads::NewGroup(ctx);
  auto [kctx, cancel] = rt::WithCancel(ctx);
  // The worker gets its own copy of the cancellable context and ignores the group's, so the call
  // to cancel() below is what tells the keep-alive to stop.
  group.Go([&, kctx = kctx](const rt::Context&) {
    facade->server->KeepAlive(kctx);
    return rt::Error{};
  });
  // Taken before the kill, since the old process id and tracker id are compared with the new ones.
  const auto first = tracker->GetActiveProcesses("manager");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(first[0].PID, SIGKILL), 0);
  // Collecting before this line appears could catch the moment when no manager is running.
  ASSERT_TRUE(log.Await("manager restarted successfully", 90s));
  collect();
  // The dead process must be dropped, not counted beside its successor.
  EXPECT_EQ(tracker->GetAggregatedMetrics("manager").TotalProcesses, 1);
  const auto second = tracker->GetActiveProcesses("manager");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].PID, first[0].PID);
  EXPECT_NE(second[0].ID, first[0].ID);
  // The peak belongs to the component and not to one process, so the restart must not lower it.
  EXPECT_GE(value("tarnwell_node_memory_peak_bytes" + mgr), rss);

  // Cancel comes before Wait, which waits for the keep-alive, and both come before Close, so that
  // no keep-alive is left to restart the manager being closed.
  cancel();
  EXPECT_FALSE(group.Wait());
  EXPECT_FALSE(facade->server->Close());
  infra.CancelBuildContext();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tw::builders
