#pragma once

// The records between the engine's state sync and the contract client's batch producer: the
// targets the engine sends, the per-block batches it applies, and the client's full record of
// one transaction that a batch carries.

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/node/infrastructure/consensus/bindings/consensusdata/consensusdata.hpp"
#include "internal/node/infrastructure/consensus/bindings/idleness/idleness.hpp"
#include "internal/node/infrastructure/consensus/contracts/transaction_data.hpp"
#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/platform/eth/rpc/types.hpp"

namespace tw::contracts {

// Read up to (and including) this block.
struct SyncTarget {
  uint64_t BlockNumber = 0;
  std::optional<ethrpc::Header> Header;  // the header of that block, when the engine holds it
};

// What one settlement block holds for the store. All lists empty: nothing to apply.
struct SyncBatch {
  uint64_t BlockNumber = 0;
  std::vector<TransactionData> AcceptedTxDatas;          // in log order, read at the block, no messages
  std::vector<dbcommon::TxID> FinalizedTxIDs;            // in log order
  std::vector<dbcommon::TxID> SuccessfulAppealsTxIDs;    // last vote revealed and activated in the block
};

}  // namespace tw::contracts
