/*
 * Waits for contract events by running subscribers over a block range. Waiters for a single event
 * go through WaitForOne and return the first one; counting waiters go through WaitForMany, which
 * collects events until the wanted number is reached. A waiter copies the current EventSources
 * when it starts, so a later SetEventSources affects later waits and not one already running.
 * NewEventSources binds the filterers and gathers the clients, ABIs and clocks that such a set
 * holds.
 */
#include "internal/node/infrastructure/consensus/contracts/waiters.hpp"
#include "internal/node/infrastructure/consensus/contracts/family_impl.hpp"

#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"

namespace tw::contracts {

namespace {

using familydetail::HashOf;
using familydetail::NewEventSubscriber;
using familydetail::FactoryOf;

// Picked by pasting a row's hasTx value onto the name. The braces follow std::vector<eth::Hash>
// directly and become its initializer: one hash for an event filtered by transaction, an empty
// list for the others.
#define TW_CONSTRUCTOR_IDS_true {HashOf(txID)}
#define TW_CONSTRUCTOR_IDS_false {}

}  // namespace

// Expands to one subscriber constructor per row of the event table. The body uses pkg, Prefix,
// Event and hasTx; the remaining parameters are there because the table passes its full row to
// whichever macro it is given. hasTx decides both whether the signature has a txID and whether the
// filter list holds it, so the two agree.
#define TW_DEFINE_CONSTRUCTOR(pkg, Prefix, Event, filterArgs, watchArgs, hasTx, counting, watcher, phrase)          \
  std::shared_ptr<RollupSubscriber<pkg::Prefix##Event>> NewRollup##Event##Subscriber(                               \
      std::shared_ptr<const pkg::Prefix##Filterer> filterer, std::shared_ptr<SubscriberClient> client,              \
      logging::CtxLoggerPtr logger, const eth::Address& address,                                                    \
      TW_CONSTRUCTOR_TXID_##hasTx std::optional<uint64_t> start, std::optional<uint64_t> end,                       \
      SubscriberSettings settings) {                                                                                \
    return NewEventSubscriber<pkg::Prefix##Event>(std::move(filterer), std::move(client), std::move(logger), address, \
                                                  std::vector<eth::Hash> TW_CONSTRUCTOR_IDS_##hasTx, start, end,     \
                                                  std::move(settings));                                             \
  }
TW_SUBSCRIPTION_EVENTS(TW_DEFINE_CONSTRUCTOR)
#undef TW_DEFINE_CONSTRUCTOR

void EventFamily::SetEventSources(EventSources sources) {
  // The set is replaced as a whole under the lock, so a reader cannot see the client of one set
  // with the filterer of another.
  std::lock_guard lock(sourcesMu_);
  sources_ = std::move(sources);
}

// Returns a copy, so the mutex is held for the copying alone and not for the length of a wait.
EventSources EventFamily::GetEventSources() const {
  std::lock_guard lock(sourcesMu_);
  return sources_;
}

