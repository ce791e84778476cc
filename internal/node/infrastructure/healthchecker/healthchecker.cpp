/*
 * Turns the node's connectivity and consensus checkers into one fixed list of checks, connectivity
 * first. Time-outs are resolved here through GetTimeout, so the defaults for unset values are
 * settled before any check runs.
 */
#include "internal/node/infrastructure/healthchecker/healthchecker.hpp"

namespace tw::healthchecker {

std::shared_ptr<DefaultHealthChecker> NewDefaultHealthChecker(
    const Config& config, std::shared_ptr<zksync::ZkSyncConnectivityChecker> zkSyncConnectivityChecker,
    std::shared_ptr<checks::ConsensusChecker> consensusChecker) {
  std::vector<checks::Check> list;
  list.push_back(checks::NewZkSyncConnectivityCheck(std::move(zkSyncConnectivityChecker),
                                                    config.ZkSyncConnectivity.GetTimeout()));
  list.push_back(checks::NewConsensusCheck(std::move(consensusChecker), config.Consensus.GetTimeout()));
  return std::make_shared<DefaultHealthChecker>(std::move(list));
}

}  // namespace tw::healthchecker
