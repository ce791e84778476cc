/*
 * Starts a set of validator nodes inside the test process, against one anvil chain and its
 * deployed contracts, and stops them again. Start builds the parts in the order they depend on
 * each other: chain, contracts, chain clock, then for each operated wallet a key store, a manager
 * and a configuration file, and last the nodes. StartValidator hands a node to a worker thread
 * that loads that file, builds the container and stays in the run sequence; StopValidator cancels
 * the worker and waits for it. The worker and the test's thread share the container, running flag
 * and last error in Validator::Run, under its mutex.
 */
#include "test/validatornet/network.hpp"

#include <unistd.h>

#include <boost/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/node/command/node/run.hpp"
#include "internal/node/command/node/start.hpp"
#include "internal/node/config/manager.hpp"
#include "internal/node/di/container.hpp"
#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/platform/eth/crypto.hpp"
#include "internal/platform/eth/keystore.hpp"
#include "internal/platform/threads/threads.hpp"
#include "test/jsonrpc/jsonrpc_client.hpp"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The keys of anvil's accounts 1 to 6 (its default mnemonic): the operators the stand-ins'
// deployment gives the validator wallets, in order.
constexpr std::array<std::string_view, 6> kOperatorKeys = {
    "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d",
    "5de4111afa1a4b94908f83103eb1f1706367c2e68ca870fc3fb9a804cdab365a",
    "7c852118294e51e653712a81e05800f419141751be58f605c371e15141b007a6",
    "47e179ec197488593b187f80a00eb0da91f1b9d0b13f8733639f19c30a34926a",
    "8b3a350cf5c34c9194ca85829a2df0ec3153be0318b5e2d3348e872092edffba",
    "92db14e403b83dfe3df233f83dfa3a0d7096f21ca9b0d6d6b8d88b2b4ec1564e",
};

// ImportOperator encrypts the key with this password and StartValidator gives the same one to the
// node's configuration manager. The two must match, or the node could not unlock its operator key.
constexpr std::string_view kOperatorPassword = "validatornet";

// A loopback port reserved for this process.
rt::Result<int> FreePort() {
  // The port is what follows the last colon, so a URL ending in ":8123" gives 8123. Searching from
  // the right skips the colon after the scheme.
  const std::string url = ZelkorStandin::FreeLoopbackURL();
  const auto colon = url.rfind(':');
  if (colon == std::string::npos) return rt::Errorf("no port in {}", url);
  return std::stoi(url.substr(colon + 1));
}

// Puts one operator key into a validator's key store, creating the account only if the expected
// address is not there yet. The address derived from the key is compared with the deployment's
// operator, so a key list out of step with the deployment fails here and not later, when the node
// acts for a wallet it does not operate.
rt::Error ImportOperator(const std::string& keystoreDir, std::string_view keyHex, const eth::Address& expected) {
  auto ks = eth::KeyStore::Open(keystoreDir, eth::kLightScrypt);
  if (!ks) return rt::Wrap("open key store", ks.error());
  auto key = eth::PrivateKey::FromHex(keyHex);
  if (!key) return rt::Wrap("operator key", key.error());
  if ((*ks)->HasAddress(expected)) return {};
  auto imported = (*ks)->ImportECDSA(*key, std::string(kOperatorPassword));
  if (!imported) return rt::Wrap("import operator key", imported.error());
  if (imported->address != expected) {
    return rt::Errorf("anvil's key gives {}, the deployment's operator is {}", imported->address.Hex(), expected.Hex());
  }
  return {};
}

// A construction that answers "not built yet" gives an empty part instead.
template <class R, class... A>
std::function<rt::Result<R>(A...)> EmptyWhenNotBuilt(std::function<rt::Result<R>(A...)> build) {
  // The original factory is captured by value, so a caller can assign the wrapper back to the very
  // field it was read from without the wrapper calling itself.
  return [build](A... args) -> rt::Result<R> {
    auto built = build(std::forward<A>(args)...);
    // Only ErrNotBuilt becomes a default-constructed R, for example a null pointer when R is a
    // smart pointer. Any other error still stops the container's build.
    if (!built && rt::Is(built.error(), di::ErrNotBuilt)) return R{};
    return built;
  };
}

