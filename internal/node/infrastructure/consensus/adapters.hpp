#pragma once

// The engine's roles over the node's components: the contract client, the chain client, the
// store (sync mark, write batches, event index, traces) and the Zelkor facade.

#include <memory>

#include "internal/node/infrastructure/consensus/consensus.hpp"

namespace tw::db {
class DBProvider;
}
namespace tw::zksync {
class ZkSynClient;
}

namespace tw::consensus {

std::shared_ptr<Contracts> NewContractsRole(std::shared_ptr<contracts::Contracts> client);
std::shared_ptr<ZkSyncClient> NewZkSyncClientRole(std::shared_ptr<zksync::ZkSynClient> client);
std::shared_ptr<SyncMarkStore> NewSyncMarkStore(std::shared_ptr<db::DBProvider> db);
// ---- state sync ----
std::shared_ptr<Zelkor> NewZelkorRole(std::shared_ptr<zelkorglue::Zelkor> zelkor);

// Any router with KickOff and ProcessingBlockNumber (the node's eventrouter::EventRouter) as
// the router the engine drives.
template <class R>
std::shared_ptr<EventRouter> AsEventRouterRole(std::shared_ptr<R> router) {
  class Adapter final : public EventRouter {
   public:
    explicit Adapter(std::shared_ptr<R> r) : r_(std::move(r)) {}
    rt::Error KickOff(const rt::Context& ctx, uint64_t startBlock) override { return r_->KickOff(ctx, startBlock); }
    uint64_t ProcessingBlockNumber() const override { return r_->ProcessingBlockNumber(); }

   private:
    std::shared_ptr<R> r_;
  };
  return std::make_shared<Adapter>(std::move(router));
}

}  // namespace tw::consensus
