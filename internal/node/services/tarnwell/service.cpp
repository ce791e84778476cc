/*
 * Answers a node's questions about contracts: it runs calls without keeping their effects, reads
 * code, state and schema, reports receipts, statuses and sync progress, and replays transactions
 * whose trace was not stored. A follow task keeps the number of the newest synced block; a request
 * tied to a block waits for that number, then finds the contract's version at the block and reads
 * or runs against it. Runs first take a slot from a shared gate, limited in total and per client.
 * Faults meant for the client travel in the response's UserErr, while a returned error ends the
 * request itself. The known chain head, parked calls and finalized receipts are shared between
 * requests, each under its own mutex.
 */
#include "internal/node/services/tarnwell/service.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include <fmt/format.h>

#include "internal/node/chainfork/chainfork.hpp"
#include "internal/node/entities/transaction_type.hpp"
#include "internal/node/infrastructure/db/storage/repository.hpp"
#include "internal/node/infrastructure/fees/fees.hpp"
#include "internal/node/infrastructure/zelkor/result.hpp"
#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/platform/eth/rpc/types.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/jsonraw/jsonraw.hpp"
#include "internal/utils/base64.hpp"

namespace tw::services::tarnwell {
namespace {

constexpr std::string_view kFollowerName = "Tarnwell.zelkorSyncedBlock";
constexpr std::string_view kWaiterName = "waitForZelkorSync";
constexpr std::string_view kHeadsName = "Tarnwell.chainHead";
constexpr int64_t kReplayGas = 1'000'000;

// The empty notice published after each new synced block.
struct SyncedBlockUpdated {};

// Ends a subscription on every way out.
struct Unsubscribing {
  // Holds a reference and a view, so the PubSub and the topic's text must outlive the scope that
  // the guard sits in.
  pubsub::PubSub& p;
  std::string_view topic;
  pubsub::Queue q;
  ~Unsubscribing() { p.Unsubscribe(topic, q); }
};

// The sign is dropped before the mask and higher bits are cut off: -5 gives 5, and 2^64 + 3 gives
// 3.
uint64_t Low64(const eth::BigInt& v) {
  eth::BigInt magnitude = v < 0 ? eth::BigInt(-v) : v;
  return static_cast<uint64_t>(magnitude & eth::BigInt(UINT64_MAX));
}

std::string QuantityHex(const std::array<uint8_t, 32>& v) { return eth::U256ToHex(eth::U256FromBytes(v)); }

// This text ends up in the error a client reads. Messages, events and storage deltas are given as
// counts, while the return data, outputs and logs are written out in full.
std::string DumpResult(const trace::VMResult& r) {
  std::vector<std::string> eq;
  for (const auto& o : r.EqOutputs) eq.push_back(eth::HexEncode0x(o));
  return fmt::format(
      "{{Kind:{} ReturnData:{} EqOutputs:[{}] Messages:{} Events:{} StorageDeltas:{} Stdout:{:?} Stderr:{:?} "
      "ZelkorLog:[{}] StorageProof:{} RunTime:{}ns NondetDisagreementCallNo:{}}}",
      r.Kind, eth::HexEncode0x(r.ReturnData), fmt::join(eq, " "), r.Messages.size(), r.Events.size(),
      r.StorageDeltas.size(), r.Stdout, r.Stderr, fmt::join(r.ZelkorLog, " "), eth::HexEncode0x(r.StorageProof),
      r.RunTime.count(), r.NondetDisagreementCallNo ? std::to_string(*r.NondetDisagreementCallNo) : "<nil>");
}

// A client's own run that ran out of its time, or returned more than its result may decode
// to, failed for the client: the reason it is answered with. Empty for any other error of a
// run, which is the node's.
std::string ClientRunFailure(const rt::Error& err) {
  // Size is tested before time, so an error that matches both is reported as too large.
  if (rt::Is(err, zelkor::ErrResultTooLarge)) return zelkor::ErrResultTooLarge.Message();
  if (rt::Is(err, zelkor::ErrTimedOut)) return zelkor::ErrTimedOut.Message();
  return "";
}

// The host of a schema run: it serves only the supplied code, from the code slot of the zero
// address.
class SchemaHost final : public zelkor::NodeInterface {
 public:
  // Lays the slot out as GetContractCode reads it: the code's length in 4 bytes, lowest first,
  // then the code. For 300 bytes of code the slot starts 2c 01 00 00 and is 304 bytes long.
  SchemaHost(eth::Hash codeSlot, std::span<const uint8_t> code) : codeSlot_(codeSlot) {
    uint32_t n = static_cast<uint32_t>(code.size());
    slot_.resize(4 + code.size());
    for (int i = 0; i < 4; ++i) slot_[i] = static_cast<uint8_t>(n >> (8 * i));
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!code.empty()) std::memcpy(slot_.data() + 4, code.data(), code.size());
  }
  // A call out to the chain gets an empty answer rather than an error.
  rt::Result<std::vector<uint8_t>> CallEth(const rt::Context&, const eth::Address&, std::span<const uint8_t>) override {
    return std::vector<uint8_t>{};
  }
  rt::Result<eth::U256> GetBalance(const rt::Context&, const eth::Address&) override { return eth::U256(0); }
  rt::Error StorageRead(const rt::Context&, zelkor::StorageType, const eth::Address& address, const eth::Hash& slot,
                        uint32_t index, std::span<uint8_t> buffer) override {
    // A foreign address or slot, or an index past the end, succeeds and leaves the buffer as it
    // came. The index test also keeps the subtraction below from wrapping round to a huge size.
    if (!address.IsZero() || slot != codeSlot_ || index > slot_.size()) return {};
    // A read across the end is cut short: with a slot of 304 bytes, index 300 and a buffer of 32,
    // 4 bytes are copied and the other 28 stay untouched.
    size_t n = std::min(buffer.size(), slot_.size() - index);
    std::memcpy(buffer.data(), slot_.data() + index, n);
    return {};
  }

 private:
  eth::Hash codeSlot_;
  std::vector<uint8_t> slot_;
};

}  // namespace

// ---- gate ---------------------------------------------------------------------------------

Gate::Slot Gate::TryTake(const std::string& client, rt::Error* why) {
  // The check of both limits and the counting happen under one lock, so two calls cannot both take
  // the last slot.
  std::lock_guard lock(mu_);
  // The total is tested before the client's share, so a full gate answers ErrZelkorBusy even to a
  // client that has also used up its own share.
  if (taken_ >= slots_) {
    if (why) *why = records::ErrZelkorBusy;
    return Slot();
  }
  // A call without a client name counts against the total alone.
  if (!client.empty()) {
    // The lookup creates an entry with count 0 for a new client; a refusal must take it out again,
    // or refused clients would pile up in the map.
    int64_t& mine = byClient_[client];
    if (mine >= perClient_) {
      if (mine == 0) byClient_.erase(client);
      if (why) *why = records::ErrClientBusy;
      return Slot();
    }
    ++mine;
  }
  ++taken_;
  return Slot(this, client);
}

// The counterpart of a successful TryTake. It must run once for each slot taken and with the same
// client name, otherwise the two counts drift apart.
void Gate::Release(const std::string& client) {
  std::lock_guard lock(mu_);
  --taken_;
  if (client.empty()) return;
  auto it = byClient_.find(client);
  // The entry goes when its count reaches zero, so the map holds clients with a run in progress
  // and does not grow with each client ever seen.
  if (it != byClient_.end() && --it->second <= 0) byClient_.erase(it);
}

