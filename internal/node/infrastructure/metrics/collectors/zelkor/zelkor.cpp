/*
 * Turns process figures, the Zelkor manager's status and the node's run totals into gauges and
 * counters. Each collector is a plain struct with a Collect method, which a factory wraps with
 * NewSubCollectorOf to run at the configured interval; NewCollector joins the five into one
 * composite. The three process collectors first refresh the shared tracker, then go through
 * Components(), looking processes up by tracked name and publishing under the label. What must
 * survive between collections is kept in maps keyed by that label, each behind its collector's own
 * mutex. Failed reads are logged at debug level and collection goes on, so Collect returns
 * nothing.
 */
#include "internal/node/infrastructure/metrics/collectors/zelkor/zelkor.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace tw::collectors::zelkor {

// The list is built on the first call and lives until the program ends, so the reference stays
// valid and may be read from several tasks at once.
const std::vector<Component>& Components() {
  // The Zelkor integration names the manager it started "manager"; nothing names the module
  // processes yet, so their figures stay 0 until a provider does.
  static const std::vector<Component> list = {
      {.label = "zelkor-llm", .tracked = "zelkor-llm"},
      {.label = "zelkor-web", .tracked = "zelkor-web"},
      {.label = "zelkor-manager", .tracked = "manager"},
  };
  return list;
}

namespace {

metrics::Labels Of(const std::string& component) { return {{"component", component}}; }

// These structs are aggregates filled by position in the factories, so reordering fields here or
// in the derived structs changes what each argument sets.
struct sinks {
  logging::CtxLoggerPtr logger_;
  std::shared_ptr<MetricsSink> metrics_;
};

struct processSources : sinks {
  std::shared_ptr<ProcessTracker> tracker_;
  std::shared_ptr<const SystemStats> stats_;
};

// Publishes the summed CPU percentage as a gauge and the growth in CPU seconds as a counter.
// lastCPUTime_ holds the total seen at the previous collection for each label, guarded by mu_.
struct CPUCollector : processSources {
  std::shared_mutex mu_{};
  std::map<std::string, double> lastCPUTime_{};

  void Collect(const rt::Context& ctx) {
    tracker_->UpdateZelkorProcesses();
    for (const auto& c : Components()) {
      double percent = 0, active = 0;
      for (const auto& p : tracker_->GetActiveProcesses(c.tracked)) {
        auto pct = stats_->CPUPercent(p.Process);
        if (!pct) {
          logger_->Debug(ctx, "failed to get CPU percent", "component", c.label, "pid", int64_t{p.PID}, "error",
                         pct.error());
          // Skips the process altogether, so its CPU seconds are left out of this collection too.
          continue;
        }
        percent += *pct;
        // If only the times can't be read, the percentage already added still counts. I/O wait is
        // left out of the seconds.
        if (auto t = stats_->CPUTimes(p.Process)) active += t->user + t->system;
      }
      // The tracker's own total for the component is added to the seconds read from the active
      // processes.
      const double current = tracker_->GetAggregatedMetrics(c.tracked).TotalCPUTime + active;
      double delta = 0;
      {
        std::unique_lock lock(mu_);
        // A label starts from 0, so its first collection publishes all the seconds known so far,
        // not just a baseline.
        auto [it, fresh] = lastCPUTime_.try_emplace(c.label, 0.0);
        delta = current - it->second;
        // The new total is stored even when it is lower. Totals of 6, 3 and 4 give changes of 6,
        // -3 and 1, so the counter goes to 6, stays there, then reaches 7.
        it->second = current;
      }
      // The lock is already released here, so calls to the sink and logger don't hold it.
      metrics_->SetGauge("tarnwell_node_cpu_usage_percent", percent, Of(c.label));
      if (delta > 0) metrics_->IncrementCounterBy("tarnwell_node_cpu_time_seconds_total", delta, Of(c.label));
      logger_->Debug(ctx, "collected Zelkor CPU metrics", "component", c.label, "cpu_percent", percent, "cpu_time",
                     current, "cpu_time_delta", delta);
    }
  }
};

// Sums resident and virtual sizes over a component's processes and keeps the highest resident sum
// seen. The peak lasts as long as this object; a new collector starts again from the tracker's
// figure and the current sum.
struct MemoryCollector : processSources {
  std::shared_mutex mu_{};
  std::map<std::string, uint64_t> peakMemory_{};

