#pragma once

// The query service behind every tarn_ method and the debug trace: contract calls simulated in
// Zelkor against the synced state, contract code, state and schema, transaction receipts and
// statuses from the consensus contracts, and how far Zelkor has synced.
//
// One task follows "zelkor-synced-block" and re-publishes an empty notice on
// "tarnwell.zelkor-synced-block-updated" after each new value, on which every waiting query
// waits. Runs started by clients (calls, schema runs, replays) share Zelkor's permits with the
// sync and the duties, so each takes a slot of a gate first, and a full gate answers at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/node/infrastructure/db/dbcommon/writer.hpp"
#include "internal/node/infrastructure/db/dbkeys/keys.hpp"
#include "internal/node/infrastructure/db/storage/repository.hpp"
#include "internal/node/infrastructure/tarnwell/records.hpp"
#include "internal/node/infrastructure/zelkor/run.hpp"
#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/platform/threads/value_cell.hpp"
#include "internal/shared/infrastructure/pubsub/pubsub.hpp"

namespace tw::services::tarnwell {

namespace records = ::tw::tarnwell;

// ---- what the service needs of the rest of the node ------------------------------------------

class Zelkor {
 public:
  virtual ~Zelkor() = default;
  virtual std::shared_ptr<zelkor::Manager> GetManager() = 0;
  virtual zelkor::RunOutcome RunContract(const rt::Context& ctx, dbcommon::Writer& w, const zelkorglue::Transaction& tx) = 0;
};

class EthClient {
 public:
  virtual ~EthClient() = default;
  virtual rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) = 0;
};

class Contracts {
 public:
  virtual ~Contracts() = default;
  virtual rt::Result<contracts::TransactionData> GetAllData(const rt::Context& ctx, const dbcommon::TxID& id,
                                                            std::optional<uint64_t> block,
                                                            const std::vector<types::TxStatus>& statuses) = 0;
  virtual rt::Result<types::TxStatus> GetTransactionStatusWithTimestamp(const rt::Context& ctx, const dbcommon::TxID& id,
                                                                        const eth::U256& timestamp) = 0;
};

// The newest transaction of a contract with an effect as of a block; a record with the zero
// id when there is none.
class TransactionProvider {
 public:
  virtual ~TransactionProvider() = default;
  virtual rt::Result<consensusdata::ConsensusDataTransactionData> GetLatestAcceptedTransactionWithEffect(
      const rt::Context& ctx, const eth::Address& address, const eth::BigInt& block) = 0;
  virtual rt::Result<consensusdata::ConsensusDataTransactionData> GetLatestFinalizedTransactionWithEffect(
      const rt::Context& ctx, const eth::Address& address, const eth::BigInt& block) = 0;
};

class AccountRepo {
 public:
  virtual ~AccountRepo() = default;
  virtual rt::Result<dbkeys::TxDataVal> GetTxData(const dbcommon::TxUID& uid) const = 0;
};

class StorageRepo {
 public:
  virtual ~StorageRepo() = default;
  // maxBytes (0: none): past that many bytes of pages, dbcommon::ErrTooLarge, found early.
  virtual rt::Result<std::vector<dbcommon::StorageStateItem>> GetStorage(const rt::Context& ctx, const eth::Address& address,
                                                                         dbcommon::SeqID version,
                                                                         size_t maxBytes) const = 0;
  // Copies bytes [offset, offset + buf.size()) of a slot into buf, leaving those of pages that
  // do not exist as they are.
  using SlotReader = std::function<rt::Error(uint64_t offset, std::span<uint8_t> buf)>;
  // Runs reads with a reader of one slot of one version; all its reads see one snapshot.
  virtual rt::Error ReadSlot(const rt::Context& ctx, const eth::Address& address, dbcommon::SeqID version,
                             const eth::Hash& slot, const std::function<rt::Error(const SlotReader&)>& reads) const = 0;
};

class TraceDB {
 public:
  virtual ~TraceDB() = default;
  // The store's not-found error when none is stored.
  virtual rt::Result<trace::VMResult> GetExecTrace(const dbcommon::TxUID& uid) const = 0;
};

