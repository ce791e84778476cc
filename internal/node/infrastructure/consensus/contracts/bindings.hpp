/*
 * Defines abstract views of the contracts and an abstract factory that produces them from
 * addresses. Client code asks the factory for a view, checks the Result, and then calls the view
 * without knowing which implementation is behind it. Methods taking CallOpts read from a contract,
 * and methods taking TransactOpts yield a SignedTx. Failures come back inside the Result, so each
 * call has to be checked before its value is used. The views still use generated structs in their
 * signatures, so a change to those structs reaches the callers too.
 */
#pragma once

// The contract client's narrow views of the bindings it holds, each naming only what the
// client calls, and the factory that makes them (tests replace it). NewBindingFactory makes
// them over the generated bindings.

#include <memory>
#include <string>
#include <vector>

#include "internal/node/infrastructure/consensus/bindings/bind/backend.hpp"
#include "internal/node/infrastructure/consensus/bindings/bind/bind.hpp"
#include "internal/node/infrastructure/consensus/bindings/bind/convert.hpp"
#include "internal/node/infrastructure/consensus/bindings/consensusmain/consensusmain.hpp"
#include "internal/node/infrastructure/consensus/bindings/consensusdata/consensusdata.hpp"
#include "internal/node/infrastructure/consensus/bindings/idleness/idleness.hpp"
#include "internal/node/infrastructure/consensus/bindings/itarnwellstaking/itarnwellstaking.hpp"

