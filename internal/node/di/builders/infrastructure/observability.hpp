#pragma once

// The observability builders of the infrastructure half: the node, Zelkor and web-driver
// collectors, the health checker and the container-engine client. What they take from
// components that other builders make (the consensus engine, the contract client's staking
// address, the transaction manager, the Zelkor facade, the process tracker) comes through
// ObservabilitySources, which the container fills once those builders exist; an unset source
// is ErrNotBuilt.

#include <functional>
#include <memory>
#include <string>

#include "internal/node/infrastructure/healthchecker/healthchecker.hpp"
#include "internal/node/infrastructure/metrics/collectors/collector.hpp"
#include "internal/node/infrastructure/metrics/collectors/consensus.hpp"
#include "internal/node/infrastructure/metrics/collectors/docker.hpp"
#include "internal/node/infrastructure/metrics/collectors/process_tracker.hpp"
#include "internal/platform/eth/types.hpp"

namespace tw::transact {
class Manager;
}
namespace tw::zelkorglue {
class Zelkor;
}

namespace tw::builders {

class InfrastructureDependencies;

struct ObservabilitySources {
  template <class T>
  using Get = std::function<rt::Result<T>(const rt::Context&)>;
  Get<std::shared_ptr<const collectors::Consensus>> ConsensusMetrics{};  // the engine's metrics view
  Get<std::shared_ptr<checks::ConsensusChecker>> ConsensusChecker{};     // the engine's health view
  Get<eth::Address> StakingAddress{};                                    // of the contract client
  Get<std::shared_ptr<transact::Manager>> TransactionManager{};
  Get<std::shared_ptr<zelkorglue::Zelkor>> Zelkor{};
  Get<std::shared_ptr<collectors::ProcessTracker>> ProcessTracker{};
};

inline constexpr std::string_view kWebDriverContainer = "tarnwell-node-webdriver";

// The Factories entries (the defaults).
rt::Result<std::shared_ptr<collectors::Collector>> BuildNodeMetricsCollector(const rt::Context& ctx,
                                                                             InfrastructureDependencies& deps);
rt::Result<std::shared_ptr<collectors::Collector>> BuildZelkorMetricsCollector(const rt::Context& ctx,
                                                                               InfrastructureDependencies& deps);
rt::Result<std::shared_ptr<collectors::Collector>> BuildWebDriverMetricsCollector(const rt::Context& ctx,
                                                                                  InfrastructureDependencies& deps);
rt::Result<std::shared_ptr<healthchecker::HealthChecker>> BuildHealthChecker(const rt::Context& ctx,
                                                                             InfrastructureDependencies& deps);
// The client for one container, configured from the engine's standard environment.
rt::Result<std::shared_ptr<collectors::Docker>> BuildDocker(const std::string& containerName);

}  // namespace tw::builders
