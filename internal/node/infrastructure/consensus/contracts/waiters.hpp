#pragma once

// The event stream runner (WatchEvents, watchEventsWithRetry), the per-event subscriber
// constructors and waiters, the acceptance and finalization watchers and the call lookup:
// the contract client's event family. EventFamily holds what they read (the client's logger,
// chain client, contract addresses and filterers); Contracts is one.
//
//   auto ev = family.WaitForTransactionAccepted(ctx, txID, start, std::nullopt);
//   auto [votes, err] = family.WaitForVoteCommitted(ctx, 3, txID, start, end);

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/node/infrastructure/consensus/contracts/errors.hpp"
#include "internal/node/infrastructure/consensus/contracts/events.hpp"
#include "internal/node/infrastructure/consensus/contracts/watch.hpp"
#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/platform/eth/abi/abi.hpp"

namespace tw::contracts {

template <class T>
using ProcessEventFunc = std::function<rt::Error(const rt::Context&, const EventPtr<T>&)>;
template <class T>
using EventValidator = std::function<bool(const EventPtr<T>&)>;
template <class T>
using SubscriberFactory = std::function<std::shared_ptr<EventSubscriber<T>>()>;
// The event (single-event runs that found one) and the run's error.
template <class T>
using WatchResult = std::pair<EventPtr<T>, rt::Error>;

inline constexpr int kEventChannelRetries = 3;

// Drives one subscription: subscribes, hands each accepted event to processEvent (inline, or
// as a task of the run's group when processAsync), and ends on the first accepted event, or in
// continuous mode on stopChan, the context or the stream's end; then it unsubscribes. When
// several sources are ready at once the context and the stop come first.
template <class T>
WatchResult<T> WatchEvents(const rt::Context& ctx, const logging::CtxLoggerPtr& logger, std::string_view watcherName,
                           EventSubscriber<T>& subscriber, const ProcessEventFunc<T>& processEvent, bool processAsync,
                           bool continuous, const EventValidator<T>& validateEvent, std::optional<Signal> stopChan,
                           std::optional<Signal> ready) {
  auto stream = subscriber.Subscribe(ctx);
  if (!stream) return {nullptr, rt::Wrap("subscribe to events", stream.error())};
  struct Unsub {
    EventSubscriber<T>& s;
    ~Unsub() { s.Unsubscribe(); }
  } unsub{subscriber};
  const std::string watcher(watcherName);
  if (continuous) {
    logger->Info(ctx, "Subscribed to events", "watcher", watcher);
  } else {
    logger->Debug(ctx, "Waiting for first event", "watcher", watcher);
  }
  threads::Group wg = threads::NewGroupNamed(ctx, "unnamed");
  if (ready) ready->Close();  // a later attempt closing it again is harmless
  bool eofSignal = false;
  std::optional<Signal> eof = stream->eof;
  const Signal never;
  auto stopReady = [&] { return stopChan && stopChan->Closed(); };
  for (;;) {
    std::optional<EventPtr<T>> ev;
    auto which = rt::Select(ctx, rt::DoneCase(ctx), (stopChan ? *stopChan : never).Fired(),
                            rt::RecvCase(stream->events, ev), (eof ? *eof : never).Fired());
    if (!which || *which == 0) {
      logger->Debug(ctx, "Context canceled; initiating shutdown.", "watcher", watcher);
      rt::Error gerr = wg.Wait();
      return {nullptr, rt::Join(ctx.Err(), gerr)};
    }
    if (*which == 1) {
      logger->Debug(ctx, "Stop signal received; initiating shutdown.", "watcher", watcher);
      return {nullptr, wg.Wait()};
    }
    if (*which == 3) {
      logger->Info(ctx, "Event subscription ended", "watcher", watcher);
      eof.reset();
      eofSignal = true;
      continue;
    }
    if (!ev) {
      if (eofSignal || (eof && eof->Closed())) {
        rt::Error gerr = wg.Wait();
        if (!continuous && !ctx.Done()) return {nullptr, rt::Join(ErrNoEventFound, gerr)};
        return {nullptr, rt::Join(ctx.Err(), gerr)};
      }
      if (stopReady()) return {nullptr, wg.Wait()};
      logger->Error(ctx, "Channel closed", "watcher", watcher);
      rt::Error gerr = wg.Wait();
      return {nullptr, rt::Join(rt::Wrap("watcher " + watcher, rt::Join(ErrEventChannelClosed, subscriber.Failure())), gerr)};
    }
    EventPtr<T> event = std::move(*ev);
    if (validateEvent && !validateEvent(event)) {
      logger->Warn(ctx, "Event validation failed, skipping", "watcher", watcher);
      if (continuous) continue;
      return {nullptr, rt::New("event validation failed")};
    }
    if (!continuous) logger->Debug(ctx, "Received first event", "watcher", watcher);
    if (processAsync) {
      wg.Go([processEvent, event](const rt::Context& gctx) {
        (void)processEvent(gctx, event);
        return rt::Error{};
      });
    } else {
      (void)processEvent(ctx, event);
    }
    if (stopReady()) return {nullptr, wg.Wait()};
    if (continuous) continue;
    rt::Error gerr = wg.Wait();
    return {event, gerr};
  }
}

// WatchEvents with a fresh subscriber per attempt, up to three attempts in all, again only
// while an attempt ends because the event channel closed before the stream's end.
template <class T>
WatchResult<T> watchEventsWithRetry(const rt::Context& ctx, const logging::CtxLoggerPtr& logger,
                                    std::string_view watcherName, const SubscriberFactory<T>& newSubscriber,
                                    const ProcessEventFunc<T>& processEvent, bool processAsync, bool continuous,
                                    const EventValidator<T>& validateEvent, std::optional<Signal> stopChan,
                                    std::optional<Signal> ready) {
  rt::Error last;
  for (int attempt = 1; attempt <= kEventChannelRetries; ++attempt) {
    auto subscriber = newSubscriber();
    auto [event, err] = WatchEvents<T>(ctx, logger, watcherName, *subscriber, processEvent, processAsync, continuous,
                                       validateEvent, stopChan, ready);
    if (!err) return {event, {}};
    if (!rt::Is(err, ErrEventChannelClosed)) return {nullptr, err};
    last = err;
    logger->Warn(ctx, "Event channel closed, retrying with fresh subscriber", "watcher", std::string(watcherName),
                 "attempt", attempt, "maxRetries", kEventChannelRetries);
  }
  return {nullptr, last};
}

// The chain client as the call lookup needs it.
class CallLookupClient {
 public:
  virtual ~CallLookupClient() = default;
  // A raw JSON-RPC call; the result's JSON text ("null" for an unknown transaction).
  virtual rt::Result<std::string> CallContext(const rt::Context& ctx, std::string_view method,
                                              const std::vector<std::string>& params) = 0;
  virtual rt::Result<ethrpc::Receipt> TransactionReceipt(const rt::Context& ctx, const eth::Hash& hash) = 0;
};
std::shared_ptr<CallLookupClient> NewCallLookupClient(std::shared_ptr<zksync::ZkSynClient> client);

// One method of a contract ABI: name, canonical signature and selector.
class MethodSelector {
 public:
  explicit MethodSelector(const eth::abi::Method& m);
  const std::array<uint8_t, 4>& ID() const { return id_; }
  const std::string& Name() const { return name_; }
  const std::array<uint8_t, 4>& Bytes() const { return id_; }
  const std::string& String() const { return sig_; }

