/*
 * Builds the metrics collectors, the health checker and the container client from what the
 * dependency container can supply. A build function asks for its prerequisites one after another,
 * either from the container or through Source from ObservabilitySources, and returns at the first
 * failure. Small adapters turn the transaction manager and the Zelkor types into the reader
 * interfaces that the collectors expect. The collector builders put their own "build ..." phrase
 * before an error; for the health checker and the container client the InfrastructureDependencies
 * methods at the end do so.
 */
#include "internal/node/di/builders/infrastructure/observability.hpp"

#include "internal/node/di/builders/infrastructure/infrastructure.hpp"
#include "internal/node/infrastructure/metrics/collectors/node/node.hpp"
#include "internal/node/infrastructure/metrics/collectors/webdriver/webdriver.hpp"
#include "internal/node/infrastructure/metrics/collectors/zelkor/zelkor.hpp"
#include "internal/node/infrastructure/transact/manager.hpp"
#include "internal/node/infrastructure/zelkorglue/manager_client.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor.hpp"
#include "internal/utils/duration.hpp"
#include "internal/utils/paths.hpp"

namespace tw::builders {
namespace {

inline const rt::Sentinel ErrNoGetStatus{"manager does not implement GetStatus"};

// Fetches one value from a source and names it in the error. With "process tracker" as what, an
// unset source gives "get process tracker: not built yet". A source that succeeds with a null
// pointer counts as success here, so a caller that cares must test the value.
template <class T>
rt::Result<T> Source(const ObservabilitySources::Get<T>& get, const rt::Context& ctx, std::string_view what) {
  if (!get) return rt::Wrap(fmt::format("get {}", what), di::ErrNotBuilt);
  auto got = get(ctx);
  if (!got) return rt::Wrap(fmt::format("get {}", what), got.error());
  return got;
}

// The transaction manager as the nonce collector reads it.
class nonceState final : public collectors::node::NonceStateReader {
 public:
  explicit nonceState(std::shared_ptr<transact::Manager> m) : m_(std::move(m)) {}
  int64_t ActivePendingCount() const override { return static_cast<int64_t>(m_->ActivePendingCount()); }
  int64_t DroppedNonceCount() const override { return static_cast<int64_t>(m_->DroppedNonceCount()); }
  int64_t NonceGapSize() const override { return static_cast<int64_t>(m_->NonceGapSize()); }
  uint64_t ReservedNonce() const override { return m_->ReservedNonce(); }
  int64_t StuckNonceCount() const override { return static_cast<int64_t>(m_->StuckNonceCount()); }

 private:
  std::shared_ptr<transact::Manager> m_;
};

// The Zelkor manager's status call as the status collector reads it.
class managerStatus final : public collectors::zelkor::StatusClient {
 public:
  explicit managerStatus(std::shared_ptr<zelkorglue::Manager> m) : m_(std::move(m)) {}
  // An error is passed on unchanged. On success the status shrinks to two numbers: the current
  // permits and the length of the execution list.
  rt::Result<collectors::zelkor::ManagerStatus> GetStatus(const rt::Context& ctx) override {
    auto s = m_->GetStatus(ctx);
    if (!s) return s.error();
    return collectors::zelkor::ManagerStatus{.CurrentPermits = s->Permits.Current,
                                             .Executions = static_cast<int64_t>(s->Executions.size())};
  }

 private:
  std::shared_ptr<zelkorglue::Manager> m_;
};

// Copies the run figures field by field, so the collector's types stay independent of the facade's
// types.
class runFigures final : public collectors::zelkor::MetricsProvider {
 public:
  explicit runFigures(std::shared_ptr<zelkorglue::Zelkor> z) : z_(std::move(z)) {}
  collectors::zelkor::MetricsUpdate GetMetricsData() override {
    auto u = z_->GetMetricsData();
    return {.MaxConcurrent = u.MaxConcurrent, .TotalExecutions = u.TotalExecutions,
            .TotalExecutionTime = u.TotalExecutionTime};
  }

