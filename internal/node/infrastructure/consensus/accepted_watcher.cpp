// The accepted-transactions watcher: an accepted transaction's entity is raised to the event's
// block, marked accepted at its last vote and driven through the one finalization run. The
// store is not touched here: the state sync applies accepted transactions on every node.

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/consensus/watcher_frame.hpp"

namespace tw::consensus {

namespace {

// The readiness value is also an index: watcherEnv uses it to pick this watcher's entry in
// watching_, so it must stay the one meant for this topic.
const WatcherRow kTransactionAcceptedRow{
    .name = "WatchTransactionAccepted",
    .topic = pubsub::kTopicTxAccepted,
    .subscribed = "Subscribed to TransactionAccepted events.",
    .unsubscribed = "Unsubscribed from TransactionAccepted events.",
    .castFailure = "Failed to cast event to ConsensusMainTransactionAccepted",
    .closedPhrase = "WatchTransactionAccepted",
    .readiness = kWatchingTransactionAccepted,
    .contextEnd = ContextEnd::kPlain,
    .contextEndLevel = logging::LogLevel::kInfo,
};

}  // namespace

// Everything but the handler comes from the row. The same row goes to RunWatcher and to
// watcherEnv, which keeps topic, log wording and readiness entry in step; admit is left empty.
rt::Error Consensus::WatchTransactionAccepted(const rt::Context& ctx) {
  return RunWatcher<consensusmain::ConsensusMainTransactionAccepted>(
      ctx, kTransactionAcceptedRow, watcherEnv(kTransactionAcceptedRow),
      {.handle = [this](const rt::Context& c, auto event) { processTransactionAcceptedWatcherEvent(c, *event); },
       .admit = {}});
}

void Consensus::processTransactionAcceptedWatcherEvent(const rt::Context& c,
                                                       const consensusmain::ConsensusMainTransactionAccepted& event) {
  const TxID id = TxID::FromBytes(event.TxId.bytes);
  // The event's block is set as the read floor on the context that both the acquisition and the
  // finalization run receive.
  const rt::Context ctx = contracts::WithReadFloor(logging::AddFields(c, "txID", id.String()), event.Raw.blockNumber);
  const auto logger = logger_->With("txHash", event.Raw.txHash.Hex(), "blockNumber", event.Raw.blockNumber);
  logger->Debug(ctx, "TransactionAccepted Watcher Event Detected!", "event",
                fmt::format("{{txId {} block {}}}", event.TxId.Hex(), event.Raw.blockNumber));
  // ReadyToFinalize is let through beside Accepted, since the status may have moved on before the
  // event is handled.
  auto outcome = acquireOutcomeTransaction(ctx, logger, entities::events::TransactionAccepted, id, event.Raw.blockNumber,
                                           {TxStatus::Accepted, TxStatus::ReadyToFinalize},
                                           "Can not process transaction accepted");
  if (!outcome) return;
  // The acceptance time is the last vote's timestamp from the contract data, not the local clock.
  // It must be set before the finalization run, which is handed the entity but not the contract
  // data.
  outcome->tx->Accepted(outcome->data.Timestamps.LastVote);
  logger->Info(ctx, "Transaction accepted, finalizing transaction");
  executeFinalizeTransaction(ctx, outcome->tx);
}

}  // namespace tw::consensus
