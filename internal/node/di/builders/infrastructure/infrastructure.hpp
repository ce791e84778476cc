#pragma once

// The infrastructure half of the dependency container: each component is built on its first
// request, at most once, after what it needs; a failure is wrapped with the builder's phrase
// and every component built writes one DEBUG line. Every construction goes through an entry
// of Factories, so tests swap in fakes; a subsystem that has not landed yet defaults to
// ErrNotBuilt.

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "internal/node/config/manager.hpp"
#include "internal/node/di/builders/infrastructure/observability.hpp"
#include "internal/node/di/once.hpp"
#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/metrics/collectors/collector.hpp"
#include "internal/node/infrastructure/metrics/prometheus.hpp"
#include "internal/node/infrastructure/server/servers.hpp"
#include "internal/node/infrastructure/wallet/wallet.hpp"
#include "internal/node/infrastructure/zksync/zksync.hpp"
#include "internal/platform/eth/keystore.hpp"
#include "internal/shared/infrastructure/pubsub/pubsub.hpp"

// Components of subsystems that land separately; the container holds them as they are.
namespace tw::transact {
class Manager;
}
namespace tw::contracts {
class Contracts;
}
namespace tw::rollup {
class WSSClient;
}
namespace tw::zelkorglue {
class Zelkor;
}
namespace tw::zelkorconsensus {
class TransactionsProvider;
}
namespace tw::consensus {
class Consensus;
struct ConsensusSettings;
}
namespace tw::eventrouter {
class EventRouter;
}
namespace tw::signer {
class Signer;
}

namespace tw::builders {

class InfrastructureDependencies;

// What the Zelkor facade is built over.
struct ZelkorParts {
  std::shared_ptr<db::DBProvider> store;
  std::shared_ptr<zksync::ZkSync> chain;
  std::shared_ptr<zelkorconsensus::TransactionsProvider> transactions;
  // The host data of every run.
  eth::Address nodeOperatorAddress;
  int adminPort = 0;
  std::string adminAuthToken;
  int64_t syncPermits = 0;
};

// What the consensus engine is built over. Its task runs on ctx, which the container owns.
struct ConsensusParts {
  std::shared_ptr<zksync::ZkSync> chain;
  std::shared_ptr<contracts::Contracts> contracts;
  eth::Address validatorWalletAddress;
  std::shared_ptr<signer::Signer> signer;  // none unless the node validates
  std::shared_ptr<zelkorglue::Zelkor> zelkor;
  std::shared_ptr<db::DBProvider> store;
  std::shared_ptr<pubsub::PubSub> broker;
  std::string mode;
  bool upgrade = false;
  std::shared_ptr<eventrouter::EventRouter> router;
  int64_t permits = 0;
  int64_t syncPermits = 0;
  std::chrono::nanoseconds chainSubmitBuffer{0};  // 0: the engine's own
};

// The engine over the parts, with the given settings (the default factory passes the defaults;
// tests with short periods pass their own). The node signer, when there is one, signs the
// proofs and the duty messages.
rt::Result<std::shared_ptr<consensus::Consensus>> BuildConsensusEngine(const rt::Context& ctx, logging::LoggerPtr logger,
                                                                       const ConsensusParts& parts,
                                                                       consensus::ConsensusSettings settings);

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
  // The store in dir with a block cache of cacheBytes (node.store_cache_bytes).
  std::function<rt::Result<std::shared_ptr<db::DBProvider>>(logging::LoggerPtr, const std::string& dir,
                                                            int64_t cacheBytes)>
      DB;
  // The periodic collectors land with the observability work.
  using CollectorFactory =
      std::function<rt::Result<std::shared_ptr<collectors::Collector>>(const rt::Context&, InfrastructureDependencies&)>;
  CollectorFactory NodeMetricsCollector;
  CollectorFactory ZelkorMetricsCollector;
  CollectorFactory WebDriverMetricsCollector;

  // Writing to the chain, the contract client, the Zelkor side, the engine and its router.
  // The transaction manager with every option but its metrics applied.
  std::function<std::shared_ptr<transact::Manager>(std::shared_ptr<zksync::ZkSync>, logging::CtxLoggerPtr,
                                                   eth::Address sender, const eth::BigInt& chainID,
                                                   const std::string& provider)>
      TransactManager;
  std::function<rt::Result<std::shared_ptr<contracts::Contracts>>(
      const rt::Context&, logging::CtxLoggerPtr, std::shared_ptr<zksync::ZkSync>, const config::ConsensusConfig&,
      const eth::Address& validatorWallet, const eth::Address& operatorWallet, std::shared_ptr<transact::Manager>)>
      ConsensusContracts;
  std::function<std::pair<int64_t, int64_t>(const rt::Context&, logging::CtxLogger&, const config::ZelkorConfig&)>
      ZelkorPermits;
  std::function<rt::Result<std::shared_ptr<zelkorconsensus::TransactionsProvider>>(logging::LoggerPtr,
                                                                              std::shared_ptr<contracts::Contracts>)>
      ZelkorTransactions;
  std::function<rt::Result<std::shared_ptr<zelkorglue::Zelkor>>(logging::LoggerPtr, const config::ZelkorConfig&,
                                                                const ZelkorParts&)>
      Zelkor;
  std::function<rt::Result<std::shared_ptr<eventrouter::EventRouter>>(
      std::shared_ptr<zksync::ZkSync>, logging::LoggerPtr, std::shared_ptr<pubsub::PubSub>,
      std::shared_ptr<contracts::Contracts>)>
      EventRouter;
  std::function<rt::Result<std::shared_ptr<consensus::Consensus>>(const rt::Context&, logging::LoggerPtr,
                                                                  const ConsensusParts&)>
      Consensus;
  // The health checker and the container-engine client (observability.hpp).
  std::function<rt::Result<std::shared_ptr<healthchecker::HealthChecker>>(const rt::Context&,
                                                                          InfrastructureDependencies&)>
      HealthChecker;
  std::function<rt::Result<std::shared_ptr<collectors::Docker>>(const std::string& containerName)> Docker;
};

