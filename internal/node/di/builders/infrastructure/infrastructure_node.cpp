// The builders of the node's writing side (transaction manager, contract client), the Zelkor
// side, the consensus engine and its event router, and the four HTTP servers.

#include "internal/node/di/builders/infrastructure/infrastructure.hpp"
#include "internal/node/di/builders/infrastructure/metrics_adapter.hpp"
#include "internal/node/infrastructure/cache/zelkor_contracts.hpp"
#include "internal/node/infrastructure/consensus/adapters.hpp"
#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/consensus/contracts/filterer.hpp"
#include "internal/node/infrastructure/eventrouter/adapters.hpp"
#include "internal/node/infrastructure/eventrouter/event_router.hpp"
#include "internal/node/infrastructure/zelkor/process.hpp"
#include "internal/node/infrastructure/signer/signer.hpp"
#include "internal/node/infrastructure/transact/manager.hpp"
#include "internal/node/infrastructure/zelkorglue/consensus/contractsadapter/adapter.hpp"
#include "internal/node/infrastructure/zelkorglue/consensus/provider.hpp"
#include "internal/node/infrastructure/zelkorglue/permits.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor_provider.hpp"
#include "internal/shared/wrappers/stdlib/netwrapper/netwrapper.hpp"
#include "internal/node/infrastructure/zksync/adapters/transact_client.hpp"
#include "internal/utils/duration.hpp"

namespace tw::builders {
namespace {

// Returned by ConsensusContracts outside full mode. Without that check AddressOrZero would turn
// the empty setting into the zero address, and the contract client would be built with it.
inline const rt::Sentinel ErrNoValidatorWallet{"validator wallet address is not configured"};

// The address text checked by the loader; the zero address when empty.
eth::Address AddressOrZero(const std::string& text) {
  // A full node may leave its wallet address unset, so empty text is a valid input and gives no
  // error.
  if (text.empty()) return {};
  // Text that does not parse also ends as the zero address, without an error. A caller that must
  // tell a missing address from a present one has to look at the text first, as ConsensusContracts
  // does.
  return eth::Address::Parse(text).value_or(eth::Address{});
}

// The node signer as the engine signs with it.
// The operator's message signatures (the activation and proposal proofs).
class engineMessageSigner final : public consensus::MessageSigner {
 public:
  // Shares ownership, so the signer lives as long as the engine holds this adapter.
  explicit engineMessageSigner(std::shared_ptr<signer::Signer> s) : s_(std::move(s)) {}
  rt::Result<eth::Bytes> SignMessage(const rt::Context& ctx, std::span<const uint8_t> message) const override {
    return s_->SignMessage(ctx, message);
  }

 private:
  std::shared_ptr<signer::Signer> s_;
};

// Offers the node signer for transactions: its address and the options that authorise a send.
// BuildConsensusEngine wraps the same signer twice, here as a constructor argument of the engine
// and in engineMessageSigner as part of the duty settings, so both sign with one key holder.
class engineSigner final : public types::Signer {
 public:
  explicit engineSigner(std::shared_ptr<signer::Signer> s) : s_(std::move(s)) {}
  eth::Address Address() const override { return s_->Address(); }
  rt::Result<eth::TransactOpts> Authorization(const rt::Context& ctx) const override { return s_->Authorization(ctx); }

 private:
  std::shared_ptr<signer::Signer> s_;
};

// The engine as the node collectors read it (its sync view includes the router's block).
class engineMetrics final : public collectors::Consensus {
 public:
  // The adapter keeps the engine alive for the collector. It stores no figures of its own: a
  // scrape calls through to the engine and gets the values of that moment.
  explicit engineMetrics(std::shared_ptr<consensus::Consensus> e) : e_(std::move(e)) {}
  entities::BloomMismatchStats BloomMismatchStats() const override { return e_->BloomMismatchStats(); }
  entities::HealthTransitionCounts HealthTransitions() const override { return e_->HealthTransitions(); }
  entities::SyncStatus SyncStatus() const override { return e_->SyncStatus(); }
  entities::TransactionCounts TransactionCounts() const override { return e_->TransactionCounts(); }

 private:
  std::shared_ptr<consensus::Consensus> e_;
};

// The engine as the health checks read it.
class engineHealth final : public checks::ConsensusChecker {
 public:
  // Shares the engine with engineMetrics and the container, so health checks and metrics describe
  // the same instance.
  explicit engineHealth(std::shared_ptr<consensus::Consensus> e) : e_(std::move(e)) {}
  std::optional<entities::BanDetails> GetBanDetails(const rt::Context& ctx) override { return e_->GetBanDetails(ctx); }
  entities::SyncDetails GetSyncDetails() override { return e_->GetSyncDetails(); }
  bool IsPrimed() override { return e_->IsPrimed(); }

