/*
 * Runs the node from the command line to its end. RunCommand sets up the flags; its handler calls
 * Run, which raises the descriptor limit, has Prepare load the configuration and build the
 * dependencies, repackages them with NewBundle and passes the bundle to start. Prepare settles the
 * mode and the logger before the container is made, since both are handed on from there. The built
 * dependencies sit in a process-wide slot that Run empties as its last step, after the run itself
 * has ended.
 */
#include "internal/node/command/node/run.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/node/buildinfo/buildinfo.hpp"
#include "internal/node/command/common/common.hpp"
#include "internal/node/config/manager.hpp"
#include "internal/node/di/builders/config/config_builder.hpp"
#include "internal/node/command/node/start.hpp"
#include "internal/node/services/server/service.hpp"
#include "internal/node/services/zelkortester/zelkortester.hpp"
#include "internal/platform/logging/console_writer.hpp"
#include "internal/platform/eth/types.hpp"

namespace tw::command::node {
namespace {

constexpr std::string_view kUpgradeUsage =
    "Run node in upgrade mode (zero-downtime hand-off receiver). The node does not start validating immediately; it "
    "waits for the upgrade controller to drive the sequence: (1) old node receives POST /admin/stop, (2) snapshot is "
    "produced via POST /snapshot {destDir} on the ops port, (3) this node receives POST /admin/start-validating with "
    "the resume block and begins validating from there.";

// 32-byte identifiers and proofs print as "0x" and lower-case hex.
logging::Value HexOfBytes(const logging::Value& v, size_t size) {
  // A size of 0 accepts any length. A value of another type or length is returned unchanged, so it
  // still prints in the logger's own form; the bytes 01 ab with size 0 print as 0x01ab.
  const auto* bytes = std::get_if<logging::Bytes>(&v.Get());
  if (bytes == nullptr || (size != 0 && bytes->data.size() != size)) return v;
  return logging::Value(eth::HexEncode0x(bytes->data));
}

// A list of 32-byte identifiers prints as the list of their texts.
logging::Value HexOfIDList(const logging::Value& v) {
  const auto* list = std::get_if<logging::BytesList>(&v.Get());
  if (list == nullptr) return v;
  std::string out = "[";
  for (size_t i = 0; i < list->items.size(); ++i) {
    // One item of another length leaves the whole list as it was, so a list never mixes the two
    // forms.
    if (list->items[i].size() != 32) return v;
    if (i > 0) out += ",";
    out += "\"" + eth::HexEncode0x(list->items[i]) + "\"";
  }
  // The text is already a JSON array, so it goes out raw to avoid being quoted a second time. Hex
  // digits need no escaping, and an empty list gives [].
  return logging::Value(logging::RawJson{out + "]"});
}

// The self-test service as the run sequence calls it.
class zelkorTester final : public ZelkorTester {
 public:
  explicit zelkorTester(std::shared_ptr<zelkortester::Service> s) : s_(std::move(s)) {}
  rt::Error TestZelkor(const rt::Context& ctx) override { return s_->TestZelkor(ctx); }