 private:
  std::string name_;
  std::string sig_;
  std::array<uint8_t, 4> id_{};
};

using CallReceipts = std::map<eth::Address, std::vector<ethrpc::Receipt>>;
using HashSource = std::function<rt::Result<std::vector<eth::Hash>>(const rt::Context&)>;

// What the family reads, afresh whenever it builds a subscriber.
struct EventSources {
  logging::CtxLoggerPtr logger;
  std::shared_ptr<SubscriberClient> client;
  eth::Address mainAddress;
  std::shared_ptr<const consensusmain::ConsensusMainFilterer> consensusMainFilterer;
  eth::Address stakingAddress;
  std::shared_ptr<const itarnwellstaking::ITarnwellStakingFilterer> staking;
  SubscriberSettings settings;
  // The call lookup's: the raw calls and receipts, the two ABIs it searches, and the clock of
  // its pauses (null: the real clock).
  std::shared_ptr<CallLookupClient> lookupClient;
  std::shared_ptr<const eth::abi::Abi> mainAbi;
  std::shared_ptr<const eth::abi::Abi> walletAbi;
  std::shared_ptr<const rt::Clock> clock;
};

// The per-event subscriber constructors, e.g. NewRollupTransactionActivatedSubscriber.
#define TW_DECLARE_CONSTRUCTOR(pkg, Prefix, Event, filterArgs, watchArgs, hasTx, counting, watcher, phrase)          \
  std::shared_ptr<RollupSubscriber<pkg::Prefix##Event>> NewRollup##Event##Subscriber(                                \
      std::shared_ptr<const pkg::Prefix##Filterer> filterer, std::shared_ptr<SubscriberClient> client,               \
      logging::CtxLoggerPtr logger, const eth::Address& address,                                                     \
      TW_CONSTRUCTOR_TXID_##hasTx std::optional<uint64_t> start, std::optional<uint64_t> end,                        \
      SubscriberSettings settings = {});