// A positive setting wins. Otherwise the gate gets half of the normal permits, but at least one
// slot so that runs stay possible: 8 permits give 4, and 1 permit gives 1.
int64_t ResolveGateSize(int64_t configured, int64_t normalPermits) {
  if (configured > 0) return configured;
  if (normalPermits <= 0) return 1;
  return std::max<int64_t>(1, normalPermits / 2);
}

// A positive setting is taken as it is, without comparing it to the gate. The default is half of
// the gate, at least one: a gate of 4 gives 2 per client, a gate of 1 gives 1.
int64_t ResolveClientShare(int64_t configured, int64_t gateSize) {
  if (configured > 0) return configured;
  return std::max<int64_t>(1, gateSize / 2);
}

// ---- calls parked for a block ---------------------------------------------------------------

// The parked calls: by the block they wait for, and counted by client. A call leaves when its
// block is synced (the follow task resumes it) or when its time is up (its context's callback
// resumes it), whichever comes first.
struct ServiceProvider::Waits {
  struct Waiter {
    uint64_t target = 0;
    std::string client;
    std::function<void()> resume;
    // The wait's own context (kept: its time-out lives as long as it), its cancel and the
    // callback that ends the wait when it ends.
    rt::Context ctx = rt::Context::Background();
    // Called after a resume by the follow task to free the timer early; without it the time-out
    // would stay armed for the rest of the wait.
    rt::CancelFunc cancel;
    rt::Registration timer;
    // The follow task and the context's callback can reach the same waiter at nearly the same
    // moment. The exchange lets the first one through, so resume runs at most once.
    std::atomic<bool> fired{false};
    void Fire() {
      if (!fired.exchange(true)) resume();
    }
  };
  mutable std::mutex mu;
  // Ordered by block, so the waiters that a new synced block satisfies form one run at the front.
  // Several calls may wait for the same block.
  std::multimap<uint64_t, std::shared_ptr<Waiter>> byTarget;
  // The number of entries in byTarget for each client. Both maps change together under mu.
  std::unordered_map<std::string, size_t> byClient;

  // The caller must hold mu. A waiter that is already gone is passed over without touching the
  // counts, so the time-out and the follow task may both try to remove it.
  void Remove(const std::shared_ptr<Waiter>& w) {
    auto [from, to] = byTarget.equal_range(w->target);
    for (auto it = from; it != to; ++it) {
      // Waiters for the same block share the key, so the right one is told apart by its pointer.
      if (it->second != w) continue;
      byTarget.erase(it);
      auto c = byClient.find(w->client);
      if (c != byClient.end() && --c->second == 0) byClient.erase(c);
      return;
    }
  }
  // Those whose block is synced (all of them with UINT64_MAX), out of the lists.
  std::vector<std::shared_ptr<Waiter>> Reached(uint64_t synced) {
    std::vector<std::shared_ptr<Waiter>> out;
    std::lock_guard lock(mu);
    // With targets 5, 7, 7 and 9 and a synced block of 7, upper_bound points at 9 and the first
    // three are taken.
    auto end = synced == UINT64_MAX ? byTarget.end() : byTarget.upper_bound(synced);
    // Copied out first and removed in a second loop, because Remove erases from byTarget and would
    // invalidate the iterator in use here.
    for (auto it = byTarget.begin(); it != end; ++it) out.push_back(it->second);
    for (const auto& w : out) Remove(w);
    return out;
  }
  // Resumes those, and frees their time-outs.
  void ResumeReached(uint64_t synced) {
    // Reached has let go of mu by the time this loop runs, so a resumed call may park again or ask
    // for the parked count without a deadlock.
    for (auto& w : Reached(synced)) {
      w->Fire();
      // Cancelling ends the waiter's context and may run its callback; as Fire came first, that
      // callback finds the flag set and does nothing.
      w->cancel();
    }
  }
};

size_t ServiceProvider::Parked() const {
  std::lock_guard lock(waits_->mu);
  return waits_->byTarget.size();
}

// True means that resume has been taken over and runs once, possibly on this thread before the
// return. False means that resume will not be called and the caller must go on by itself, whether
// because the block is there, the head is unknown or too low, or the lists are full.
bool ServiceProvider::WhenSynced(const rt::Context& ctx, std::optional<uint64_t> block, std::function<void()> resume) {
  const uint64_t synced = syncedBlock_.Get();
  // Without a named block there is a wait just until a first block is synced: the target is 1
  // while nothing is synced and 0, which is no wait, afterwards.
  const uint64_t target = block ? *block : (synced == 0 ? 1 : 0);
  if (target <= synced) return false;
  // A block beyond the head is refused by the call itself, at once; with no head known yet the
  // call finds out on its task.
  const uint64_t head = KnownHead(ctx, target, /*mayAsk=*/false);
  if (head == 0 || target > head + kHeadMargin) return false;
  auto w = std::make_shared<Waits::Waiter>();
  w->target = target;
  w->client = ClientOf(ctx);
  w->resume = std::move(resume);
  auto [wctx, cancel] = rt::WithTimeout(ctx, syncWaitTimeout_);
  w->ctx = wctx;
  w->cancel = cancel;
  {
    // Both limits are tested and the waiter is inserted under the same lock, so calls arriving
    // together cannot exceed them.
    std::lock_guard lock(waits_->mu);
    size_t& mine = waits_->byClient[w->client];
    if (mine >= kMaxParkedPerClient || waits_->byTarget.size() >= kMaxParked) {
      // Takes out the zero entry that the lookup above made for a client with nothing parked.
      if (mine == 0) waits_->byClient.erase(w->client);
      // The waiter was never listed, so nothing else would free its timer.
      cancel();
      return false;
    }
    ++mine;
    waits_->byTarget.emplace(target, w);
  }
  // A block synced between the first read and the insertion is not missed.
  if (syncedBlock_.Get() >= target) {
    // If the follow task got to this waiter first, it is no longer listed and is not resumed a
    // second time. Either way the call has been handed over, hence true.
    waits_->ResumeReached(syncedBlock_.Get());
    return true;
  }
  // Weak, because the waiter holds the context and the registration of this callback: a strong
  // pointer would make it keep itself alive. The provider's lists may also be gone when the time
  // is up.
  std::weak_ptr<Waits> waits = waits_;
  std::weak_ptr<Waits::Waiter> weak = w;
  // Registered last: on a context already ended it runs here, at once.
  w->timer = wctx.OnDone([waits, weak] {
    auto me = weak.lock();
    auto list = waits.lock();
    if (!me || !list) return;
    {
      // The lock covers the removal and is dropped before Fire, since resume is foreign code and
      // may take the same lock.
      std::lock_guard lock(list->mu);
      list->Remove(me);
    }
    me->Fire();
  });
  return true;
}

// ---- the chain head and chain reads -----------------------------------------------------------

std::string ServiceProvider::ClientOf(const rt::Context& ctx) const { return deps_.clientOf ? deps_.clientOf(ctx) : std::string(); }

// The head never moves down here, so reports that come late or out of order do no harm. Zero
// stands for a head not yet known.
void ServiceProvider::SawHead(uint64_t n) {
  std::lock_guard lock(headMu_);
  head_ = std::max(head_, n);
}