  void Collect(const rt::Context& ctx) {
    tracker_->UpdateZelkorProcesses();
    for (const auto& c : Components()) {
      uint64_t rss = 0, vms = 0;
      double percent = 0;
      for (const auto& p : tracker_->GetActiveProcesses(c.tracked)) {
        auto sizes = stats_->Memory(p.Process);
        if (!sizes) {
          logger_->Debug(ctx, "failed to get memory info", "component", c.label, "pid", int64_t{p.PID}, "error",
                         sizes.error());
          // An unreadable process adds nothing to any of the sums, but the others still count.
          continue;
        }
        rss += sizes->residentBytes;
        vms += sizes->virtualBytes;
        // A missing percentage leaves the byte sums intact.
        if (auto pct = stats_->MemoryPercent(p.Process)) percent += *pct;
      }
      // The gauges are written for components without processes as well, where they read 0.
      metrics_->SetGauge("tarnwell_node_memory_rss_bytes", static_cast<double>(rss), Of(c.label));
      metrics_->SetGauge("tarnwell_node_memory_vms_bytes", static_cast<double>(vms), Of(c.label));
      metrics_->SetGauge("tarnwell_node_memory_percent", percent, Of(c.label));
      const uint64_t aggregated = tracker_->GetAggregatedMetrics(c.tracked).PeakMemoryBytes;
      uint64_t peak = 0;
      {
        std::unique_lock lock(mu_);
        // A new label starts at 0, and the reference lets the result be stored back under the same
        // lock.
        auto& stored = peakMemory_[c.label];
        // The peak can only rise: after a sum of 3000, a later sum of 1000 still gives 3000. The
        // tracker's figure can lift it above what this collector has seen itself.
        peak = std::max({stored, rss, aggregated});
        stored = peak;
      }
      metrics_->SetGauge("tarnwell_node_memory_peak_bytes", static_cast<double>(peak), Of(c.label));
      logger_->Debug(ctx, "collected Zelkor memory metrics", "component", c.label, "rss_bytes", rss, "vms_bytes", vms,
                     "percent", percent, "peak_bytes", peak);
    }
  }
};

struct networkStats {
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
};

// Publishes made-up traffic in proportion to the number of active processes when simulation is on,
// and no traffic at all when it is off. lastNetworkStats_ holds running totals that are used only
// for the log line.
struct TrafficCollector : processSources {
  // The factory fills these three by position. The two byte counts have the same type, so swapping
  // them would still compile.
  bool enableSimulatedTraffic_ = false;
  uint64_t simulatedRxBytesPerProcess_ = 0;
  uint64_t simulatedTxBytesPerProcess_ = 0;
  std::shared_mutex mu_{};
  std::map<std::string, networkStats> lastNetworkStats_{};

