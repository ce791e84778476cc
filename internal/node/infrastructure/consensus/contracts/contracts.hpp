#pragma once

// Contracts: the node's one client of the consensus contracts. It discovers every contract
// through the address manager, holds the bindings behind narrow views (bindings.hpp), and
// offers the retrying reads, the phase gates, the idleness, staking and queue access and the
// rollup-timestamp nudge. Any task may call it at once; it has no task of its own.

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/node/config/config.hpp"
#include "internal/node/entities/health.hpp"
#include "internal/node/infrastructure/consensus/contracts/bindings.hpp"
#include "internal/node/infrastructure/consensus/contracts/caller.hpp"
#include "internal/node/infrastructure/consensus/contracts/errors.hpp"
#include "internal/node/infrastructure/consensus/contracts/filterer.hpp"
#include "internal/node/infrastructure/consensus/contracts/preloader.hpp"
#include "internal/node/infrastructure/consensus/contracts/sync_batch.hpp"
#include "internal/node/infrastructure/consensus/contracts/transaction_data.hpp"
#include "internal/node/infrastructure/consensus/contracts/waiters.hpp"
#include "internal/node/infrastructure/consensus/types/types.hpp"
#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/node/infrastructure/transact/client.hpp"
#include "internal/node/infrastructure/transact/tracked_tx.hpp"
#include "internal/node/infrastructure/zksync/interfaces.hpp"
#include "internal/platform/eth/transact_opts.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/clock.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/platform/threads/value_cell.hpp"
#include "internal/shared/helpers/rpc/rpc.hpp"

namespace tw::transact {
class Manager;
}

namespace tw::contracts {

using dbcommon::TxID;
using types::TxStatus;
using ConsensusDataTransactionData = consensusdata::ConsensusDataTransactionData;
using IIdlenessTimeouts = idleness::IIdlenessTimeouts;
using IIdlenessTimestamps = idleness::IIdlenessTimestamps;
using IMessagesSubmittedMessage = bindcommon::IMessagesSubmittedMessage;
using Duration = std::chrono::nanoseconds;

// A transaction id as the bindings take it.
inline eth::Hash ToHash(const TxID& id) {
  eth::Hash h;
  h.bytes = id.bytes;
  return h;
}

// The newest head the engine has seen: it writes the time (seconds) first, then the number.
struct Heads {
  threads::ValueR<uint64_t> blockNumber;       // HeadBlockNumber: pins view calls; 0 = none yet
  threads::ValueR<uint64_t> timestampSeconds;  // HeadTimestampSeconds: times the nudge; 0 = none
};
// The process's one pair.
const std::shared_ptr<Heads>& ProcessHeads();

// The transaction manager as the client uses it.
class TransactManager {
 public:
  virtual ~TransactManager() = default;
  virtual rt::Result<eth::Transaction> Submit(const rt::Context& ctx, eth::TransactOpts& opts,
                                              const transact::SubmitMethod& method) = 0;
  virtual std::pair<std::optional<transact::Receipt>, rt::Error> WaitConfirmation(const rt::Context& ctx,
                                                                                   const eth::Transaction& tx) = 0;
  virtual void RefreshStatus(const rt::Context& ctx) = 0;
};

// Fills a transaction's options (gas, fees) before it is signed.
using TransactOptsUpdater = std::function<rt::Error(const rt::Context&, eth::TransactOpts&)>;
// Signs and sends one transaction with the prepared options.
using TransactionFunc = std::function<rt::Result<eth::Transaction>(const rt::Context&, eth::TransactOpts&)>;

// The shared transaction path every state-changing operation goes through (authorise with the
// signer, update the options, submit with retries, wait for the receipt).
class TransactPath {
 public:
  virtual ~TransactPath() = default;
  virtual rt::Result<std::pair<eth::Transaction, transact::Receipt>> Transact(const rt::Context& ctx,
                                                                             const types::Signer& signer,
                                                                             const TransactOptsUpdater& updater,
                                                                             bool critical,
                                                                             const TransactionFunc& send) = 0;
};

// A contract method as the fee estimate sees it.
struct Method {
  std::string name;
  eth::Address address;
  std::shared_ptr<const eth::abi::Abi> abi;
  bool critical = false;
};

struct GasFee {
  eth::U256 gasTipCap;
  eth::U256 gasFeeCap;
  uint64_t gas = 0;
};

// The fallback gas: that of the call with the longest calldata estimated so far.
struct GreatestGas {
  int64_t len = 0;
  uint64_t gas = 0;
};

// Options of GetAllData carried in the context.
struct DataLoadOptions {
  bool SkipMessages = false;
};
rt::Context WithDataLoadOptions(const rt::Context& ctx, DataLoadOptions options);
DataLoadOptions GetDataLoadOptions(const rt::Context& ctx);

// The lowest block the head-pinned reads under ctx are answered at (HeadBlockOpts reads at the
// larger of it and HeadBlockNumber): a duty's reads never see the chain before the block of the
// event it handles, however far behind the engine's head still is. A read above what the chain
// endpoint has yet fails and is retried as any other. A nested floor keeps the higher one.
rt::Context WithReadFloor(const rt::Context& ctx, uint64_t block);
uint64_t ReadFloor(const rt::Context& ctx);

struct WaitTimeouts {
  Duration StepTime{};
  Duration MaxTime{};
};

struct ContractsSettings {
  std::shared_ptr<BindingFactory> factory;       // null: the generated bindings over the chain client
  std::shared_ptr<const rt::Clock> clock;        // null: the real clock
  std::shared_ptr<Heads> heads;                  // null: the process's heads
  std::shared_ptr<TransactPath> transactPath;    // null: the client's own path (transact.cpp)
};

// The event subscribers, waiters, watchers and call lookups are the EventFamily half (waiters.hpp).
class Contracts : public std::enable_shared_from_this<Contracts>, public EventFamily {
 public:
  struct Private;
  Contracts(Private p);
  ~Contracts();

