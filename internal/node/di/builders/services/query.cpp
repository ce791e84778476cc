// The query and debug services over the node's components: the Zelkor facade, the chain
// client, the contract client, the contracts' latest transactions, the store's repositories
// and the engine's transaction helpers.

#include "internal/node/di/builders/services/query.hpp"

#include "internal/node/api/app/http/handlers/rpc/records.hpp"
#include "internal/node/di/builders/services/services.hpp"
#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/consensus/entities/run_data.hpp"
#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/encoding/encoding.hpp"
#include "internal/node/infrastructure/zelkorglue/consensus/provider.hpp"
#include "internal/node/infrastructure/zelkorglue/node_interface.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor_provider.hpp"
#include "internal/node/services/debug/service.hpp"
#include "internal/node/services/tarnwell/service.hpp"
#include "internal/shared/wrappers/stdlib/netwrapper/netwrapper.hpp"

namespace tw::builders {
namespace {

namespace qs = services::tarnwell;

// Narrows the Zelkor facade to the two calls the query service makes, so the service does not
// depend on the facade's lifecycle, permits or health side.
class queryZelkor final : public qs::Zelkor {
 public:
  explicit queryZelkor(std::shared_ptr<zelkorglue::Zelkor> z) : z_(std::move(z)) {}
  std::shared_ptr<zelkor::Manager> GetManager() override { return z_->GetManager(); }
  zelkor::RunOutcome RunContract(const rt::Context& ctx, dbcommon::Writer& w, const zelkorglue::Transaction& tx) override {
    return z_->RunContract(ctx, w, tx);
  }

 private:
  std::shared_ptr<zelkorglue::Zelkor> z_;
};

// The query service needs just the block height from the chain client, so that is all this view
// passes on; errors go through unchanged.
class queryChain final : public qs::EthClient {
 public:
  explicit queryChain(std::shared_ptr<zksync::ZkSync> c) : c_(std::move(c)) {}
  rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) override { return c_->BlockNumber(ctx); }

 private:
  std::shared_ptr<zksync::ZkSync> c_;
};

// Forwards the two contract reads with their arguments untouched. The block stays optional on the
// way through, so what a missing one means is settled by the contract client.
class queryContracts final : public qs::Contracts {
 public:
  explicit queryContracts(std::shared_ptr<contracts::Contracts> c) : c_(std::move(c)) {}
  rt::Result<contracts::TransactionData> GetAllData(const rt::Context& ctx, const dbcommon::TxID& id,
                                                    std::optional<uint64_t> block,
                                                    const std::vector<types::TxStatus>& statuses) override {
    return c_->GetAllData(ctx, id, block, statuses);
  }
  rt::Result<types::TxStatus> GetTransactionStatusWithTimestamp(const rt::Context& ctx, const dbcommon::TxID& id,
                                                                const eth::U256& timestamp) override {
    return c_->GetTransactionStatusWithTimestamp(ctx, id, timestamp);
  }

 private:
  std::shared_ptr<contracts::Contracts> c_;
};

// The query service gives block numbers as BigInt and the provider takes U256, so both lookups
// convert the block before forwarding; accepted and finalized differ in nothing else here.
class queryTransactions final : public qs::TransactionProvider {
 public:
  explicit queryTransactions(std::shared_ptr<zelkorconsensus::TransactionsProvider> p) : p_(std::move(p)) {}
  rt::Result<consensusdata::ConsensusDataTransactionData> GetLatestAcceptedTransactionWithEffect(
      const rt::Context& ctx, const eth::Address& address, const eth::BigInt& block) override {
    return p_->GetLatestAcceptedTransactionWithEffect(ctx, address, eth::U256(block));
  }
  rt::Result<consensusdata::ConsensusDataTransactionData> GetLatestFinalizedTransactionWithEffect(
      const rt::Context& ctx, const eth::Address& address, const eth::BigInt& block) override {
    return p_->GetLatestFinalizedTransactionWithEffect(ctx, address, eth::U256(block));
  }

