// Duty runs of transactions in Zelkor.

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/consensus/sync.hpp"
#include "internal/node/infrastructure/zelkor/result.hpp"
#include "internal/node/infrastructure/zelkorglue/manager_client.hpp"

namespace tw::consensus {

namespace {

// The duty's own step time-out: the error, or the cause of the context that ended.
std::optional<rt::Error> ConsensusTimeout(const rt::Context& ctx, const rt::Error& err) {
  // Two places have to be checked: a call cut short may return an error of its own kind while the
  // reason is kept only as the cause of the ended context.
  if (rt::Is(err, ErrConsensusTimeout)) return err;
  if (ctx.Done() && rt::Is(ctx.Cause(), ErrConsensusTimeout)) return ctx.Cause();
  return std::nullopt;
}

}  // namespace

// Gives most failures back as a timeout result, which is a value the caller can go on with. From
// the health check on, the duty's own step time-out is returned as an error instead, so it has to
// be tested before each fallback.
rt::Result<trace::VMResult> Consensus::zelkorRun(const rt::Context& ctx, const entities::ZelkorTxData& data) {
  rt::Context runCtx = ctx;
  rt::CancelFunc release;
  if (auto deadline = ctx.Deadline()) {
    // Deadline() is in real steady time, whatever clock set it.
    const auto remaining = *deadline - rt::RealClock().Now();
    // With a buffer of 5 s and 12 s left, the run gets 7 s. With exactly 5 s left nothing remains
    // for it, hence >= and not >.
    if (chainSubmitBuffer_ >= remaining) {
      // Said out loud: with step time-outs at or under the buffer every duty run ends here.
      logger_->Warn(ctx, "step time left is within the chain submit buffer, returning zelkor timeout result", "txID",
                    data.TxId.String(), "remaining", std::chrono::duration_cast<std::chrono::milliseconds>(remaining),
                    "chainSubmitBuffer", chainSubmitBuffer_);
      return zelkor::TimeoutResult();
    }
    // Only the remaining span is carried over to clock_, whose time need not agree with the steady
    // clock the deadline was read in.
    std::tie(runCtx, release) =
        rt::WithClockDeadline(ctx, clock_, clock_->Now() + (remaining - chainSubmitBuffer_), ErrZelkorTimeout);
  }
  // Without a deadline no release function is set, so the guard tests it before the call.
  struct Release {
    rt::CancelFunc& fn;
    ~Release() {
      if (fn) fn();
    }
  } releaseOnReturn{release};

  if (data.ActivationBlocks.empty()) {
    logger_->Warn(runCtx, "transaction has no activation block, returning zelkor timeout result", "txID",
                  data.TxId.String());
    return zelkor::TimeoutResult();
  }
  // The last activation block is the one that counts. The mask keeps the low 64 bits, so the
  // narrowing cast has a value that fits.
  const uint64_t activation = static_cast<uint64_t>(data.ActivationBlocks.back() & eth::U256(UINT64_MAX));
  if (auto err = waitForSyncToBlock(runCtx, activation)) {
    logger_->Warn(runCtx, "timeout waiting for sync to activation block, returning zelkor timeout result",
                  "activationBlock", activation, "error", err);
    disableDutiesIfBehind(runCtx);
    return zelkor::TimeoutResult();
  }
  if (auto err = zelkorHealthy(runCtx)) {
    if (auto timeout = ConsensusTimeout(runCtx, err)) return *timeout;
    logger_->Warn(runCtx, "manager not healthy, returning zelkor timeout result", "error", err);
    return zelkor::TimeoutResult();
  }
  dbcommon::NopWriter discard;
  auto result = zelkorRunTx(runCtx, discard, false, nullptr, data);
  // Attempts 0, 1 and 2 may each recover the data and run again; at 3 the same error falls through
  // to the timeout result. That makes at most four runs. Any other error ends the loop at once.
  for (int attempt = 0; !result;) {
    const rt::Error err = result.error();
    if (auto timeout = ConsensusTimeout(runCtx, err)) return *timeout;
    if (rt::Is(err, zelkorglue::ErrMissingTxData)) {
      if (!IsSynced()) {
        logger_->Debug(runCtx, "missing tx data during duty, skipping recovery: node not synced", "error", err);
        return zelkor::TimeoutResult();
      }
      if (attempt < 3) {
        logger_->Warn(runCtx, "missing tx data during duty, attempting recovery", "error", err, "attempt", attempt + 1);
        // Recovery gets the count from 0, while the log line above shows it from 1.
        if (auto rerr = recoverMissingTxData(runCtx, err, attempt)) {
          logger_->Warn(runCtx, "recovery failed during duty", "error", rerr);
          return zelkor::TimeoutResult();
        }
        result = zelkorRunTx(runCtx, discard, false, nullptr, data);
        ++attempt;
        continue;
      }
    }
    logger_->Warn(runCtx, "zelkor run error, returning zelkor timeout result", "error", err);
    return zelkor::TimeoutResult();
  }
  return result;
}

}  // namespace tw::consensus
