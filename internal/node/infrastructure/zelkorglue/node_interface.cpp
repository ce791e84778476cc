/*
 * Answers a run's storage reads, balance queries and read-only calls. A storage read looks in
 * points_ for the version already fixed for its address and storage type; on a miss PointAsTx asks
 * the provider for the contract's last transaction with an effect, and PointAsSeqID turns that
 * into a version through the transaction-data record. Successful resolutions are kept in points_,
 * failed ones are not, so a later read tries again. A kStorageDefault point cannot be resolved
 * here and has to be placed with Seed before it is read.
 */
#include "internal/node/infrastructure/zelkorglue/node_interface.hpp"

#include <fmt/format.h>

#include "internal/node/infrastructure/zelkor/result.hpp"

namespace tw::zelkorglue {

std::string MissingTxDataError::Message() const {
  return fmt::format("{}: {}", ErrMissingTxData.Message(), eth::HexEncode(id_.bytes));
}

rt::Error NewMissingTxDataError(const dbcommon::TxID& id) { return rt::MakeError<MissingTxDataError>(id); }

// The null check comes before the dereferences and the range checks before the cast: 255 is
// returned as is, while 256 does not fit in a byte and could name another round.
rt::Result<uint8_t> RoundFromBigint(const std::optional<eth::BigInt>& round) {
  if (!round) return shared::NewErrUnreachable("round is nil");
  if (*round < 0) return shared::NewErrUnreachable("round is negative");
  if (*round >= 256) return shared::NewErrUnreachable("round >= 256");
  return static_cast<uint8_t>(*round);
}

rt::Result<dbkeys::AccountInfoVal> ReadAccInfo(const account::Repository& accounts, const kv::Reader* pending,
                                               const eth::Address& address) {
  return pending ? accounts.GetAccInfoAt(*pending, address) : accounts.GetAccInfo(address);
}

rt::Result<dbkeys::TxDataVal> ReadTxData(const account::Repository& accounts, const kv::Reader* pending,
                                         const dbcommon::TxUID& uid) {
  return pending ? accounts.GetTxDataAt(*pending, uid) : accounts.GetTxData(uid);
}

rt::Result<std::vector<uint8_t>> NodeInterface::CallEth(const rt::Context& ctx, const eth::Address& address,
                                                        std::span<const uint8_t> calldata) {
  ethrpc::CallMsg msg;
  msg.from = s_.RunningAddress;
  msg.to = address;
  msg.data.assign(calldata.begin(), calldata.end());
  // No block is named, so the call runs at the latest one, unlike GetBalance, which reads at the
  // activation block.
  return s_.Chain->CallContract(ctx, msg, std::nullopt);
}

rt::Result<eth::U256> NodeInterface::GetBalance(const rt::Context& ctx, const eth::Address& address) {
  auto balance = s_.Chain->GetBalance(ctx, address, s_.ActivationBlock);
  if (!balance) return balance.error();
  if (address == s_.RunningAddress) return *balance + s_.ExtraSelfValue;  // 256-bit, wrapping
  return *balance;
}

rt::Error NodeInterface::StorageRead(const rt::Context& ctx, zelkor::StorageType type, const eth::Address& address,
                                     const eth::Hash& slot, uint32_t index, std::span<uint8_t> buffer) {
  // Slot and index are not part of the key: reads of slots 1 and 2 of one address at the same type
  // share one resolution.
  auto it = points_.find({address, type});
  if (it == points_.end()) {
    auto seq = PointAsSeqID(ctx, address, type);
    if (!seq) return rt::Wrap("discovering point in time as seqID", seq.error());
    it = points_.emplace(StoragePoint{address, type}, *seq).first;
  }
  // Version zero is kept in points_ too, so a contract without history is resolved once.
  if (it->second == dbcommon::SeqIDZero) return {};  // no version: the caller's buffer holds zeros
  storage::SlotID slotID;
  std::copy(slot.bytes.begin(), slot.bytes.end(), slotID.begin());
  return accessor_.Read(address, it->second, slotID, index, buffer);
}

rt::Result<dbcommon::SeqID> NodeInterface::PointAsSeqID(const rt::Context& ctx, const eth::Address& address,
                                                        zelkor::StorageType type) {
  auto uid = PointAsTx(ctx, address, type);
  if (!uid) return rt::Wrap("discovering point in time", uid.error());
  // A zero id has no record to look up, so it must not reach ReadTxData.
  if (uid->IsZero()) return dbcommon::SeqIDZero;
  auto data = ReadTxData(*s_.Accounts, s_.Pending, *uid);
  if (!data) {
    s_.Logger->Error(ctx, "discoverPointInTimeAsSeqID", "address", address, "type", static_cast<int>(type), "txUID",
                     uid->String(), "error", data.error());
    if (rt::Is(data.error(), dbcommon::ErrNotFound)) return NewMissingTxDataError(uid->TxId());
    return rt::Wrap("getting txData", data.error());
  }
  return data->SeqID;
}

rt::Result<dbcommon::TxUID> NodeInterface::PointAsTx(const rt::Context& ctx, const eth::Address& address,
                                                     zelkor::StorageType type) {
  // U256 has no negative values, so an activation block of -1 is asked for as block 0.
  const eth::U256 block = s_.ActivationBlock < 0 ? eth::U256{0} : static_cast<eth::U256>(s_.ActivationBlock);
  rt::Result<zelkorconsensus::ConsensusDataTransactionData> tx = zelkorconsensus::ConsensusDataTransactionData{};
  eth::Hash running;
  running.bytes = s_.TxUID.TxId().bytes;
  switch (type) {
    case kStorageDefault:
      return shared::NewErrUnreachable("default must be known");
    case kStorageLatestFinalized:
      // The running transaction may itself be among its contract's transactions; excluding it
      // keeps the run from building on its own outcome.
      tx = address == s_.RunningAddress
               ? s_.Provider->GetLatestFinalizedTransactionWithEffectExcluding(ctx, address, block, running)
               : s_.Provider->GetLatestFinalizedTransactionWithEffect(ctx, address, block);
      if (!tx) tx = rt::Wrapf(tx.error(), "getting latest finalized transaction for {}", address.Hex());
      break;
    case kStorageLatestAccepted:
      tx = address == s_.RunningAddress
               ? s_.Provider->GetLatestAcceptedTransactionWithEffectExcluding(ctx, address, block, running)
               : s_.Provider->GetLatestAcceptedTransactionWithEffect(ctx, address, block);
      if (!tx) tx = rt::Wrapf(tx.error(), "getting latest accepted transaction for {}", address.Hex());
      break;
    default:
      return dbcommon::TxUID{};
  }
  // Logged before the error check so that failed lookups are traced too, hence the guards around
  // each use of tx.
  s_.Logger->Trace(ctx, "getting last* transaction", "error", tx ? rt::Error{} : tx.error(), "type",
                   static_cast<int>(type), "address", address, "blockNumber", block.str(), "resultTxID",
                   tx ? tx->TxId.Hex() : std::string(), "resultRound", tx ? tx->LastRound.Round.str() : std::string());
  if (!tx) return tx.error();
  // The provider answers a zero id when no transaction had an effect; PointAsSeqID maps it to
  // version zero.
  if (tx->TxId.IsZero()) return dbcommon::TxUID{};
  // Records are stored per round, so the last round selects the one holding the transaction's
  // final version.
  auto round = RoundFromBigint(eth::BigInt(tx->LastRound.Round));
  if (!round) return round.error();
  return dbcommon::NewTxUID(dbcommon::TxID::FromBytes(tx->TxId.bytes), *round);
}

}  // namespace tw::zelkorglue
