#pragma once

// The frame every engine watcher runs. A watcher takes one kind of contract event off the
// broker and hands each event to a task of its own; what differs between watchers is one row:
//
//   inline const WatcherRow kActivatedRow{
//       .name = "WatchTransactionActivated",           // logger field "watcher", subscriber, group
//       .topic = pubsub::kTopicTxActivated,
//       .subscribed = "Subscribed to TransactionActivated events.",
//       .unsubscribed = "Unsubscribed from TransactionActivated events.",
//       .castFailure = "Failed to cast event to ConsensusMainTransactionActivated",
//       .closedPhrase = "WatchTransactionActivated",  // wraps ErrChannelClosed on a closed queue
//       .readiness = kWatchingTransactionActivated,    // the engine's readiness signal it fires
//       .contextEnd = ContextEnd::kShutdownAware,
//   };
//   return RunWatcher<bindings::ConsensusMainTransactionActivated>(
//       ctx, kActivatedRow, env, {.handle = [&](const rt::Context& c, auto ev) { handle(c, *ev); }});
//
// The course of one watcher:
//   1. a logger with "watcher" = name; 2. subscribe the topic under the name (leaving, however
//   it leaves, unsubscribes and logs `unsubscribed` at INFO, after everything below); 3. INFO
//   `subscribed`; 4. a worker group named after the watcher under ctx; 5. fire `ready`;
//   6. loop on one Select over the stop signal, the queue and ctx:
//      - stop: INFO "Stop signal received; initiating shutdown.", no error;
//      - ctx ended: as the row's ContextEnd says;
//      - queue closed: ERROR "Channel closed", ErrChannelClosed wrapped with closedPhrase
//        (or the row's closedWarning and closedError);
//      - a message of another type: ERROR `castFailure` (or "invalid event type"), go on;
//      - an event: the row's admit hook (when set) may drop it; else one task in the group runs
//        the handler with the group's context, and the loop goes on at once (a handleInLoop
//        row runs the handler itself with ctx and goes on when it has returned);
//   7. wait for every task; return the loop's error joined with the group's.
// A handler reports its own failures in log lines: a task never returns an error.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/signal.hpp"
#include "internal/shared/infrastructure/pubsub/pubsub.hpp"

namespace tw::consensus {

// How a watcher treats the end of its context.
enum class ContextEnd {
  // Ended by the graceful-shutdown cause (threads::IsShutdown): DEBUG "Shutting down", no
  // error. Any other end: ERROR "Context canceled unexpectedly", the context's error.
  kShutdownAware,
  // "Context canceled; initiating shutdown." at the row's contextEndLevel, the context's error.
  kPlain,
};

struct WatcherRow {
  std::string_view name;
  pubsub::Topic topic{""};
  std::string_view subscribed;
  std::string_view unsubscribed;
  std::string_view castFailure;
  std::string_view closedPhrase;
  size_t readiness = 0;  // index of the engine's readiness signal (consensus::Watcher)
  ContextEnd contextEnd = ContextEnd::kPlain;
  logging::LogLevel contextEndLevel = logging::LogLevel::kDebug;  // kPlain only
  // ---- row options; left empty, the frame behaves as described above ----
  // A closed queue: WARN `closedWarning` with "source" = "pubsub" and "topic" = the topic, and
  // the new error `closedError` (closedPhrase is not used).
  std::string_view closedWarning{};
  std::string_view closedError{};
  // A message of another type: ERROR "invalid event type" with "expected" = this record name
  // and "actual" = the message's type (castFailure is not used).
  std::string_view expectedType{};
  // Each event is handled by the watcher itself, one after the other: no task per event, and
  // the next message is taken once the handler has returned.
  bool handleInLoop = false;
};

// What a watcher runs against: the engine's logger, broker, stop signal and the row's
// readiness signal.
struct WatcherEnv {
  logging::CtxLoggerPtr logger;
  std::shared_ptr<pubsub::PubSub> broker;
  rt::Signal stop;
  rt::Signal ready;
};

// The typed part of a row: the handler of one event record, and an optional hook the loop
// runs on each event before a task starts (deduplication); false drops the event.
template <class Event>
struct WatcherHandler {
  std::function<void(const rt::Context&, std::shared_ptr<const Event>)> handle;
  std::function<bool(const rt::Context&, const Event&)> admit;
};

namespace detail {
enum class Dispatch { kWrongRecord, kDropped, kStart };
// Looks at one message; on kStart sets `task` to what the group runs.
using Dispatcher =
    std::function<Dispatch(const rt::Context& loopCtx, const pubsub::Message&, std::function<void(const rt::Context&)>& task)>;
rt::Error RunWatcherFrame(const rt::Context& ctx, const WatcherRow& row, const WatcherEnv& env,
                          const Dispatcher& dispatch);
}  // namespace detail

// Runs the watcher of `row` until the stop signal, the end of ctx or the end of its queue.
template <class Event>
rt::Error RunWatcher(const rt::Context& ctx, const WatcherRow& row, const WatcherEnv& env,
                     WatcherHandler<Event> handler) {
  return detail::RunWatcherFrame(
      ctx, row, env,
      [&handler](const rt::Context& loopCtx, const pubsub::Message& m,
                 std::function<void(const rt::Context&)>& task) {
        auto ev = m.Ptr<Event>();
        if (!ev) return detail::Dispatch::kWrongRecord;
        if (handler.admit && !handler.admit(loopCtx, *ev)) return detail::Dispatch::kDropped;
        task = [h = handler.handle, ev](const rt::Context& c) { h(c, ev); };
        return detail::Dispatch::kStart;
      });
}

}  // namespace tw::consensus