// The parts a validator does not need and whose code has not landed (the query and debug
// services and handlers, the ops routes, the admin API) as empty ones, so the container
// builds the rest; a part whose real construction exists is kept as it is.
void WithoutPartsNotBuilt(di::AllFactories& f) {
  // Each line reads the present factory, wraps it and stores it back, so this has to run on
  // factories that are already filled in, and before a test swaps in its own.
  f.Services.Tarnwell = EmptyWhenNotBuilt(f.Services.Tarnwell);
  f.Services.Debug = EmptyWhenNotBuilt(f.Services.Debug);
  // The RPC groups that would reach these handlers are off in the network's configuration.
  f.API.QueryHandler = EmptyWhenNotBuilt(f.API.QueryHandler);
  f.API.DebugHandler = EmptyWhenNotBuilt(f.API.DebugHandler);
  f.API.OpsHandlers = EmptyWhenNotBuilt(f.API.OpsHandlers);
  // The original is kept in a local copy because the field is about to be overwritten; the new
  // function calls that copy. An OpsHandlers factory that gave an empty set leads to the early
  // return, while a single handler present is enough to call the original.
  auto opsRoutes = f.API.OpsRoutes;
  f.API.OpsRoutes = [opsRoutes](server::EchoServer& server, const builders::OpsHandlerSet& h, http::Middleware guard) -> rt::Error {
    if (!h.Health && !h.Metrics && !h.Balance && !h.Snapshot) return {};  // no handlers: no routes
    return opsRoutes(server, h, std::move(guard));
  };
  auto adminAPI = f.API.Admin;
  f.API.Admin = [adminAPI](const builders::admin::Dependencies& d) -> rt::Error {
    // This step returns a plain error and no part, so "not built" simply turns into success here.
    auto err = adminAPI(d);
    return rt::Is(err, di::ErrNotBuilt) ? rt::Error() : err;
  };
}

}  // namespace

// One run of a validator: the node's run sequence as a worker of its own group.
struct Validator::Run {
  // The cancel function and the group are touched by StartValidator and StopValidator without the
  // mutex, so those two must not be called at the same time for one validator. The mutex guards
  // the three fields below it, which the worker or other readers also use.
  rt::CancelCauseFunc cancel;
  std::optional<threads::Group> group;
  mutable std::mutex mu;
  std::shared_ptr<di::AppDependencies> app;
  // Set when a start is accepted and cleared by StopValidator, not by the worker. A run that ended
  // by itself therefore still counts as running, which is how AwaitEach gets to see its error.
  bool running = false;
  rt::Error lastError;
};

// One empty logger is there from the beginning, so Log() has a last element to return even before
// the first start.
Validator::Validator(int index, StandinValidator chain, std::string folder, std::unique_ptr<ZelkorStandin> manager)
    : index_(index),
      chain_(std::move(chain)),
      folder_(std::move(folder)),
      manager_(std::move(manager)),
      logs_{std::make_shared<testsupport::CaptureLogger>()},
      run_(std::make_unique<Run>()) {}

// Defined here because Run is an incomplete type in the header, and the unique_ptr needs the full
// type to delete it.
Validator::~Validator() = default;

// The caller gets a shared pointer of its own, so the container stays alive while it is held, even
// if the run ends meanwhile. It is null before the first start and after a run has finished.
std::shared_ptr<di::AppDependencies> Validator::Container() const {
  std::lock_guard lock(run_->mu);
  return run_->app;
}

bool Validator::Running() const {
  std::lock_guard lock(run_->mu);
  return run_->running;
}

rt::Error Validator::LastError() const {
  std::lock_guard lock(run_->mu);
  return run_->lastError;
}

bool ValidatorNet::Available() {
  return Anvil::Available() && StandinsAvailable() && ZelkorStandin::Available();
}

