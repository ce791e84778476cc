#pragma once

// Emits logs from a stand-in contract's own address, for tests of log queries and live log
// subscriptions: standinEmitMany in one transaction of the deployer (an unlocked account of
// a local chain), mined before the call returns.
//
//   testing::EmitLogs(anvil->Url(), set->deployer, set->contracts.at("ConsensusMain"),
//                     {{{acceptedId, txId}, {}}});

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/eth/types.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::testing {

struct StandinLog {
  std::vector<eth::Hash> topics;  // up to four
  eth::Bytes data;
};

struct EmittedLogs {
  eth::Hash txHash;
  uint64_t blockNumber = 0;
};

rt::Result<EmittedLogs> EmitLogs(const std::string& rpcUrl, const eth::Address& deployer, const eth::Address& contract,
                                 const std::vector<StandinLog>& logs);

}  // namespace tw::testing