// A stored payload split by transaction kind.
struct TxCallData {
  eth::Bytes Code;
  eth::Bytes Calldata;
  eth::Bytes Extra;
};

// What a replay takes from the chain's record of a transaction (the engine's run input).
struct ReplayData {
  eth::BigInt ActivationBlock = 0;  // the last of the activation blocks
  eth::Address Activator;
  eth::Address Sender;
  eth::Address Recipient;
  eth::U256 Value = 0;
  eth::BigInt Slot = 0;
  eth::Bytes Calldata;  // the stored payload
  rt::WallTime CreatedAt{};
  std::shared_ptr<const entities::ConsensusLeaderPublicData> LeaderData;
  // The round was decided on the leader's time-out: there are no outputs to run with, and the
  // state sync applied it as the time-out result without a run.
  bool LeaderTimedOut = false;
};

// The engine's transaction helpers.
class Engine {
 public:
  virtual ~Engine() = default;
  // Type 1: [code, calldata, extra]; type 0, and 2 when reading is allowed: [calldata, extra].
  virtual rt::Result<TxCallData> DecodeTxCallData(int64_t type, std::span<const uint8_t> payload, bool readAllowed) = 0;
  // The run input of the record's last round, leader public data included.
  virtual rt::Result<ReplayData> ZelkorTxDataFrom(const contracts::TransactionData& data) = 0;
};

// The round number of a chain round (none, negative or 256 and above fail).
using RoundFromBigintFunc = std::function<rt::Result<uint8_t>(const eth::U256&)>;
// The low-level run of a schema request (zelkor::Run in the node).
using SchemaRunFunc = std::function<zelkor::RunOutcome(const rt::Context&, std::shared_ptr<zelkor::NodeInterface>,
                                                       const zelkor::Message&, const zelkor::RunData&)>;

// ---- the gate of client runs -----------------------------------------------------------------

// At most a fixed number of slots taken at once, and at most a share of them by one client;
// TryTake never waits.
class Gate {
 public:
  explicit Gate(int64_t slots, int64_t perClient = 0)
      : slots_(slots < 1 ? 1 : slots), perClient_(perClient < 1 ? slots_ : perClient) {}
  class Slot {
   public:
    Slot() = default;
    Slot(Gate* g, std::string client) : g_(g), client_(std::move(client)) {}
    Slot(Slot&& o) noexcept : g_(std::exchange(o.g_, nullptr)), client_(std::move(o.client_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (g_) g_->Release(client_);
    }
    explicit operator bool() const { return g_ != nullptr; }

   private:
    Gate* g_ = nullptr;
    std::string client_;
  };
  // A slot; none when every slot is taken (why: ErrZelkorBusy) or when the client (an empty
  // name is the node itself, which has no share) holds its share (why: ErrClientBusy).
  Slot TryTake(const std::string& client = {}, rt::Error* why = nullptr);
  int64_t Size() const { return slots_; }
  int64_t PerClient() const { return perClient_; }

 private:
  void Release(const std::string& client);