namespace {

// An absent txID means no filter by transaction. Failures are wrapped in the event's own phrase
// from EventTraits, which tells the caller which wait failed.
template <class T>
rt::Result<EventPtr<T>> WaitForOne(const EventSources& s, const rt::Context& ctx, std::optional<TxID> txID,
                                   std::optional<uint64_t> start, std::optional<uint64_t> end) {
  using Traits = EventTraits<T>;
  // The callback has nothing to do, because the event itself comes back as the first part of the
  // result.
  auto [event, err] = watchEventsWithRetry<T>(
      ctx, s.logger, Traits::kWatcher, FactoryOf<T>(s, txID, start, end),
      [](const rt::Context&, const EventPtr<T>&) { return rt::Error{}; }, false, false, nullptr, std::nullopt,
      std::nullopt);
  if (!err && event) return event;
  // A watch that ends without an error and without an event is still a failure for the caller, who
  // may thus use the event of a successful result without a null check.
  if (!err) err = ErrNoEventFound;
  return rt::Wrap(std::string(Traits::kPhrase), err);
}

// The counting waiters' loop: a fresh subscriber, list and stop per attempt; again only when
// the event channel closed before the stream's end. count(ctx, event, list, stop) handles one event.
template <class T>
Collected<T> WaitForMany(const EventSources& s, const rt::Context& ctx, int64_t amount, std::optional<TxID> txID,
                         std::optional<uint64_t> start, std::optional<uint64_t> end,
                         const std::function<void(const EventPtr<T>&, Events<T>&, const Signal&, size_t)>& count) {
  using Traits = EventTraits<T>;
  // A negative amount is clamped before the cast, which would otherwise turn it into a huge count
  // that no range could satisfy.
  const size_t wanted = amount > 0 ? static_cast<size_t>(amount) : 0;
  auto factory = FactoryOf<T>(s, txID, start, end);
  rt::Error last;
  for (int attempt = 1; attempt <= kEventChannelRetries; ++attempt) {
    // Starts empty on each attempt, so events that a new subscriber delivers again over the same
    // range are not counted twice.
    Events<T> list;
    // Reserves at most 4096 slots, so a very large amount does not allocate its full size up
    // front. The list can still grow past that.
    list.reserve(std::min<size_t>(wanted, 4096));
    Signal stop;
    auto subscriber = factory();
    // The events arrive through count, which also closes stop once it has enough; only the error
    // of the watch matters here.
    auto [ignored, err] = WatchEvents<T>(
        ctx, s.logger, Traits::kWatcher, *subscriber,
        [&](const rt::Context&, const EventPtr<T>& ev) {
          count(ev, list, stop, wanted);
          return rt::Error{};
        },
        false, true, nullptr, stop, std::nullopt);
    if (!err) {
      // The range can end before enough events were seen. The caller then gets the partial list
      // with the error, for example two events and "found 2 of 3 events".
      if (list.size() < wanted) {
        rt::Error shortErr = rt::Wrap(fmt::format("found {} of {} events", list.size(), wanted), ErrNoEventFound);
        return {std::move(list), rt::Wrap(std::string(Traits::kPhrase), shortErr)};
      }
      // An amount of 0 or less asks for the first event: none found is no success either.
      if (list.empty()) return {std::move(list), rt::Wrap(std::string(Traits::kPhrase), ErrNoEventFound)};
      return {std::move(list), {}};
    }
    // Other errors end the wait at once, and the events gathered so far are dropped, unlike in the
    // short case above.
    if (!rt::Is(err, ErrEventChannelClosed)) return {{}, rt::Wrap(std::string(Traits::kPhrase), err)};
    last = err;
    s.logger->Warn(ctx, "Event channel closed, retrying with fresh subscriber", "watcher", std::string(Traits::kWatcher),
                   "attempt", attempt, "maxRetries", kEventChannelRetries);
  }
  // Reached when every attempt ended with a closed channel; the last such error is reported.
  return {{}, rt::Wrap(std::string(Traits::kPhrase), last)};
}

// Appends before comparing, so the event that completes the count is in the list. With 3 wanted,
// the third event closes stop; with 0 wanted, the first one does.
template <class T>
void CountAll(const EventPtr<T>& ev, Events<T>& list, const Signal& stop, size_t wanted) {
  list.push_back(ev);
  if (list.size() >= wanted) stop.Close();
}

}  // namespace

// Defines the member WaitFor<Event> for a ConsensusMain event filtered by transaction. A new line
// in the list below needs a matching declaration in EventFamily and an EventTraits entry for the
// event type.
#define TW_SINGLE_WAITER(Event)                                                                              \
  rt::Result<EventPtr<consensusmain::ConsensusMain##Event>> EventFamily::WaitFor##Event(                     \
      const rt::Context& ctx, const TxID& txID, Block start, Block end) {                                    \
    return WaitForOne<consensusmain::ConsensusMain##Event>(GetEventSources(), ctx, txID, start, end);        \
  }
TW_SINGLE_WAITER(NewTransaction)
TW_SINGLE_WAITER(TransactionActivated)
TW_SINGLE_WAITER(TransactionReceiptProposed)
TW_SINGLE_WAITER(TransactionLeaderRevealed)
TW_SINGLE_WAITER(AppealStarted)
TW_SINGLE_WAITER(TransactionLeaderTimeout)
TW_SINGLE_WAITER(TransactionAccepted)
TW_SINGLE_WAITER(TransactionFinalized)
TW_SINGLE_WAITER(TransactionUndetermined)
TW_SINGLE_WAITER(LeaderIdlenessProcessed)
TW_SINGLE_WAITER(TransactionLeaderRotated)
TW_SINGLE_WAITER(ProcessIdlenessAccepted)
#undef TW_SINGLE_WAITER

rt::Result<EventPtr<itarnwellstaking::ITarnwellStakingEpochAdvance>> EventFamily::WaitForEpochAdvance(
    const rt::Context& ctx, Block start, Block end) {
  // An epoch advance belongs to no transaction, so the block range alone narrows the search.
  return WaitForOne<itarnwellstaking::ITarnwellStakingEpochAdvance>(GetEventSources(), ctx, std::nullopt, start, end);
}

Collected<consensusmain::ConsensusMainVoteCommitted> EventFamily::WaitForVoteCommitted(const rt::Context& ctx,
                                                                                       int64_t amount, const TxID& txID,
                                                                                       Block start, Block end) {
  using T = consensusmain::ConsensusMainVoteCommitted;
  // CountAll counts each delivered vote; the restriction to one transaction is made by the
  // subscriber's filter.
  return WaitForMany<T>(GetEventSources(), ctx, amount, txID, start, end, CountAll<T>);
}

