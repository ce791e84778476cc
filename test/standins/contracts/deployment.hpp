#pragma once

// Deploys the stand-in consensus contracts to a chain (tools/deploy.js under node) and reads
// back where they went, for C++ tests of the node against them.
//
//   auto set = testing::DeployStandins(anvil->Url());
//   eth::Address main = set->contracts.at("ConsensusMain");

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/eth/types.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::testing {

struct StandinValidator {
  eth::Address wallet;
  eth::Address operatorAddress;
  bool ghost = false;
};

struct StandinDeployment {
  uint64_t chainId = 0;
  eth::Address deployer;
  eth::Address addressManager;
  // By address-manager key ("ConsensusMain", "ITarnwellStaking", …) and "AddressManager".
  std::map<std::string, eth::Address> contracts;
  std::vector<StandinValidator> validators;
};

struct StandinOptions {
  int validators = 1;  // operators: the chain's unlocked accounts after the deployer
  int ghosts = 0;
  // When set, the address manager answers at this address instead of where it was deployed.
  std::string addressManagerAt = {};
};

// True when node and the npm test peers are installed.
bool StandinsAvailable();

rt::Result<StandinDeployment> DeployStandins(const std::string& rpcUrl, const StandinOptions& options = {});

}  // namespace tw::testing
