/*
 * Runs a subscription as a series of cycles, each a group of tasks joined by channels. Past logs
 * flow from the replay task, live records from the watch through a relay, and one forwarding task
 * sends both to the consumer, replay first. Closing a cycle's done signal stops its tasks, and
 * unsubscribe waits for them before the next cycle opens, so seen_ and endBlock_ pass between
 * forwarding tasks without a lock. A restart runs in resub_, outside the cycle's group, because it
 * has to wait for that group.
 */
#pragma once

// The definitions of RollupSubscriber (watch.hpp). Included by watch.cpp, which instantiates
// them for the family's events, and by tests that instantiate them for a record of their own.

#include <cxxabi.h>

#include <typeinfo>

#include "internal/node/infrastructure/consensus/contracts/bloom.hpp"
#include "internal/node/infrastructure/consensus/contracts/watch.hpp"
#include "internal/node/infrastructure/zksync/zksync.hpp"
#include "internal/shared/helpers/retry/retry.hpp"

namespace tw::contracts {

namespace watchdetail {
// A signal that never closes: the case of a source that is absent.
inline Signal Never() { return Signal{}; }
// The demangled name of the record type, e.g. "tw::consensusmain::ConsensusMainNewTransaction".
std::string TypeName(const std::type_info& type);
}  // namespace watchdetail

// Starts nothing: the first cycle begins in Subscribe, which also replaces the channel made here.
// The addresses serve only the bloom check in filter, as the query and watch functions arrive with
// their own arguments bound.
template <class T>
RollupSubscriber<T>::RollupSubscriber(FilterHistoricalFunc<T> filterHistorical, WatchFunc<T> watch,
                                      logging::CtxLoggerPtr logger, std::shared_ptr<SubscriberClient> client,
                                      std::vector<eth::Address> addresses, std::optional<uint64_t> start,
                                      std::optional<uint64_t> end, SubscriberSettings settings)
    : filterHistorical_(std::move(filterHistorical)),
      watch_(std::move(watch)),
      client_(std::move(client)),
      addresses_(std::move(addresses)),
      start_(start),
      end_(end),
      logger_(std::move(logger)),
      settings_(std::move(settings)),
      forwardEvents_(settings_.queue) {}

template <class T>
RollupSubscriber<T>::~RollupSubscriber() {
  // The tasks hold a plain pointer to this object, so they must be over before its fields are
  // destroyed. After an earlier Unsubscribe this call returns at once.
  Unsubscribe();
}

template <class T>
std::string RollupSubscriber<T>::Ident() {
  // The record's binding package and name: "tw::consensusmain::X" -> "consensusmain.X".
  std::string name = watchdetail::TypeName(typeid(T));
  if (name.rfind("tw::", 0) == 0) name = name.substr(4);
  // Only the last separator becomes a dot, so a nested name such as "a::b::X" gives "a::b.X".
  if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(0, pos) + "." + name.substr(pos + 2);
  return name;
}

template <class T>
rt::Error RollupSubscriber<T>::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

// ---- Subscribe, Unsubscribe, cycles --------------------------------------------------------

template <class T>
rt::Result<EventStream<T>> RollupSubscriber<T>::Subscribe(const rt::Context& ctx) {
  logger_->Debug(ctx, "RollupSubscriber start subscribe", "start", OptionalBlock(start_), "end", OptionalBlock(end_));
  rt::Context root;
  {
    std::lock_guard lock(mu_);
    // Unsubscribe is final: the flag is not reset, so a stopped subscriber refuses a new
    // Subscribe.
    if (unsubscribed_) return rt::Wrap("subscribe to rollup events", ErrSubscriberStopped);
    // A closed signal or channel cannot be opened again, so each Subscribe makes new ones. Streams
    // returned earlier keep their own.
    eof_ = Signal{};
    forwardEvents_ = rt::Chan<EventPtr<T>>(settings_.queue);
    forwardClosed_ = false;
    failure_ = {};
    lastDelivered_.reset();
    // Unsubscribe ends this context, and with it a resubscription that is still retrying.
    auto [c, cancel] = rt::WithCancel(ctx);
    root = c;
    cancelRoot_ = cancel;
  }
  // These two fields are not guarded by mu_, so this relies on no forwarding task running at this
  // point.
  seen_.clear();
  endBlock_.reset();
  if (rt::Error err = subscribe(root, start_, false)) return rt::Wrap("subscribe to rollup events", err);
  return EventStream<T>{forwardEvents_, eof_};
}

template <class T>
void RollupSubscriber<T>::Unsubscribe() {
  rt::CancelFunc cancel;
  std::shared_ptr<Cycle> cycle;
  {
    std::lock_guard lock(mu_);
    if (unsubscribed_) return;
    unsubscribed_ = true;
    cancel = cancelRoot_;
    cycle = cycle_;  // no cycle starts after this
  }
  // The cycle ends through its done signal first, so that none of its tasks takes the end of the
  // context for a failure; the context then ends what is still under way (a chain call, a
  // resubscription that retries).
  if (cycle) cycle->done.Close();
  if (cancel) cancel();
  // The resubscription is waited for before the cycle. It may still be inside subscribe, adding
  // tasks to the current cycle's group, and a wait on that group would otherwise miss them.
  // Because of these waits, Unsubscribe must not be called from one of the subscriber's own tasks.
  resub_.Wait();
  unsubscribe();
  {
    // The forwarding task leaves the channel open when it ends through done, so it is closed here,
    // once no task is left that could send on it.
    std::lock_guard lock(mu_);
    closeForward();
  }
  reachEndBlock();
}

template <class T>
void RollupSubscriber<T>::closeForward() {
  // The flag does more than prevent a second close: subscribe and restart read it and start no
  // cycle once the consumer's channel is closed.
  if (forwardClosed_) return;
  forwardClosed_ = true;
  forwardEvents_.Close();
}

// Reads the head, opens the live watch if the end is still ahead, then starts the replay and the
// forwarding task. The watch opens before the replay so that no block falls between them; events
// that arrive on both sides are dropped through seen_.
template <class T>
rt::Error RollupSubscriber<T>::subscribe(const rt::Context& ctx, std::optional<uint64_t> start, bool resubscription) {
  auto cycle = std::make_shared<Cycle>();
  cycle->ctx = ctx;
  {
    std::lock_guard lock(mu_);
    // No cycle starts once Unsubscribe has begun or the consumer's channel is closed.
    if (unsubscribed_ || forwardClosed_) return ErrSubscriberStopped;
    cycle_ = cycle;
  }
  auto head = client_->BlockNumber(ctx);
  if (!head) return rt::Wrap("get current block number", head.error());
  logger_->Debug(ctx, "Current head block number", "blockNumber", *head);

  uint64_t toBlock = *head;
  // With end 100, a head of 99 needs a live watch, while a head of 100 leaves everything to the
  // replay. Without an end the cycle is live.
  const bool live = !end_ || *head < *end_;
  {
    std::lock_guard lock(mu_);
    // Without a start the head is kept as the resume point, so a restart before the first delivery
    // does not skip the blocks since then. The lock is needed because resumeBlock reads the field
    // from another task.
    cycle->from = start ? start : (live ? std::optional<uint64_t>(*head) : std::nullopt);
  }
  std::optional<rt::Chan<EventPtr<T>>> watchEvents;
  if (live) {
    Live stream = liveStream(ctx, cycle, *head);
    if (stream.watchErr && resubscription) {
      // Retried by the resubscription: end this cycle before its forwarder could take the
      // closed live stream for the end of the subscription.
      cycle->done.Close();
      return rt::Wrap("start watch subscription", stream.watchErr);
    }
    watchEvents = stream.events;
    // Turns off the bloom-guided second query in filter.
    hasLiveStream_ = true;
    // If this second read fails, the first head remains the replay target.
    if (auto post = client_->BlockNumber(ctx); post && *post > toBlock) toBlock = *post;
  }
  // With a live stream the replay runs up to the head read after the watch opened, past the end
  // too: the blocks that came before the watch are not on it, and the first block at or past the
  // end may be one of them. Without one it stops at the end.
  if (!live && end_ && toBlock >= *end_) toBlock = *end_;

  std::optional<Replay> historicalEvents;
  if (start) historicalEvents = historical(ctx, cycle, *start, toBlock);
  forwarding(ctx, cycle, std::move(historicalEvents), std::move(watchEvents));
  return {};
}

template <class T>
void RollupSubscriber<T>::unsubscribe() {
  std::shared_ptr<Cycle> cycle;
  {
    std::lock_guard lock(mu_);
    cycle = cycle_;
  }
  if (!cycle) return;
  // Must not run on a task of this cycle, which would then wait for itself.
  cycle->done.Close();
  cycle->wg.Wait();
}

// One restart at a time: the first trigger (silence, a live subscription error) closes the
// cycle's done before anything of the cycle ends, then starts the resubscription.
template <class T>
bool RollupSubscriber<T>::restart(const std::shared_ptr<Cycle>& cycle) {
  std::lock_guard lock(mu_);
  // A late trigger from a replaced cycle is ignored, as is a second trigger from the same one.
  // False tells the caller that this call started no new cycle.
  if (cycle_ != cycle || cycle->restarting || unsubscribed_ || forwardClosed_ || cycle->ctx.Done()) return false;
  cycle->restarting = true;
  cycle->done.Close();
  resub_.Go([this, cycle](const rt::Context&) {
    resubscribeTask(cycle);
    return rt::Error{};
  });
  return true;
}

template <class T>
std::optional<uint64_t> RollupSubscriber<T>::resumeBlock(const Cycle& cycle) const {
  std::lock_guard lock(mu_);
  // Resumes at the last delivered block itself, not the one after it, because that block may hold
  // more events. If log 0 of block 120 went out and log 1 did not, the replay from 120 finds both,
  // and seen_ drops log 0.
  return lastDelivered_ ? lastDelivered_ : cycle.from;
}

template <class T>
void RollupSubscriber<T>::resubscribeTask(const std::shared_ptr<Cycle>& cycle) {
  // Delay and MaxDelay are equal, which keeps the pause between attempts constant. The retry runs
  // under the cycle's context, so Unsubscribe can end it.
  auto ctxt = retry::WithRetryOptions(cycle->ctx, {retry::Attempts(0), retry::Delay(settings_.resubscribePause),
                                                   retry::MaxDelay(settings_.resubscribePause),
                                                   retry::WithClock(settings_.clock ? settings_.clock : rt::RealClockPtr())});
  rt::Error err = retry::Do(ctxt, [&]() -> rt::Error {
    // Read again for each attempt, but before the old cycle has been waited for. An event that the
    // old forwarding task delivers in between is replayed and then dropped through seen_.
    auto from = resumeBlock(*cycle);
    rt::Error e = resubscribe(ctxt, from);
    if (!e) return {};
    // A stop is not worth another attempt. stopped() also catches errors caused by the context
    // that Unsubscribe cancels, and the joined sentinel lets the code below end without logging a
    // failure.
    if (rt::Is(e, ErrSubscriberStopped) || stopped()) return retry::Unrecoverable(rt::Join(ErrSubscriberStopped, e));
    logger_->Error(ctxt, "Error starting watch subscription", "startBlock", OptionalBlock(from), "error", e);
    return e;
  });
  if (!err) return;
  if (!rt::Is(err, ErrSubscriberStopped)) {
    logger_->Error(ctxt, "Failed to resubscribe to watch subscription", "startBlock", OptionalBlock(resumeBlock(*cycle)),
                   "error", err);
  }
  // No cycle follows: the consumer learns that the stream has ended.
  std::lock_guard lock(mu_);
  closeForward();
}

template <class T>
rt::Error RollupSubscriber<T>::resubscribe(const rt::Context& ctx, std::optional<uint64_t> start) {
  logger_->Debug(ctx, "Resubscribing to watch subscription", "startBlock", OptionalBlock(start));
  unsubscribe();
  return subscribe(ctx, start, true);
}

// ---- Historical replay ----------------------------------------------------------------------

template <class T>
typename RollupSubscriber<T>::Replay RollupSubscriber<T>::historical(const rt::Context& ctx,
                                                                    const std::shared_ptr<Cycle>& cycle, uint64_t start,
                                                                    uint64_t to) {
  logger_->Debug(ctx, "Starting lookup historical", "fromBlock", start, "toBlock", to);
  Replay replay{rt::Chan<EventPtr<T>>(settings_.queue), std::make_shared<threads::Value<rt::Error>>()};
  cycle->wg.Go([this, ctx, cycle, replay, start, to](const rt::Context&) {
    // Ranges include both ends, hence the minus one. With window 1000, start 5000 and target 6500,
    // the queries are 5000 to 5999 and 6000 to 6500. A window of 0 is treated as 1.
    const uint64_t span = settings_.window > 0 ? settings_.window - 1 : 0;
    uint64_t cursor = start;
    for (;;) {
      if (cycle->done.Closed() || ctx.Done()) break;
      if (cursor > to) break;  // nothing to query above the target
      const uint64_t first = cursor;
      // Caps the sum at the largest block number instead of letting it wrap round to a low one.
      const uint64_t reach = first > UINT64_MAX - span ? UINT64_MAX : first + span;
      const uint64_t last = reach < to ? reach : to;
      if (rt::Error err = filter(ctx, *cycle, first, last, replay.events)) {
        // Stored before the channel closes, since the forwarding task reads the failure once it
        // has seen the close.
        replay.failure->Set(err);
        break;
      }
      // Checked before the cursor moves. Past this point last is below the target, so last + 1
      // cannot overflow.
      if (reach >= to) break;
      cursor = last + 1;
    }
    replay.events.Close();
    logger_->Debug(ctx, "Finished lookup historical", "fromBlock", cursor, "toBlock", to);
    return rt::Error{};
  });
  return replay;
}

// Queries one window and, in a narrow case, asks twice: an end is set, no live stream has been
// opened, and a window of a single block came back empty. The block header's bloom then decides
// whether the empty answer deserves a second query.
template <class T>
rt::Error RollupSubscriber<T>::filter(const rt::Context& ctx, const Cycle& cycle, uint64_t first, uint64_t last,
                                      const rt::Chan<EventPtr<T>>& events) {
  bool found = false;
  if (rt::Error err = filterRetrying(ctx, cycle, first, last, events, found)) return err;
  if (found || !end_ || hasLiveStream_ || addresses_.empty() || first != last) return {};
  auto header = client_->HeaderByNumber(ctx, first);
  // The bloom check is an extra, so a header that cannot be read does not fail the window.
  if (!header) return {};
  const auto& bloom = header->bloom;
  bool zero = std::all_of(bloom.begin(), bloom.end(), [](uint8_t b) { return b == 0; });
  if (bloom.empty() || zero) return {};
  // No topics are passed, so the match rests on the addresses alone. A bloom can also match by
  // chance, which is why an empty second answer is accepted below.
  if (!bloomMatchesQuery(bloom, addresses_, {})) return {};
  logger_->Debug(ctx, "Bloom filter indicates events should exist but filter returned empty, retrying", "block", first);
  if (clock().Sleep(ctx, settings_.bloomPause)) return {};
  bool ignored = false;
  return filterRetrying(ctx, cycle, first, last, events, ignored);
}

// A failed query or iteration is tried again, settings_.windowAttempts in all, a pause apart;
// then the window's error is returned. A stop (done, the context) is no error.
template <class T>
rt::Error RollupSubscriber<T>::filterRetrying(const rt::Context& ctx, const Cycle& cycle, uint64_t first,
                                              uint64_t last, const rt::Chan<EventPtr<T>>& events, bool& found) {
  for (int attempt = 1;; ++attempt) {
    auto [f, err] = filterOnce(ctx, cycle, first, last, events);
    // Events sent before an attempt failed still count as found. The next attempt queries the
    // whole window again and sends them once more; forward drops the repeats.
    found = found || f;
    if (!err) return {};
    // With windowAttempts 3, the first and second failures are followed by a pause and the third
    // is returned.
    if (attempt >= settings_.windowAttempts) return err;
    auto which = rt::Select(ctx, rt::DoneCase(ctx), cycle.done.Fired(),
                            rt::TimerCase(clock(), clock().Now() + settings_.windowPause));
    if (!which || *which < 2) return {};
  }
}

template <class T>
std::pair<bool, rt::Error> RollupSubscriber<T>::filterOnce(const rt::Context& ctx, const Cycle& cycle, uint64_t first,
                                                           uint64_t last, const rt::Chan<EventPtr<T>>& events) {
  auto it = filterHistorical_(ctx, first, last);
  if (!it) {
    if (cycle.done.Closed()) return {false, {}};  // the cycle's end cut the query short
    logger_->Error(ctx, "Error getting historical events", "error", it.error());
    return {false, it.error()};
  }
  auto& iter = *it;
  bool found = false;
  bool stopped = false;
  while (iter->Next()) {
    found = true;
    // The send blocks while the queue is full, so the two stop cases are needed to free this task
    // when nobody reads any more.
    auto which = rt::Select(ctx, rt::DoneCase(ctx), cycle.done.Fired(), rt::SendCase(events, iter->Event()));
    if (!which || *which < 2) {
      stopped = true;
      break;
    }
  }
  // Once the cycle is stopping, an iterator error may be no more than the effect of the stop, so
  // it is not reported as a failed window.
  rt::Error err = stopped || cycle.done.Closed() ? rt::Error{} : iter->Error();
  (void)iter->Close();
  if (err) logger_->Error(ctx, "Error getting historical events", "error", err);
  return {found, err};
}

// ---- Live stream ----------------------------------------------------------------------------

template <class T>
typename RollupSubscriber<T>::Live RollupSubscriber<T>::liveStream(const rt::Context& ctx,
                                                                  const std::shared_ptr<Cycle>& cycle, uint64_t start) {
  rt::Chan<EventPtr<T>> events(settings_.queue);
  rt::Chan<pubsub::Message> pings(1);
  auto startBlock = std::make_shared<threads::ValueR<std::optional<uint64_t>>>(start);
  Watching watching = startWatching(ctx, cycle, startBlock, pings);
  Handle relay = keepAlive(ctx, cycle, startBlock, pings, watching.sink, events);
  Handle watch = watching.handle;
  cycle->wg.Go([this, ctx, cycle, relay, watch, pings, events](const rt::Context&) {
    logger_->Debug(ctx, "Starting watch subscription coordinator");
    bool kaSet = true, watchSet = true;
    while (kaSet || watchSet) {
      auto which = rt::Select(ctx, rt::DoneCase(ctx), cycle->done.Fired(),
                              (kaSet ? relay.done : watchdetail::Never()).Fired(),
                              (watchSet ? watch.done : watchdetail::Never()).Fired());
      if (!which || *which < 2) break;
      if (*which == 2) {
        watch.closer();
        kaSet = false;
      } else {
        relay.closer();
        watchSet = false;
      }
    }
    if (kaSet || watchSet) {
      watch.closer();
      relay.closer();
    }
    // Both closers have waited for their tasks by now, so the relay can no longer send on either
    // channel.
    pings.Close();
    events.Close();
    logger_->Debug(ctx, "Stopped watch subscription coordinator");
    return rt::Error{};
  });
  return Live{events, watching.err};
}

// Relays records from the watch's sink to the forwarding task and sends a ping for each one, so
// that the watchdog sees the stream is alive.
template <class T>
typename RollupSubscriber<T>::Handle RollupSubscriber<T>::keepAlive(const rt::Context& ctx,
                                                                   const std::shared_ptr<Cycle>& cycle, StartCell block,
                                                                   rt::Chan<pubsub::Message> pings, rt::Chan<T> events,
                                                                   rt::Chan<EventPtr<T>> forward) {
  Handle h;
  h.closer = [done = h.done, closed = h.closed] {
    done.Close();
    closed.Wait();
  };
  cycle->wg.Go([this, ctx, cycle, block, pings, events, forward, h](const rt::Context&) {
    logger_->Debug(ctx, "Starting watch subscription keep-alive");
    for (;;) {
      // Queued events before the end-of-stream: the forwarder decides which of them still go
      // out (the rest of the end block does).
      std::optional<T> ev;
      auto which = rt::Select(ctx, rt::DoneCase(ctx), cycle->done.Fired(), h.done.Fired(), rt::RecvCase(events, ev),
                              eof_.Fired());
      // Case 3 is the receive. An empty value there means that the sink was closed.
      if (!which || *which != 3 || !ev) break;
      auto ping = rt::Select(ctx, rt::DoneCase(ctx), cycle->done.Fired(), h.done.Fired(),
                             rt::SendCase(pings, pubsub::Message(std::monostate{})));
      if (!ping || *ping < 3) break;
      auto event = std::make_shared<const T>(std::move(*ev));
      if (const bind::RawLog* raw = getRawLog<T>(event)) block->Set(raw->blockNumber);
      auto handed = rt::Select(ctx, rt::DoneCase(ctx), cycle->done.Fired(), h.done.Fired(),
                               rt::SendCase(forward, EventPtr<T>(event)));
      if (!handed || *handed < 3) break;
    }
    logger_->Debug(ctx, "Stopped watch subscription keep-alive");
    // closed comes first because the closer waits for it; the other way round the task would wait
    // for itself.
    h.closed.Close();
    h.closer();
    return rt::Error{};
  });
  return h;
}

// Starts the watchdog task first and then opens the watch under a child context, so that the watch
// can be cancelled while the cycle's context goes on.
template <class T>
typename RollupSubscriber<T>::Watching RollupSubscriber<T>::startWatching(const rt::Context& ctx,
                                                                         const std::shared_ptr<Cycle>& cycle,
                                                                         StartCell block, rt::Chan<pubsub::Message> pings) {
  auto [wctx, cancel] = rt::WithCancel(ctx);
  Watching w{rt::Chan<T>(settings_.queue), Handle{}, {}};
  Handle& h = w.handle;
  h.closer = [cancel = cancel, done = h.done, closed = h.closed] {
    cancel();
    done.Close();
    closed.Wait();
  };
  cycle->wg.Go([this, ctx, wctx = wctx, cancel = cancel, cycle, pings, h](const rt::Context&) {
    const std::string subIdent = "zksync_rollup_subscription_" + Ident();
    logger_->Debug(ctx, "Starting keep alive for watch subscription", "subscription", subIdent);
    // A silent but healthy subscription: the cycle's done closes first, then the watch stops
    // and the resubscription (started by the restart) takes over.
    auto stop = [this, cycle, cancel] {
      // This runs on a task of the cycle, so it must not wait for the cycle. restart only closes
      // done and starts the resubscription in another group.
      restart(cycle);
      cancel();
    };
    // Opens nothing and returns the cancel function it already has, since replacing the watch is
    // left to the next cycle.
    auto reconnect = [cancel](const rt::Context&) { return zksync::Reconnected{cancel, {}}; };
    rt::Chan<bool> noRenew(1);
    zksync::KeepAlive(wctx, *client_, logger_, subIdent, pings, stop, reconnect, noRenew, clock(),
                      settings_.keepAlivePeriod);
    unsubscribeSub();
    logger_->Debug(ctx, "Stopped keep alive for watch subscription", "subscription", subIdent);
    h.closed.Close();
    h.closer();
    return rt::Error{};
  });

  auto startB = block->Get();
  auto sub = watch_(wctx, startB, w.sink);
  if (!sub) {
    // After done has closed, the error is taken as part of the cycle's end and is not logged.
    if (!cycle->done.Closed()) {
      logger_->Error(ctx, "Error starting watch subscription", "startBlock", OptionalBlock(block->Get()), "error",
                     sub.error());
    }
    w.err = sub.error();
    cancel();
    h.done.Close();
    h.closed.Wait();
    return w;
  }
  logger_->Debug(ctx, "Starting watch subscription", "startBlock", OptionalBlock(block->Get()));
  sub_.Set(*sub);
  // The watchdog may have ended (and unsubscribed the cell) before the subscription was stored.
  if (wctx.Done()) unsubscribeSub();
  return w;
}

template <class T>
void RollupSubscriber<T>::unsubscribeSub() {
  sub_.Apply([](std::shared_ptr<bind::Subscription> s) {
    // The cell holds no subscription until a first watch has opened.
    if (s) s->Unsubscribe();
    return s;
  });
}

// ---- Forwarding -----------------------------------------------------------------------------

template <class T>
void RollupSubscriber<T>::forwarding(const rt::Context& ctx, const std::shared_ptr<Cycle>& cycle,
                                     std::optional<Replay> historicalEvents,
                                     std::optional<rt::Chan<EventPtr<T>>> streamEvents) {
  cycle->wg.Go([this, ctx, cycle, historicalEvents, streamEvents](const rt::Context&) {
    logger_->Debug(ctx, "Starting forwarding events");
    logger_->Debug(ctx, "Started forwarding historical events");
    uint64_t latest = 0;
    auto finish = [&] {
      {
        std::lock_guard lock(mu_);
        // Checked under the lock that restart holds while it closes done. Either the channel
        // closes first and restart refuses, or done closes first and the channel stays open for
        // the next cycle.
        if (!cycle->done.Closed()) closeForward();
      }
      logger_->Debug(ctx, "Stop forwarding events");
      return rt::Error{};
    };
    if (historicalEvents) {
      auto [err, fromSub] = forward(ctx, *cycle, historicalEvents->events, latest);
      if (!err && !cycle->done.Closed()) err = historicalEvents->failure->Get();
      if (err) {
        logger_->Error(ctx, "Error forwarding historical events", "error", err);
        // A lost live subscription can show up during the replay too, and a restart then takes
        // care of it. Otherwise the first error is kept, and it is stored before finish closes the
        // channel, so a consumer that sees the close can read Failure.
        if (!fromSub || !restart(cycle)) {
          std::lock_guard lock(mu_);
          if (!failure_) failure_ = err;
        }
        return finish();
      }
    }
    logger_->Debug(ctx, "Finished forwarding historical events", "latestBlockNumber", latest);
    // Without a live stream the head was already at or past the end, so the end of the replay is
    // the end of the subscription, even if the end block held no event.
    if (!streamEvents) {
      reachEndBlock();
      return finish();
    }
    if (cycle->done.Closed() || ctx.Done()) return finish();
    logger_->Debug(ctx, "Started forwarding stream live events");
    auto [err, fromSub] = forward(ctx, *cycle, *streamEvents, latest);
    if (err) {
      logger_->Error(ctx, "Error forwarding stream live events", "error", err);
      // A failed live subscription starts a new cycle at once (resuming where delivery stopped).
      if (fromSub) restart(cycle);
    }
    logger_->Debug(ctx, "Finished forwarding stream live events");
    return finish();
  });
}

// Passes one source to the consumer until it closes, the cycle stops or an error arrives. It is
// called for the replay and again for the live stream, and it watches the live subscription's
// errors both times.
template <class T>
std::pair<rt::Error, bool> RollupSubscriber<T>::forward(const rt::Context& ctx, const Cycle& cycle,
                                                        const rt::Chan<EventPtr<T>>& events, uint64_t& latest) {
  rt::Chan<rt::Error> noErrors(1);
  rt::Chan<rt::Error> subErrors = noErrors;
  sub_.Apply([&](std::shared_ptr<bind::Subscription> s) {
    if (s) subErrors = s->Err();
    return s;
  });
  bool stopForwarding = false;
  for (;;) {
    std::optional<EventPtr<T>> ev;
    std::optional<rt::Error> subErr;
    auto which = rt::Select(ctx, rt::DoneCase(ctx), cycle.done.Fired(), rt::RecvCase(subErrors, subErr),
                            rt::RecvCase(events, ev));
    // The end of the context after the cycle's done is the cycle's end (Unsubscribe closes done first).
    if ((!which || *which == 0) && !cycle.done.Closed()) return {ctx.Err(), false};
    if (!which || *which <= 1) {
      logger_->Debug(ctx, "Done forward events");
      return {{}, false};
    }
    if (*which == 2) {
      if (subErr) return {rt::Wrap("subscription error", *subErr), true};
      // A closed error channel is ready on every turn and would keep this loop spinning, so it is
      // replaced by one that stays silent.
      subErrors = noErrors;  // unsubscribed: nothing more to watch
      continue;
    }
    if (!ev) {
      logger_->Debug(ctx, "Forward events channel closed");
      return {{}, false};
    }
    // done may have closed since the receive. An event dropped here has not been entered in seen_
    // and has not moved lastDelivered_, so a following cycle can replay it.
    if (cycle.done.Closed()) return {{}, false};
    if (ctx.Done()) return {ctx.Err(), false};
    if (stopForwarding) return {{}, false};
    const bind::RawLog* raw = getRawLog<T>(*ev);
    if (!raw) continue;
    const eventKey key{raw->blockNumber, raw->txIndex, raw->index};
    if (seen_.contains(key)) {
      logger_->Debug(ctx, "Skipping duplicate event at overlap boundary", "blockNumber", raw->blockNumber, "txHash",
                     raw->txHash.Hex(), "index", raw->index);
      continue;
    }
    // Past the end block, whichever call, stream or cycle delivered it.
    if (endBlock_ && raw->blockNumber != *endBlock_) {
      seen_.insert(key);
      stopForwarding = true;
      continue;
    }
    auto sent = rt::Select(ctx, rt::DoneCase(ctx), cycle.done.Fired(), rt::SendCase(forwardEvents_, *ev));
    if ((!sent || *sent == 0) && cycle.done.Closed()) return {{}, false};
    if (!sent) return {sent.error(), false};
    if (*sent == 0) return {ctx.Err(), false};
    if (*sent == 1) return {{}, false};
    // Recorded only after the send succeeded; an event marked earlier but never sent would be
    // skipped in the next cycle.
    seen_.insert(key);
    const uint64_t b = raw->blockNumber;
    logger_->Debug(ctx, "Forward events", "blockNumber", b, "txHash", raw->txHash.Hex(), "index", raw->index);
    latest = b;
    {
      std::lock_guard lock(mu_);
      lastDelivered_ = b;
    }
    evictSeen(b);
    if (end_ && b >= *end_) {
      logger_->Debug(ctx, "Reached end block", "blockNumber", b, "end", *end_);
      // Closing eof also stops the relay, but not this loop, which still has to pass on the rest
      // of the end block.
      reachEndBlock();
      endBlock_ = b;
    }
  }
}

template <class T>
void RollupSubscriber<T>::evictSeen(uint64_t block) {
  // The second test keeps block - 100 from wrapping below zero.
  if (seen_.size() < 1000 || block < 100) return;
  // Keys sort by block number first, so this removes a prefix of the set. At block 5000 the keys
  // below block 4900 go and those of 4900 stay. Old keys can be dropped because a new cycle
  // resumes at the last delivered block.
  seen_.erase(seen_.begin(), seen_.lower_bound(eventKey{block - 100, 0, 0}));
}

}  // namespace tw::contracts
