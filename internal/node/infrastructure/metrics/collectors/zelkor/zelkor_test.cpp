/*
 * Checks the Zelkor collectors with scripted process statistics, a fake manager status and a fake
 * run provider, reading results from a recording sink and a captured log. The process tracker
 * comes from its real factory and is given live process IDs, while the sizes and times of those
 * processes come from the script. Collectors are driven by calling Collect directly, so each
 * expected total can be worked out from the values set before the call. Only the last test starts
 * the composite, after its figures have been checked.
 */
#include "internal/node/infrastructure/metrics/collectors/zelkor/zelkor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/node/infrastructure/metrics/collectors/recorder_sink_test.hpp"

namespace tw::collectors::zelkor {
namespace {

using namespace std::chrono_literals;

metrics::Labels Of(const std::string& c) { return {{"component", c}}; }

struct FakeStatus final : StatusClient {
  rt::Result<ManagerStatus> answer = ManagerStatus{};
  rt::Result<ManagerStatus> GetStatus(const rt::Context&) override { return answer; }
};

// Hands out the prepared update once and leaves an empty one behind, as the provider's contract of
// resetting on each call requires.
struct FakeRuns final : MetricsProvider {
  MetricsUpdate next;
  MetricsUpdate GetMetricsData() override { return std::exchange(next, MetricsUpdate{}); }
};

struct ZelkorCollectorTest : ::testing::Test {
  testsupport::CaptureLogger log;
  std::shared_ptr<RecorderSink> sink = std::make_shared<RecorderSink>();
  std::shared_ptr<ScriptedStats> stats = std::make_shared<ScriptedStats>();
  std::shared_ptr<ProcessTracker> tracker = NewProcessTracker(log.Logger());
  // Two processes that live as long as the test: this one and its parent.
  const pid_t a = ::getpid(), b = ::getppid();

  // The simulated byte counts keep their defaults of 1024 and 512, which the traffic test relies
  // on.
  Settings Base() { return Settings{.Interval = 15s, .Stats = stats}; }
  // A failed ASSERT here ends only this helper; the test is marked as failed but carries on.
  void Track(const std::string& component, pid_t pid) { ASSERT_TRUE(tracker->RegisterProcess(component, pid)); }
};

TEST_F(ZelkorCollectorTest, SimulatedTrafficAddsPerProcessBytesAtEveryCollection) {
  Track("zelkor-llm", a);
  Track("zelkor-llm", b);
  auto s = Base();
  s.EnableSimulatedTraffic = true;
  auto traffic = NewTrafficCollector(log.CtxLogger(), tracker, sink, s);
  ASSERT_TRUE(traffic);
  auto warn = log.Find("per-process network tracking is not available, using simulated metrics");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Get("rx_bytes_per_process"), "1024");
  for (int i = 1; i <= 2; ++i) {
    (*traffic)->Collect(Bg());
    // Two processes at 1024 bytes add 2048 per collection, so the counter reads 2048, then 4096.
    EXPECT_EQ(sink->rec.Counter("tarnwell_node_network_rx_bytes_total", Of("zelkor-llm")), 2048 * i);
    EXPECT_EQ(sink->rec.Counter("tarnwell_node_network_tx_bytes_total", Of("zelkor-llm")), 1024 * i);
  }
  auto lines = log.Find("collected Zelkor network traffic metrics");
  ASSERT_EQ(lines.size(), 2u);  // components without processes log nothing
  // The log line carries the running total, not the amount added by this collection.
  EXPECT_EQ(lines[1].Get("rx_bytes"), "4096");
  EXPECT_EQ(lines[1].Get("active_processes"), "2");
  // One write per collection, all for the one component that has processes.
  EXPECT_EQ(sink->Writes("tarnwell_node_network_rx_bytes_total"), 2u);

