/*
 * Puts the generated contract bindings behind the small interfaces the client works with. A
 * factory method builds one or two generated bindings at an address, stops with their error if
 * that fails, and otherwise moves them into an adapter returned as a shared pointer to its
 * interface. After that a call runs from the interface through the adapter to the binding, and the
 * binding's Result comes back as it is, value or error. Adapters keep no state besides their
 * bindings, and one factory builds its bindings over one shared chain backend. Only
 * NewBindingFactory can be named from outside, as the rest sits in an unnamed namespace.
 */
#include "internal/node/infrastructure/consensus/contracts/bindings.hpp"

#include "internal/node/infrastructure/consensus/bindings/addressmanager/addressmanager.hpp"
#include "internal/node/infrastructure/consensus/bindings/consensusmain/consensusmain.hpp"
#include "internal/node/infrastructure/consensus/bindings/consensusmanager/consensusmanager.hpp"
#include "internal/node/infrastructure/consensus/bindings/queues/queues.hpp"
#include "internal/node/infrastructure/consensus/bindings/transactionmanager/transactionmanager.hpp"
#include "internal/node/infrastructure/consensus/bindings/tribunalappeal/tribunalappeal.hpp"
#include "internal/node/infrastructure/consensus/bindings/validatorwallet/validatorwallet.hpp"

