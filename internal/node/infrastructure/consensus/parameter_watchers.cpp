// The protocol-parameter watchers: changed step time-outs (idleness contract) and a changed
// minimum epoch duration (staking contract) replace the contract client's cached values at
// once. Each watcher handles its events itself, one after the other, so two changes apply in
// block order.

#include <fmt/format.h>

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/consensus/watcher_frame.hpp"

namespace tw::consensus {

namespace {

// This row gives the full closed-channel warning and error texts and the expected type name, where
// the epoch row below gives a cast-failure text and a phrase.
const WatcherRow kTimeoutsSetRow{
    .name = "WatchTimeoutsSet",
    .topic = pubsub::kTopicTimeoutsSet,
    .subscribed = "Subscribed to TimeoutsSet events.",
    .unsubscribed = "Unsubscribed from TimeoutsSet events.",
    .castFailure = "",
    .closedPhrase = "",
    .readiness = kWatchingTimeoutsSet,
    .contextEnd = ContextEnd::kPlain,
    .contextEndLevel = logging::LogLevel::kInfo,
    .closedWarning = "Stop watching for timeouts set events. Channel closed.",
    .closedError = "timeouts set channel closed",
    .expectedType = "*idleness.IdlenessTimeoutsSet",
    .handleInLoop = true,
};

const WatcherRow kSetEpochMinDurationRow{
    .name = "WatchSetEpochMinDuration",
    .topic = pubsub::kTopicSetEpochMinDuration,
    .subscribed = "Subscribed to SetEpochMinDuration events.",
    .unsubscribed = "Unsubscribed from SetEpochMinDuration events.",
    .castFailure = "Failed to cast event to StakingSetEpochMinDuration",
    .closedPhrase = "WatchSetEpochMinDuration",
    .readiness = kWatchingSetEpochMinDuration,
    .contextEnd = ContextEnd::kPlain,
    .contextEndLevel = logging::LogLevel::kInfo,
    .handleInLoop = true,
};

}  // namespace

// The row carries the topic, log texts and readiness flag, so this method adds only the record
// type and the handler. No admit callback is given. RunWatcher's error is passed on unchanged.
rt::Error Consensus::WatchTimeoutsSet(const rt::Context& ctx) {
  return RunWatcher<idleness::IdlenessTimeoutsSet>(
      ctx, kTimeoutsSetRow, watcherEnv(kTimeoutsSetRow),
      {.handle = [this](const rt::Context& c, auto event) { handleTimeoutsSet(c, *event); }, .admit = {}});
}

// Works from the event alone, with no read back from the chain. All six time-outs are handed over
// together, including those whose value did not change.
void Consensus::handleTimeoutsSet(const rt::Context& ctx, const idleness::IdlenessTimeoutsSet& event) {
  // The numbers are written without quotes into raw JSON, which keeps large integers exact.
  // Doubled braces are literal ones for fmt, so an Activate of 60 starts the text with
  // {"activate":60.
  const auto logger = logger_->With(
      "timeouts", logging::RawJson{fmt::format(
                      R"({{"activate":{},"propose":{},"commit":{},"reveal":{},"accept":{},"leaderReveal":{}}})",
                      event.Activate.str(), event.Propose.str(), event.Commit.str(), event.Reveal.str(),
                      event.Accept.str(), event.LeaderReveal.str())});
  logger->Info(ctx, "Handling timeouts set event");
  contracts_->UpdateTimeouts(contracts::IIdlenessTimeouts{
      .Activate = event.Activate,
      .Propose = event.Propose,
      .Commit = event.Commit,
      .Reveal = event.Reveal,
      .Accept = event.Accept,
      .LeaderReveal = event.LeaderReveal,
  });
}

rt::Error Consensus::WatchSetEpochMinDuration(const rt::Context& ctx) {
  return RunWatcher<itarnwellstaking::ITarnwellStakingSetEpochMinDuration>(
      ctx, kSetEpochMinDurationRow, watcherEnv(kSetEpochMinDurationRow),
      {.handle = [this](const rt::Context& c, auto event) { processSetEpochMinDuration(c, *event); }, .admit = {}});
}

// The order matters: the new duration is stored first, then the cached active validators are
// dropped, and only then is the epoch advance scheduled again. Scheduling first could still work
// from the old duration.
void Consensus::processSetEpochMinDuration(const rt::Context& ctx,
                                           const itarnwellstaking::ITarnwellStakingSetEpochMinDuration& event) {
  logger_->Info(ctx, "Handling set epoch min duration event", "epochMinDuration", event.EpochMinDuration.str());
  contracts_->UpdateEpochDuration(event.EpochMinDuration);
  contracts_->ResetActiveValidators();
  // Before a current epoch is known, 0 is passed in its place, so the advance is scheduled in that
  // case too.
  scheduleEpochAdvance(ctx, currentEpoch_.Get().value_or(0));
}

}  // namespace tw::consensus
