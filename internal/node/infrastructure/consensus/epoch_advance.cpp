// The epoch advance duty: the EpochAdvance watcher, the schedule of the next advance from the
// epoch's start and minimum duration, the scheduled task that advances (and re-schedules after
// a failure) and the advance itself.

#include <ctime>

#include <fmt/format.h>

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/consensus/duty_helpers.hpp"
#include "internal/utils/duration.hpp"

namespace tw::consensus {

namespace {

// RFC 3339 with seconds and the local zone's offset ("Z" for UTC).
std::string LocalRFC3339(rt::WallTime t) {
  // Rounds down to the whole second first, so the result doesn't depend on how to_time_t treats
  // fractions.
  const std::time_t sec = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // The _r form fills the caller's struct; plain localtime shares one buffer between threads, and
  // tasks on different threads log through here.
  localtime_r(&sec, &tm);
  char text[32] = {};
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(text) + "Z";
  // The sign is printed separately, so the digits need the absolute value. An offset of -12600
  // seconds gives 12600 / 3600 = 3 and 210 % 60 = 30, hence "-03:30".
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02d}:{:02d}", text, off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

}  // namespace

// Runs fn in the engine's group under a context that ends with the caller's context or with the
// engine, whichever is first. After closing, or without a group, fn is dropped silently, so
// callers can't count on it having run. The check and the start share one hold of the lock.
void Consensus::goOwned(const rt::Context& ctx, std::function<void(const rt::Context&)> fn) {
  std::lock_guard lock(ownedMu_);
  if (closed_ || !group_) return;
  auto [child, cancel] = rt::WithCancel(ctx);
  group_->Go([child = child, cancel = cancel, fn = std::move(fn)](const rt::Context& engineCtx) -> rt::Error {
    auto reg = engineCtx.OnDone(cancel);
    fn(child);
    // The engine hook is removed once fn has returned, then the child context is released. The
    // task reports no error to the group, so fn must handle its own failures.
    reg.Reset();
    cancel();
    return {};
  });
}

// Subscribes first and reads the epochs afterwards, so an advance that happens in between waits in
// the queue instead of being missed. Runs until the context ends, a stop is signalled or the queue
// closes.
rt::Error Consensus::WatchEpochAdvance(const rt::Context& ctx) {
  auto logger = logger_->With("watcher", "WatchEpochAdvance");
  auto queue = broker_->Subscribe(pubsub::kTopicEpochAdvance, "WatchEpochAdvance");
  // The epoch finalizations this watcher starts end with it.
  auto [tasksCtx, cancelTasks] = rt::WithCancel(ctx);
  // Cleans up on every way out. It refers to the locals above, so it must be declared after them
  // in order to be destroyed before them.
  struct Leave {
    Consensus& c;
    const pubsub::Queue& q;
    const logging::CtxLoggerPtr& log;
    const rt::Context& ctx;
    rt::CancelFunc cancelTasks;
    ~Leave() {
      cancelTasks();
      std::function<void()> pending;
      {
        std::lock_guard lock(c.epochAdvanceMu_);
        // The cancel function is taken out under the lock but called after it is released, so
        // nothing that runs on cancellation can meet a held epochAdvanceMu_.
        pending = std::exchange(c.epochAdvanceCancel_, nullptr);
      }
      if (pending) pending();
      c.broker_->Unsubscribe(pubsub::kTopicEpochAdvance, q);
      log->Info(ctx, "Unsubscribed from EpochAdvance events.");
    }
  } leave{*this, queue, logger, ctx, cancelTasks};

  logger->Info(ctx, "Subscribed to EpochAdvance events.");
  watching_[kWatchingEpochAdvance].Fire();

  // Catch up with an epoch left unfinalized before this node started.
  const eth::U256 current = currentEpoch_.Get().value_or(0);
  const eth::U256 finalized = currentFinalizedEpoch_.Get().value_or(0);
  // Starts only the first unfinalized epoch, and only if it is already over. With 3 finalized and
  // 5 current, epoch 4 is started; with 4 current nothing is, since 4 is still running.
  if (finalized + 1 < current) startEpochFinalization(tasksCtx, finalized + 1);
  scheduleEpochAdvance(ctx, current);

  return epochWatcherLoop(ctx, logger, queue, "Stop watching for epoch advance events. Channel closed.",
                          "epoch-advance", "epoch advance channel closed",
                          "*itarnwellstaking.ITarnwellStakingEpochAdvance", [&](const pubsub::Message& msg) {
                            const auto* event = msg.As<itarnwellstaking::ITarnwellStakingEpochAdvance>();
                            if (!event) return false;
                            // Must come before processEpochAdvance, which compares the event with
                            // the current epoch to choose what to schedule.
                            SetCurrentEpoch(event->Epoch);
                            processEpochAdvance(tasksCtx, *event);
                            return true;
                          });
}

// Passes messages to handle until one of three ends: a finished context returns its error, the
// stop signal returns no error, and a closed queue returns closedError. A message that handle
// rejects is logged and the loop goes on.
rt::Error Consensus::epochWatcherLoop(const rt::Context& ctx, const logging::CtxLoggerPtr& logger,
                                      const pubsub::Queue& queue, std::string_view closedLine, std::string_view topic,
                                      std::string_view closedError, std::string_view expected,
                                      const std::function<bool(const pubsub::Message&)>& handle) {
  for (;;) {
    std::optional<pubsub::Message> msg;
    // The result is empty when the context ended; otherwise it is the index of the case, 0 for
    // stop and 1 for the queue. An empty msg after case 1 means the queue was closed.
    auto which = rt::Select(ctx, rt::SignalCase(stop_), rt::RecvCase(queue, msg));
    if (!which) {
      logger->Info(ctx, "Context canceled; initiating shutdown.");
      return ctx.Err();
    }
    if (*which == 0) {
      logger->Info(ctx, "Stop signal received; initiating shutdown.");
      return {};
    }
    if (!msg) {
      logger->Warn(ctx, closedLine, "source", "pubsub", "topic", topic);
      return rt::New(std::string(closedError));
    }
    if (!handle(*msg)) logger->Error(ctx, "invalid event type", "expected", expected, "actual", msg->TypeName());
  }
}

void Consensus::processEpochAdvance(const rt::Context& ctx, const itarnwellstaking::ITarnwellStakingEpochAdvance& event) {
  logger_->Info(ctx, "Epoch advance event detected", "epoch", event.Epoch.str());
  contracts_->ResetActiveValidators();
  // Epoch 0 has no previous epoch.
  if (event.Epoch > 0) {
    const eth::U256 previous = event.Epoch - 1;
    // An event for epoch 6 starts finalizing 5 if 4 is the last finalized epoch, and does nothing
    // if 5 already is.
    if (currentFinalizedEpoch_.Get().value_or(0) < previous) startEpochFinalization(ctx, previous);
  }
  // An event below the current epoch (a late or replayed one) must not replace the advance
  // pending for the current epoch by one that finds its epoch advanced and ends.
  const eth::U256 current = currentEpoch_.Get().value_or(0);
  // With epoch 7 current, a late event for 5 schedules 7 again.
  scheduleEpochAdvance(ctx, event.Epoch < current ? current : event.Epoch);
}

// Keeps at most one advance pending: the new cancel function replaces the old one, and the old
// schedule is cancelled before any contract read. If a read then fails, the method logs it and
// returns without starting a task.
void Consensus::scheduleEpochAdvance(const rt::Context& ctx, const eth::U256& epoch) {
  auto [scheduleCtx, cancel] = rt::WithCancel(ctx);
  {
    std::function<void()> previous;
    {
      std::lock_guard lock(epochAdvanceMu_);
      previous = std::exchange(epochAdvanceCancel_, cancel);
    }
    if (previous) previous();
  }
  const rt::Context lctx = logging::AddFields(ctx, "fromEpoch", epoch.str());
  // A read that fails because the node is stopping is no fault of the chain: DEBUG then.
  const auto failureLevel = threads::IsShutdown(ctx) ? logging::LogLevel::kDebug : logging::LogLevel::kError;

  auto duration = contracts_->GetEpochDuration(lctx);
  if (!duration) {
    logger_->Log(lctx, failureLevel, "Failed to get epoch duration", "error", duration.error());
    return;
  }
  // Epoch 0 has its own minimum length, which replaces the duration just read.
  if (epoch == 0) {
    duration = contracts_->GetEpochZeroMinDuration(lctx);
    if (!duration) {
      logger_->Log(lctx, failureLevel, "Failed to get epoch zero duration", "error", duration.error());
      return;
    }
  }
  auto start = contracts_->GetEpochStartTime(lctx, epoch);
  if (!start) {
    logger_->Log(lctx, failureLevel, "Failed to get epoch start time", "error", start.error());
    return;
  }
  const Duration stagger = getEpochAdvanceWaitTime(lctx, epoch);
  const rt::WallTime startTime = *start;
  const Duration length = *duration;
  // With a start at 12:00:00, a length of one hour and a stagger of 30 seconds, the advance is due
  // at 13:00:30.
  const rt::WallTime scheduled = startTime + length + stagger;
  logger_->Info(lctx, "scheduling epoch advance", "scheduledTime", LocalRFC3339(scheduled));

  // The task outlives this call, so it captures its values by copy. It runs under scheduleCtx,
  // which is how a newer schedule or the watcher's exit stops it.
  goOwned(logging::AddFields(scheduleCtx, "fromEpoch", epoch.str()),
          [this, epoch, scheduled, startTime, length](const rt::Context& tctx) {
            rt::WallTime at = scheduled;
            for (;;) {
              const auto left = at - clock_->WallNow();
              // A due time already past gives a negative rest, which becomes zero so that the
              // advance is tried without delay.
              const auto wait = left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
              if (clock_->Sleep(tctx, wait)) {
                logger_->Debug(tctx, "epoch advance cancelled", "epoch", epoch.str());
                return;
              }
              auto err = advanceEpoch(tctx, epoch);
              if (!err) return;
              // Cancellation ends the task quietly; any other error leads to another attempt
              // below.
              if (duty::IsCancellation(err) || tctx.Done()) {
                logger_->Debug(tctx, "Epoch advance canceled");
                return;
              }
              logger_->Warn(tctx, "Failed to advance epoch", "error", err);
              const auto w = settings_.epochAdvanceWait;
              auto validators = contracts_->GetActiveValidators(tctx);
              if (!validators) {
                logger_->Error(tctx, "Failed to get active validators", "error", validators.error());
                // Without a validator count the step can't be computed, so the due time is set
                // from the epoch's start using the longest wait. This may already lie in the past,
                // which the pause below makes up for.
                at = startTime + length + w.MaxTime;
              } else {
                // Moves on by one step per active validator: 10 validators at 5 seconds each push
                // the due time back by 50 seconds.
                at += w.StepTime * static_cast<int64_t>(validators->size());
              }
              // Never again at once: a schedule already past (or no active validators) would
              // otherwise send the failing call back to back.
              at = std::max(at, clock_->WallNow() + settings_.epochAdvanceRetryPause);
              logger_->Info(tctx, "re-scheduling epoch advance", "scheduledTime", LocalRFC3339(at));
            }
          });
}

// Returns no error both when it sent the advance and when the epoch had already moved on, since
// the scheduled task has nothing left to do in either case. Every other outcome is an error, which
// makes that task retry or, on cancellation, end.
rt::Error Consensus::advanceEpoch(const rt::Context& ctx, const eth::U256& epoch) {
  // Read anew at each call because the watcher can move the epoch while this method waits.
  auto current = [this] { return currentEpoch_.Get().value_or(0); };
  const rt::Context lctx = logging::AddFields(ctx, "currentEpoch", current().str(), "fromEpoch", epoch.str());
  if (current() > epoch) {
    logger_->Info(lctx, "epoch already advanced, nothing to do");
    return {};
  }
  const eth::U256 finalized = currentFinalizedEpoch_.Get().value_or(0);
  // Epoch 5 needs epoch 4 finalized. The test for epoch 0 comes first so that epoch - 1 is never
  // computed for it.
  if (epoch > 0 && finalized < epoch - 1) {
    logger_->Info(lctx, "previous epoch not finalized yet, will retry", "currentFinalized", finalized.str());
    return rt::New("previous epoch not finalized yet");
  }
  const Duration stagger = getEpochAdvanceWaitTime(lctx, epoch);
  auto extra = contracts_->GetEpochExtraDuration(lctx);
  if (!extra) return rt::Wrap("failed to get epoch extra duration", extra.error());
  // The stagger is waited here as well as in the schedule, this time on top of the extra duration:
  // 10 seconds plus 60 gives a wait of 70.
  const Duration wait = stagger + *extra;
  if (wait > Duration::zero()) {
    logger_->Info(lctx, "waiting after epoch finalization before advancing", "epochAdvanceWaitAfterFinalized",
                  utils::FormatDuration(*extra), "waitTimeForValidator", utils::FormatDuration(stagger),
                  "totalWaitDuration", utils::FormatDuration(wait));
    // Returns the context's error instead of the one from Sleep, so the caller can tell a
    // cancelled wait from a failed advance.
    if (auto err = clock_->Sleep(ctx, wait)) return ctx.Err();
    logger_->Debug(lctx, "wait period after epoch finalization completed");
  }
  // Checked again because the epoch may have been advanced during the wait, and a send would then
  // be pointless.
  if (current() > epoch) {
    logger_->Info(lctx, "epoch already advanced, nothing to do");
    return {};
  }
  auto can = contracts_->CanAdvance(lctx);
  if (!can) return rt::Wrap("failed to check if epoch can advance", can.error());
  // "Not yet" is returned as an error so that the scheduled task plans another attempt.
  if (!*can) {
    logger_->Warn(lctx,
                  "cannot advance epoch yet, this could be due to: epoch duration times, epoch inflation settings or "
                  "previous epoch not finalized");
    return rt::New("epoch cannot be advanced yet");
  }
  if (!signer_) return rt::Wrap("failed to call epoch advance", rt::New("no operator signer"));
  // The send is not taken back by a new schedule: the EpochAdvance event it causes replaces
  // this schedule while the send still waits for its receipt, and the advance would be
  // reported as cancelled. It still ends with the engine.
  auto [sendCtx, release] = rt::WithCancel(rt::WithoutCancel(lctx));
  auto endsWithEngine = EngineContext().OnDone(release);
  auto sent = contracts_->EpochAdvance(sendCtx, *signer_);
  // The engine hook is dropped before release is called directly; both lines run before the result
  // is checked, so a failed send is cleaned up as well.
  endsWithEngine.Reset();
  release();
  if (!sent) return rt::Wrap("failed to call epoch advance", sent.error());
  logger_->Info(lctx, "I have advanced the epoch", "toEpoch", current().str(), "tx",
                eth::TransactionHash(*sent).Hex());
  return {};
}

// Both the schedule and the wait inside advanceEpoch get their stagger here, so they use the same
// step and maximum.
Duration Consensus::getEpochAdvanceWaitTime(const rt::Context& ctx, const eth::U256& epoch) {
  const rt::Context lctx = logging::AddFields(ctx, "epoch", epoch.str());
  logger_->Debug(lctx, "Calculating epoch advance wait time");
  const auto w = settings_.epochAdvanceWait;
  const Duration wait = getValidatorWaitTime(lctx, epoch, w.StepTime, w.MaxTime);
  logger_->Debug(lctx, "Epoch advance wait time calculated", "waitTime", utils::FormatDuration(wait));
  return wait;
}

}  // namespace tw::consensus
