/*
 * Builds and tears down one syncing node inside the calling process. Open stacks the layers from
 * the bottom up: store, chain client and head worker, contract client, transaction cache, facade,
 * then the engine that uses them. The workers share one cancellable context kept in Parts; Close
 * cancels it and shuts the layers down, the store last. Close also runs from the destructor and
 * tests each piece first, so a node that Open gave up on halfway is cleaned up by the same path.
 */
#include "test/sync/node.hpp"

#include "internal/node/infrastructure/cache/zelkor_contracts.hpp"
#include "internal/node/infrastructure/consensus/adapters.hpp"
#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/zelkorglue/consensus/contractsadapter/adapter.hpp"
#include "internal/node/infrastructure/zelkorglue/consensus/provider.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor_provider.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/node/services/lifecycle/lifecycle.hpp"
#include "internal/node/services/zksync/service.hpp"
#include "internal/shared/wrappers/stdlib/netwrapper/netwrapper.hpp"

namespace tw::testing::sync {
namespace {

// A full node's engine never kicks the event router off.
class IdleRouter final : public consensus::EventRouter {
 public:
  // An error rather than a quiet success, so that a call cannot pass for a started router.
  rt::Error KickOff(const rt::Context&, uint64_t) override { return rt::New("the sync tests run no event router"); }
  uint64_t ProcessingBlockNumber() const override { return 0; }
};

}  // namespace

struct SyncNode::Parts {
  logging::LoggerPtr logger;
  // Rooted in Background, not in the context given to Open: ending the caller's context does not
  // cancel this one, and Close does so through the second member.
  std::pair<rt::Context, rt::CancelFunc> run = rt::WithCancel(rt::Context::Background());
  zksync::testing::ChainClient chain;
  std::shared_ptr<services::zksync::ServiceProvider> heads;
  std::shared_ptr<zelkorglue::ZelkorProvider> zelkor;
  std::shared_ptr<lifecycle::ServiceProvider> lifecycle;
  std::optional<threads::Group> group;
  bool closed = false;
};

rt::Result<std::unique_ptr<SyncNode>> SyncNode::Open(const rt::Context& ctx, SyncNodeOptions o) {
  std::unique_ptr<SyncNode> node(new SyncNode());
  // Set before the first step that can fail, because Close returns at once without it and would
  // skip the teardown.
  node->parts_ = std::make_unique<Parts>();
  auto& p = *node->parts_;
  p.logger = o.logger ? o.logger : logging::NewNoLogger();
  const auto ctxLogger = logging::NewLoggerToCtxLogger(p.logger);
  const auto& runCtx = p.run.first;

  auto store = db::OpenStore(p.logger, o.dbDir);
  if (!store) return rt::Wrap("open the store", store.error());
  node->db_ = db::NewDB(p.logger, *store, db::TrieStorage);

  if (auto err = p.chain.Connect(o.chainPort, runCtx, p.logger)) return rt::Wrap("connect the chain client", err);
  p.heads = services::zksync::NewServiceProvider(p.logger, p.chain.zk);
  if (auto err = p.heads->StartWorker()(runCtx)) return rt::Wrap("start the head worker", err);

  config::ConsensusConfig cfg;
  cfg.AddressManager = o.addressManager.Hex();
  auto client = contracts::NewContracts(ctx, ctxLogger, p.chain.zk, cfg, {}, {}, nullptr, nullptr,
                                        contracts::ContractsSettings{.factory = nullptr, .clock = nullptr,
                                                                     .heads = std::make_shared<contracts::Heads>(),
                                                                     .transactPath = nullptr});
  if (!client) return rt::Wrap("build the contract client", client.error());
  node->contracts_ = *client;

  // The facade sees the contract client through an adapter, the transactions provider and the
  // cache; the engine below gets the same client through its own role, without this cache.
  auto transactions = zelkorconsensus::NewTransactionsProvider(ctxLogger, zelkorconsensus::AdaptContracts(node->contracts_));
  auto cached = cache::NewZelkorContractsCache(transactions, p.logger);
  config::ZelkorConfig zcfg;
  zcfg.ManagerURL = o.zelkorUrl;
  p.zelkor = zelkorglue::NewZelkor(p.logger, std::make_shared<netwrapper::NetListenerFactory>(), node->db_->Storage,
                                   node->db_->Account, p.chain.zk, cached, zcfg,
                                   zelkorglue::CommonHostData{.NodeOperatorAddress = {}, .AdminPort = 0, .AdminAuthToken = {}},
                                   o.syncPermits);
  p.lifecycle = lifecycle::NewServiceProvider(p.logger);
  p.lifecycle->Add(p.zelkor);
  // Made before Start, which takes it; if Start fails, Close still cancels the context and waits
  // for what the group already runs.
  p.group.emplace(threads::NewGroup(runCtx));
  if (auto err = p.lifecycle->Start(runCtx, *p.group)) return rt::Wrap("start the Zelkor facade", err);

  auto zelkorRole = consensus::NewZelkorRole(p.zelkor);
  // Replaces only the engine's handle; the lifecycle keeps the facade itself.
  if (o.wrapZelkor) zelkorRole = o.wrapZelkor(std::move(zelkorRole));
  auto engine = consensus::NewConsensus(
      runCtx, ctxLogger, consensus::NewZkSyncClientRole(p.chain.zk), consensus::NewContractsRole(node->contracts_), {},
      nullptr, zelkorRole, consensus::NewSyncMarkStore(node->db_),
      std::make_shared<consensus::TransactionTable>(), p.chain.broker, "full", false, rt::Signal(),
      std::make_shared<IdleRouter>(), o.syncPermits, o.syncPermits, consensus::Duration::zero(), o.settings);
  if (!engine) return rt::Wrap("build the engine", engine.error());
  node->engine_ = *engine;
  return node;
}

SyncNode::~SyncNode() { Close(); }

std::shared_ptr<pubsub::PubSub> SyncNode::Broker() const { return parts_->chain.broker; }

std::optional<uint64_t> SyncNode::Mark() const {
  auto mark = db_->GetRollupSyncData();
  if (!mark) return std::nullopt;
  return mark->BlockNumber;
}

void SyncNode::Close() {
  if (!parts_ || parts_->closed) return;
  auto& p = *parts_;
  // Set before the teardown, so a second call, such as the destructor's after an explicit Close,
  // returns at the top.
  p.closed = true;
  if (engine_) engine_->Close();
  // The cancel comes before the waits: the group and the head worker run on this context, and
  // waiting first could block for good.
  p.run.second();
  if (p.group) (void)p.group->Wait();
  if (p.lifecycle) (void)p.lifecycle->Close();
  if (p.heads) p.heads->Wait();
  if (contracts_) contracts_->Close();
  if (p.chain.zk) p.chain.zk->Close();
  // Last, since the engine and the facade were built on this store and may use it until they have
  // stopped.
  if (db_) (void)db_->Close();
}

}  // namespace tw::testing::sync