  void Collect(const rt::Context& ctx) {
    tracker_->UpdateZelkorProcesses();
    for (const auto& c : Components()) {
      const uint64_t count = tracker_->GetActiveProcesses(c.tracked).size();
      // A component without processes gets neither a counter write nor a log line, and its earlier
      // totals are kept.
      if (count == 0) continue;
      uint64_t rxDelta = 0, txDelta = 0;
      networkStats totals;
      {
        std::unique_lock lock(mu_);
        auto& stats = lastNetworkStats_[c.label];
        if (enableSimulatedTraffic_) {
          // With two processes at 1024 received and 512 sent bytes each, one collection adds 2048
          // and 1024, whatever the interval.
          rxDelta = count * simulatedRxBytesPerProcess_;
          txDelta = count * simulatedTxBytesPerProcess_;
          stats.rxBytes += rxDelta;
          stats.txBytes += txDelta;
        }
        // Copied out so that the log line can be written after the lock is released.
        totals = stats;
      }
      // With simulation off both amounts are 0, so neither counter is touched.
      if (rxDelta > 0) {
        metrics_->IncrementCounterBy("tarnwell_node_network_rx_bytes_total", static_cast<double>(rxDelta), Of(c.label));
      }
      if (txDelta > 0) {
        metrics_->IncrementCounterBy("tarnwell_node_network_tx_bytes_total", static_cast<double>(txDelta), Of(c.label));
      }
      logger_->Debug(ctx, "collected Zelkor network traffic metrics", "component", c.label, "rx_bytes", totals.rxBytes,
                     "tx_bytes", totals.txBytes, "active_processes", count, "simulated_values",
                     enableSimulatedTraffic_);
    }
  }
};

// Keeps nothing between collections, so it needs no lock.
struct StatusCollector : sinks {
  std::shared_ptr<StatusClient> statusClient_;

  void Collect(const rt::Context& ctx) {
    const metrics::Labels labels = Of(std::string(kStatusComponent));
    auto status = statusClient_->GetStatus(ctx);
    if (!status) {
      logger_->Debug(ctx, "failed to get zelkor status", "error", status.error());
      // Zeros replace the last good values, which would otherwise stay published. On the gauges a
      // failure then looks like an idle manager; the debug line tells them apart.
      metrics_->SetGauge("tarnwell_node_zelkor_permits_current", 0, labels);
      metrics_->SetGauge("tarnwell_node_zelkor_executions", 0, labels);
      return;
    }
    metrics_->SetGauge("tarnwell_node_zelkor_permits_current", static_cast<double>(status->CurrentPermits), labels);
    metrics_->SetGauge("tarnwell_node_zelkor_executions", static_cast<double>(status->Executions), labels);
    logger_->Debug(ctx, "collected Zelkor status metrics", "current_permits", status->CurrentPermits,
                   "execution_count", status->Executions);
  }
};

struct ConcurrentCollector {
  std::shared_ptr<MetricsSink> metrics_;
  std::shared_ptr<MetricsProvider> provider_;

  void Collect(const rt::Context&) {
    const metrics::Labels labels = Of(std::string(kStatusComponent));
    // The call resets the provider's figures, so each update has to be published in this same
    // pass. A second reader of the provider would take away part of the counts.
    const auto update = provider_->GetMetricsData();
    metrics_->SetGauge("tarnwell_node_zelkor_concurrent_executions_max", update.MaxConcurrent, labels);
    // Added even when 0, so both series exist from the first collection.
    metrics_->IncrementCounterBy("tarnwell_node_zelkor_executions_total", static_cast<double>(update.TotalExecutions),
                                 labels);
    // Converts to fractional seconds, so 2500 ms is added as 2.5.
    metrics_->IncrementCounterBy("tarnwell_node_zelkor_execution_time_seconds_total",
                                 std::chrono::duration<double>(update.TotalExecutionTime).count(), labels);
  }
};

}  // namespace

rt::Result<std::shared_ptr<SubCollector>> NewCPUCollector(logging::CtxLoggerPtr logger,
                                                          std::shared_ptr<ProcessTracker> tracker,
                                                          std::shared_ptr<MetricsSink> metrics, const Settings& s) {
  // The logger is copied, not moved, because the next line still needs it.
  auto state = std::make_shared<CPUCollector>(processSources{{logger, std::move(metrics)}, std::move(tracker), s.Stats});
  return NewSubCollectorOf("zelkor CPU", logger, s.Interval, s.Clock, std::move(state));
}

rt::Result<std::shared_ptr<SubCollector>> NewMemoryCollector(logging::CtxLoggerPtr logger,
                                                             std::shared_ptr<ProcessTracker> tracker,
                                                             std::shared_ptr<MetricsSink> metrics, const Settings& s) {
  auto state =
      std::make_shared<MemoryCollector>(processSources{{logger, std::move(metrics)}, std::move(tracker), s.Stats});
  return NewSubCollectorOf("zelkor memory", logger, s.Interval, s.Clock, std::move(state));
}

