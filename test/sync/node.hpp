#pragma once

// A node's state-sync side, wired as the node wires it, for the sync tests and the sync
// benchmark: the chain client and its head worker, the contract client over the stand-in
// contracts, a RocksDB store in a folder, the Zelkor facade over the stand-in manager (external
// mode) with the transaction cache, and the consensus engine in full mode.
//
//   auto node = testing::sync::SyncNode::Open(ctx, {.chainPort = anvil->Port(), ...});
//   (*node)->Engine().Sync(syncCtx);   // until syncCtx ends
//   (*node)->Close();

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::db {
class DBProvider;
}
namespace tw::contracts {
class Contracts;
}

namespace tw::testing::sync {

struct SyncNodeOptions {
  uint16_t chainPort = 0;  // anvil on 127.0.0.1
  eth::Address addressManager;
  std::string zelkorUrl;  // the stand-in manager, running its modules
  std::string dbDir;
  logging::LoggerPtr logger;  // null: none
  consensus::ConsensusSettings settings = {};
  int syncPermits = 4;
  // Wraps the engine's view of the Zelkor facade (a benchmark times the runs); none: as it is.
  std::function<std::shared_ptr<consensus::Zelkor>(std::shared_ptr<consensus::Zelkor>)> wrapZelkor;
};

class SyncNode {
 public:
  static rt::Result<std::unique_ptr<SyncNode>> Open(const rt::Context& ctx, SyncNodeOptions options);
  ~SyncNode();
  SyncNode(const SyncNode&) = delete;
  SyncNode& operator=(const SyncNode&) = delete;

  consensus::Consensus& Engine() { return *engine_; }
  std::shared_ptr<db::DBProvider> Store() const { return db_; }
  std::shared_ptr<pubsub::PubSub> Broker() const;
  contracts::Contracts& ContractClient() { return *contracts_; }
  // The stored sync mark; none before the first block commits.
  std::optional<uint64_t> Mark() const;

  // Stops the engine, the facade, the chain worker and client, and closes the store; idempotent.
  void Close();

 private:
  struct Parts;
  SyncNode() = default;
  std::unique_ptr<Parts> parts_;
  std::shared_ptr<consensus::Consensus> engine_;
  std::shared_ptr<db::DBProvider> db_;
  std::shared_ptr<contracts::Contracts> contracts_;
};

}  // namespace tw::testing::sync
