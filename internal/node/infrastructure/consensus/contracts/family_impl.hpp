/*
 * Builds a subscriber for an event type chosen at compile time. FactoryOf captures the event
 * sources, an optional transaction id and a block range, and returns a function; when called, it
 * picks the filterer that can decode the event and passes it to NewEventSubscriber. That wraps the
 * filterer in two functions, one reading past logs and one watching new ones, and hands both to
 * the rollup subscriber. EventTraits supplies the event-specific calls, so a new event needs
 * traits, not code here.
 */
#pragma once

// The family's generic subscriber maker, shared by the constructors, the waiters and the lookup.

#include "internal/node/infrastructure/consensus/contracts/waiters.hpp"

namespace tw::contracts::familydetail {

inline eth::Hash HashOf(const TxID& id) {
  eth::Hash h;
  h.bytes = id.bytes;
  return h;
}

// A subscriber of the event over the filterer, with the transaction id (when the event takes
// one) bound at topic 1 and every other indexed argument open.
template <class T>
std::shared_ptr<RollupSubscriber<T>> NewEventSubscriber(std::shared_ptr<const typename EventTraits<T>::Filterer> filterer,
                                                        std::shared_ptr<SubscriberClient> client,
                                                        logging::CtxLoggerPtr logger, const eth::Address& address,
                                                        std::vector<eth::Hash> ids, std::optional<uint64_t> start,
                                                        std::optional<uint64_t> end, SubscriberSettings settings) {
  using Traits = EventTraits<T>;
  // Both functions hold the filterer by shared pointer and their own copy of ids, so they stay
  // valid after this call returns.
  FilterHistoricalFunc<T> filterHistorical =
      [filterer, ids](const rt::Context& ctx, uint64_t first,
                      std::optional<uint64_t> last) -> rt::Result<std::unique_ptr<EventIterator<T>>> {
    bind::FilterOpts o{.start = first, .end = last, .context = ctx};
    auto it = Traits::Filter(*filterer, o, ids);
    if (!it) return it.error();
    using Iter = typename std::remove_reference_t<decltype(*it)>::element_type;
    // Gives the typed iterator the common EventIterator interface; the lambda says how to take the
    // current event from it.
    return adaptIterator<T, Iter>(std::move(*it), [](const Iter& i) { return i.Event; });
  };
  WatchFunc<T> watch = [filterer, ids](const rt::Context& ctx, std::optional<uint64_t> first, rt::Chan<T> sink) {
    bind::WatchOpts o{.start = first, .context = ctx};
    return Traits::Watch(*filterer, o, std::move(sink), ids);
  };
  return NewRollupSubscriber<T>(std::move(filterHistorical), std::move(watch), std::move(logger), std::move(client),
                                {address}, start, end, std::move(settings));
}

template <class T>
SubscriberFactory<T> FactoryOf(const EventSources& s, std::optional<TxID> txID, std::optional<uint64_t> start,
                               std::optional<uint64_t> end) {
  // Captures by value, so the factory can outlive its arguments; each call makes a new,
  // independent subscriber.
  return [s, txID, start, end]() -> std::shared_ptr<EventSubscriber<T>> {
    std::vector<eth::Hash> ids;
    // Without an id the list stays empty, which leaves the topic open and matches any transaction.
    if (txID) ids.push_back(HashOf(*txID));
    // Must be if constexpr: the two filterers have different types, so the branch not taken would
    // not compile. Events that do not belong to consensus main go to staking.
    if constexpr (std::is_same_v<typename EventTraits<T>::Filterer, consensusmain::ConsensusMainFilterer>) {
      return NewEventSubscriber<T>(s.consensusMainFilterer, s.client, s.logger, s.mainAddress, ids, start, end, s.settings);
    } else {
      return NewEventSubscriber<T>(s.staking, s.client, s.logger, s.stakingAddress, ids, start, end, s.settings);
    }
  };
}

}  // namespace tw::contracts::familydetail
