// Contract reads of the step handlers: each under the retry routine with no attempt limit,
// bounded by the triggering event's step, and the time-out error types.

#include <algorithm>

#include <fmt/format.h>

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/consensus/duty_helpers.hpp"
#include "internal/utils/duration.hpp"

namespace tw::consensus {

// Reads transaction data, the next activator, leader or validators, and transaction statuses from
// the contracts, repeating failed reads until one succeeds, the context ends or an error is marked
// unrecoverable. Each read takes its deadline from setRetryContextTimeout, installs ReadOptions on
// that context, then runs a lambda under retry::Do that leaves its result in a local named last.
// The context is released before the outcome is looked at, and last is returned only when no error
// is left. The statuses in kTerminalStatuses let GetAllData stop on a transaction that has settled
// in a status its caller did not ask for.
const std::array<TxStatus, 6> kTerminalStatuses{TxStatus::Accepted,          TxStatus::Undetermined,
                                                 TxStatus::LeaderTimeout,     TxStatus::ValidatorsTimeout,
                                                 TxStatus::Finalized,         TxStatus::Canceled};

std::string LeaderTimeoutError::Message() const { return ErrLeaderTimeout.Message() + ": " + txHash.Hex(); }
// Exposes the shared sentinel, so callers can test for ErrLeaderTimeout although the message
// differs with each transaction hash.
std::vector<rt::Error> LeaderTimeoutError::Unwrap() const { return {ErrLeaderTimeout}; }
std::string ValidatorTimeoutError::Message() const { return ErrValidatorTimeout.Message() + ": " + txHash.Hex(); }
std::vector<rt::Error> ValidatorTimeoutError::Unwrap() const { return {ErrValidatorTimeout}; }

// Keeps the caller's statuses first and in order, then appends the terminal ones not yet present;
// repeats in the input are dropped too. For example, {Finalized} becomes Finalized, Accepted,
// Undetermined, LeaderTimeout, ValidatorsTimeout, Canceled: six entries, not seven.
std::vector<TxStatus> mergeWithTerminalStatuses(const std::vector<TxStatus>& statuses) {
  std::vector<TxStatus> out;
  auto add = [&](TxStatus s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  for (auto s : statuses) add(s);
  for (auto s : kTerminalStatuses) add(s);
  return out;
}

namespace {

// The read options: no attempt limit, the read pause on the engine's clock, and a WARN per
// failed attempt.
std::vector<retry::Option> ReadOptions(std::shared_ptr<const rt::Clock> clock, Duration delay,
                                       retry::OnRetryFunc onRetry) {
  // With a fixed delay, a maximum equal to it and zero jitter, the pause never grows or varies. As
  // attempts are unlimited, a read that keeps failing ends only through its context or an
  // unrecoverable error, so the context passed along needs a deadline.
  return {retry::Attempts(0),        retry::Delay(delay), retry::MaxDelay(delay), retry::MaxJitter(Duration::zero()),
          retry::DelayType(retry::FixedDelay), retry::WithClock(std::move(clock)), retry::OnRetry(std::move(onRetry))};
}


}  // namespace

std::pair<rt::Context, rt::CancelFunc> Consensus::setRetryContextTimeout(const rt::Context& ctx,
                                                                         const entities::ConsensusEvents& event,
                                                                         const TxID& txID) {
  // A deadline already set by the caller wins: it is neither shortened nor extended, and the
  // release function does nothing because no new context was made.
  if (ctx.Deadline()) return {ctx, [] {}};
  // The view needs just the id and the current second, since the transaction's data may be the
  // very thing the caller is about to read.
  RetryTransaction view(txID, NowSeconds());
  const auto timeout = determinateStepTimeout(ctx, event, view);
  logger_->Debug(ctx, "setRetryContextTimeout calculated timeout", "event", event.String(), "txID", txID.String(),
                 "timeout", utils::FormatDuration(timeout));
  // The deadline is set on clock_, the same clock that ReadOptions uses for its pauses, so both
  // move together when that clock is replaced.
  return rt::WithClockDeadline(ctx, clock_, clock_->Now() + timeout);
}

// An empty statuses list accepts the data in whatever status it comes. Otherwise the read succeeds
// only on a listed status, and data in another status ends the retries with ErrTerminalStatus.
rt::Result<contracts::TransactionData> Consensus::GetAllData(const rt::Context& ctx,
                                                             const entities::ConsensusEvents& event, const TxID& txID,
                                                             std::optional<uint64_t> blockNumber,
                                                             const std::vector<TxStatus>& statuses) {
  auto logger = logger_->With("event", event.String());
  auto [rctx, release] = setRetryContextTimeout(ctx, event, txID);
  // An empty list must stay empty: merging it would turn a read without a status condition into
  // one that asks for the six terminal statuses.
  const auto asked = statuses.empty() ? std::vector<TxStatus>{} : mergeWithTerminalStatuses(statuses);
  contracts::TransactionData last;
  auto opts = ReadOptions(clock_, settings_.duties.readRetryDelay, [&, rc = rctx](unsigned n, const rt::Error& err) {
    logger->Warn(rc, "Failed to get transaction data, retrying", "txID", txID.String(), "attempt", n, "error", err);
  });
  auto runCtx = retry::WithRetryOptions(rctx, std::move(opts));
  rt::Error err = retry::Do(runCtx, [&]() -> rt::Error {
    auto data = contracts_->GetAllDataWithWorkaround(rctx, *signer_, txID, blockNumber, asked);
    if (!data) {
      // A failed validator selection is not retried; other read errors are returned plain, which
      // makes retry::Do try again after the pause.
      if (rt::Is(data.error(), contracts::ErrValidatorSelectionFailed)) return retry::Unrecoverable(data.error());
      return data.error();
    }
    last = std::move(*data);
    if (statuses.empty()) return {};
    // The check uses the caller's own list, not the merged one. With {Finalized} asked and
    // Canceled read, the merged list would match, but this one does not, and the call fails.
    const auto got = static_cast<TxStatus>(last.Status);
    if (std::find(statuses.begin(), statuses.end(), got) != statuses.end()) return {};
    // Marked unrecoverable because waiting on would only use up the step's time; the data already
    // stored in last is not handed out.
    return retry::Unrecoverable(
        rt::Wrapf(ErrTerminalStatus, "got {}, expected {}", types::String(got), types::StatusList(statuses)));
  });
  // Runs on success and failure alike, so a new return placed between setRetryContextTimeout and
  // here would have to release the context itself.
  release();
  if (err) return err;
  return last;
}

// The txID serves only to work out the deadline; the contract call itself is driven by seed, slot,
// created and epoch.
rt::Result<eth::Address> Consensus::GetNextActivator(const rt::Context& ctx, const entities::ConsensusEvents& event,
                                                     const TxID& txID, const eth::Hash& seed, uint64_t slot,
                                                     const eth::U256& created, const eth::U256& epoch) {
  auto logger = logger_->With("seed", seed.Hex(), "slot", slot, "txCreatedTimestamp", created.str(), "event",
                              event.String());
  auto [rctx, release] = setRetryContextTimeout(ctx, event, txID);
  eth::Address last;
  auto runCtx = retry::WithRetryOptions(
      rctx, ReadOptions(clock_, settings_.duties.readRetryDelay, [&, rc = rctx](unsigned n, const rt::Error& err) {
        logger->Warn(rc, "Failed to get next activator, retrying", "attempt", n, "error", err);
      }));
  rt::Error err = retry::Do(runCtx, [&]() -> rt::Error {
    auto a = contracts_->GetNextActivatorWithWorkaround(rctx, *signer_, seed, slot, created, epoch);
    if (!a) {
      if (rt::Is(a.error(), contracts::ErrValidatorSelectionFailed)) return retry::Unrecoverable(a.error());
      return a.error();
    }
    last = *a;
    // A zero address is a successful call without an answer. Turning it into a plain error makes
    // it retried like a failed read, so callers never receive the zero address as a result.
    if (last == eth::Address{}) return rt::New("no next activator found");
    return {};
  });
  release();
  if (err) return err;
  return last;
}

// Works like GetNextActivator, but also passes the consumed validators to the contract call; the
// log carries only their number, which keeps the lines short.
rt::Result<eth::Address> Consensus::GetNextLeader(const rt::Context& ctx, const entities::ConsensusEvents& event,
                                                  const TxID& txID, const eth::Hash& seed, uint64_t slot,
                                                  const eth::U256& created, const std::vector<eth::Address>& consumed,
                                                  const eth::U256& epoch) {
  auto logger = logger_->With("seed", seed.Hex(), "slot", slot, "txCreatedTimestamp", created.str(),
                              "consumedValidatorsCount", consumed.size(), "event", event.String());
  auto [rctx, release] = setRetryContextTimeout(ctx, event, txID);
  eth::Address last;
  auto runCtx = retry::WithRetryOptions(
      rctx, ReadOptions(clock_, settings_.duties.readRetryDelay, [&, rc = rctx](unsigned n, const rt::Error& err) {
        logger->Warn(rc, "Failed to get next leader, retrying", "attempt", n, "error", err);
      }));
  rt::Error err = retry::Do(runCtx, [&]() -> rt::Error {
    auto a = contracts_->GetNextLeaderWithWorkaround(rctx, *signer_, seed, slot, created, consumed, epoch);
    if (!a) {
      if (rt::Is(a.error(), contracts::ErrValidatorSelectionFailed)) return retry::Unrecoverable(a.error());
      return a.error();
    }
    last = *a;
    // The zero address is retried here as well, until an address turns up or the context ends.
    if (last == eth::Address{}) return rt::New("no next leader found");
    return {};
  });
  release();
  if (err) return err;
  return last;
}

// Only an empty list counts as no answer. The size is not compared with n, so if n is 5 and three
// addresses come back, the call succeeds with three.
rt::Result<std::vector<eth::Address>> Consensus::GetNextValidators(const rt::Context& ctx,
                                                                   const entities::ConsensusEvents& event,
                                                                   const TxID& txID, const eth::Hash& seed,
                                                                   uint64_t slot, const eth::U256& created, int64_t n,
                                                                   const std::vector<eth::Address>& consumed,
                                                                   const eth::U256& epoch) {
  auto logger = logger_->With("seed", seed.Hex(), "slot", slot, "txCreatedTimestamp", created.str(),
                              "numberOfValidators", n, "consumedValidatorsCount", consumed.size(), "event",
                              event.String());
  auto [rctx, release] = setRetryContextTimeout(ctx, event, txID);
  std::vector<eth::Address> last;
  auto runCtx = retry::WithRetryOptions(
      rctx, ReadOptions(clock_, settings_.duties.readRetryDelay, [&, rc = rctx](unsigned i, const rt::Error& err) {
        logger->Warn(rc, "Failed to get next validators, retrying", "attempt", i, "error", err);
      }));
  rt::Error err = retry::Do(runCtx, [&]() -> rt::Error {
    auto v = contracts_->GetNextValidatorsWithWorkaround(rctx, *signer_, seed, slot, created, n, consumed, epoch);
    if (!v) {
      if (rt::Is(v.error(), contracts::ErrValidatorSelectionFailed)) return retry::Unrecoverable(v.error());
      return v.error();
    }
    last = std::move(*v);
    if (last.empty()) return rt::New("no next validators found");
    return {};
  });
  release();
  if (err) return err;
  return last;
}

// Passes the statuses on as given, without merging in the terminal ones, and returns the status
// the contract call reports without checking it against the list.
rt::Result<TxStatus> Consensus::WaitUntilAnyStatus(const rt::Context& ctx, const entities::ConsensusEvents& event,
                                                   const TxID& txID, const std::vector<TxStatus>& statuses) {
  auto logger = logger_->With("event", event.String(), "expectedStatuses", types::StatusList(statuses));
  auto [rctx, release] = setRetryContextTimeout(ctx, event, txID);
  TxStatus last = TxStatus::Uninitialized;
  auto runCtx = retry::WithRetryOptions(
      rctx, ReadOptions(clock_, settings_.duties.readRetryDelay, [&, rc = rctx](unsigned n, const rt::Error& err) {
        logger->Warn(rc, "Failed to wait for status, retrying", "attempt", n, "error", err);
      }));
  rt::Error err = retry::Do(runCtx, [&]() -> rt::Error {
    auto s = contracts_->WaitUntilAnyStatusWithWorkaround(rctx, *signer_, txID, statuses);
    // No error is singled out as unrecoverable here, unlike in the other reads, so even a failed
    // validator selection is tried again until the context ends.
    if (!s) return s.error();
    last = *s;
    return {};
  });
  release();
  if (err) return err;
  return last;
}

}  // namespace tw::consensus