#define TW_CONSTRUCTOR_TXID_true const dbcommon::TxID &txID,
#define TW_CONSTRUCTOR_TXID_false
TW_SUBSCRIPTION_EVENTS(TW_DECLARE_CONSTRUCTOR)
#undef TW_DECLARE_CONSTRUCTOR

using dbcommon::TxID;
template <class T>
using Events = std::vector<EventPtr<T>>;
// The events collected and the error (a short count is ErrNoEventFound; the events stay).
template <class T>
using Collected = std::pair<Events<T>, rt::Error>;

class EventFamily {
 public:
  virtual ~EventFamily() = default;

  void SetEventSources(EventSources sources);
  EventSources GetEventSources() const;

  // Single-event waiters: the first event of the transaction from start (absent: the head on)
  // up to end (absent: no end).
  using Block = std::optional<uint64_t>;
  rt::Result<EventPtr<consensusmain::ConsensusMainNewTransaction>> WaitForNewTransaction(const rt::Context& ctx, const TxID& txID, Block start, Block end);
  rt::Result<EventPtr<consensusmain::ConsensusMainTransactionActivated>> WaitForTransactionActivated(const rt::Context& ctx, const TxID& txID, Block start, Block end);
  rt::Result<EventPtr<consensusmain::ConsensusMainTransactionReceiptProposed>> WaitForTransactionReceiptProposed(const rt::Context& ctx, const TxID& txID, Block start, Block end);
  rt::Result<EventPtr<consensusmain::ConsensusMainTransactionLeaderRevealed>> WaitForTransactionLeaderRevealed(const rt::Context& ctx, const TxID& txID, Block start, Block end);
  rt::Result<EventPtr<consensusmain::ConsensusMainAppealStarted>> WaitForAppealStarted(const rt::Context& ctx, const TxID& txID, Block start, Block end);
  rt::Result<EventPtr<consensusmain::ConsensusMainTransactionLeaderTimeout>> WaitForTransactionLeaderTimeout(const rt::Context& ctx, const TxID& txID, Block start, Block end);
  rt::Result<EventPtr<consensusmain::ConsensusMainTransactionAccepted>> WaitForTransactionAccepted(const rt::Context& ctx, const TxID& txID, Block start, Block end);
  rt::Result<EventPtr<consensusmain::ConsensusMainTransactionFinalized>> WaitForTransactionFinalized(const rt::Context& ctx, const TxID& txID, Block start, Block end);
  rt::Result<EventPtr<consensusmain::ConsensusMainTransactionUndetermined>> WaitForTransactionUndetermined(const rt::Context& ctx, const TxID& txID, Block start, Block end);
  rt::Result<EventPtr<consensusmain::ConsensusMainLeaderIdlenessProcessed>> WaitForLeaderIdlenessProcessed(const rt::Context& ctx, const TxID& txID, Block start, Block end);
  rt::Result<EventPtr<consensusmain::ConsensusMainTransactionLeaderRotated>> WaitForTransactionLeaderRotated(const rt::Context& ctx, const TxID& txID, Block start, Block end);
  rt::Result<EventPtr<consensusmain::ConsensusMainProcessIdlenessAccepted>> WaitForProcessIdlenessAccepted(const rt::Context& ctx, const TxID& txID, Block start, Block end);
  rt::Result<EventPtr<itarnwellstaking::ITarnwellStakingEpochAdvance>> WaitForEpochAdvance(const rt::Context& ctx, Block start, Block end);

