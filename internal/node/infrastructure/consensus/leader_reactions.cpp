// The leader reactions: a leader change is only logged; a processed leader idleness and a
// rotation re-arm the step signals (a rotation then runs the proposal path for the new leader);
// a leader time-out marks the proposal timed out and enters the finalization run.

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/consensus/duty_helpers.hpp"
#include "internal/node/infrastructure/consensus/watcher_frame.hpp"

namespace tw::consensus {

namespace ev = entities::events;

namespace {

// Fills in what the four leader watchers have in common, so that each row states only its topic,
// texts and readiness index. The name doubles as the phrase for a closed subscription, and a
// context end is logged at info level.
WatcherRow LeaderRow(std::string_view name, pubsub::Topic topic, std::string_view subscribed,
                     std::string_view unsubscribed, std::string_view castFailure, size_t readiness) {
  return WatcherRow{
      .name = name,
      .topic = topic,
      .subscribed = subscribed,
      .unsubscribed = unsubscribed,
      .castFailure = castFailure,
      .closedPhrase = name,
      .readiness = readiness,
      .contextEnd = ContextEnd::kPlain,
      .contextEndLevel = logging::LogLevel::kInfo,
  };
}

// The readiness constant here is the same one that picks the watching_ entry in the matching Watch
// method; the two have to change together.
const WatcherRow kLeaderChangedRow =
    LeaderRow("WatchTransactionLeaderChanged", pubsub::kTopicTxLeaderChanged,
              "Subscribed to TransactionLeaderChanged events.", "Unsubscribed from TransactionLeaderChanged events.",
              "Failed to cast event to IdlenessTransactionLeaderChanged", kWatchingTransactionLeaderChanged);
// The cast failure text names the type given to RunWatcher in the matching method, so a changed
// event type needs a changed text.
const WatcherRow kLeaderIdlenessProcessedRow =
    LeaderRow("WatchLeaderIdlenessProcessed", pubsub::kTopicTxLeaderIdlenessProcessed,
              "Subscribed to LeaderIdlenessProcessed events.", "Unsubscribed from LeaderIdlenessProcessed events.",
              "Failed to cast event to ConsensusMainLeaderIdlenessProcessed", kWatchingLeaderIdlenessProcessed);
// Rotation has a topic of its own, separate from the leader change above, since only a rotation
// starts a proposal run.
const WatcherRow kLeaderRotatedRow =
    LeaderRow("WatchTransactionLeaderRotated", pubsub::kTopicTxLeaderRotated,
              "Subscribed to TransactionLeaderRotated events.", "Unsubscribed from TransactionLeaderRotated events.",
              "Failed to cast event to ConsensusMainTransactionLeaderRotated", kWatchingTransactionLeaderRotated);
// This topic leads to finalization rather than to a new proposal.
const WatcherRow kLeaderTimeoutRow =
    LeaderRow("WatchTransactionLeaderTimeout", pubsub::kTopicTxLeaderTimeout,
              "Subscribed to TransactionLeaderTimeout events.", "Unsubscribed from TransactionLeaderTimeout events.",
              "Failed to cast event to ConsensusMainTransactionLeaderTimeout", kWatchingTransactionLeaderTimeout);

}  // namespace

// Delivers each event of the row's topic to the handler. The template argument is the payload type
// expected on that topic, and the empty admit leaves out the optional filter.
rt::Error Consensus::WatchTransactionLeaderChanged(const rt::Context& ctx) {
  return RunWatcher<idleness::IdlenessTransactionLeaderChanged>(
      ctx, kLeaderChangedRow, {logger_, broker_, stop_, watching_[kWatchingTransactionLeaderChanged]},
      {.handle = [this](const rt::Context& c, auto e) { processTransactionLeaderChangedEvent(c, *e); }, .admit = {}});
}

// Same frame as above, but the handler reads the chain and changes the entity, so its work lasts
// longer than a log line.
rt::Error Consensus::WatchLeaderIdlenessProcessed(const rt::Context& ctx) {
  return RunWatcher<consensusmain::ConsensusMainLeaderIdlenessProcessed>(
      ctx, kLeaderIdlenessProcessedRow, {logger_, broker_, stop_, watching_[kWatchingLeaderIdlenessProcessed]},
      {.handle = [this](const rt::Context& c, auto e) { processLeaderIdlenessProcessedEvent(c, *e); }, .admit = {}});
}

// The handler runs the proposal path itself, so one event can occupy it for as long as that run
// lasts, including waits for idle leaders.
rt::Error Consensus::WatchTransactionLeaderRotated(const rt::Context& ctx) {
  return RunWatcher<consensusmain::ConsensusMainTransactionLeaderRotated>(
      ctx, kLeaderRotatedRow, {logger_, broker_, stop_, watching_[kWatchingTransactionLeaderRotated]},
      {.handle = [this](const rt::Context& c, auto e) { processTransactionLeaderRotatedEvent(c, *e); }, .admit = {}});
}

// The handler calls the finalization run directly, after the entity has been marked.
rt::Error Consensus::WatchTransactionLeaderTimeout(const rt::Context& ctx) {
  return RunWatcher<consensusmain::ConsensusMainTransactionLeaderTimeout>(
      ctx, kLeaderTimeoutRow, {logger_, broker_, stop_, watching_[kWatchingTransactionLeaderTimeout]},
      {.handle = [this](const rt::Context& c, auto e) { processTransactionLeaderTimeoutEvent(c, *e); }, .admit = {}});
}

// Works from the event alone: there is no chain read, so no read floor is set and no entity is
// touched.
void Consensus::processTransactionLeaderChangedEvent(const rt::Context& c,
                                                     const idleness::IdlenessTransactionLeaderChanged& e) {
  const rt::Context ctx = logging::AddFields(c, "txID", duty::IdOf(e.TxId).String());
  logger_->Debug(ctx, "TransactionLeaderChanged Event Detected!", "event",
                 fmt::format("{{oldLeader {} newLeader {} block {}}}", e.OldLeader.Hex(), e.NewLeader.Hex(),
                             e.Raw.blockNumber));
}

// The steps the three other reactions share: the chain read, then the entity at the event's
// block. A failure is logged with the reaction's line and gives none.
std::shared_ptr<entities::Transaction> Consensus::leaderReactionEntity(const rt::Context& ctx,
                                                                      const entities::ConsensusEvents& event,
                                                                      const TxID& id, uint64_t block,
                                                                      TxStatus wanted, std::string_view failureLine,
                                                                      contracts::TransactionData& data) {
  // During shutdown, failed reads are expected, so they are logged at debug level instead of
  // raising errors.
  auto fail = [&](const rt::Error& err) {
    logger_->Log(ctx, threads::IsShutdown(ctx) ? logging::LogLevel::kDebug : logging::LogLevel::kError, failureLine,
                 "error", err);
  };
  // Only one status is wanted, but GetAllData also asks for the end statuses. If Proposing is
  // wanted and the transaction is already Accepted, the read ends at once with an error and the
  // reaction stops, instead of retrying until the time-out.
  auto read = GetAllData(ctx, event, id, block, {wanted});
  if (!read) {
    fail(rt::Wrap("get contract data in status", read.error()));
    return nullptr;
  }
  // The caller's data is filled before the entity is acquired, so it may be set even when the
  // result is null. Callers must check the pointer before using it.
  data = std::move(*read);
  // Passes the event's block along as an update, so that later steps which take their read floor
  // from the entity start from this event.
  auto tx = acquireTransaction(ctx, data, {entities::UpdateBlockNumber(block)});
  if (!tx) {
    fail(rt::Wrap("acquire transaction", tx.error()));
    return nullptr;
  }
  return *tx;
}

// Applies only while the transaction is still Proposing. It updates the entity and starts no
// proposal; the new leader's address is used only for logging.
void Consensus::processLeaderIdlenessProcessedEvent(const rt::Context& c,
                                                    const consensusmain::ConsensusMainLeaderIdlenessProcessed& e) {
  const TxID id = duty::IdOf(e.TxId);
  // The floor is set before the shared read, so a node lagging behind the event does not answer
  // with the state from before it.
  const rt::Context ctx = contracts::WithReadFloor(logging::AddFields(c, "txID", id.String()), e.Raw.blockNumber);
  logger_->Debug(ctx, "LeaderIdlenessProcessed Event Detected!", "event",
                 fmt::format("{{oldLeader {} newLeader {} block {}}}", e.OldLeader.Hex(), e.NewLeader.Hex(),
                             e.Raw.blockNumber));
  contracts::TransactionData data;
  auto tx = leaderReactionEntity(ctx, ev::LeaderIdlenessProcessed, id, e.Raw.blockNumber, TxStatus::Proposing,
                                 "Can not process leader idleness", data);
  // The failure was already logged with this reaction's line, so nothing is added here.
  if (!tx) return;
  tx->LeaderIdlenessProcessed();
  logger_->Info(ctx, "Leader idleness processed", "newLeader", e.NewLeader.Hex(), "oldLeader", e.OldLeader.Hex());
}

// Brings the entity up to date with the rotation and then enters the proposal path, where this
// node either proposes or watches the new leader.
void Consensus::processTransactionLeaderRotatedEvent(const rt::Context& c,
                                                     const consensusmain::ConsensusMainTransactionLeaderRotated& e) {
  const TxID id = duty::IdOf(e.TxId);
  const rt::Context ctx = contracts::WithReadFloor(logging::AddFields(c, "txID", id.String()), e.Raw.blockNumber);
  logger_->Debug(ctx, "TransactionLeaderRotated Event Detected!", "event",
                 fmt::format("{{newLeader {} block {}}}", e.NewLeader.Hex(), e.Raw.blockNumber));
  contracts::TransactionData data;
  auto tx = leaderReactionEntity(ctx, ev::LeaderRotated, id, e.Raw.blockNumber, TxStatus::Proposing,
                                 "Can not process rotate leader", data);
  if (!tx) return;
  // Has to come before the proposal run: that run watches WasProposed, and a signal left from the
  // previous leader would end the watch at once. The last vote time comes from the chain read, not
  // from the event.
  tx->LeaderRotated(data.Timestamps.LastVote);
  logger_->Info(ctx, "Leader rotated", "newLeader", e.NewLeader.Hex());
  // The leader comes from the event, and data is copied into the run, which replaces its copy at
  // each hand-over.
  executeProposeTransactionReceipt(ctx, tx, e.NewLeader, data, ev::LeaderRotated);
}

// Unlike the two reactions above, it wants the status LeaderTimeout, which is also one of the end
// statuses GetAllData adds; duplicates are dropped, so five statuses are asked for.
void Consensus::processTransactionLeaderTimeoutEvent(const rt::Context& c,
                                                     const consensusmain::ConsensusMainTransactionLeaderTimeout& e) {
  const TxID id = duty::IdOf(e.TxId);
  const rt::Context ctx = contracts::WithReadFloor(logging::AddFields(c, "txID", id.String()), e.Raw.blockNumber);
  logger_->Debug(ctx, "TransactionLeaderTimeout Event Detected!", "event",
                 fmt::format("{{block {}}}", e.Raw.blockNumber));
  contracts::TransactionData data;
  auto tx = leaderReactionEntity(ctx, ev::LeaderTimeout, id, e.Raw.blockNumber, TxStatus::LeaderTimeout,
                                 "Can not process timeout leader", data);
  if (!tx) return;
  // Records the time-out with the chain's proposed time first, so that the finalization run starts
  // from an entity that already carries it.
  tx->ProposedWithTimeout(data.Timestamps.Proposed);
  executeFinalizeTransaction(ctx, tx);
}

}  // namespace tw::consensus
