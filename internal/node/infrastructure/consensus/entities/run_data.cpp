/*
 * Converts the chain's view of a transaction into the input for one contract run. The leader's
 * part is settled first, either decoded from its public data or marked as timed out, and the
 * remaining fields are then copied over. A failure on the way returns an error and no partly
 * filled result.
 */
#include "internal/node/infrastructure/consensus/entities/run_data.hpp"

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/encoding/encoding.hpp"
#include "internal/node/infrastructure/zelkorglue/receipt.hpp"

namespace tw::consensus::entities {

namespace {

// What the chain holds as the leader's code before the leader reveals.
constexpr uint8_t kNoCodeRecorded = 0;

}  // namespace

rt::Result<ZelkorTxData> ZelkorTxDataFrom(const contracts::TransactionData& data, bool withLeaderData) {
  ZelkorTxData out;
  out.TxExecutionResult = data.TxExecutionResult;
  if (withLeaderData && data.EqBlocksOutputs.empty()) {
    const uint8_t code = data.TxExecutionResult;
    if (code != zelkorglue::kVoteTimeout && code != kNoCodeRecorded) return rt::New("leader public data is empty");
    out.LeaderTimedOut = true;
    // Code 0, none recorded yet, is rewritten to the time-out code here, so callers see the same
    // result in both accepted cases.
    out.TxExecutionResult = zelkorglue::kVoteTimeout;
  } else if (withLeaderData) {
    auto leader = encoding::DecodeConsensusLeaderPublicData(data.EqBlocksOutputs);
    if (!leader) return rt::Wrap("decoding leader public data at ZelkorTxDataFrom", leader.error());
    out.LeaderPublicData = std::move(*leader);
  }
  // This must come before the back() call below, which is undefined on an empty vector.
  if (data.RoundData.empty()) return rt::New("round data is empty");
  out.TxId = TxID::FromBytes(data.Id.bytes);
  out.TxSlot = data.TxSlot;
  out.TxData = data.TxCalldata;
  // The last entry is taken as the current round.
  out.Round = data.RoundData.back().Round;
  out.ActivationBlocks.reserve(data.ReadStateBlockRanges.size());
  for (const auto& r : data.ReadStateBlockRanges) out.ActivationBlocks.push_back(r.ActivationBlock);
  out.Activator = data.Activator;
  out.Sender = data.Sender;
  out.Recipient = data.Recipient;
  out.CreatedTimestamp = data.Timestamps.Created;
  out.Value = data.Value;
  out.GasLimit = ZelkorGas{kDefaultGasLimit};
  out.LeaderHash = data.TxExecutionHash;
  return out;
}

}  // namespace tw::consensus::entities