// Gives the stored head, asking the chain first only when the target lies beyond it by more than
// the margin or no head is known. Callers that may not ask, or come while another asks, get the
// stored value at once.
uint64_t ServiceProvider::KnownHead(const rt::Context& ctx, uint64_t target, bool mayAsk) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(headMu_);
    // The last test spaces the asks at least a second apart, whether or not they succeed, so a
    // stream of requests for far-off blocks does not become a stream of chain calls.
    if (!mayAsk || !client_ || (head_ != 0 && target <= head_ + kHeadMargin) || headAsking_ ||
        (headAsked_ && now - *headAsked_ < std::chrono::seconds(1))) {
      return head_;
    }
    // Set under the lock before it is dropped: the chain call itself runs unlocked, and this flag
    // keeps a second caller from starting another.
    headAsking_ = true;
    headAsked_ = now;
  }
  auto [actx, cancel] = rt::WithTimeout(ctx, std::chrono::seconds(2));
  auto latest = client_->BlockNumber(actx);
  cancel();
  std::lock_guard lock(headMu_);
  headAsking_ = false;
  // A failed ask changes nothing, and the caller gets the older head, or 0 if there was none.
  if (latest) head_ = std::max(head_, *latest);
  return head_;
}

// A limit of zero or less means no time limit of its own; the read then ends with the caller's
// context or its release. The caller must call the returned function when the read is over.
std::pair<rt::Context, rt::CancelFunc> ServiceProvider::ChainRead(const rt::Context& ctx) const {
  if (deps_.chainReadTimeout <= rt::Duration{0}) return rt::WithCancel(ctx);
  return rt::WithTimeout(ctx, deps_.chainReadTimeout);
}

// Adds the chain-unavailable mark only if the read used up its own time while the caller was still
// there. When the caller's context has ended too, the error goes back unmarked.
rt::Error ServiceProvider::ChainFailure(const rt::Context& parent, const rt::Context& read, rt::Error err) const {
  // The read's own time ran out (the err of a read cut by its own release is no such case).
  if (rt::Is(read.Err(), rt::ErrDeadlineExceeded) && !parent.Done()) return records::Mark(err, records::ErrChainUnavailable);
  return err;
}

// ---- construction and the follow task -------------------------------------------------------

ServiceProvider::ServiceProvider(const rt::Context& ctx, logging::CtxLoggerPtr logger, std::shared_ptr<Zelkor> zelkor,
                                 std::shared_ptr<EthClient> client, rt::Duration syncWaitTimeout, Dependencies deps)
    : logger_(std::move(logger)),
      zelkor_(std::move(zelkor)),
      client_(std::move(client)),
      syncWaitTimeout_(syncWaitTimeout),
      deps_(std::move(deps)),
      gate_(deps_.gateSize, deps_.clientShare),
      waits_(std::make_shared<Waits>()) {
  // Lets a caller put another runner in for schema runs; with none given, the real one is used.
  if (!deps_.schemaRun) deps_.schemaRun = zelkor::Run;
  // A context of its own lets Close stop both tasks without ending the context passed in.
  auto [fctx, cancel] = rt::WithCancel(ctx);
  stop_ = cancel;
  follower_ = threads::NewGroupNamed(fctx, "tarnwell-synced-block");
  // Subscribed before the constructor returns, so no block published after it is missed.
  auto queue = deps_.pubsub->Subscribe(pubsub::kTopicZelkorSyncedBlock, kFollowerName);
  follower_->Go([this, queue](const rt::Context& c) -> rt::Error {
    Unsubscribing leave{*deps_.pubsub, pubsub::kTopicZelkorSyncedBlock, queue};
    for (;;) {
      // An empty result means either that the provider is closing or that the channel was closed
      // under it; the second case alone is worth a warning.
      auto m = queue.Recv(c);
      if (!m) {
        if (!c.Done()) {
          logger_->Warn(c, "Stop syncing latest block number synced. Channel closed.", "topic",
                        pubsub::kTopicZelkorSyncedBlock.String());
        }
        return {};
      }
      if (const uint64_t* n = m->As<uint64_t>()) {
        // The number must be stored before the notice goes out and before parked calls resume.
        // Both kinds of waiter read it again on waking and, finding the old value, would go back
        // to sleep or refuse the request.
        syncedBlock_.Set(*n);
        // A synced block exists on the chain, so it is also a lower bound for the head, even when
        // no header has been seen.
        SawHead(*n);
        logger_->Debug(c, "zelkor synced at block", "block", *n);
        deps_.pubsub->Publish(pubsub::kTopicZelkorSyncedBlockUpdated, pubsub::Message(SyncedBlockUpdated{}));
        // The notice above wakes calls blocked in WaitForZelkorSync; this line serves those parked
        // by WhenSynced, which hold no thread.
        waits_->ResumeReached(*n);
      } else {
        logger_->Warn(c, "Failed to convert uint64.", "topic", pubsub::kTopicZelkorSyncedBlock.String(), "data",
                      m->Empty() ? "<nil>" : "a value that is no unsigned 64-bit number");
      }
    }
  });
  // The newest head the chain client has seen, for telling a block still to come from one that
  // is far beyond the chain.
  auto heads = deps_.pubsub->Subscribe(pubsub::kTopicNewHeader, kHeadsName);
  follower_->Go([this, heads](const rt::Context& c) -> rt::Error {
    Unsubscribing leave{*deps_.pubsub, pubsub::kTopicNewHeader, heads};
    for (;;) {
      auto m = heads.Recv(c);
      if (!m) return {};
      // Values of another type and headers without a number are passed over.
      if (const auto* h = m->As<ethrpc::Header>(); h && h->number) SawHead(*h->number);
    }
  });
}

ServiceProvider::~ServiceProvider() { Close(); }

void ServiceProvider::Close() {
  // The tasks use this object's members, so they are told to stop and waited for before anything
  // is torn down.
  if (stop_) stop_();
  if (follower_) {
    follower_->Wait();
    // An empty follower_ marks the tasks as ended, so the destructor's call after an explicit
    // Close does not wait for them again.
    follower_.reset();
  }
  // Calls still parked answer now, from the block as it is.
  waits_->ResumeReached(UINT64_MAX);
}

rt::WallTime ServiceProvider::Now() const { return deps_.clock ? deps_.clock->WallNow() : rt::RealClock().WallNow(); }

// Blocks the calling thread until the synced number reaches the target. An empty error means that
// it did; otherwise the wait ran out of time, was cancelled, or lost its channel.
rt::Error ServiceProvider::WaitForZelkorSync(const rt::Context& ctx, uint64_t target) {
  // Subscribed before the first read: a report between the read and the wait still wakes it.
  auto queue = deps_.pubsub->Subscribe(pubsub::kTopicZelkorSyncedBlockUpdated, kWaiterName);
  Unsubscribing leave{*deps_.pubsub, pubsub::kTopicZelkorSyncedBlockUpdated, queue};
  if (syncedBlock_.Get() >= target) return {};
  auto [wctx, cancel] = rt::WithTimeout(ctx, syncWaitTimeout_);
  // Frees the time-out on each way out of the loop below.
  struct Cancel {
    rt::CancelFunc f;
    ~Cancel() { f(); }
  } release{cancel};
  // A notice carries no number and may stand for a block still below the target, so each wake-up
  // checks the stored number again. For target 12, the notices of 10 and 11 just lead to another
  // round.
  while (syncedBlock_.Get() < target) {
    auto m = queue.Recv(wctx);
    if (!m) return wctx.Done() ? wctx.Err() : rt::New("sync channel closed");
  }
  return {};
}