 private:
  std::shared_ptr<consensus::Consensus> e_;
};

// The Zelkor facade's child processes ("manager" while it runs one) for the process tracker.
class zelkorProcesses final : public collectors::ZelkorProcessProvider {
 public:
  explicit zelkorProcesses(std::shared_ptr<zelkorglue::Zelkor> z) : z_(std::move(z)) {}
  // Builds a new map on each call, so a process started or replaced since the last call shows up
  // under its name without a notification.
  std::map<std::string, std::shared_ptr<const collectors::ChildProcess>> GetProcesses() const override {
    std::map<std::string, std::shared_ptr<const collectors::ChildProcess>> out;
    for (auto& [name, p] : z_->GetProcesses()) {
      // A name can be listed with no process behind it. Such entries are left out, because child
      // calls through its pointer without a check.
      if (p) out.emplace(name, std::make_shared<child>(p));
    }
    return out;
  }

 private:
  // Narrows a process to the ID the tracker needs. It shares ownership, so a handle given out
  // earlier stays usable after the facade has dropped the process.
  class child final : public collectors::ChildProcess {
   public:
    explicit child(std::shared_ptr<zelkor::Process> p) : p_(std::move(p)) {}
    pid_t Pid() const override { return p_->Pid(); }

   private:
    std::shared_ptr<zelkor::Process> p_;
  };
  std::shared_ptr<zelkorglue::Zelkor> z_;
};

// The contract client's bloom-checked filter as the router's. Its log queries are the client's
// own (the range and the block-wide one, each through its retry routine); the router's header
// lookup, which answers its head from memory, serves the numbered blocks and the chain the
// latest.
class routerLogFilter final : public eventrouter::LogFilter {
 public:
  routerLogFilter(std::shared_ptr<contracts::Contracts> c, std::shared_ptr<zksync::ZkSynClient> chain)
      : c_(std::move(c)), chain_(std::move(chain)) {}
  // The two range filters and the logger the router passes are left unnamed because they are not
  // used: the queries are built here from the chain client. The header lookup is the one callback
  // of the router that takes part.
  rt::Result<std::vector<ethrpc::Log>> FilterLogsWithBloomCheck(const rt::Context& ctx, uint64_t fromBlock,
                                                               uint64_t toBlock,
                                                               std::span<const eth::Address> addresses,
                                                               const eventrouter::RangeFilter&,
                                                               const eventrouter::RangeFilter&,
                                                               const eventrouter::HeaderLookup& headerLookup,
                                                               const logging::CtxLoggerPtr&) override {
    // The router hands over a span, a view that owns nothing. The copy serves both the range query
    // and the client call below.
    std::vector<eth::Address> list(addresses.begin(), addresses.end());
    auto clock = rt::RealClockPtr();
    // This query is bound to the router's addresses, while the block-wide one below gets an empty
    // list and is therefore not narrowed to them. Both share one clock.
    const auto range = contracts::NewFilterLogsFn(list, {}, chain_, clock);
    const auto blockWide = contracts::NewFilterLogsFn({}, {}, chain_, clock);
    // The router's lookup is captured by reference, so this function must not be kept beyond the
    // current call. The chain lookup is held by value under the name latest.
    contracts::HeaderLookup headers = [latest = contracts::ChainHeaderLookup(chain_), &headerLookup](
                                          const rt::Context& c, std::optional<uint64_t> n) {
      // A request for block 120 goes to the router's lookup as 120. A request without a number
      // goes to the chain, because the router's lookup takes a plain number and has no way to
      // express the latest block.
      return n ? headerLookup(c, *n) : latest(c, std::nullopt);
    };
    return c_->FilterLogsWithBloomCheck(ctx, fromBlock, toBlock, list, {}, range, nullptr, blockWide, headers);
  }