  const int64_t slots_;
  const int64_t perClient_;
  std::mutex mu_;
  int64_t taken_ = 0;
  std::unordered_map<std::string, int64_t> byClient_;
};

// node.rpc.max_concurrent_vm_calls when set above 0; else half the normal permits, at least
// 1; 1 when no permits were resolved.
int64_t ResolveGateSize(int64_t configured, int64_t normalPermits);
// node.rpc.max_concurrent_vm_calls_per_client when set above 0; else half the gate, at least 1.
int64_t ResolveClientShare(int64_t configured, int64_t gateSize);

// ---- the service ----------------------------------------------------------------------------

struct Dependencies {
  std::shared_ptr<Contracts> contracts;
  std::shared_ptr<TransactionProvider> transactionProvider;
  std::shared_ptr<AccountRepo> accountRepo;
  std::shared_ptr<StorageRepo> storageRepo;
  std::shared_ptr<pubsub::PubSub> pubsub;
  std::shared_ptr<TraceDB> db;
  std::shared_ptr<Engine> engine;
  RoundFromBigintFunc roundFromBigint;
  SchemaRunFunc schemaRun;  // none: zelkor::Run
  // The slot that holds a contract's code in its storage.
  eth::Hash codeSlot;
  // The node's network listener for schema runs.
  std::shared_ptr<netwrapper::ListenerFactory> netListener;
  int64_t gateSize = 1;
  // Runs one client may have going at once (0: the whole gate).
  int64_t clientShare = 0;
  // The client a call comes from (its address); none, or an empty name: the node itself.
  std::function<std::string(const rt::Context&)> clientOf;
  // The longest a read of the settlement chain (receipts, statuses, a contract's latest
  // transaction) may take for a client's call; 0: only the call's own deadline.
  rt::Duration chainReadTimeout{0};
  // The largest contract state and code answer, in bytes of the answer (0: no cap).
  int64_t maxStateBytes = 0;
  std::shared_ptr<const rt::Clock> clock;  // none: the real clock (the message date, "now")
};

// Blocks a requested block may lie above the newest chain head the node knows and still be
// waited for: the client may have seen a head or two that the node has not.
inline constexpr uint64_t kHeadMargin = 16;
// Calls parked for a block still to be synced, per client and in all.
inline constexpr size_t kMaxParkedPerClient = 64;
inline constexpr size_t kMaxParked = 4096;
// Receipts of finalized transactions kept to answer without the chain.
inline constexpr size_t kMaxFinalizedReceipts = 1024;


class ServiceProvider {
 public:
  // Starts the follow task on ctx; Close (or destruction) stops and joins it.
  ServiceProvider(const rt::Context& ctx, logging::CtxLoggerPtr logger, std::shared_ptr<Zelkor> zelkor,
                  std::shared_ptr<EthClient> client, rt::Duration syncWaitTimeout, Dependencies deps);
  ~ServiceProvider();
  ServiceProvider(const ServiceProvider&) = delete;
  ServiceProvider& operator=(const ServiceProvider&) = delete;
  void Close();

  rt::Result<records::TarnCallResponse> TarnCall(const rt::Context& ctx, const records::TarnCallArgs& args);
  rt::Result<records::GetContractCodeResponse> GetContractCode(const rt::Context& ctx, const eth::Address& address,
                                                               const std::optional<eth::BigInt>& block,
                                                               const std::string& status);
  rt::Result<records::GetContractStateResponse> GetContractState(const rt::Context& ctx, const eth::Address& address,
                                                                 const std::optional<eth::BigInt>& block,
                                                                 const std::string& status);
  rt::Result<records::GetContractSchemaResponse> GetContractSchema(const rt::Context& ctx, const eth::Bytes& code);
  rt::Result<records::GetTransactionReceiptResponse> GetTransactionReceipt(const rt::Context& ctx, const eth::Hash& id);
  rt::Result<records::GetTransactionStatusResponse> GetTransactionStatus(const rt::Context& ctx, const std::string& id,
                                                                         std::optional<int64_t> timestamp);
  // The chain's head is read once for every call that asks while a read is out: however many
  // clients ask, the node's chain client has one such read in flight.
  rt::Result<records::ZelkorSyncStatusResult> GetZelkorSyncStatus(const rt::Context& ctx);
  // The calls waiting for a head read that another call started.
  size_t HeadReadWaitersForTest() const;
  rt::Result<records::DebugTraceTransactionResponse> DebugTraceTransaction(const rt::Context& ctx,
                                                                           const dbcommon::TxID& id, uint8_t round);

  // Calls resume once, when the synced block reaches the block asked for (block 1 when none
  // is given and nothing is synced yet), when syncWaitTimeout has passed or when ctx ends,
  // from the task that saw it; nothing holds a task meanwhile. False, and resume is not
  // called, when there is nothing to wait for: the block is synced, lies beyond the chain head
  // the node knows (or no head is known yet), or the client's parked calls are at their cap.
  bool WhenSynced(const rt::Context& ctx, std::optional<uint64_t> block, std::function<void()> resume);

  uint64_t ZelkorSyncedBlock() const { return syncedBlock_.Get(); }
  const Gate& RunGate() const { return gate_; }
  size_t Parked() const;

