// Live watches of consensus-main events. A watch's event loop, unsubscriber, handler tasks and
// re-subscription run in the watch's own group, which the client joins at Close.

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/shared/helpers/retry/retry.hpp"

namespace tw::contracts {
namespace {

using consensusmain::ConsensusMainAppealStarted;
using consensusmain::ConsensusMainTransactionFinalized;

// A line on standard error outside the structured log, headed by the local date and time.
void PrintStderrLine(std::string_view text) {
  // localtime_r fills a struct owned by the caller, so watches that end at the same moment do not
  // overwrite each other's time as they could with localtime.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  // The stamp takes 19 characters and a terminator, for example "2024/01/02 03:04:05", so 32 bytes
  // are enough.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  fmt::print(stderr, "{} {}\n", stamp, text);
}

}  // namespace

// Hands a watch's group to background_ through a task that waits for it, so joining background_
// also joins the watch. closed_ is read and the task is added under one lock, so a close that
// takes lifeLock_ cannot fall between the two. False means nothing was registered and the caller
// must wait for the group itself.
bool Contracts::Own(const threads::Group& group) {
  std::lock_guard lock(lifeLock_);
  if (closed_) return false;
  background_.Go([group](const rt::Context&) -> rt::Error {
    (void)group.Wait();
    // The group's error is dropped here: a watch ending, even with ErrStartGracefulShutdown, must
    // not count as a failure of background_.
    return {};
  });
  return true;
}

// Returns as soon as the subscription stands; events are handled later in the group's tasks. An
// error here means the subscription could not be made, and no task has been started by then.
rt::Error Contracts::WatchAppealStarted(const rt::Context& ctx, AppealStartedHandler handler, const eth::Address& address) {
  rt::Chan<ConsensusMainAppealStarted> events(1);
  auto sub = consensusMain_->WatchAppealStarted(bind::WatchOpts{.start = std::nullopt, .context = ctx}, events);
  if (!sub) return rt::Wrap("set up event watcher", sub.error());
  auto subscription = *sub;

  // The group hangs on life_, not on ctx, so the end of the client stops the watch even when the
  // caller's context lives on. That is why the loop below selects on both contexts.
  auto group = threads::NewGroupNamed(life_, "watch AppealStarted");
  auto self = shared_from_this();
  group.Go([self, ctx, handler, address, events, subscription, group](const rt::Context& g) -> rt::Error {
    const rt::Chan<rt::Error> failures = subscription->Err();
    for (;;) {
      std::optional<ConsensusMainAppealStarted> event;
      std::optional<rt::Error> failure;
      // The index follows the order of the cases: 0 for the end of ctx, 1 for an event, 2 for the
      // error channel. No index at all means that g ended.
      auto which = rt::Select(g, rt::DoneCase(ctx), rt::RecvCase(events, event), rt::RecvCase(failures, failure));
      if (!which || *which == 0) {
        if (threads::IsShutdown(ctx) || threads::IsShutdown(g)) {
          self->logger_->Debug(ctx, "Shutting down");
        } else {
          self->logger_->Error(ctx, "Context canceled unexpectedly");
        }
        // A non-empty error ends the group's context, which wakes the unsubscriber waiting on g.
        return threads::ErrStartGracefulShutdown;
      }
      if (*which == 1 && event) {
        // Each event gets a task of its own, so a slow handler does not hold up the loop. Handlers
        // may therefore overlap and finish in another order than the events arrived.
        group.Go([handler, ctx, ev = std::move(*event)](const rt::Context&) -> rt::Error {
          handler(ctx, ev);
          return {};
        });
        continue;
      }
      // The queue closed, or the subscription failed or ended, while the watch's context lives:
      // subscribe again.
      self->logger_->Warn(ctx, "Ups, something when wrong, failed to read AppealStarted event. Retrying...");
      // The retry works on ctx, because g ends when the loop returns just below. A successful
      // attempt builds a new channel, subscription and group, so nothing of this watch is reused.
      group.Go([self, ctx, handler, address](const rt::Context&) -> rt::Error {
        rt::Context rctx = retry::WithRetryOptions(
            ctx, {retry::OnRetry([&](unsigned n, const rt::Error& err) {
                    self->logger_->Debug(ctx, "Failed to retry WatchAppealStarted", "error", err, "attempt", n);
                  }),
                  retry::WithClock(self->clock_)});
        if (rt::Error err = retry::Do(rctx, [&] { return self->WatchAppealStarted(ctx, handler, address); })) {
          self->logger_->Error(ctx, "Failed to retry WatchAppealStarted", "error", err);
        }
        return {};
      });
      return threads::ErrStartGracefulShutdown;
    }
  });
  logger_->Info(ctx, "Subscribed to AppealStarted events.");
  // Waits for the group's context to end, whatever the cause, which makes this the one place where
  // the watch is unsubscribed. Unsubscribing comes before closing the channel, so the source is
  // told to stop before its queue goes away.
  group.Go([events, subscription](const rt::Context& g) -> rt::Error {
    g.WaitDone();
    subscription->Unsubscribe();
    events.Close();
    PrintStderrLine("Unsubscribed from AppealStarted events.");
    return {};
  });
  if (!Own(group)) {
    // The client is closed: the group's context has ended, so the watch stops at once.
    (void)group.Wait();
  }
  // Success is returned even when the client was closed meanwhile, so a re-subscription running
  // under retry::Do stops there instead of trying again.
  return {};
}

// Unlike the appeal watch, this blocks its caller: it waits for one event, runs the handler on the
// calling thread and returns the handler's error as its own.
rt::Error Contracts::WatchTransactionFinalized(const rt::Context& ctx, const TransactionFinalizedHandler& handler) {
  rt::Chan<ConsensusMainTransactionFinalized> events(1);
  auto sub = consensusMain_->WatchTransactionFinalized(bind::WatchOpts{.start = std::nullopt, .context = ctx}, events);
  if (!sub) return rt::Wrap("set up event watcher", sub.error());
  auto subscription = *sub;
  logger_->Info(ctx, "Subscribed to TransactionFinalized events.");

  rt::Error result;
  std::optional<ConsensusMainTransactionFinalized> event;
  std::optional<rt::Error> failure;
  // Here 0 is an event and 1 the error channel; no index means ctx ended.
  auto which = rt::Select(ctx, rt::RecvCase(events, event), rt::RecvCase(subscription->Err(), failure));
  if (!which) {
    if (threads::IsShutdown(ctx)) {
      logger_->Debug(ctx, "Shutting down WatchTransactionFinalized");
    } else {
      logger_->Error(ctx, "Context canceled unexpectedly in WatchTransactionFinalized");
    }
    result = threads::ErrStartGracefulShutdown;
  } else if (*which == 0 && event) {
    result = handler(ctx, *event);
  } else {
    // The subscription failed or its queue closed before any event: no event will come.
    result = failure && *failure ? rt::Wrap("watch TransactionFinalized", *failure) : rt::Error(ErrEventChannelClosed);
  }
  // All three outcomes meet here, so a subscription that was made is released once, after the
  // handler has returned.
  subscription->Unsubscribe();
  events.Close();
  logger_->Info(ctx, "Unsubscribed from TransactionFinalized events.");
  return result;
}

}  // namespace tw::contracts
