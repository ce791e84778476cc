// The finalized and undetermined reactions: a finalized transaction leaves the engine (its
// running step cancelled, every signal closed, its entity with the kept proposal and vote
// dropped); an undetermined one is marked and enters the finalization run.

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/consensus/duty_helpers.hpp"
#include "internal/node/infrastructure/consensus/watcher_frame.hpp"

namespace tw::consensus {

namespace {

// The readiness key is the one with which WatchTransactionFinalized picks its entry of watching_;
// keep the two equal.
const WatcherRow kFinalizedRow{
    .name = "WatchTransactionFinalized",
    .topic = pubsub::kTopicTxFinalized,
    .subscribed = "Subscribed to TransactionFinalized events.",
    .unsubscribed = "Unsubscribed from TransactionFinalized events.",
    .castFailure = "Failed to cast event to ConsensusMainTransactionFinalized",
    .closedPhrase = "WatchTransactionFinalized",
    .readiness = kWatchingTransactionFinalized,
    .contextEnd = ContextEnd::kPlain,
    .contextEndLevel = logging::LogLevel::kInfo,
};

// Differs from the finalized row only in its topic, texts and readiness key; the end of the
// context is logged in the same way.
const WatcherRow kUndeterminedRow{
    .name = "WatchTransactionUndetermined",
    .topic = pubsub::kTopicTxUndetermined,
    .subscribed = "Subscribed to TransactionUndetermined events.",
    .unsubscribed = "Unsubscribed from TransactionUndetermined events.",
    .castFailure = "Failed to cast event to ConsensusMainTransactionUndetermined",
    .closedPhrase = "WatchTransactionUndetermined",
    .readiness = kWatchingTransactionUndetermined,
    .contextEnd = ContextEnd::kPlain,
    .contextEndLevel = logging::LogLevel::kInfo,
};

}  // namespace

rt::Error Consensus::WatchTransactionFinalized(const rt::Context& ctx) {
  // Records are handled in the loop itself, one after the other: the frame's admit hook runs
  // each and starts no task. A failure other than a skip ends the loop through loopCtx.
  auto [loopCtx, end] = rt::WithCancelCause(ctx);
  // Written by the admit hook inside the loop and read only after RunWatcher has returned, so it
  // needs no lock.
  rt::Error failed;
  // The handle hook is empty because admit returns false for each record and nothing is passed on
  // to it.
  auto result = RunWatcher<consensusmain::ConsensusMainTransactionFinalized>(
      loopCtx, kFinalizedRow, {logger_, broker_, stop_, watching_[kWatchingTransactionFinalized]},
      {.handle = [](const rt::Context&, auto) {},
       .admit =
           [&, end = end](const rt::Context& c, const consensusmain::ConsensusMainTransactionFinalized& event) {
             auto err = processTransactionFinalizedEvent(c, event);
             // A finalized transaction that this node does not hold comes back as a skip, and the
             // loop goes on to the next record.
             if (err && !rt::Is(err, ErrSkip)) {
               logger_->Error(c, "Failed to process TransactionFinalized event", "error", err, "watcher",
                              "WatchTransactionFinalized");
               failed = rt::Wrap("processTransactionFinalizedEvent", err);
               // Set failed first, then cancel: the loop ends on this context, and the same error
               // is its cause.
               end(failed);
             }
             return false;
           }});
  // Releases the child context when the loop has ended by itself.
  end(rt::Error{});
  // The processing error goes before the frame's result, which would tell only how the loop ended.
  return failed ? failed : result;
}

rt::Error Consensus::processTransactionFinalizedEvent(const rt::Context& c,
                                                      const consensusmain::ConsensusMainTransactionFinalized& event) {
  const TxID id = duty::IdOf(event.TxId);
  const rt::Context ctx =
      logging::AddFields(c, "txID", id.String(), "txHash", event.Raw.txHash.Hex(), "blockNumber", event.Raw.blockNumber);
  logger_->Debug(ctx, "TransactionFinalized Event Detected!", "event", id.String());
  // Fetched before the deletion, after which the cache no longer gives the entity out; DropKept
  // below still needs it.
  auto tx = getTransaction(id);
  if (auto err = deleteTransaction(id)) {
    logger_->Debug(ctx, "Finalized transaction not in cache", "error", err);
    // Joined, so that the caller can recognise the skip and the original error stays readable.
    return rt::Join(err, rt::Error(ErrSkip));
  }
  // Tasks that still hold the entity must not find a kept proposal or vote on it.
  if (tx) (*tx)->DropKept();
  logger_->Debug(ctx, "Transaction flow purged");
  logger_->Info(ctx, "Transaction fully finalized");
  return {};
}

rt::Error Consensus::WatchTransactionUndetermined(const rt::Context& ctx) {
  // Unlike finalized events, these go through the handle hook: the finalization run can wait out
  // an appeal window and a stagger, which would hold up the loop.
  return RunWatcher<consensusmain::ConsensusMainTransactionUndetermined>(
      ctx, kUndeterminedRow, {logger_, broker_, stop_, watching_[kWatchingTransactionUndetermined]},
      {.handle = [this](const rt::Context& c, auto event) { processTransactionUndeterminedEvent(c, *event); }, .admit = {}});
}

void Consensus::processTransactionUndeterminedEvent(const rt::Context& c,
                                                    const consensusmain::ConsensusMainTransactionUndetermined& event) {
  const TxID id = duty::IdOf(event.TxId);
  // The event's block becomes the floor for contract reads under this context. The finalization
  // run gets the same context, so its reads carry the floor too.
  const rt::Context ctx = contracts::WithReadFloor(
      logging::AddFields(c, "txID", id.String(), "txHash", event.Raw.txHash.Hex(), "blockNumber", event.Raw.blockNumber),
      event.Raw.blockNumber);
  logger_->Debug(ctx, "TransactionUndetermined Event Detected!", "event", id.String());
  // ReadyToFinalize is accepted as well, since the transaction may have moved on between the event
  // and the read.
  auto outcome = acquireOutcomeTransaction(ctx, logger_, entities::events::TransactionUndetermined, id,
                                           event.Raw.blockNumber, {TxStatus::Undetermined, TxStatus::ReadyToFinalize},
                                           "Can not process transaction undetermined");
  // The reason has already been logged with the failure text passed in.
  if (!outcome) return;
  // Mark the entity before starting the run. The mark also ends a lastVoteWatcher still waiting
  // for the reveal deadline.
  outcome->tx->Undetermined(outcome->data.Timestamps.LastVote);
  logger_->Info(ctx, "Transaction marked as undetermined");
  executeFinalizeTransaction(ctx, outcome->tx);
}

// Reads the contract data in one of the given statuses, then finds or creates the entity from it.
// An empty result means that the failure is logged and the caller has only to return.
std::optional<Consensus::OutcomeTransaction> Consensus::acquireOutcomeTransaction(
    const rt::Context& ctx, const logging::CtxLoggerPtr& logger, const entities::ConsensusEvents& event, const TxID& id,
    uint64_t blockNumber, const std::vector<TxStatus>& statuses, std::string_view failure) {
  // During a shutdown a failed read is expected, so it is logged at debug level.
  auto fail = [&](const rt::Error& err) {
    logger->Log(ctx, threads::IsShutdown(ctx) ? logging::LogLevel::kDebug : logging::LogLevel::kError, failure,
                "error", err);
  };
  auto data = GetAllData(ctx, event, id, blockNumber, statuses);
  if (!data) {
    fail(rt::Wrap("get contract data in status", data.error()));
    return std::nullopt;
  }
  // A lower block than the entity's leaves it as it is (acquireTransaction logs the refused
  // update); the handling goes on.
  auto tx = acquireTransaction(ctx, *data, {entities::UpdateBlockNumber(blockNumber)});
  if (!tx) {
    fail(rt::Wrap("acquire transaction", tx.error()));
    return std::nullopt;
  }
  // data is moved only here, after acquireTransaction has read it; the caller takes the last
  // vote's time from it.
  return OutcomeTransaction{.tx = std::move(*tx), .data = std::move(*data)};
}

}  // namespace tw::consensus