rt::Result<std::shared_ptr<SubCollector>> NewTrafficCollector(logging::CtxLoggerPtr logger,
                                                              std::shared_ptr<ProcessTracker> tracker,
                                                              std::shared_ptr<MetricsSink> metrics,
                                                              const Settings& s) {
  auto state = std::make_shared<TrafficCollector>(processSources{{logger, std::move(metrics)}, std::move(tracker), s.Stats},
                                                  s.EnableSimulatedTraffic, s.SimulatedRxBytesPerProcess,
                                                  s.SimulatedTxBytesPerProcess);
  // Logged while the collector is being built, not at each collection, and before the interval
  // reaches NewSubCollectorOf. Simulation gets a warning because the published figures are not
  // measurements.
  if (s.EnableSimulatedTraffic) {
    logger->Warn(rt::Context::Background(), "per-process network tracking is not available, using simulated metrics",
                 "rx_bytes_per_process", s.SimulatedRxBytesPerProcess, "tx_bytes_per_process",
                 s.SimulatedTxBytesPerProcess, "interval", s.Interval);
  } else {
    logger->Info(rt::Context::Background(), "per-process network tracking is not available, reporting zero values");
  }
  return NewSubCollectorOf("zelkor network traffic", logger, s.Interval, s.Clock, std::move(state));
}

rt::Result<std::shared_ptr<SubCollector>> NewStatusCollector(logging::CtxLoggerPtr logger,
                                                             std::shared_ptr<StatusClient> statusClient,
                                                             std::shared_ptr<MetricsSink> metrics, const Settings& s) {
  auto state = std::make_shared<StatusCollector>(sinks{logger, std::move(metrics)}, std::move(statusClient));
  return NewSubCollectorOf("zelkor status", logger, s.Interval, s.Clock, std::move(state));
}

rt::Result<std::shared_ptr<SubCollector>> NewConcurrentCollector(logging::CtxLoggerPtr logger,
                                                                 std::shared_ptr<MetricsProvider> provider,
                                                                 std::shared_ptr<MetricsSink> metrics,
                                                                 const Settings& s) {
  // The sink comes first here, the reverse of the parameter order, because it is the first field
  // of ConcurrentCollector.
  auto state = std::make_shared<ConcurrentCollector>(std::move(metrics), std::move(provider));
  return NewSubCollectorOf("zelkor concurrent", logger, s.Interval, s.Clock, std::move(state));
}

rt::Result<std::shared_ptr<Collector>> NewCollector(logging::CtxLoggerPtr logger, std::shared_ptr<ProcessTracker> tracker,
                                                    std::shared_ptr<StatusClient> statusClient,
                                                    std::shared_ptr<MetricsProvider> metricsProvider,
                                                    std::shared_ptr<MetricsSink> metrics, const Settings& s) {
  // All five are built before any result is checked, and their order here is the order in which
  // GetCollectors() lists them. The tracker and sink are shared by copying the pointers; the
  // status client and the provider have one user each and are moved.
  std::vector<rt::Result<std::shared_ptr<SubCollector>>> made;
  made.push_back(NewCPUCollector(logger, tracker, metrics, s));
  made.push_back(NewMemoryCollector(logger, tracker, metrics, s));
  made.push_back(NewTrafficCollector(logger, tracker, metrics, s));
  made.push_back(NewStatusCollector(logger, std::move(statusClient), metrics, s));
  made.push_back(NewConcurrentCollector(logger, std::move(metricsProvider), metrics, s));
  std::vector<std::shared_ptr<collectors::Collector>> list;
  for (auto& m : made) {
    // The first failure in list order is returned, and the collectors already built are released
    // with the vector.
    if (!m) return m.error();
    list.push_back(*m);
  }
  return std::make_shared<Collector>(NewCompositeCollector("zelkor", logger, std::move(list)));
}

}  // namespace tw::collectors::zelkor