 private:
  std::shared_ptr<zelkorconsensus::TransactionsProvider> p_;
};

// The store's repositories, each as the services read them.
class storeRepos final : public qs::AccountRepo,
                         public qs::StorageRepo,
                         public qs::TraceDB,
                         public services::debug::AccountRepo,
                         public services::debug::StorageRepo {
 public:
  // One object stands in for five interfaces of two services. It holds no state but the shared
  // store, so the same instance can be handed out for several of them, and it keeps the store
  // alive as long as a service holds it.
  explicit storeRepos(std::shared_ptr<db::DBProvider> s) : s_(std::move(s)) {}
  rt::Result<dbkeys::TxDataVal> GetTxData(const dbcommon::TxUID& uid) const override { return s_->Account->GetTxData(uid); }
  rt::Result<std::vector<dbcommon::StorageStateItem>> GetStorage(const rt::Context& ctx, const eth::Address& address,
                                                                 dbcommon::SeqID version, size_t maxBytes) const override {
    return s_->Storage->GetStorage(ctx, address, version, maxBytes);
  }
  // The slot is read through a callback: `reads` gets the readers, and the error it returns has
  // the same channel as one from the repository. The context is not passed on, so cancelling it
  // does not interrupt a read from here.
  rt::Error ReadSlot(const rt::Context&, const eth::Address& address, dbcommon::SeqID version, const eth::Hash& slot,
                     const std::function<rt::Error(const SlotReader&)>& reads) const override {
    return qs::ReadRepositorySlot(*s_->Storage, address, version, slot, reads);
  }
  rt::Result<trace::VMResult> GetExecTrace(const dbcommon::TxUID& uid) const override {
    return s_->Trace->GetExecTrace(uid);
  }
  // The byte limit goes down to the repository with the call, as it does in GetStorage, so the
  // size is bounded where the data is gathered and not after a full copy has been made.
  rt::Result<std::string> DumpDebugTrie(const rt::Context& ctx, const eth::Address& address, dbcommon::SeqID version,
                                        size_t maxBytes) const override {
    return s_->Storage->DumpDebugTrie(ctx, address, version, maxBytes);
  }

 private:
  std::shared_ptr<db::DBProvider> s_;
};

// The engine's call-data decoding and run input.
class queryEngine final : public qs::Engine {
 public:
  // Moves the decoded code, call data and extra part into the service's own type, which keeps the
  // encoding types out of the query service. A decoding error is returned as it is, without a
  // phrase of its own.
  rt::Result<qs::TxCallData> DecodeTxCallData(int64_t type, std::span<const uint8_t> payload, bool readAllowed) override {
    auto d = encoding::DecodeTxCallData(static_cast<entities::TransactionType>(type), payload, readAllowed);
    if (!d) return d.error();
    return qs::TxCallData{.Code = std::move(d->code), .Calldata = std::move(d->calldata), .Extra = std::move(d->extra)};
  }
  // Turns a chain record into what a replay needs, by way of the same conversion the consensus
  // engine's entities offer. A record that conversion refuses, such as one with a success code and
  // no leader outputs, fails here with the conversion's message.
  rt::Result<qs::ReplayData> ZelkorTxDataFrom(const contracts::TransactionData& data) override {
    auto d = consensus::entities::ZelkorTxDataFrom(data, true);
    if (!d) return d.error();
    qs::ReplayData r;
    // The last activation block counts, since the replay is about the last round: a record with
    // activation blocks 40 and 42 gives 42. With an empty list the field keeps its default.
    if (!d->ActivationBlocks.empty()) r.ActivationBlock = eth::BigInt(d->ActivationBlocks.back());
    r.Activator = d->Activator;
    r.Sender = d->Sender;
    r.Recipient = d->Recipient;
    r.Value = d->Value;
    r.Slot = eth::BigInt(d->TxSlot);
    r.Calldata = d->TxData;
    // The record counts whole seconds since the epoch, so the number must be wrapped in seconds
    // before it becomes a wall time; 1'700'000'000 taken as nanoseconds would be under two seconds
    // after 1970.
    r.CreatedAt = rt::WallTime(std::chrono::seconds(static_cast<int64_t>(d->CreatedTimestamp)));
    if (d->LeaderPublicData) {
      // LeaderData stays null when the record has no leader outputs. Read it together with
      // LeaderTimedOut: in a round decided on a time-out the pointer is null and the flag is true,
      // so a caller must look before it dereferences.
      r.LeaderData = std::make_shared<const entities::ConsensusLeaderPublicData>(*d->LeaderPublicData);
    }
    r.LeaderTimedOut = d->LeaderTimedOut;
    return r;
  }
};

}  // namespace