rt::Result<std::unique_ptr<ValidatorNet>> ValidatorNet::Start(ValidatorNetSettings settings) {
  if (!Available()) return rt::New("anvil, node with the npm test peers or python3 is missing");
  if (settings.validators < 1 || settings.validators > static_cast<int>(kOperatorKeys.size())) {
    return rt::Errorf("a validator network has 1 to {} validators", kOperatorKeys.size());
  }
  // The network object exists before anything is started, so each early return below destroys it
  // and its destructor takes down whatever was already running.
  std::unique_ptr<ValidatorNet> net(new ValidatorNet(std::move(settings)));
  // The argument has been moved from, so the settings are read from the network's own copy from
  // here on.
  const auto& s = net->settings_;

  auto anvil = Anvil::Start({.extraArgs = s.anvilArgs});
  if (!anvil) return rt::Wrap("start anvil", anvil.error());
  net->anvil_ = std::move(*anvil);
  auto deployment = DeployStandins(net->anvil_->Url(), {.validators = s.validators, .ghosts = s.ghosts});
  if (!deployment) return rt::Wrap("deploy the stand-ins", deployment.error());
  net->deployment_ = std::move(*deployment);
  net->control_ = std::make_unique<StandinControl>(net->anvil_->Url(), net->deployment_);
  if (auto err = net->control_->SetTimeouts(s.timeouts)) return rt::Wrap("set the step time-outs", err);
  if (s.beforeValidators) {
    if (auto err = s.beforeValidators(*net->control_)) return rt::Wrap("prepare the deployment", err);
  }

  if (s.chainLeadSeconds > 0) {
    JsonRpcClient rpc(net->anvil_->Url());
    auto lead = rpc.Call("evm_increaseTime", boost::json::array{s.chainLeadSeconds});
    if (!lead) return rt::Wrap("move the chain's clock ahead", lead.error());
  }
  if (s.blockTimeSeconds > 0) {
    JsonRpcClient rpc(net->anvil_->Url());
    auto mining = rpc.Call("evm_setIntervalMining", boost::json::array{s.blockTimeSeconds});
    if (!mining) return rt::Wrap("mine at an interval", mining.error());
  }

  // mkdtemp replaces the six X characters in the string's own buffer, so the string must be
  // writable. root_ is set only once the folder exists; until then it is empty and the destructor
  // removes nothing.
  std::string root = (fs::temp_directory_path() / "tw-validatornet-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) return rt::New("make the network's folder");
  net->root_ = root;

  // Counts operated wallets only, so it can differ from the position in the deployment. With
  // wallet, ghost, wallet, the third entry becomes validator 1 and takes the key at index 1.
  int operated = 0;
  for (const auto& chain : net->deployment_.validators) {
    if (chain.ghost) continue;
    const int i = operated++;
    const std::string folder = (fs::path(root) / ("validator-" + std::to_string(i))).string();
    fs::create_directories(folder);
    if (auto err = ImportOperator(folder + "/keystore", kOperatorKeys.at(i), chain.operatorAddress)) {
      return rt::Wrap(fmt::format("validator {}", i), err);
    }
    // The manager has to be up before WriteConfig, which writes its URL into the validator's file.
    auto manager = ZelkorStandin::Start();
    if (!manager) return rt::Wrap(fmt::format("validator {}: start the Zelkor manager", i), manager.error());
    net->validators_.emplace_back(new Validator(i, chain, folder, std::move(*manager)));
    if (auto err = net->WriteConfig(*net->validators_.back())) return rt::Wrap(fmt::format("validator {}", i), err);
  }
  if (s.startValidators) {
    for (size_t i = 0; i < net->validators_.size(); ++i) {
      // This returns once the worker is launched, so the nodes come up side by side. A node that
      // fails while starting does not make Start fail; its error shows in LastError.
      if (auto err = net->StartValidator(i)) return err;
    }
  }
  return net;
}

ValidatorNet::~ValidatorNet() {
  // The index is unsigned, so it is tested before it is lowered: three validators give 2, 1, 0,
  // and none gives no pass at all. Nodes end before the managers and the chain they talk to.
  for (size_t i = validators_.size(); i-- > 0;) StopValidator(i);
  for (auto& v : validators_) v->manager_->Stop();
  if (anvil_) anvil_->Stop();
  validators_.clear();
  if (!root_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root_, ec);
  }
}