  auto off = NewTrafficCollector(log.CtxLogger(), tracker, sink, Base());
  ASSERT_TRUE(off);
  EXPECT_EQ(log.Count("per-process network tracking is not available, reporting zero values"), 1u);
  (*off)->Collect(Bg());
  // Both collectors share the sink, so an unchanged count of 2 shows that the second one wrote
  // nothing.
  EXPECT_EQ(sink->Writes("tarnwell_node_network_rx_bytes_total"), 2u);
}

TEST_F(ZelkorCollectorTest, CPUSecondsAddTheirGrowthAndAFallAddsNothing) {
  Track("zelkor-web", a);
  Track("zelkor-web", b);
  auto cpu = NewCPUCollector(log.CtxLogger(), tracker, sink, Base());
  ASSERT_TRUE(cpu);
  const auto seconds = [&] { return sink->rec.Counter("tarnwell_node_cpu_time_seconds_total", Of("zelkor-web")); };
  stats->cpuByPid = {{a, 10}, {b, 5}};
  // The first total is 3 + 1 for one process and 2 + 0 for the other, 6 in all. The 9 seconds of
  // I/O wait would show up at once if they were counted.
  stats->timesByPid = {{a, {.user = 3, .system = 1, .iowait = 9}}, {b, {.user = 2, .system = 0, .iowait = 0}}};
  (*cpu)->Collect(Bg());
  EXPECT_EQ(seconds(), 6);  // the first collection adds all known seconds (not the I/O waits)
  // Percentages are summed over the processes: 10 + 5.
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_cpu_usage_percent", Of("zelkor-web")), 15);

  stats->timesByPid[a] = {.user = 1, .system = 0, .iowait = 0};  // 3 seconds in all: a fall
  (*cpu)->Collect(Bg());
  EXPECT_EQ(seconds(), 6);
  stats->timesByPid[a] = {.user = 2, .system = 0, .iowait = 0};  // 4: the fall was the new base
  (*cpu)->Collect(Bg());
  // The total went 6, 3, 4. Only the last second is added to the 6; measured against the old high
  // of 6, nothing would have been.
  EXPECT_EQ(seconds(), 7);

  // Each of the two processes now fails its read, giving two log lines and a gauge of 0.
  stats->cpuErr = rt::New("stat gone");
  (*cpu)->Collect(Bg());
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_cpu_usage_percent", Of("zelkor-web")), 0);
  EXPECT_EQ(log.Count("failed to get CPU percent"), 2u);
  // Components without processes: percent 0 and no seconds.
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_cpu_usage_percent", Of("zelkor-llm")), 0);
  // The count covers all components under this name. Only the first and third collections saw
  // growth.
  EXPECT_EQ(sink->Writes("tarnwell_node_cpu_time_seconds_total"), 2u);
}

TEST_F(ZelkorCollectorTest, ThePeakNeverFallsAndTheManagerIsPublishedAsZelkorManager) {
  Track("manager", a);
  auto mem = NewMemoryCollector(log.CtxLogger(), tracker, sink, Base());
  ASSERT_TRUE(mem);
  stats->sizes = {.residentBytes = 3000, .virtualBytes = 9000};
  // 0.5 is exact in binary, so the float can be compared after it is widened to double.
  stats->memPercent = 0.5f;
  (*mem)->Collect(Bg());
  stats->sizes = {.residentBytes = 1000, .virtualBytes = 7000};
  (*mem)->Collect(Bg());
  const auto m = Of("zelkor-manager");
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_rss_bytes", m), 1000);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_vms_bytes", m), 7000);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_percent", m), 0.5);
  // The resident gauge follows the fall to 1000 while the peak stays at 3000.
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_peak_bytes", m), 3000);
  for (const char* c : {"zelkor-llm", "zelkor-web"}) {
    for (const char* name : {"tarnwell_node_memory_rss_bytes", "tarnwell_node_memory_vms_bytes",
                             "tarnwell_node_memory_percent", "tarnwell_node_memory_peak_bytes"}) {
      EXPECT_EQ(sink->rec.Gauge(name, Of(c)), 0) << c << " " << name;
    }
  }
  // A gauge that was not written reads as nullopt, not 0, so this shows that the tracked name is
  // not used as a label.
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_rss_bytes", Of("manager")), std::nullopt);

  stats->memErr = rt::New("stat gone");
  (*mem)->Collect(Bg());
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_rss_bytes", m), 0);
  // The failed read brings the current size to 0 but leaves the stored peak alone.
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_peak_bytes", m), 3000);
  EXPECT_EQ(log.Find("failed to get memory info").at(0).Get("component"), "zelkor-manager");
}

TEST_F(ZelkorCollectorTest, AFailingStatusCallReportsZerosAndRunCountersExistFromTheStart) {
  auto status = std::make_shared<FakeStatus>();
  auto runs = std::make_shared<FakeRuns>();
  auto c = NewCollector(log.CtxLogger(), tracker, status, runs, sink, Base());
  ASSERT_TRUE(c);
  ASSERT_EQ((*c)->GetCollectors().size(), 5u);
  // Positions 3 and 4 depend on the order in which NewCollector builds its list; the name checks
  // below catch a change.
  auto statusC = std::dynamic_pointer_cast<SubCollector>((*c)->GetCollectors()[3]);
  auto runsC = std::dynamic_pointer_cast<SubCollector>((*c)->GetCollectors()[4]);
  EXPECT_EQ(statusC->Name(), "zelkor status");
  EXPECT_EQ(runsC->Name(), "zelkor concurrent");
  const auto z = Of("zelkor");

  // The provider still holds an empty update, so this collection adds 0 to both counters and yet
  // has to count as a write.
  runsC->Collect(Bg());
  EXPECT_EQ(sink->Writes("tarnwell_node_zelkor_executions_total"), 1u);
  EXPECT_EQ(sink->Writes("tarnwell_node_zelkor_execution_time_seconds_total"), 1u);
  EXPECT_EQ(sink->rec.Counter("tarnwell_node_zelkor_executions_total", z), 0);
  runs->next = {.MaxConcurrent = 3, .TotalExecutions = 7, .TotalExecutionTime = 2500ms};
  runsC->Collect(Bg());
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_zelkor_concurrent_executions_max", z), 3);
  // The earlier 0 is part of this total, so 0 + 7 gives 7.
  EXPECT_EQ(sink->rec.Counter("tarnwell_node_zelkor_executions_total", z), 7);
  EXPECT_EQ(sink->rec.Counter("tarnwell_node_zelkor_execution_time_seconds_total", z), 2.5);

  status->answer = ManagerStatus{.CurrentPermits = 6, .Executions = 2};
  statusC->Collect(Bg());
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_zelkor_permits_current", z), 6);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_zelkor_executions", z), 2);
  // The gauges hold 6 and 2 at this point, so the zeros expected below can only come from the
  // failed call.
  status->answer = rt::Error(rt::New("connection refused"));
  statusC->Collect(Bg());
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_zelkor_permits_current", z), 0);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_zelkor_executions", z), 0);
  EXPECT_EQ(log.Count("failed to get zelkor status"), 1u);

  // Started and stopped as one, each sub-collector on its own task.
  ASSERT_FALSE((*c)->Start(Bg()));
  // No figures are checked after the start, so it doesn't matter how many collections ran before
  // the stop.
  ASSERT_FALSE((*c)->Stop());
}

}  // namespace
}  // namespace tw::collectors::zelkor