 private:
  std::shared_ptr<zelkortester::Service> s_;
};

// The container's product, kept until the run has ended.
std::shared_ptr<di::Dependencies>& ProcessDependencies() {
  // Empty until Prepare fills it. Being static, it would otherwise be destroyed at process exit,
  // which is why Run resets it explicitly.
  static std::shared_ptr<di::Dependencies> deps;
  return deps;
}

// Writes the admin credentials into the configuration. Only a failure to resolve the Zelkor token
// is an error; an empty operator token is accepted and leads to a different log line. The messages
// name the environment variable and never print a token.
rt::Error ResolveAdminTokens(config::Manager& manager, config::Config& cfg, logging::Logger& logger) {
  auto zelkor = manager.ResolveZelkorToken();
  if (!zelkor) return rt::Wrap("resolve zelkor admin token", zelkor.error());
  cfg.Node.Admin.ZelkorToken = *zelkor;
  cfg.Node.OperatorToken = manager.ResolveOperatorToken();
  cfg.Node.FallbackSigningKey = manager.ResolveFallbackSigningKey();
  logger.Info("admin zelkor token generated in memory; reachable only via host_data");
  if (!cfg.Node.OperatorToken.empty()) {
    logger.Info("operator admin token resolved from environment", "envVar", config::kOperatorTokenEnv);
  } else {
    logger.Info(
        "operator token env var is unset; external admin routes (e.g. /snapshot) are default-deny. Set the env var to "
        "enable operator-driven admin tooling.",
        "envVar", config::kOperatorTokenEnv);
  }
  return {};
}

// On failure after the container exists, the tasks already started are stopped before the error is
// returned. The caller does the logging of that error.
rt::Result<std::shared_ptr<di::Dependencies>> Prepare(const rt::Context& ctx, const logging::LoggerPtr& logger) {
  auto manager = builders::BuildConfigManager(logger);
  auto loaded = manager->LoadConfig(ctx, common::ConfigFiles);
  if (!loaded) return rt::Wrap("load config", loaded.error());
  config::Config& cfg = **loaded;
  manager->SetUpgrade(common::Upgrade);

  if (auto err = ResolveAdminTokens(*manager, cfg, *logger)) return rt::Wrap("resolve admin auth tokens", err);

  // Validator mode needs both addresses. If either is missing, the node warns and goes on in full
  // mode instead of refusing to start.
  if (cfg.Node.Mode == config::kModeValidator) {
    const bool hasOperator = !cfg.Node.OperatorAddress.empty();
    const bool hasWallet = !cfg.Node.ValidatorWalletAddress.empty();
    if (hasOperator) {
      // Done before the mode is settled, so a node with an operator address but no wallet still
      // takes the password, and a failure here ends the start even though the mode would have
      // changed to full.
      if (auto err = manager->SetOperatorPassword(common::Password)) return rt::Wrap("build dependencies", err);
    }
    if (!hasOperator || !hasWallet) {
      if (!hasOperator) logger->Warn("operator address is not set in validator mode");
      if (!hasWallet) logger->Warn("validator wallet address is not set in validator mode");
      logger->Warn("SWITCHING to FULL MODE due to missing addresses");
      // Has to happen before the log fields are gathered, so that they and the container see the
      // mode the node really runs in.
      cfg.Node.Mode = std::string(config::kModeFull);
    }
  }

  if (common::Debug) {
    logger->Info("Forcing debugging node");
    cfg.Logging.Level = "DEBUG";
    // Applied to the base logger before the node's logger is derived from it below.
    logger->SetConsoleOutput(logging::DefaultConsoleOutput(), logging::LogLevel::kDebug);
  }

  // These fields go on every line of the derived logger. A validator is identified by its wallet
  // and operator; in another mode the operator is added only if it is configured.
  std::vector<logging::Value> fields = {"mode", cfg.Node.Mode, "network", cfg.Node.Network};
  if (cfg.Node.Mode == config::kModeValidator) {
    fields.insert(fields.end(), {"node", cfg.Node.ValidatorWalletAddress, "operator", cfg.Node.OperatorAddress});
  } else if (!cfg.Node.OperatorAddress.empty()) {
    fields.insert(fields.end(), {"operator", cfg.Node.OperatorAddress});
  }
  if (!cfg.Node.ID.empty()) fields.insert(fields.end(), {"nodeID", cfg.Node.ID});
  logging::LoggerPtr nodeLogger = logger->WithFields(fields);
  // The marshalers are attached before the container receives the logger, so the components built
  // from it print identifiers the same way.
  nodeLogger = WithNodeKeyMarshalers(nodeLogger);

  auto app = di::NewAppDependencies(nodeLogger, manager);
  auto deps = app->Dependencies(ctx);
  if (!deps) {
    // What was built before the failure stops its tasks before the run returns.
    app->StopTasks();
    return rt::Wrap("dependencies", deps.error());
  }
  // Stored before Build, so the objects stay alive during a failed build and its cleanup until Run
  // releases them.
  ProcessDependencies() = *deps;
  if (auto err = (*deps)->Build(ctx)) {
    // Tasks are stopped first, then the lifecycle is closed. An error from closing is only logged,
    // so the build error stays the one that is returned.
    app->StopTasks();
    if (auto closeErr = (*deps)->AppLifecycle->Close()) logger->Error("closing lifecycle", "error", closeErr);
    return rt::Wrap("dependencies build", err);
  }
  return deps;
}

}  // namespace

// Copies what start needs out of the container. The bundle also keeps a reference to deps, so deps
// must outlive it; in Run the process-wide slot takes care of that.
Bundle NewBundle(di::Dependencies& deps) {
  const config::Config& cfg = *deps.ConfigManager->GetConfig();
  Bundle b;
  b.Logger = deps.Logger;
  b.AppLifecycle = deps.AppLifecycle;
  b.Tester = std::make_shared<zelkorTester>(deps.ZelkorTester);
  b.Server = deps.Server;
  // Each worker captures its own copy of the service pointer and starts nothing until it is
  // called.
  b.SubscriptionWorkers = {
      [chain = deps.ZkSync] { return chain->StartWorker(); },
      [consensus = deps.Consensus] { return consensus->ListenToContractEvents(); },
      [router = deps.EventRouter] { return router->Start(); },
  };
  b.DisableSubscription = cfg.Node.Dev.DisableSubscription;
  b.RPCHost = cfg.Node.RPC.Host;
  b.OpsPort = cfg.Node.Ops.Port;
  b.RPCPort = cfg.Node.RPC.Port;
  b.AdminHost = cfg.Node.Admin.Host;
  b.AdminPort = cfg.Node.Admin.Port;
  b.WSListener = deps.WantsWSListener();
  // The WebSocket settings are optional and are dereferenced only when the listener is wanted, so
  // WantsWSListener may return true only if they are present.
  if (b.WSListener) {
    auto ws = cfg.Node.RPC.WebSocket->Normalised();
    b.WSHost = ws.Host;
    b.WSPort = ws.Port;
  }
  b.CancelBuildContext = [&deps] { deps.CancelBuildContext(); };
  b.TaskOwners = deps.TaskOwners();
  return b;
}

namespace {

// Connections, store files, chain sockets and the contract runs' host-call sockets all take
// descriptors: the soft limit is raised to the hard one at start.
void RaiseOpenFileLimit(logging::Logger& logger) {
  // Problems here are logged as warnings and the node goes on with the limit it has. With a soft
  // limit of 1024 and a hard one of 524288, the soft limit becomes 524288.
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    logger.Warn("cannot read the open-file limit", "error", std::string(std::strerror(errno)));
    return;
  }
  const auto before = static_cast<int64_t>(lim.rlim_cur);
  // An unlimited hard limit is not a soft limit Linux takes; its own ceiling is 2^20 by default.
  const rlim_t target = lim.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : lim.rlim_max;
  // The limit is only ever raised: a soft limit already at or above the target, including an
  // unlimited one, stays as it is.
  if (lim.rlim_cur < target) {
    struct rlimit raised = lim;
    // The hard limit is left alone. Raising the soft limit as far as the hard one needs no
    // privilege.
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      logger.Warn("cannot raise the open-file limit", "soft", before, "hard", static_cast<int64_t>(target), "error",
                  std::string(std::strerror(errno)));
      return;
    }
    lim = raised;
  }
  logger.Info("open-file limit", "soft", static_cast<int64_t>(lim.rlim_cur), "was", before);
}

