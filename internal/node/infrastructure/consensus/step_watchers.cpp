// The duty watchers: one row each on the watcher frame.

#include <set>

#include "internal/node/infrastructure/consensus/duty_helpers.hpp"

namespace tw::consensus {

using logging::LogLevel;

// Runs the node's watchers for transaction events, each by pairing a constant row with a handler
// and passing both to RunWatcher. The row holds what differs in words and settings: topic, log
// texts, readiness flag and how the end of the context is reported. The event type is given as the
// template argument and must fit the row's topic, or events end in the row's cast failure. Events
// go on to the matching process method of Consensus; only WatchNewTransaction puts a filter in
// front, backed by a BlockDedup that lives as long as its callbacks.
const WatcherRow kNewTransactionWatcher{
    .name = "WatchNewTransaction",
    .topic = pubsub::kTopicTxNewTransaction,
    .subscribed = "Subscribed to NewTransaction events.",
    .unsubscribed = "Unsubscribed from NewTransaction events.",
    .castFailure = "Failed to cast event to ConsensusMainNewTransaction",
    .closedPhrase = "WatchNewTransaction",
    .readiness = kWatchingNewTransaction,
    .contextEnd = ContextEnd::kPlain,
    .contextEndLevel = LogLevel::kInfo,
};
const WatcherRow kReceiptProposedWatcher{
    .name = "WatchTransactionReceiptProposed",
    .topic = pubsub::kTopicTxReceiptProposed,
    .subscribed = "Subscribed to TransactionReceiptProposed events.",
    .unsubscribed = "Unsubscribed from TransactionReceiptProposed events.",
    .castFailure = "Failed to cast event to ConsensusMainTransactionReceiptProposed",
    .closedPhrase = "WatchTransactionReceiptProposed",
    .readiness = kWatchingTransactionReceiptProposed,
    .contextEnd = ContextEnd::kPlain,
    .contextEndLevel = LogLevel::kDebug,
};
// Shutdown-aware rows leave contextEndLevel at its default, while the plain rows name their level
// themselves.
const WatcherRow kAppealStartedWatcher{
    .name = "WatchAppealStarted",
    .topic = pubsub::kTopicTxAppealStarted,
    .subscribed = "Subscribed to AppealStarted events.",
    .unsubscribed = "Unsubscribed from AppealStarted events.",
    .castFailure = "Failed to cast event to ConsensusMainAppealStarted",
    .closedPhrase = "WatchAppealStarted",
    .readiness = kWatchingAppealStarted,
    .contextEnd = ContextEnd::kShutdownAware,
};
const WatcherRow kTransactionActivatedWatcher{
    .name = "WatchTransactionActivated",
    .topic = pubsub::kTopicTxActivated,
    .subscribed = "Subscribed to TransactionActivated events.",
    .unsubscribed = "Unsubscribed from TransactionActivated events.",
    .castFailure = "Failed to cast event to ConsensusMainTransactionActivated",
    .closedPhrase = "WatchTransactionActivated",
    .readiness = kWatchingTransactionActivated,
    .contextEnd = ContextEnd::kShutdownAware,
};
const WatcherRow kVoteCommittedWatcher{
    .name = "WatchVoteCommitted",
    .topic = pubsub::kTopicTxVoteCommitted,
    .subscribed = "Subscribed to VoteCommitted events.",
    .unsubscribed = "Unsubscribed from VoteCommitted events.",
    .castFailure = "Failed to cast event to ConsensusMainVoteCommitted",
    .closedPhrase = "WatchVoteCommitted",
    .readiness = kWatchingVoteCommitted,
    .contextEnd = ContextEnd::kPlain,
    .contextEndLevel = LogLevel::kDebug,
};
// The closedPhrase is shorter than the name here, so a log search for one does not find the other.
const WatcherRow kLeaderRevealedWatcher{
    .name = "WatchTransactionLeaderRevealed",
    .topic = pubsub::kTopicTxLeaderRevealed,
    .subscribed = "Subscribed to LeaderRevealed events.",
    .unsubscribed = "Unsubscribed from LeaderRevealed events.",
    .castFailure = "Failed to cast event to ConsensusMainTransactionLeaderRevealed",
    .closedPhrase = "WatchLeaderRevealed",
    .readiness = kWatchingTransactionLeaderRevealed,
    .contextEnd = ContextEnd::kPlain,
    .contextEndLevel = LogLevel::kDebug,
};

namespace {

// NewTransaction events of one block are handled once per id; a later block starts afresh,
// and an earlier one changes nothing. Touched by the watcher's loop alone.
struct BlockDedup {
  // Emptied whenever a higher block arrives, so it does not grow with the length of the chain.
  std::set<TxID> seen;
  uint64_t currentBlock = 0;
};

}  // namespace

// A fresh BlockDedup is made on each call, so a restarted watcher remembers nothing and admits an
// id again that an earlier run had already handled.
rt::Error Consensus::WatchNewTransaction(const rt::Context& ctx) {
  // Shared ownership, because admit captures it by value: copies of the callback then work on one
  // set, and the state outlives this function's locals.
  auto dedup = std::make_shared<BlockDedup>();
  return RunWatcher<consensusmain::ConsensusMainNewTransaction>(
      ctx, kNewTransactionWatcher, watcherEnv(kNewTransactionWatcher),
      {.handle = [this](const rt::Context& c, auto ev) { processNewTransactionEvent(c, *ev); },
       .admit =
           [this, dedup](const rt::Context& c, const consensusmain::ConsensusMainNewTransaction& ev) {
             const uint64_t b = ev.Raw.blockNumber;
             // The strict comparison keeps the set for events of the same block and for late ones
             // of a lower block. For example, id A in block 10 is admitted and its repeat dropped;
             // block 11 clears the set, so A is admitted again; a late A from block 10 then meets
             // block 11's set and is dropped.
             if (dedup->currentBlock < b) {
               dedup->seen.clear();
               dedup->currentBlock = b;
             }
             // One insert both tests and records: second is false when the id was already there.
             // An id is thus marked as seen before its handler runs, and a repeat in the block is
             // skipped whatever came of the first.
             if (!dedup->seen.insert(TxID::FromBytes(ev.TxId.bytes)).second) {
               logger_->With("watcher", std::string(kNewTransactionWatcher.name))
                   ->Debug(c, "Duplicate NewTransaction event in same block, skipping", "block", b);
               return false;
             }
             return true;
           }});
}

// The empty admit means no event is filtered at this level, so a repeated one reaches the process
// method again; the same holds for the watchers below.
rt::Error Consensus::WatchTransactionReceiptProposed(const rt::Context& ctx) {
  return RunWatcher<consensusmain::ConsensusMainTransactionReceiptProposed>(
      ctx, kReceiptProposedWatcher, watcherEnv(kReceiptProposedWatcher),
      {.handle = [this](const rt::Context& c, auto ev) { processTransactionReceiptProposedEvent(c, *ev); }, .admit = {}});
}

rt::Error Consensus::WatchAppealStarted(const rt::Context& ctx) {
  return RunWatcher<consensusmain::ConsensusMainAppealStarted>(
      ctx, kAppealStartedWatcher, watcherEnv(kAppealStartedWatcher),
      {.handle = [this](const rt::Context& c, auto ev) { processAppealStartedEvent(c, *ev); }, .admit = {}});
}

// Uses a shutdown-aware row, as WatchAppealStarted does, so the two report the end of their
// context differently from the plain watchers.
rt::Error Consensus::WatchTransactionActivated(const rt::Context& ctx) {
  return RunWatcher<consensusmain::ConsensusMainTransactionActivated>(
      ctx, kTransactionActivatedWatcher, watcherEnv(kTransactionActivatedWatcher),
      {.handle = [this](const rt::Context& c, auto ev) { processTransactionActivatedEvent(c, *ev); }, .admit = {}});
}

rt::Error Consensus::WatchVoteCommitted(const rt::Context& ctx) {
  return RunWatcher<consensusmain::ConsensusMainVoteCommitted>(
      ctx, kVoteCommittedWatcher, watcherEnv(kVoteCommittedWatcher),
      {.handle = [this](const rt::Context& c, auto ev) { processVoteCommittedEvent(c, *ev); }, .admit = {}});
}

// The handler lambda captures this, so the Consensus object must outlive the watcher's run.
rt::Error Consensus::WatchTransactionLeaderRevealed(const rt::Context& ctx) {
  return RunWatcher<consensusmain::ConsensusMainTransactionLeaderRevealed>(
      ctx, kLeaderRevealedWatcher, watcherEnv(kLeaderRevealedWatcher),
      {.handle = [this](const rt::Context& c, auto ev) { processLeaderRevealedEvent(c, *ev); }, .admit = {}});
}

}  // namespace tw::consensus