rt::Error ValidatorNet::WriteConfig(const Validator& v) const {
  // The ports are chosen once, when the network is made, and stay in the file, so a restarted
  // validator listens on the same ones.
  auto rpc = FreePort(), ops = FreePort(), admin = FreePort();
  if (!rpc || !ops || !admin) return rt::New("no free port");
  v.rpcPort_ = *rpc;
  std::ofstream out(v.folder_ + "/config.yaml");
  // The order and indentation of these pieces form the YAML tree. rpcConfig and the endpoints
  // block must directly follow the rpc port to land under node.rpc, and extraConfig comes last so
  // it can open top-level sections. chainRpcURL changes the HTTP endpoint only; the WebSocket one
  // still goes straight to anvil.
  out << "datadir: \"" << v.folder_ << "\"\n"
      << "logging:\n  level: \"" << settings_.logLevel << "\"\n  file:\n    enabled: false\n"
      << "rollup:\n  tarnwellchainrpcurl: \""
      << (settings_.chainRpcURL ? settings_.chainRpcURL(anvil_->Url()) : anvil_->Url()) << "\"\n"
      << "  tarnwellchainwebsocketurl: \"ws://127.0.0.1:" << anvil_->Port() << "\"\n"
      << "  provider: \"anvil\"\n"
      << "consensus:\n  consensusaddress: \"" << deployment_.addressManager.Hex() << "\"\n"
      << (settings_.chainSubmitBuffer.empty() ? std::string()
                                              : "  chain_submit_buffer: \"" + settings_.chainSubmitBuffer + "\"\n")
      << "node:\n  mode: \"validator\"\n  keystoredir: \"keystore\"\n  tarnwelldb: \"db\"\n"
      << "  operatorAddress: \"" << v.chain_.operatorAddress.Hex() << "\"\n"
      << "  validatorWalletAddress: \"" << v.chain_.wallet.Hex() << "\"\n"
      << "  rpc:\n    host: \"127.0.0.1\"\n    port: " << *rpc << "\n"
      << settings_.rpcConfig
      << (settings_.clientAPI ? "" : "    endpoints:\n      groups:\n        tarnwell: false\n        tarnwell_debug: false\n")
      << "  ops:\n    port: " << *ops << "\n"
      << "  admin:\n    host: \"127.0.0.1\"\n    port: " << *admin << "\n"
      << "zelkor:\n  start_manager: false\n  manager_url: \"" << v.manager_->Url() << "\"\n"
      << "metrics:\n  collectors:\n    node:\n      enabled: false\n    zelkor:\n      enabled: false\n"
      << "    webdriver:\n      enabled: false\n"
      << settings_.extraConfig;
  // Closing first flushes the buffer, so the test below also catches a write that fails at the
  // end, as well as a file that could not be opened.
  out.close();
  if (!out) return rt::New("write the configuration");
  return {};
}

rt::Error ValidatorNet::StartValidator(size_t i) {
  if (i >= validators_.size()) return rt::Errorf("no validator {}", i);
  Validator& v = *validators_[i];
  auto& run = *v.run_;
  {
    std::lock_guard lock(run.mu);
    // A run that has failed by itself is refused here too until StopValidator has collected it.
    if (run.running) return rt::Errorf("validator {} is running", i);
    run.running = true;
    run.lastError = {};
  }
  // Each run writes to a logger of its own; the first start uses the one made with the node.
  if (!v.logs_.back()->Lines().empty()) v.logs_.push_back(std::make_shared<testsupport::CaptureLogger>());
  // A last logger without lines is reused, so a run that logged nothing leaves no separate entry
  // in Runs().
  auto log = v.logs_.back();
  auto [ctx, cancel] = rt::WithCancelCause(rt::Context::Background());
  run.cancel = cancel;
  run.group.emplace(threads::NewGroupNamed(ctx, "validator-" + std::to_string(i)));
  const std::string configPath = v.folder_ + "/config.yaml";
  const int index = v.index_;
  auto adjust = settings_.adjustFactories;
  auto engineSettings = settings_.engineSettings;
  // The worker keeps a raw pointer to the Run. It stays valid because the Run lives on the heap
  // and the network's destructor waits for the worker before it drops the validators.
  Validator::Run* r = &run;
  run.group->Go([r, log, configPath, index, adjust, engineSettings](const rt::Context& runCtx) -> rt::Error {
    // Every way out of the worker goes through this, so the container is withdrawn and the error
    // recorded together under the lock.
    auto finish = [r](rt::Error err) {
      std::lock_guard lock(r->mu);
      r->app.reset();
      r->lastError = err;
      return err;
    };
    auto logger = command::node::WithNodeKeyMarshalers(log->Logger());
    auto manager = std::make_shared<config::Manager>(logger);
    auto loaded = manager->LoadConfig(runCtx, {configPath});
    if (!loaded) return finish(rt::Wrap("load config", loaded.error()));
    auto token = manager->ResolveZelkorToken();
    if (!token) return finish(rt::Wrap("resolve zelkor admin token", token.error()));
    (*loaded)->Node.Admin.ZelkorToken = *token;
    if (auto err = manager->SetOperatorPassword(std::string(kOperatorPassword))) return finish(err);

    di::AllFactories factories;
    WithoutPartsNotBuilt(factories);
    // The test's hook sees the factories already wrapped. One it installs itself is not wrapped,
    // so ErrNotBuilt from it would fail the build.
    if (adjust) adjust(index, factories);
    if (engineSettings) {
      factories.Infra.Consensus = [index, engineSettings](const rt::Context& engineCtx, logging::LoggerPtr engineLog,
                                                          const builders::ConsensusParts& parts) {
        // Runs when the container builds the engine. The hook starts from default settings, so
        // fields it leaves alone keep their defaults.
        consensus::ConsensusSettings s;
        engineSettings(index, s);
        return builders::BuildConsensusEngine(engineCtx, std::move(engineLog), parts, std::move(s));
      };
    }
    auto app = di::NewAppDependencies(logger, manager, std::move(factories));
    {
      // Published before the dependencies are built, so Container() can return a container that is
      // still being put together.
      std::lock_guard lock(r->mu);
      r->app = app;
    }
    auto deps = app->Dependencies(runCtx);
    if (!deps) {
      app->StopTasks();
      logger->Error("Failed to start application", "error", deps.error());
      return finish(rt::Wrap("dependencies", deps.error()));
    }
    if (auto err = (*deps)->Build(runCtx)) {
      app->StopTasks();
      // A failure to close is only logged, so that the build error, the cause, is the one
      // returned.
      if (auto closeErr = (*deps)->AppLifecycle->Close()) logger->Error("closing lifecycle", "error", closeErr);
      logger->Error("Failed to start application", "error", err);
      return finish(rt::Wrap("dependencies build", err));
    }
    auto bundle = command::node::NewBundle(**deps);
    auto err = command::node::start(runCtx, bundle);
    return finish(err);
  });
  return {};
}

