/*
 * Drives the service through its public calls and judges it by the registry's exposition text, the
 * captured log lines and the returned errors. The fixture gives each test a fresh registry, logger
 * and service, while Checked runs the text through promtool and looks for the two common labels.
 * Two tests cover recording and dropping of metrics, and two cover the collectors, first by direct
 * calls and then as a lifecycle component. An rt::Error converts to true when it holds an error,
 * so EXPECT_FALSE on a call means that it succeeded.
 */
#include "internal/node/infrastructure/metrics/prometheus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "internal/node/infrastructure/metrics/collectors/fake_collector_test.hpp"
#include "test/support/support.hpp"

namespace tw::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The member order matters: svc is built from log and registry, so both have to be declared before
// it. The process and runtime collectors get the same constant labels as the service, without
// which their samples would fail the label checks in Checked.
struct Service : ::testing::Test {
  testsupport::CaptureLogger log;
  std::shared_ptr<metrics::Registry> registry = [] {
    auto r = NewRegistry();
    Labels constant{{"node", "0xNode"}, {"network", "vantor"}};
    r->Register(NewProcessCollector(), constant);
    r->Register(NewRuntimeCollector(), constant);
    return r;
  }();
  std::shared_ptr<Prometheus> svc = NewPrometheusService(log.CtxLogger(), registry, "0xNode", "vantor");

  // The exposition passes promtool and every sample carries node and network.
  std::string Checked() {
    auto text = registry->Gather();
    auto check = testsupport::PromtoolCheck(text);
    EXPECT_EQ(check.exitCode, 0) << check.output << "\n" << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Blank lines and the HELP and TYPE comments carry no labels, so only sample lines are
      // checked.
      if (line.empty() || line[0] == '#') continue;
      EXPECT_THAT(line, HasSubstr("node=\"0xNode\"")) << line;
      EXPECT_THAT(line, HasSubstr("network=\"vantor\"")) << line;
    }
    return text;
  }
};

TEST_F(Service, FamiliesFollowTheFirstCallAndCarryNodeAndNetwork) {
  svc->SetGauge("tarnwell_node_cpu_usage_percent", 12, {{"component", "node"}});
  svc->SetGauge("tarnwell_node_cpu_usage_percent", 7, {{"component", "webdriver"}});
  svc->IncrementCounter("tarnwell_rollup_rpc_requests_total", {{"method", "eth_call"}});
  // Adds to the series of the call before: 1 + 2.5 gives the 3.5 expected below.
  svc->IncrementCounterBy("tarnwell_rollup_rpc_requests_total", 2.5, {{"method", "eth_call"}});
  // Both labels collide with the service's own and are overwritten, so the sample shows 0xNode and
  // vantor.
  svc->IncrementCounter("tarnwell_node_labelled_total", {{"node", "caller"}, {"network", "caller"}});
  svc->ObserveSummary("tarnwell_node_run_seconds", 1, {});
  svc->ObserveSummary("tarnwell_node_run_seconds", 2, {});
  // Three observations, 1 + 2 + 4, give the count of 3 and the sum of 7 below. The summary is
  // expected to print no quantile lines.
  svc->ObserveSummary("tarnwell_node_run_seconds", 4, {});
  svc->ObserveHistogram("tarnwell_rollup_rpc_duration_seconds", 0.3, {{"method", "eth_call"}});
  svc->IncrementSimpleCounter("tarnwell_node_simple_total");
  svc->SetSimpleGauge("tarnwell_node_simple_level", 3);
  auto text = Checked();

  EXPECT_THAT(text, HasSubstr("# HELP tarnwell_node_cpu_usage_percent tarnwell_node_cpu_usage_percent gauge\n"));
  EXPECT_THAT(text, HasSubstr("tarnwell_node_cpu_usage_percent{component=\"node\",network=\"vantor\",node=\"0xNode\"} 12\n"));
  EXPECT_THAT(text,
              HasSubstr("tarnwell_node_cpu_usage_percent{component=\"webdriver\",network=\"vantor\",node=\"0xNode\"} 7\n"));
  EXPECT_THAT(text,
              HasSubstr("tarnwell_rollup_rpc_requests_total{method=\"eth_call\",network=\"vantor\",node=\"0xNode\"} 3.5\n"));
  EXPECT_THAT(text, HasSubstr("tarnwell_node_labelled_total{network=\"vantor\",node=\"0xNode\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("tarnwell_node_run_seconds_count{network=\"vantor\",node=\"0xNode\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("tarnwell_node_run_seconds_sum{network=\"vantor\",node=\"0xNode\"} 7\n"));
  EXPECT_THAT(text, Not(HasSubstr("quantile")));
  EXPECT_THAT(text, HasSubstr("# HELP tarnwell_node_simple_total tarnwell_node_simple_total simple counter\n"));
  // Eleven bounds and the infinite bucket.
  std::regex bucket("tarnwell_rollup_rpc_duration_seconds_bucket\\{");
  // A single observation with one label set is enough for all 12 lines, as every bound gets its
  // own bucket line whatever the value.
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), bucket), std::sregex_iterator()), 12);
  EXPECT_THAT(text, HasSubstr("le=\"0.005\""));
  EXPECT_THAT(text, HasSubstr("le=\"+Inf\""));
  EXPECT_EQ(log.Count("metric call dropped"), 0u);
}

