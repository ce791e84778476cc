#pragma once

// The engine's roles over the node's components: the contract client, the chain client and
// the store's sync mark.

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

}  // namespace tw::consensus
