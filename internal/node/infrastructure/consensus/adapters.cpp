/*
 * Fits the contracts client, the zkSync client, the database provider and the Zelkor object to the
 * interfaces the consensus code uses. Each adapter holds a shared pointer to its target and mostly
 * passes calls through with results and errors unchanged. The real work lies on the storage side:
 * a block index builder that joins its record with the stored one on commit, and a lookup that
 * turns "not found" into a plain false. Storage writes go through a writer supplied by the caller,
 * so the caller decides which belong together. The factory functions at the end are the way in
 * from outside.
 */
#include "internal/node/infrastructure/consensus/adapters.hpp"

#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/db/dbkeys/keys.hpp"
#include "internal/node/infrastructure/zksync/interfaces.hpp"

namespace tw::consensus {
namespace {

// A forwarding layer without state, caching, retries or locking of its own. A new method on the
// Contracts interface needs its override here, or the class stays abstract and NewContractsRole no
// longer compiles.
class ContractsRole final : public Contracts {
 public:
  // The client must not be null: the methods dereference it without a check, so a null would show
  // up only at the first call.
  explicit ContractsRole(std::shared_ptr<contracts::Contracts> c) : c_(std::move(c)) {}
  // The reference comes straight from the client. The shared pointer held here keeps that client
  // alive as long as this adapter exists, so a caller should not keep the reference longer than
  // the adapter.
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
  rt::Result<Duration> GetEpochDuration(const rt::Context& ctx) override { return c_->GetEpochDuration(ctx); }
  rt::Result<Duration> GetEpochZeroMinDuration(const rt::Context& ctx) override {
    return c_->GetEpochZeroMinDuration(ctx);
  }
  rt::Result<Duration> GetEpochExtraDuration(const rt::Context& ctx) override { return c_->GetEpochExtraDuration(ctx); }
  // The one method here that reshapes its result: the client answers with a value and an error
  // side by side, and the interface wants a single Result. The error is looked at first, so a
  // start time that came with an error does not reach the caller.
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

