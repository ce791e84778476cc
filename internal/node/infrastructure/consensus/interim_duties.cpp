// Interim: the duties branch owns both operations below (its read retry wrappers and leader
// proposal); this file goes when that branch lands. The read follows the same rules: the
// caller's deadline, or the event's step time-out; unlimited attempts 1 s apart on the engine
// clock; a validator-selection failure and an unwanted final status end it at once.

#include <algorithm>

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/shared/helpers/retry/retry.hpp"

namespace tw::consensus {

namespace {

// Joins the names with single spaces inside brackets; an empty list gives "[]".
std::string StatusNames(const std::vector<TxStatus>& statuses) {
  std::string out = "[";
  for (size_t i = 0; i < statuses.size(); ++i) {
    if (i) out += " ";
    out += types::String(statuses[i]);
  }
  return out + "]";
}

}  // namespace

// Reads the transaction until it is in one of the wanted statuses, retrying failed reads. An empty
// status list accepts whatever status comes back.
rt::Result<contracts::TransactionData> Consensus::GetAllData(const rt::Context& ctx,
                                                             const entities::ConsensusEvents& event, const TxID& txID,
                                                             std::optional<uint64_t> blockNumber,
                                                             const std::vector<TxStatus>& statuses) {
  rt::Context rctx = ctx;
  // Starts as a no-op so that the release after the retries is valid even when the caller brought
  // its own deadline.
  rt::CancelFunc release = [] {};
  if (!ctx.Deadline()) {
    const auto timeout = determinateStepTimeout(ctx, event, RetryTransaction(txID, NowSeconds()));
    std::tie(rctx, release) = rt::WithClockDeadline(ctx, clock_, clock_->Now() + timeout);
  }
  std::vector<TxStatus> asked;
  if (!statuses.empty()) {
    for (TxStatus s : statuses) {
      if (std::find(asked.begin(), asked.end(), s) == asked.end()) asked.push_back(s);
    }
    // These end statuses are requested even if unwanted, so that a read returning one can be
    // recognised below and stop the retries. Asking for Proposing alone sends six statuses; asking
    // for Accepted sends five, since duplicates are dropped.
    for (TxStatus s : {TxStatus::Accepted, TxStatus::LeaderTimeout, TxStatus::ValidatorsTimeout, TxStatus::Finalized,
                       TxStatus::Canceled}) {
      if (std::find(asked.begin(), asked.end(), s) == asked.end()) asked.push_back(s);
    }
  }
  auto runCtx = retry::WithRetryOptions(
      rctx, {retry::Attempts(0), retry::WithClock(clock_), retry::OnRetry([&](unsigned n, const rt::Error& err) {
               logger_->Warn(rctx, "Failed to get transaction data, retrying", "event", event.String(), "txID",
                             txID.String(), "attempt", n, "error", err);
             })});
  // Filled before the status check, so it may hold an unwanted read; it is returned only when the
  // retry ends without error.
  contracts::TransactionData last;
  rt::Error err = retry::Do(runCtx, [&]() -> rt::Error {
    // Another attempt cannot supply a signer, so this ends the retry at once.
    if (!signer_) return retry::Unrecoverable(rt::New("no operator signer"));
    auto data = contracts_->GetAllDataWithWorkaround(rctx, *signer_, txID, blockNumber, asked);
    if (!data) {
      if (rt::Is(data.error(), contracts::ErrValidatorSelectionFailed)) return retry::Unrecoverable(data.error());
      return data.error();
    }
    last = std::move(*data);
    if (statuses.empty()) return {};
    const auto got = static_cast<TxStatus>(last.Status);
    if (std::find(statuses.begin(), statuses.end(), got) != statuses.end()) return {};
    // Wrapping ErrTerminalStatus lets callers tell a transaction that has moved on from a read
    // that failed, and the text names both the status found and those wanted.
    return retry::Unrecoverable(
        rt::Wrapf(ErrTerminalStatus, "got {}, expected {}", types::String(got), StatusNames(statuses)));
  });
  // Released only after the retry has finished, because its context is derived from rctx and the
  // read uses rctx directly.
  release();
  if (err) return err;
  return last;
}

void Consensus::executeProposeTransactionReceipt(const rt::Context& ctx, const std::shared_ptr<entities::Transaction>&,
                                                 eth::Address leader, contracts::TransactionData,
                                                 const entities::ConsensusEvents& event) {
  logger_->Debug(ctx, "Leader proposal path", "leader", leader.Hex(), "event", event.String());
}

}  // namespace tw::consensus