namespace tw::contracts {

using bind::CallOpts;
using bind::SignedTx;
using bind::TransactOpts;
using TransactionData_ = consensusdata::ConsensusDataTransactionData;

// Turns a string key into an address, which is the input every New method of BindingFactory needs.
class AddressManager {
 public:
  // Virtual, so that deleting an implementation through a pointer to the interface runs its own
  // destructor. The other interfaces declare theirs for the same reason.
  virtual ~AddressManager() = default;
  // const here and in the other views means that the view object does not change. It does not mean
  // that the chain stays the same, since the transaction methods are const as well.
  virtual rt::Result<eth::Address> GetAddress(const CallOpts& opts, const std::string& key) const = 0;
};

using LeaderRevealVoteParams = bindcommon::IConsensusMainLeaderRevealVoteParams;

// The validator wallet's view: its recorded operator and the five steps the operator sends
// through it.
class ValidatorWallet {
 public:
  virtual ~ValidatorWallet() = default;
  virtual rt::Result<eth::Address> Operator(const CallOpts& opts) const = 0;
  // A SignedTx in the Result means that the transaction was produced. Whether the chain has
  // included it, and whether the contract ran it without reverting, is a separate question that
  // the caller has to follow up.
  virtual rt::Result<SignedTx> ActivateTransaction(const TransactOpts& opts, const eth::Hash& txId,
                                                   const eth::Bytes& vrfProof) const = 0;
  // The two hashes sit side by side with the same type, as do the two byte strings at the end.
  // Pass txId before txExecutionHash, and eqBlocksOutputs before vrfProof, as the compiler will
  // not notice a swap.
  virtual rt::Result<SignedTx> ProposeReceipt(const TransactOpts& opts, const eth::Hash& txId,
                                              const eth::Hash& txExecutionHash, const eth::U256& processingBlock,
                                              const eth::Bytes& eqBlocksOutputs, const eth::Bytes& vrfProof) const = 0;
  virtual rt::Result<SignedTx> LeaderRevealVote(const TransactOpts& opts, const LeaderRevealVoteParams& params) const = 0;
  virtual rt::Result<SignedTx> CommitVote(const TransactOpts& opts, const eth::Hash& txId, const eth::Hash& commitHash,
                                          const eth::U256& validatorIndex) const = 0;
  // voteType is a bare uint8_t and not an enum, so the interface does not restrict which values
  // may be passed.
  virtual rt::Result<SignedTx> RevealVote(const TransactOpts& opts, const eth::Hash& txId, const eth::Hash& voteHash,
                                          uint8_t voteType, const eth::Hash& otherExecutionFieldsHash,
                                          const eth::U256& nonce, const eth::U256& validatorIndex) const = 0;
};

// The consensus-main contract's view: the steps sent to it directly, and the event queries and
// watches of the client (log decoding needs no chain and uses the generated filterer itself).
class ConsensusMain {
 public:
  virtual ~ConsensusMain() = default;
  virtual rt::Result<SignedTx> LeaderIdleness(const TransactOpts& opts, const eth::Hash& txId) const = 0;
  virtual rt::Result<SignedTx> FinalizeTransaction(const TransactOpts& opts, const eth::Hash& txId) const = 0;
  virtual rt::Result<SignedTx> SubmitAppeal(const TransactOpts& opts, const eth::Hash& txId) const = 0;
  // The three numbers share one type and are told apart by position alone: numOfInitialValidators,
  // then maxRotations, and validUntil after the calldata.
  virtual rt::Result<SignedTx> AddTransaction(const TransactOpts& opts, const eth::Address& sender,
                                              const eth::Address& recipient, const eth::U256& numOfInitialValidators,
                                              const eth::U256& maxRotations, const eth::Bytes& calldata,
                                              const eth::U256& validUntil) const = 0;
  virtual rt::Result<SignedTx> ProcessIdleness(const TransactOpts& opts, const eth::Hash& txId) const = 0;
  // The TransactionAccepted events of the given ids in [opts.start, opts.end].
  virtual rt::Result<std::unique_ptr<consensusmain::ConsensusMainTransactionAcceptedIterator>> FilterTransactionAccepted(
      const bind::FilterOpts& opts, const std::vector<eth::Hash>& txId) const = 0;
  // Events arrive through the sink, while the returned subscription is the handle on the watch
  // itself. This method and WatchTransactionFinalized take no ids, unlike
  // FilterTransactionAccepted, so selecting events is left to the receiver.
  virtual rt::Result<std::shared_ptr<bind::Subscription>> WatchAppealStarted(
      const bind::WatchOpts& opts, rt::Chan<consensusmain::ConsensusMainAppealStarted> sink) const = 0;
  virtual rt::Result<std::shared_ptr<bind::Subscription>> WatchTransactionFinalized(
      const bind::WatchOpts& opts, rt::Chan<consensusmain::ConsensusMainTransactionFinalized> sink) const = 0;
};

// Read-only view of transaction records, looked up either by transaction id or by recipient.
class ConsensusData {
 public:
  virtual ~ConsensusData() = default;
  // The time is an argument, not taken from a clock behind the interface, so the caller decides
  // which moment the question is about. GetTransactionStatus and CanFinalize work the same way,
  // and related calls should be given the same value.
  virtual rt::Result<TransactionData_> GetTransactionData(const CallOpts& opts, const eth::Hash& txId,
                                                          const eth::U256& timestamp) const = 0;
  virtual rt::Result<consensusdata::GetTransactionAllDataOutput> GetTransactionAllData(const CallOpts& opts,
                                                                                       const eth::Hash& txId) const = 0;
  // The status is the contract's raw number. Callers have to map it to a meaning themselves and
  // allow for values they do not know.
  virtual rt::Result<uint8_t> GetTransactionStatus(const CallOpts& opts, const eth::Hash& txId,
                                                   const eth::U256& timestamp) const = 0;
  virtual rt::Result<std::vector<eth::Address>> GetValidatorsForLastRound(const CallOpts& opts,
                                                                          const eth::Hash& txId) const = 0;
  // There are two separate answers to test: whether the call worked, which is the Result, and
  // whether finalizing is possible, which is the bool inside the tuple.
  virtual rt::Result<std::tuple<bool, eth::U256, eth::U256>> CanFinalize(const CallOpts& opts, const eth::Hash& txId,
                                                                         const eth::U256& now) const = 0;
  virtual rt::Result<TransactionData_> GetLatestAcceptedTransaction(const CallOpts& opts, const eth::Address& recipient) const = 0;
  virtual rt::Result<TransactionData_> GetLatestFinalizedTransaction(const CallOpts& opts, const eth::Address& recipient) const = 0;
  virtual rt::Result<eth::U256> GetLatestAcceptedTxCount(const CallOpts& opts, const eth::Address& recipient) const = 0;
  virtual rt::Result<eth::U256> GetLatestFinalizedTxCount(const CallOpts& opts, const eth::Address& recipient) const = 0;
  // Paging is up to the caller through startIndex and pageSize. The count and each page come from
  // separate calls, so the list may have grown between them, and a loop should not assume that an
  // earlier count still holds.
  virtual rt::Result<std::vector<TransactionData_>> GetLatestAcceptedTransactions(const CallOpts& opts,
                                                                                 const eth::Address& recipient,
                                                                                 const eth::U256& startIndex,
                                                                                 const eth::U256& pageSize) const = 0;
  virtual rt::Result<std::vector<TransactionData_>> GetLatestFinalizedTransactions(const CallOpts& opts,
                                                                                  const eth::Address& recipient,
                                                                                  const eth::U256& startIndex,
                                                                                  const eth::U256& pageSize) const = 0;
};

// Gives the seed for a recipient as an eth::Hash, the same type that Idleness::GetNextValidators
// takes as randomSeed.
class ConsensusManager {
 public:
  virtual ~ConsensusManager() = default;
  virtual rt::Result<eth::Hash> RecipientRandomSeed(const CallOpts& opts, const eth::Address& recipient) const = 0;
};

// Combines the reads used to work out validators and timeouts with the setters for the contract's
// limits.
class Idleness {
 public:
  virtual ~Idleness() = default;
  virtual rt::Result<std::vector<eth::Address>> GetConsumedValidators(const CallOpts& opts, const eth::Hash& txId) const = 0;
  // consumedValidators has the type that GetConsumedValidators returns, so that result can be
  // passed in directly. An empty vector is also a valid argument as far as the type goes.
  virtual rt::Result<idleness::GetNextValidatorsOutput> GetNextValidators(
      const CallOpts& opts, const eth::Hash& randomSeed, const eth::U256& slots, const eth::U256& numberOfValidators,
      bool isWeighted, const eth::U256& txCreatedTimestamp, const std::vector<eth::Address>& consumedValidators,
      const eth::U256& epoch) const = 0;
  virtual rt::Result<idleness::IIdlenessTimeouts> GetTimeouts(const CallOpts& opts) const = 0;
  virtual rt::Result<idleness::IIdlenessTimestamps> GetTimestamps(const CallOpts& opts, const eth::Hash& txId) const = 0;
  virtual rt::Result<eth::U256> HangingTransactionMultiple(const CallOpts& opts) const = 0;
  virtual rt::Result<eth::U256> IdlenessRecomputationCounter(const CallOpts& opts, const eth::Hash& txId) const = 0;
  virtual rt::Result<eth::U256> StrikesMax(const CallOpts& opts) const = 0;
  // Takes the same struct that GetTimeouts returns, and the timeouts are sent together. To change
  // only Commit, read the current struct, alter that field and send the whole of it back, or the
  // other values are overwritten with whatever the struct held.
  virtual rt::Result<SignedTx> SetTimeouts(const TransactOpts& opts, const idleness::IIdlenessTimeouts& t) const = 0;
  virtual rt::Result<SignedTx> SetStrikesMax(const TransactOpts& opts, const eth::U256& v) const = 0;
  virtual rt::Result<SignedTx> SetHangingTransactionMultiple(const TransactOpts& opts, const eth::U256& v) const = 0;
  virtual rt::Result<SignedTx> ResetStrikesForValidators(const TransactOpts& opts,
                                                         const std::vector<eth::Address>& validators) const = 0;
};

// The idleness transaction that nudges a lagging chain.
class IdlenessNudger {
 public:
  virtual ~IdlenessNudger() = default;
  virtual rt::Result<SignedTx> SetDummyCounter(const TransactOpts& opts) const = 0;
};

// Brings together the reads of epoch and validator state and the transactions that change them.
class Staking {
 public:
  virtual ~Staking() = default;
  virtual rt::Result<std::vector<eth::Address>> ActiveValidators(const CallOpts& opts) const = 0;
  // A Result holding false is still a successful call. Test the Result first and then the bool
  // inside it, because checking only the Result would take a plain no for a yes. The same trap
  // exists in IsValidatorBanned, HasPendingTribunals and IsAtFinalizedQueueHead.
  virtual rt::Result<bool> CanAdvance(const CallOpts& opts) const = 0;
  virtual rt::Result<eth::U256> Epoch(const CallOpts& opts) const = 0;
  virtual rt::Result<itarnwellstaking::EpochEvenOutput> EpochEven(const CallOpts& opts) const = 0;
  virtual rt::Result<eth::U256> EpochExtraMinDuration(const CallOpts& opts) const = 0;
  virtual rt::Result<eth::U256> EpochMinDuration(const CallOpts& opts) const = 0;
  virtual rt::Result<itarnwellstaking::EpochOddOutput> EpochOdd(const CallOpts& opts) const = 0;
  virtual rt::Result<eth::U256> EpochZeroMinDuration(const CallOpts& opts) const = 0;
  virtual rt::Result<eth::U256> Finalized(const CallOpts& opts) const = 0;
  virtual rt::Result<bool> IsValidatorBanned(const CallOpts& opts, const eth::Address& validator) const = 0;
  // Returns the ban record as a struct, where IsValidatorBanned gives just a yes or no.
  virtual rt::Result<itarnwellstaking::ITarnwellStakingBannedValidators> ValidatorBanned(const CallOpts& opts,
                                                                                         const eth::Address& validator) const = 0;
  virtual rt::Result<itarnwellstaking::ITarnwellStakingValidatorView> ValidatorViewPrimed(
      const CallOpts& opts, const eth::Address& validator) const = 0;
  // CanAdvance is a separate, earlier read, so its answer can be out of date by the time this
  // transaction runs. Success there does not guarantee success here.
  virtual rt::Result<SignedTx> EpochAdvance(const TransactOpts& opts) const = 0;
  virtual rt::Result<SignedTx> ValidatorPrime(const TransactOpts& opts, const eth::Address& validator) const = 0;
  virtual rt::Result<SignedTx> RemoveValidatorBan(const TransactOpts& opts, const eth::Address& validator) const = 0;
  virtual rt::Result<SignedTx> RemoveAllValidatorBans(const TransactOpts& opts) const = 0;
  virtual rt::Result<SignedTx> SetEpochMinDuration(const TransactOpts& opts, const eth::U256& seconds) const = 0;
  virtual rt::Result<SignedTx> SetEpochZeroMinDuration(const TransactOpts& opts, const eth::U256& seconds) const = 0;
};

// Both methods look at one epoch chosen by the caller. They are independent reads, so the count
// and the length of the list can differ if the chain moves on in between.
class TransactionManager {
 public:
  virtual ~TransactionManager() = default;
  virtual rt::Result<eth::U256> GetNumOfUnfinishedTransactions(const CallOpts& opts, const eth::U256& epoch) const = 0;
  virtual rt::Result<std::vector<eth::Hash>> GetUnfinishedTransactions(const CallOpts& opts, const eth::U256& epoch) const = 0;
};

// Has the same name as a generated type in the tribunalappeal namespace, so code that sees both
// has to qualify the one it means.
class TribunalAppealCaller {
 public:
  virtual ~TribunalAppealCaller() = default;
  virtual rt::Result<bool> HasPendingTribunals(const CallOpts& opts, const eth::U256& epoch) const = 0;
};

// Read-only view of the heads of a recipient's queues.
class Queues {
 public:
  virtual ~Queues() = default;
  // The type leaves room for a hash or an error and nothing else. There is no separate signal for
  // an empty queue, so callers must not take every returned hash for an existing transaction
  // without checking it.
  virtual rt::Result<eth::Hash> GetFinalizedHeadTxId(const CallOpts& opts, const eth::Address& recipient) const = 0;
  virtual rt::Result<eth::Hash> GetPendingHeadTxId(const CallOpts& opts, const eth::Address& recipient) const = 0;
  virtual rt::Result<bool> IsAtFinalizedQueueHead(const CallOpts& opts, const eth::Address& recipient,
                                                  const eth::Hash& txId) const = 0;
};

// Makes the client's bindings at the discovered addresses.
class BindingFactory {
 public:
  // The New methods below are not const, so a replacement used in tests may record calls or hand
  // out prepared views. A method added to any view must also be written in its adapter and in
  // every test double, or those classes stay abstract and cannot be created.
  virtual ~BindingFactory() = default;
  virtual rt::Result<std::shared_ptr<AddressManager>> NewAddressManager(const eth::Address& at) = 0;
  virtual rt::Result<std::shared_ptr<ConsensusMain>> NewConsensusMain(const eth::Address& at) = 0;
  virtual rt::Result<std::shared_ptr<ConsensusManager>> NewConsensusManager(const eth::Address& at) = 0;
  virtual rt::Result<std::shared_ptr<ConsensusData>> NewConsensusData(const eth::Address& at) = 0;
  virtual rt::Result<std::shared_ptr<Idleness>> NewIdleness(const eth::Address& at) = 0;
  virtual rt::Result<std::shared_ptr<IdlenessNudger>> NewIdlenessNudger(const eth::Address& at) = 0;
  virtual rt::Result<std::shared_ptr<Staking>> NewStaking(const eth::Address& at) = 0;
  virtual rt::Result<std::shared_ptr<TransactionManager>> NewTransactionManager(const eth::Address& at) = 0;
  // The method's name is shorter than its result type, TribunalAppealCaller, which offers just the
  // one read.
  virtual rt::Result<std::shared_ptr<TribunalAppealCaller>> NewTribunalAppeal(const eth::Address& at) = 0;
  virtual rt::Result<std::shared_ptr<Queues>> NewQueues(const eth::Address& at) = 0;
  virtual rt::Result<std::shared_ptr<ValidatorWallet>> NewValidatorWallet(const eth::Address& at) = 0;
};

// The factory over the generated bindings, with the chain client as their backend.
std::shared_ptr<BindingFactory> NewBindingFactory(std::shared_ptr<bind::ChainBackend> backend);

}  // namespace tw::contracts