  // ---- duties ----
  rt::Result<contracts::TransactionData> GetAllDataWithWorkaround(const rt::Context& ctx, const types::Signer& s,
                                                                  const TxID& id, std::optional<uint64_t> block,
                                                                  const std::vector<TxStatus>& st) override {
    return c_->GetAllDataWithWorkaround(ctx, s, id, block, st);
  }
  // The creation time and the epoch are neighbours of the same type. Swapping them would compile
  // without a word, so the order has to be checked by eye here and at the call sites.
  rt::Result<eth::Address> GetNextActivatorWithWorkaround(const rt::Context& ctx, const types::Signer& s,
                                                          const eth::Hash& seed, uint64_t slot,
                                                          const eth::U256& created, const eth::U256& epoch) override {
    return c_->GetNextActivatorWithWorkaround(ctx, s, seed, slot, created, epoch);
  }
  // The consumed list stands between the creation time and the epoch here, unlike in the activator
  // call above, so arguments cannot be copied over from one to the other unchanged.
  rt::Result<eth::Address> GetNextLeaderWithWorkaround(const rt::Context& ctx, const types::Signer& s,
                                                       const eth::Hash& seed, uint64_t slot, const eth::U256& created,
                                                       const std::vector<eth::Address>& consumed,
                                                       const eth::U256& epoch) override {
    return c_->GetNextLeaderWithWorkaround(ctx, s, seed, slot, created, consumed, epoch);
  }
  // Takes the leader call's arguments plus the number of validators wanted, which goes before the
  // consumed list. The number is signed and is not range-checked here.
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
  // The last two arguments are both byte strings, first eq and then the proof, so the compiler
  // would not notice an exchange.
  rt::Result<eth::Transaction> ProposeReceipt(const rt::Context& ctx, const types::Signer& s, const TxID& id,
                                              const eth::Hash& h, const eth::U256& block, const eth::Bytes& eq,
                                              const eth::Bytes& proof) override {
    return c_->ProposeReceipt(ctx, s, id, h, block, eq, proof);
  }
  // The index is signed and goes on unchecked. validatorIndex yields -1 for a node outside the
  // list, so that case has to be handled before the call.
  rt::Result<eth::Transaction> CommitVote(const rt::Context& ctx, const types::Signer& s, const TxID& id,
                                          const eth::Hash& h, int64_t index) override {
    return c_->CommitVote(ctx, s, id, h, index);
  }
  // Three hashes stand in a row, h, mof and other, after the salt. Their order is the only thing
  // that tells them apart, so keep it identical in the interface, here and in the client.
  rt::Result<eth::Transaction> LeaderRevealVote(const rt::Context& ctx, const types::Signer& s, const TxID& id,
                                                const eth::U256& salt, const eth::Hash& h, const eth::Hash& mof,
                                                const eth::Hash& other, uint8_t code,
                                                const std::vector<contracts::IMessagesSubmittedMessage>& m) override {
    return c_->LeaderRevealVote(ctx, s, id, salt, h, mof, other, code, m);
  }
  // Here the vote type separates the two hashes and the nonce follows them, an order that differs
  // from the leader's reveal above.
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
  // ---- state sync ----
  rt::Error FilterTransactionSync(const rt::Context& ctx, uint64_t start, rt::Chan<contracts::SyncTarget> targets,
                                  rt::Chan<contracts::SyncBatch> batches,
                                  std::shared_ptr<contracts::TransactionLatestPreloader> preloader) override {
    return c_->FilterTransactionSync(ctx, start, std::move(targets), std::move(batches), std::move(preloader));
  }
  rt::Result<uint64_t> FindAcceptanceBlock(const rt::Context& ctx, const TxID& txID) override {
    return c_->FindAcceptanceBlock(ctx, txID);
  }
  // The read without a signer. An empty block number is passed on empty; no block is filled in
  // here.
  rt::Result<contracts::TransactionData> GetAllData(const rt::Context& ctx, const TxID& txID,
                                                    std::optional<uint64_t> blockNumber,
                                                    const std::vector<TxStatus>& statuses) override {
    return c_->GetAllData(ctx, txID, blockNumber, statuses);
  }
  rt::Result<eth::U256> Genesis(const rt::Context& ctx) override { return c_->Genesis(ctx); }
  // This and the next two calls push settings into the client or reset what it holds. They return
  // nothing, so a caller learns of no failure.
  void UpdateTimeouts(const contracts::IIdlenessTimeouts& timeouts) override { c_->UpdateTimeouts(timeouts); }
  void UpdateEpochDuration(const eth::U256& seconds) override { c_->UpdateEpochDuration(seconds); }
  void ResetActiveValidators() override { c_->ResetActiveValidators(); }

 private:
  std::shared_ptr<contracts::Contracts> c_;
};

class ZkSyncClientRole final : public ZkSyncClient {
 public:
  // Of the whole zkSync client only the block number is offered to consensus code. As above, the
  // client must not be null.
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
  // The inner builder, the block and the writer must belong together: Commit looks up the key of
  // this block in this writer, expecting the inner builder to have put its record there. The
  // writer is held by reference, so the builder must not be used after the writer is gone.
  MergingBlockBuilder(std::unique_ptr<events::BlockBuilder> inner, std::shared_ptr<kv::Store> db, dbkeys::Block block,
                      dbcommon::Writer& w)
      : inner_(std::move(inner)), db_(std::move(db)), block_(block), w_(w) {}
  // This and the next two methods only collect through the inner builder; the joining with the
  // stored record waits until Commit.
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
  // Lets the inner builder write its record, then replaces that with the union of it and the
  // stored one. The second write goes to the same key through the same writer. Since the union
  // only adds bits, committing the same block again changes nothing.
  rt::Error Commit() override {
    // This has to come first: the fresh record read further down exists in the writer only after
    // the inner commit.
    TW_RETURN_IF_ERROR(inner_->Commit());
    const auto key = dbkeys::EventsBlockBloomKey{block_}.Encode();
    auto stored = db_->Get(key);
    // With nothing stored for this block the inner builder's record is already right. Another read
    // error must stop the commit, or the new record would replace an old one that was not merged.
    if (!stored) return rt::Is(stored.error(), dbcommon::ErrNotFound) ? rt::Error{} : rt::Wrap("read block index", stored.error());
    // The fresh record is read back from the writer's own pending data. A writer that offers no
    // such reader keeps the inner builder's record as written.
    const auto* pending = dbcommon::PendingReader(w_);
    if (!pending) return {};
    auto fresh = pending->Get(key);
    // A missing key counts as an error here, unlike for the stored record, because the inner
    // commit is expected to have written it just before.
    if (!fresh) return rt::Wrap("read block index", fresh.error());
    auto merged = dbkeys::DecodeEventsBlockBloomVal(fresh->Data());
    const auto old = dbkeys::DecodeEventsBlockBloomVal(stored->Data());
    // A bloom can be joined bit by bit: a stored byte 0x05 and a fresh byte 0x18 give 0x1D, so
    // whatever either filter matched still matches. Dropping the old bits would make lookups miss
    // events already indexed for this block.
    for (size_t i = 0; i < merged.Bloom.size(); ++i) merged.Bloom[i] |= old.Bloom[i];
    // The same union for the kinds: masks 1 and 2 become 3.
    merged.KindMask |= old.KindMask;
    return w_.Set(key, merged.Encode());
  }