Collected<consensusmain::ConsensusMainVoteRevealed> EventFamily::WaitForVoteRevealed(const rt::Context& ctx,
                                                                                     int64_t amount, const TxID& txID,
                                                                                     Block start, Block end) {
  using T = consensusmain::ConsensusMainVoteRevealed;
  return WaitForMany<T>(GetEventSources(), ctx, amount, txID, start, end, CountAll<T>);
}

Collected<itarnwellstaking::ITarnwellStakingValidatorBannedDeterministic> EventFamily::WaitForValidatorBannedDeterministic(
    const rt::Context& ctx, int64_t amount, Block start, Block end) {
  using T = itarnwellstaking::ITarnwellStakingValidatorBannedDeterministic;
  // Without a transaction filter, bans from the whole range count towards the amount.
  return WaitForMany<T>(GetEventSources(), ctx, amount, std::nullopt, start, end, CountAll<T>);
}

// Here txID is applied in the callback and not in the subscription, which gets no transaction.
// Bans of other transactions are received, logged and passed over, so they do not use up the
// amount: with amount 2 and bans for A, B and A, a wait for A ends at the third.
Collected<itarnwellstaking::ITarnwellStakingValidatorBannedIdleness> EventFamily::WaitForValidatorBannedIdleness(
    const rt::Context& ctx, int64_t amount, Block start, Block end, std::optional<TxID> txID) {
  using T = itarnwellstaking::ITarnwellStakingValidatorBannedIdleness;
  // Kept in a local because the callback below uses its logger by reference while the wait runs.
  auto s = GetEventSources();
  auto plainHex = [](const std::array<uint8_t, 32>& b) { return eth::HexEncode(b); };
  return WaitForMany<T>(s, ctx, amount, std::nullopt, start, end,
                        [&](const EventPtr<T>& ev, Events<T>& list, const Signal& stop, size_t wanted) {
                          if (txID && ev->TxId.bytes != txID->bytes) {
                            s.logger->Debug(ctx, "Skipping ban event with non-matching txID", "validator",
                                            ev->Validator.Hex(), "eventTxID", plainHex(ev->TxId.bytes), "expectedTxID",
                                            plainHex(txID->bytes), "block", ev->Raw.blockNumber);
                            // Returning before CountAll leaves both the list and the stop signal
                            // untouched.
                            return;
                          }
                          s.logger->Info(ctx, "Received ValidatorBannedIdleness event", "validator", ev->Validator.Hex(),
                                         "eventTxID", plainHex(ev->TxId.bytes), "block", ev->Raw.blockNumber);
                          CountAll<T>(ev, list, stop, wanted);
                        });
}

// Binds both filterers before filling the set, so a failed binding returns its wrapped error and
// no partly filled EventSources.
rt::Result<EventSources> NewEventSources(logging::CtxLoggerPtr logger, std::shared_ptr<zksync::ZkSynClient> client,
                                         const eth::Address& mainAddress, const eth::Address& stakingAddress,
                                         std::shared_ptr<const eth::abi::Abi> mainAbi,
                                         std::shared_ptr<const eth::abi::Abi> walletAbi,
                                         std::shared_ptr<const rt::Clock> clock) {
  // One backend over the client serves both filterers.
  auto backend = std::make_shared<zksync::BindBackend>(client);
  auto main = consensusmain::NewConsensusMainFilterer(mainAddress, backend);
  if (!main) return rt::Wrap("bind consensus main filterer", main.error());
  auto stakingHandle = itarnwellstaking::bindITarnwellStaking(stakingAddress, nullptr, nullptr, backend);
  if (!stakingHandle) return rt::Wrap("bind staking filterer", stakingHandle.error());
  EventSources s;
  s.logger = std::move(logger);
  s.client = NewSubscriberClient(client);
  s.mainAddress = mainAddress;
  s.consensusMainFilterer = std::make_shared<const consensusmain::ConsensusMainFilterer>(std::move(*main));
  s.stakingAddress = stakingAddress;
  s.staking = std::make_shared<const itarnwellstaking::ITarnwellStakingFilterer>(*stakingHandle);
  // The clock is copied here and moved into the set at the end. Moving it first would leave the
  // subscriber settings with an empty pointer.
  s.settings.clock = clock;
  s.lookupClient = NewCallLookupClient(client);
  s.mainAbi = std::move(mainAbi);
  s.walletAbi = std::move(walletAbi);
  s.clock = std::move(clock);
  return s;
}

}  // namespace tw::contracts
