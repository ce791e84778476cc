#pragma once

// The contract client's full record of one transaction as read at one block, alone so that
// consumers of the client's reads can name it without the client itself.

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/node/infrastructure/consensus/bindings/consensusdata/consensusdata.hpp"
#include "internal/node/infrastructure/consensus/bindings/idleness/idleness.hpp"

namespace tw::contracts {

struct TransactionData : consensusdata::ITransactionsTransaction {
  idleness::IIdlenessTimestamps Timestamps;
  std::vector<consensusdata::ITransactionsRoundData> RoundData;
  std::vector<consensusdata::IMessagesSubmittedMessage> Messages;
  std::optional<uint64_t> BlockNumber;  // absent: read at the latest block
};

}  // namespace tw::contracts
