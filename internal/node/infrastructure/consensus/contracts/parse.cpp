// Decoding of single chain logs into the consensus, idleness and staking event records.

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"

namespace tw::contracts {

// Binds the decoders that turn one raw chain log into a typed event record, then exposes one Parse
// method per event on top of them. The main and staking decoders are shared with the event
// subscriptions, while the idleness one is created here. InitParsers has to succeed before a Parse
// method runs, because those methods dereference the parser members without a null check. Decoding
// uses just the log passed in and the parser, so the methods are const and take no context.
rt::Error Contracts::InitParsers() {
  // The subscriptions' consensus-main and staking filterers decode single logs too: one
  // filterer per contract serves both.
  const auto sources = GetEventSources();
  // Checked before the first assignment, so this failure leaves the three parser members as they
  // were.
  if (!sources.consensusMainFilterer || !sources.staking) return rt::New("event subscriptions are not bound");
  mainParser_ = sources.consensusMainFilterer;
  stakingParser_ = sources.staking;
  // Bound with the address and null for the other three arguments, since this binding is kept just
  // for its log decoding.
  auto idle = idleness::bindIdleness(idlenessAddress_, nullptr, nullptr, nullptr);
  if (!idle) return rt::Wrap("bind idleness parser", idle.error());
  idlenessParser_ = std::make_shared<const idleness::IdlenessFilterer>(*idle);
  return {};
}

// EVENT is pasted into both the method name and the binding call, so the two cannot drift apart;
// RECORD has to be the type the binding returns for that event. The binding's error is passed on
// unchanged.
#define TW_PARSE(PARSER, NS, RECORD, EVENT)                                                   \
  rt::Result<NS::RECORD> Contracts::Parse##EVENT(const bind::RawLog& log) const {              \
    return PARSER->Parse##EVENT(log);                                                         \
  }
TW_PARSE(mainParser_, consensusmain, ConsensusMainNewTransaction, NewTransaction)
TW_PARSE(mainParser_, consensusmain, ConsensusMainCreatedTransaction, CreatedTransaction)
TW_PARSE(mainParser_, consensusmain, ConsensusMainInternalMessageProcessed, InternalMessageProcessed)
TW_PARSE(mainParser_, consensusmain, ConsensusMainTransactionActivated, TransactionActivated)
TW_PARSE(mainParser_, consensusmain, ConsensusMainTransactionReceiptProposed, TransactionReceiptProposed)
TW_PARSE(mainParser_, consensusmain, ConsensusMainVoteCommitted, VoteCommitted)
TW_PARSE(mainParser_, consensusmain, ConsensusMainVoteRevealed, VoteRevealed)
TW_PARSE(mainParser_, consensusmain, ConsensusMainTransactionAccepted, TransactionAccepted)
TW_PARSE(mainParser_, consensusmain, ConsensusMainTransactionFinalized, TransactionFinalized)
TW_PARSE(mainParser_, consensusmain, ConsensusMainTransactionUndetermined, TransactionUndetermined)
TW_PARSE(mainParser_, consensusmain, ConsensusMainTransactionLeaderRotated, TransactionLeaderRotated)
TW_PARSE(mainParser_, consensusmain, ConsensusMainTransactionLeaderTimeout, TransactionLeaderTimeout)
TW_PARSE(mainParser_, consensusmain, ConsensusMainAppealStarted, AppealStarted)
TW_PARSE(mainParser_, consensusmain, ConsensusMainTransactionLeaderRevealed, TransactionLeaderRevealed)
TW_PARSE(mainParser_, consensusmain, ConsensusMainLeaderIdlenessProcessed, LeaderIdlenessProcessed)
TW_PARSE(mainParser_, consensusmain, ConsensusMainProcessIdlenessAccepted, ProcessIdlenessAccepted)
TW_PARSE(idlenessParser_, idleness, IdlenessTransactionLeaderChanged, TransactionLeaderChanged)
TW_PARSE(idlenessParser_, idleness, IdlenessTimeoutsSet, TimeoutsSet)
TW_PARSE(stakingParser_, itarnwellstaking, ITarnwellStakingSetEpochMinDuration, SetEpochMinDuration)
#undef TW_PARSE

rt::Result<itarnwellstaking::ITarnwellStakingEpochAdvance> Contracts::ParseEpochAdvance(const bind::RawLog& log) const {
  // Written out instead of using TW_PARSE because the error gets a phrase in front: a log of
  // another event yields "parse epoch advance: event signature mismatch".
  auto r = stakingParser_->ParseEpochAdvance(log);
  if (!r) return rt::Wrap("parse epoch advance", r.error());
  return r;
}

rt::Result<itarnwellstaking::ITarnwellStakingEpochFinalize> Contracts::ParseEpochFinalize(const bind::RawLog& log) const {
  auto r = stakingParser_->ParseEpochFinalize(log);
  if (!r) return rt::Wrap("parse epoch finalize", r.error());
  return r;
}

}  // namespace tw::contracts
