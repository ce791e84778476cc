#include "internal/node/infrastructure/consensus/adapters.hpp"

#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/db/dbkeys/keys.hpp"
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
  rt::Result<eth::Transaction> ProcessIdleness(const rt::Context&, const types::Signer&, const TxID&) override {
    return rt::Wrap("process idleness", shared::ErrNotImplemented);
  }
  // ---- state sync ----
  rt::Error FilterTransactionSync(const rt::Context& ctx, uint64_t start, rt::Chan<contracts::SyncTarget> targets,
                                  rt::Chan<contracts::SyncBatch> batches,
                                  std::shared_ptr<contracts::TransactionLatestPreloader> preloader) override {
    return c_->FilterTransactionSync(ctx, start, std::move(targets), std::move(batches), std::move(preloader));
  }
  rt::Result<uint64_t> FindAcceptanceBlock(const rt::Context& ctx, const TxID& txID) override {
    return c_->FindAcceptanceBlock(ctx, txID);
  }
  rt::Result<contracts::TransactionData> GetAllData(const rt::Context& ctx, const TxID& txID,
                                                    std::optional<uint64_t> blockNumber,
                                                    const std::vector<TxStatus>& statuses) override {
    return c_->GetAllData(ctx, txID, blockNumber, statuses);
  }
  rt::Result<eth::U256> Genesis(const rt::Context& ctx) override { return c_->Genesis(ctx); }
  void UpdateTimeouts(const contracts::IIdlenessTimeouts& timeouts) override { c_->UpdateTimeouts(timeouts); }
  void UpdateEpochDuration(const eth::U256& seconds) override { c_->UpdateEpochDuration(seconds); }
  void ResetActiveValidators() override { c_->ResetActiveValidators(); }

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

// ---- state sync ----
// A block's index builder whose Commit keeps the block record already stored: the blooms and
// kinds of both are joined (a recovery may have indexed one round of the block before the block
// itself is applied, or after).
class MergingBlockBuilder final : public events::BlockBuilder {
 public:
  MergingBlockBuilder(std::unique_ptr<events::BlockBuilder> inner, std::shared_ptr<kv::Store> db, dbkeys::Block block,
                      dbcommon::Writer& w)
      : inner_(std::move(inner)), db_(std::move(db)), block_(block), w_(w) {}
  rt::Error TxAccepted(const eth::Address& address, const dbcommon::TxUID& uid,
                       const std::vector<events::RawEvent>& evs) override {
    return inner_->TxAccepted(address, uid, evs);
  }
  rt::Error TxFinalized(const eth::Address& address, const dbcommon::TxUID& uid) override {
    return inner_->TxFinalized(address, uid);
  }
  rt::Error TxUnaccepted(const eth::Address& address, const dbcommon::TxUID& uid) override {
    return inner_->TxUnaccepted(address, uid);
  }
  rt::Error Commit() override {
    TW_RETURN_IF_ERROR(inner_->Commit());
    const auto key = dbkeys::EventsBlockBloomKey{block_}.Encode();
    auto stored = db_->Get(key);
    if (!stored) return rt::Is(stored.error(), dbcommon::ErrNotFound) ? rt::Error{} : rt::Wrap("read block index", stored.error());
    const auto* pending = dbcommon::PendingReader(w_);
    if (!pending) return {};
    auto fresh = pending->Get(key);
    if (!fresh) return rt::Wrap("read block index", fresh.error());
    auto merged = dbkeys::DecodeEventsBlockBloomVal(fresh->Data());
    const auto old = dbkeys::DecodeEventsBlockBloomVal(stored->Data());
    for (size_t i = 0; i < merged.Bloom.size(); ++i) merged.Bloom[i] |= old.Bloom[i];
    merged.KindMask |= old.KindMask;
    return w_.Set(key, merged.Encode());
  }

 private:
  std::unique_ptr<events::BlockBuilder> inner_;
  std::shared_ptr<kv::Store> db_;
  dbkeys::Block block_;
  dbcommon::Writer& w_;
};

class DBSyncMark final : public SyncMarkStore {
 public:
  explicit DBSyncMark(std::shared_ptr<db::DBProvider> db) : db_(std::move(db)) {}
  rt::Result<uint64_t> SyncedBlockNumber() const override {
    auto mark = db_->GetRollupSyncData();
    if (!mark) return mark.error();
    return mark->BlockNumber;
  }
  // ---- state sync ----
  rt::Error WithWriter(const std::function<rt::Error(dbcommon::Writer&)>& fn) override { return db_->WithWriter(fn); }
  rt::Error SaveSyncMark(dbcommon::Writer& w, uint64_t blockNumber) override {
    return db_->SaveRollupSyncData(w, db::RollupSyncData{.BlockNumber = blockNumber});
  }
  std::shared_ptr<events::BlockBuilder> NewBlockBuilder(uint64_t blockNumber, dbcommon::Writer& w) override {
    const auto block = dbkeys::Block::FromUint64(blockNumber);
    return std::make_shared<MergingBlockBuilder>(db_->Events->NewBlockBuilder(block, w), db_->DB, block, w);
  }
  rt::Error SaveExecTrace(dbcommon::Writer& w, const dbcommon::TxUID& uid, trace::VMResult& result) override {
    return db_->Trace->SaveExecTrace(w, uid, result);
  }
  rt::Result<bool> TxApplied(const dbcommon::TxUID& uid) const override {
    auto data = db_->Account->GetTxData(uid);
    if (data) return true;
    if (rt::Is(data.error(), dbcommon::ErrNotFound)) return false;
    return data.error();
  }

 private:
  std::shared_ptr<db::DBProvider> db_;
};

// ---- state sync ----
class ZelkorRole final : public Zelkor {
 public:
  explicit ZelkorRole(std::shared_ptr<zelkorglue::Zelkor> z) : z_(std::move(z)) {}
  rt::Error SetPermits(const rt::Context& ctx, int permits) override { return z_->SetPermits(ctx, permits); }
  zelkor::RunOutcome RunContract(const rt::Context& ctx, dbcommon::Writer& w, const zelkorglue::Transaction& tx) override {
    return z_->RunContract(ctx, w, tx);
  }
  std::optional<zelkorglue::HealthSignal> Healthy() override { return z_->Healthy(); }
  std::shared_ptr<contracts::TransactionLatestPreloader> GetTransactionLatestPreloader() override {
    return z_->GetTransactionLatestPreloader();
  }

 private:
  std::shared_ptr<zelkorglue::Zelkor> z_;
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

// ---- state sync ----
std::shared_ptr<Zelkor> NewZelkorRole(std::shared_ptr<zelkorglue::Zelkor> zelkor) {
  return std::make_shared<ZelkorRole>(std::move(zelkor));
}

}  // namespace tw::consensus
