/*
 * Builds the node's services on top of the infrastructure container. A getter hands its build step
 * to its own slot in builder_, fetches the components it needs from infra_, stops at the first one
 * that fails, and puts the service's phrase before that error. The consensus, event router, query
 * and debug services are then made by replaceable factories; the others are made in place.
 * Services with background work also register a closing step with infra_, so that it is finished
 * when the container shuts down.
 */
#include "internal/node/di/builders/services/services.hpp"

#include "internal/node/infrastructure/db/dbcommon/lifecycle_adapter.hpp"
#include "internal/node/infrastructure/wallet/wallet.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor.hpp"
#include "internal/node/services/consensus/engine.hpp"
#include "internal/node/services/consensus/service.hpp"
#include "internal/node/infrastructure/eventrouter/event_router.hpp"
#include "internal/node/services/eventrouter/service.hpp"
#include "internal/node/services/debug/service.hpp"
#include "internal/node/services/tarnwell/service.hpp"
#include "internal/node/services/zelkortester/zelkortester.hpp"
#include "internal/utils/duration.hpp"

namespace tw::builders {

namespace {

// The consensus service over the engine, as the run and the admin API use it.
class consensusService final : public ConsensusService {
 public:
  // Wraps the concrete provider behind the container's interface, so its users do not depend on
  // the provider's type; every call is passed straight through.
  explicit consensusService(std::shared_ptr<services::consensus::ServiceProvider> s) : s_(std::move(s)) {}
  threads::Worker ListenToContractEvents() override { return s_->ListenToContractEvents(); }
  bool IsValidator() const override { return s_->IsValidator(); }
  rt::Error StartValidatingFrom(const rt::Context& ctx, const eth::U256& startBlock) override {
    return s_->StartValidatingFrom(ctx, startBlock);
  }

 private:
  std::shared_ptr<services::consensus::ServiceProvider> s_;
};

// The same kind of wrapper for the event router: callers see the worker and the block limit, and
// nothing else of the service.
class routerService final : public EventRouterService {
 public:
  explicit routerService(std::shared_ptr<services::eventrouter::Service> s) : s_(std::move(s)) {}
  threads::Worker Start() override { return s_->Start(); }
  rt::Error SetUntilBlock(uint64_t blockNumber) override { return s_->SetUntilBlock(blockNumber); }

