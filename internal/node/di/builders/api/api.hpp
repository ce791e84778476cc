#pragma once

// The API builders: the ops API (health, metrics, balance, snapshot), the JSON-RPC API over
// HTTP and WebSocket, and the admin API, each registered on its server from one parameter
// record. Handlers of subsystems that land separately are built through APIFactories
// (ErrNotBuilt until they land).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/node/config/config.hpp"
#include "internal/node/di/builders/services/services.hpp"
#include "internal/node/infrastructure/server/auth.hpp"
#include "internal/node/infrastructure/server/echo_server.hpp"
#include "internal/platform/http/middleware.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::processor {
class TarnwellHandler;
class DebugHandler;
}  // namespace tw::processor

namespace tw::builders {

namespace app {
struct Dependencies {
  logging::CtxLoggerPtr Logger;
  server::EchoServerPtr Server;
  server::EchoServerPtr WSServer;  // none unless WebSocket has a port of its own
  config::EndpointsConfig EndpointsConfig;
  std::vector<std::string> RateLimitWhitelist;
  int RateLimitMaxEntries = 0;
  int64_t MaxRequestBodyBytes = 0;
  int MaxBatchSize = 0;
  int MaxCalldataBytes = 0;
  int MaxContractCodeBytes = 0;
  int64_t MaxCallGas = 0;  // node.rpc.max_call_gas
  std::vector<std::string> AllowedOrigins;
  std::optional<config::WebSocketConfig> WebSocket;
  std::shared_ptr<services::tarnwell::ServiceProvider> Tarnwell;
  std::shared_ptr<services::debug::ServiceProvider> Debug;
  std::shared_ptr<services::zksync::Service> ZkSync;
  std::shared_ptr<db::DBProvider> DB;
  std::shared_ptr<rollup::WSSClient> WSSClient;
  // The chain's HTTP endpoint: an http:// one is relayed to without a task waiting on each
  // call; any other goes through ZkSync's blocking calls.
  std::string RelayURL{};
  // Relayed calls waiting on the chain at once, and the longest answer of one (0: the defaults).
  int RelayMaxInFlight = 0;
  int64_t RelayMaxResponseBytes = 0;
  // IPv6 clients are counted by their network of this many bits (0: 64).
  int ClientIPv6Prefix = 0;
};
}  // namespace app

inline constexpr int kDefaultRelayMaxInFlight = 16;
inline constexpr int64_t kDefaultRelayMaxResponseBytes = int64_t{32} << 20;

namespace ops {
struct Dependencies {
  logging::CtxLoggerPtr Logger;
  logging::LoggerPtr OpsLogger;
  server::EchoServerPtr Server;
  std::string OperatorAddress;
  std::string NodeMode;
  std::string Network;
  std::shared_ptr<services::zksync::Service> ZkSync;
  std::shared_ptr<metrics::Prometheus> Metrics;
  std::shared_ptr<db::DBProvider> Snapshotter;
  // The node's data folder, where a streamed snapshot is staged, and the store's folder in it.
  std::string DataDir{};
  std::string StoreDir{};
  server::AdminTokens AdminTokens;
  std::shared_ptr<healthchecker::HealthChecker> HealthChecker;
};
}  // namespace ops

namespace admin {
struct Dependencies {
  server::EchoServerPtr Server;
  logging::CtxLoggerPtr Logger;
  std::shared_ptr<EventRouterService> StopAtBlock;
  std::shared_ptr<ConsensusService> StartValidatingAt;
  std::shared_ptr<signer::Signer> Signer;
  int64_t MaxBodyBytes = 0;
};
}  // namespace admin

// The four handlers of the ops API.
struct OpsHandlerSet {
  std::shared_ptr<server::EchoHandler> Health;
  std::shared_ptr<server::EchoHandler> Metrics;
  std::shared_ptr<server::EchoHandler> Balance;
  std::shared_ptr<server::EchoHandler> Snapshot;
};

struct APIFactories {
  // The health, metrics, balance (over the chain service, the operator address or zero, the
  // node mode) and snapshot handlers.
  std::function<rt::Result<OpsHandlerSet>(const ops::Dependencies&, const eth::Address& balanceAddress)> OpsHandlers;
  // The ops route table: GET /health, GET /metrics, GET /balance, POST /snapshot (guarded),
  // each refused when already registered.
  std::function<rt::Error(server::EchoServer&, const OpsHandlerSet&, http::Middleware snapshotGuard)> OpsRoutes;
  std::function<rt::Result<std::shared_ptr<processor::TarnwellHandler>>(const app::Dependencies&)> QueryHandler;
  std::function<rt::Result<std::shared_ptr<processor::DebugHandler>>(const app::Dependencies&)> DebugHandler;
  // The three admin routes over their handlers.
  std::function<rt::Error(const admin::Dependencies&)> Admin;
};

APIFactories DefaultAPIFactories();
// The defaults of the handlers and routes (handlers.cpp).
void AddDefaultHandlerFactories(APIFactories& f);

// Registers how a component that owns tasks is closed or joined once the listeners stopped.
using TaskOwnerSink = std::function<void(std::function<void()>)>;

rt::Error BuildOPS(const rt::Context& ctx, const ops::Dependencies& deps, const APIFactories& factories);
// The WebSocket handler's connections are owned through ownTasks.
rt::Error BuildApp(const rt::Context& ctx, const app::Dependencies& deps, const APIFactories& factories,
                   const TaskOwnerSink& ownTasks);
// Cannot fail once the admin API has landed.
rt::Error BuildAdmin(const rt::Context& ctx, const admin::Dependencies& deps, const APIFactories& factories);

}  // namespace tw::builders