namespace tw::contracts {
namespace {

// Each adapter holds its generated binding and forwards every call unchanged.
template <class Binding>
struct Holder {
  // Takes the binding by value and moves it in, so the adapter owns it. Adapters inherit this
  // constructor through their using declaration, and Adapt relies on that to build each of them
  // from a single binding.
  explicit Holder(Binding b) : b_(std::move(b)) {}
  // The adapter methods are const, so they see this member as const and can call only const
  // methods of the binding.
  Binding b_;
};

// The interface is inherited publicly, but Holder privately, which is the default for a class even
// though Holder is a struct. Callers therefore see AddressManager and cannot reach b_. The other
// adapters built on Holder follow the same pattern.
class AddressManagerAdapter final : public AddressManager, Holder<addressmanager::AddressManagerCaller> {
 public:
  using Holder::Holder;
  rt::Result<eth::Address> GetAddress(const CallOpts& o, const std::string& key) const override {
    return b_.GetAddress(o, key);
  }
};

// The interface and the generated type are both called ValidatorWallet, and the namespace prefix
// in the Holder argument is what selects the generated one. One binding serves both the read of
// the operator and the transactions.
class ValidatorWalletAdapter final : public ValidatorWallet, Holder<validatorwallet::ValidatorWallet> {
 public:
  using Holder::Holder;
  rt::Result<eth::Address> Operator(const CallOpts& o) const override { return b_.Operator(o); }
  rt::Result<SignedTx> ActivateTransaction(const TransactOpts& o, const eth::Hash& id, const eth::Bytes& proof) const override {
    return b_.ActivateTransaction(o, id, proof);
  }
  // id and hash share a type, and so do outputs and proof, so swapping either pair would still
  // compile and send the wrong data. Keep the order the same in the interface, here and in the
  // binding call.
  rt::Result<SignedTx> ProposeReceipt(const TransactOpts& o, const eth::Hash& id, const eth::Hash& hash,
                                      const eth::U256& block, const eth::Bytes& outputs,
                                      const eth::Bytes& proof) const override {
    return b_.ProposeReceipt(o, id, hash, block, outputs, proof);
  }
  // The parameters pass through as one struct because LeaderRevealVoteParams is an alias of the
  // generated type, so there is no field order to keep in step here.
  rt::Result<SignedTx> LeaderRevealVote(const TransactOpts& o, const LeaderRevealVoteParams& p) const override {
    return b_.LeaderRevealVote(o, p);
  }
  rt::Result<SignedTx> CommitVote(const TransactOpts& o, const eth::Hash& id, const eth::Hash& commit,
                                  const eth::U256& index) const override {
    return b_.CommitVote(o, id, commit, index);
  }
  // id, vote and other are all eth::Hash, and nonce and index are both eth::U256, so the compiler
  // cannot catch a mix-up among them. Check the order by hand when changing this call.
  rt::Result<SignedTx> RevealVote(const TransactOpts& o, const eth::Hash& id, const eth::Hash& vote, uint8_t type,
                                  const eth::Hash& other, const eth::U256& nonce, const eth::U256& index) const override {
    return b_.RevealVote(o, id, vote, type, other, nonce, index);
  }
};

// Stands apart from Holder because it needs two bindings: the transactor for methods that return a
// SignedTx, and the filterer for the event query and the watches. It offers no contract reads, so
// it holds nothing for them.
class ConsensusMainAdapter final : public ConsensusMain {
 public:
  // Both bindings should refer to the same contract. NewConsensusMain sees to that by passing one
  // address and one backend to both.
  ConsensusMainAdapter(consensusmain::ConsensusMainTransactor t, consensusmain::ConsensusMainFilterer f)
      : t_(std::move(t)), f_(std::move(f)) {}
  rt::Result<SignedTx> LeaderIdleness(const TransactOpts& o, const eth::Hash& id) const override {
    return t_.LeaderIdleness(o, id);
  }
  rt::Result<SignedTx> FinalizeTransaction(const TransactOpts& o, const eth::Hash& id) const override {
    return t_.FinalizeTransaction(o, id);
  }
  rt::Result<SignedTx> SubmitAppeal(const TransactOpts& o, const eth::Hash& id) const override {
    return t_.SubmitAppeal(o, id);
  }
  // validators, rotations and validUntil are all eth::U256, with calldata standing between the
  // last two. sender and recipient also share a type, so the order of the arguments is the only
  // thing that tells them apart.
  rt::Result<SignedTx> AddTransaction(const TransactOpts& o, const eth::Address& sender, const eth::Address& recipient,
                                      const eth::U256& validators, const eth::U256& rotations, const eth::Bytes& calldata,
                                      const eth::U256& validUntil) const override {
    return t_.AddTransaction(o, sender, recipient, validators, rotations, calldata, validUntil);
  }
  rt::Result<SignedTx> ProcessIdleness(const TransactOpts& o, const eth::Hash& id) const override {
    return t_.ProcessIdleness(o, id);
  }
  // The returned iterator is a unique_ptr, so the caller becomes its sole owner and the adapter
  // keeps no link to it.
  rt::Result<std::unique_ptr<consensusmain::ConsensusMainTransactionAcceptedIterator>> FilterTransactionAccepted(
      const bind::FilterOpts& o, const std::vector<eth::Hash>& ids) const override {
    return f_.FilterTransactionAccepted(o, ids);
  }
  // The interface has no parameters for narrowing the watch, so the two trailing arguments of the
  // filterer are filled with empty values here. A caller interested in particular events has to
  // pick them out after they arrive in the sink. The sink itself is moved on, so the adapter keeps
  // no end of the channel.
  rt::Result<std::shared_ptr<bind::Subscription>> WatchAppealStarted(
      const bind::WatchOpts& o, rt::Chan<consensusmain::ConsensusMainAppealStarted> sink) const override {
    return f_.WatchAppealStarted(o, std::move(sink), {}, {});
  }
  // Works like WatchAppealStarted, except that this filterer method takes one trailing argument
  // instead of two.
  rt::Result<std::shared_ptr<bind::Subscription>> WatchTransactionFinalized(
      const bind::WatchOpts& o, rt::Chan<consensusmain::ConsensusMainTransactionFinalized> sink) const override {
    return f_.WatchTransactionFinalized(o, std::move(sink), {});
  }

