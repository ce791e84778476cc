#pragma once

// The service half of the dependency container: each service is built on its first request,
// at most once, over infrastructure requested from the infrastructure half; a failure is
// wrapped with the builder's phrase. Services of subsystems that land separately are built
// through ServiceFactories (ErrNotBuilt until they land).

#include <functional>
#include <memory>

#include "internal/node/di/builders/infrastructure/infrastructure.hpp"
#include "internal/node/services/lifecycle/lifecycle.hpp"
#include "internal/node/services/server/service.hpp"
#include "internal/node/services/wallet/service.hpp"
#include "internal/node/services/zksync/service.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::zelkortester {
class Service;
}
namespace tw::services::tarnwell {
class ServiceProvider;
}
namespace tw::services::debug {
class ServiceProvider;
}

namespace tw::builders {

// The consensus service as the run and the admin API use it.
class ConsensusService {
 public:
  virtual ~ConsensusService() = default;
  // The contract-event listener.
  virtual threads::Worker ListenToContractEvents() = 0;
  // The start-validating route's operations.
  virtual bool IsValidator() const = 0;
  virtual rt::Error StartValidatingFrom(const rt::Context& ctx, const eth::U256& startBlock) = 0;
};

// The event router service as the run and the admin API use it.
class EventRouterService {
 public:
  virtual ~EventRouterService() = default;
  virtual threads::Worker Start() = 0;
  // The stop-at-block route's operation.
  virtual rt::Error SetUntilBlock(uint64_t blockNumber) = 0;
};

// What the node query service is built over; its follower runs on ctx, which the container owns.
struct TarnwellParts {
  std::shared_ptr<zelkorglue::Zelkor> zelkor;
  std::shared_ptr<zksync::ZkSync> chain;
  std::shared_ptr<contracts::Contracts> contracts;
  std::shared_ptr<zelkorconsensus::TransactionsProvider> transactions;
  std::shared_ptr<db::DBProvider> store;  // account, storage and trace repositories
  std::shared_ptr<pubsub::PubSub> broker;
  std::chrono::nanoseconds syncWaitTimeout{0};
  int64_t gateSize = 1;  // client runs at once
  int64_t clientShare = 1;  // of them, one client's
  std::chrono::nanoseconds chainReadTimeout{0};
  int64_t maxStateBytes = 0;
};

struct ServiceFactories {
  std::function<rt::Result<std::shared_ptr<ConsensusService>>(logging::CtxLoggerPtr, std::shared_ptr<consensus::Consensus>)>
      Consensus;
  std::function<rt::Result<std::shared_ptr<services::tarnwell::ServiceProvider>>(const rt::Context&, logging::LoggerPtr,
                                                                       const TarnwellParts&)>
      Tarnwell;
  std::function<rt::Result<std::shared_ptr<services::debug::ServiceProvider>>(logging::CtxLoggerPtr, std::shared_ptr<zelkorglue::Zelkor>,
                                                                    std::shared_ptr<db::DBProvider>)>
      Debug;
  std::function<rt::Result<std::shared_ptr<EventRouterService>>(logging::CtxLoggerPtr,
                                                                std::shared_ptr<eventrouter::EventRouter>)>
      EventRouter;
};

ServiceFactories DefaultServiceFactories();
// The defaults of the query and debug services (query.cpp).
void AddDefaultQueryFactories(ServiceFactories& f);

class ServicesDependencies {
 public:
  ServicesDependencies(logging::LoggerPtr logger, std::shared_ptr<config::Manager> configManager,
                       std::shared_ptr<InfrastructureDependencies> infra,
                       ServiceFactories factories = DefaultServiceFactories());

  rt::Result<std::shared_ptr<services::wallet::ServiceProvider>> Wallet(const rt::Context& ctx);
  // Registers the store, the Zelkor facade and the metrics service, in this order.
  rt::Result<std::shared_ptr<lifecycle::Service>> AppLifecycle(const rt::Context& ctx);
  rt::Result<std::shared_ptr<server::Service>> Server(const rt::Context& ctx);
  rt::Result<std::shared_ptr<ConsensusService>> Consensus(const rt::Context& ctx);
  rt::Result<std::shared_ptr<services::tarnwell::ServiceProvider>> Tarnwell(const rt::Context& ctx);
  rt::Result<std::shared_ptr<services::debug::ServiceProvider>> Debug(const rt::Context& ctx);
  rt::Result<std::shared_ptr<services::zksync::ServiceProvider>> ZkSync(const rt::Context& ctx);
  rt::Result<std::shared_ptr<EventRouterService>> EventRouter(const rt::Context& ctx);
  rt::Result<std::shared_ptr<zelkortester::Service>> ZelkorTester(const rt::Context& ctx);

  const std::shared_ptr<InfrastructureDependencies>& Infra() const { return infra_; }

 private:
  const config::Config& Cfg() const { return *configManager_->GetConfig(); }

  struct builder {
    di::Once<std::shared_ptr<services::wallet::ServiceProvider>> wallet;
    di::Once<std::shared_ptr<lifecycle::Service>> lifecycle;
    di::Once<std::shared_ptr<server::Service>> server;
    di::Once<std::shared_ptr<ConsensusService>> consensus;
    di::Once<std::shared_ptr<services::tarnwell::ServiceProvider>> tarnwell;
    di::Once<std::shared_ptr<services::debug::ServiceProvider>> debug;
    di::Once<std::shared_ptr<services::zksync::ServiceProvider>> zkSync;
    di::Once<std::shared_ptr<EventRouterService>> eventRouter;
    di::Once<std::shared_ptr<zelkortester::Service>> zelkorTester;
  } builder_;
  logging::LoggerPtr logger_;
  std::shared_ptr<config::Manager> configManager_;
  std::shared_ptr<InfrastructureDependencies> infra_;
  ServiceFactories factories_;
};

}  // namespace tw::builders
