#pragma once

// Fakes for the contract client's unit tests: a chain client and bindings whose every answer
// the test scripts (an unscripted call fails with "not scripted"), counting their calls.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/platform/eth/crypto.hpp"
#include "internal/platform/eth/keccak.hpp"
#include "internal/platform/eth/transaction.hpp"

namespace tw::contracts::fakes {

// One shared sentinel for the unscripted methods, so a test can tell a call it forgot to script
// from an error it injected itself.
inline const rt::Sentinel ErrNotScripted{"not scripted"};

// An address or a hash with every byte b.
inline eth::Address Addr(uint8_t b) {
  eth::Address a;
  a.bytes.fill(b);
  return a;
}
// The four-byte selector of a function signature, e.g. "dummyCounter()".
inline eth::Bytes Selector(std::string_view sig) {
  // An ABI selector is the first four bytes of the Keccak-256 hash of the canonical signature
  // text, so sig must have no spaces, parameter names or return type; any other spelling gives a
  // different selector.
  const auto h = eth::Keccak256(sig);
  return eth::Bytes(h.begin(), h.begin() + 4);
}
// Fills the whole word: Topic(1) is 32 bytes of 0x01, not the number 1, which would set the last
// byte alone.
inline eth::Hash Topic(uint8_t b) {
  eth::Hash h;
  h.bytes.fill(b);
  return h;
}

// Waits in real time until pred holds; false after 60 s. A watch's group logs a symbolized
// stack when it is cancelled, which under the thread sanitizer on a loaded machine has taken
// more than 10 s: the bound is generous.
template <class P>
bool WaitFor(P pred) {
  // The steady clock keeps the bound right if the system time is changed while the test waits.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    // The time is checked only after pred has failed, so pred runs at least once and a condition
    // that holds is reported as true even past the deadline.
    if (std::chrono::steady_clock::now() > until) return false;
    // Gives the threads under test time to run. The predicate itself runs on the caller's thread,
    // so what it reads must be atomic or locked.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sets just the three fields given here. The block number is not filled in, so a test that needs
// the header matched to a block must set it.
inline ethrpc::Header Hdr(uint64_t gasLimit, uint64_t baseFee, uint64_t time = 0) {
  ethrpc::Header h;
  h.gasLimit = gasLimit;
  h.baseFee = eth::U256(baseFee);
  h.time = time;
  return h;
}
// A log with no topics and no address. FilterMultipleEvents still checks its block order but then
// skips it, so a test that wants it parsed must fill in both.
inline ethrpc::Log LogAt(uint64_t block) {
  ethrpc::Log l;
  l.blockNumber = block;
  return l;
}

// A scripted operation: the function the test set, or "not scripted"; calls are counted.
template <class R, class... A>
struct Op {
  // Takes its arguments by value, so a script may keep or change them without touching the
  // caller's. Replacing fn while another thread is calling it would be a data race.
  std::function<R(A...)> fn;
  // Mutable because the bindings' methods are const, and atomic because the sync producer reads
  // from several threads at once. The atomic also makes an Op, and any fake holding one,
  // impossible to copy.
  mutable std::atomic<int> calls{0};
  R operator()(A... a) const {
    // Counted before the script is looked up, so unscripted calls count too.
    ++calls;
    // R must be constructible from an rt::Error, as the rt::Result types used below are; an Op
    // with a plain return type would not compile.
    if (!fn) return R(rt::Error(ErrNotScripted));
    return fn(a...);
  }
};

// The chain client seen by the code under test. Five reads can be scripted; the other methods fail
// with ErrNotScripted, so an unexpected request to the node shows up as an error rather than a
// plausible default.
class FakeChain final : public zksync::ZkSynClient {
 public:
  Op<rt::Result<uint64_t>> blockNumber;
  // Gets the whole query, so a script can answer by block range, address or topics, and can fail
  // chosen ranges.
  Op<rt::Result<std::vector<ethrpc::Log>>, ethrpc::FilterQuery> filterLogs;
  // Gets the context but not the block asked for, so a script can watch for cancellation while one
  // answer serves both the latest header and a numbered one.
  Op<rt::Result<ethrpc::Header>, rt::Context> header;
  Op<rt::Result<zksync::BigInt>> tip;
  Op<rt::Result<uint64_t>, ethrpc::CallMsg> estimate;

  // Contract reads are scripted on the binding fakes further down; a raw call that reaches the
  // chain client is an error.
  rt::Result<zksync::Bytes> CallContract(const rt::Context&, const ethrpc::CallMsg&, const ethrpc::BlockNumber&) override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<zksync::Bytes> CodeAt(const rt::Context&, const zksync::Address&, const ethrpc::BlockNumber&) override {
    return rt::Error(ErrNotScripted);
  }
  // Drops the block number, so a script that needs different headers has to tell the calls apart
  // by their order.
  rt::Result<ethrpc::Header> HeaderByNumber(const rt::Context& ctx, const ethrpc::BlockNumber&) override { return header(ctx); }
  rt::Result<zksync::BigInt> SuggestGasTipCap(const rt::Context&) override { return tip(); }
  rt::Result<uint64_t> EstimateGas(const rt::Context&, const ethrpc::CallMsg& msg) override { return estimate(msg); }
  rt::Result<zksync::Bytes> PendingCodeAt(const rt::Context&, const zksync::Address&) override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<uint64_t> PendingNonceAt(const rt::Context&, const zksync::Address&) override { return rt::Error(ErrNotScripted); }
  rt::Error SendTransaction(const rt::Context&, const zksync::Bytes&) override { return ErrNotScripted; }
  rt::Result<std::vector<ethrpc::Log>> FilterLogs(const rt::Context&, const ethrpc::FilterQuery& q) override {
    return filterLogs(q);
  }
  rt::Result<zksync::LogSubscription> SubscribeFilterLogs(const rt::Context&, const ethrpc::FilterQuery&,
                                                          rt::Chan<ethrpc::Log>) override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<zksync::BigInt> BalanceAt(const rt::Context&, const zksync::Address&, const ethrpc::BlockNumber&) override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<ethrpc::Block> BlockByNumber(const rt::Context&, const ethrpc::BlockNumber&) override {
    return rt::Error(ErrNotScripted);
  }
  // The context is dropped here, so a script cannot see whether the caller had already been
  // cancelled.
  rt::Result<uint64_t> BlockNumber(const rt::Context&) override { return blockNumber(); }
  rt::Result<std::string> CallContext(const rt::Context&, std::string_view, const std::vector<std::string>&) override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<zksync::BigInt> ChainID(const rt::Context&) override { return rt::Error(ErrNotScripted); }
  rt::Error CheckConnection(const rt::Context&) override { return ErrNotScripted; }
  rt::Result<uint64_t> NonceAt(const rt::Context&, const zksync::Address&, const ethrpc::BlockNumber&) override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<std::shared_ptr<rollup::TypedSubscription>> SubscribeNewHead(const rt::Context&,
                                                                          rt::Chan<ethrpc::Header>) override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<zksync::BigInt> SuggestGasPrice(const rt::Context&) override { return rt::Error(ErrNotScripted); }
  rt::Result<ethrpc::EthClient::TxByHash> TransactionByHash(const rt::Context&, const zksync::Hash&) override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<ethrpc::Receipt> TransactionReceipt(const rt::Context&, const zksync::Hash&) override {
    return rt::Error(ErrNotScripted);
  }
};

using Data = ConsensusDataTransactionData;

// Transaction reads scripted by call options and id. The options carry the block a read is pinned
// to, so a script can give one transaction a different state at different blocks. The
// latest-transaction and count reads have no script.
class FakeConsensusData final : public ConsensusData {
 public:
  Op<rt::Result<Data>, CallOpts, eth::Hash> data;
  Op<rt::Result<consensusdata::GetTransactionAllDataOutput>, CallOpts, eth::Hash> allData;
  // The one script here that also gets the timestamp, for tests where the status depends on the
  // time passed in; the data and finalize reads drop it.
  Op<rt::Result<uint8_t>, CallOpts, eth::Hash, eth::U256> status;
  Op<rt::Result<std::vector<eth::Address>>, CallOpts, eth::Hash> lastRound;
  Op<rt::Result<std::tuple<bool, eth::U256, eth::U256>>, CallOpts, eth::Hash> canFinalize;

  rt::Result<Data> GetTransactionData(const CallOpts& o, const eth::Hash& id, const eth::U256&) const override {
    // The timestamp argument is dropped: the script sees the options and the id alone.
    return data(o, id);
  }
  rt::Result<consensusdata::GetTransactionAllDataOutput> GetTransactionAllData(const CallOpts& o,
                                                                               const eth::Hash& id) const override {
    return allData(o, id);
  }
  rt::Result<uint8_t> GetTransactionStatus(const CallOpts& o, const eth::Hash& id, const eth::U256& ts) const override {
    return status(o, id, ts);
  }
  rt::Result<std::vector<eth::Address>> GetValidatorsForLastRound(const CallOpts& o, const eth::Hash& id) const override {
    return lastRound(o, id);
  }
  rt::Result<std::tuple<bool, eth::U256, eth::U256>> CanFinalize(const CallOpts& o, const eth::Hash& id,
                                                                 const eth::U256&) const override {
    return canFinalize(o, id);
  }
  rt::Result<Data> GetLatestAcceptedTransaction(const CallOpts&, const eth::Address&) const override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<Data> GetLatestFinalizedTransaction(const CallOpts&, const eth::Address&) const override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<eth::U256> GetLatestAcceptedTxCount(const CallOpts&, const eth::Address&) const override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<eth::U256> GetLatestFinalizedTxCount(const CallOpts&, const eth::Address&) const override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<std::vector<Data>> GetLatestAcceptedTransactions(const CallOpts&, const eth::Address&, const eth::U256&,
                                                              const eth::U256&) const override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<std::vector<Data>> GetLatestFinalizedTransactions(const CallOpts&, const eth::Address&, const eth::U256&,
                                                               const eth::U256&) const override {
    return rt::Error(ErrNotScripted);
  }
};

// The arguments of one GetNextValidators call that a script can inspect, gathered in one value
// because Op passes its parameters by position and two of these share a type.
struct SelectionCall {
  // Copied from the call options; empty when the caller named no block.
  std::optional<uint64_t> block;
  eth::U256 slots, n;
  bool weighted = false;
  // A copy of the caller's list, so a script may store the record and compare it after the call
  // has returned.
  std::vector<eth::Address> consumed;
};

// Validator selection and timeouts. Selection gets a SelectionCall, timestamps get the call
// options, and timeouts get nothing, so a timeouts script cannot vary its answer by block. The
// counters, strike settings and transactions are not scripted.
class FakeIdleness final : public Idleness {
 public:
  Op<rt::Result<idleness::GetNextValidatorsOutput>, SelectionCall> next;
  Op<rt::Result<IIdlenessTimeouts>> timeouts;
  Op<rt::Result<IIdlenessTimestamps>, CallOpts> timestamps;

  rt::Result<std::vector<eth::Address>> GetConsumedValidators(const CallOpts&, const eth::Hash&) const override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<idleness::GetNextValidatorsOutput> GetNextValidators(const CallOpts& o, const eth::Hash&, const eth::U256& slots,
                                                                  const eth::U256& n, bool weighted, const eth::U256&,
                                                                  const std::vector<eth::Address>& consumed,
                                                                  const eth::U256&) const override {
    // Filled by position: slots and n are both eth::U256, so swapping them, or reordering the
    // struct's fields, would still compile and hand the script wrong values. The transaction id
    // and the two other integers are dropped.
    return next(SelectionCall{o.blockNumber, slots, n, weighted, consumed});
  }
  rt::Result<IIdlenessTimeouts> GetTimeouts(const CallOpts&) const override { return timeouts(); }
  rt::Result<IIdlenessTimestamps> GetTimestamps(const CallOpts& o, const eth::Hash&) const override { return timestamps(o); }
  rt::Result<eth::U256> HangingTransactionMultiple(const CallOpts&) const override { return rt::Error(ErrNotScripted); }
  rt::Result<eth::U256> IdlenessRecomputationCounter(const CallOpts&, const eth::Hash&) const override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<eth::U256> StrikesMax(const CallOpts&) const override { return rt::Error(ErrNotScripted); }
  rt::Result<SignedTx> SetTimeouts(const TransactOpts&, const IIdlenessTimeouts&) const override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<SignedTx> SetStrikesMax(const TransactOpts&, const eth::U256&) const override { return rt::Error(ErrNotScripted); }
  rt::Result<SignedTx> SetHangingTransactionMultiple(const TransactOpts&, const eth::U256&) const override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<SignedTx> ResetStrikesForValidators(const TransactOpts&, const std::vector<eth::Address>&) const override {
    return rt::Error(ErrNotScripted);
  }
};

// Staking reads used by the tests. Only the active set sees the call options, so it alone can be
// scripted per block; the durations, epochs and ban record take no arguments. The staking
// transactions have no script.
class FakeStaking final : public Staking {
 public:
  Op<rt::Result<std::vector<eth::Address>>, CallOpts> active;
  // Gets no validator address: the same script answers for whichever validator is asked about, and
  // must count its own calls to give different answers.
  Op<rt::Result<itarnwellstaking::ITarnwellStakingBannedValidators>> banned;
  Op<rt::Result<eth::U256>> minDuration;
  // Two independent scripts, so a test can put any gap between the current epoch and the finalized
  // one; nothing here keeps finalized at or below epoch.
  Op<rt::Result<eth::U256>> epoch, finalized;

  rt::Result<std::vector<eth::Address>> ActiveValidators(const CallOpts& o) const override { return active(o); }
  rt::Result<bool> CanAdvance(const CallOpts&) const override { return rt::Error(ErrNotScripted); }
  rt::Result<eth::U256> Epoch(const CallOpts&) const override { return epoch(); }
  rt::Result<itarnwellstaking::EpochEvenOutput> EpochEven(const CallOpts&) const override { return rt::Error(ErrNotScripted); }
  rt::Result<eth::U256> EpochExtraMinDuration(const CallOpts&) const override { return rt::Error(ErrNotScripted); }
  rt::Result<eth::U256> EpochMinDuration(const CallOpts&) const override { return minDuration(); }
  rt::Result<itarnwellstaking::EpochOddOutput> EpochOdd(const CallOpts&) const override { return rt::Error(ErrNotScripted); }
  rt::Result<eth::U256> EpochZeroMinDuration(const CallOpts&) const override { return rt::Error(ErrNotScripted); }
  rt::Result<eth::U256> Finalized(const CallOpts&) const override { return finalized(); }
  rt::Result<bool> IsValidatorBanned(const CallOpts&, const eth::Address&) const override { return rt::Error(ErrNotScripted); }
  rt::Result<itarnwellstaking::ITarnwellStakingBannedValidators> ValidatorBanned(const CallOpts&,
                                                                                 const eth::Address&) const override {
    return banned();
  }
  rt::Result<itarnwellstaking::ITarnwellStakingValidatorView> ValidatorViewPrimed(const CallOpts&,
                                                                                 const eth::Address&) const override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<SignedTx> EpochAdvance(const TransactOpts&) const override { return rt::Error(ErrNotScripted); }
  rt::Result<SignedTx> ValidatorPrime(const TransactOpts&, const eth::Address&) const override { return rt::Error(ErrNotScripted); }
  rt::Result<SignedTx> RemoveValidatorBan(const TransactOpts&, const eth::Address&) const override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<SignedTx> RemoveAllValidatorBans(const TransactOpts&) const override { return rt::Error(ErrNotScripted); }
  rt::Result<SignedTx> SetEpochMinDuration(const TransactOpts&, const eth::U256&) const override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<SignedTx> SetEpochZeroMinDuration(const TransactOpts&, const eth::U256&) const override {
    return rt::Error(ErrNotScripted);
  }
};

// Queue heads scripted by call options alone. The recipient is dropped, and so is the transaction
// id in the head check, so a script cannot tell two recipients or two transactions apart.
class FakeQueues final : public Queues {
 public:
  Op<rt::Result<eth::Hash>, CallOpts> finalizedHead;
  Op<rt::Result<eth::Hash>, CallOpts> pendingHead;
  Op<rt::Result<bool>, CallOpts> atFinalizedHead;
  rt::Result<eth::Hash> GetFinalizedHeadTxId(const CallOpts& o, const eth::Address&) const override { return finalizedHead(o); }
  rt::Result<eth::Hash> GetPendingHeadTxId(const CallOpts& o, const eth::Address&) const override { return pendingHead(o); }
  rt::Result<bool> IsAtFinalizedQueueHead(const CallOpts& o, const eth::Address&, const eth::Hash&) const override {
    return atFinalizedHead(o);
  }
};

// A lookup from contract name to address that also records what was asked. Unlike the Op fakes it
// never fails: a key absent from the book gives the zero address with no error, which is how a
// test presents an unregistered contract.
class FakeAddressManager final : public AddressManager {
 public:
  std::map<std::string, eth::Address> book;
  // Keys in the order asked, repeats included, so the size is also the call count. It has no lock,
  // so lookups must come from one thread at a time.
  mutable std::vector<std::string> asked;
  rt::Result<eth::Address> GetAddress(const CallOpts&, const std::string& key) const override {
    asked.push_back(key);
    // Uses find rather than operator[], which would not compile in a const method and would
    // otherwise add missing keys to the book.
    auto it = book.find(key);
    return it == book.end() ? eth::Address{} : it->second;
  }
};

// The wallet's recorded operator; the steps go to `steps` when set (e.g. the generated binding).
class FakeWallet final : public ValidatorWallet {
 public:
  eth::Address op;
  // Shared with the test. It can be set after the factory has handed out the wallet, because it is
  // looked at anew on each step.
  std::shared_ptr<ValidatorWallet> steps;
  // Answers from op even when steps is set, so the operator check can be controlled while the
  // transactions are built by a real binding.
  rt::Result<eth::Address> Operator(const CallOpts&) const override { return op; }
  rt::Result<SignedTx> ActivateTransaction(const TransactOpts& o, const eth::Hash& id, const eth::Bytes& p) const override {
    // The same guard opens the five step methods: with no target the step fails as unscripted,
    // otherwise the arguments go on unchanged and the target's result is returned as it is.
    if (!steps) return rt::Error(ErrNotScripted);
    return steps->ActivateTransaction(o, id, p);
  }
  rt::Result<SignedTx> ProposeReceipt(const TransactOpts& o, const eth::Hash& id, const eth::Hash& h, const eth::U256& b,
                                      const eth::Bytes& out, const eth::Bytes& p) const override {
    if (!steps) return rt::Error(ErrNotScripted);
    return steps->ProposeReceipt(o, id, h, b, out, p);
  }
  rt::Result<SignedTx> LeaderRevealVote(const TransactOpts& o, const LeaderRevealVoteParams& p) const override {
    if (!steps) return rt::Error(ErrNotScripted);
    return steps->LeaderRevealVote(o, p);
  }
  rt::Result<SignedTx> CommitVote(const TransactOpts& o, const eth::Hash& id, const eth::Hash& h,
                                  const eth::U256& i) const override {
    if (!steps) return rt::Error(ErrNotScripted);
    return steps->CommitVote(o, id, h, i);
  }
  rt::Result<SignedTx> RevealVote(const TransactOpts& o, const eth::Hash& id, const eth::Hash& h, uint8_t t,
                                  const eth::Hash& f, const eth::U256& n, const eth::U256& i) const override {
    if (!steps) return rt::Error(ErrNotScripted);
    // Three of these arguments are hashes and two are integers, so a swapped pair would compile
    // and silently encode a different vote; keep the order of the signature.
    return steps->RevealVote(o, id, h, t, f, n, i);
  }
};

// The consensus-main view; the watches deliver what the test puts into their sinks.
class FakeConsensusMain final : public ConsensusMain {
 public:
  // The consensus-main transactions cannot be scripted here. A test that needs one sets the
  // factory's mainView to another implementation.
  rt::Result<SignedTx> LeaderIdleness(const TransactOpts&, const eth::Hash&) const override { return rt::Error(ErrNotScripted); }
  rt::Result<SignedTx> FinalizeTransaction(const TransactOpts&, const eth::Hash&) const override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<SignedTx> SubmitAppeal(const TransactOpts&, const eth::Hash&) const override { return rt::Error(ErrNotScripted); }
  rt::Result<SignedTx> AddTransaction(const TransactOpts&, const eth::Address&, const eth::Address&, const eth::U256&,
                                      const eth::U256&, const eth::Bytes&, const eth::U256&) const override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<SignedTx> ProcessIdleness(const TransactOpts&, const eth::Hash&) const override {
    return rt::Error(ErrNotScripted);
  }
  Op<rt::Result<std::vector<consensusmain::ConsensusMainTransactionAccepted>>, bind::FilterOpts> accepted;
  // Past TransactionAccepted logs come through the generated filterer when the test sets one
  // (over a scripted chain), so the records are decoded as on a real chain.
  std::shared_ptr<const consensusmain::ConsensusMainFilterer> acceptedFilterer;
  rt::Result<std::unique_ptr<consensusmain::ConsensusMainTransactionAcceptedIterator>> FilterTransactionAccepted(
      const bind::FilterOpts& opts, const std::vector<eth::Hash>& ids) const override {
    // Bypasses Op, so these calls are not counted here; a test can count the log queries on the
    // scripted chain beneath the filterer instead.
    if (acceptedFilterer) return acceptedFilterer->FilterTransactionAccepted(opts, ids);
    return rt::Error(ErrNotScripted);
  }
  // The script is handed the sink. Copies of a channel share one queue, so the test can keep the
  // sink and later send events through it as if the subscription had delivered them.
  Op<rt::Result<std::shared_ptr<bind::Subscription>>, rt::Chan<consensusmain::ConsensusMainAppealStarted>> watchAppeal;
  Op<rt::Result<std::shared_ptr<bind::Subscription>>, rt::Chan<consensusmain::ConsensusMainTransactionFinalized>>
      watchFinalized;
  rt::Result<std::shared_ptr<bind::Subscription>> WatchAppealStarted(
      const bind::WatchOpts&, rt::Chan<consensusmain::ConsensusMainAppealStarted> sink) const override {
    // The watch options are dropped, so a script cannot see the start block a watch was asked for.
    return watchAppeal(std::move(sink));
  }
  rt::Result<std::shared_ptr<bind::Subscription>> WatchTransactionFinalized(
      const bind::WatchOpts&, rt::Chan<consensusmain::ConsensusMainTransactionFinalized> sink) const override {
    return watchFinalized(std::move(sink));
  }
};

// A tribunal binding that fails its one read, for tests that need the client to be built but never
// ask about tribunals. It has no state, so the factory makes a new one per request.
class NoTribunal final : public TribunalAppealCaller {
 public:
  rt::Result<bool> HasPendingTribunals(const CallOpts&, const eth::U256&) const override { return rt::Error(ErrNotScripted); }
};
// Fails both reads of unfinished transactions, on the same terms as NoTribunal.
class NoTransactionManager final : public TransactionManager {
 public:
  rt::Result<eth::U256> GetNumOfUnfinishedTransactions(const CallOpts&, const eth::U256&) const override {
    return rt::Error(ErrNotScripted);
  }
  rt::Result<std::vector<eth::Hash>> GetUnfinishedTransactions(const CallOpts&, const eth::U256&) const override {
    return rt::Error(ErrNotScripted);
  }
};
class FakeConsensusManager final : public ConsensusManager {
 public:
  // Gets the call options but not the recipient, so the seed can differ by block but not by
  // contract.
  Op<rt::Result<eth::Hash>, CallOpts> seed;
  rt::Result<eth::Hash> RecipientRandomSeed(const CallOpts& o, const eth::Address&) const override { return seed(o); }
};

class FakeNudger final : public IdlenessNudger {
 public:
  // Gets a copy of the options, so a script can check the sender, gas or nonce of the nudge, but
  // changes it makes do not reach the caller.
  Op<rt::Result<SignedTx>, TransactOpts> send;
  rt::Result<SignedTx> SetDummyCounter(const TransactOpts& o) const override { return send(o); }
};

// Creates its fakes up front and returns the same object on each request, ignoring the address it
// is given. The client and the test therefore share state: a script assigned through the factory
// takes effect on bindings already handed out. The tribunal and transaction-manager bindings are
// the exception, being made new each time.
class FakeFactory final : public BindingFactory {
 public:
  std::shared_ptr<FakeAddressManager> manager = std::make_shared<FakeAddressManager>();
  std::shared_ptr<FakeConsensusData> data = std::make_shared<FakeConsensusData>();
  std::shared_ptr<FakeIdleness> idle = std::make_shared<FakeIdleness>();
  std::shared_ptr<FakeStaking> staking = std::make_shared<FakeStaking>();
  std::shared_ptr<FakeQueues> queues = std::make_shared<FakeQueues>();
  std::shared_ptr<FakeWallet> wallet = std::make_shared<FakeWallet>();
  std::shared_ptr<FakeConsensusMain> main = std::make_shared<FakeConsensusMain>();
  std::shared_ptr<ConsensusMain> mainView;  // replaces `main` when set
  std::shared_ptr<FakeNudger> nudger = std::make_shared<FakeNudger>();
  std::shared_ptr<FakeConsensusManager> consensusManager = std::make_shared<FakeConsensusManager>();

  rt::Result<std::shared_ptr<AddressManager>> NewAddressManager(const eth::Address&) override { return manager; }
  rt::Result<std::shared_ptr<ConsensusMain>> NewConsensusMain(const eth::Address&) override {
    // Decided at the moment of the request: setting mainView later does not change a binding the
    // client already holds.
    if (mainView) return mainView;
    return std::shared_ptr<ConsensusMain>(main);
  }
  rt::Result<std::shared_ptr<ConsensusManager>> NewConsensusManager(const eth::Address&) override {
    return std::shared_ptr<ConsensusManager>(consensusManager);
  }
  rt::Result<std::shared_ptr<ConsensusData>> NewConsensusData(const eth::Address&) override { return data; }
  rt::Result<std::shared_ptr<Idleness>> NewIdleness(const eth::Address&) override { return idle; }
  rt::Result<std::shared_ptr<IdlenessNudger>> NewIdlenessNudger(const eth::Address&) override { return nudger; }
  rt::Result<std::shared_ptr<Staking>> NewStaking(const eth::Address&) override { return staking; }
  rt::Result<std::shared_ptr<TransactionManager>> NewTransactionManager(const eth::Address&) override {
    return std::make_shared<NoTransactionManager>();
  }
  rt::Result<std::shared_ptr<TribunalAppealCaller>> NewTribunalAppeal(const eth::Address&) override {
    return std::make_shared<NoTribunal>();
  }
  rt::Result<std::shared_ptr<Queues>> NewQueues(const eth::Address&) override { return queues; }
  rt::Result<std::shared_ptr<ValidatorWallet>> NewValidatorWallet(const eth::Address&) override { return wallet; }
};

// The address the fake address manager gives key number i (1 to 8).
inline eth::Address KeyAddress(int i) {
  eth::Address a;
  // Only the last byte is set, so KeyAddress(3) ends in 03 after nineteen zero bytes. Numbering
  // starts at 1 because 0 would give the zero address, which the fake manager returns for a
  // missing key.
  a.bytes[19] = static_cast<uint8_t>(i);
  return a;
}
// Eight names, matching the range of KeyAddress. The fake's lookup compares whole strings, so a
// name spelt differently from the one the client asks for would come back as the zero address.
inline const std::vector<std::string> kKeys = {"ConsensusMain", "ConsensusData", "ConsensusManager", "ITarnwellStaking",
                                               "Idleness", "TransactionManager", "TribunalAppeal", "Queues"};

// ---- the transaction path --------------------------------------------------------------

// Revert data naming a table error that takes no arguments (its selector alone), as the chain
// node answers a submission or a replay.
inline std::string SelectorOf(std::string_view name) {
  // The table is keyed by selector in hex without the 0x prefix, so finding one by name means
  // scanning it.
  for (const auto& [selector, info] : KnownConsensusContractErrors()) {
    if (info.Name == name) return "0x" + selector;
  }
  // An unknown name gives empty revert data rather than a failure, so a misspelt name in a test
  // exercises the path for reverts without data.
  return "0x";
}
// Carries both the message and the data: the text alone does not say which contract error was
// raised, the selector does.
inline rt::Error RevertNamed(std::string_view name) {
  return transact::NewRevertDataError("execution reverted", SelectorOf(name));
}

// Signs by handing the transaction back unsigned: tests read what would be signed.
class PassSigner final : public types::Signer {
 public:
  // Chosen by the test, with no key behind it. Left alone it is the default address.
  eth::Address from;
  eth::Address Address() const override { return from; }
  rt::Result<eth::TransactOpts> Authorization(const rt::Context& ctx) const override {
    // Counts requests for options, not signatures: the signer function below can run several times
    // for one authorization.
    ++authorizations;
    eth::TransactOpts o;
    o.from = from;
    o.context = ctx;
    // Captures nothing, so the options stay usable after this signer is gone.
    o.signer = [](const eth::Address&, const eth::Transaction& tx) -> rt::Result<eth::Transaction> { return tx; };
    return o;
  }
  mutable std::atomic<int> authorizations{0};
};

// A transaction manager answering each submission from a script (in order; past its end every
// submission succeeds and is confirmed). When callMethod is set the submit method runs, so the
// pre-check and the binding run as in the real manager.
class ScriptedManager final : public TransactManager {
 public:
  // What happens to one submission. The submit error applies in Submit, the other fields in
  // WaitConfirmation. A default Answer changes nothing, so it can fill a place in the script for a
  // submission that should succeed.
  struct Answer {
    rt::Error submit;                          // the submission fails with this
    std::optional<transact::Receipt> receipt;  // what the confirmation reports
    rt::Error wait;                            // the confirmation fails with this
    bool holdUntilDone = false;                // the confirmation waits for the context's end

    static Answer SubmitFails(rt::Error err) {
      Answer a;
      a.submit = std::move(err);
      return a;
    }
    // Both parts may be set, for a confirmation that reports a receipt along with an error. With
    // no receipt and no error it equals a default Answer, and the submission is confirmed as
    // successful.
    static Answer Confirms(std::optional<transact::Receipt> receipt, rt::Error err) {
      Answer a;
      a.receipt = std::move(receipt);
      a.wait = std::move(err);
      return a;
    }
    // Leaves the receipt empty, so the caller gets only the context's error once the context ends.
    // The context must end at some point, or the wait does not return.
    static Answer Holds() {
      Answer a;
      a.holdUntilDone = true;
      return a;
    }
  };
  // Indexed by submission number, counted from 0 since the last Reset: script[1] governs the
  // second submission.
  std::vector<Answer> script;
  bool callMethod = false;
  // Has an effect only with callMethod set, since otherwise there is no method to run again.
  int replacements = 0;                      // fee replacements: the submit method runs again
  std::function<void()> beforeReplacement;   // runs before each replacement
  std::function<void()> afterConfirmation;   // runs as each confirmation is answered
  // Restarts the numbering, so the next submission takes script[0] again. The script, the hooks
  // and the refresh count are kept. Do not call it while a submission is running, because Submit
  // later writes to its record by index.
  void Reset() {
    std::lock_guard lock(mu_);
    submissions_.clear();
  }

  // One record per Submit call, including calls that fail. The gas limit is the one on entry,
  // before the submit method can change the options.
  struct Submission {
    uint64_t gasLimit = 0;
    std::optional<eth::Transaction> signed_;  // what the submit method signed
    // Kept so that a test can check later whether the submission's context was cancelled or which
    // values it carried.
    rt::Context ctx;
  };
  // Returns a copy made under the lock, so a test can walk it while other threads go on
  // submitting.
  std::vector<Submission> Submissions() const {
    std::lock_guard lock(mu_);
    return submissions_;
  }
  int Count() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(submissions_.size());
  }
  std::atomic<int> refreshed{0};

  rt::Result<eth::Transaction> Submit(const rt::Context& ctx, eth::TransactOpts& opts,
                                      const transact::SubmitMethod& method) override {
    size_t n;
    {
      // Held just long enough to take a number and add the record, so parallel submissions get
      // distinct numbers. It must be released before the method and the hooks run: the mutex is
      // not recursive, and a hook calling Count() would deadlock.
      std::lock_guard lock(mu_);
      n = submissions_.size();
      submissions_.push_back({opts.gasLimit, std::nullopt, ctx});
    }
    eth::Transaction tx;
    tx.gas = opts.gasLimit;
    // The nonce carries the submission number to WaitConfirmation, which has nothing else to find
    // the matching answer by.
    tx.nonce = n;
    if (callMethod) {
      // The method must build its transaction with this nonce; with another one, WaitConfirmation
      // would use the wrong entry of the script.
      opts.nonce = n;
      auto sent = method(ctx, opts);
      // A failed pre-check or binding ends here. The submission still counts and has used up its
      // place in the script, but its signed_ stays empty.
      if (!sent) return sent.error();
      for (int i = 0; i < replacements; ++i) {
        if (beforeReplacement) beforeReplacement();
        // Only the failure of a replacement matters; its transaction is dropped, and the first one
        // is recorded and returned. With replacements at 2 the method runs three times in all.
        auto again = method(ctx, opts);
        if (!again) return again.error();
      }
      tx = *sent;
      std::lock_guard lock(mu_);
      submissions_[n].signed_ = tx;
    }
    // Checked after the method has run, so a scripted failure looks like the node refusing a
    // transaction that was already signed, and the signed one remains readable in the record.
    if (n < script.size() && script[n].submit) return script[n].submit;
    return tx;
  }
  std::pair<std::optional<transact::Receipt>, rt::Error> WaitConfirmation(const rt::Context& ctx,
                                                                           const eth::Transaction& tx) override {
    const size_t n = tx.nonce;
    // Runs before the answer is worked out, and so before a held confirmation starts to wait; a
    // hook may cancel the context here to release it.
    if (afterConfirmation) afterConfirmation();
    if (n < script.size()) {
      const Answer& a = script[n];
      if (a.holdUntilDone) {
        ctx.WaitDone();
        return {a.receipt, ctx.Err()};
      }
      // An answer with neither part set falls through to the default success below.
      if (a.wait || a.receipt) return {a.receipt, a.wait};
    }
    transact::Receipt r;
    r.status = 1;
    // Gives each submission its own, rising block: the first is confirmed in block 10, the third
    // (n = 2) in block 12.
    r.blockNumber = 10 + n;
    return {r, {}};
  }
  void RefreshStatus(const rt::Context&) override { ++refreshed; }

 private:
  // Guards submissions_ alone. The script, the flags and the hooks are read without it.
  mutable std::mutex mu_;
  std::vector<Submission> submissions_;
};

// The deployer's key (anvil's first account) as the client's signer.
class DeployerSigner final : public types::Signer {
 public:
  DeployerSigner() : key_(*eth::PrivateKey::FromHex("ac034d73c4336f31b131912e0cae383cb29339e0898d84b14b75a5d3b34f9cc7")) {}
  // Derived from the key on each call, so the sender named in the options cannot differ from the
  // account that signs.
  eth::Address Address() const override { return eth::KeyToAddress(key_); }
  rt::Result<eth::TransactOpts> Authorization(const rt::Context& ctx) const override {
    eth::TransactOpts o;
    o.from = Address();
    o.context = ctx;
    // The key is copied into the function, so the options may outlive this object. The number is
    // the default chain id of anvil; it is part of what is signed, so a node running with another
    // id rejects the transaction.
    o.signer = [key = key_](const eth::Address&, const eth::Transaction& tx) { return eth::SignTransaction(tx, 31337, key); };
    return o;
  }

 private:
  eth::PrivateKey key_;
};

// Status defaults to 0, a reverted transaction, unlike the successful receipt ScriptedManager
// makes up. Together with a chosen gasUsed this lets a test compare the gas spent with the gas
// limit. The block number is not set.
inline transact::Receipt ReceiptUsing(uint64_t gasUsed, uint64_t status = 0) {
  transact::Receipt r;
  r.status = status;
  r.gasUsed = gasUsed;
  return r;
}

}  // namespace tw::contracts::fakes