 private:
  std::shared_ptr<contracts::Contracts> c_;
  std::shared_ptr<zksync::ZkSynClient> chain_;
};

}  // namespace

// Turns the container's parts into the role interfaces the engine takes. The settings come in by
// value, so a caller can prepare its own; the default factory passes a default-constructed set.
// Optional parts are the signer and the router, which may be null.
rt::Result<std::shared_ptr<consensus::Consensus>> BuildConsensusEngine(const rt::Context& ctx, logging::LoggerPtr logger,
                                                                       const ConsensusParts& p,
                                                                       consensus::ConsensusSettings settings) {
  std::shared_ptr<const types::Signer> s;
  // Consensus fills in the signer in validator mode alone. Without one, the engine gets a null
  // signer and the message signer in the settings stays as the caller left it; with one, the
  // caller's message signer is replaced.
  if (p.signer) {
    s = std::make_shared<engineSigner>(p.signer);
    settings.duties.messageSigner = std::make_shared<engineMessageSigner>(p.signer);
  }
  std::shared_ptr<consensus::EventRouter> router;
  // The role adapter is made for a real router alone. A missing router thus reaches the engine as
  // a plain null pointer and not as an adapter around null.
  if (p.router) router = consensus::AsEventRouterRole(p.router);
  // The argument order is fixed by NewConsensus, and the two permit counts lie next to each other
  // with the same type, so a swap would still compile. Both are narrowed from 64 bits to int here.
  // The transaction table is created new for this engine.
  return consensus::NewConsensus(ctx, logging::NewLoggerToCtxLogger(std::move(logger)),
                                 consensus::NewZkSyncClientRole(p.chain), consensus::NewContractsRole(p.contracts),
                                 p.validatorWalletAddress, std::move(s), consensus::NewZelkorRole(p.zelkor),
                                 consensus::NewSyncMarkStore(p.store), std::make_shared<consensus::TransactionTable>(),
                                 p.broker, p.mode, p.upgrade, rt::Signal(), std::move(router),
                                 static_cast<int>(p.permits), static_cast<int>(p.syncPermits), p.chainSubmitBuffer,
                                 std::move(settings));
}

// Fills the factory slots that the methods below call through factories_. The lambdas capture
// nothing and build from their arguments alone; finding dependencies, wrapping errors and building
// once are left to those methods. An assignment replaces what a slot held, so a caller with its
// own factory must set it after this call.
void AddDefaultNodeFactories(Factories& f) {
  f.TransactManager = [](std::shared_ptr<zksync::ZkSync> chain, logging::CtxLoggerPtr logger, eth::Address sender,
                         const eth::BigInt& chainID, const std::string& provider) {
    // The manager holds its client by reference: the client lives as long as the manager.
    auto client = std::make_shared<zksync::TransactClient>(std::move(chain));
    // The manager is given the dereferenced client, so nothing in it keeps the client alive. The
    // returned pointer has to do that.
    auto m = transact::NewManager(*client, std::move(logger), sender);
    m->WithChainID(eth::U256(chainID))
        .WithPriorityReordering()
        .WithGasBumpReplacement()
        .WithAdmissionControl()
        .WithProvider(provider);
    // The raw pointer must be taken before the next statement, which moves the owning pointer into
    // the deleter and leaves m empty.
    transact::Manager* raw = m.get();
    // The shared pointer's deleter owns both objects and ignores the pointer it is passed. Once
    // the last user lets go, the manager is destroyed first and the client second. The explicit
    // resets fix that order, since the language does not specify the order in which captures are
    // laid out, and mutable is what permits them.
    return std::shared_ptr<transact::Manager>(raw, [m = std::move(m), client = std::move(client)](transact::Manager*) mutable {
      m.reset();
      client.reset();
    });
  };
  f.ConsensusContracts = [](const rt::Context& ctx, logging::CtxLoggerPtr logger, std::shared_ptr<zksync::ZkSync> chain,
                            const config::ConsensusConfig& cfg, const eth::Address& validatorWallet,
                            const eth::Address& operatorWallet, std::shared_ptr<transact::Manager> manager) {
    // The contract client sends through the container's transaction manager, wrapped in its own
    // interface, so its transactions share that manager's ordering and admission with other users
    // of it.
    return contracts::NewContracts(ctx, std::move(logger), std::move(chain), cfg, validatorWallet, operatorWallet,
                                   std::make_shared<zksync::MatterLabsClassifier>(0.2, 0.5),
                                   contracts::NewTransactManager(std::move(manager)));
  };
  f.ZelkorPermits = [](const rt::Context& ctx, logging::CtxLogger& log, const config::ZelkorConfig& cfg) {
    return zelkorglue::ResolveAll(ctx, log, cfg);
  };
  // The Zelkor facade reads the contracts' latest transactions through a cache over the
  // provider; the cache also preloads them while the sync produces batches.
  f.ZelkorTransactions = [](logging::LoggerPtr logger, std::shared_ptr<contracts::Contracts> client)
      -> rt::Result<std::shared_ptr<zelkorconsensus::TransactionsProvider>> {
    return zelkorconsensus::NewTransactionsProvider(logging::NewLoggerToCtxLogger(std::move(logger)),
                                                    zelkorconsensus::AdaptContracts(std::move(client)));
  };
  f.Zelkor = [](logging::LoggerPtr logger, const config::ZelkorConfig& cfg,
                const ZelkorParts& p) -> rt::Result<std::shared_ptr<zelkorglue::Zelkor>> {
    // The cache is made here and handed to the facade, so it belongs to this one facade. The
    // logger is copied, not moved, because the facade needs it in the next statement.
    auto cached = cache::NewZelkorContractsCache(p.transactions, logger);
    // The storage and account stores both come from the one database object, which is dereferenced
    // here and so must not be null.
    return std::shared_ptr<zelkorglue::Zelkor>(zelkorglue::NewZelkor(
        logger, std::make_shared<netwrapper::NetListenerFactory>(), p.store->Storage, p.store->Account, p.chain,
        std::move(cached), cfg,
        zelkorglue::CommonHostData{.NodeOperatorAddress = p.nodeOperatorAddress, .AdminPort = p.adminPort,
                                   .AdminAuthToken = p.adminAuthToken},
        p.syncPermits));
  };
  f.EventRouter = [](std::shared_ptr<zksync::ZkSync> chain, logging::LoggerPtr logger,
                     std::shared_ptr<pubsub::PubSub> broker,
                     std::shared_ptr<contracts::Contracts> c) -> rt::Result<std::shared_ptr<eventrouter::EventRouter>> {
    // The builders treat a null pointer without an error as a possible result, so both are tested
    // here. The filter and the head callback below would otherwise dereference a null contract
    // client later, when the router is already running.
    if (!chain || !c) return rt::Error{di::ErrNotBuilt};
    auto filter = std::make_shared<routerLogFilter>(c, chain);
    // The head the engine has seen is routed up to on the kick-off (the engine writes it).
    eventrouter::EventRouterSettings settings;
    // The client is captured by value, so the router keeps it alive. The block number is read on
    // each call and follows the engine's progress instead of staying at the value it had at build
    // time.
    settings.knownHead = [c] { return c->HeadValues().blockNumber.Get(); };
    // The chain client and the contract client are passed as copies because the filter above holds
    // them too.
    return eventrouter::NewEventRouter(eventrouter::AsZkSyncClient(chain), logging::NewLoggerToCtxLogger(std::move(logger)),
                                       std::move(broker), eventrouter::AsConsensusContracts(c), std::move(filter),
                                       std::move(settings));
  };
  // The engine's transaction table stays its own: a find-create-update-store step must run
  // under one lock per id, which the generic in-memory cache (Get/Set/Delete) cannot offer.
  f.Consensus = [](const rt::Context& ctx, logging::LoggerPtr logger,
                   const ConsensusParts& p) -> rt::Result<std::shared_ptr<consensus::Consensus>> {
    return BuildConsensusEngine(ctx, std::move(logger), p, consensus::ConsensusSettings{});
  };
}

// Stores nothing itself and asks the chain client for its websocket side on each call.
rt::Result<std::shared_ptr<rollup::WSSClient>> InfrastructureDependencies::WSSClient(const rt::Context& ctx) {
  auto chain = ZkSync(ctx);
  if (!chain) return chain.error();
  // A null chain client gives a null result without an error, so callers have to check the pointer
  // as well as the result.
  if (!*chain) return std::shared_ptr<rollup::WSSClient>();
  return (*chain)->WSSClient();
}

// Needs the chain client and the chain ID in every mode, and the wallet only outside full mode.
rt::Result<std::shared_ptr<transact::Manager>> InfrastructureDependencies::TransactManager(const rt::Context& ctx) {
  return builder_.transactManager.Do([&]() -> rt::Result<std::shared_ptr<transact::Manager>> {
    auto chain = ZkSync(ctx);
    if (!chain) return rt::Wrap("build transact manager", chain.error());
    auto id = GetChainID(ctx);
    if (!id) return rt::Wrap("build transact manager", id.error());
    eth::Address sender;
    // A full node keeps the default address as sender and skips the wallet, so a wallet failure
    // cannot fail this build there. In other modes the operator wallet is the sender.
    if (Cfg().Node.Mode != config::kModeFull) {
      auto w = Wallet(ctx);
      if (!w) return rt::Wrap("build transact manager", w.error());
      sender = (*w)->GetOperatorWalletAddress();
    }
    auto m = factories_.TransactManager(*chain, logging::NewLoggerToCtxLogger(logger_), sender, *id,
                                        Cfg().Rollup.Provider);
    logger_->Debug("transact manager built");
    // Metrics are optional here. If they cannot be built or are null, the error is dropped and the
    // manager is returned without them. The test of m covers a factory that returned null.
    if (auto metrics = Metrics(ctx); m && metrics && *metrics) m->WithMetrics(NewMetricsAdapter(*metrics));
    return m;
  });
}

// The wallet is resolved in full mode too, although its address is used only in the other modes,
// so a wallet error fails this build in either case. The transaction manager comes from the
// container, so the client shares it with the observability sources.
rt::Result<std::shared_ptr<contracts::Contracts>> InfrastructureDependencies::ConsensusContracts(const rt::Context& ctx) {
  return builder_.contracts.Do([&]() -> rt::Result<std::shared_ptr<contracts::Contracts>> {
    auto chain = ZkSync(ctx);
    if (!chain) return rt::Wrap("build consensus contracts", chain.error());
    auto w = Wallet(ctx);
    if (!w) return rt::Wrap("build consensus contracts", w.error());
    auto manager = TransactManager(ctx);
    if (!manager) return rt::Wrap("build consensus contracts", manager.error());
    const auto& cfg = Cfg();
    eth::Address validatorWallet;
    eth::Address operatorWallet;
    // In full mode both addresses stay at their default. Otherwise the validator address must be
    // configured, and this is checked before the factory runs; the operator address comes from the
    // wallet and not from the config.
    if (cfg.Node.Mode != config::kModeFull) {
      if (cfg.Node.ValidatorWalletAddress.empty()) return rt::Wrap("build consensus contracts", ErrNoValidatorWallet);
      validatorWallet = AddressOrZero(cfg.Node.ValidatorWalletAddress);
      operatorWallet = (*w)->GetOperatorWalletAddress();
    }
    auto c = factories_.ConsensusContracts(ctx, logging::NewLoggerToCtxLogger(logger_), *chain, cfg.Consensus,
                                           validatorWallet, operatorWallet, *manager);
    if (!c) return rt::Wrap("build consensus contracts", c.error());
    logger_->Debug("consensus contracts built");
    // Its watches and preloads end once the run's workers have returned.
    if (*c) AddTaskOwner([client = *c] { client->Close(); });
    return c;
  });
}

rt::Result<std::shared_ptr<zelkorconsensus::TransactionsProvider>> InfrastructureDependencies::ZelkorTransactions(
    const rt::Context& ctx) {
  // Resolving the contract client first pulls in the chain client, the wallet and the transaction
  // manager, so an error from those surfaces here with this step's text wrapped around it.
  return builder_.zelkorTransactions.Do([&]() -> rt::Result<std::shared_ptr<zelkorconsensus::TransactionsProvider>> {
    auto c = ConsensusContracts(ctx);
    if (!c) return rt::Wrap("build consensus provider", c.error());
    auto p = factories_.ZelkorTransactions(logger_, *c);
    if (!p) return rt::Wrap("build consensus provider", p.error());
    logger_->Debug("consensus provider built");
    return p;
  });
}

std::pair<int64_t, int64_t> InfrastructureDependencies::ResolveZelkorPermits(const rt::Context& ctx) {
  // Zelkor and Consensus both take their permits from this one stored pair, first the engine's
  // count and then the sync's, so the two sides work with the same numbers.
  return *builder_.permits.Do([&]() -> rt::Result<std::pair<int64_t, int64_t>> {
    auto log = logging::NewLoggerToCtxLogger(logger_);
    return factories_.ZelkorPermits(ctx, *log, Cfg().Zelkor);
  });
}

// Gathers the database, the chain client, the transactions provider, the sync permits and the
// wallet before calling the factory. A failure in one of them returns before the facade exists.
rt::Result<std::shared_ptr<zelkorglue::Zelkor>> InfrastructureDependencies::Zelkor(const rt::Context& ctx) {
  return builder_.zelkor.Do([&]() -> rt::Result<std::shared_ptr<zelkorglue::Zelkor>> {
    auto store = DB(ctx);
    if (!store) return rt::Wrap("build zelkor", store.error());
    auto chain = ZkSync(ctx);
    if (!chain) return rt::Wrap("build zelkor", chain.error());
    auto transactions = ZelkorTransactions(ctx);
    if (!transactions) return rt::Wrap("build zelkor", transactions.error());
    // The facade needs the second count alone. The cast below marks the first as unused on
    // purpose, which keeps the compiler from warning about it.
    auto [permits, syncPermits] = ResolveZelkorPermits(ctx);
    (void)permits;
    // The wallet is built by now, as a dependency of the contract client.
    auto w = Wallet(ctx);
    if (!w) return rt::Wrap("build zelkor", w.error());
    const auto& cfg = Cfg();
    // The admin token is the same setting that AdminServer registers as its Zelkor token, and the
    // port is the admin port. The two places must stay in step, or the facade's side would present
    // a token the server does not know.
    ZelkorParts parts{
        .store = *store,
        .chain = *chain,
        .transactions = *transactions,
        .nodeOperatorAddress = (*w)->GetOperatorWalletAddress(),
        .adminPort = cfg.Node.Admin.Port,
        .adminAuthToken = cfg.Node.Admin.ZelkorToken,
        .syncPermits = syncPermits,
    };
    auto z = factories_.Zelkor(logger_, cfg.Zelkor, parts);
    if (!z) return rt::Wrap("build zelkor", z.error());
    logger_->Debug("zelkor built");
    return z;
  });
}

// Shares the contract client and the broker with the engine, so what the engine records as the
// head is what the router's kick-off reads.
rt::Result<std::shared_ptr<eventrouter::EventRouter>> InfrastructureDependencies::EventRouter(const rt::Context& ctx) {
  return builder_.eventRouter.Do([&]() -> rt::Result<std::shared_ptr<eventrouter::EventRouter>> {
    auto chain = ZkSync(ctx);
    if (!chain) return rt::Wrap("build event router", chain.error());
    auto c = ConsensusContracts(ctx);
    if (!c) return rt::Wrap("build event router", c.error());
    // The broker comes back as a plain pointer, not a result, so there is no error to pass on.
    auto broker = Broker(ctx);
    auto r = factories_.EventRouter(*chain, logger_, broker, *c);
    if (!r) return rt::Wrap("build event router", r.error());
    logger_->Debug("event router built");
    return r;
  });
}

// Pulls in nearly the whole node: wallet, database, Zelkor facade, contract client and router.
// Several of these resolve one another on the way, and the repeated calls here then pick up the
// instances already built. The dependencies run one way: nothing requested here may ask for the
// engine during its own build.
rt::Result<std::shared_ptr<consensus::Consensus>> InfrastructureDependencies::Consensus(const rt::Context& ctx) {
  return builder_.consensus.Do([&]() -> rt::Result<std::shared_ptr<consensus::Consensus>> {
    // Gives the error returns below one common text, with the failing step's own error kept
    // inside.
    auto fail = [](const rt::Error& err) { return rt::Wrap("build consensus", err); };
    auto chain = ZkSync(ctx);
    if (!chain) return fail(chain.error());
    auto w = Wallet(ctx);
    if (!w) return fail(w.error());
    const auto& cfg = Cfg();
    std::shared_ptr<signer::Signer> nodeSigner;
    // In the other modes the signer stays null, which BuildConsensusEngine passes on as an engine
    // without signing. The signer is fetched before the database and the facade, so a key problem
    // stops the build early.
    if (cfg.Node.Mode == config::kModeValidator) {
      auto s = (*w)->OperatorSigner();
      if (!s) return fail(rt::Wrap("get operator signer", s.error()));
      nodeSigner = *s;
    }
    auto store = DB(ctx);
    if (!store) return fail(store.error());
    auto zelkor = Zelkor(ctx);
    if (!zelkor) return fail(zelkor.error());
    auto c = ConsensusContracts(ctx);
    if (!c) return fail(c.error());
    auto router = EventRouter(ctx);
    if (!router) return fail(router.error());
    auto [permits, syncPermits] = ResolveZelkorPermits(ctx);
    std::chrono::nanoseconds buffer{0};
    // An unset buffer means zero. Text that is set but does not parse fails the build, so a typing
    // error does not silently become a zero buffer.
    if (!cfg.Consensus.ChainSubmitBuffer.empty()) {
      auto d = utils::ParseDuration(cfg.Consensus.ChainSubmitBuffer);
      if (!d) return fail(rt::Wrap("parse chain submit buffer", d.error()));
      buffer = *d;
    }
    // The validator address may be zero in full mode. In other modes an empty setting has already
    // failed in ConsensusContracts above, so this conversion does not meet it.
    ConsensusParts parts{
        .chain = *chain,
        .contracts = *c,
        .validatorWalletAddress = AddressOrZero(cfg.Node.ValidatorWalletAddress),
        .signer = nodeSigner,
        .zelkor = *zelkor,
        .store = *store,
        .broker = Broker(ctx),
        .mode = cfg.Node.Mode,
        .upgrade = cfg.Upgrade,
        .router = *router,
        .permits = permits,
        .syncPermits = syncPermits,
        .chainSubmitBuffer = buffer,
    };
    // The engine's task runs on the container's context, which ends only after the run's
    // workers have returned.
    auto engine = factories_.Consensus(buildCtx_, logger_, parts);
    if (!engine) return fail(engine.error());
    logger_->Debug("consensus built");
    // The contract client was registered during its own build further up, so it stands before the
    // engine in the owner list. Code that walks the list should know that this is registration
    // order, with dependencies first.
    if (*engine) AddTaskOwner([e = *engine] { e->Close(); });
    return engine;
  });
}

// Returns callbacks and builds nothing yet; a first call of one may build the engine with its
// whole chain of dependencies. They capture this, so the container must outlive the returned
// struct.
ObservabilitySources InfrastructureDependencies::NodeObservabilitySources() {
  // One tracker for the process, made on the first request.
  auto tracker = std::make_shared<di::Once<std::shared_ptr<collectors::ProcessTracker>>>();
  return ObservabilitySources{
      .ConsensusMetrics = [this](const rt::Context& ctx) -> rt::Result<std::shared_ptr<const collectors::Consensus>> {
        auto e = Consensus(ctx);
        if (!e) return e.error();
        // A null engine becomes an error here, because the adapter would dereference it on its
        // first read.
        if (!*e) return rt::Error{di::ErrNotBuilt};
        return std::shared_ptr<const collectors::Consensus>(std::make_shared<engineMetrics>(*e));
      },
      .ConsensusChecker = [this](const rt::Context& ctx) -> rt::Result<std::shared_ptr<checks::ConsensusChecker>> {
        auto e = Consensus(ctx);
        if (!e) return e.error();
        if (!*e) return rt::Error{di::ErrNotBuilt};
        // A new adapter is made per call, but it wraps the container's one engine, so the state
        // seen is the same.
        return std::shared_ptr<checks::ConsensusChecker>(std::make_shared<engineHealth>(*e));
      },
      .StakingAddress = [this](const rt::Context& ctx) -> rt::Result<eth::Address> {
        auto c = ConsensusContracts(ctx);
        if (!c) return c.error();
        // The address is read from the contract client itself, so a null client has to be turned
        // into an error first.
        if (!*c) return rt::Error{di::ErrNotBuilt};
        return (*c)->GetStakingAddress();
      },
      .TransactionManager = [this](const rt::Context& ctx) { return TransactManager(ctx); },
      .Zelkor = [this](const rt::Context& ctx) { return Zelkor(ctx); },
      .ProcessTracker = [this, tracker](const rt::Context& ctx) {
        return tracker->Do([&]() -> rt::Result<std::shared_ptr<collectors::ProcessTracker>> {
          auto z = Zelkor(ctx);
          if (!z) return z.error();
          auto t = collectors::NewProcessTracker(logger_);
          // With a null facade the tracker is still returned, just without child processes to
          // follow. An error from the facade, by contrast, means no tracker.
          if (*z) t->SetZelkorProvider(std::make_shared<zelkorProcesses>(*z));
          return t;
        });
      },
  };
}

// True when the websocket needs a listener of its own. Without a websocket section the answer is
// no; otherwise the normalised settings and the RPC port decide, not the raw values from the file.
// WSServer uses this same test, so the two cannot disagree.
bool InfrastructureDependencies::WantsWSServer() const {
  const auto& rpc = Cfg().Node.RPC;
  if (!rpc.WebSocket) return false;
  auto ws = rpc.WebSocket->Normalised();
  return server::WantsOwnWSServer(true, ws.Enabled, ws.Port, rpc.Port);
}

namespace {

// A listener's connection caps from its settings (0: none).
void CapConnections(server::HTTPSettings& http, int maxConns, int maxConnsPerClient, int clientV6Prefix) {
  http.maxConns = maxConns;
  http.maxConnsPerClient = maxConnsPerClient;
  // A prefix of 64 is copied, while 0 or a negative value leaves the default of HTTPSettings in
  // place. The two caps above are copied as they are.
  if (clientV6Prefix > 0) http.clientV6PrefixBits = clientV6Prefix;
}

}  // namespace

// Needs nothing but the config and the logger, so the context is unused and the server can be
// built without the chain or the database.
rt::Result<std::shared_ptr<server::EchoServerProvider>> InfrastructureDependencies::RPCServer(const rt::Context&) {
  return builder_.rpcServer.Do([&]() -> rt::Result<std::shared_ptr<server::EchoServerProvider>> {
    const auto& rpc = Cfg().Node.RPC;
    server::RPCServerSettings settings{.allowedOrigins = rpc.AllowedOrigins,
                                       .trustedProxies = std::nullopt,
                                       .jsonrpcBodyLimit = rpc.MaxRequestBodyBytes,
                                       .http = {}};
    // The list as configured: empty (`[]`) trusts no proxy; an absent key keeps the default ranges.
    settings.trustedProxies = rpc.TrustedProxies;
    settings.http.ioThreads = server::DefaultSocketThreads();
    // The IPv6 prefix is an RPC setting, yet the ops, admin and websocket servers are given it
    // too, so clients are grouped alike on the four listeners.
    CapConnections(settings.http, rpc.MaxConns, rpc.MaxConnsPerClient, rpc.ClientIPv6Prefix);
    auto s = server::NewRPCServer(logger_, std::move(settings));
    if (!s) return rt::Wrap("build rpc server", s.error());
    logger_->Debug("rpc server built");
    return s;
  });
}

rt::Result<std::shared_ptr<server::EchoServerProvider>> InfrastructureDependencies::OPSServer(const rt::Context&) {
  return builder_.opsServer.Do([&]() -> rt::Result<std::shared_ptr<server::EchoServerProvider>> {
    const auto& cfg = Cfg().Node;
    server::HTTPSettings http;
    // The caps are the ops server's own; the prefix alone is borrowed from the RPC section. The
    // socket thread count is not set here, unlike for the RPC and websocket servers.
    CapConnections(http, cfg.Ops.MaxConns, cfg.Ops.MaxConnsPerClient, cfg.RPC.ClientIPv6Prefix);
    auto s = server::NewOpsServer(logger_, http);
    logger_->Debug("ops server built");
    return s;
  });
}

std::shared_ptr<server::EchoServerProvider> InfrastructureDependencies::AdminServer(const rt::Context&) {
  // The lambda has no path that returns an error, which is why the result is dereferenced without
  // a check. If a failing step is added, the signature has to change too.
  return *builder_.adminServer.Do([&]() -> rt::Result<std::shared_ptr<server::EchoServerProvider>> {
    const auto& cfg = Cfg();
    // One byte above the signing route's limit, so that the route itself answers a larger
    // body with its own text.
    server::HTTPSettings http;
    // A limit of 1000 gives the listener 1001, so a body of 1001 bytes still reaches the route and
    // is refused there. Zero or a negative limit keeps the listener's default. The cast comes
    // before the addition, so the sum is made in size_t and cannot overflow the signed setting.
    if (cfg.Node.Admin.MaxBodyBytes > 0) http.maxBodyBytes = static_cast<size_t>(cfg.Node.Admin.MaxBodyBytes) + 1;
    CapConnections(http, cfg.Node.Admin.MaxConns, cfg.Node.Admin.MaxConnsPerClient, cfg.Node.RPC.ClientIPv6Prefix);
    auto s = server::NewAdminServer(
        logger_,
        server::AdminTokens{.Zelkor = cfg.Node.Admin.ZelkorToken, .Operator = cfg.Node.OperatorToken, .Upgrade = ""},
        http);
    logger_->Debug("admin server built");
    return s;
  });
}

std::shared_ptr<server::EchoServerProvider> InfrastructureDependencies::WSServer(const rt::Context&) {
  // Tested before the stored build, so a node without its own websocket listener creates nothing.
  if (!WantsWSServer()) return nullptr;
  auto built = builder_.wsServer.Do([&]() -> rt::Result<std::shared_ptr<server::EchoServerProvider>> {
    const auto& rpc = Cfg().Node.RPC;
    server::WSServerSettings settings{.trustedProxies = std::nullopt, .http = {}};
    // The list as configured: empty (`[]`) trusts no proxy; an absent key keeps the default ranges.
    settings.trustedProxies = rpc.TrustedProxies;
    settings.http.ioThreads = server::DefaultSocketThreads();
    CapConnections(settings.http, rpc.MaxConns, rpc.MaxConnsPerClient, rpc.ClientIPv6Prefix);
    auto s = server::NewWSServer(logger_, std::move(settings));
    if (!s) return s.error();
    logger_->Debug("ws server built");
    return s;
  });
  // A failed build also comes out as null, with its error dropped. A caller that has to tell the
  // two cases apart can ask WantsWSServer: true together with a null server means the build
  // failed.
  return built.value_or(nullptr);
}

// Called from inside the builders, which may run on different threads, hence the lock. The closure
// is stored and not run here.
void InfrastructureDependencies::AddTaskOwner(std::function<void()> closeOrJoin) {
  std::lock_guard lock(ownersMu_);
  taskOwners_.push_back(std::move(closeOrJoin));
}

std::vector<std::function<void()>> InfrastructureDependencies::TaskOwners() const {
  // Returns a copy made under the lock, so the caller can run the closures, which may block while
  // closing, without holding the mutex. Owners added after this call are not in the copy.
  std::lock_guard lock(ownersMu_);
  return taskOwners_;
}

}  // namespace tw::builders