 private:
  std::unique_ptr<events::BlockBuilder> inner_;
  std::shared_ptr<kv::Store> db_;
  dbkeys::Block block_;
  // A reference and not an owner: the writer belongs to whoever opened it.
  dbcommon::Writer& w_;
};

// Gathers what state sync needs from the event, trace and account stores behind one interface.
// Reads go directly to the provider, while writes take the caller's writer.
class DBSyncMark final : public SyncMarkStore {
 public:
  explicit DBSyncMark(std::shared_ptr<db::DBProvider> db) : db_(std::move(db)) {}
  // Unpacks the block number from the stored sync data. A read error is returned as it is and not
  // taken for block 0.
  rt::Result<uint64_t> SyncedBlockNumber() const override {
    auto mark = db_->GetRollupSyncData();
    if (!mark) return mark.error();
    return mark->BlockNumber;
  }
  // ---- state sync ----
  rt::Error WithWriter(const std::function<rt::Error(dbcommon::Writer&)>& fn) override { return db_->WithWriter(fn); }
  // The mark is written through the caller's writer, so it can go into the same batch as the data
  // of the block it stands for.
  rt::Error SaveSyncMark(dbcommon::Writer& w, uint64_t blockNumber) override {
    return db_->SaveRollupSyncData(w, db::RollupSyncData{.BlockNumber = blockNumber});
  }
  // The same block and writer go to the inner builder and to the wrapper. If they differed, Commit
  // would merge the record of another block or look for it in another writer. The store is passed
  // as well, as the source of the record saved earlier.
  std::shared_ptr<events::BlockBuilder> NewBlockBuilder(uint64_t blockNumber, dbcommon::Writer& w) override {
    const auto block = dbkeys::Block::FromUint64(blockNumber);
    return std::make_shared<MergingBlockBuilder>(db_->Events->NewBlockBuilder(block, w), db_->DB, block, w);
  }
  rt::Error SaveExecTrace(dbcommon::Writer& w, const dbcommon::TxUID& uid, trace::VMResult& result) override {
    return db_->Trace->SaveExecTrace(w, uid, result);
  }
  // Marking and clearing go through a writer, so a trace and the change to its owed mark can be
  // written together; OwedTraces lists the marks without one.
  rt::Error MarkTraceOwed(dbcommon::Writer& w, const dbcommon::TxUID& uid, uint64_t block) override {
    return db_->Trace->MarkOwed(w, uid, block);
  }
  rt::Error ClearTraceOwed(dbcommon::Writer& w, const dbcommon::TxUID& uid) override {
    return db_->Trace->ClearOwed(w, uid);
  }
  rt::Result<std::vector<trace::OwedTrace>> OwedTraces() const override { return db_->Trace->Owed(); }
  // A transaction counts as applied when its account data exists. Only a "not found" becomes
  // false; other errors stay errors, so a failing read cannot make an applied transaction look new
  // and be run again.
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
  // Another plain pass-through that shares ownership of its target, which must not be null.
  explicit ZelkorRole(std::shared_ptr<zelkorglue::Zelkor> z) : z_(std::move(z)) {}
  rt::Error SetPermits(const rt::Context& ctx, int permits) override { return z_->SetPermits(ctx, permits); }
  // The caller's writer goes along with the run, so what the run writes to it stays under the
  // caller's control.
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

// The adapter classes sit in an unnamed namespace, so other source files get them only through
// these functions, typed as the interface. The pointer is moved in, and the adapter becomes a
// co-owner of the client.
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