 private:
  std::shared_ptr<services::eventrouter::Service> s_;
};

}  // namespace

// The returned set is complete, so a caller that wants to swap one service replaces that slot and
// passes the set to the constructor.
ServiceFactories DefaultServiceFactories() {
  ServiceFactories f;
  f.Consensus = [](logging::CtxLoggerPtr logger, std::shared_ptr<consensus::Consensus> engine)
      -> rt::Result<std::shared_ptr<ConsensusService>> {
    // A null engine is handed on as null instead of being adapted, which leaves the answer to
    // NewServiceProvider. The event router's factory decides this itself and answers ErrNotBuilt.
    auto s = services::consensus::NewServiceProvider(std::move(logger),
                                                     engine ? services::consensus::AsServiceEngine(engine) : nullptr);
    if (!s) return s.error();
    return std::shared_ptr<ConsensusService>(std::make_shared<consensusService>(*s));
  };
  f.EventRouter = [](logging::CtxLoggerPtr logger,
                     std::shared_ptr<eventrouter::EventRouter> router) -> rt::Result<std::shared_ptr<EventRouterService>> {
    // This must come before the adapter, which would otherwise be made around a null router.
    if (!router) return rt::Error{di::ErrNotBuilt};
    return std::shared_ptr<EventRouterService>(std::make_shared<routerService>(
        services::eventrouter::NewService(std::move(logger), services::eventrouter::AsEventRouter(std::move(router)))));
  };
  AddDefaultQueryFactories(f);
  return f;
}

// Nothing is built here. Components are first asked for when a getter is called, so a
// configuration or connection error shows up there and not in the constructor.
ServicesDependencies::ServicesDependencies(logging::LoggerPtr logger, std::shared_ptr<config::Manager> configManager,
                                           std::shared_ptr<InfrastructureDependencies> infra, ServiceFactories factories)
    : logger_(std::move(logger)),
      configManager_(std::move(configManager)),
      infra_(std::move(infra)),
      factories_(std::move(factories)) {}

rt::Result<std::shared_ptr<services::wallet::ServiceProvider>> ServicesDependencies::Wallet(const rt::Context& ctx) {
  return builder_.wallet.Do([&]() -> rt::Result<std::shared_ptr<services::wallet::ServiceProvider>> {
    auto w = infra_->Wallet(ctx);
    // A failure of the wallet component gets the phrase; an error from NewServiceProvider below is
    // returned without one.
    if (!w) return rt::Wrap("build wallet service", w.error());
    return services::wallet::NewServiceProvider(logger_, services::wallet::NewSystemCryptoGenerator(),
                                                services::wallet::AdaptWallet(*w));
  });
}

// The order of the Add calls is store, Zelkor facade, metrics, and it is the order in which the
// lifecycle service learns of them. A failure at any step drops the half-filled service, as it is
// returned at the very end.
rt::Result<std::shared_ptr<lifecycle::Service>> ServicesDependencies::AppLifecycle(const rt::Context& ctx) {
  return builder_.lifecycle.Do([&]() -> rt::Result<std::shared_ptr<lifecycle::Service>> {
    auto fail = [](const rt::Error& err) { return rt::Wrap("build app lifecycle service", err); };
    auto store = infra_->DB(ctx);
    if (!store) return fail(store.error());
    auto service = lifecycle::NewServiceProvider(logger_);
    // A component can be a success and still null when it is not part of this node; it is then
    // left out, since the service must not hold an empty entry.
    if (*store) service->Add(dbcommon::AsLifecycle(*store));
    auto zelkor = infra_->Zelkor(ctx);
    if (!zelkor) return fail(zelkor.error());
    if (*zelkor) service->Add(*zelkor);
    auto m = infra_->Metrics(ctx);
    if (!m) return fail(m.error());
    // Collectors are registered before the metrics component joins the lifecycle, so that they are
    // in place when it starts. A collector that is merely skipped with a warning, as with a bad
    // Docker host, does not end the build; a returned error does.
    if (auto err = infra_->RegisterMetricsCollectors(ctx)) return fail(err);
    service->Add(*m);
    return std::shared_ptr<lifecycle::Service>(service);
  });
}

rt::Result<std::shared_ptr<server::Service>> ServicesDependencies::Server(const rt::Context& ctx) {
  return builder_.server.Do([&]() -> rt::Result<std::shared_ptr<server::Service>> {
    auto rpc = infra_->RPCServer(ctx);
    if (!rpc) return rt::Wrap("build server service", rpc.error());
    auto ops = infra_->OPSServer(ctx);
    if (!ops) return rt::Wrap("build server service", ops.error());
    // The RPC and OPS servers are required and their errors end the build. The admin and websocket
    // servers are handed to the provider as they come, with no check at this point.
    auto admin = infra_->AdminServer(ctx);
    auto ws = infra_->WSServer(ctx);
    return std::shared_ptr<server::Service>(
        server::NewServiceProvider(logging::NewLoggerToCtxLogger(logger_), *rpc, *ops, admin, ws));
  });
}

// Both failures, of the engine and of the factory, carry the same phrase, so the cause after it
// tells them apart. The engine pointer may be null; the factory deals with that.
rt::Result<std::shared_ptr<ConsensusService>> ServicesDependencies::Consensus(const rt::Context& ctx) {
  return builder_.consensus.Do([&]() -> rt::Result<std::shared_ptr<ConsensusService>> {
    auto engine = infra_->Consensus(ctx);
    if (!engine) return rt::Wrap("build consensus service", engine.error());
    auto s = factories_.Consensus(logging::NewLoggerToCtxLogger(logger_), *engine);
    if (!s) return rt::Wrap("build consensus service", s.error());
    return s;
  });
}

// Gathers the parts first, then the settings, then calls the factory. The first missing component
// decides the error, so with several at fault the chain client is reported before the facade, the
// contracts, the transactions and the store.
rt::Result<std::shared_ptr<services::tarnwell::ServiceProvider>> ServicesDependencies::Tarnwell(const rt::Context& ctx) {
  return builder_.tarnwell.Do([&]() -> rt::Result<std::shared_ptr<services::tarnwell::ServiceProvider>> {
    auto fail = [](const rt::Error& err) { return rt::Wrap("build tarnwell service", err); };
    auto chain = infra_->ZkSync(ctx);
    if (!chain) return fail(chain.error());
    auto zelkor = infra_->Zelkor(ctx);
    if (!zelkor) return fail(zelkor.error());
    auto c = infra_->ConsensusContracts(ctx);
    if (!c) return fail(c.error());
    auto transactions = infra_->ZelkorTransactions(ctx);
    if (!transactions) return fail(transactions.error());
    auto store = infra_->DB(ctx);
    if (!store) return fail(store.error());
    // An empty setting leaves zero, which is passed on for the service to interpret. A text such
    // as "15s" becomes fifteen seconds in nanoseconds, and one that does not parse ends the build
    // with "build tarnwell service: parse sync wait timeout: " before the cause.
    std::chrono::nanoseconds syncWait{0};
    if (const auto& text = Cfg().Zelkor.SyncWaitTimeout; !text.empty()) {
      auto d = utils::ParseDuration(text);
      if (!d) return fail(rt::Wrap("parse sync wait timeout", d.error()));
      syncWait = *d;
    }
    // Same rule as for the sync wait: empty means zero, and unreadable text is an error and never
    // a silent default.
    std::chrono::nanoseconds chainRead{0};
    if (const auto& text = Cfg().Node.RPC.ChainReadTimeout; !text.empty()) {
      auto d = utils::ParseDuration(text);
      if (!d) return fail(rt::Wrap("parse chain read timeout", d.error()));
      chainRead = *d;
    }
    const auto permits = infra_->ResolveZelkorPermits(ctx).first;
    // The gate size has to be known before the parts are filled, because the share of a single
    // client is worked out from it and not from the configured total.
    const int64_t gateSize = services::tarnwell::ResolveGateSize(Cfg().Node.RPC.MaxConcurrentVMCalls, permits);
    TarnwellParts parts{.zelkor = *zelkor,
                        .chain = *chain,
                        .contracts = *c,
                        .transactions = *transactions,
                        .store = *store,
                        .broker = infra_->Broker(ctx),
                        .syncWaitTimeout = syncWait,
                        .gateSize = gateSize,
                        .clientShare = services::tarnwell::ResolveClientShare(
                            Cfg().Node.RPC.MaxConcurrentVMCallsPerClient, gateSize),
                        .chainReadTimeout = chainRead,
                        .maxStateBytes = Cfg().Node.RPC.MaxContractStateBytes};
    // The follower runs on the container's context, which ends only after the run's workers.
    auto s = factories_.Tarnwell(infra_->BuildContext(), logger_, parts);
    if (!s) return fail(s.error());
    // The closing step holds its own reference to the service, so the service still exists when
    // the step runs, even if its users have let go of it. A factory may answer null, and then
    // there is nothing to close.
    if (*s) infra_->AddTaskOwner([q = *s] { q->Close(); });
    return s;
  });
}

// The facade is asked for even though the default factory does not use it, so a facade that cannot
// be built fails the debug service too.
rt::Result<std::shared_ptr<services::debug::ServiceProvider>> ServicesDependencies::Debug(const rt::Context& ctx) {
  return builder_.debug.Do([&]() -> rt::Result<std::shared_ptr<services::debug::ServiceProvider>> {
    auto store = infra_->DB(ctx);
    if (!store) return rt::Wrap("build debug service", store.error());
    auto zelkor = infra_->Zelkor(ctx);
    if (!zelkor) return rt::Wrap("build debug service", zelkor.error());
    auto s = factories_.Debug(logging::NewLoggerToCtxLogger(logger_), *zelkor, *store);
    if (!s) return rt::Wrap("build debug service", s.error());
    // The trie dump shares its byte limit with the contract state reads of the query service, so
    // one setting bounds both. It is set after construction, before the service is handed out.
    if (*s) (*s)->SetMaxTrieBytes(Cfg().Node.RPC.MaxContractStateBytes);
    return s;
  });
}

// The service is made in place, not by a factory. It is registered for waiting in the same step
// that builds it, so its tasks cannot be forgotten at shutdown.
rt::Result<std::shared_ptr<services::zksync::ServiceProvider>> ServicesDependencies::ZkSync(const rt::Context& ctx) {
  return builder_.zkSync.Do([&]() -> rt::Result<std::shared_ptr<services::zksync::ServiceProvider>> {
    auto chain = infra_->ZkSync(ctx);
    if (!chain) return rt::Wrap("build zksync service", chain.error());
    auto s = services::zksync::NewServiceProvider(logger_, *chain);
    // The new-head worker's tasks are joined once the run's workers have returned.
    infra_->AddTaskOwner([s] { s->Wait(); });
    return s;
  });
}

// A null router is not an error at this level; the default factory turns it into ErrNotBuilt,
// which then comes back behind this service's phrase.
rt::Result<std::shared_ptr<EventRouterService>> ServicesDependencies::EventRouter(const rt::Context& ctx) {
  return builder_.eventRouter.Do([&]() -> rt::Result<std::shared_ptr<EventRouterService>> {
    auto router = infra_->EventRouter(ctx);
    if (!router) return rt::Wrap("build event router service", router.error());
    auto s = factories_.EventRouter(logging::NewLoggerToCtxLogger(logger_), *router);
    if (!s) return rt::Wrap("build event router service", s.error());
    return s;
  });
}

// Made directly from the facade and the logger, with no slot in ServiceFactories, so a test
// replaces the facade to change what it runs on.
rt::Result<std::shared_ptr<zelkortester::Service>> ServicesDependencies::ZelkorTester(const rt::Context& ctx) {
  return builder_.zelkorTester.Do([&]() -> rt::Result<std::shared_ptr<zelkortester::Service>> {
    auto zelkor = infra_->Zelkor(ctx);
    if (!zelkor) return rt::Wrap("build zelkor tester service", zelkor.error());
    return std::make_shared<zelkortester::Service>(*zelkor, logging::NewLoggerToCtxLogger(logger_));
  });
}

}  // namespace tw::builders
