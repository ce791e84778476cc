/*
 * Checks the WebDriver container collectors by scripting what Docker answers and reading back what
 * reaches a recording sink and a captured log. Most cases call Collect directly, so each result
 * follows from the answer set just before it and no timer takes part. The last case starts the
 * whole group, with a fake clock that is not advanced, so the number of collections stays
 * predictable. Between them the cases cover a stopped container, a failed status check, a failed
 * statistics read and a normal sample.
 */
#include "internal/node/infrastructure/metrics/collectors/webdriver/webdriver.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/node/infrastructure/metrics/collectors/recorder_sink_test.hpp"

namespace tw::collectors::webdriver {
namespace {

using namespace std::chrono_literals;

// Answers from two fields that hold until they are replaced. Both reads take the lock because a
// started group collects on several tasks. The tests assign the fields directly, without the lock,
// only while no collection is running.
struct ScriptedDocker final : Docker {
  std::mutex mu;
  rt::Result<bool> running = true;
  rt::Result<ContainerStats> stats = ContainerStats{};
  std::atomic<int> closes{0};
  void Close() override { ++closes; }
  rt::Result<ContainerStats> GetContainerStats(const rt::Context&) override {
    std::lock_guard lock(mu);
    return stats;
  }
  rt::Result<bool> IsContainerRunning(const rt::Context&) override {
    std::lock_guard lock(mu);
    return running;
  }
  // Replaces the whole sample, so the CPU and memory fields go back to their defaults.
  void Received(uint64_t rx, uint64_t tx) {
    std::lock_guard lock(mu);
    stats = ContainerStats{.NetworkRxBytes = rx, .NetworkTxBytes = tx};
  }
};

struct WebdriverCollectorTest : ::testing::Test {
  testsupport::CaptureLogger log;
  std::shared_ptr<RecorderSink> sink = std::make_shared<RecorderSink>();
  std::shared_ptr<ScriptedDocker> docker = std::make_shared<ScriptedDocker>();
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  const metrics::Labels web{{"component", "webdriver"}};

  // Out of range, at() throws. A child of another type gives a null pointer, which the callers
  // dereference unchecked. Indices 0 and 1 cover CPU and memory between them.
  std::shared_ptr<SubCollector> Child(size_t i, const std::shared_ptr<Collector>& g) {
    return std::dynamic_pointer_cast<SubCollector>(g->GetCollectors().at(i));
  }
  size_t AboveDebug() {
    size_t n = 0;
    // The comparison adds 1 for a line above debug and 0 otherwise.
    for (const auto& l : log.Lines()) n += l.level > logging::LogLevel::kDebug;
    return n;
  }
};

TEST_F(WebdriverCollectorTest, AnAbsentContainerReadsZeroAndMovesNoCounter) {
  auto g = NewCollector(log.CtxLogger(), docker, sink, 15s, clock);
  ASSERT_TRUE(g);
  ASSERT_EQ((*g)->GetCollectors().size(), 3u);
  // A plain false is a successful answer, not an error, which is why no line above debug is
  // expected below.
  docker->running = false;
  for (size_t i = 0; i < 3; ++i) Child(i, *g)->Collect(Bg());
  for (const char* name : {"tarnwell_node_cpu_usage_percent", "tarnwell_node_memory_usage_bytes",
                           "tarnwell_node_memory_limit_bytes", "tarnwell_node_memory_percent"}) {
    EXPECT_EQ(sink->rec.Gauge(name, web), 0) << name;
  }
  // Writes counts calls, even those that add 0, so this shows the counters were left alone and not
  // just increased by nothing.
  EXPECT_EQ(sink->Writes("tarnwell_node_network_rx_bytes_total"), 0u);
  EXPECT_EQ(sink->Writes("tarnwell_node_network_tx_bytes_total"), 0u);
  EXPECT_EQ(AboveDebug(), 0u);
  EXPECT_EQ(log.Count("WebDriver container not running, setting CPU to 0"), 1u);
  EXPECT_EQ(log.Count("WebDriver container not running, setting memory to 0"), 1u);
  EXPECT_EQ(log.Count("WebDriver container not running, setting network traffic to 0"), 1u);
}

TEST_F(WebdriverCollectorTest, ARunningContainerPublishesItsSample) {
  auto g = NewCollector(log.CtxLogger(), docker, sink, 15s, clock);
  ASSERT_TRUE(g);
  // 140 percent is deliberately above 100: the gauge must carry the figure through without a cap.
  docker->stats = ContainerStats{.CPUUsagePercent = 140, .MemoryUsageBytes = 256, .MemoryLimitBytes = 1024,
                                 .MemoryPercent = 25};
  Child(0, *g)->Collect(Bg());
  Child(1, *g)->Collect(Bg());
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_cpu_usage_percent", web), 140);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_usage_bytes", web), 256);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_limit_bytes", web), 1024);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_percent", web), 25);
  EXPECT_EQ(log.Find("collected WebDriver memory metrics").at(0).Get("memory_limit_bytes"), "1024");

  // A failed statistics read drops every gauge to 0.
  docker->stats = rt::Error(rt::New("failed to get stats for container tarnwell-node-webdriver: engine answered 500"));
  // The status check still answers true here, so the error comes from the statistics read alone.
  Child(0, *g)->Collect(Bg());
  Child(1, *g)->Collect(Bg());
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_cpu_usage_percent", web), 0);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_limit_bytes", web), 0);
  // One line from each of the two children collected.
  EXPECT_EQ(log.Count("failed to get WebDriver container stats"), 2u);
}

