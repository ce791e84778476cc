#include "internal/node/infrastructure/consensus/entities/run_data.hpp"

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/encoding/encoding.hpp"

namespace tw::consensus::entities {

rt::Result<ZelkorTxData> ZelkorTxDataFrom(const contracts::TransactionData& data, bool withLeaderData) {
  ZelkorTxData out;
  if (withLeaderData) {
    if (data.EqBlocksOutputs.empty()) return rt::New("leader public data is empty");
    auto leader = encoding::DecodeConsensusLeaderPublicData(data.EqBlocksOutputs);
    if (!leader) return rt::Wrap("decoding leader public data at ZelkorTxDataFrom", leader.error());
    out.LeaderPublicData = std::move(*leader);
  }
  if (data.RoundData.empty()) return rt::New("round data is empty");
  out.TxId = TxID::FromBytes(data.Id.bytes);
  out.TxSlot = data.TxSlot;
  out.TxData = data.TxCalldata;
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
  out.TxExecutionResult = data.TxExecutionResult;
  return out;
}

}  // namespace tw::consensus::entities