Factories DefaultFactories();
// The defaults of the writing side, the Zelkor side, the engine and the router.
void AddDefaultNodeFactories(Factories& f);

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

  // The chain's WebSocket client: the chain client's failure unchanged.
  rt::Result<std::shared_ptr<rollup::WSSClient>> WSSClient(const rt::Context& ctx);
  rt::Result<std::shared_ptr<transact::Manager>> TransactManager(const rt::Context& ctx);
  rt::Result<std::shared_ptr<contracts::Contracts>> ConsensusContracts(const rt::Context& ctx);
  rt::Result<std::shared_ptr<zelkorconsensus::TransactionsProvider>> ZelkorTransactions(const rt::Context& ctx);
  // (permits, sync permits), computed once.
  std::pair<int64_t, int64_t> ResolveZelkorPermits(const rt::Context& ctx);
  rt::Result<std::shared_ptr<zelkorglue::Zelkor>> Zelkor(const rt::Context& ctx);
  rt::Result<std::shared_ptr<consensus::Consensus>> Consensus(const rt::Context& ctx);
  rt::Result<std::shared_ptr<eventrouter::EventRouter>> EventRouter(const rt::Context& ctx);

  // The four HTTP servers with their server-wide middleware; none of them can fail once the
  // configuration is loaded (the RPC server's trusted-proxy ranges are checked by the loader).
  rt::Result<std::shared_ptr<server::EchoServerProvider>> RPCServer(const rt::Context& ctx);
  rt::Result<std::shared_ptr<server::EchoServerProvider>> OPSServer(const rt::Context& ctx);
  std::shared_ptr<server::EchoServerProvider> AdminServer(const rt::Context& ctx);
  // None unless WebSocket is enabled with a port of its own (asked on every request).
  std::shared_ptr<server::EchoServerProvider> WSServer(const rt::Context& ctx);
  // Whether WebSocket has a port of its own.
  bool WantsWSServer() const;

  // Components that own tasks register how they are closed or joined; the run sequence
  // calls these in reverse order after its workers have returned.
  void AddTaskOwner(std::function<void()> closeOrJoin);
  std::vector<std::function<void()>> TaskOwners() const;
  // The context the container's own tasks run on.
  const rt::Context& BuildContext() const { return buildCtx_; }
  // Observability (observability.cpp): the health checker and the container-engine client,
  // each built once; the sources the collectors and the checks take from other builders.
  rt::Result<std::shared_ptr<healthchecker::HealthChecker>> HealthChecker(const rt::Context& ctx);
  rt::Result<std::shared_ptr<collectors::Docker>> Docker(const rt::Context& ctx);
  void SetObservabilitySources(ObservabilitySources sources) { observability_ = std::move(sources); }
  // The node's own sources, over this container's builders: the engine (with its router's
  // block) as the metrics and health views, the contract client's staking address, the
  // transaction manager, the Zelkor facade and a process tracker over its processes.
  ObservabilitySources NodeObservabilitySources();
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
    di::Once<std::shared_ptr<transact::Manager>> transactManager;
    di::Once<std::shared_ptr<contracts::Contracts>> contracts;
    di::Once<std::shared_ptr<zelkorconsensus::TransactionsProvider>> zelkorTransactions;
    di::Once<std::pair<int64_t, int64_t>> permits;
    di::Once<std::shared_ptr<zelkorglue::Zelkor>> zelkor;
    di::Once<std::shared_ptr<consensus::Consensus>> consensus;
    di::Once<std::shared_ptr<eventrouter::EventRouter>> eventRouter;
    di::Once<std::shared_ptr<server::EchoServerProvider>> rpcServer;
    di::Once<std::shared_ptr<server::EchoServerProvider>> opsServer;
    di::Once<std::shared_ptr<server::EchoServerProvider>> adminServer;
    di::Once<std::shared_ptr<server::EchoServerProvider>> wsServer;
    di::Once<std::shared_ptr<healthchecker::HealthChecker>> healthChecker;
    di::Once<std::shared_ptr<collectors::Docker>> docker;
  } builder_;
  mutable std::mutex ownersMu_;
  std::vector<std::function<void()>> taskOwners_;
  ObservabilitySources observability_;
  logging::LoggerPtr logger_;
  std::shared_ptr<config::Manager> configManager_;
  Factories factories_;
  rt::Context buildCtx_;
  rt::CancelFunc cancelBuild_;
};

}  // namespace tw::builders
