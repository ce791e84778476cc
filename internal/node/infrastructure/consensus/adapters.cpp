#include "internal/node/infrastructure/consensus/adapters.hpp"

#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/zksync/interfaces.hpp"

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
  rt::Result<eth::Transaction> ProcessIdleness(const rt::Context& ctx, const types::Signer& s, const TxID& id) override {
    return c_->ProcessIdleness(ctx, s, id);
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
