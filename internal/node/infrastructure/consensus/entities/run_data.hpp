#pragma once

// ZelkorTxData: what the engine hands to one contract run of a transaction, made from the
// chain's view of it.

#include <optional>
#include <vector>

#include "internal/node/entities/consensus.hpp"
#include "internal/node/infrastructure/consensus/entities/transaction.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"

namespace tw::contracts {
struct TransactionData;
}

namespace tw::consensus::entities {

inline constexpr int64_t kDefaultGasLimit = 500000;  // 500 s of run time

struct ZelkorTxData {
  TxID TxId{};
  eth::U256 TxSlot = 0;
  eth::Bytes TxData;
  eth::U256 Round = 0;
  std::vector<eth::U256> ActivationBlocks;
  eth::Address Activator{};
  eth::Address Sender{};
  eth::Address Recipient{};
  eth::U256 CreatedTimestamp = 0;
  eth::U256 Value = 0;
  ZelkorGas GasLimit{kDefaultGasLimit};
  std::optional<tw::entities::ConsensusLeaderPublicData> LeaderPublicData;
  eth::Hash LeaderHash{};
  uint8_t TxExecutionResult = 0;
  // The leader proposed the time-out result: there are no leader outputs (LeaderPublicData is
  // none) and TxExecutionResult is the time-out code.
  bool LeaderTimedOut = false;
};

// With withLeaderData, EqBlocksOutputs must hold the leader's decodable public data (the
// decoding error wrapped "decoding leader public data at ZelkorTxDataFrom"), or be empty for a
// leader that timed out: only the time-out code encodes to no bytes. The chain writes the
// leader's code (TxExecutionResult) when the leader reveals, so empty data is taken when that
// code is the time-out code or none is recorded yet (a commit phase, where the code is still
// behind the proposal's hash); with any other code it fails "leader public data is empty".
// Data without rounds fails "round data is empty".
rt::Result<ZelkorTxData> ZelkorTxDataFrom(const contracts::TransactionData& data, bool withLeaderData);

}  // namespace tw::consensus::entities