// Settles which block a request is served from: the one it names, once synced, or else the newest
// synced one. Every refusal comes back in userErr, and callers must test that before they use
// block.
ServiceProvider::Served ServiceProvider::WaitServed(const rt::Context& ctx, const std::optional<eth::BigInt>& block) {
  Served s;
  s.synced = syncedBlock_.Get();
  // A wait already done before the call had its task (or refused) is not done again here.
  const bool wait = !records::SyncWaitDone(ctx);
  if (block) {
    // The low 64 bits are used for the comparison, while the full number is what is passed on in
    // block.
    uint64_t target = Low64(*block);
    if (s.synced < target) {
      // A block far beyond the chain's head will not be synced in any wait: refused at once.
      const uint64_t head = KnownHead(ctx, target, /*mayAsk=*/true);
      if (head != 0 && target > head + kHeadMargin) {
        s.userErr = rt::Wrap(fmt::format("requested block {} is beyond the chain head {}", target, head),
                             records::ErrBlockAhead);
        return s;
      }
      // A failed wait is not yet a refusal: the block may have arrived just as the time ran out,
      // so the number is read once more. Target 120 with 100 synced is then refused as 20 blocks
      // behind.
      if (!wait || WaitForZelkorSync(ctx, target)) {
        uint64_t now = syncedBlock_.Get();
        if (now < target) {
          s.userErr = rt::Wrap(fmt::format("requested block {} is ahead of Zelkor synced block {} ({} blocks behind)",
                                           target, now, target - now),
                               records::ErrZelkorNotSynced);
          return s;
        }
      }
      // Read again after the wait, so that the response reports the number as it is now; it may
      // already be above the target.
      s.synced = syncedBlock_.Get();
    }
    s.block = *block;
    return s;
  }
  // Zero means that no block has been synced, so even a request for the newest one has to wait for
  // block 1.
  if (s.synced == 0) {
    if ((!wait || WaitForZelkorSync(ctx, 1)) && syncedBlock_.Get() == 0) {
      s.userErr = rt::Wrap("Zelkor has not synced any blocks yet", records::ErrZelkorNotSynced);
      return s;
    }
    s.synced = syncedBlock_.Get();
  }
  s.block = s.synced;
  return s;
}

// Turns a block and an address into the version of the contract's storage: it finds the latest
// transaction of the given status for them, then takes the version stored with that transaction's
// last round. A zero version without an error means that there is no such transaction, which
// callers report as a contract not found.
rt::Result<dbcommon::SeqID> ServiceProvider::AddressBlockToSeqID(const rt::Context& ctx, const eth::BigInt& block,
                                                                 const std::string& status, const eth::Address& address) {
  // An empty status counts as finalized. The conditional yields a temporary string, which the
  // reference keeps alive to the end of the function.
  const std::string& st = status.empty() ? std::string(records::kStatusFinalized) : status;
  rt::Result<consensusdata::ConsensusDataTransactionData> latest = rt::New("unset");
  auto [rctx, release] = ChainRead(ctx);
  // The release waits for the end of the scope, so ChainFailure sees why the read ended rather
  // than a cancel made here.
  struct Release {
    rt::CancelFunc f;
    ~Release() { f(); }
  } releaseRead{release};
  if (st == records::kStatusAccepted) {
    latest = deps_.transactionProvider->GetLatestAcceptedTransactionWithEffect(rctx, address, block);
    if (!latest) return ChainFailure(ctx, rctx, rt::Wrap("getting latest accepted transaction", latest.error()));
  } else if (st == records::kStatusFinalized) {
    latest = deps_.transactionProvider->GetLatestFinalizedTransactionWithEffect(rctx, address, block);
    if (!latest) {
      return ChainFailure(ctx, rctx,
                          rt::Wrap(fmt::format("getting latest finalized transaction for {} and block number {}",
                                               address.Hex(), block.str()),
                                   latest.error()));
    }
  } else {
    return rt::Errorf("invalid status: {} (must be 'finalized' or 'accepted')", st);
  }
  logger_->Trace(ctx, "Transaction Data", "blockNumber", block.str(), "transactionData", latest->TxId.Hex());
  if (latest->TxId.IsZero()) return dbcommon::SeqID{};
  auto round = deps_.roundFromBigint(latest->LastRound.Round);
  if (!round) return rt::Wrap("converting round from bigint", round.error());
  // Trace and storage records are kept per round, so the key is the transaction's id together with
  // its last round.
  auto txData = deps_.accountRepo->GetTxData(dbcommon::NewTxUID(dbcommon::TxID::FromBytes(latest->TxId.Span()), *round));
  if (!txData) return rt::Wrap("getting tx data from account repository", txData.error());
  return txData->SeqID;
}

// ---- tarn_call ------------------------------------------------------------------------------

rt::Result<records::TarnCallResponse> ServiceProvider::TarnCall(const rt::Context& ctx, const records::TarnCallArgs& args) {
  // Failures up to the start of the run are reported in UserErr, even those of the chain or the
  // store. A returned error can come only from a run that failed for a reason other than time or
  // result size.
  records::TarnCallResponse res;
  Served served = WaitServed(ctx, args.Block);
  if (served.userErr) {
    res.UserErr = served.userErr;
    return res;
  }
  logger_->Debug(ctx, "Zelkor serving at block", "block", served.block.str(), "syncedBlock", served.synced);

  // Decoded before a slot is asked for, so malformed data costs no run capacity.
  auto split = deps_.engine->DecodeTxCallData(args.Type, args.Data, /*readAllowed=*/true);
  if (!split) {
    res.UserErr = rt::Wrap("failed to decode tx data", split.error());
    return res;
  }
  // A deployment has no contract to look up yet, and a call to the zero address is let through
  // without the check.
  if (args.Type != zelkorglue::kTransactionDeploy && !args.To.IsZero()) {
    auto seq = AddressBlockToSeqID(ctx, served.block, args.Status, args.To);
    if (!seq) {
      res.UserErr = rt::Wrap("failed to get contract state", seq.error());
      return res;
    }
    if (*seq == dbcommon::SeqID{}) {
      res.UserErr = rt::Wrap(fmt::format("address {}", args.To.Hex()), records::ErrContractNotFound);
      return res;
    }
  }

  zelkorglue::Transaction tx;
  tx.Type = args.Type;
  // A call has no transaction on the chain behind it, so it runs under the zero id.
  tx.Tx.UID = dbcommon::NewTxUID(dbcommon::TxID{}, 255);
  // Ties the run to the block chosen by WaitServed, which may be older than the newest synced one.
  tx.Tx.ActivationBlock = served.block;
  tx.OriginAddress = args.From;
  tx.FromAddress = args.From;
  tx.ToAddress = args.To;
  tx.Calldata = std::move(split->Calldata);
  if (args.Type == zelkorglue::kTransactionDeploy) tx.Code = std::move(split->Code);
  tx.Value = args.Value;
  tx.GasLimit = args.Gas;
  tx.CreatedAt = Now();
  // Copied into shared storage, so the run does not depend on how long the caller keeps its
  // arguments.
  if (args.LeaderData) tx.LeaderData = std::make_shared<const entities::ConsensusLeaderPublicData>(*args.LeaderData);
  tx.AddValueToBalance = true;

  // Taken just before the run: the wait for the synced block above holds no slot.
  rt::Error busy;
  Gate::Slot slot = gate_.TryTake(ClientOf(ctx), &busy);
  if (!slot) {
    res.UserErr = busy;
    // A busy answer still tells the client how far the node has synced.
    res.SyncedBlock = served.synced;
    return res;
  }
  dbcommon::NopWriter discard;
  zelkor::RunOutcome out = zelkor_->RunContract(ctx, discard, tx);
  logger_->Debug(ctx, "Zelkor execution output", "result", out.Result.Kind, "error", out.Err);
  rt::Error userErr;
  if (out.Err) {
    const std::string reason = ClientRunFailure(out.Err);
    // Not the client's doing, so the whole request fails instead of giving a result with a fault
    // in it.
    if (reason.empty()) return out.Err;
    if (rt::Is(out.Err, zelkor::ErrResultTooLarge)) out.Result.ReturnData.clear();  // not the time-out's
    // The run ended without a regular verdict. The kind is set so that the status code says
    // failure and BuildTarnCallResponse does not try to decode the data as a success.
    out.Result.Kind = zelkor::kResultVMError;
    // Both causes are attached besides the text, so later code can tell a time-out from an
    // oversized result without reading the message.
    userErr = records::Annotate(
        fmt::format("{}: {}: {}", records::ErrZelkorExecution.Message(), reason, DumpResult(out.Result)),
        {records::ErrZelkorExecution, out.Err});
  } else if (out.Result.Kind != zelkor::kResultSuccess) {
    userErr = records::Annotate(fmt::format("{}: {}", records::ErrZelkorExecution.Message(), DumpResult(out.Result)),
                                {records::ErrZelkorExecution});
  }
  res = BuildTarnCallResponse(out.Result, userErr);
  res.SyncedBlock = served.synced;
  return res;
}