  // Ends the client's own tasks (watches, preloads) and waits for them; the container calls it
  // at shutdown. Later watches stop at once and later preloads are skipped.
  void Close();

  // Construction and addresses.
  const std::shared_ptr<TransactManager>& GetTransactManager() const { return transactManager_; }
  eth::Address GetMainAddress() const { return mainAddress_; }
  eth::Address GetStakingAddress() const { return stakingAddress_; }
  eth::Address GetIdlenessAddress() const { return idlenessAddress_; }
  eth::Address GetQueuesAddress() const { return queuesAddress_; }
  eth::Address GetValidatorWalletAddress() const { return validatorWalletAddress_; }
  bool HasValidatorWallet() const { return validatorWallet_ != nullptr; }
  rt::Result<eth::U256> Genesis(const rt::Context& ctx);
  rt::Result<eth::Address> GetOperatorAddress(const rt::Context& ctx, const eth::Address& wallet);
  Heads& HeadValues() const { return *heads_; }

  // The shared transaction path of every state-changing operation: marks the priority (the
  // incoming deadline; class 1 when critical), limits the send to 60 s, takes the signer's
  // options, runs the updater once, then makes up to 5 attempts (TransactAttempts). Through
  // ContractsSettings::transactPath when one is set.
  rt::Result<std::pair<eth::Transaction, transact::Receipt>> Transact(const rt::Context& ctx, const types::Signer& signer,
                                                                     const TransactOptsUpdater& updater, bool critical,
                                                                     const TransactionFunc& send);

  // The transaction function over a binding's send: the manager's options become the binding's,
  // the binding's signer signs through the manager's and the signed transaction goes back to the
  // manager; a failed send goes through WrapRPCError with phrase (NewRPCError when !wrapRpc).
  TransactionFunc SendWith(std::function<rt::Result<SignedTx>(const TransactOpts&)> send, std::string phrase,
                           bool wrapRpc);

  // Gas, fee and call options.
  TransactOptsUpdater BindMethodOptsFee(Method method, std::vector<eth::abi::Value> args);
  rt::Error BindOptsFee(const rt::Context& ctx, eth::TransactOpts& opts, const Method& method,
                        const std::vector<eth::abi::Value>& args);
  rt::Result<GasFee> EstimateGasFee(const rt::Context& ctx, const eth::Address& from, const Method& method,
                                    const std::vector<eth::abi::Value>& args);
  CallOpts HeadBlockOpts(const rt::Context& ctx) const;
  GreatestGas GetGreatestGas() const { return greatestGas_.Get(); }