 private:
  std::shared_ptr<zelkorglue::Zelkor> z_;
};

// Text that does not parse is an error with the phrase "parse interval"; no default is put in its
// place.
rt::Result<rt::Duration> Interval(const std::string& text) {
  auto d = utils::ParseDuration(text);
  if (!d) return rt::Wrap("parse interval", d.error());
  return rt::Duration(*d);
}

}  // namespace

rt::Result<std::shared_ptr<collectors::Collector>> BuildNodeMetricsCollector(const rt::Context& ctx,
                                                                             InfrastructureDependencies& deps) {
  // The steps sit in a lambda so that every early return leaves through one place, where the outer
  // phrase is added. A missing staking source thus reads "build node metrics collector: get
  // contract client: not built yet".
  auto build = [&]() -> rt::Result<std::shared_ptr<collectors::Collector>> {
    const config::Config& cfg = *deps.ConfigManager()->GetConfig();
    auto m = deps.Metrics(ctx);
    if (!m) return rt::Wrap("get metrics service", m.error());
    auto interval = Interval(cfg.Metrics.Collectors.Node.Interval);
    if (!interval) return interval.error();
    const auto& src = deps.Observability();
    // The sources are asked before the chain client and the wallet, so a source that is not set
    // yet ends the build without requesting either of them.
    auto consensus = Source(src.ConsensusMetrics, ctx, "consensus engine");
    if (!consensus) return consensus.error();
    auto staking = Source(src.StakingAddress, ctx, "contract client");
    if (!staking) return staking.error();
    auto txm = Source(src.TransactionManager, ctx, "transaction manager");
    if (!txm) return txm.error();
    auto chain = deps.ZkSync(ctx);
    if (!chain) return rt::Wrap("get zkSync", chain.error());
    // In full mode the wallet is not requested and the operator address stays zero. In any other
    // mode a wallet failure fails the whole collector.
    eth::Address operatorAddr{};
    if (cfg.Node.Mode != config::kModeFull) {
      auto w = deps.Wallet(ctx);
      if (!w) return rt::Wrap("get wallet", w.error());
      operatorAddr = (*w)->GetOperatorWalletAddress();
    }
    // A transaction manager source may succeed with null; the collector then gets a null
    // NonceState rather than an adapter around a null pointer, which would crash on its first
    // read.
    collectors::node::Settings s{
        .Paths = {.TarnwellDB = cfg.TarnwellDB(), .Logs = cfg.LogsDir(), .Keystore = cfg.KeyStoreDir()},
        .Interval = *interval,
        .Consensus = *consensus,
        .NonceState = *txm ? std::make_shared<nonceState>(*txm) : nullptr,
        .ChainProber = *chain,
        .OperatorAddr = operatorAddr,
        .Provider = cfg.Rollup.Provider,
        .AddressManager = cfg.Consensus.AddressManager,
        .StakingAddress = staking->Hex(),
        .RPCURL = cfg.Rollup.TarnwellChainRpcURL,
    };
    auto c = collectors::node::NewCollector(logging::NewLoggerToCtxLogger(deps.Logger()), *m, s);
    if (!c) return c.error();
    deps.Logger()->Debug("node metrics collector built", "interval", *interval);
    // Converts the concrete collector pointer to the interface pointer that the factory signature
    // asks for.
    return std::shared_ptr<collectors::Collector>(*c);
  };
  auto c = build();
  if (!c) return rt::Wrap("build node metrics collector", c.error());
  return c;
}

rt::Result<std::shared_ptr<collectors::Collector>> BuildZelkorMetricsCollector(const rt::Context& ctx,
                                                                               InfrastructureDependencies& deps) {
  auto build = [&]() -> rt::Result<std::shared_ptr<collectors::Collector>> {
    const auto& cc = deps.ConfigManager()->GetConfig()->Metrics.Collectors.Zelkor;
    auto m = deps.Metrics(ctx);
    if (!m) return rt::Wrap("get metrics service", m.error());
    // The tracker comes first, then the facade, then the interval, so with nothing set the error
    // names the process tracker even if the interval is bad too. The infrastructure test relies on
    // this order.
    auto tracker = Source(deps.Observability().ProcessTracker, ctx, "process tracker");
    if (!tracker) return tracker.error();
    auto facade = Source(deps.Observability().Zelkor, ctx, "zelkor");
    if (!facade) return facade.error();
    auto interval = Interval(cc.Interval);
    if (!interval) return interval.error();
    // The status adapter needs the concrete Manager type, not just what GetManager returns. The
    // cast gives null for another type and also for a null manager, and both end in
    // ErrNoGetStatus.
    auto manager = std::dynamic_pointer_cast<zelkorglue::Manager>((*facade)->GetManager());
    if (!manager) return rt::Error{ErrNoGetStatus};
    // The manager and the facade go in as two adapters: one answers live status calls, the other
    // delivers the accumulated run figures.
    auto c = collectors::zelkor::NewCollector(
        logging::NewLoggerToCtxLogger(deps.Logger()), *tracker, std::make_shared<managerStatus>(manager),
        std::make_shared<runFigures>(*facade), *m,
        collectors::zelkor::Settings{.Interval = *interval,
                                     .EnableSimulatedTraffic = cc.EnableSimulatedTraffic,
                                     .SimulatedRxBytesPerProcess = cc.SimulatedRxBytesPerProcess,
                                     .SimulatedTxBytesPerProcess = cc.SimulatedTxBytesPerProcess});
    if (!c) return c.error();
    deps.Logger()->Debug("zelkor metrics collector built", "interval", *interval, "simulated_values",
                         cc.EnableSimulatedTraffic, "simulated_rx_bytes", cc.SimulatedRxBytesPerProcess,
                         "simulated_tx_bytes", cc.SimulatedTxBytesPerProcess);
    return std::shared_ptr<collectors::Collector>(*c);
  };
  auto c = build();
  if (!c) return rt::Wrap("build zelkor metrics collector", c.error());
  return c;
}

rt::Result<std::shared_ptr<collectors::Collector>> BuildWebDriverMetricsCollector(const rt::Context& ctx,
                                                                                  InfrastructureDependencies& deps) {
  auto build = [&]() -> rt::Result<std::shared_ptr<collectors::Collector>> {
    auto m = deps.Metrics(ctx);
    if (!m) return rt::Wrap("get metrics service", m.error());
    auto docker = deps.Docker(ctx);
    // Returned without a further phrase because Docker() has already added "build docker client";
    // the outer phrase for the web-driver collector is put before it below.
    if (!docker) return docker.error();
    auto interval = Interval(deps.ConfigManager()->GetConfig()->Metrics.Collectors.WebDriver.Interval);
    if (!interval) return interval.error();
    auto c = collectors::webdriver::NewCollector(logging::NewLoggerToCtxLogger(deps.Logger()), *docker, *m, *interval);
    if (!c) return c.error();
    deps.Logger()->Debug("webdriver metrics collector built", "interval", *interval);
    return std::shared_ptr<collectors::Collector>(*c);
  };
  auto c = build();
  if (!c) return rt::Wrap("build webdriver metrics collector", c.error());
  return c;
}

// Adds no outer phrase of its own, since InfrastructureDependencies::HealthChecker wraps the
// result. The consensus engine is asked first, so an unset source returns before the chain client
// is requested.
rt::Result<std::shared_ptr<healthchecker::HealthChecker>> BuildHealthChecker(const rt::Context& ctx,
                                                                             InfrastructureDependencies& deps) {
  auto engine = Source(deps.Observability().ConsensusChecker, ctx, "consensus engine");
  if (!engine) return engine.error();
  auto chain = deps.ZkSync(ctx);
  if (!chain) return rt::Wrap("get zkSync", chain.error());
  // A zero configuration: each check keeps its default time-out.
  return std::shared_ptr<healthchecker::HealthChecker>(
      healthchecker::NewDefaultHealthChecker(healthchecker::Config{}, *chain, *engine));
}

// Leaves the error bare for the same reason: the Docker method adds the phrase.
rt::Result<std::shared_ptr<collectors::Docker>> BuildDocker(const std::string& containerName) {
  auto d = collectors::NewDockerProvider(containerName);
  if (!d) return d.error();
  return std::shared_ptr<collectors::Docker>(*d);
}

rt::Result<std::shared_ptr<healthchecker::HealthChecker>> InfrastructureDependencies::HealthChecker(
    const rt::Context& ctx) {
  return builder_.healthChecker.Do([&]() -> rt::Result<std::shared_ptr<healthchecker::HealthChecker>> {
    // The factory receives this container, so that it can pull the chain client and the sources
    // from it while the health checker is being built. The debug line is written only after
    // success.
    auto hc = factories_.HealthChecker(ctx, *this);
    if (!hc) return rt::Wrap("build health checker", hc.error());
    logger_->Debug("health checker built");
    return hc;
  });
}

// The context is unused, because the factory takes nothing but a container name.
rt::Result<std::shared_ptr<collectors::Docker>> InfrastructureDependencies::Docker(const rt::Context&) {
  return builder_.docker.Do([&]() -> rt::Result<std::shared_ptr<collectors::Docker>> {
    // The constant is a string_view while the factory takes a std::string, hence the explicit
    // copy.
    auto d = factories_.Docker(std::string(kWebDriverContainer));
    if (!d) return rt::Wrap("build docker client", d.error());
    logger_->Debug("docker client built", "container", kWebDriverContainer);
    return d;
  });
}

}  // namespace tw::builders
