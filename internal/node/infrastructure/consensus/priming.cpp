/*
 * Keeps the validator primed for the current epoch by checking the chain, sending the prime
 * transaction when it is due and checking again. Prime makes the first attempt on the caller's
 * thread and, if it fails, hands over to a retry loop in the engine's group. The running and again
 * flags in isPriming_ let one priming run at a time and fold calls made meanwhile into one more
 * round. The outcome is kept in primed_, which IsPrimed reads.
 */
#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/shared/helpers/retry/retry.hpp"

namespace tw::consensus {

void Consensus::Prime(const rt::Context& ctx) {
  bool already = false;
  // Reading and changing the flags in one Apply lets just one caller win. From idle, {false,
  // false} becomes {true, false} and this call goes on; a second call turns that into {true, true}
  // and returns.
  isPriming_.Apply([&](PrimingState s) {
    already = s.running;
    return PrimingState{.running = true, .again = already};
  });
  // Another priming is under way; it goes once more when it ends, since it may have read the
  // epoch before this call's reason (a finalized epoch moving on) came.
  if (already) return;

  auto epoch = priming(ctx);
  while (epoch) {
    logger_->Info(ctx, "Primed for epoch", "epoch", epoch->str());
    if (!primeAgain()) return;
    epoch = priming(ctx);
  }
  logger_->Error(ctx, "Failed to prime validator", "error", epoch.error());
  logger_->Warn(ctx,
                "Validator will continue trying to prime. Mean while the node will not validating until primed, but "
                "syncing");
  // The retries run on the engine's context, whoever called.
  group_->Go([this](const rt::Context& gctx) -> rt::Error {
    auto* self = this;
    for (;;) {
      eth::U256 last = 0;
      auto err = retry::Retry(
          [&]() -> rt::Error {
            auto e = self->priming(gctx);
            // Returning the error is what makes the retry loop try again; the epoch travels out
            // through last because the callback can return only an error.
            if (!e) return e.error();
            last = *e;
            return {};
          },
          {retry::WithContext(gctx), retry::Attempts(0), retry::Delay(self->settings_.primeRetryDelay),
           retry::MaxDelay(self->settings_.primeRetryDelay), retry::MaxJitter(Duration::zero()),
           retry::DelayType(retry::FixedDelay), retry::WithClock(self->clock_), retry::LastErrorOnly(true),
           retry::OnRetry([&](unsigned n, const rt::Error& e) {
             self->logger_->Warn(gctx, "Failed to prime validator", "error", e, "attempt", n);
           })});
      if (err) {
        auto current = self->currentEpoch_.Get();
        self->logger_->Error(gctx, "Failed to prime validator, stopping priming retries due to unrecoverable error",
                             "epoch", current ? current->str() : std::string(), "error", err);
        // Both flags are cleared when the retries are given up, so that a later call to Prime can
        // start afresh. Left running, it would turn each later call away.
        self->isPriming_.Set(PrimingState{});
        return {};
      }
      self->logger_->Info(gctx, "Primed for epoch", "epoch", last.str());
      if (!self->primeAgain()) return {};
    }
  });
}

// Ends the run or claims the round asked for, in one step. {true, true} becomes {true, false} and
// gives true; {true, false} becomes idle and gives false. A call to Prime therefore either is seen
// here or finds the state idle and starts its own run.
bool Consensus::primeAgain() {
  bool again = false;
  isPriming_.Apply([&](PrimingState s) {
    again = s.again;
    return PrimingState{.running = again, .again = false};
  });
  return again;
}

// An epoch as result means there is nothing more to do for now, which includes waiting for
// finalization; an error means the attempt should be repeated.
rt::Result<eth::U256> Consensus::priming(const rt::Context& ctx) {
  auto epoch = currentEpoch_.Get();
  if (!epoch) return rt::New("current epoch not available");
  auto needs = contracts_->ValidatorNeedsPriming(ctx, validatorWalletAddress_, *epoch);
  if (!needs) return rt::Wrap("check validator priming status", needs.error());
  // This compares the node's earlier belief with the chain, so it has to come before primed_ is
  // overwritten below.
  if (*needs && primed_.Get()) {
    logger_->Warn(ctx,
                  "Missed prime detected: node believed it was primed but on-chain it is not. This may indicate a "
                  "chain reorg reverted the prime transaction.",
                  "address", validatorWalletAddress_.Hex(), "epoch", epoch->str());
  }
  primed_.Set(!*needs);
  if (!*needs) {
    logger_->Debug(ctx, "Validator already primed for current epoch", "address", validatorWalletAddress_.Hex(), "epoch",
                   epoch->str());
    return *epoch;
  }
  auto finalized = currentFinalizedEpoch_.Get();
  if (!finalized) return rt::New("finalized epoch not available");
  // Priming needs the epoch just before the current one to be finalized. With current epoch 8, a
  // finalized 7 goes on to send, while a finalized 6 stops here.
  if (*finalized + 1 != *epoch) {
    // Counted as primed: the node primes when the finalized epoch next moves on.
    logger_->Debug(ctx, "Cannot prime yet - prev epoch is not finalized", "currentEpoch", epoch->str(),
                   "finalizedEpoch", finalized->str());
    primed_.Set(true);
    return *epoch;
  }
  // Checked only now, so a node without a signer fails just when a transaction is really needed.
  if (!signer_) return rt::Wrap("prime validator", rt::New("no operator signer"));
  logger_->Info(ctx, "Priming validator", "address", validatorWalletAddress_.Hex(), "epoch", epoch->str());
  auto tx = contracts_->ValidatorPrime(ctx, *signer_, validatorWalletAddress_);
  if (!tx) return rt::Wrap("prime validator", tx.error());
  logger_->Info(ctx, "Validator priming transaction sent", "txHash", eth::TransactionHash(*tx).Hex(), "address",
                validatorWalletAddress_.Hex(), "epoch", epoch->str());
  // A sent transaction is not taken as proof. Only a second read that no longer asks for priming
  // sets primed_; until then it keeps the false stored above.
  auto again = contracts_->ValidatorNeedsPriming(ctx, validatorWalletAddress_, *epoch);
  if (!again) return rt::Wrap("check validator priming status", again.error());
  if (*again) return rt::New("validator still needs priming");
  primed_.Set(true);
  return *epoch;
}

// A node that is not a validator has nothing to prime and counts as primed.
bool Consensus::IsPrimed() const { return !IsValidator() || primed_.Get(); }

// An empty result means the read failed, not that the validator has no ban.
std::optional<tw::entities::BanDetails> Consensus::GetBanDetails(const rt::Context& ctx) {
  auto d = contracts_->GetBanDetails(ctx, validatorWalletAddress_);
  if (!d) {
    logger_->Error(ctx, "Failed to get validator ban details", "error", d.error(), "address", validatorWalletAddress_.Hex());
    return std::nullopt;
  }
  return *d;
}

}  // namespace tw::consensus