TEST_F(WebdriverCollectorTest, TrafficSetsABaselineAddsGrowthAndTakesAFallAsAReset) {
  auto traffic = NewTrafficCollector(log.CtxLogger(), docker, sink, 15s, clock);
  ASSERT_TRUE(traffic);
  const auto rx = [&] { return sink->rec.Counter("tarnwell_node_network_rx_bytes_total", web); };
  struct Step {
    // The raw reading Docker gives; the other two fields are running totals after the step, not
    // changes made by it.
    uint64_t rx;
    double wantTotal;
    size_t wantWrites;
  };
  const std::vector<Step> steps = {
      {1000, 0, 0},     // the baseline: nothing published
      {1500, 500, 1},   // +500
      {1500, 500, 1},   // equal: nothing published
      {5000, 4000, 2},  // +3,500
      {200, 4000, 2},   // restarted: nothing added
      {260, 4060, 3},   // from the new baseline
  };
  // The order of the steps matters, since each reading is compared with the one before: 5000 to
  // 200 adds nothing, then 200 to 260 adds 60, giving 4060.
  for (const auto& st : steps) {
    // The sent bytes stay at 7 throughout, so that counter has a baseline but no growth to
    // publish.
    docker->Received(st.rx, 7);
    (*traffic)->Collect(Bg());
    EXPECT_EQ(rx(), st.wantTotal) << st.rx;
    // The total alone can't tell an unwritten counter from one increased by 0, so the writes are
    // counted as well.
    EXPECT_EQ(sink->Writes("tarnwell_node_network_rx_bytes_total"), st.wantWrites) << st.rx;
  }
  EXPECT_EQ(sink->Writes("tarnwell_node_network_tx_bytes_total"), 0u);
  auto warn = log.Find("network counter rollover detected");
  // Only the fall warns; the repeated 1500 does not.
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Get("counter"), "rx_bytes");
  EXPECT_EQ(warn[0].Get("previous"), "5000");
  EXPECT_EQ(warn[0].Get("current"), "200");
  EXPECT_EQ(warn[0].Get("delta"), "0");

  // A stopped container keeps the baseline.
  docker->running = false;
  (*traffic)->Collect(Bg());
  docker->running = true;
  docker->Received(300, 7);
  (*traffic)->Collect(Bg());
  // 300 is measured against the 260 read before the stop, so 40 is added to 4060. Taking a new
  // baseline after the restart would have left the total at 4060.
  EXPECT_EQ(rx(), 4100);
}

TEST_F(WebdriverCollectorTest, AnUnreachableEngineIsLoggedByEachChildAndTheCollectionSucceeds) {
  auto g = NewCollector(log.CtxLogger(), docker, sink, 15s, clock);
  ASSERT_TRUE(g);
  docker->running = rt::Error(rt::New("failed to list containers: dial unix /var/run/docker.sock: no such file"));
  ASSERT_FALSE((*g)->Start(Bg()));
  // Each child collects once at start, on its own task, then waits for its first tick.
  ASSERT_TRUE(clock->AwaitWaiters(3, 10s));
  // One line for each child. The clock stands still after this, so no tick can add more.
  EXPECT_EQ(log.Count("failed to check WebDriver container status"), 3u);
  // The direct collection reports no error although each child failed, and it adds three more
  // lines to make the six counted below.
  EXPECT_FALSE((*g)->CollectMetrics(Bg()));
  ASSERT_FALSE((*g)->Stop());
  auto lines = log.Find("failed to check WebDriver container status");
  EXPECT_EQ(lines.size(), 6u);
  for (const auto& l : lines) EXPECT_EQ(l.level, logging::LogLevel::kError);
  // A failed status check writes 0 to the gauges, just as a stopped container does.
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_cpu_usage_percent", web), 0);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_percent", web), 0);
  EXPECT_EQ(sink->Writes("tarnwell_node_network_rx_bytes_total"), 0u);
}

}  // namespace
}  // namespace tw::collectors::webdriver