// Turns a run's result into the answer. The returned data is decoded for a success without an
// earlier error; in other cases, and when the decoding fails, Data stays the raw bytes. A failed
// decoding sets UserErr but leaves the status code as the run gave it.
records::TarnCallResponse BuildTarnCallResponse(const trace::VMResult& result, rt::Error userErr) {
  records::TarnCallResponse res;
  res.Data = result.ReturnData;
  if (result.Kind == zelkor::kResultSuccess && !userErr) {
    auto value = zelkor::GetReturnContractResult(result);
    if (value) {
      res.Data = std::move(*value);
    } else {
      userErr = rt::Wrap("failed to get return contract result", value.error());
    }
  }
  for (const auto& e : result.Events) {
    records::TarnCallEvent ev;
    for (const auto& t : e.Topics) {
      eth::Hash h = eth::Hash::FromBytes(t);
      // Zero topics are left out and the rest move up: a topic, a zero and another topic give a
      // list of two.
      if (!h.IsZero()) ev.Topics.push_back(h.Hex());
    }
    ev.Data = eth::HexEncode0x(e.Blob);
    res.Events.push_back(std::move(ev));
  }
  for (const auto& m : result.Messages) {
    res.Messages.push_back({m.MessageType, m.Recipient.Hex(), QuantityHex(m.Value), eth::HexEncode0x(m.Data),
                            m.OnAcceptance, QuantityHex(m.SaltNonce)});
  }
  res.EqOutputs = result.EqOutputs;
  res.StatusCode = result.Kind;
  res.Stdout = result.Stdout;
  res.Stderr = result.Stderr;
  res.Logs = result.ZelkorLog;
  res.LogsNull = result.ZelkorLog.empty();
  res.NondetDisagreementCallNo = result.NondetDisagreementCallNo;
  res.UserErr = std::move(userErr);
  return res;
}

// ---- code, state and schema -----------------------------------------------------------------

rt::Result<dbcommon::SeqID> ServiceProvider::ContractVersion(const rt::Context& ctx, const std::optional<eth::BigInt>& block,
                                                             const std::string& status, const eth::Address& address,
                                                             rt::Error& userErr) {
  // The caller has three outcomes to tell apart, in this order: a returned error, then userErr,
  // and only then a usable version. On a refused block the version is zero and merely fills the
  // place.
  Served served = WaitServed(ctx, block);
  if (served.userErr) {
    userErr = served.userErr;
    return dbcommon::SeqID{};
  }
  logger_->Debug(ctx, "Zelkor serving at block", "block", served.block.str(), "syncedBlock", served.synced);
  auto seq = AddressBlockToSeqID(ctx, served.block, status, address);
  if (!seq) return seq.error();
  if (*seq == dbcommon::SeqID{}) userErr = rt::Wrap(fmt::format("address {}", address.Hex()), records::ErrContractNotFound);
  return seq;
}

rt::Result<records::GetContractCodeResponse> ServiceProvider::GetContractCode(const rt::Context& ctx,
                                                                              const eth::Address& address,
                                                                              const std::optional<eth::BigInt>& block,
                                                                              const std::string& status) {
  records::GetContractCodeResponse res;
  auto seq = ContractVersion(ctx, block, status, address, res.UserErr);
  if (!seq) return seq.error();
  if (res.UserErr) return res;
  // Only the code slot is read: its 4-byte length, then the code. A page that is not stored
  // reads as the fill byte, so the last page the code needs is read with two fills: where they
  // differ, the page is not there and the length runs past the stored code.
  eth::Bytes code;
  // Collects findings about the content, such as a missing page, apart from the callback's return
  // value, which is left for failed reads. The first kind goes to the caller in its own words, the
  // second is wrapped as a read failure.
  rt::Error bad;
  auto err = deps_.storageRepo->ReadSlot(ctx, address, *seq, deps_.codeSlot, [&](const StorageRepo::SlotReader& read) -> rt::Error {
    constexpr uint64_t kPage = 32;
    // A stored page overwrites both fills and makes the buffers equal; a missing one leaves 00 in
    // one and ff in the other.
    auto present = [&](uint64_t page) -> rt::Result<bool> {
      std::array<uint8_t, kPage> a, b;
      a.fill(0x00);
      b.fill(0xff);
      if (auto e = read(page * kPage, a)) return e;
      if (auto e = read(page * kPage, b)) return e;
      return a == b;
    };
    // Page 0 holds the length. Without this test a missing slot would read as length 0 and pass
    // for a contract with empty code.
    auto first = present(0);
    if (!first) return first.error();
    if (!*first) {
      bad = rt::New("no code found at address");
      return {};
    }
    std::array<uint8_t, 4> head{};
    if (auto e = read(0, head)) return e;
    // Each byte is widened before its shift, as shifting a high byte by 24 in a plain int could
    // overflow. The bytes 2c 01 00 00 give 300.
    const uint64_t n = uint64_t{head[0]} | uint64_t{head[1]} << 8 | uint64_t{head[2]} << 16 | uint64_t{head[3]} << 24;
    // The answer is the code in base64: 4 characters for every 3 bytes.
    if (deps_.maxStateBytes > 0 && (n + 2) / 3 * 4 > static_cast<uint64_t>(deps_.maxStateBytes)) {
      bad = records::Annotate(fmt::format("contract code exceeds node.rpc.max_contract_state_bytes ({} bytes)",
                                          deps_.maxStateBytes),
                              {records::ErrAnswerTooLarge});
      return {};
    }
    if (n > 0) {
      // The last byte of the code sits at offset 4 + n - 1. With n = 28 that is 31, still on page
      // 0; with n = 29 it is 32, so page 1 must exist too.
      auto last = present((4 + n - 1) / kPage);
      if (!last) return last.error();
      if (!*last) {
        bad = rt::New("invalid code format: length exceeds data");
        return {};
      }
    }
    // The buffer grows only after the size limit and the last page were checked, so a wrong length
    // does not lead to an allocation of up to 4 GiB.
    code.resize(n);
    return read(4, code);
  });
  if (err) return rt::Wrap("failed to read code", err);
  if (bad) return bad;
  res.Code = utils::Base64Encode(code);
  return res;
}

// Runs a batch of reads on one read-only accessor, which is opened here and closed after the
// callback, even if a read failed. The reader handed to the callback must not be kept, as it
// refers to that accessor.
rt::Error ReadRepositorySlot(const storage::Repository& repo, const eth::Address& address, dbcommon::SeqID version,
                             const eth::Hash& slot, const std::function<rt::Error(const StorageRepo::SlotReader&)>& reads) {
  auto accessor = repo.OpenRO();
  storage::SlotID id = slot.bytes;
  rt::Error err = reads([&](uint64_t offset, std::span<uint8_t> buf) { return accessor->Read(address, version, id, offset, buf); });
  rt::Error closed = accessor->Close();
  // A failed read is the more telling error, so a failure to close is returned only when the reads
  // went well.
  return err ? err : closed;
}

