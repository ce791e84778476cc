/*
 * Builds the node's infrastructure components on demand. Each getter runs its construction inside
 * its own di::Once slot, calls the getters of what it needs first, and adds its own phrase to an
 * error on the way up. The wallet, for example, asks for the chain ID, which asks for the chain
 * client, which asks for metrics and the broker. The actual constructors sit behind the factory
 * table, and the getters share the logger, the configuration and the container's own context.
 */
#include "internal/node/di/builders/infrastructure/infrastructure.hpp"

#include <tuple>

#include "internal/node/di/builders/infrastructure/metrics_adapter.hpp"
#include "internal/node/infrastructure/rollup/rollup.hpp"
#include "internal/node/infrastructure/zksync/transport.hpp"

namespace tw::builders {
namespace {

inline const rt::Sentinel ErrKeystoreDir{"keystore directory is not configured"};

}  // namespace

Factories DefaultFactories() {
  Factories f;
  f.Metrics = [](logging::LoggerPtr logger, const config::Config& cfg) {
    auto registry = metrics::NewRegistry();
    // Both collectors get the same constant labels, so their series can be told apart by node and
    // network.
    metrics::Labels constant{{"node", cfg.Node.ValidatorWalletAddress}, {"network", cfg.Node.Network}};
    // A fresh registry holds neither name yet, so neither registration can be refused.
    registry->Register(metrics::NewRuntimeCollector(), constant);
    registry->Register(metrics::NewProcessCollector(), constant);
    return metrics::NewPrometheusService(logging::NewLoggerToCtxLogger(logger), registry,
                                         cfg.Node.ValidatorWalletAddress, cfg.Node.Network);
  };
  f.Broker = [](const rt::Context& ctx, logging::LoggerPtr logger) { return pubsub::NewBroker(ctx, logger); };
  f.ZkSync = [](const rt::Context& ctx, logging::LoggerPtr logger, const config::Config& cfg,
                std::shared_ptr<metrics::Metrics> m,
                std::shared_ptr<pubsub::PubSub> broker) -> rt::Result<std::shared_ptr<zksync::ZkSync>> {
    // Metrics are optional throughout this factory: without a service, the transport and the chain
    // client get a null adapter.
    auto transport = zksync::NewTransport(logger, m ? NewMetricsAdapter(m) : nullptr, cfg.Rollup.Provider);
    auto connector = rollup::NewRollup(logger, rollup::RollupConfig{
                                                   .TarnwellChainRpcURL = cfg.Rollup.TarnwellChainRpcURL,
                                                   .TarnwellChainWebSocketURL = cfg.Rollup.TarnwellChainWebSocketURL,
                                                   .Provider = "",
                                                   .mux = {},
                                                   .wss = {},
                                               });
    logger->Debug("rollup built");
    auto conn = connector->Connect(ctx, {rollup::WithTransport(transport)});
    if (!conn) return conn.error();
    // The WebSocket client exists only after Connect, and a connection may have none, so its
    // metrics are attached here and under both conditions.
    if (m && (*conn)->WSSClient()) (*conn)->WSSClient()->SetMetrics(NewMetricsAdapter(m));
    return zksync::NewZkSync(logger, *conn, std::move(broker), m ? NewMetricsAdapter(m) : nullptr,
                             cfg.Rollup.Provider);
  };
  f.ChainID = [](const rt::Context& ctx, zksync::ZkSync& chain) { return chain.NetworkID(ctx); };
  f.KeyStore = [](const std::string& dir) {
    // One scrypt derivation at this cost needs 128 * n * r bytes, here 128 * 262144 * 8 =
    // 268435456, or 256 MiB.
    return eth::KeyStore::Open(dir, eth::ScryptParams{.n = 262144, .r = 8, .p = 1});
  };
  f.Wallet = [](logging::LoggerPtr logger, std::shared_ptr<eth::KeyStore> ks, eth::BigInt chainID) {
    return wallet::Wallet::NewWallet(std::move(logger), std::move(ks), chainID);
  };
  f.DB = [](logging::LoggerPtr logger, const std::string& dir,
             int64_t cacheBytes) -> rt::Result<std::shared_ptr<db::DBProvider>> {
    // The raw store is opened first and then wrapped. An error from opening is passed on bare,
    // since the DB getter adds the "build db" phrase.
    auto store = db::OpenStore(logger, dir, cacheBytes);
    if (!store) return store.error();
    return db::NewDB(logger, *store, db::TrieStorage);
  };
  f.NodeMetricsCollector = BuildNodeMetricsCollector;
  f.ZelkorMetricsCollector = BuildZelkorMetricsCollector;
  f.WebDriverMetricsCollector = BuildWebDriverMetricsCollector;
  f.HealthChecker = BuildHealthChecker;
  f.Docker = BuildDocker;
  // Fills the remaining entries, such as the transaction manager and the consensus engine. Left
  // out, they would be empty std::functions, which throw when called.
  AddDefaultNodeFactories(f);
  return f;
}

InfrastructureDependencies::InfrastructureDependencies(logging::LoggerPtr logger,
                                                       std::shared_ptr<config::Manager> configManager,
                                                       Factories factories)
    : logger_(std::move(logger)), configManager_(std::move(configManager)), factories_(std::move(factories)) {
  // The context comes from Background, so the end of a request cannot cancel the container's own
  // tasks; only CancelBuildContext does.
  std::tie(buildCtx_, cancelBuild_) = rt::WithCancel(rt::Context::Background());
}

rt::Result<std::shared_ptr<metrics::Prometheus>> InfrastructureDependencies::Metrics(const rt::Context&) {
  return builder_.metrics.Do([&]() -> rt::Result<std::shared_ptr<metrics::Prometheus>> {
    auto m = factories_.Metrics(logger_, Cfg());
    logger_->Debug("metrics service built");
    return m;
  });
}

// The factory returns a plain pointer and the lambda has no error path, so the Result is there
// only to fit the slot and can be dereferenced unchecked.
std::shared_ptr<pubsub::Broker> InfrastructureDependencies::Broker(const rt::Context&) {
  // The broker's shutdown watch follows the container's own context, not the request's.
  return *builder_.broker.Do([&]() -> rt::Result<std::shared_ptr<pubsub::Broker>> {
    auto b = factories_.Broker(buildCtx_, logger_);
    logger_->Debug("broker built");
    return b;
  });
}

rt::Result<std::shared_ptr<zksync::ZkSync>> InfrastructureDependencies::ZkSync(const rt::Context& ctx) {
  return builder_.zkSync.Do([&]() -> rt::Result<std::shared_ptr<zksync::ZkSync>> {
    std::shared_ptr<metrics::Metrics> m;
    // A metrics failure is not passed on: m stays null and the chain client is built without
    // metrics.
    if (auto got = Metrics(ctx)) m = *got;
    auto broker = Broker(ctx);
    // The connection is made on the context of whoever asks first; later callers share the outcome
    // whatever their own context is.
    auto chain = factories_.ZkSync(ctx, logger_, Cfg(), m, broker);
    if (!chain) return rt::Wrap("build zkSync", chain.error());
    logger_->Debug("zkSync built");
    // Its connection's tasks (the WebSocket health loop, the subscriptions' tasks) are
    // closed and joined once the run's workers have returned.
    if (*chain) {
      // The lambda holds its own shared pointer, so the client outlives the wait for its tasks.
      // Close comes first because Wait joins tasks that would otherwise keep running. Owners are
      // called in reverse order, so those registered after this one finish before the connection
      // is closed.
      AddTaskOwner([c = *chain] {
        c->Close();
        c->Wait();
      });
    }
    return chain;
  });
}

rt::Result<eth::BigInt> InfrastructureDependencies::GetChainID(const rt::Context& ctx) {
  return builder_.chainID.Do([&]() -> rt::Result<eth::BigInt> {
    auto chain = ZkSync(ctx);
    // The same phrase covers both failures, so the wrapped cause is what tells a client that could
    // not be built from a chain that did not answer.
    if (!chain) return rt::Wrap("get chain ID", chain.error());
    auto id = factories_.ChainID(ctx, **chain);
    if (!id) return rt::Wrap("get chain ID", id.error());
    return id;
  });
}

rt::Result<std::shared_ptr<eth::KeyStore>> InfrastructureDependencies::KeyStore(const rt::Context&) {
  return builder_.keyStore.Do([&]() -> rt::Result<std::shared_ptr<eth::KeyStore>> {
    auto dir = Cfg().KeyStoreDir();
    // An empty directory is refused here, before the factory is called, so no key store is opened
    // on an empty path.
    if (dir.empty()) return rt::Wrap("build keystore", ErrKeystoreDir);
    auto ks = factories_.KeyStore(dir);
    if (!ks) return rt::Wrap("build keystore", ks.error());
    logger_->Debug("keystore built");
    return ks;
  });
}

rt::Result<std::shared_ptr<wallet::Wallet>> InfrastructureDependencies::Wallet(const rt::Context& ctx) {
  return builder_.wallet.Do([&]() -> rt::Result<std::shared_ptr<wallet::Wallet>> {
    // The wallet is made for one chain ID, so it cannot be built while the chain client fails,
    // even with the keys at hand. The chain is asked before the key store is opened, so its error
    // is the one reported when both would fail.
    auto id = GetChainID(ctx);
    if (!id) return rt::Wrap("build wallet", id.error());
    auto ks = KeyStore(ctx);
    if (!ks) return rt::Wrap("build wallet", ks.error());
    auto w = factories_.Wallet(logger_, *ks, *id);
    if (!w) return rt::Wrap("build wallet", w.error());
    // In full mode the configured operator is not even looked up. In other modes an empty address
    // skips the setup without a log line.
    if (Cfg().Node.Mode == config::kModeFull) {
      logger_->Info("full node mode detected, skipping validator setup");
    } else if (auto op = configManager_->GetOperator(); !op.Address.empty()) {
      // Failing to set the operator only warns. The wallet is still returned, without that
      // operator having been set.
      if (auto err = (*w)->SetOperator({.address = op.Address, .password = op.Password})) {
        // A key file that is there but cannot be read is no account "not imported yet": the
        // operator is told which file and why.
        if (const auto* bad = rt::As<eth::UnreadableKeyFileError>(err)) {
          logger_->Warn("Failed to set validator, its key file cannot be read", "address", op.Address, "file",
                        bad->File().path, "cause", bad->File().cause);
        } else {
          logger_->Warn("Failed to set validator, account may not be imported yet", "address", op.Address, "error",
                        err);
        }
      }
    }
    logger_->Debug("wallet built");
    return w;
  });
}

rt::Result<std::shared_ptr<db::DBProvider>> InfrastructureDependencies::DB(const rt::Context&) {
  return builder_.db.Do([&]() -> rt::Result<std::shared_ptr<db::DBProvider>> {
    auto store = factories_.DB(logger_, Cfg().TarnwellDB(), Cfg().Node.StoreCacheBytes);
    if (!store) return rt::Wrap("build db", store.error());
    logger_->Debug("db built");
    return store;
  });
}

// Goes through the slot so that a second call does not add the same collectors again. Only a
// missing metrics service makes it fail.
rt::Error InfrastructureDependencies::RegisterMetricsCollectors(const rt::Context& ctx) {
  auto done = builder_.collectors.Do([&]() -> rt::Result<bool> {
    auto m = Metrics(ctx);
    if (!m) return rt::Wrap("get metrics service", m.error());
    const auto& c = Cfg().Metrics.Collectors;
    struct Entry {
      const char* name;
      bool enabled;
      // A reference into factories_, which outlives the loop, so the std::function is not copied.
      const Factories::CollectorFactory& build;
    };
    int64_t count = 0;
    for (const Entry& e : {Entry{"node", c.Node.Enabled, factories_.NodeMetricsCollector},
                           Entry{"zelkor", c.Zelkor.Enabled, factories_.ZelkorMetricsCollector},
                           Entry{"webdriver", c.WebDriver.Enabled, factories_.WebDriverMetricsCollector}}) {
      if (!e.enabled) continue;
      // The factory gets the whole container, so building a collector can in turn build the
      // components it reads from.
      auto collector = e.build(ctx, *this);
      if (!collector) {
        logger_->Warn(fmt::format("failed to create {} metrics collector", e.name), "error", collector.error());
        continue;
      }
      (*m)->AddCollector(ctx, e.name, *collector);
      logger_->Debug(fmt::format("registered {} metrics collector", e.name));
      // Counts the collectors that were added, not those enabled: with node and zelkor enabled and
      // zelkor failing to build, the log says 1.
      ++count;
    }
    if (count > 0) {
      logger_->Debug("metrics collectors registered", "count", count);
    } else {
      logger_->Info("no metrics collectors enabled");
    }
    // The slot needs a value to hold, and true carries no meaning of its own; the caller looks
    // only at whether there was an error.
    return true;
  });
  return done ? rt::Error{} : done.error();
}

}  // namespace tw::builders