rt::Error Run(cli::Command& cmd, const cli::Args& args, common::Reader& reader, const logging::LoggerPtr& logger) {
  if (auto err = common::PersistentPreRunE(cmd, args, reader)) return err;
  logger->Info("Starting application", "version", buildinfo::Version, "commit", buildinfo::Commit, "date",
               buildinfo::Date, "pid", static_cast<int64_t>(::getpid()));
  RaiseOpenFileLimit(*logger);

  // The context for preparation and the run derives from the command's, and is cancelled below
  // once the guarded part has returned, whether with a result or after a panic.
  auto [ctx, cancel] = rt::WithCancel(cmd.Context());
  // A panic ends the run with status 1: the panic is the run's error.
  rt::Error result = RecoverPanic(*logger, [&]() -> rt::Error {
    auto prepared = Prepare(ctx, logger);
    if (!prepared) {
      // One line per refused setting, or one for the failure; the process entry adds none.
      if (auto lines = config::RefusalLines(prepared.error()); !lines.empty()) {
        for (const auto& line : lines) logger->Error("Failed to start application", "error", "load config: " + line);
      } else {
        logger->Error("Failed to start application", "error", prepared.error());
      }
      // Marks the error as already logged; returned plain, it would be logged again by the process
      // entry.
      return common::Reported(prepared.error());
    }
    // The bundle lives inside this lambda, so it is gone before the dependencies it refers to are
    // released below.
    Bundle bundle = NewBundle(**prepared);
    rt::Error err = start(ctx, bundle);
    // A listener that could not serve (a port taken) has said so in its own line.
    if (rt::As<server::ServerStopped>(err)) return common::Reported(err);
    return err;
  });
  logger->Info("Application terminated");
  cancel();
  // Everything it built has stopped by now; it is released here, while logging and the
  // libraries it uses still stand, rather than among the process's static objects at exit.
  ProcessDependencies().reset();
  return result;
}

}  // namespace

