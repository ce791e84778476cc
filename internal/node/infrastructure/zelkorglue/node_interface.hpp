#pragma once

// The node's answers to one run's host calls: storage at a point in time (the state the run
// builds on, or a contract's state after its latest accepted or finalized transaction with an
// effect), read-only chain calls and balances. A point in time becomes a storage version once
// per run and stays fixed for the rest of it. Store reads go through the caller's open batch
// when there is one, so a run sees the versions and records that earlier runs of the same
// batch wrote.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "internal/node/infrastructure/db/account/account.hpp"
#include "internal/node/infrastructure/db/storage/repository.hpp"
#include "internal/node/infrastructure/zelkor/run.hpp"
#include "internal/node/infrastructure/zelkorglue/consensus/provider.hpp"
#include "internal/node/infrastructure/zelkorglue/manager_client.hpp"
#include "internal/node/infrastructure/zksync/interfaces.hpp"

namespace tw::zelkorglue {

using zelkorconsensus::TransactionProvider;

inline constexpr zelkor::StorageType kStorageDefault = 0;
inline constexpr zelkor::StorageType kStorageLatestFinalized = 1;
inline constexpr zelkor::StorageType kStorageLatestAccepted = 2;

// A transaction whose transaction-data record the store lacks. It is ErrMissingTxData.
class MissingTxDataError final : public rt::ErrorValue {
 public:
  explicit MissingTxDataError(dbcommon::TxID id) : id_(id) {}
  std::string Message() const override;
  std::vector<rt::Error> Unwrap() const override { return {ErrMissingTxData}; }
  const dbcommon::TxID& TxID() const { return id_; }

 private:
  dbcommon::TxID id_;
};
rt::Error NewMissingTxDataError(const dbcommon::TxID& id);

// The round of a chain record as one byte.
rt::Result<uint8_t> RoundFromBigint(const std::optional<eth::BigInt>& round);

using StoragePoint = std::pair<eth::Address, zelkor::StorageType>;

struct NodeInterfaceSettings {
  eth::Address RunningAddress{};
  int64_t Type = 0;  // the run's TransactionType
  dbcommon::TxUID TxUID{};
  eth::BigInt ActivationBlock = 0;
  eth::U256 ExtraSelfValue = 0;  // added to the running contract's own balance
  logging::CtxLoggerPtr Logger{};
  std::shared_ptr<account::Repository> Accounts{};
  // The caller's open batch (its pending writes over committed data); null: committed data.
  const kv::Reader* Pending = nullptr;
  std::shared_ptr<zksync::VMChain> Chain{};
  std::shared_ptr<TransactionProvider> Provider{};
};

class NodeInterface final : public zelkor::NodeInterface {
 public:
  // The accessor must outlive the instance.
  NodeInterface(NodeInterfaceSettings settings, storage::Accessor& accessor)
      : s_(std::move(settings)), accessor_(accessor) {}

  rt::Result<std::vector<uint8_t>> CallEth(const rt::Context& ctx, const eth::Address& address,
                                           std::span<const uint8_t> calldata) override;
  rt::Result<eth::U256> GetBalance(const rt::Context& ctx, const eth::Address& address) override;
  rt::Error StorageRead(const rt::Context& ctx, zelkor::StorageType type, const eth::Address& address,
                        const eth::Hash& slot, uint32_t index, std::span<uint8_t> buffer) override;

  // Fixes a point before the run.
  void Seed(const eth::Address& address, zelkor::StorageType type, dbcommon::SeqID seq) { points_[{address, type}] = seq; }
  const std::map<StoragePoint, dbcommon::SeqID>& Points() const { return points_; }

  // The storage version of a point in time (not kept).
  rt::Result<dbcommon::SeqID> PointAsSeqID(const rt::Context& ctx, const eth::Address& address,
                                           zelkor::StorageType type);

 private:
  rt::Result<dbcommon::TxUID> PointAsTx(const rt::Context& ctx, const eth::Address& address, zelkor::StorageType type);

  NodeInterfaceSettings s_;
  storage::Accessor& accessor_;
  std::map<StoragePoint, dbcommon::SeqID> points_;
};

// The store reads of a run through the caller's batch when it has one.
rt::Result<dbkeys::AccountInfoVal> ReadAccInfo(const account::Repository& accounts, const kv::Reader* pending,
                                               const eth::Address& address);
rt::Result<dbkeys::TxDataVal> ReadTxData(const account::Repository& accounts, const kv::Reader* pending,
                                         const dbcommon::TxUID& uid);

}  // namespace tw::zelkorglue
