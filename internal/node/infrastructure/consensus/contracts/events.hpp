/*
 * Ties each event record type to its binding calls and waiter settings at compile time. A single
 * X-macro holds one row per event, and expanding it with a trait-generating macro produces one
 * EventTraits specialization per row. Code templated on a record type then reaches the matching
 * Filter and Watch calls and the constants through EventTraits, without knowing the package or the
 * argument list. The table macro stays defined for further expansions by including files, while
 * the trait macro is removed after use.
 */
#pragma once

// The seventeen events of the subscription family in one table: the record, the binding call
// of its past-log and live-log operations (the transaction id bound at topic 1, every other
// indexed argument open), whether it takes a transaction id, the waiter's kind, its watcher
// name and its error phrase. The constructors, the waiters and the explicit instantiations
// are all generated from TW_SUBSCRIPTION_EVENTS.

#include <string_view>
#include <vector>

#include "internal/node/infrastructure/consensus/bindings/consensusmain/consensusmain.hpp"
#include "internal/node/infrastructure/consensus/bindings/itarnwellstaking/itarnwellstaking.hpp"

namespace tw::contracts {

// X(package, Record, Event, filter arguments, watch arguments, takes txID, counting, watcher, phrase)
#define TW_SUBSCRIPTION_EVENTS(X)                                                                                     \
  X(consensusmain, ConsensusMain, NewTransaction, (o, ids, {}, {}), (o, sink, ids, {}, {}), true, false,              \
    "WaitForNewTransaction", "wait for new transaction event")                                                        \
  X(consensusmain, ConsensusMain, TransactionActivated, (o, ids, {}), (o, sink, ids, {}), true, false,                \
    "WaitForTransactionActivated", "wait for transaction activated event")                                            \
  X(consensusmain, ConsensusMain, TransactionReceiptProposed, (o, ids), (o, sink, ids), true, false,                  \
    "WaitForTransactionReceiptProposed", "wait for transaction receipt proposed event")                               \
  X(consensusmain, ConsensusMain, VoteCommitted, (o, ids, {}), (o, sink, ids, {}), true, true, "WaitForVoteCommitted", \
    "wait for vote committed event")                                                                                  \
  X(consensusmain, ConsensusMain, TransactionLeaderRevealed, (o, ids), (o, sink, ids), true, false,                   \
    "WaitForTransactionLeaderRevealed", "wait for transaction leader revealed event")                                 \
  X(consensusmain, ConsensusMain, VoteRevealed, (o, ids, {}), (o, sink, ids, {}), true, true, "WaitForVoteRevealed",   \
    "wait for vote revealed event")                                                                                   \
  X(consensusmain, ConsensusMain, AppealStarted, (o, ids, {}), (o, sink, ids, {}), true, false, "WaitForAppealStarted", \
    "wait for appeal started event")                                                                                  \
  X(consensusmain, ConsensusMain, TransactionLeaderTimeout, (o, ids), (o, sink, ids), true, false,                    \
    "WaitForTransactionLeaderTimeout", "wait for transaction leader timeout event")                                   \
  X(consensusmain, ConsensusMain, TransactionAccepted, (o, ids), (o, sink, ids), true, false,                         \
    "WaitForTransactionAccepted", "wait for transaction accepted event")                                              \
  X(consensusmain, ConsensusMain, TransactionFinalized, (o, ids), (o, sink, ids), true, false,                        \
    "WaitForTransactionFinalized", "wait for transaction finalized event")                                            \
  X(consensusmain, ConsensusMain, TransactionUndetermined, (o, ids), (o, sink, ids), true, false,                     \
    "WaitForTransactionUndetermined", "wait for transaction undetermined event")                                      \
  X(consensusmain, ConsensusMain, LeaderIdlenessProcessed, (o, ids, {}, {}), (o, sink, ids, {}, {}), true, false,     \
    "WaitForLeaderIdlenessProcessed", "wait for leader idleness processed event")                                     \
  X(consensusmain, ConsensusMain, TransactionLeaderRotated, (o, ids, {}), (o, sink, ids, {}), true, false,            \
    "WaitForTransactionLeaderRotated", "wait for transaction leader rotated event")                                   \
  X(consensusmain, ConsensusMain, ProcessIdlenessAccepted, (o, ids), (o, sink, ids), true, false,                     \
    "WaitForProcessIdlenessAccepted", "wait for process idleness accepted event")                                     \
  X(itarnwellstaking, ITarnwellStaking, ValidatorBannedDeterministic, (o), (o, sink), false, true,                    \
    "WaitForValidatorBannedDeterministic", "wait for validator banned deterministic event")                           \
  X(itarnwellstaking, ITarnwellStaking, ValidatorBannedIdleness, (o), (o, sink), false, true,                         \
    "WaitForValidatorBannedIdleness", "wait for validator banned idleness event")                                     \
  X(itarnwellstaking, ITarnwellStaking, EpochAdvance, (o), (o, sink), false, false, "WaitForEpochAdvance",             \
    "wait for epoch advance event")

// Declared but never defined, so using a record type that has no row in the table fails to compile
// instead of picking up some default behaviour. Supporting another event therefore means adding a
// row, and its record type must be new, since two rows for one type would define the same
// specialization twice.
template <class T>
struct EventTraits;

// Turns one row into a specialization by token pasting: consensusmain, ConsensusMain and
// VoteCommitted give the key consensusmain::ConsensusMainVoteCommitted and the call
// f.FilterVoteCommitted(o, ids, {}). The argument lists are parenthesized in the table so that
// their commas do not split the macro arguments, and those parentheses then become the call's own.
// The names o, ids and sink in the rows refer to the parameters of Filter and Watch, so renaming a
// parameter breaks the rows. The staking rows pass no ids, hence maybe_unused. Both functions
// return whatever type the binding call returns.
#define TW_EVENT_TRAITS(pkg, Prefix, Event, filterArgs, watchArgs, hasTx, counting, watcher, phrase)           \
  template <>                                                                                                 \
  struct EventTraits<pkg::Prefix##Event> {                                                                    \
    using Record = pkg::Prefix##Event;                                                                        \
    using Filterer = pkg::Prefix##Filterer;                                                                   \
    static constexpr bool kTakesTxID = hasTx;                                                                 \
    static constexpr bool kCounting = counting;                                                               \
    static constexpr std::string_view kWatcher = watcher;                                                     \
    static constexpr std::string_view kPhrase = phrase;                                                       \
    static auto Filter(const Filterer& f, const bind::FilterOpts& o, [[maybe_unused]] const std::vector<eth::Hash>& ids) { \
      return f.Filter##Event filterArgs;                                                                      \
    }                                                                                                         \
    static auto Watch(const Filterer& f, const bind::WatchOpts& o, rt::Chan<Record> sink,                     \
                      [[maybe_unused]] const std::vector<eth::Hash>& ids) {                                   \
      return f.Watch##Event watchArgs;                                                                        \
    }                                                                                                         \
  };
// Must stay at namespace scope and ahead of any use of EventTraits with these types, because a
// specialization has to be declared before its first use. The generated structs are full
// specializations, not templates, so their bodies are compiled wherever this header is included,
// and a row whose arguments do not fit the binding fails there even if nothing uses that event. No
// semicolon follows because the macro body ends with one.
TW_SUBSCRIPTION_EVENTS(TW_EVENT_TRAITS)
#undef TW_EVENT_TRAITS

}  // namespace tw::contracts
