/*
 * Wraps a client of whatever type in the router's interface by forwarding each call to the
 * client's method of the same name. The client needs no common base class: a missing method or a
 * result that does not convert shows up when AsConsensusContracts is instantiated for it.
 */
#pragma once

// The node's consensus contract client as the router's ConsensusContracts: its addresses and
// its event parsers, each taking the raw log as it is.

#include <memory>

#include "internal/node/infrastructure/eventrouter/interfaces.hpp"

namespace tw::eventrouter {

// The client must not be null, since the methods dereference it without a check. The adapter
// shares its ownership, so the client lives at least as long as the returned object.
template <class C>
std::shared_ptr<const ConsensusContracts> AsConsensusContracts(std::shared_ptr<C> client) {
  class Adapter final : public ConsensusContracts {
   public:
    explicit Adapter(std::shared_ptr<C> c) : c_(std::move(c)) {}
    eth::Address GetIdlenessAddress() const override { return c_->GetIdlenessAddress(); }
    eth::Address GetMainAddress() const override { return c_->GetMainAddress(); }
    eth::Address GetStakingAddress() const override { return c_->GetStakingAddress(); }
// Expands to one forwarding override: TW_PARSE(idleness, IdlenessTimeoutsSet, ParseTimeoutsSet)
// gives a ParseTimeoutsSet that returns rt::Result<idleness::IdlenessTimeoutsSet>. A name that the
// interface does not have fails to compile because of the override keyword.
#define TW_PARSE(ns, Record, Name) \
  rt::Result<ns::Record> Name(const bind::RawLog& log) const override { return c_->Name(log); }
    TW_PARSE(consensusmain, ConsensusMainAppealStarted, ParseAppealStarted)
    TW_PARSE(itarnwellstaking, ITarnwellStakingEpochAdvance, ParseEpochAdvance)
    TW_PARSE(itarnwellstaking, ITarnwellStakingEpochFinalize, ParseEpochFinalize)
    TW_PARSE(consensusmain, ConsensusMainLeaderIdlenessProcessed, ParseLeaderIdlenessProcessed)
    TW_PARSE(consensusmain, ConsensusMainNewTransaction, ParseNewTransaction)
    TW_PARSE(consensusmain, ConsensusMainProcessIdlenessAccepted, ParseProcessIdlenessAccepted)
    TW_PARSE(itarnwellstaking, ITarnwellStakingSetEpochMinDuration, ParseSetEpochMinDuration)
    TW_PARSE(idleness, IdlenessTimeoutsSet, ParseTimeoutsSet)
    TW_PARSE(consensusmain, ConsensusMainTransactionAccepted, ParseTransactionAccepted)
    TW_PARSE(consensusmain, ConsensusMainTransactionActivated, ParseTransactionActivated)
    TW_PARSE(consensusmain, ConsensusMainTransactionFinalized, ParseTransactionFinalized)
    TW_PARSE(idleness, IdlenessTransactionLeaderChanged, ParseTransactionLeaderChanged)
    TW_PARSE(consensusmain, ConsensusMainTransactionLeaderRevealed, ParseTransactionLeaderRevealed)
    TW_PARSE(consensusmain, ConsensusMainTransactionLeaderRotated, ParseTransactionLeaderRotated)
    TW_PARSE(consensusmain, ConsensusMainTransactionLeaderTimeout, ParseTransactionLeaderTimeout)
    TW_PARSE(consensusmain, ConsensusMainTransactionReceiptProposed, ParseTransactionReceiptProposed)
    TW_PARSE(consensusmain, ConsensusMainTransactionUndetermined, ParseTransactionUndetermined)
    TW_PARSE(consensusmain, ConsensusMainVoteCommitted, ParseVoteCommitted)
    TW_PARSE(consensusmain, ConsensusMainVoteRevealed, ParseVoteRevealed)
#undef TW_PARSE

   private:
    // Points to a non-const C, so the const methods above may call client methods that are not
    // const.
    std::shared_ptr<C> c_;
  };
  return std::make_shared<Adapter>(std::move(client));
}

}  // namespace tw::eventrouter
