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

  // ---- duties ----
  rt::Result<contracts::TransactionData> GetAllDataWithWorkaround(const rt::Context& ctx, const types::Signer& s,
                                                                  const TxID& id, std::optional<uint64_t> block,
                                                                  const std::vector<TxStatus>& st) override {
    return c_->GetAllDataWithWorkaround(ctx, s, id, block, st);
  }
  rt::Result<eth::Address> GetNextActivatorWithWorkaround(const rt::Context& ctx, const types::Signer& s,
                                                          const eth::Hash& seed, uint64_t slot,
                                                          const eth::U256& created, const eth::U256& epoch) override {
    return c_->GetNextActivatorWithWorkaround(ctx, s, seed, slot, created, epoch);
  }
  rt::Result<eth::Address> GetNextLeaderWithWorkaround(const rt::Context& ctx, const types::Signer& s,
                                                       const eth::Hash& seed, uint64_t slot, const eth::U256& created,
                                                       const std::vector<eth::Address>& consumed,
                                                       const eth::U256& epoch) override {
    return c_->GetNextLeaderWithWorkaround(ctx, s, seed, slot, created, consumed, epoch);
  }
  rt::Result<std::vector<eth::Address>> GetNextValidatorsWithWorkaround(const rt::Context& ctx, const types::Signer& s,
                                                                        const eth::Hash& seed, uint64_t slot,
                                                                        const eth::U256& created, int64_t n,
                                                                        const std::vector<eth::Address>& consumed,
                                                                        const eth::U256& epoch) override {
    return c_->GetNextValidatorsWithWorkaround(ctx, s, seed, slot, created, n, consumed, epoch);
  }
  rt::Result<TxStatus> WaitUntilAnyStatusWithWorkaround(const rt::Context& ctx, const types::Signer& s, const TxID& id,
                                                        const std::vector<TxStatus>& st) override {
    return c_->WaitUntilAnyStatusWithWorkaround(ctx, s, id, st);
  }
  rt::Result<bool> CanActivate(const rt::Context& ctx, const TxID& id, const eth::Address& r) override {
    return c_->CanActivate(ctx, id, r);
  }
  rt::Error WaitUntilCanActivate(const rt::Context& ctx, const types::Signer& s, const TxID& id,
                                 const eth::Address& r) override {
    return c_->WaitUntilCanActivate(ctx, s, id, r);
  }
  rt::Error WaitUntilCanPropose(const rt::Context& ctx, const types::Signer& s, const TxID& id) override {
    return c_->WaitUntilCanPropose(ctx, s, id);
  }
  rt::Error WaitUntilCanCommit(const rt::Context& ctx, const types::Signer& s, const TxID& id) override {
    return c_->WaitUntilCanCommit(ctx, s, id);
  }
  rt::Error WaitUntilCanAppealCommit(const rt::Context& ctx, const types::Signer& s, const TxID& id) override {
    return c_->WaitUntilCanAppealCommit(ctx, s, id);
  }
  rt::Error WaitUntilCanRevealLeader(const rt::Context& ctx, const types::Signer& s, const TxID& id) override {
    return c_->WaitUntilCanRevealLeader(ctx, s, id);
  }
  rt::Error WaitUntilCanReveal(const rt::Context& ctx, const types::Signer& s, const TxID& id) override {
    return c_->WaitUntilCanReveal(ctx, s, id);
  }
  rt::Error WaitUntilCanAppealReveal(const rt::Context& ctx, const types::Signer& s, const TxID& id) override {
    return c_->WaitUntilCanAppealReveal(ctx, s, id);
  }
  rt::Result<eth::Transaction> ActivateTransaction(const rt::Context& ctx, const types::Signer& s, const TxID& id,
                                                   const eth::Bytes& proof) override {
    return c_->ActivateTransaction(ctx, s, id, proof);
  }
  rt::Result<eth::Transaction> ProposeReceipt(const rt::Context& ctx, const types::Signer& s, const TxID& id,
                                              const eth::Hash& h, const eth::U256& block, const eth::Bytes& eq,
                                              const eth::Bytes& proof) override {
    return c_->ProposeReceipt(ctx, s, id, h, block, eq, proof);
  }
  rt::Result<eth::Transaction> CommitVote(const rt::Context& ctx, const types::Signer& s, const TxID& id,
                                          const eth::Hash& h, int64_t index) override {
    return c_->CommitVote(ctx, s, id, h, index);
  }
  rt::Result<eth::Transaction> LeaderRevealVote(const rt::Context& ctx, const types::Signer& s, const TxID& id,
                                                const eth::U256& salt, const eth::Hash& h, const eth::Hash& mof,
                                                const eth::Hash& other, uint8_t code,
                                                const std::vector<contracts::IMessagesSubmittedMessage>& m) override {
    return c_->LeaderRevealVote(ctx, s, id, salt, h, mof, other, code, m);
  }
  rt::Result<eth::Transaction> RevealVote(const rt::Context& ctx, const types::Signer& s, const TxID& id,
                                          const eth::Hash& h, uint8_t type, const eth::Hash& mof,
                                          const eth::U256& nonce, int64_t index) override {
    return c_->RevealVote(ctx, s, id, h, type, mof, nonce, index);
  }
  rt::Result<eth::Transaction> LeaderIdleness(const rt::Context& ctx, const types::Signer& s, const TxID& id) override {
    return c_->LeaderIdleness(ctx, s, id);
  }
  rt::Result<std::vector<eth::Address>> GetConsumedValidators(const rt::Context& ctx, const TxID& id) override {
    return c_->GetConsumedValidators(ctx, id);
  }
  rt::Result<eth::Hash> RecipientRandomSeed(const rt::Context& ctx, const eth::Address& r) override {
    return c_->RecipientRandomSeed(ctx, r);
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