  // Transaction data reads.
  rt::Result<ConsensusDataTransactionData> GetData(const rt::Context& ctx, const TxID& txID,
                                                   const std::vector<TxStatus>& txStatuses);
  rt::Result<ConsensusDataTransactionData> GetDataAtBlock(const rt::Context& ctx, const TxID& txID, uint64_t blockNumber);
  rt::Result<TransactionData> GetAllData(const rt::Context& ctx, const TxID& txID, std::optional<uint64_t> blockNumber,
                                         const std::vector<TxStatus>& txStatuses);
  rt::Result<IIdlenessTimestamps> GetTimestamps(const rt::Context& ctx, const TxID& txID,
                                                std::optional<uint64_t> blockNumber);
  rt::Result<TxStatus> GetTransactionStatusWithTimestamp(const rt::Context& ctx, const TxID& txID,
                                                         const eth::U256& timestamp);
  rt::Result<std::vector<eth::Address>> GetValidatorsForLastRound(const rt::Context& ctx, const TxID& txID);
  rt::Result<ConsensusDataTransactionData> GetLatestAcceptedTransaction(const rt::Context& ctx, const eth::Address& recipient,
                                                                        std::optional<uint64_t> blockNumber);
  rt::Result<ConsensusDataTransactionData> GetLatestFinalizedTransaction(const rt::Context& ctx,
                                                                         const eth::Address& recipient,
                                                                         std::optional<uint64_t> blockNumber);
  rt::Result<eth::U256> GetLatestAcceptedTxCount(const rt::Context& ctx, const eth::Address& recipient,
                                                 std::optional<uint64_t> blockNumber);
  rt::Result<eth::U256> GetLatestFinalizedTxCount(const rt::Context& ctx, const eth::Address& recipient,
                                                  std::optional<uint64_t> blockNumber);
  rt::Result<std::vector<ConsensusDataTransactionData>> GetLatestAcceptedTransactions(
      const rt::Context& ctx, const eth::Address& recipient, const eth::U256& startIndex, const eth::U256& pageSize,
      std::optional<uint64_t> blockNumber);
  rt::Result<std::vector<ConsensusDataTransactionData>> GetLatestFinalizedTransactions(
      const rt::Context& ctx, const eth::Address& recipient, const eth::U256& startIndex, const eth::U256& pageSize,
      std::optional<uint64_t> blockNumber);

  // Status waits and phase gates.
  rt::Result<TxStatus> WaitUntilAnyStatus(const rt::Context& ctx, const TxID& txID, const std::vector<TxStatus>& txStatuses);
  rt::Result<bool> CanActivate(const rt::Context& ctx, const TxID& txID, const eth::Address& recipient);
  rt::Error WaitUntilCanActivate(const rt::Context& ctx, const types::Signer& signer, const TxID& txID,
                                 const eth::Address& recipient);
  rt::Error WaitUntilCanPropose(const rt::Context& ctx, const types::Signer& signer, const TxID& txID);
  rt::Error WaitUntilCanCommit(const rt::Context& ctx, const types::Signer& signer, const TxID& txID);
  rt::Error WaitUntilCanRevealLeader(const rt::Context& ctx, const types::Signer& signer, const TxID& txID);
  rt::Error WaitUntilCanReveal(const rt::Context& ctx, const types::Signer& signer, const TxID& txID);
  rt::Error WaitUntilCanAppealCommit(const rt::Context& ctx, const types::Signer& signer, const TxID& txID);
  rt::Error WaitUntilCanAppealReveal(const rt::Context& ctx, const types::Signer& signer, const TxID& txID);
  rt::Error WaitUntilCanFinalize(const rt::Context& ctx, const types::Signer& signer, const TxID& txID,
                                 const eth::Address& recipient);

  // Protocol steps: each returns once its transaction is confirmed. The wallet steps fail with
  // their sentinel joined with ErrNoValidatorWallet on a client built without a wallet.
  rt::Result<eth::Transaction> ActivateTransaction(const rt::Context& ctx, const types::Signer& signer, const TxID& txID,
                                                   const eth::Bytes& vrfProof);
  rt::Result<eth::Transaction> ProposeReceipt(const rt::Context& ctx, const types::Signer& signer, const TxID& txID,
                                              const eth::Hash& txExecutionHash, const eth::U256& block,
                                              const eth::Bytes& eqBlocksOutputs, const eth::Bytes& vrfProof);
  rt::Result<eth::Transaction> LeaderRevealVote(const rt::Context& ctx, const types::Signer& signer, const TxID& txID,
                                                const eth::U256& saltAsAValidator, const eth::Hash& txExecutionHash,
                                                const eth::Hash& messagesAndOtherFieldsHash,
                                                const eth::Hash& otherExecutionFieldsHash, uint8_t resultValue,
                                                const std::vector<IMessagesSubmittedMessage>& messages);
  rt::Result<eth::Transaction> CommitVote(const rt::Context& ctx, const types::Signer& signer, const TxID& txID,
                                          const eth::Hash& voteHash, int64_t validatorIndex);
  rt::Result<eth::Transaction> RevealVote(const rt::Context& ctx, const types::Signer& signer, const TxID& txID,
                                          const eth::Hash& voteHash, uint8_t voteType,
                                          const eth::Hash& messagesAndOtherFieldsHash, const eth::U256& nonce,
                                          int64_t validatorIndex);
  rt::Result<eth::Transaction> LeaderIdleness(const rt::Context& ctx, const types::Signer& signer, const TxID& txID);
  rt::Result<eth::Transaction> FinalizeTransaction(const rt::Context& ctx, const types::Signer& signer, const TxID& txID);
  rt::Result<eth::Transaction> SubmitAppeal(const rt::Context& ctx, const types::Signer& signer, const TxID& txID);
  rt::Result<std::pair<eth::Transaction, transact::Receipt>> AddTransaction(
      const rt::Context& ctx, const types::Signer& signer, const eth::Address& sender, const eth::Address& recipient,
      const eth::U256& numOfInitialValidators, const eth::U256& maxRotations, const eth::Bytes& txData,
      const eth::U256& validUntil);
  rt::Result<eth::Transaction> ProcessIdleness(const rt::Context& ctx, const types::Signer& signer, const TxID& txID);