  // Counting waiters: `amount` events (0 or less: the first one). A stream that ends short
  // gives the events found with ErrNoEventFound (so does one that ends with none).
  Collected<consensusmain::ConsensusMainVoteCommitted> WaitForVoteCommitted(const rt::Context& ctx, int64_t amount, const TxID& txID, Block start, Block end);
  Collected<consensusmain::ConsensusMainVoteRevealed> WaitForVoteRevealed(const rt::Context& ctx, int64_t amount, const TxID& txID, Block start, Block end);
  Collected<itarnwellstaking::ITarnwellStakingValidatorBannedDeterministic> WaitForValidatorBannedDeterministic(const rt::Context& ctx, int64_t amount, Block start, Block end);
  Collected<itarnwellstaking::ITarnwellStakingValidatorBannedIdleness> WaitForValidatorBannedIdleness(const rt::Context& ctx, int64_t amount, Block start, Block end, std::optional<TxID> txID);

  // One live subscription, the first event of the transaction from start (absent: new logs).
  rt::Result<EventPtr<consensusmain::ConsensusMainTransactionAccepted>> WatchForTransactionAccepted(const rt::Context& ctx, const TxID& txID, Block start);
  rt::Result<EventPtr<consensusmain::ConsensusMainTransactionFinalized>> WatchForTransactionFinalized(const rt::Context& ctx, const TxID& txID, Block start);

  // The call lookup: the successful calls of the method among the transactions, by sender.
  rt::Result<CallReceipts> LookupForCalls(const rt::Context& ctx, const std::vector<eth::Hash>& hashes, const MethodSelector& method);
  rt::Result<CallReceipts> WaitForCalls(const rt::Context& ctx, const HashSource& source, const MethodSelector& method);
  rt::Result<ethrpc::Receipt> LookupForCallsActivateTransaction(const rt::Context& ctx, const TxID& txID, const eth::Address& callerAddress, uint64_t fromBlock, Block toBlock);
  rt::Result<ethrpc::Receipt> LookupForCallsProposeReceipt(const rt::Context& ctx, const TxID& txID, const eth::Address& callerAddress, uint64_t fromBlock, Block toBlock);
  rt::Result<ethrpc::Receipt> LookupForCallsLeaderRevealVote(const rt::Context& ctx, const TxID& txID, const eth::Address& callerAddress, uint64_t fromBlock, Block toBlock);
  rt::Result<CallReceipts> LookupForCallsCommitVote(const rt::Context& ctx, const TxID& txID, int64_t amount, uint64_t fromBlock, Block toBlock);
  rt::Result<CallReceipts> LookupForCallsRevealVote(const rt::Context& ctx, const TxID& txID, int64_t amount, uint64_t fromBlock, Block toBlock);
  rt::Result<ethrpc::Receipt> LookupForCallsLeaderIdleness(const rt::Context& ctx, const TxID& txID, uint64_t fromBlock, Block toBlock);
  rt::Result<ethrpc::Receipt> LookupForCallsProcessIdleness(const rt::Context& ctx, const TxID& txID, uint64_t fromBlock, Block toBlock);
  rt::Result<ethrpc::Receipt> LookupForCallsFinalizeTransaction(const rt::Context& ctx, const TxID& txID, uint64_t fromBlock, Block toBlock);

 private:
  mutable std::mutex sourcesMu_;
  EventSources sources_;
};

// The family's sources over the generated bindings at the two addresses, with the chain client
// serving the subscribers, the bindings and the lookup.
rt::Result<EventSources> NewEventSources(logging::CtxLoggerPtr logger, std::shared_ptr<zksync::ZkSynClient> client,
                                         const eth::Address& mainAddress, const eth::Address& stakingAddress,
                                         std::shared_ptr<const eth::abi::Abi> mainAbi,
                                         std::shared_ptr<const eth::abi::Abi> walletAbi,
                                         std::shared_ptr<const rt::Clock> clock);

}  // namespace tw::contracts
