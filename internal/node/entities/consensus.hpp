#pragma once

// The records a consensus run produces and the consensus steps exchange: the leader's public
// data, the receipt a validator commits to, and the part of it that is hashed separately.

#include <array>
#include <cstdint>
#include <vector>

#include "internal/node/infrastructure/consensus/bindings/bindcommon/bindcommon.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"

namespace tw::entities {

// The leader's nondeterministic (equivalence) outputs of its run, one per such call, in call
// order. Validators reuse them in their own runs.
struct ConsensusLeaderPublicData {
  std::vector<eth::Bytes> EqOutputs;
  bool operator==(const ConsensusLeaderPublicData&) const = default;
};

struct ConsensusMessagesAndOtherFields {
  std::vector<bindcommon::IMessagesSubmittedMessage> Messages;
  std::array<uint8_t, 32> OtherFieldsHash{};
  bool operator==(const ConsensusMessagesAndOtherFields&) const = default;
};

// What a node's run of a transaction amounts to, as committed and revealed on chain.
struct ConsensusReceipt {
  eth::Address Address;  // the validator wallet of the node that made it
  eth::U256 Salt = 0;
  uint8_t Code = 0;  // 3: the run timed out
  ConsensusMessagesAndOtherFields MessagesAndOtherFields;
  bool operator==(const ConsensusReceipt&) const = default;
};

}  // namespace tw::entities