  // Idleness settings and participant selection.
  rt::Result<IIdlenessTimeouts> GetIdleness(const rt::Context& ctx);
  void UpdateTimeouts(const IIdlenessTimeouts& timeouts);
  rt::Result<eth::Address> GetNextActivator(const rt::Context& ctx, const eth::Hash& seed, uint64_t slot,
                                            const eth::U256& txCreatedTimestamp, const eth::U256& epoch);
  rt::Result<eth::Address> GetNextLeader(const rt::Context& ctx, const eth::Hash& seed, uint64_t slot,
                                         const eth::U256& txCreatedTimestamp,
                                         const std::vector<eth::Address>& consumedValidators, const eth::U256& epoch);
  rt::Result<std::vector<eth::Address>> GetNextValidators(const rt::Context& ctx, const eth::Hash& seed, uint64_t slot,
                                                          const eth::U256& txCreatedTimestamp, int64_t numberOfValidators,
                                                          const std::vector<eth::Address>& consumedValidators,
                                                          const eth::U256& epoch);
  rt::Result<std::vector<eth::Address>> GetConsumedValidators(const rt::Context& ctx, const TxID& txID);
  rt::Result<eth::U256> IdlenessRecomputationCounter(const rt::Context& ctx, const TxID& txID);
  rt::Result<eth::U256> GetStrikesMax(const rt::Context& ctx);
  rt::Result<eth::U256> GetHangingTransactionMultiple(const rt::Context& ctx);
  rt::Result<eth::Transaction> SetTimeouts(const rt::Context& ctx, const types::Signer& signer, const IIdlenessTimeouts& t);
  rt::Result<eth::Transaction> SetStrikesMax(const rt::Context& ctx, const types::Signer& signer, const eth::U256& v);
  rt::Result<eth::Transaction> SetHangingTransactionMultiple(const rt::Context& ctx, const types::Signer& signer,
                                                             const eth::U256& v);
  rt::Result<eth::Transaction> ResetStrikesForValidators(const rt::Context& ctx, const types::Signer& signer,
                                                         const std::vector<eth::Address>& validators);
  static WaitTimeouts GetFinalizeWaitTimeout() { return {std::chrono::seconds(120), std::chrono::seconds(180)}; }
  static WaitTimeouts GetProcessIdlenessWaitTimeout() { return {std::chrono::seconds(5), std::chrono::hours(1)}; }
  static WaitTimeouts GetEpochAdvanceWaitTimeout() { return {std::chrono::seconds(60), std::chrono::seconds(120)}; }
  rt::Result<eth::Hash> RecipientRandomSeed(const rt::Context& ctx, const eth::Address& recipient);

  // Lagging-chain workaround.
  rt::Error Workaround(const rt::Context& ctx, eth::TransactOpts& opts);
  rt::Result<ConsensusDataTransactionData> GetDataWithWorkaround(const rt::Context& ctx, const types::Signer& signer,
                                                                 const TxID& txID, const std::vector<TxStatus>& statuses);
  rt::Result<TransactionData> GetAllDataWithWorkaround(const rt::Context& ctx, const types::Signer& signer,
                                                       const TxID& txID, std::optional<uint64_t> blockNumber,
                                                       const std::vector<TxStatus>& statuses);
  rt::Result<TxStatus> WaitUntilAnyStatusWithWorkaround(const rt::Context& ctx, const types::Signer&, const TxID& txID,
                                                        const std::vector<TxStatus>& statuses) {
    return WaitUntilAnyStatus(ctx, txID, statuses);
  }
  rt::Result<eth::Address> GetNextActivatorWithWorkaround(const rt::Context& ctx, const types::Signer&,
                                                          const eth::Hash& seed, uint64_t slot,
                                                          const eth::U256& created, const eth::U256& epoch) {
    return GetNextActivator(ctx, seed, slot, created, epoch);
  }
  rt::Result<eth::Address> GetNextLeaderWithWorkaround(const rt::Context& ctx, const types::Signer&, const eth::Hash& seed,
                                                       uint64_t slot, const eth::U256& created,
                                                       const std::vector<eth::Address>& consumed, const eth::U256& epoch) {
    return GetNextLeader(ctx, seed, slot, created, consumed, epoch);
  }
  rt::Result<std::vector<eth::Address>> GetNextValidatorsWithWorkaround(const rt::Context& ctx, const types::Signer&,
                                                                        const eth::Hash& seed, uint64_t slot,
                                                                        const eth::U256& created, int64_t n,
                                                                        const std::vector<eth::Address>& consumed,
                                                                        const eth::U256& epoch) {
    return GetNextValidators(ctx, seed, slot, created, n, consumed, epoch);
  }