// Each call returns a logger that has to be assigned back, or its marshaler would be lost. Both
// spellings of the identifier keys are registered because log calls may use either.
logging::LoggerPtr WithNodeKeyMarshalers(logging::LoggerPtr logger) {
  for (const char* key : {"txId", "txID", "seed"}) {
    logger = logger->WithKeyMarshaler(key, [](const logging::Value& v) { return HexOfBytes(v, 32); });
  }
  for (const char* key : {"txIDs", "txIds"}) {
    logger = logger->WithKeyMarshaler(key, HexOfIDList);
  }
  // The proof is not held to 32 bytes, so the size is passed as 0 and any length prints as hex.
  return logger->WithKeyMarshaler("vrfProof", [](const logging::Value& v) { return HexOfBytes(v, 0); });
}

// The upgrade flag writes straight into common::Upgrade, which Prepare reads once the arguments
// have been parsed. A flag that cannot be registered fails the construction of the command.
rt::Result<std::shared_ptr<cli::Command>> RunCommand(logging::LoggerPtr logger) {
  auto cmd = cli::Command::New("run", "Run the node");
  cmd->ArgsCheck = common::ExactArgs(0);
  cmd->SetHelpFunc(common::CustomHelpFunc);
  if (auto err = common::SetConfigFlag(*cmd)) return rt::Wrap("set common flags", err);
  if (auto err = common::SetPasswordFlag(*cmd)) return rt::Wrap("set password flags", err);
  cmd->PersistentFlags().Bool("upgrade", 0, false, std::string(kUpgradeUsage), &common::Upgrade);
  if (auto err = common::SetDebugFlag(*cmd)) return rt::Wrap("set debug flags", err);
  // Shared so that the handler can keep the reader alive after this function has returned.
  auto reader = std::make_shared<common::Reader>();
  cmd->RunE = [reader, logger](cli::Command& self, const cli::Args& args) { return Run(self, args, *reader, logger); };
  return cmd;
}

}  // namespace tw::command::node
