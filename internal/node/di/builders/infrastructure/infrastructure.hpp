#pragma once

// The infrastructure half of the dependency container: each component is built on its first
// request, at most once, after what it needs; a failure is wrapped with the builder's phrase
// and every component built writes one DEBUG line. Every construction goes through an entry
// of Factories, so tests swap in fakes; a subsystem that has not landed yet defaults to
// ErrNotBuilt.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/node/config/manager.hpp"
#include "internal/node/di/builders/infrastructure/observability.hpp"
#include "internal/node/di/once.hpp"
#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/metrics/collectors/collector.hpp"
#include "internal/node/infrastructure/metrics/prometheus.hpp"
#include "internal/node/infrastructure/wallet/wallet.hpp"
#include "internal/node/infrastructure/zksync/zksync.hpp"
#include "internal/platform/eth/keystore.hpp"
#include "internal/shared/infrastructure/pubsub/pubsub.hpp"

namespace tw::builders {

class InfrastructureDependencies;

// The constructions the container calls; the defaults are the real constructors.
struct Factories {
  std::function<std::shared_ptr<metrics::Prometheus>(logging::LoggerPtr, const config::Config&)> Metrics;
  std::function<std::shared_ptr<pubsub::Broker>(const rt::Context&, logging::LoggerPtr)> Broker;
  // The chain client over a fresh instrumented transport; metrics may be null.
  std::function<rt::Result<std::shared_ptr<zksync::ZkSync>>(
      const rt::Context&, logging::LoggerPtr, const config::Config&, std::shared_ptr<metrics::Metrics>,
      std::shared_ptr<pubsub::PubSub>)>
      ZkSync;
  std::function<rt::Result<eth::BigInt>(const rt::Context&, zksync::ZkSync&)> ChainID;
  std::function<rt::Result<std::shared_ptr<eth::KeyStore>>(const std::string& dir)> KeyStore;
  std::function<rt::Result<std::shared_ptr<wallet::Wallet>>(logging::LoggerPtr, std::shared_ptr<eth::KeyStore>,
                                                            eth::BigInt)>
      Wallet;
  std::function<rt::Result<std::shared_ptr<db::DBProvider>>(logging::LoggerPtr, const std::string& dir)> DB;
  // The periodic collectors land with the observability work.
  using CollectorFactory =
      std::function<rt::Result<std::shared_ptr<collectors::Collector>>(const rt::Context&, InfrastructureDependencies&)>;
  CollectorFactory NodeMetricsCollector;
  CollectorFactory ZelkorMetricsCollector;
  CollectorFactory WebDriverMetricsCollector;
  // The health checker and the container-engine client (observability.hpp).
  std::function<rt::Result<std::shared_ptr<healthchecker::HealthChecker>>(const rt::Context&,
                                                                          InfrastructureDependencies&)>
      HealthChecker;
  std::function<rt::Result<std::shared_ptr<collectors::Docker>>(const std::string& containerName)> Docker;
};

Factories DefaultFactories();

class InfrastructureDependencies {
 public:
  InfrastructureDependencies(logging::LoggerPtr logger, std::shared_ptr<config::Manager> configManager,
                             Factories factories = DefaultFactories());

  rt::Result<eth::BigInt> GetChainID(const rt::Context& ctx);
  rt::Result<std::shared_ptr<eth::KeyStore>> KeyStore(const rt::Context& ctx);
  rt::Result<std::shared_ptr<wallet::Wallet>> Wallet(const rt::Context& ctx);
  std::shared_ptr<pubsub::Broker> Broker(const rt::Context& ctx);
  rt::Result<std::shared_ptr<db::DBProvider>> DB(const rt::Context& ctx);
  rt::Result<std::shared_ptr<zksync::ZkSync>> ZkSync(const rt::Context& ctx);
  rt::Result<std::shared_ptr<metrics::Prometheus>> Metrics(const rt::Context& ctx);
  // Adds every enabled collector to the metrics service; a collector that cannot be built is
  // logged and skipped.
  rt::Error RegisterMetricsCollectors(const rt::Context& ctx);

  // Observability (observability.cpp): the health checker and the container-engine client,
  // each built once; the sources the collectors and the checks take from other builders.
  rt::Result<std::shared_ptr<healthchecker::HealthChecker>> HealthChecker(const rt::Context& ctx);
  rt::Result<std::shared_ptr<collectors::Docker>> Docker(const rt::Context& ctx);
  void SetObservabilitySources(ObservabilitySources sources) { observability_ = std::move(sources); }
  const ObservabilitySources& Observability() const { return observability_; }

  // Ends the context the container's own tasks run on (the broker's watch); the run
  // sequence calls it after its workers have returned.
  void CancelBuildContext() { cancelBuild_(); }

  const logging::LoggerPtr& Logger() const { return logger_; }
  const std::shared_ptr<config::Manager>& ConfigManager() const { return configManager_; }

 private:
  const config::Config& Cfg() const { return *configManager_->GetConfig(); }

  struct builder {
    di::Once<eth::BigInt> chainID;
    di::Once<std::shared_ptr<eth::KeyStore>> keyStore;
    di::Once<std::shared_ptr<wallet::Wallet>> wallet;
    di::Once<std::shared_ptr<pubsub::Broker>> broker;
    di::Once<std::shared_ptr<db::DBProvider>> db;
    di::Once<std::shared_ptr<zksync::ZkSync>> zkSync;
    di::Once<std::shared_ptr<metrics::Prometheus>> metrics;
    di::Once<bool> collectors;
    di::Once<std::shared_ptr<healthchecker::HealthChecker>> healthChecker;
    di::Once<std::shared_ptr<collectors::Docker>> docker;
  } builder_;
  ObservabilitySources observability_;
  logging::LoggerPtr logger_;
  std::shared_ptr<config::Manager> configManager_;
  Factories factories_;
  rt::Context buildCtx_;
  rt::CancelFunc cancelBuild_;
};

}  // namespace tw::builders