  // Staking and epochs.
  rt::Result<bool> IsBanned(const rt::Context& ctx, const eth::Address& validator);
  rt::Result<entities::BanDetails> GetBanDetails(const rt::Context& ctx, const eth::Address& validator);
  rt::Result<eth::U256> GetCurrentEpoch(const rt::Context& ctx);
  rt::Result<eth::U256> GetCurrentFinalizedEpoch(const rt::Context& ctx);
  rt::Result<itarnwellstaking::ITarnwellStakingValidatorView> GetValidatorViewPrimed(const rt::Context& ctx,
                                                                                    const eth::Address& validator);
  rt::Result<bool> CanAdvance(const rt::Context& ctx);
  rt::Result<Duration> GetEpochDuration(const rt::Context& ctx);
  rt::Result<Duration> GetEpochZeroMinDuration(const rt::Context& ctx);
  rt::Result<Duration> GetEpochExtraDuration(const rt::Context& ctx);
  rt::Result<bool> ValidatorNeedsPriming(const rt::Context& ctx, const eth::Address& validator, const eth::U256& epoch);
  // On failure the current time comes with the error.
  std::pair<rt::WallTime, rt::Error> GetEpochStartTime(const rt::Context& ctx, const eth::U256& epoch);
  void UpdateEpochDuration(const eth::U256& seconds);
  rt::Result<std::vector<eth::Address>> GetActiveValidators(const rt::Context& ctx);
  void ResetActiveValidators();
  rt::Result<eth::Transaction> ValidatorPrime(const rt::Context& ctx, const types::Signer& signer,
                                              const eth::Address& validator);
  rt::Result<eth::Transaction> EpochAdvance(const rt::Context& ctx, const types::Signer& signer);
  rt::Result<eth::Transaction> RemoveBannedNode(const rt::Context& ctx, const types::Signer& signer, const eth::Address& node);
  rt::Result<eth::Transaction> RemoveAllValidatorBanned(const rt::Context& ctx, const types::Signer& signer);
  rt::Result<eth::Transaction> SetEpochMinDuration(const rt::Context& ctx, const types::Signer& signer, Duration d);
  rt::Result<eth::Transaction> SetEpochZeroMinDuration(const rt::Context& ctx, const types::Signer& signer, Duration d);

  // Queue, unfinished-transaction and tribunal reads.
  rt::Result<bool> IsAtPendingQueueHead(const rt::Context& ctx, const eth::Address& recipient, const TxID& txID);
  rt::Result<bool> IsAtFinalizedQueueHead(const rt::Context& ctx, const eth::Address& recipient, const TxID& txID);
  rt::Result<TxID> GetFinalizedHeadTxId(const rt::Context& ctx, const eth::Address& recipient);
  rt::Result<eth::U256> GetNumOfUnfinishedTransactions(const rt::Context& ctx, const eth::U256& epoch);
  rt::Result<std::vector<TxID>> GetUnfinishedTransactions(const rt::Context& ctx, const eth::U256& epoch);
  rt::Result<bool> GetHasPendingTribunals(const rt::Context& ctx, const eth::U256& epoch);

