#pragma once

// The contract-VM side's figures, collected at one interval by five sub-collectors of the
// composite "zelkor": CPU, memory and traffic of the processes the process tracker holds for
// the module components "zelkor-llm" and "zelkor-web" and for the Zelkor manager (tracked as
// "manager", published as "zelkor-manager"), the manager's permits and executions, and the
// node's own run concurrency and totals. No collection fails.

#include <memory>
#include <string>
#include <vector>

#include "internal/node/infrastructure/metrics/collectors/collector.hpp"
#include "internal/node/infrastructure/metrics/collectors/process_tracker.hpp"
#include "internal/node/infrastructure/metrics/collectors/sink.hpp"
#include "internal/node/infrastructure/metrics/collectors/sub_collector.hpp"

namespace tw::collectors::zelkor {

// What a component is published as, and what the tracker holds it under.
struct Component {
  std::string label;
  std::string tracked;
};
// "zelkor-llm", "zelkor-web", then the manager: "zelkor-manager" from the tracker's "manager".
const std::vector<Component>& Components();

inline constexpr std::string_view kStatusComponent = "zelkor";

// The Zelkor manager's status, as far as the status collector reads it.
struct ManagerStatus {
  int64_t CurrentPermits = 0;
  int64_t Executions = 0;  // entries of "executions"
};

class StatusClient {
 public:
  virtual ~StatusClient() = default;
  virtual rt::Result<ManagerStatus> GetStatus(const rt::Context& ctx) = 0;
};

struct MetricsUpdate {
  int32_t MaxConcurrent = 0;
  int64_t TotalExecutions = 0;
  rt::Duration TotalExecutionTime{};
};

// The run figures since the previous call, which the call resets.
class MetricsProvider {
 public:
  virtual ~MetricsProvider() = default;
  virtual MetricsUpdate GetMetricsData() = 0;
};

struct Settings {
  rt::Duration Interval{};
  bool EnableSimulatedTraffic = false;
  uint64_t SimulatedRxBytesPerProcess = 1024;
  uint64_t SimulatedTxBytesPerProcess = 512;
  std::shared_ptr<const SystemStats> Stats = HostStats();
  std::shared_ptr<const rt::Clock> Clock = rt::RealClockPtr();
};

// The process sub-collectors "zelkor CPU", "zelkor memory" and "zelkor network traffic"; the
// last logs once that per-process traffic is not measured, and how it is reported.
using ProcessCollectorFactory = rt::Result<std::shared_ptr<SubCollector>>(logging::CtxLoggerPtr logger,
                                                                        std::shared_ptr<ProcessTracker> tracker,
                                                                        std::shared_ptr<MetricsSink> metrics,
                                                                        const Settings& settings);
ProcessCollectorFactory NewCPUCollector, NewMemoryCollector, NewTrafficCollector;

rt::Result<std::shared_ptr<SubCollector>> NewStatusCollector(logging::CtxLoggerPtr logger,
                                                             std::shared_ptr<StatusClient> statusClient,
                                                             std::shared_ptr<MetricsSink> metrics,
                                                             const Settings& settings);
rt::Result<std::shared_ptr<SubCollector>> NewConcurrentCollector(logging::CtxLoggerPtr logger,
                                                                 std::shared_ptr<MetricsProvider> provider,
                                                                 std::shared_ptr<MetricsSink> metrics,
                                                                 const Settings& settings);

// The composite "zelkor".
using Collector = collectors::Group;

// Fails only for an interval of zero or less.
rt::Result<std::shared_ptr<Collector>> NewCollector(logging::CtxLoggerPtr logger, std::shared_ptr<ProcessTracker> tracker,
                                                    std::shared_ptr<StatusClient> statusClient,
                                                    std::shared_ptr<MetricsProvider> metricsProvider,
                                                    std::shared_ptr<MetricsSink> metrics, const Settings& settings);

}  // namespace tw::collectors::zelkor