rt::Error ValidatorNet::StopValidator(size_t i) {
  if (i >= validators_.size()) return rt::Errorf("no validator {}", i);
  auto& run = *validators_[i]->run_;
  // Without a group there is nothing to end: a validator never started, or already stopped, gives
  // no error.
  if (!run.group) return {};
  run.cancel(threads::ErrSignalShutdown);
  // The mutex is not held while waiting, because the worker needs it in finish and the two would
  // block each other.
  auto err = run.group->Wait();
  run.group.reset();
  std::lock_guard lock(run.mu);
  run.running = false;
  // The cause passed to cancel may come back as the group's error; that is a clean stop. Anything
  // else is kept and returned, including the error of a run that had failed long before this call.
  if (rt::Is(err, threads::ErrSignalShutdown)) err = {};
  run.lastError = err;
  return err;
}

rt::Error ValidatorNet::Restart(size_t i) {
  // If the old run ended with an error, that error is returned and nothing is started. The stop
  // itself is complete by then, so a separate StartValidator call can follow.
  if (auto err = StopValidator(i)) return rt::Wrap(fmt::format("stop validator {}", i), err);
  return StartValidator(i);
}

rt::Error ValidatorNet::Await(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                              std::string_view what) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // The condition is tested before the clock, so it is tried at least once even with a deadline
    // of zero. With 50 ms and a quick condition the tries fall near 0, 20, 40 and 60 ms, and the
    // last one reports the time-out.
    if (condition()) return {};
    if (std::chrono::steady_clock::now() >= until) return rt::Errorf("{}: not within {} ms", what, deadline.count());
    std::this_thread::sleep_for(20ms);  // a poll of the condition
  }
}

rt::Error ValidatorNet::AwaitEach(std::string_view message, std::chrono::milliseconds deadline) const {
  rt::Error failed;
  auto err = Await(
      [&] {
        bool all = true;
        for (const auto& v : validators_) {
          // Stopped validators are passed over, so with none running the wait succeeds at once.
          if (!v->Running()) continue;
          if (auto e = v->LastError()) {
            failed = rt::Wrap(fmt::format("validator {}", v->Index()), e);
            // Returning true only ends the wait early; the error kept in failed tells this apart
            // from success. It is checked before the message, so a run that logged it and then
            // failed counts as failed.
            return true;
          }
          // The loop goes on after a missing message, so a failed run further down the list is
          // still noticed in the same pass.
          if (v->Log().Count(message) == 0) all = false;
        }
        return all;
      },
      deadline, fmt::format("every validator logs \"{}\"", message));
  return failed ? failed : err;
}

}  // namespace tw::testing