  // Event parsing: one raw log into its record through the emitting contract's binding; a log of
  // another event (or without topics) is refused with the binding's error. The emitting address
  // is not compared.
  rt::Result<consensusmain::ConsensusMainNewTransaction> ParseNewTransaction(const bind::RawLog& log) const;
  rt::Result<consensusmain::ConsensusMainCreatedTransaction> ParseCreatedTransaction(const bind::RawLog& log) const;
  rt::Result<consensusmain::ConsensusMainInternalMessageProcessed> ParseInternalMessageProcessed(const bind::RawLog& log) const;
  rt::Result<consensusmain::ConsensusMainTransactionActivated> ParseTransactionActivated(const bind::RawLog& log) const;
  rt::Result<consensusmain::ConsensusMainTransactionReceiptProposed> ParseTransactionReceiptProposed(const bind::RawLog& log) const;
  rt::Result<consensusmain::ConsensusMainVoteCommitted> ParseVoteCommitted(const bind::RawLog& log) const;
  rt::Result<consensusmain::ConsensusMainVoteRevealed> ParseVoteRevealed(const bind::RawLog& log) const;
  rt::Result<consensusmain::ConsensusMainTransactionAccepted> ParseTransactionAccepted(const bind::RawLog& log) const;
  rt::Result<consensusmain::ConsensusMainTransactionFinalized> ParseTransactionFinalized(const bind::RawLog& log) const;
  rt::Result<consensusmain::ConsensusMainTransactionUndetermined> ParseTransactionUndetermined(const bind::RawLog& log) const;
  rt::Result<consensusmain::ConsensusMainTransactionLeaderRotated> ParseTransactionLeaderRotated(const bind::RawLog& log) const;
  rt::Result<consensusmain::ConsensusMainTransactionLeaderTimeout> ParseTransactionLeaderTimeout(const bind::RawLog& log) const;
  rt::Result<consensusmain::ConsensusMainAppealStarted> ParseAppealStarted(const bind::RawLog& log) const;
  rt::Result<consensusmain::ConsensusMainTransactionLeaderRevealed> ParseTransactionLeaderRevealed(const bind::RawLog& log) const;
  rt::Result<consensusmain::ConsensusMainLeaderIdlenessProcessed> ParseLeaderIdlenessProcessed(const bind::RawLog& log) const;
  rt::Result<consensusmain::ConsensusMainProcessIdlenessAccepted> ParseProcessIdlenessAccepted(const bind::RawLog& log) const;
  rt::Result<idleness::IdlenessTransactionLeaderChanged> ParseTransactionLeaderChanged(const bind::RawLog& log) const;
  rt::Result<idleness::IdlenessTimeoutsSet> ParseTimeoutsSet(const bind::RawLog& log) const;
  rt::Result<itarnwellstaking::ITarnwellStakingSetEpochMinDuration> ParseSetEpochMinDuration(const bind::RawLog& log) const;
  // These two wrap the binding's error: "parse epoch advance", "parse epoch finalize".
  rt::Result<itarnwellstaking::ITarnwellStakingEpochAdvance> ParseEpochAdvance(const bind::RawLog& log) const;
  rt::Result<itarnwellstaking::ITarnwellStakingEpochFinalize> ParseEpochFinalize(const bind::RawLog& log) const;

  // Live watches of consensus-main events over the chain client's log subscription.
  using AppealStartedHandler = std::function<void(const rt::Context&, const consensusmain::ConsensusMainAppealStarted&)>;
  using TransactionFinalizedHandler =
      std::function<rt::Error(const rt::Context&, const consensusmain::ConsensusMainTransactionFinalized&)>;
  // Returns once the watch runs; it lives until ctx ends, each event handled in a task of its own.
  rt::Error WatchAppealStarted(const rt::Context& ctx, AppealStartedHandler handler, const eth::Address& address);
  // Handles the first event in the calling task and returns the handler's answer.
  rt::Error WatchTransactionFinalized(const rt::Context& ctx, const TransactionFinalizedHandler& handler);

  // Sync batch producer: reads targets until their queue closes or ctx ends and sends the batches
  // of every chunk (at most 201 blocks, ten chunks read at once) in block order. It never closes
  // the batch queue. Preloads of the accepted transactions' recipients (when a preloader is given)
  // run on at most 5 of the client's own tasks; a sixth is skipped.
  rt::Error FilterTransactionSync(const rt::Context& ctx, uint64_t start, rt::Chan<SyncTarget> targets,
                                  rt::Chan<SyncBatch> batches, std::shared_ptr<TransactionLatestPreloader> preloader);
  // The block of the transaction's TransactionAccepted event, searched backwards from the latest
  // block in windows of 2,001 blocks.
  rt::Result<uint64_t> FindAcceptanceBlock(const rt::Context& ctx, const TxID& txID);
  // The consensus-main, staking and idleness logs of [start, end] the bloom check lets through,
  // with the client's heads, clock and logger (filterer.hpp).
  rt::Result<std::vector<ethrpc::Log>> FilterLogsWithBloomCheck(const rt::Context& ctx, uint64_t start, uint64_t end,
                                                                const std::vector<eth::Address>& addresses,
                                                                const std::vector<eth::Hash>& ids, const RangeFilter& filter,
                                                                const RangeFilter& addressOnly, const RangeFilter& blockWide,
                                                                const HeaderLookup& headers);
  // The logs of the queries' events in [start, end], parsed and sent to queue in chain order (a
  // log matching several queries once for each). The queue is not closed.
  rt::Error FilterMultipleEvents(const rt::Context& ctx, uint64_t start, uint64_t end, rt::Chan<std::any> queue,
                                 const std::optional<ethrpc::Header>& header, const std::vector<EventQuery>& queries);