// Runs the cases in order against one service, so what an earlier case did to a name still counts
// in later ones. Every case that warns is called twice to show that the second drop is silent.
TEST_F(Service, CallsBreakingAFamilysLimitsAreDroppedWithOneWarningPerName) {
  // These two calls create the families that the cases on label names and groups collide with.
  svc->IncrementCounter("tarnwell_node_a_total", {{"k", "v"}});
  svc->SetGauge("tarnwell_node_g", 1, {});
  struct Case {
    std::string what;
    std::function<void()> call;
    std::string name;
    // An empty reason means that no warning is expected.
    std::string reason;
  };
  std::vector<Case> cases = {
      {"other label names", [&] { svc->IncrementCounter("tarnwell_node_a_total", {{"other", "v"}}); },
       "tarnwell_node_a_total", "label names differ from the family's"},
      {"negative increment", [&] { svc->IncrementCounterBy("tarnwell_node_b_total", -1, {}); },
       "tarnwell_node_b_total", "negative counter increment"},
      {"NaN increment", [&] { svc->IncrementCounterBy("tarnwell_node_c_total", std::nan(""), {}); },
       "tarnwell_node_c_total", "negative counter increment"},
      {"name in two groups", [&] { svc->SetSimpleGauge("tarnwell_node_g", 2); }, "tarnwell_node_g",
       "name belongs to the gauges group"},
      {"counter as simple counter", [&] { svc->IncrementSimpleCounter("tarnwell_node_a_total"); },
       "tarnwell_node_a_total", ""},  // already warned about this name: no second line
      {"bad name", [&] { svc->SetGauge("tarnwell-node", 1, {}); }, "tarnwell-node", "invalid metric name"},
      {"bad label name", [&] { svc->SetGauge("tarnwell_node_h", 1, {{"a-b", "x"}}); }, "tarnwell_node_h",
       "invalid label name \"a-b\""},
      {"a name the registry holds", [&] { svc->SetGauge("process_open_fds", 1, {}); }, "process_open_fds",
       "process_open_fds: metric name already registered"},
  };
  for (const auto& c : cases) {
    // Empties only the captured log. The service still remembers the names it has warned about,
    // which is why the simple counter case finds no line.
    log.Clear();
    EXPECT_NO_THROW(c.call()) << c.what;
    auto lines = log.Find("metric call dropped");
    if (c.reason.empty()) {
      EXPECT_TRUE(lines.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].level, logging::LogLevel::kWarn);
    EXPECT_EQ(lines[0].Get("name"), c.name) << c.what;
    EXPECT_EQ(lines[0].Get("reason"), c.reason) << c.what;
    // The log isn't cleared in between, so a count still at 1 proves the second call wrote
    // nothing.
    c.call();  // the same fault again: no second line
    EXPECT_EQ(log.Count("metric call dropped"), 1u) << c.what;
    Checked();
  }
  // What was recorded before is untouched and still grows.
  svc->IncrementCounter("tarnwell_node_a_total", {{"k", "v"}});
  auto text = Checked();
  // One increment before the cases and one after them make 2; the dropped calls in between added
  // nothing. The gauge below likewise keeps its 1, not the 2 from the refused SetSimpleGauge.
  EXPECT_THAT(text, HasSubstr("tarnwell_node_a_total{k=\"v\",network=\"vantor\",node=\"0xNode\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("tarnwell_node_g{network=\"vantor\",node=\"0xNode\"} 1\n"));
}

using collectors::FakeCollector;

// Walks one service through its start and stop states in sequence. The log is never cleared, so
// each expected count is a running total.
TEST_F(Service, StartsAndStopsItsCollectors) {
  auto ctx = rt::Context::Background();
  EXPECT_FALSE(svc->StopCollectors());  // never started: nothing to stop
  EXPECT_FALSE(svc->StartCollectors(ctx));
  EXPECT_EQ(log.Count("no metrics collectors registered, skipping collector startup"), 1u);

  auto a = std::make_shared<FakeCollector>(), b = std::make_shared<FakeCollector>();
  svc->AddCollector(ctx, "node", a);  // still open after the empty start
  svc->AddCollector(ctx, "zelkor", b);
  EXPECT_EQ(log.Count("registered metrics collector"), 2u);
  ASSERT_FALSE(svc->StartCollectors(ctx));
  EXPECT_EQ(svc->StartCollectors(ctx).Message(), "collectors already started");
  // Refused because the collectors are running, so this one is not among those started later.
  svc->AddCollector(ctx, "webdriver", std::make_shared<FakeCollector>());
  EXPECT_EQ(log.Count("cannot add collector after metrics started"), 1u);
  ASSERT_FALSE(svc->StopCollectors());
  EXPECT_EQ(a->stops, 1);
  EXPECT_EQ(b->stops, 1);

  // One fails to start: the other is stopped again, and registration is open again.
  b->startErr = rt::New("no manager");
  // Only zelkor is named, as the node collector did start. That one is rolled back, which brings
  // a->stops from 1 to 2, while b is not stopped because it never ran.
  EXPECT_EQ(svc->StartCollectors(ctx).Message(), "failed to start collectors: [failed to start collector zelkor: no manager]");
  EXPECT_EQ(a->stops, 2);
  svc->AddCollector(ctx, "webdriver", std::make_shared<FakeCollector>());
  // Still the one refusal from before, so this time the collector was accepted.
  EXPECT_EQ(log.Count("cannot add collector after metrics started"), 1u);

  b->startErr = {};
  ASSERT_FALSE(svc->StartCollectors(ctx));
  a->stopErr = rt::New("stuck");
  EXPECT_EQ(svc->StopCollectors().Message(), "failed to stop some collectors: [failed to stop collector node: stuck]");
  // The failing stop of a doesn't keep b from being stopped: one stop from the first round and one
  // from this round.
  EXPECT_EQ(b->stops, 2);
  EXPECT_FALSE(svc->StopCollectors());  // it counts as not started
}

TEST_F(Service, RunsAsALifecycleComponent) {
  auto a = std::make_shared<FakeCollector>();
  auto ctx = rt::Context::Background();
  svc->AddCollector(ctx, "node", a);
  auto lc = lifecycle::NewServiceProvider(log.Logger());
  lc->Add(svc);
  auto [runCtx, cancel] = rt::WithCancel(ctx);
  auto group = threads::NewGroup(runCtx);
  ASSERT_FALSE(lc->Start(runCtx, group));
  EXPECT_EQ(a->starts, 1);
  // This line is logged after the worker reports ready, so it has to be awaited. Once it is there,
  // only the wait for cancellation is left.
  ASSERT_TRUE(log.Await("metrics lifecycle started", std::chrono::seconds{10}));
  cancel();
  // Cancelling ends the worker's wait, and it returns no error.
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(log.Count("metrics lifecycle stopping"), 1u);
  EXPECT_FALSE(lc->Close());
  // The one stop comes from Close, since the worker leaves its collectors alone when it ends.
  EXPECT_EQ(a->stops, 1);
  EXPECT_EQ(log.Count("metrics service closed successfully"), 1u);

  // A collector that cannot start: ready without an error, then the worker fails the group.
  auto failing = NewPrometheusService(log.CtxLogger(), NewRegistry(), "n", "net");
  auto bad = std::make_shared<FakeCollector>();
  bad->startErr = rt::New("boom");
  failing->AddCollector(ctx, "node", bad);
  auto lc2 = lifecycle::NewServiceProvider(log.Logger());
  lc2->Add(failing);
  auto group2 = threads::NewGroup(ctx);
  // Start succeeds because the worker reports ready without an error; the failure appears only
  // when the group is waited for.
  EXPECT_FALSE(lc2->Start(ctx, group2));
  EXPECT_EQ(group2.Wait().Message(), "failed to start collectors: [failed to start collector node: boom]");
  EXPECT_EQ(log.Count("failed to start metrics collectors"), 1u);
  // The rollback has already cleared started_, so the service finds nothing left to stop.
  lc2->Close();
}

}  // namespace
}  // namespace tw::metrics
