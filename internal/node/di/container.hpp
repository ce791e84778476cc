#pragma once

// The dependency container: both halves over one logger and one configuration manager.
// Dependencies builds every part of the node in one fixed order; Build chooses the node
// signer and registers the routes of the ops, app and admin APIs on their servers.
//
//   auto app = di::NewAppDependencies(logger, manager);
//   auto deps = app->Dependencies(ctx);        // the first builder failure, with its phrases
//   if (auto err = (*deps)->Build(ctx)) ...    // signer, then ops, app, admin routes

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/node/di/builders/api/api.hpp"
#include "internal/node/di/builders/services/services.hpp"

namespace tw::di {

// Every construction the container calls, for tests to swap.
struct AllFactories {
  builders::Factories Infra = builders::DefaultFactories();
  builders::ServiceFactories Services = builders::DefaultServiceFactories();
  builders::APIFactories API = builders::DefaultAPIFactories();
};

class Dependencies;

class AppDependencies {
 public:
  AppDependencies(logging::LoggerPtr logger, std::shared_ptr<config::Manager> configManager, AllFactories factories);

  // Builds every part in the fixed order; the first failure is returned as it is.
  rt::Result<std::shared_ptr<di::Dependencies>> Dependencies(const rt::Context& ctx);

  // Ends the container's own context and closes or joins, in reverse build order, what owns
  // tasks; for a container whose build failed, or whose product never ran. Idempotent.
  void StopTasks();

  // The service half's builders, offered as the container's own.
  builders::ServicesDependencies& Services() { return *services_; }
  builders::InfrastructureDependencies& Infra() { return *infra_; }
  const logging::LoggerPtr& Logger() const { return logger_; }

 private:
  std::shared_ptr<config::Manager> configManager_;
  logging::LoggerPtr logger_;
  std::shared_ptr<builders::InfrastructureDependencies> infra_;
  std::shared_ptr<builders::ServicesDependencies> services_;
  builders::APIFactories apiFactories_;
  std::once_flag stopped_;
};

// Makes the container and attaches the rotating log file as logging.file asks; builds nothing.
std::shared_ptr<AppDependencies> NewAppDependencies(logging::LoggerPtr logger, std::shared_ptr<config::Manager> manager,
                                                    AllFactories factories = {});

// The product handed to the run command.
class Dependencies {
 public:
  std::shared_ptr<config::Manager> ConfigManager;
  eth::BigInt ChainID;
  logging::LoggerPtr Logger;
  std::shared_ptr<services::wallet::ServiceProvider> Wallet;
  std::shared_ptr<lifecycle::Service> AppLifecycle;
  std::shared_ptr<server::Service> Server;
  std::shared_ptr<builders::ConsensusService> Consensus;
  std::shared_ptr<services::tarnwell::ServiceProvider> Tarnwell;
  std::shared_ptr<services::debug::ServiceProvider> Debug;
  std::shared_ptr<services::zksync::ServiceProvider> ZkSync;
  std::shared_ptr<builders::EventRouterService> EventRouter;
  std::shared_ptr<zelkortester::Service> ZelkorTester;

  // Chooses the node signer, fills the three API records and builds the APIs.
  rt::Error Build(const rt::Context& ctx);
  // Ops, then app, then admin; the first failure ends it.
  rt::Error BuildAPI(const rt::Context& ctx, const builders::app::Dependencies& app,
                     const builders::ops::Dependencies& ops, const builders::admin::Dependencies& admin);

  // The node signer chosen by Build.
  const std::shared_ptr<signer::Signer>& NodeSigner() const { return nodeSigner_; }
  // What owns tasks, in build order: the run closes or joins them in reverse after its
  // workers have returned, after ending the container's own context.
  std::vector<std::function<void()>> TaskOwners() const { return infra_->TaskOwners(); }
  void CancelBuildContext() const { infra_->CancelBuildContext(); }
  // Whether WebSocket has a listener of its own.
  bool WantsWSListener() const { return infra_->WantsWSServer(); }

 private:
  friend class AppDependencies;
  std::shared_ptr<builders::InfrastructureDependencies> infra_;
  std::shared_ptr<builders::ServicesDependencies> services_;
  builders::APIFactories apiFactories_;
  std::shared_ptr<server::EchoServerProvider> rpcServer_;
  std::shared_ptr<server::EchoServerProvider> opsServer_;
  std::shared_ptr<server::EchoServerProvider> adminServer_;
  std::shared_ptr<server::EchoServerProvider> wsServer_;
  std::shared_ptr<rollup::WSSClient> wssClient_;
  std::shared_ptr<db::DBProvider> db_;
  std::shared_ptr<metrics::Prometheus> metrics_;
  std::shared_ptr<signer::Signer> nodeSigner_;
};

}  // namespace tw::di