  // Runs FilterMultipleEvents over [start, end] in a task of its own and hands each record to
  // onEvent in the calling task; a failure of onEvent stops and joins the filter task.
  rt::Error CollectEvents(const rt::Context& ctx, uint64_t start, uint64_t end, const std::optional<ethrpc::Header>& header,
                          const std::vector<EventQuery>& queries, const std::function<rt::Error(const std::any&)>& onEvent);

  // The process-wide ABIs (parsed at construction).
  static std::shared_ptr<const eth::abi::Abi> MainABI();
  static std::shared_ptr<const eth::abi::Abi> ValidatorWalletABI();
  static std::shared_ptr<const eth::abi::Abi> IdlenessABI();
  static std::shared_ptr<const eth::abi::Abi> StakingABI();

 private:
  friend rt::Result<std::shared_ptr<Contracts>> NewContracts(const rt::Context&, logging::CtxLoggerPtr,
                                                              std::shared_ptr<zksync::ZkSynClient>,
                                                              const config::ConsensusConfig&, const eth::Address&,
                                                              const eth::Address&, std::shared_ptr<rpc::HiccupClassifier>,
                                                              std::shared_ptr<TransactManager>, ContractsSettings);
  template <class T>
  rt::Result<T> Call(const rt::Context& ctx, const std::function<rt::Result<T>(const rt::Context&)>& read) {
    return Caller<T>(ctx, read, logger_, clock_);
  }
  rt::Error InitConsensusContracts(const rt::Context& ctx, const config::ConsensusConfig& cfg);
  rt::Error InitParsers();
  // Reads one range and hands its batches to deliver in block order, once `prev` (the previous
  // range, when there is one) has delivered everything: each batch as soon as its own reads and
  // those of every batch before it are done.
  rt::Error FilterTransactionSyncChunk(const rt::Context& ctx, uint64_t start, uint64_t end,
                                       const std::shared_ptr<TransactionLatestPreloader>& preloader,
                                       const std::optional<ethrpc::Header>& header, const std::optional<rt::Chan<int>>& prev,
                                       const std::function<rt::Error(SyncBatch)>& deliver);
  void SpawnPreloadAccepted(const rt::Context& ctx, const std::shared_ptr<TransactionLatestPreloader>& preloader,
                            const eth::Address& recipient, std::optional<eth::U256> activationBlock, const TxID& txID);
  // Hands a group to the client's background group, which waits for it; false once closed.
  bool Own(const threads::Group& group);
  rt::Error InitValidatorWallet(const rt::Context& ctx, const eth::Address& wallet, const eth::Address& operatorAddress);
  rt::Result<std::pair<eth::Transaction, transact::Receipt>> TransactWithin(const rt::Context& ctx,
                                                                           const types::Signer& signer,
                                                                           const TransactOptsUpdater& updater,
                                                                           const TransactionFunc& send);
  rt::Result<std::pair<eth::Transaction, transact::Receipt>> Step(const rt::Context& ctx, const types::Signer& signer,
                                                                  const Method& method, std::vector<eth::abi::Value> args,
                                                                  std::function<rt::Error(const rt::Context&)> precheck,
                                                                  TransactionFunc call);
  rt::Error CheckStatus(const rt::Context& ctx, const TxID& txID, const std::vector<TxStatus>& pass,
                        const rt::Sentinel& stale, std::string_view phrase);
  rt::Error CheckFinalizable(const rt::Context& ctx, const TxID& txID);
  Method WalletMethod(std::string name) const;
  Method MainMethod(std::string name, bool critical) const;
  static rt::Context StepFields(const rt::Context& ctx, const Method& m);
  rt::Result<uint8_t> ReadTransactionStatus(const rt::Context& ctx, const TxID& txID, const eth::U256& timestamp);
  rt::Result<ConsensusDataTransactionData> ReadTransactionData(const rt::Context& ctx, const TxID& txID,
                                                               std::optional<uint64_t> block);
  rt::Result<bool> CanFinalizeTx(const rt::Context& ctx, const TxID& txID);
  rt::Error DrainFinalizationQueue(const rt::Context& ctx, const types::Signer& signer, const eth::Address& recipient,
                                   const TxID& target);
  rt::Error Gate(const rt::Context& ctx, const TxID& txID, const std::vector<TxStatus>& list, const rt::Sentinel& err);
  rt::Error WorkaroundForReads(const rt::Context& ctx, const types::Signer& signer);
  rt::Error RaceWorkaround(const rt::Context& ctx, const std::function<rt::Error(const rt::Context&)>& submit);
  uint64_t NowSeconds() const;

