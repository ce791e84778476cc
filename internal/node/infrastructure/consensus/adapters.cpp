#include "internal/node/infrastructure/consensus/adapters.hpp"

#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/zksync/interfaces.hpp"
#include "internal/shared/errors.hpp"

namespace tw::consensus {
namespace {

class ContractsRole final : public Contracts {
 public:
  explicit ContractsRole(std::shared_ptr<contracts::Contracts> c) : c_(std::move(c)) {}
  contracts::Heads& HeadValues() override { return c_->HeadValues(); }
  rt::Result<eth::U256> GetCurrentEpoch(const rt::Context& ctx) override { return c_->GetCurrentEpoch(ctx); }
  rt::Result<eth::U256> GetCurrentFinalizedEpoch(const rt::Context& ctx) override {
    return c_->GetCurrentFinalizedEpoch(ctx);
  }
  rt::Result<bool> ValidatorNeedsPriming(const rt::Context& ctx, const eth::Address& v, const eth::U256& e) override {
    return c_->ValidatorNeedsPriming(ctx, v, e);
  }
  rt::Result<eth::Transaction> ValidatorPrime(const rt::Context& ctx, const types::Signer& s,
                                              const eth::Address& v) override {
    return c_->ValidatorPrime(ctx, s, v);
  }
  rt::Result<tw::entities::BanDetails> GetBanDetails(const rt::Context& ctx, const eth::Address& v) override {
    return c_->GetBanDetails(ctx, v);
  }
  rt::Result<contracts::IIdlenessTimeouts> GetIdleness(const rt::Context& ctx) override { return c_->GetIdleness(ctx); }
  rt::Result<std::vector<eth::Address>> GetActiveValidators(const rt::Context& ctx) override {
    return c_->GetActiveValidators(ctx);
  }
  rt::Result<eth::U256> GetHangingTransactionMultiple(const rt::Context& ctx) override {
    return c_->GetHangingTransactionMultiple(ctx);
  }
  rt::Result<eth::Transaction> ProcessIdleness(const rt::Context& ctx, const types::Signer& s,
                                               const TxID& id) override {
    return c_->ProcessIdleness(ctx, s, id);
  }

  // ---- finalization and epochs ----
  rt::Error WaitUntilCanFinalize(const rt::Context& ctx, const types::Signer& s, const TxID& id,
                                 const eth::Address& recipient) override {
    return c_->WaitUntilCanFinalize(ctx, s, id, recipient);
  }
  rt::Result<eth::Transaction> FinalizeTransaction(const rt::Context& ctx, const types::Signer& s,
                                                   const TxID& id) override {
    return c_->FinalizeTransaction(ctx, s, id);
  }
  rt::Result<contracts::ConsensusDataTransactionData> GetData(const rt::Context& ctx, const TxID& id,
                                                              const std::vector<TxStatus>& statuses) override {
    return c_->GetData(ctx, id, statuses);
  }
  rt::Result<TxStatus> GetTransactionStatusWithTimestamp(const rt::Context& ctx, const TxID& id,
                                                         const eth::U256& timestamp) override {
    return c_->GetTransactionStatusWithTimestamp(ctx, id, timestamp);
  }
  void ResetActiveValidators() override { c_->ResetActiveValidators(); }
  rt::Result<Duration> GetEpochDuration(const rt::Context& ctx) override { return c_->GetEpochDuration(ctx); }
  rt::Result<Duration> GetEpochZeroMinDuration(const rt::Context& ctx) override {
    return c_->GetEpochZeroMinDuration(ctx);
  }
  rt::Result<Duration> GetEpochExtraDuration(const rt::Context& ctx) override { return c_->GetEpochExtraDuration(ctx); }
  rt::Result<rt::WallTime> GetEpochStartTime(const rt::Context& ctx, const eth::U256& epoch) override {
    auto [start, err] = c_->GetEpochStartTime(ctx, epoch);
    if (err) return err;
    return start;
  }
  rt::Result<bool> CanAdvance(const rt::Context& ctx) override { return c_->CanAdvance(ctx); }
  rt::Result<eth::Transaction> EpochAdvance(const rt::Context& ctx, const types::Signer& s) override {
    return c_->EpochAdvance(ctx, s);
  }
  rt::Result<std::vector<TxID>> GetUnfinishedTransactions(const rt::Context& ctx, const eth::U256& epoch) override {
    return c_->GetUnfinishedTransactions(ctx, epoch);
  }
  rt::Result<bool> GetHasPendingTribunals(const rt::Context& ctx, const eth::U256& epoch) override {
    return c_->GetHasPendingTribunals(ctx, epoch);
  }
  rt::Result<bool> IsAtFinalizedQueueHead(const rt::Context& ctx, const eth::Address& recipient,
                                          const TxID& id) override {
    return c_->IsAtFinalizedQueueHead(ctx, recipient, id);
  }
  // Interim, until the duties branch lands.
  rt::Result<contracts::TransactionData> GetAllDataWithWorkaround(const rt::Context& ctx, const types::Signer& s,
                                                                  const TxID& id, std::optional<uint64_t> block,
                                                                  const std::vector<TxStatus>& st) override {
    return c_->GetAllDataWithWorkaround(ctx, s, id, block, st);
  }

 private:
  std::shared_ptr<contracts::Contracts> c_;
};

class ZkSyncClientRole final : public ZkSyncClient {
 public:
  explicit ZkSyncClientRole(std::shared_ptr<zksync::ZkSynClient> c) : c_(std::move(c)) {}
  rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) override { return c_->BlockNumber(ctx); }

 private:
  std::shared_ptr<zksync::ZkSynClient> c_;
};

class DBSyncMark final : public SyncMarkStore {
 public:
  explicit DBSyncMark(std::shared_ptr<db::DBProvider> db) : db_(std::move(db)) {}
  rt::Result<uint64_t> SyncedBlockNumber() const override {
    auto mark = db_->GetRollupSyncData();
    if (!mark) return mark.error();
    return mark->BlockNumber;
  }

 private:
  std::shared_ptr<db::DBProvider> db_;
};

}  // namespace

std::shared_ptr<Contracts> NewContractsRole(std::shared_ptr<contracts::Contracts> client) {
  return std::make_shared<ContractsRole>(std::move(client));
}
std::shared_ptr<ZkSyncClient> NewZkSyncClientRole(std::shared_ptr<zksync::ZkSynClient> client) {
  return std::make_shared<ZkSyncClientRole>(std::move(client));
}
std::shared_ptr<SyncMarkStore> NewSyncMarkStore(std::shared_ptr<db::DBProvider> db) {
  return std::make_shared<DBSyncMark>(std::move(db));
}

}  // namespace tw::consensus
