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

// ProcessIdleness fails as not implemented until the contract client sends processIdleness.
std::shared_ptr<Contracts> NewContractsRole(std::shared_ptr<contracts::Contracts> client);
std::shared_ptr<ZkSyncClient> NewZkSyncClientRole(std::shared_ptr<zksync::ZkSynClient> client);
std::shared_ptr<SyncMarkStore> NewSyncMarkStore(std::shared_ptr<db::DBProvider> db);
// ---- state sync ----
std::shared_ptr<Zelkor> NewZelkorRole(std::shared_ptr<zelkorglue::Zelkor> zelkor);

}  // namespace tw::consensus