  logging::CtxLoggerPtr logger_;
  std::shared_ptr<zksync::ZkSynClient> client_;
  std::shared_ptr<BindingFactory> factory_;
  std::shared_ptr<const rt::Clock> clock_;
  std::shared_ptr<Heads> heads_;
  std::shared_ptr<TransactPath> transactPath_;
  eth::Address mainAddress_;
  std::shared_ptr<ConsensusMain> consensusMain_;
  // Log decoding needs only the ABIs: these are bound to no chain.
  std::shared_ptr<const consensusmain::ConsensusMainFilterer> mainParser_;
  std::shared_ptr<const idleness::IdlenessFilterer> idlenessParser_;
  std::shared_ptr<const itarnwellstaking::ITarnwellStakingFilterer> stakingParser_;
  std::shared_ptr<ConsensusData> consensusData_;
  std::shared_ptr<ConsensusManager> consensusManagerCaller_;
  eth::Address validatorWalletAddress_;
  std::shared_ptr<ValidatorWallet> validatorWallet_;
  std::once_flag genesisOnce_;
  std::mutex idlenessLock_, activeValidatorsLock_, epochDurationLock_;
  eth::Address idlenessAddress_;
  std::shared_ptr<Idleness> idleness_;
  // The cached time-outs; the version counts stores, so a first read stores only when nothing
  // newer was stored while it ran.
  struct TimeoutsCell {
    std::optional<IIdlenessTimeouts> value;
    uint64_t version = 0;
  };
  threads::ValueR<TimeoutsCell> timeouts_;
  eth::Address stakingAddress_;
  std::shared_ptr<Staking> staking_;
  threads::ValueR<Duration> epochDuration_;
  eth::Address transactionManagerAddress_;
  std::shared_ptr<TransactionManager> transactionManager_;
  std::shared_ptr<TribunalAppealCaller> tribunalAppealCaller_;
  eth::Address queuesAddress_;
  std::shared_ptr<Queues> queues_;
  threads::ValueR<eth::U256> genesis_;
  threads::ValueR<GreatestGas> greatestGas_;
  std::shared_ptr<TransactManager> transactManager_;
  std::shared_ptr<rpc::HiccupClassifier> hiccupClassifier_;
  std::vector<eth::Address> activeValidators_;
  std::mutex nudgerLock_;
  std::shared_ptr<IdlenessNudger> nudger_;
  // The client's own tasks: they end with life_, which Close cancels.
  std::mutex lifeLock_;
  bool closed_ = false;
  rt::CancelFunc stopLife_;  // before life_, which is made with it
  rt::Context life_;
  threads::Group background_;
  std::atomic<int> preloadsRunning_{0};
};

struct Contracts::Private {
  logging::CtxLoggerPtr logger;
  std::shared_ptr<zksync::ZkSynClient> client;
  std::shared_ptr<rpc::HiccupClassifier> hiccupClassifier;
  std::shared_ptr<TransactManager> transactManager;
  ContractsSettings settings;
};

// Builds the client: parses the ABIs, discovers the addresses through the address manager at
// cfg.AddressManager, builds the bindings and, when both wallet addresses are given, checks that
// the validator wallet's operator is the operator account.
rt::Result<std::shared_ptr<Contracts>> NewContracts(const rt::Context& ctx, logging::CtxLoggerPtr logger,
                                                    std::shared_ptr<zksync::ZkSynClient> client,
                                                    const config::ConsensusConfig& cfg,
                                                    const eth::Address& validatorWalletAddress,
                                                    const eth::Address& operatorWalletAddress,
                                                    std::shared_ptr<rpc::HiccupClassifier> hiccupClassifier,
                                                    std::shared_ptr<TransactManager> transactManager,
                                                    ContractsSettings settings = {});

// The node's transaction manager as a TransactManager.
std::shared_ptr<TransactManager> NewTransactManager(std::shared_ptr<transact::Manager> manager);

// Drops the batches with nothing to apply, except the last.
std::vector<SyncBatch> CompressBatches(std::vector<SyncBatch> batches);

// Text forms for log fields.
std::string AddressList(const std::vector<eth::Address>& list);
// The leader's reveal in full, as its failure text shows it.
std::string LeaderRevealVoteParamsText(const LeaderRevealVoteParams& p);

}  // namespace tw::contracts