 private:
  consensusmain::ConsensusMainTransactor t_;
  consensusmain::ConsensusMainFilterer f_;
};

// Every method here is a read taking CallOpts. The header of this binding comes in through
// bindings.hpp, since the interface itself uses its types, and the same holds for the idleness and
// staking bindings.
class ConsensusDataAdapter final : public ConsensusData, Holder<consensusdata::ConsensusData> {
 public:
  using Holder::Holder;
  rt::Result<TransactionData_> GetTransactionData(const CallOpts& o, const eth::Hash& id,
                                                  const eth::U256& ts) const override {
    return b_.GetTransactionData(o, id, ts);
  }
  rt::Result<consensusdata::GetTransactionAllDataOutput> GetTransactionAllData(const CallOpts& o,
                                                                               const eth::Hash& id) const override {
    return b_.GetTransactionAllData(o, id);
  }
  rt::Result<uint8_t> GetTransactionStatus(const CallOpts& o, const eth::Hash& id, const eth::U256& ts) const override {
    return b_.GetTransactionStatus(o, id, ts);
  }
  rt::Result<std::vector<eth::Address>> GetValidatorsForLastRound(const CallOpts& o, const eth::Hash& id) const override {
    return b_.GetValidatorsForLastRound(o, id);
  }
  // The tuple is passed on without names for its parts, so callers depend on the positions: the
  // bool first, then the two numbers.
  rt::Result<std::tuple<bool, eth::U256, eth::U256>> CanFinalize(const CallOpts& o, const eth::Hash& id,
                                                                 const eth::U256& now) const override {
    return b_.CanFinalize(o, id, now);
  }
  rt::Result<TransactionData_> GetLatestAcceptedTransaction(const CallOpts& o, const eth::Address& r) const override {
    return b_.GetLatestAcceptedTransaction(o, r);
  }
  rt::Result<TransactionData_> GetLatestFinalizedTransaction(const CallOpts& o, const eth::Address& r) const override {
    return b_.GetLatestFinalizedTransaction(o, r);
  }
  rt::Result<eth::U256> GetLatestAcceptedTxCount(const CallOpts& o, const eth::Address& r) const override {
    return b_.GetLatestAcceptedTxCount(o, r);
  }
  rt::Result<eth::U256> GetLatestFinalizedTxCount(const CallOpts& o, const eth::Address& r) const override {
    return b_.GetLatestFinalizedTxCount(o, r);
  }
  // start and size go to the contract as given. The adapter does not clamp them, split a large
  // page or fetch a following one.
  rt::Result<std::vector<TransactionData_>> GetLatestAcceptedTransactions(const CallOpts& o, const eth::Address& r,
                                                                         const eth::U256& start,
                                                                         const eth::U256& size) const override {
    return b_.GetLatestAcceptedTransactions(o, r, start, size);
  }
  rt::Result<std::vector<TransactionData_>> GetLatestFinalizedTransactions(const CallOpts& o, const eth::Address& r,
                                                                          const eth::U256& start,
                                                                          const eth::U256& size) const override {
    return b_.GetLatestFinalizedTransactions(o, r, start, size);
  }
};

class ConsensusManagerAdapter final : public ConsensusManager, Holder<consensusmanager::ConsensusManagerCaller> {
 public:
  using Holder::Holder;
  rt::Result<eth::Hash> RecipientRandomSeed(const CallOpts& o, const eth::Address& r) const override {
    return b_.RecipientRandomSeed(o, r);
  }
};

// Holds the full idleness binding, since it mixes reads with the setters that change the
// contract's settings.
class IdlenessAdapter final : public Idleness, Holder<idleness::Idleness> {
 public:
  using Holder::Holder;
  rt::Result<std::vector<eth::Address>> GetConsumedValidators(const CallOpts& o, const eth::Hash& id) const override {
    return b_.GetConsumedValidators(o, id);
  }
  // slots, n, created and epoch are all eth::U256. If n and slots changed places the call would
  // still compile, so compare the order with the interface when editing.
  rt::Result<idleness::GetNextValidatorsOutput> GetNextValidators(const CallOpts& o, const eth::Hash& seed,
                                                                  const eth::U256& slots, const eth::U256& n,
                                                                  bool weighted, const eth::U256& created,
                                                                  const std::vector<eth::Address>& consumed,
                                                                  const eth::U256& epoch) const override {
    return b_.GetNextValidators(o, seed, slots, n, weighted, created, consumed, epoch);
  }
  rt::Result<idleness::IIdlenessTimeouts> GetTimeouts(const CallOpts& o) const override { return b_.GetTimeouts(o); }
  rt::Result<idleness::IIdlenessTimestamps> GetTimestamps(const CallOpts& o, const eth::Hash& id) const override {
    return b_.GetTimestamps(o, id);
  }
  rt::Result<eth::U256> HangingTransactionMultiple(const CallOpts& o) const override {
    return b_.HangingTransactionMultiple(o);
  }
  rt::Result<eth::U256> IdlenessRecomputationCounter(const CallOpts& o, const eth::Hash& id) const override {
    return b_.IdlenessRecomputationCounter(o, id);
  }
  rt::Result<eth::U256> StrikesMax(const CallOpts& o) const override { return b_.StrikesMax(o); }
  // The one call that is reshaped on its way: the struct is unpacked into six separate arguments.
  // Their order is fixed by the binding, and LeaderReveal goes last, after Accept, not beside
  // Reveal. A timeout added to the struct would not be sent until it is listed here too.
  rt::Result<SignedTx> SetTimeouts(const TransactOpts& o, const idleness::IIdlenessTimeouts& t) const override {
    return b_.SetTimeouts(o, t.Activate, t.Propose, t.Commit, t.Reveal, t.Accept, t.LeaderReveal);
  }
  rt::Result<SignedTx> SetStrikesMax(const TransactOpts& o, const eth::U256& v) const override {
    return b_.SetStrikesMax(o, v);
  }
  rt::Result<SignedTx> SetHangingTransactionMultiple(const TransactOpts& o, const eth::U256& v) const override {
    return b_.SetHangingTransactionMultiple(o, v);
  }
  rt::Result<SignedTx> ResetStrikesForValidators(const TransactOpts& o, const std::vector<eth::Address>& v) const override {
    return b_.ResetStrikesForValidators(o, v);
  }
};

// Wraps just the transactor of the idleness contract, so a client that only nudges need not hold
// the wider Idleness view. It is a separate object from IdlenessAdapter and shares no state with
// it.
class IdlenessNudgerAdapter final : public IdlenessNudger, Holder<idleness::IdlenessTransactor> {
 public:
  using Holder::Holder;
  rt::Result<SignedTx> SetDummyCounter(const TransactOpts& o) const override { return b_.SetDummyCounter(o); }
};

// Covers epoch state, validators and bans in one adapter over the full staking binding. Methods
// taking CallOpts read, and those taking TransactOpts produce a transaction.
class StakingAdapter final : public Staking, Holder<itarnwellstaking::ITarnwellStaking> {
 public:
  using Holder::Holder;
  rt::Result<std::vector<eth::Address>> ActiveValidators(const CallOpts& o) const override {
    return b_.ActiveValidators(o);
  }
  rt::Result<bool> CanAdvance(const CallOpts& o) const override { return b_.CanAdvance(o); }
  rt::Result<eth::U256> Epoch(const CallOpts& o) const override { return b_.Epoch(o); }
  // EpochEven and EpochOdd return two different generated types, so their results cannot be
  // exchanged without a conversion in the caller.
  rt::Result<itarnwellstaking::EpochEvenOutput> EpochEven(const CallOpts& o) const override { return b_.EpochEven(o); }
  rt::Result<eth::U256> EpochExtraMinDuration(const CallOpts& o) const override { return b_.EpochExtraMinDuration(o); }
  rt::Result<eth::U256> EpochMinDuration(const CallOpts& o) const override { return b_.EpochMinDuration(o); }
  rt::Result<itarnwellstaking::EpochOddOutput> EpochOdd(const CallOpts& o) const override { return b_.EpochOdd(o); }
  rt::Result<eth::U256> EpochZeroMinDuration(const CallOpts& o) const override { return b_.EpochZeroMinDuration(o); }
  rt::Result<eth::U256> Finalized(const CallOpts& o) const override { return b_.Finalized(o); }
  rt::Result<bool> IsValidatorBanned(const CallOpts& o, const eth::Address& v) const override {
    return b_.IsValidatorBanned(o, v);
  }
  rt::Result<itarnwellstaking::ITarnwellStakingBannedValidators> ValidatorBanned(const CallOpts& o,
                                                                                 const eth::Address& v) const override {
    return b_.ValidatorBanned(o, v);
  }
  rt::Result<itarnwellstaking::ITarnwellStakingValidatorView> ValidatorViewPrimed(const CallOpts& o,
                                                                                 const eth::Address& v) const override {
    return b_.ValidatorViewPrimed(o, v);
  }
  rt::Result<SignedTx> EpochAdvance(const TransactOpts& o) const override { return b_.EpochAdvance(o); }
  rt::Result<SignedTx> ValidatorPrime(const TransactOpts& o, const eth::Address& v) const override {
    return b_.ValidatorPrime(o, v);
  }
  rt::Result<SignedTx> RemoveValidatorBan(const TransactOpts& o, const eth::Address& v) const override {
    return b_.RemoveValidatorBan(o, v);
  }
  rt::Result<SignedTx> RemoveAllValidatorBans(const TransactOpts& o) const override { return b_.RemoveAllValidatorBans(o); }
  rt::Result<SignedTx> SetEpochMinDuration(const TransactOpts& o, const eth::U256& s) const override {
    return b_.SetEpochMinDuration(o, s);
  }
  rt::Result<SignedTx> SetEpochZeroMinDuration(const TransactOpts& o, const eth::U256& s) const override {
    return b_.SetEpochZeroMinDuration(o, s);
  }
};

class TransactionManagerAdapter final : public TransactionManager, Holder<transactionmanager::TransactionManager> {
 public:
  using Holder::Holder;
  rt::Result<eth::U256> GetNumOfUnfinishedTransactions(const CallOpts& o, const eth::U256& e) const override {
    return b_.GetNumOfUnfinishedTransactions(o, e);
  }
  rt::Result<std::vector<eth::Hash>> GetUnfinishedTransactions(const CallOpts& o, const eth::U256& e) const override {
    return b_.GetUnfinishedTransactions(o, e);
  }
};

// The interface shares its name with the generated caller. Without the tribunalappeal prefix, the
// Holder argument would name the abstract interface, which cannot be stored as a member.
class TribunalAppealAdapter final : public TribunalAppealCaller, Holder<tribunalappeal::TribunalAppealCaller> {
 public:
  using Holder::Holder;
  rt::Result<bool> HasPendingTribunals(const CallOpts& o, const eth::U256& e) const override {
    return b_.HasPendingTribunals(o, e);
  }
};

class QueuesAdapter final : public Queues, Holder<queues::QueuesCaller> {
 public:
  using Holder::Holder;
  rt::Result<eth::Hash> GetFinalizedHeadTxId(const CallOpts& o, const eth::Address& r) const override {
    return b_.GetFinalizedHeadTxId(o, r);
  }
  rt::Result<eth::Hash> GetPendingHeadTxId(const CallOpts& o, const eth::Address& r) const override {
    return b_.GetPendingHeadTxId(o, r);
  }
  rt::Result<bool> IsAtFinalizedQueueHead(const CallOpts& o, const eth::Address& r, const eth::Hash& id) const override {
    return b_.IsAtFinalizedQueueHead(o, r, id);
  }
};

// Shared last step of the factory methods that need a single binding. Callers name Adapter and
// Iface, while Made is deduced from the Result that the generated constructor returned.
template <class Adapter, class Iface, class Made>
rt::Result<std::shared_ptr<Iface>> Adapt(Made made) {
  // The test must come before the dereference below, because a failed Result holds no binding to
  // move. The error goes to the caller unchanged and no adapter is made.
  if (!made) return made.error();
  // The binding is moved out of the Result, which is a local copy and not used again. The pointer
  // is then converted to the interface type, so the return value matches what the Result carries.
  return std::shared_ptr<Iface>(std::make_shared<Adapter>(std::move(*made)));
}

// Keeps nothing but the backend. Each New call builds a fresh adapter, so asking twice for the
// same address gives two independent objects.
class GeneratedFactory final : public BindingFactory {
 public:
  explicit GeneratedFactory(std::shared_ptr<bind::ChainBackend> backend) : backend_(std::move(backend)) {}

