// Transaction data reads, status waits and phase gates.

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::contracts {
namespace {

// Reads transaction data and status from the consensus contracts and builds the waits and gates
// that decide when a node may act on a transaction. Most reads run as a lambda inside Call, which
// gets a fresh attempt context; errors marked Unrecoverable end the attempts, while others, such
// as a status mismatch, leave room for another. Phase gates go through WaitUntilAnyStatus and then
// judge the status it returns. Finalization goes further: it polls the contract and, when other
// transactions are ahead in the recipient's queue, finalizes those first. Load options travel in
// the context under this key.
const rt::ContextKey<DataLoadOptions> kDataLoadOptionsKey{"contracts.dataLoadOptions"};

// Selects the sentinel and wrap text in Classify, and whether a validator selection failure counts
// as permanent.
enum class ReadKind { kData, kStatus };

// How a failed consensus-data call is reported, and whether it is retried.
rt::Error Classify(const rt::Error& callErr, ReadKind kind) {
  // Both sentinels are long-lived objects bound by reference, so callers can match the result with
  // rt::Is whichever branch below is taken with a join.
  const rt::Sentinel& sentinel = kind == ReadKind::kData ? ErrTxData : ErrTxStatus;
  // Tested on the raw error because equality covers the whole message text; once wrapped with more
  // context the comparison could no longer match.
  if (callErr.Message() == ErrImproperlyEncodedMsg) return retry::Unrecoverable(rt::Join(sentinel, callErr));
  rt::Error err = WrapRPCError(callErr, kind == ReadKind::kData ? "get transaction data" : "get transaction status");
  // A contract panic is treated as permanent for both kinds of read.
  if (rt::Is(err, ErrSolidityPanic)) return retry::Unrecoverable(rt::Join(sentinel, err));
  // Only data reads give up here. The same failure during a status read falls through to the last
  // line and stays retryable.
  if (kind == ReadKind::kData && rt::Is(err, ErrValidatorSelectionFailed)) {
    return retry::Unrecoverable(rt::Join(ErrTxData, err));
  }
  // Retryable failures leave without the Unrecoverable mark. A status error also carries
  // ErrTxStatus, while a data error is returned as wrapped above.
  return kind == ReadKind::kData ? err : rt::Join(ErrTxStatus, err);
}

std::string StatusNames(const std::vector<TxStatus>& s) { return types::StatusList(s); }

}  // namespace

// Returns a derived context and leaves the given one unchanged, so the options affect only calls
// made with the result. GetAllData picks them up from there.
rt::Context WithDataLoadOptions(const rt::Context& ctx, DataLoadOptions options) {
  return rt::WithValue(ctx, kDataLoadOptionsKey, options);
}

// A context with no stored options yields default-constructed ones, so callers need not set them.
DataLoadOptions GetDataLoadOptions(const rt::Context& ctx) {
  if (const auto* o = ctx.Value(kDataLoadOptionsKey)) return *o;
  return {};
}

// Makes a single attempt; callers wrap it in Call and rely on Classify to mark which failures are
// final. An empty block reads the latest state, and the current time is taken anew on each
// attempt.
rt::Result<ConsensusDataTransactionData> Contracts::ReadTransactionData(const rt::Context& ctx, const TxID& txID,
                                                                        std::optional<uint64_t> block) {
  CallOpts opts{.context = ctx};
  opts.blockNumber = block;
  auto r = consensusData_->GetTransactionData(opts, ToHash(txID), eth::U256(NowSeconds()));
  if (!r) return Classify(r.error(), ReadKind::kData);
  return r;
}

// Single attempt like ReadTransactionData, but the caller supplies the timestamp and the block
// comes from HeadBlockOpts.
rt::Result<uint8_t> Contracts::ReadTransactionStatus(const rt::Context& ctx, const TxID& txID, const eth::U256& timestamp) {
  auto r = consensusData_->GetTransactionStatus(HeadBlockOpts(ctx), ToHash(txID), timestamp);
  if (!r) return Classify(r.error(), ReadKind::kStatus);
  return r;
}

// Reads the latest data and accepts it only if its status passes the check against txStatuses.
rt::Result<ConsensusDataTransactionData> Contracts::GetData(const rt::Context& ctx, const TxID& txID,
                                                            const std::vector<TxStatus>& txStatuses) {
  logger_->Debug(ctx, "Get transaction data", "txStatuses", StatusNames(txStatuses));
  return Call<ConsensusDataTransactionData>(ctx, [&](const rt::Context& c) -> rt::Result<ConsensusDataTransactionData> {
    auto data = ReadTransactionData(c, txID, std::nullopt);
    if (!data) return data.error();
    const TxStatus status = types::TxStatusFromUint8(data->Status);
    // The mismatch is not marked Unrecoverable, since the status can still change and a later
    // attempt may find a listed one.
    if (rt::Error mismatch = types::IsDataInStatus(txID, status, txStatuses)) return rt::Join(ErrTxData, mismatch);
    logger_->Debug(c, "Transaction data obtained successfully", "txStatuses", StatusNames(txStatuses), "txStatus",
                   types::String(status));
    return data;
  });
}

// Reads at a fixed block and applies no status filter, so whatever status the transaction had at
// that block is returned.
rt::Result<ConsensusDataTransactionData> Contracts::GetDataAtBlock(const rt::Context& ctx, const TxID& txID,
                                                                   uint64_t blockNumber) {
  logger_->Debug(ctx, "Get transaction data");
  return Call<ConsensusDataTransactionData>(ctx, [&](const rt::Context& c) -> rt::Result<ConsensusDataTransactionData> {
    auto data = ReadTransactionData(c, txID, blockNumber);
    if (!data) return data.error();
    logger_->Debug(c, "Transaction data obtained at block successfully", "txStatus",
                   types::String(types::TxStatusFromUint8(data->Status)), "blockNumber", blockNumber);
    return data;
  });
}

// Works in two stages. The first read fetches the transaction and its rounds and fixes the block;
// messages and timestamps are then loaded from that same block in parallel. For example, if the
// first read used block 500, both later loads ask for 500 even when the chain has moved on to 502.
rt::Result<TransactionData> Contracts::GetAllData(const rt::Context& ctx, const TxID& txID,
                                                  std::optional<uint64_t> blockNumber,
                                                  const std::vector<TxStatus>& txStatuses) {
  logger_->Debug(ctx, "Get transaction all data");
  const DataLoadOptions options = GetDataLoadOptions(ctx);
  // Filled by the first read and passed to both later loads. It stays empty if no block number
  // could be obtained, and those loads then read the latest state.
  std::optional<uint64_t> used;
  auto first = Call<consensusdata::GetTransactionAllDataOutput>(
      ctx, [&](const rt::Context& c) -> rt::Result<consensusdata::GetTransactionAllDataOutput> {
        // A local copy, so each attempt without a requested block looks up the current head again
        // and can see a newer status than the attempt before.
        std::optional<uint64_t> block = blockNumber;
        if (!block) {
          if (auto current = client_->BlockNumber(c)) {
            block = *current;
          } else {
            logger_->Warn(c, "Failed to get current block number, transaction all data might be inconsistent", "err",
                          current.error());
          }
        }
        CallOpts opts{.context = c};
        opts.blockNumber = block;
        auto r = consensusData_->GetTransactionAllData(opts, ToHash(txID));
        if (!r) return Classify(r.error(), ReadKind::kData);
        // Set only after the read succeeds, so it names the block the returned data came from.
        used = block;
        const TxStatus status = types::TxStatusFromUint8(r->Transaction.Status);
        if (rt::Error mismatch = types::IsDataInStatus(txID, status, txStatuses)) {
          rt::Error err = rt::Join(ErrTxData, mismatch);
          // State at a requested block is fixed, so another attempt would find the same status;
          // the mismatch is therefore final. Without a requested block it stays retryable, because
          // the next attempt reads a newer head.
          if (blockNumber) return retry::Unrecoverable(rt::Wrapf(err, "block number: {}", *blockNumber));
          return err;
        }
        return r;
      });
  if (!first) return first.error();

  // The messages load runs in a worker, the timestamps load here, at the same time; the first
  // to fail ends the other and is the error returned. (A worker of its own for each would open
  // a new connection per call.)
  std::vector<consensusdata::IMessagesSubmittedMessage> messages;
  // Derived from the caller's context, so cancelling the caller stops both loads, while
  // cancelLoads stops only these two.
  auto [loadCtx, cancelLoads] = rt::WithCancel(ctx);
  std::mutex failureMu;
  rt::Error firstFailure;
  // Called from the worker and from this thread, hence the lock. Only the first error is kept:
  // cancelling makes the other load fail too, and its cancellation error must not replace the real
  // cause.
  const auto failed = [&](rt::Error err) {
    {
      std::lock_guard lock(failureMu);
      if (!firstFailure) firstFailure = std::move(err);
    }
    cancelLoads();
  };
  auto group = threads::NewGroup(loadCtx);
  // With SkipMessages set no worker starts, and the result carries an empty message list.
  if (!options.SkipMessages) {
    group.Go([&](const rt::Context& g) -> rt::Error {
      // Reads the full transaction data again but keeps only its messages; no status check is
      // repeated.
      auto data = Call<ConsensusDataTransactionData>(g, [&](const rt::Context& c) { return ReadTransactionData(c, txID, used); });
      if (!data) {
        failed(data.error());
        return data.error();
      }
      // Written by the worker without a lock. This thread touches messages only after Wait has
      // returned.
      messages = std::move(data->Messages);
      return {};
    });
  }
  auto ts = Call<IIdlenessTimestamps>(loadCtx, [&](const rt::Context& c) { return GetTimestamps(c, txID, used); });
  if (!ts) failed(rt::Join(ErrTxData, ts.error()));
  (void)group.Wait();
  // Releases the derived context on the success path as well. It has to come after Wait, or it
  // would cut off a messages load still running.
  cancelLoads();
  // Covers both loads. A failed timestamps load has been recorded here too, so ts holds a value on
  // the next line.
  if (firstFailure) return firstFailure;
  const IIdlenessTimestamps timestamps = *ts;

  TransactionData out;
  // Assigns only the base part of out; the fields added by TransactionData are filled one by one
  // below.
  static_cast<consensusdata::ITransactionsTransaction&>(out) = std::move(first->Transaction);
  out.Timestamps = timestamps;
  out.RoundData = std::move(first->RoundsData);
  out.Messages = std::move(messages);
  out.BlockNumber = used;
  logger_->Debug(ctx, "Transaction all data obtained successfully", "txStatuses", StatusNames(txStatuses), "txStatus",
                 int(out.Status), "blockNumber", used ? std::to_string(*used) : std::string("latest"), "rounds",
                 out.RoundData.size(), "messages", out.Messages.size());
  return out;
}

// An empty blockNumber reads the latest state. Errors are wrapped without going through Classify,
// so none is marked Unrecoverable here.
rt::Result<IIdlenessTimestamps> Contracts::GetTimestamps(const rt::Context& ctx, const TxID& txID,
                                                         std::optional<uint64_t> blockNumber) {
  return Call<IIdlenessTimestamps>(ctx, [&](const rt::Context& c) -> rt::Result<IIdlenessTimestamps> {
    CallOpts opts{.context = c};
    opts.blockNumber = blockNumber;
    auto ts = idleness_->GetTimestamps(opts, ToHash(txID));
    if (!ts) return rt::Wrap("get timestamps", ts.error());
    logger_->Debug(c, "Idleness timestamps retrieved", "created", ts->Created.str());
    return ts;
  });
}

// Asks for the status as of the given timestamp, which stays the same across attempts, and returns
// any status without filtering. CanActivate uses it where a wait would be wrong.
rt::Result<TxStatus> Contracts::GetTransactionStatusWithTimestamp(const rt::Context& ctx, const TxID& txID,
                                                                  const eth::U256& timestamp) {
  logger_->Debug(ctx, "Get transaction status with timestamp");
  return Call<TxStatus>(ctx, [&](const rt::Context& c) -> rt::Result<TxStatus> {
    auto raw = ReadTransactionStatus(c, txID, timestamp);
    if (!raw) return raw.error();
    const TxStatus status = types::TxStatusFromUint8(*raw);
    logger_->Debug(c, "Transaction status obtained successfully", "txStatus", types::String(status), "timestamp",
                   timestamp.str());
    return status;
  });
}

rt::Result<std::vector<eth::Address>> Contracts::GetValidatorsForLastRound(const rt::Context& ctx, const TxID& txID) {
  logger_->Debug(ctx, "Get validators for last round");
  return Call<std::vector<eth::Address>>(ctx, [&](const rt::Context& c) -> rt::Result<std::vector<eth::Address>> {
    auto r = consensusData_->GetValidatorsForLastRound(HeadBlockOpts(c), ToHash(txID));
    if (!r) {
      // Same permanent case as in Classify, again compared before wrapping, but joined with the
      // sentinel for this read.
      if (r.error().Message() == ErrImproperlyEncodedMsg) {
        return retry::Unrecoverable(rt::Join(ErrTxValidatorsForLastRound, r.error()));
      }
      return rt::Wrap("get validators for last round", r.error());
    }
    logger_->Debug(c, "Validators for last round obtained successfully", "validators", AddressList(*r));
    return r;
  });
}

// Expands to a whole return statement and relies on ctx and blockNumber being in scope under those
// names. Contract errors pass through without Classify. Ret must not contain a comma outside
// parentheses, since the preprocessor would split it into two arguments.
#define TW_LATEST_READ(Ret, Name, ...)                                                     \
  return Call<Ret>(ctx, [&](const rt::Context& c) -> rt::Result<Ret> {                     \
    CallOpts opts{.context = c};                                                           \
    opts.blockNumber = blockNumber;                                                        \
    return consensusData_->Name(opts, __VA_ARGS__);                                        \
  })

rt::Result<ConsensusDataTransactionData> Contracts::GetLatestAcceptedTransaction(const rt::Context& ctx,
                                                                                 const eth::Address& recipient,
                                                                                 std::optional<uint64_t> blockNumber) {
  TW_LATEST_READ(ConsensusDataTransactionData, GetLatestAcceptedTransaction, recipient);
}
rt::Result<ConsensusDataTransactionData> Contracts::GetLatestFinalizedTransaction(const rt::Context& ctx,
                                                                                  const eth::Address& recipient,
                                                                                  std::optional<uint64_t> blockNumber) {
  TW_LATEST_READ(ConsensusDataTransactionData, GetLatestFinalizedTransaction, recipient);
}
rt::Result<eth::U256> Contracts::GetLatestAcceptedTxCount(const rt::Context& ctx, const eth::Address& recipient,
                                                          std::optional<uint64_t> blockNumber) {
  TW_LATEST_READ(eth::U256, GetLatestAcceptedTxCount, recipient);
}
rt::Result<eth::U256> Contracts::GetLatestFinalizedTxCount(const rt::Context& ctx, const eth::Address& recipient,
                                                           std::optional<uint64_t> blockNumber) {
  TW_LATEST_READ(eth::U256, GetLatestFinalizedTxCount, recipient);
}
// startIndex and pageSize go to the contract as given; no range is checked here.
rt::Result<std::vector<ConsensusDataTransactionData>> Contracts::GetLatestAcceptedTransactions(
    const rt::Context& ctx, const eth::Address& recipient, const eth::U256& startIndex, const eth::U256& pageSize,
    std::optional<uint64_t> blockNumber) {
  TW_LATEST_READ(std::vector<ConsensusDataTransactionData>, GetLatestAcceptedTransactions, recipient, startIndex, pageSize);
}
rt::Result<std::vector<ConsensusDataTransactionData>> Contracts::GetLatestFinalizedTransactions(
    const rt::Context& ctx, const eth::Address& recipient, const eth::U256& startIndex, const eth::U256& pageSize,
    std::optional<uint64_t> blockNumber) {
  TW_LATEST_READ(std::vector<ConsensusDataTransactionData>, GetLatestFinalizedTransactions, recipient, startIndex, pageSize);
}
#undef TW_LATEST_READ

// Status waits and gates.

rt::Result<TxStatus> Contracts::WaitUntilAnyStatus(const rt::Context& ctx, const TxID& txID,
                                                   const std::vector<TxStatus>& txStatuses) {
  logger_->Debug(ctx, "Get transaction status");
  return Call<TxStatus>(ctx, [&](const rt::Context& c) -> rt::Result<TxStatus> {
    // The time is taken inside the lambda, so each attempt asks for the status as of now rather
    // than as of the first call.
    auto raw = ReadTransactionStatus(c, txID, eth::U256(NowSeconds()));
    if (!raw) return raw.error();
    const TxStatus status = types::TxStatusFromUint8(*raw);
    // A status outside the list is a retryable error, which is what turns this read into a wait.
    if (rt::Error mismatch = types::IsDataInStatus(txID, status, txStatuses)) return rt::Join(ErrTxStatus, mismatch);
    logger_->Debug(c, "Transaction status obtained successfully", "txStatuses", StatusNames(txStatuses), "txStatus",
                   types::String(status));
    return status;
  });
}

// The first entry of list is the wanted phase; the others are statuses at which waiting stops
// because the phase was missed. With the reveal list, Committing keeps waiting, Revealing returns
// no error, and Accepted returns err with the current status. The list must not be empty, since
// front() on an empty vector is undefined.
rt::Error Contracts::Gate(const rt::Context& ctx, const TxID& txID, const std::vector<TxStatus>& list,
                          const rt::Sentinel& err) {
  auto status = WaitUntilAnyStatus(ctx, txID, list);
  if (!status) return rt::Wrap("wait for transaction status", status.error());
  if (*status == list.front()) return {};
  return rt::Wrapf(err, "current status: {}", types::String(*status));
}

// Pending is absent from the list, so a transaction not yet activated is waited for, while
// Committing ends the wait with ErrNotInProposingState.
rt::Error Contracts::WaitUntilCanPropose(const rt::Context& ctx, const types::Signer&, const TxID& txID) {
  using enum TxStatus;
  return Gate(ctx, txID, {Proposing, Committing, AppealCommitting, Revealing, AppealRevealing, Accepted, Undetermined,
                          ReadyToFinalize, Finalized, Canceled},
              ErrNotInProposingState);
}
// Proposing is left out so that the gate waits for the proposal. LeaderRevealing already counts as
// too late to commit.
rt::Error Contracts::WaitUntilCanCommit(const rt::Context& ctx, const types::Signer&, const TxID& txID) {
  using enum TxStatus;
  return Gate(ctx, txID, {Committing, LeaderRevealing, Revealing, AppealCommitting, AppealRevealing, Accepted,
                          Undetermined, ReadyToFinalize, Finalized, Canceled},
              ErrNotInCommitingState);
}
// Committing is left out and therefore waited through; Revealing means the leader's turn has
// passed.
rt::Error Contracts::WaitUntilCanRevealLeader(const rt::Context& ctx, const types::Signer&, const TxID& txID) {
  using enum TxStatus;
  return Gate(ctx, txID, {LeaderRevealing, Revealing, AppealCommitting, AppealRevealing, Accepted, Undetermined,
                          ReadyToFinalize, Finalized, Canceled},
              ErrNotInLeaderRevealingState);
}
// Both Committing and LeaderRevealing are waited through, as they come before this phase.
rt::Error Contracts::WaitUntilCanReveal(const rt::Context& ctx, const types::Signer&, const TxID& txID) {
  using enum TxStatus;
  return Gate(ctx, txID, {Revealing, AppealCommitting, AppealRevealing, Accepted, Undetermined, ReadyToFinalize,
                          Finalized, Canceled},
              ErrNotInRevealingState);
}
// Ordinary Committing ends this wait with an error instead of satisfying it. The error is the one
// WaitUntilCanCommit uses, so the status in its text tells which phase was found.
rt::Error Contracts::WaitUntilCanAppealCommit(const rt::Context& ctx, const types::Signer&, const TxID& txID) {
  using enum TxStatus;
  return Gate(ctx, txID, {AppealCommitting, LeaderRevealing, Committing, Revealing, AppealRevealing, Accepted,
                          Undetermined, ReadyToFinalize, Finalized, Canceled},
              ErrNotInCommitingState);
}
// AppealCommitting is left out so the gate waits for appeal commits to end. It shares its error
// with WaitUntilCanReveal.
rt::Error Contracts::WaitUntilCanAppealReveal(const rt::Context& ctx, const types::Signer&, const TxID& txID) {
  using enum TxStatus;
  return Gate(ctx, txID, {AppealRevealing, Committing, Revealing, Accepted, Undetermined, ReadyToFinalize, Finalized,
                          Canceled},
              ErrNotInRevealingState);
}

rt::Error Contracts::WaitUntilCanActivate(const rt::Context& ctx, const types::Signer&, const TxID& txID,
                                          const eth::Address& recipient) {
  // No status is listed because any status is an answer here: the Pending check below makes the
  // decision instead of Gate.
  auto status = WaitUntilAnyStatus(ctx, txID, {});
  if (!status) return rt::Wrap("wait for transaction status", status.error());
  if (*status != TxStatus::Pending) return rt::Wrapf(ErrNotInPendingState, "current status: {}", types::String(*status));
  auto atHead = IsAtPendingQueueHead(ctx, recipient, txID);
  // A queue head that cannot be read lets the activation go ahead.
  if (!atHead || *atHead) return {};
  return ErrNotAtPendingQueueHead;
}

// A yes-or-no counterpart of WaitUntilCanActivate. A wrong status or queue position gives false
// rather than an error, but an unreadable queue head is an error here, whereas the wait lets it
// pass.
rt::Result<bool> Contracts::CanActivate(const rt::Context& ctx, const TxID& txID, const eth::Address& recipient) {
  auto status = GetTransactionStatusWithTimestamp(ctx, txID, eth::U256(NowSeconds()));
  if (!status) return rt::Wrap("can activate: get status", status.error());
  // Decided before the queue is read, which saves a call for transactions that are not Pending.
  if (*status != TxStatus::Pending) return false;
  auto atHead = IsAtPendingQueueHead(ctx, recipient, txID);
  if (!atHead) return rt::Wrap("can activate: queue head", atHead.error());
  return *atHead;
}

rt::Result<bool> Contracts::CanFinalizeTx(const rt::Context& ctx, const TxID& txID) {
  return Call<bool>(ctx, [&](const rt::Context& c) -> rt::Result<bool> {
    auto r = consensusData_->CanFinalize(HeadBlockOpts(c), ToHash(txID), eth::U256(NowSeconds()));
    if (!r) return rt::Wrap("can finalize", r.error());
    // The contract call returns a tuple; only its first element, the verdict, is used.
    return std::get<0>(*r);
  });
}

// Waits for a finalizable status, then loops until the contract agrees. Each round either
// succeeds, clears the queue ahead of txID, or pauses for a second. The signer is needed because
// clearing the queue sends transactions.
rt::Error Contracts::WaitUntilCanFinalize(const rt::Context& ctx, const types::Signer& signer, const TxID& txID,
                                          const eth::Address& recipient) {
  auto status = WaitUntilAnyStatus(ctx, txID, {TxStatus::ReadyToFinalize, TxStatus::Finalized});
  if (!status) return rt::Wrap("wait for transaction status", status.error());
  // Finalized is in the wait list so that the wait ends at once when the work is already done,
  // reported as a distinct error.
  if (*status == TxStatus::Finalized) return ErrAlreadyFinalized;
  while (!ctx.Done()) {
    auto can = CanFinalizeTx(ctx, txID);
    if (!can) return rt::Wrap("check can finalize", can.error());
    if (*can) return {};
    auto atHead = IsAtFinalizedQueueHead(ctx, recipient, txID);
    // Only a successful read saying txID is not at the head starts a drain. A failed read falls
    // through to the pause and is tried again.
    if (atHead && !*atHead) {
      TW_RETURN_IF_ERROR(rt::Wrap("drain finalization queue", DrainFinalizationQueue(ctx, signer, recipient, txID)));
      // The drain succeeds only once txID is at the head, so the contract is asked again without a
      // pause.
      continue;
    }
    if (!atHead) logger_->Debug(ctx, "Failed to check finalized queue head, retrying", "error", atHead.error());
    // Reached when txID is at the head but not yet finalizable, or when the head could not be
    // read. Without the pause the loop would call the contract continuously.
    if (rt::Error err = clock_->Sleep(ctx, std::chrono::seconds(1))) return err;
  }
  return ctx.Err();
}

// Finalizes the head of the recipient's queue again and again until target becomes the head;
// target itself is left for the caller to finalize. The head is read afresh each round because
// other validators may move the queue as well.
rt::Error Contracts::DrainFinalizationQueue(const rt::Context& ctx, const types::Signer& signer,
                                            const eth::Address& recipient, const TxID& target) {
  // A head whose finalization keeps failing is retried after a pause, at most three times.
  constexpr int kMaxFailuresPerHead = 3;
  std::optional<TxID> failingHead;
  int failures = 0;
  rt::Error lastFailure;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto head = GetFinalizedHeadTxId(ctx, recipient);
    if (!head) return rt::Wrap("get finalized head tx id", head.error());
    if (*head == target) return {};
    auto can = CanFinalizeTx(ctx, *head);
    if (!can) return rt::Wrap("check can finalize for head tx", can.error());
    const std::string headHex = eth::HexEncode(head->bytes);
    // A head that cannot be finalized yet blocks everything behind it, so the drain stops with an
    // error instead of waiting.
    if (!*can) return rt::Wrapf(ErrCannotFinalize, "head tx {} is not finalizable", headHex);
    auto sent = FinalizeTransaction(ctx, signer, *head);
    if (sent) {
      // Progress clears the failure record, so the limit counts failures of one head and not of
      // the whole drain.
      failingHead.reset();
      failures = 0;
      logger_->Info(ctx, "Drained predecessor tx from finalization queue", "headTxID", headHex, "txHash",
                    eth::HexEncode0x(eth::TransactionHash(*sent).bytes));
      continue;
    }
    logger_->Debug(ctx, "Failed to finalize predecessor tx, another validator may have finalized it", "headTxID",
                   headHex, "error", sent.error());
    // Another validator finalized it first: the next round reads the new head at once.
    if (rt::Is(sent.error(), ErrAlreadyFinalized)) continue;
    // An empty optional differs from any value, so the first failure takes this branch too. If
    // head A fails twice and then head B fails, the count restarts and B stands at 1.
    if (failingHead != *head) {
      failingHead = *head;
      failures = 0;
    }
    lastFailure = sent.error();
    // Incremented before the test: failures 1 and 2 lead to a pause, and the third returns at once
    // with the last error joined to ErrCannotFinalize.
    if (++failures >= kMaxFailuresPerHead) {
      return rt::Join(rt::Wrapf(ErrCannotFinalize, "head tx {} is not finalizable", headHex), lastFailure);
    }
    // Gives the same head time to become finalizable or be finalized elsewhere; an error from the
    // sleep ends the drain.
    if (rt::Error err = clock_->Sleep(ctx, std::chrono::seconds(1))) return err;
  }
}

}  // namespace tw::contracts
