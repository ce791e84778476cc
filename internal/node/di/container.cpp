/*
 * Assembles the node's object graph and wires its APIs. AppDependencies creates the infrastructure
 * half first and the service half over it, with one logger and one configuration manager between
 * them. Its Dependencies method then pulls the parts out of the halves into a product object, and
 * that product's Build picks the signer and passes the parts to the ops, app and admin builders.
 * Container and product share the same halves, so a task owner registered during Build is also
 * seen by StopTasks.
 */
#include "internal/node/di/container.hpp"

#include "internal/node/di/builders/config/config_builder.hpp"
#include "internal/node/infrastructure/signer/signer.hpp"

namespace tw::di {

// The parameters are moved into members before the body runs, so the body must read logger_ and
// configManager_; the parameters are empty by then.
AppDependencies::AppDependencies(logging::LoggerPtr logger, std::shared_ptr<config::Manager> configManager,
                                 AllFactories factories)
    : configManager_(std::move(configManager)), logger_(std::move(logger)), apiFactories_(std::move(factories.API)) {
  infra_ = std::make_shared<builders::InfrastructureDependencies>(logger_, configManager_, std::move(factories.Infra));
  services_ =
      std::make_shared<builders::ServicesDependencies>(logger_, configManager_, infra_, std::move(factories.Services));
  infra_->SetObservabilitySources(infra_->NodeObservabilitySources());
}

// The configuration is read before the manager is moved on, so it must already be loaded. Both
// halves receive the logger that UpdateLogger returns, not the caller's.
std::shared_ptr<AppDependencies> NewAppDependencies(logging::LoggerPtr logger, std::shared_ptr<config::Manager> manager,
                                                    AllFactories factories) {
  logger = builders::UpdateLogger(std::move(logger), *manager->GetConfig());
  return std::make_shared<AppDependencies>(std::move(logger), std::move(manager), std::move(factories));
}

// On failure the half-filled product is dropped, but what was already built stays with infra_ and
// services_, so the caller still needs StopTasks.
rt::Result<std::shared_ptr<Dependencies>> AppDependencies::Dependencies(const rt::Context& ctx) {
  auto d = std::make_shared<di::Dependencies>();
  d->ConfigManager = configManager_;
  d->Logger = logger_;
  d->infra_ = infra_;
  d->services_ = services_;
  d->apiFactories_ = apiFactories_;
  auto& infra = *infra_;
  auto& services = *services_;

// Returns from the enclosing method on the first failed result, so later steps never run. It tests
// the result, not the value inside: a successful result holding a null pointer passes.
#define TW_TAKE(target, expr)            \
  do {                                   \
    auto got_ = (expr);                  \
    if (!got_) return got_.error();      \
    target = *got_;                      \
  } while (false)

  TW_TAKE(d->ChainID, infra.GetChainID(ctx));              // 1
  TW_TAKE(d->Wallet, services.Wallet(ctx));                // 2
  // Services request infrastructure while they are built, so a part can exist before its own step:
  // this one registers the store, although DB is step 15.
  TW_TAKE(d->AppLifecycle, services.AppLifecycle(ctx));    // 3
  TW_TAKE(d->Server, services.Server(ctx));                // 4
  TW_TAKE(d->Consensus, services.Consensus(ctx));          // 5
  TW_TAKE(d->Tarnwell, services.Tarnwell(ctx));            // 6
  TW_TAKE(d->Debug, services.Debug(ctx));                  // 7
  TW_TAKE(d->ZkSync, services.ZkSync(ctx));                // 8
  TW_TAKE(d->EventRouter, services.EventRouter(ctx));      // 9
  TW_TAKE(d->rpcServer_, infra.RPCServer(ctx));            // 10
  TW_TAKE(d->opsServer_, infra.OPSServer(ctx));            // 11
  // This call and AdminServer below give a plain pointer with no error to test, so they bypass the
  // macro.
  d->wsServer_ = infra.WSServer(ctx);                      // 12
  TW_TAKE(d->wssClient_, infra.WSSClient(ctx));            // 13
  TW_TAKE(d->ZelkorTester, services.ZelkorTester(ctx));    // 14
  TW_TAKE(d->db_, infra.DB(ctx));                          // 15
  TW_TAKE(d->healthChecker_, infra.HealthChecker(ctx));  // 16
  TW_TAKE(d->metrics_, infra.Metrics(ctx));                // 17
  d->adminServer_ = infra.AdminServer(ctx);                // 18
#undef TW_TAKE
  return d;
}

// Cancelling comes first so that tasks on the build context are told to end before their owners
// are closed or joined. Owners A, B, C are called as C, B, A, because a later part may use an
// earlier one. The list is a copy, so an owner added during the loop is not called.
void AppDependencies::StopTasks() {
  std::call_once(stopped_, [this] {
    infra_->CancelBuildContext();
    auto owners = infra_->TaskOwners();
    for (auto it = owners.rbegin(); it != owners.rend(); ++it) (*it)();
  });
}

rt::Error Dependencies::Build(const rt::Context& ctx) {
  const config::Config& cfg = *ConfigManager->GetConfig();
  auto op = ConfigManager->GetOperator();
  // The fallback key is used only when both fields are empty. An address without a password still
  // goes to the wallet, whose error ends Build.
  if (op.Address.empty() && op.Password.empty()) {
    nodeSigner_ = signer::UnsafeSigner(ChainID, cfg.Node.FallbackSigningKey);
    // A zero address marks a signer without a key; this is only logged, and Build goes on.
    if (nodeSigner_->Address().IsZero()) {
      Logger->Warn(
          "node signer has no key: no operator account and no valid TARNWELLNODE_NODE_FALLBACK_SIGNING_KEY; "
          "/admin/zelkor/sign will fail every request",
          "address", nodeSigner_->Address().Hex());
    }
  } else {
    auto s = Wallet->Signer(op.Address, op.Password);
    if (!s) return s.error();
    nodeSigner_ = *s;
  }

  auto ctxLogger = logging::NewLoggerToCtxLogger(Logger);
  auto opsLogger = Logger->With("component", "opsAuth");
  const auto& rpc = cfg.Node.RPC;

  // Designated initializers must follow the order in which the record declares its fields, so a
  // new field has to be inserted at its matching place.
  builders::app::Dependencies app{
      .Logger = ctxLogger,
      .Server = rpcServer_,
      .WSServer = wsServer_,
      .EndpointsConfig = rpc.Endpoints,
      .RateLimitWhitelist = rpc.RateLimitWhitelist,
      .RateLimitMaxEntries = rpc.RateLimitMaxEntries,
      .MaxRequestBodyBytes = rpc.MaxRequestBodyBytes,
      .MaxBatchSize = rpc.MaxBatchSize,
      .MaxCalldataBytes = rpc.MaxCalldataBytes,
      .MaxContractCodeBytes = rpc.MaxContractCodeBytes,
      .MaxCallGas = rpc.MaxCallGas,
      .AllowedOrigins = rpc.AllowedOrigins,
      .WebSocket = rpc.WebSocket,
      .Tarnwell = Tarnwell,
      .Debug = Debug,
      .ZkSync = ZkSync,
      .DB = db_,
      .WSSClient = wssClient_,
      .RelayURL = cfg.Rollup.TarnwellChainRpcURL,
      .RelayMaxInFlight = rpc.RelayMaxInFlight,
      .RelayMaxResponseBytes = rpc.RelayMaxResponseBytes,
      .ClientIPv6Prefix = rpc.ClientIPv6Prefix,
  };
  builders::ops::Dependencies ops{
      .Logger = ctxLogger,
      .OpsLogger = opsLogger,
      .Server = opsServer_,
      .OperatorAddress = op.Address,
      .NodeMode = cfg.Node.Mode,
      .Network = cfg.Node.Network,
      .ZkSync = ZkSync,
      .Metrics = metrics_,
      .Snapshotter = db_,
      .DataDir = cfg.DataDir,
      .StoreDir = cfg.TarnwellDB(),
      .AdminTokens = {.Zelkor = cfg.Node.Admin.ZelkorToken, .Operator = cfg.Node.OperatorToken, .Upgrade = ""},
      .HealthChecker = healthChecker_,
  };
  // Needs nodeSigner_, so the signer must be chosen before this record is filled.
  builders::admin::Dependencies admin{
      .Server = adminServer_,
      .Logger = ctxLogger,
      .StopAtBlock = EventRouter,
      .StartValidatingAt = Consensus,
      .Signer = nodeSigner_,
      .MaxBodyBytes = cfg.Node.Admin.MaxBodyBytes,
  };
  return BuildAPI(ctx, app, ops, admin);
}

rt::Error Dependencies::BuildAPI(const rt::Context& ctx, const builders::app::Dependencies& app,
                                 const builders::ops::Dependencies& ops, const builders::admin::Dependencies& admin) {
  if (auto err = builders::BuildOPS(ctx, ops, apiFactories_)) return rt::Wrap("failed to build OPS server", err);
  // The callback captures this as a raw pointer, so the product must outlive any use of it. Owners
  // added here come after those of the build and are therefore stopped before them.
  if (auto err = builders::BuildApp(ctx, app, apiFactories_,
                                         [this](std::function<void()> fn) { infra_->AddTaskOwner(std::move(fn)); })) return rt::Wrap("failed to build APP server", err);
  if (auto err = builders::BuildAdmin(ctx, admin, apiFactories_)) return rt::Wrap("failed to build ADMIN server", err);
  return {};
}

}  // namespace tw::di