 private:
  rt::Error Follow(const rt::Context& ctx);
  rt::Error WaitForZelkorSync(const rt::Context& ctx, uint64_t target);
  // The block served: the requested one (after waiting for it) or the synced one; a not-synced
  // failure as UserErr.
  struct Served {
    eth::BigInt block = 0;
    uint64_t synced = 0;
    rt::Error userErr;
  };
  Served WaitServed(const rt::Context& ctx, const std::optional<eth::BigInt>& block);
  rt::Result<dbcommon::SeqID> AddressBlockToSeqID(const rt::Context& ctx, const eth::BigInt& block,
                                                  const std::string& status, const eth::Address& address);
  // The version of the contract's storage served at the block; zero with userErr set when
  // there is none to serve.
  rt::Result<dbcommon::SeqID> ContractVersion(const rt::Context& ctx, const std::optional<eth::BigInt>& block,
                                              const std::string& status, const eth::Address& address,
                                              rt::Error& userErr);
  rt::Result<trace::VMResult> Replay(const rt::Context& ctx, const dbcommon::TxID& id, uint8_t round,
                                     const ReplayData& data);
  rt::WallTime Now() const;
  std::string ClientOf(const rt::Context& ctx) const;
  // The newest head known; with mayAsk, the chain is asked (at most once a second) when the
  // target lies above it. 0: none known.
  uint64_t KnownHead(const rt::Context& ctx, uint64_t target, bool mayAsk);
  void SawHead(uint64_t n);
  // The context of one chain read for a client's call, and the read's failure as the client
  // is to see it (ErrChainUnavailable when the read ran out of its own time).
  std::pair<rt::Context, rt::CancelFunc> ChainRead(const rt::Context& ctx) const;
  rt::Error ChainFailure(const rt::Context& parent, const rt::Context& read, rt::Error err) const;

  void KeepFinalized(const dbcommon::TxID& id, const records::TransactionData& data);

  struct Waits;
  struct HeadRead;
  rt::Result<uint64_t> ReadHead(const rt::Context& ctx);

  logging::CtxLoggerPtr logger_;
  std::shared_ptr<Zelkor> zelkor_;
  std::shared_ptr<EthClient> client_;
  rt::Duration syncWaitTimeout_;
  Dependencies deps_;
  threads::Value<uint64_t> syncedBlock_{0};
  Gate gate_;
  std::shared_ptr<Waits> waits_;
  mutable std::mutex headMu_;
  uint64_t head_ = 0;
  std::optional<std::chrono::steady_clock::time_point> headAsked_;
  bool headAsking_ = false;
  std::shared_ptr<HeadRead> headRead_;  // the read out, under headMu_
  std::mutex receiptsMu_;
  std::map<dbcommon::TxID, records::TransactionData> finalized_;
  std::vector<dbcommon::TxID> finalizedOrder_;
  rt::CancelFunc stop_;
  std::optional<threads::Group> follower_;
};

// StorageRepo::ReadSlot over the store's storage repository, one read-only accessor for the
// reads.
rt::Error ReadRepositorySlot(const storage::Repository& repo, const eth::Address& address, dbcommon::SeqID version,
                             const eth::Hash& slot, const std::function<rt::Error(const StorageRepo::SlotReader&)>& reads);

// Builds a response from a run result (the user error, if any, is kept).
records::TarnCallResponse BuildTarnCallResponse(const trace::VMResult& result, rt::Error userErr);
// The state object of storage items: {"<key base64 raw>":"<value base64>",...}.
std::string EncodeStateToJSON(const std::vector<dbcommon::StorageStateItem>& items);
// The length of "0x" and the hex of that object, and the text itself, written without the
// object as a whole in between.
size_t StateHexSize(const std::vector<dbcommon::StorageStateItem>& items);
std::string EncodeStateToHex(const std::vector<dbcommon::StorageStateItem>& items);
// The JSON object text under "data" of a calldata map, decoded within the limits.
rt::Result<std::string> ExtractFromCallData(std::span<const uint8_t> data, const zelkorcalldata::DecodeLimits& limits);

}  // namespace tw::services::tarnwell