  rt::Result<std::shared_ptr<AddressManager>> NewAddressManager(const eth::Address& at) override {
    return Adapt<AddressManagerAdapter, AddressManager>(addressmanager::NewAddressManagerCaller(at, backend_));
  }
  // Cannot go through Adapt, which handles one binding, so it repeats the same check for each of
  // the two. If the transactor is made and the filterer fails, the transactor is simply destroyed
  // on return and the caller gets the filterer's error.
  rt::Result<std::shared_ptr<ConsensusMain>> NewConsensusMain(const eth::Address& at) override {
    auto t = consensusmain::NewConsensusMainTransactor(at, backend_);
    if (!t) return t.error();
    auto f = consensusmain::NewConsensusMainFilterer(at, backend_);
    if (!f) return f.error();
    return std::shared_ptr<ConsensusMain>(std::make_shared<ConsensusMainAdapter>(std::move(*t), std::move(*f)));
  }
  rt::Result<std::shared_ptr<ConsensusManager>> NewConsensusManager(const eth::Address& at) override {
    return Adapt<ConsensusManagerAdapter, ConsensusManager>(consensusmanager::NewConsensusManagerCaller(at, backend_));
  }
  rt::Result<std::shared_ptr<ConsensusData>> NewConsensusData(const eth::Address& at) override {
    return Adapt<ConsensusDataAdapter, ConsensusData>(consensusdata::NewConsensusData(at, backend_));
  }
  rt::Result<std::shared_ptr<Idleness>> NewIdleness(const eth::Address& at) override {
    return Adapt<IdlenessAdapter, Idleness>(idleness::NewIdleness(at, backend_));
  }
  // Uses the transactor from the same generated package as NewIdleness. The address is a separate
  // argument, so the caller must pass the idleness contract's address to both.
  rt::Result<std::shared_ptr<IdlenessNudger>> NewIdlenessNudger(const eth::Address& at) override {
    return Adapt<IdlenessNudgerAdapter, IdlenessNudger>(idleness::NewIdlenessTransactor(at, backend_));
  }
  rt::Result<std::shared_ptr<Staking>> NewStaking(const eth::Address& at) override {
    return Adapt<StakingAdapter, Staking>(itarnwellstaking::NewITarnwellStaking(at, backend_));
  }
  rt::Result<std::shared_ptr<TransactionManager>> NewTransactionManager(const eth::Address& at) override {
    return Adapt<TransactionManagerAdapter, TransactionManager>(transactionmanager::NewTransactionManager(at, backend_));
  }
  rt::Result<std::shared_ptr<TribunalAppealCaller>> NewTribunalAppeal(const eth::Address& at) override {
    return Adapt<TribunalAppealAdapter, TribunalAppealCaller>(tribunalappeal::NewTribunalAppealCaller(at, backend_));
  }
  rt::Result<std::shared_ptr<Queues>> NewQueues(const eth::Address& at) override {
    return Adapt<QueuesAdapter, Queues>(queues::NewQueuesCaller(at, backend_));
  }
  rt::Result<std::shared_ptr<ValidatorWallet>> NewValidatorWallet(const eth::Address& at) override {
    return Adapt<ValidatorWalletAdapter, ValidatorWallet>(validatorwallet::NewValidatorWallet(at, backend_));
  }

 private:
  // Passed to the generated constructors without being moved from, so the factory can go on making
  // bindings after the first one.
  std::shared_ptr<bind::ChainBackend> backend_;
};

}  // namespace

// Makes no binding yet, which is why it returns a plain pointer and not a Result. Failures to
// build a binding show up later, in the New methods.
std::shared_ptr<BindingFactory> NewBindingFactory(std::shared_ptr<bind::ChainBackend> backend) {
  return std::make_shared<GeneratedFactory>(std::move(backend));
}

}  // namespace tw::contracts
