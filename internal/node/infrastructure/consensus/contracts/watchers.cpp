/*
 * Waits for a single contract event of one transaction and returns the first that arrives on a
 * live subscription. The two public waits differ only in the event type they pass to the shared
 * template, which subscribes through the main filterer, selects between the context, the
 * subscription's error and the event, and unsubscribes on the way out. The wait has no time limit
 * of its own, so the caller's context bounds it.
 */
#include "internal/node/infrastructure/consensus/contracts/family_impl.hpp"
#include "internal/node/infrastructure/consensus/contracts/waiters.hpp"

namespace tw::contracts {

namespace {

// One live subscription of the event for the transaction; the first event received.
template <class T>
rt::Result<EventPtr<T>> WatchForOne(const EventSources& s, const rt::Context& ctx, const TxID& txID,
                                    std::optional<uint64_t> start) {
  rt::Chan<T> events(1);
  const eth::Hash id = familydetail::HashOf(txID);
  bind::WatchOpts o{.start = start, .context = ctx};
  auto sub = EventTraits<T>::Watch(*s.consensusMainFilterer, o, events, {id});
  if (!sub) return rt::Wrap("set up event watcher", sub.error());
  // Declared only after a successful subscribe, so its destructor has a subscription to end on
  // each return path below.
  struct Unsub {
    std::shared_ptr<bind::Subscription> s;
    ~Unsub() { s->Unsubscribe(); }
  } unsub{*sub};
  std::optional<rt::Error> subErr;
  std::optional<T> ev;
  auto which = rt::Select(ctx, rt::DoneCase(ctx), rt::RecvCase(unsub.s->Err(), subErr), rt::RecvCase(events, ev));
  // A select that yields no case is reported as a cancellation, like the context case.
  if (!which || *which == 0) return rt::Wrap("context canceled", ctx.Err());
  if (*which == 1) {
    if (subErr) return rt::Wrap("event watcher error", *subErr);
    return rt::New("event watcher error");
  }
  if (!ev) return rt::New("event channel closed");
  return std::make_shared<const T>(std::move(*ev));
}

}  // namespace

rt::Result<EventPtr<consensusmain::ConsensusMainTransactionAccepted>> EventFamily::WatchForTransactionAccepted(
    const rt::Context& ctx, const TxID& txID, Block start) {
  return WatchForOne<consensusmain::ConsensusMainTransactionAccepted>(GetEventSources(), ctx, txID, start);
}

rt::Result<EventPtr<consensusmain::ConsensusMainTransactionFinalized>> EventFamily::WatchForTransactionFinalized(
    const rt::Context& ctx, const TxID& txID, Block start) {
  return WatchForOne<consensusmain::ConsensusMainTransactionFinalized>(GetEventSources(), ctx, txID, start);
}

}  // namespace tw::contracts
