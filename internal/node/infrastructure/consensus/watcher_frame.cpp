/*
 * Runs one watcher from subscription to the last finished task, with texts and choices taken from
 * its row. The loop picks between stop signal, queue and context, and a dispatcher turns each
 * message into a task or a reason to skip it. Whatever ends the loop, running tasks are waited for
 * before the subscription is given up, so the order of the local objects matters.
 */
#include "internal/node/infrastructure/consensus/watcher_frame.hpp"

#include <optional>
#include <string>

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::consensus::detail {

namespace {

// The loop's result when ctx ended, with the row's log line.
rt::Error ContextEnded(const rt::Context& ctx, const WatcherRow& row, logging::CtxLogger& logger) {
  if (row.contextEnd == ContextEnd::kShutdownAware) {
    if (threads::IsShutdown(ctx)) {
      logger.Debug(ctx, "Shutting down");
      return {};
    }
    logger.Error(ctx, "Context canceled unexpectedly");
    return ctx.Err();
  }
  logger.Log(ctx, row.contextEndLevel, "Context canceled; initiating shutdown.");
  return ctx.Err();
}

}  // namespace

rt::Error RunWatcherFrame(const rt::Context& ctx, const WatcherRow& row, const WatcherEnv& env,
                          const Dispatcher& dispatch) {
  auto logger = env.logger->With("watcher", std::string(row.name));
  // Subscribing precedes the ready signal, so whoever waits for that signal can publish knowing
  // the queue exists.
  auto queue = env.broker->Subscribe(std::string_view(row.topic), row.name);
  // Leaving, however it happens (a task's panic is raised again by the group's Wait), ends
  // the subscription last.
  struct Unsubscribe {
    const rt::Context& ctx;
    const WatcherRow& row;
    const WatcherEnv& env;
    const pubsub::Queue& queue;
    logging::CtxLogger& logger;
    ~Unsubscribe() {
      env.broker->Unsubscribe(std::string_view(row.topic), queue);
      logger.Info(ctx, row.unsubscribed);
    }
  } unsubscribe{ctx, row, env, queue, *logger};
  logger->Info(ctx, row.subscribed);

  // Declared after the unsubscribe guard and so destroyed before it, which keeps the subscription
  // until the group is gone.
  auto group = threads::NewGroupNamed(ctx, std::string(row.name));
  env.ready.Fire();

  rt::Error loopErr;
  while (true) {
    std::optional<pubsub::Message> msg;
    // An empty result means ctx ended; otherwise it is the index of the case, 0 for stop and 1 for
    // the queue. A queue result without a message means the queue was closed.
    auto which = rt::Select(ctx, rt::SignalCase(env.stop), rt::RecvCase(queue, msg));
    if (!which) {
      loopErr = ContextEnded(ctx, row, *logger);
      break;
    }
    if (*which == 0) {
      logger->Info(ctx, "Stop signal received; initiating shutdown.");
      break;
    }
    if (!msg) {
      if (!row.closedWarning.empty()) {
        logger->Warn(ctx, row.closedWarning, "source", "pubsub", "topic", std::string_view(row.topic));
        loopErr = rt::New(std::string(row.closedError));
        break;
      }
      logger->Error(ctx, "Channel closed");
      loopErr = rt::Wrap(row.closedPhrase, ErrChannelClosed);
      break;
    }
    std::function<void(const rt::Context&)> task;
    switch (dispatch(ctx, *msg, task)) {
      case Dispatch::kWrongRecord:
        if (!row.expectedType.empty()) {
          logger->Error(ctx, "invalid event type", "expected", row.expectedType, "actual", msg->TypeName());
        } else {
          logger->Error(ctx, row.castFailure);
        }
        break;
      case Dispatch::kDropped:
        break;
      case Dispatch::kStart:
        if (row.handleInLoop) {
          task(ctx);
          // Leaves the switch only; the loop goes on with the next message.
          break;
        }
        group.Go([task = std::move(task)](const rt::Context& c) -> rt::Error {
          task(c);
          return {};
        });
        break;
    }
  }

  // Stop does not cancel ctx, so tasks already started run to their own end here.
  auto groupErr = group.Wait();
  return rt::Join(std::move(loopErr), std::move(groupErr));
}

}  // namespace tw::consensus::detail