// The engine has no fields, so separate instances behave alike and callers need not share one.
std::shared_ptr<qs::Engine> NewQueryEngine() { return std::make_shared<queryEngine>(); }

// Sets the Tarnwell and Debug factories and leaves the other slots of `f` alone. Both defaults
// check their parts themselves, because a container can answer a component as a success with a
// null pointer.
void AddDefaultQueryFactories(ServiceFactories& f) {
  f.Tarnwell = [](const rt::Context& ctx, logging::LoggerPtr logger,
                  const TarnwellParts& p) -> rt::Result<std::shared_ptr<qs::ServiceProvider>> {
    // The adapters below dereference these five parts without a check of their own, so a null one
    // has to be stopped here. The broker is not among them and is passed on as it came.
    if (!p.zelkor || !p.chain || !p.contracts || !p.transactions || !p.store) return rt::Error{di::ErrNotBuilt};
    // The same repository view is given to the dependencies three times, as account, storage and
    // trace source, so all three read one store.
    auto repos = std::make_shared<storeRepos>(p.store);
    // The limits and time-outs arrive already resolved in the parts. A request whose context has
    // no client IP gets an empty client name, and rounds are widened to BigInt for the facade's
    // conversion.
    qs::Dependencies deps{
        .contracts = std::make_shared<queryContracts>(p.contracts),
        .transactionProvider = std::make_shared<queryTransactions>(p.transactions),
        .accountRepo = repos,
        .storageRepo = repos,
        .pubsub = p.broker,
        .db = repos,
        .engine = NewQueryEngine(),
        .roundFromBigint = [](const eth::U256& round) { return zelkorglue::RoundFromBigint(eth::BigInt(round)); },
        .schemaRun = nullptr,
        .codeSlot = zelkorglue::CodeSlotID(),
        .netListener = std::make_shared<netwrapper::NetListenerFactory>(),
        .gateSize = p.gateSize,
        .clientShare = p.clientShare,
        .clientOf = [](const rt::Context& c) { return rpc::ClientIPFromContext(c).value_or(""); },
        .chainReadTimeout = p.chainReadTimeout,
        .maxStateBytes = p.maxStateBytes,
        .clock = nullptr,
    };
    // The context given here is kept apart from a request's: the container passes its own build
    // context, because the service runs work that outlives the call that built it.
    return std::make_shared<qs::ServiceProvider>(ctx, logging::NewLoggerToCtxLogger(std::move(logger)),
                                                 std::make_shared<queryZelkor>(p.zelkor),
                                                 std::make_shared<queryChain>(p.chain), p.syncWaitTimeout,
                                                 std::move(deps));
  };
  // The facade is part of the factory's signature but goes unused here; debug reads come from the
  // store alone. One repository view serves as both the account and the storage side.
  f.Debug = [](logging::CtxLoggerPtr logger, std::shared_ptr<zelkorglue::Zelkor>,
               std::shared_ptr<db::DBProvider> store) -> rt::Result<std::shared_ptr<services::debug::ServiceProvider>> {
    if (!store) return rt::Error{di::ErrNotBuilt};
    auto repos = std::make_shared<storeRepos>(store);
    return std::make_shared<services::debug::ServiceProvider>(std::move(logger), repos, repos);
  };
}

}  // namespace tw::builders