// Writes one object from base64 keys without padding to base64 values with padding. Nothing needs
// escaping, because base64 contains neither quotes nor backslashes. No items give {}.
std::string EncodeStateToJSON(const std::vector<dbcommon::StorageStateItem>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += utils::Base64EncodeRaw(items[i].Key);
    out += "\":\"";
    out += utils::Base64Encode(items[i].Value);
    out += '"';
  }
  return out + "}";
}

namespace {

// Base64 lengths: with padding, and without (raw).
size_t Base64Size(size_t n) { return (n + 2) / 3 * 4; }
// A rest of 1 byte takes 2 characters and a rest of 2 takes 3: 4 bytes give 4 + 2 = 6, where the
// padded form has 8.
size_t Base64RawSize(size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

void AppendHex(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Taken as unsigned, since a negative char would give a negative index into the digits after the
  // shift.
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
}

}  // namespace

// Computes the length of EncodeStateToHex's answer without building it, so the size limit can be
// checked first. The two must change together.
size_t StateHexSize(const std::vector<dbcommon::StorageStateItem>& items) {
  size_t json = 2;
  for (size_t i = 0; i < items.size(); ++i) {
    // The 5 covers the four quotes and the colon; the comma comes with the second item. One item
    // with a 32-byte key and a 1-byte value gives 2 + 5 + 43 + 4 = 54 characters of JSON, hence 2
    // + 108 = 110 with the prefix.
    json += (i ? 1 : 0) + 5 + Base64RawSize(items[i].Key.size()) + Base64Size(items[i].Value.size());
  }
  return 2 + 2 * json;
}

// Gives the text of EncodeStateToJSON as hex digits behind 0x. It encodes piece by piece, so the
// whole JSON text never exists beside the answer, which is about twice as long.
std::string EncodeStateToHex(const std::vector<dbcommon::StorageStateItem>& items) {
  std::string out;
  out.reserve(StateHexSize(items));
  out += "0x";
  AppendHex(out, "{");
  for (size_t i = 0; i < items.size(); ++i) {
    AppendHex(out, i ? ",\"" : "\"");
    AppendHex(out, utils::Base64EncodeRaw(items[i].Key));
    AppendHex(out, "\":\"");
    AppendHex(out, utils::Base64Encode(items[i].Value));
    AppendHex(out, "\"");
  }
  AppendHex(out, "}");
  return out;
}

// The size is limited twice: roughly while the storage is listed, then exactly before the answer
// is encoded.
rt::Result<records::GetContractStateResponse> ServiceProvider::GetContractState(const rt::Context& ctx,
                                                                                const eth::Address& address,
                                                                                const std::optional<eth::BigInt>& block,
                                                                                const std::string& status) {
  records::GetContractStateResponse res;
  auto seq = ContractVersion(ctx, block, status, address, res.UserErr);
  if (!seq) return rt::Wrap("failed to read contract state", seq.error());
  if (res.UserErr) return res;
  // Zero means no limit. A cap of 800 lets the listing run to 303 bytes: that many make 404 base64
  // characters and 808 hex digits, already past the cap.
  const size_t cap = deps_.maxStateBytes > 0 ? static_cast<size_t>(deps_.maxStateBytes) : 0;
  auto tooLarge = [&] {
    return records::Annotate(fmt::format("contract state exceeds node.rpc.max_contract_state_bytes ({} bytes)", cap),
                             {records::ErrAnswerTooLarge});
  };
  // Every stored byte takes at least 8/3 bytes of the answer (base64, then hex): the listing
  // stops once its pages alone would pass the cap.
  auto items = deps_.storageRepo->GetStorage(ctx, address, *seq, cap == 0 ? 0 : cap / 8 * 3 + 3);
  if (!items) {
    if (rt::Is(items.error(), dbcommon::ErrTooLarge)) return tooLarge();
    return rt::Wrap("failed to read contract state", rt::Wrap("failed to get storage", items.error()));
  }
  // The listing counts stored pages alone, so keys, quotes and padding can still push the answer
  // over the cap.
  if (cap != 0 && StateHexSize(*items) > cap) return tooLarge();
  res.State = EncodeStateToHex(*items);
  return res;
}

// Gets the schema out of a run's return data, which must be a map whose "data" entry is a string
// holding a JSON object. The JSON is checked but handed on as text, without the blanks around it.
rt::Result<std::string> ExtractFromCallData(std::span<const uint8_t> data, const zelkorcalldata::DecodeLimits& limits) {
  auto value = zelkorcalldata::Decode(data, limits);
  if (!value) return value.error();
  const auto* map = value->Get<zelkorcalldata::Map>();
  if (!map) return rt::Wrap("not a map", zelkorcalldata::ErrInvalidCalldata);
  auto it = map->find("data");
  if (it == map->end()) return rt::Wrap(fmt::format("no data {}", value->String()), zelkorcalldata::ErrInvalidCalldata);
  const auto* text = it->second.Get<std::string>();
  if (!text) return rt::Wrap("data is not a string", zelkorcalldata::ErrInvalidCalldata);
  // Validated as a whole first, because the kind is judged afterwards from the trimmed text.
  if (auto err = jsonraw::Validate(*text)) return err;
  std::string_view trimmed = jsonraw::Trim(*text);
  if (jsonraw::KindOf(trimmed) != "object") {
    return rt::Errorf("json: cannot unmarshal {} into a value of type map[string]any", jsonraw::KindOf(trimmed));
  }
  // The trimmed view points into the decoded value, which ends with this function, so the text is
  // copied.
  return std::string(trimmed);
}

// Runs the given code with a built-in method that returns its schema. No contract, block or synced
// state is involved: SchemaHost supplies the code and answers the other requests with empty
// values.
rt::Result<records::GetContractSchemaResponse> ServiceProvider::GetContractSchema(const rt::Context& ctx,
                                                                                  const eth::Bytes& code) {
  records::GetContractSchemaResponse res;
  auto host = std::make_shared<SchemaHost>(deps_.codeSlot, code);
  auto tracker = fees::NewTracker(fees::Fees{.Time = std::chrono::seconds(60), .Storage = 0, .ChainReceipt = 0}, 0);
  // Read once, so that the message's date and the storage page limit rest on the same moment.
  rt::WallTime now = Now();
  zelkor::Message msg;
  msg.IsInit = false;
  msg.Value = 0;
  msg.ChainID = 0;
  auto call = zelkorcalldata::Encode(zelkorcalldata::Value(zelkorcalldata::Map{{"method", zelkorcalldata::Value("#get-schema")}}));
  if (!call) return call.error();
  msg.Calldata = std::move(*call);
  msg.Date = now;
  zelkor::RunData data;
  data.IsSync = false;
  data.IsLeader = false;
  data.Permissions = {'r'};
  data.NetListener = deps_.netListener;
  data.Logger = logger_;
  data.FeeTracker = tracker;
  data.StoragePagesLimit = chainfork::StoragePagesLimit(now);
  data.Manager = zelkor_->GetManager();

  rt::Error busy;
  // Schema runs share the gate with calls and replays and count towards the same client's share.
  Gate::Slot slot = gate_.TryTake(ClientOf(ctx), &busy);
  if (!slot) {
    res.UserErr = busy;
    return res;
  }
  zelkor::RunOutcome out = deps_.schemaRun(ctx, host, msg, data);
  logger_->Debug(ctx, "get contract schema", "error", out.Err, "result", out.Result.Kind);
  if (out.Err) {
    const std::string reason = ClientRunFailure(out.Err);
    // As in TarnCall, running out of time or returning too much is the client's fault, and
    // anything else is the node's.
    if (reason.empty()) return rt::Wrap("Error running Zelkor", out.Err);
    logger_->Warn(ctx, "get contract schema run failed", "error", out.Err);
    res.UserErr = rt::New("VMError: " + reason);
    return res;
  }
  // Builds the error from the message that the contract returned. If that cannot be read, the
  // prefix still tells which kind of failure it was.
  auto userMessage = [&](std::string_view prefix) {
    auto m = zelkor::GetReturnDataMessage(out.Result);
    if (!m) return rt::Wrap(std::string(prefix) + "<failed to get message from error>", m.error());
    return rt::New(std::string(prefix) + *m);
  };
  switch (out.Result.Kind) {
    case zelkor::kResultSuccess: {
      auto schema = ExtractFromCallData(out.Result.ReturnData,
                                        {.MaxBytes = data.Limits.ResultDecodeBudget(out.Result.ReturnData.size())});
      if (!schema) res.UserErr = rt::Wrap("failed to extract json from call data", schema.error());
      else res.Schema = std::move(*schema);
      return res;
    }
    case zelkor::kResultUserError:
      res.UserErr = userMessage("UserError: ");
      return res;
    case zelkor::kResultVMError:
      res.UserErr = userMessage("VMError: ");
      return res;
    case zelkor::kResultInternalError:
      logger_->Error(ctx, "Internal error for get contract schema", "result", out.Result.Kind);
      res.UserErr = rt::New("InternalError");
      return res;
    default:
      res.UserErr = rt::New("");
      return res;
  }
}

// ---- receipts, statuses, sync status ----------------------------------------------------------

rt::Result<records::GetTransactionReceiptResponse> ServiceProvider::GetTransactionReceipt(const rt::Context& ctx,
                                                                                          const eth::Hash& id) {
  const dbcommon::TxID txID = dbcommon::TxID::FromBytes(id.Span());
  records::GetTransactionReceiptResponse res;
  // A finalized transaction's receipt never changes: one read once is answered without the chain.
  {
    // The lock is held for the lookup alone; holding it during the chain read would make the other
    // receipt requests wait.
    std::lock_guard lock(receiptsMu_);
    if (auto it = finalized_.find(txID); it != finalized_.end()) {
      res.Data = it->second;
      return res;
    }
  }
  auto [rctx, release] = ChainRead(ctx);
  auto data = deps_.contracts->GetAllData(rctx, txID, std::nullopt, {});
  // Released before the error is judged. A deadline already passed remains the context's reason,
  // and a release by itself is a cancel, which ChainFailure does not take for a time-out.
  release();
  if (!data) return ChainFailure(ctx, rctx, rt::Wrap("failed to get transaction data", data.error()));
  // A transaction the chain does not know comes back with the zero id.
  if (data->Id.IsZero()) {
    res.UserErr = records::ErrTransactionNotFound;
    return res;
  }
  res.Data.Tx = *data;
  res.Data.Timestamps = data->Timestamps;
  res.Data.RoundData = data->RoundData;
  // Other statuses can still change, so just finalized receipts are kept.
  if (data->Status == static_cast<uint8_t>(types::TxStatus::Finalized)) KeepFinalized(txID, res.Data);
  return res;
}

// Remembers a finalized receipt for GetTransactionReceipt and, by its presence, the final status
// for GetTransactionStatus.
void ServiceProvider::KeepFinalized(const dbcommon::TxID& id, const records::TransactionData& data) {
  std::lock_guard lock(receiptsMu_);
  // Two requests may have read the same transaction at once. The second stops here, so each id
  // stands in the order list once and a trim does not count it twice.
  if (!finalized_.emplace(id, data).second) return;
  finalizedOrder_.push_back(id);
  // The oldest go first; the list is trimmed in halves so that a trim is rare.
  if (finalizedOrder_.size() > kMaxFinalizedReceipts) {
    // The older half goes: of 9 entries the 4 oldest are dropped and 5 stay. Map and list lose the
    // same ids.
    const size_t drop = finalizedOrder_.size() / 2;
    for (size_t i = 0; i < drop; ++i) finalized_.erase(finalizedOrder_[i]);
    finalizedOrder_.erase(finalizedOrder_.begin(), finalizedOrder_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

// Problems with the id or the time are answered in UserErr before the chain is asked; a failed
// chain read is a returned error.
rt::Result<records::GetTransactionStatusResponse> ServiceProvider::GetTransactionStatus(const rt::Context& ctx,
                                                                                        const std::string& id,
                                                                                        std::optional<int64_t> timestamp) {
  records::GetTransactionStatusResponse res;
  std::string_view digits = id;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  // An odd number of digits gets a leading zero, as if the id had lost one: abc is read as 0abc,
  // and 63 digits still make 32 bytes.
  auto bytes = eth::HexDecode(digits.size() % 2 ? "0" + std::string(digits) : std::string(digits));
  if (!bytes || bytes->empty()) {
    res.UserErr = rt::New("invalid transaction ID format");
    return res;
  }
  if (bytes->size() != 32) {
    res.UserErr = rt::New("transaction ID must be 32 bytes");
    return res;
  }
  int64_t ts = timestamp ? *timestamp
                         : std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  if (ts < 0) {
    // The contract takes an unsigned time; a negative one would be read as a huge one.
    res.UserErr = rt::New("timestamp must not be negative");
    return res;
  }
  const dbcommon::TxID txID = dbcommon::TxID::FromBytes(*bytes);
  // The kept receipts answer for the present alone. With a time given, the contract must be asked,
  // as the status may have been another one then.
  if (!timestamp) {
    // Finalized is a last status: a receipt that said so still holds.
    std::lock_guard lock(receiptsMu_);
    if (finalized_.contains(txID)) {
      res.Status = types::String(types::TxStatus::Finalized);
      res.StatusCode = static_cast<uint8_t>(types::TxStatus::Finalized);
      return res;
    }
  }
  auto [rctx, release] = ChainRead(ctx);
  auto status = deps_.contracts->GetTransactionStatusWithTimestamp(rctx, txID, eth::U256(ts));
  release();
  if (!status) {
    logger_->Error(ctx, "failed to get transaction status from consensus contracts", "error", status.error(), "txID", id);
    return ChainFailure(ctx, rctx, status.error());
  }
  res.Status = types::String(*status);
  res.StatusCode = types::Uint8(*status);
  return res;
}

// One read of the chain's head, shared by the calls that came while it was out.
struct ServiceProvider::HeadRead {
  // Waited on with headMu_ held, the same lock under which the reader fills in the fields below.
  std::condition_variable done;
  bool finished = false;   // under headMu_, as the rest
  size_t waiters = 0;
  rt::Result<uint64_t> latest = rt::New("head read not finished");  // as the reader answers it
  bool leaderGone = false;  // ended by its caller's going away, not by the chain
};

// The first caller reads from the chain and the others wait for its answer, so a burst of requests
// costs one chain call. The loop repeats for a waiter whose reader was cancelled: it then joins a
// newer read or starts one itself.
rt::Result<uint64_t> ServiceProvider::ReadHead(const rt::Context& ctx) {
  auto [rctx, release] = ChainRead(ctx);
  for (;;) {
    std::shared_ptr<HeadRead> read;
    bool lead = false;
    {
      std::unique_lock lock(headMu_);
      if (!headRead_) {
        headRead_ = std::make_shared<HeadRead>();
        lead = true;
      }
      // A pointer of its own keeps the record alive after the reader has taken it out of
      // headRead_.
      read = headRead_;
      if (!lead) {
        // Bounded by the read's own time as this call's would be; a call whose client went
        // meanwhile gets the answer a little later and drops it.
        ++read->waiters;
        const auto until = rctx.Deadline();
        // Checked again on each wake-up, because a condition variable may wake without a notice.
        auto finished = [&] { return read->finished; };
        if (until) {
          read->done.wait_until(lock, *until, finished);
        } else {
          read->done.wait(lock, finished);
        }
        --read->waiters;
        // This call's own time ran out while the reader was still busy. The reader goes on for the
        // others.
        if (!read->finished) {
          release();
          return records::Mark(rt::New("failed to get latest block number: waiting for the chain's head"),
                               records::ErrChainUnavailable);
        }
        // The retry keeps the same rctx, so starting again does not give the call more time.
        if (read->leaderGone && !ctx.Done()) continue;  // another call's cancel: read anew
        release();
        return read->latest;
      }
    }
    // Called without headMu_, or no other call could join the read and SawHead would be held up
    // for as long as the chain takes.
    rt::Result<uint64_t> latest = client_->BlockNumber(rctx);
    if (!latest) latest = ChainFailure(ctx, rctx, rt::Wrap("failed to get latest block number", latest.error()));
    {
      std::lock_guard lock(headMu_);
      read->latest = latest;
      // A failure with the reader's context ended says nothing about the chain, so waiters must
      // not take it for their answer.
      read->leaderGone = !latest && ctx.Done();
      read->finished = true;
      // Cleared in the same locked step that marks the read as finished: a waiter that tries again
      // must find no read or a new one, not this ended one.
      headRead_.reset();
      if (latest) head_ = std::max(head_, *latest);
    }
    read->done.notify_all();
    release();
    return latest;
  }
}

size_t ServiceProvider::HeadReadWaitersForTest() const {
  std::lock_guard lock(headMu_);
  return headRead_ ? headRead_->waiters : 0;
}

rt::Result<records::ZelkorSyncStatusResult> ServiceProvider::GetZelkorSyncStatus(const rt::Context& ctx) {
  // Read before the chain is asked, so that a block synced in between is not counted.
  uint64_t synced = syncedBlock_.Get();
  auto latest = ReadHead(ctx);
  if (!latest) return latest.error();
  return records::ZelkorSyncStatusResult{synced, *latest};
}

// ---- debug trace ----------------------------------------------------------------------------

rt::Result<records::DebugTraceTransactionResponse> ServiceProvider::DebugTraceTransaction(const rt::Context& ctx,
                                                                                          const dbcommon::TxID& id,
                                                                                          uint8_t round) {
  rt::Context lctx = logging::AddFields(ctx, "method", "DebugTraceTransaction", "txID", eth::HexEncode(id.Span()));
  // Traces are kept per round, so asking for another round of the same transaction can lead to a
  // replay.
  auto stored = deps_.db->GetExecTrace(dbcommon::NewTxUID(id, round));
  if (stored) {
    logger_->Debug(lctx, "found existing trace in database", "txID", id.String(), "round", round, "data", stored->Kind);
    return records::DebugTraceTransactionResponse{id, std::move(*stored)};
  }
  // Only a missing trace leads to a replay. Any other store failure is returned, as a replay would
  // hide it.
  if (!rt::Is(stored.error(), dbcommon::ErrNotFound)) {
    logger_->Error(lctx, "error retrieving trace", "error", stored.error());
    return rt::Wrap("failed to retrieve trace", stored.error());
  }
  logger_->Warn(lctx, "trace not found, attempting to replay transaction");
  auto data = deps_.contracts->GetAllData(lctx, id, std::nullopt, {});
  if (!data) {
    logger_->Warn(lctx, "failed to get transaction data", "error", data.error());
    return records::Mark(data.error(), records::ErrTransactionNotFound);
  }
  // The chain answers for an unknown id with an empty record rather than an error.
  if (data->Id.IsZero()) return rt::Error(records::ErrTransactionNotFound);
  size_t count = data->RoundData.size();
  // A round equal to the count names no round either.
  if (round >= count) {
    // Rounds count from 0: with 2 rounds, 0 and 1 exist and round 2 is refused with (2 <= 2).
    return records::Annotate(fmt::format("{} ({} <= {})", records::ErrRoundNotFound.Message(), count, round),
                             {records::ErrRoundNotFound});
  }
  auto input = deps_.engine->ZelkorTxDataFrom(*data);
  if (!input) {
    logger_->Error(lctx, "failed to get ZelkorTxData", "error", input.error());
    return rt::Wrap("failed to get ZelkorTxData", input.error());
  }
  // The new result goes to the caller and is not written to the store here, so the next request
  // replays again unless a trace has been stored meanwhile.
  auto result = Replay(lctx, id, round, *input);
  if (!result) {
    logger_->Error(lctx, "failed to replay transaction", "error", result.error());
    return rt::Wrap("failed to replay transaction", result.error());
  }
  return records::DebugTraceTransactionResponse{id, std::move(*result)};
}

// Rebuilds the transaction from its chain data and runs it again as a sync run for the given
// round.
rt::Result<trace::VMResult> ServiceProvider::Replay(const rt::Context& ctx, const dbcommon::TxID& id, uint8_t round,
                                                    const ReplayData& data) {
  auto kind = static_cast<zelkorglue::TransactionType>(entities::GetTransactionType(data.Slot));
  auto split = deps_.engine->DecodeTxCallData(kind, data.Calldata, /*readAllowed=*/false);
  if (!split) return rt::Wrap("decoding transaction data", split.error());
  // Comes after the decoding, so malformed data is still an error, and before the gate, as no run
  // is needed and so no slot.
  if (data.LeaderTimedOut) {
    // What the state sync applied for such a round: the time-out result, which writes nothing.
    trace::VMResult timedOut;
    zelkor::SetToTimeout(timedOut);
    return timedOut;
  }
  zelkorglue::Transaction tx;
  tx.Type = kind;
  // Unlike TarnCall, a replay carries the real id and round.
  tx.Tx.UID = dbcommon::NewTxUID(id, round);
  tx.Tx.ActivationBlock = data.ActivationBlock;
  tx.OriginAddress = data.Activator;
  tx.FromAddress = data.Sender;
  tx.ToAddress = data.Recipient;
  tx.Calldata = std::move(split->Calldata);
  if (kind == zelkorglue::kTransactionDeploy) tx.Code = std::move(split->Code);
  tx.Value = data.Value;
  tx.GasLimit = kReplayGas;
  tx.CreatedAt = data.CreatedAt;
  // Hands the leader's recorded data to the run, so that it follows the round as it was.
  tx.LeaderData = data.LeaderData;
  tx.IsSync = true;
  // The integration calls the clean-up of a sync run in a task of its own; a replay keeps nothing.
  tx.OnSyncCleanup = [](zelkor::VMResult) {};

  rt::Error busy;
  Gate::Slot slot = gate_.TryTake(ClientOf(ctx), &busy);
  if (!slot) return busy;
  dbcommon::NopWriter discard;
  zelkor::RunOutcome out = zelkor_->RunContract(ctx, discard, tx);
  // Here each run error is returned as one, without TarnCall's split between client and node. A
  // run that ends with a kind other than success is still a valid trace.
  if (out.Err) return rt::Wrap("running Zelkor", out.Err);
  return out.Result;
}

}  // namespace tw::services::tarnwell
