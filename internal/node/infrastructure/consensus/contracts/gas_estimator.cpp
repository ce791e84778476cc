/*
 * Sets the tip, fee cap and gas limit of a transaction from the latest block header, a suggested
 * tip and a gas estimate for the packed call. BindMethodOptsFee wraps the work as an updater to be
 * run later, BindOptsFee limits its time and writes the result into the options, and
 * EstimateGasFee does the arithmetic. Successful estimates are doubled, capped at the block gas
 * limit and remembered in greatestGas_ for the longest input so far. A failed estimate falls back
 * on that record, then on the block gas limit, unless the revert is an unrecoverable one.
 */
#include <limits>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"

namespace tw::contracts {
namespace {

// Twice the gas, saturating.
uint64_t Doubled(uint64_t gas) {
  // Comparing with half the maximum first keeps the product from wrapping round to a small number.
  return gas > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : gas * 2;
}

// A block gas limit of 0 means no cap: 60000 stays 60000 with limit 0 and becomes 50000 with limit
// 50000.
uint64_t CapAt(uint64_t gas, uint64_t blockGasLimit) {
  return blockGasLimit != 0 && blockGasLimit < gas ? blockGasLimit : gas;
}

}  // namespace

// The updater owns copies of the method and arguments and a shared pointer to the client, so it
// may outlive the caller's scope. Each run estimates afresh.
TransactOptsUpdater Contracts::BindMethodOptsFee(Method method, std::vector<eth::abi::Value> args) {
  return [self = shared_from_this(), method = std::move(method), args = std::move(args)](
             const rt::Context& ctx, eth::TransactOpts& opts) -> rt::Error {
    return WrapRPCError(self->BindOptsFee(ctx, opts, method, args), "bind opts fee");
  };
}

// The options are written after the estimate has succeeded, so on an error they are left as they
// were.
rt::Error Contracts::BindOptsFee(const rt::Context& ctx, eth::TransactOpts& opts, const Method& method,
                                 const std::vector<eth::abi::Value>& args) {
  rt::Context estimateCtx = ctx;
  // Does nothing unless a deadline is set below, so the release after the estimate fits both
  // paths.
  rt::CancelFunc release = [] {};
  if (auto deadline = ctx.Deadline()) {
    // Half of what is left, on the client's clock.
    const auto left = *deadline - std::chrono::steady_clock::now();
    // With 10 seconds left the estimate gets 5, which leaves the rest for the steps that follow
    // under ctx. The remaining time is measured on the steady clock and then added to the client's
    // clock, as the two need not agree.
    std::tie(estimateCtx, release) = rt::WithClockDeadline(ctx, clock_, clock_->Now() + left / 2);
  }
  auto fee = EstimateGasFee(estimateCtx, opts.from, method, args);
  release();
  if (!fee) return rt::Wrap("estimate gas fee for transact opts", fee.error());
  opts.gasTipCap = eth::BigInt(fee->gasTipCap);
  opts.gasFeeCap = eth::BigInt(fee->gasFeeCap);
  // 0 leaves the limit to the sending code's own estimate: never sign with gas 0.
  opts.gasLimit = fee->gas;
  logger_->Debug(ctx, "bind transact opts with gas fee", "method", method.name, "gasTipCap", fee->gasTipCap.str(),
                 "gasFeeCap", fee->gasFeeCap.str(), "gasLimit", fee->gas);
  return {};
}

rt::Result<GasFee> Contracts::EstimateGasFee(const rt::Context& ctx, const eth::Address& from, const Method& method,
                                             const std::vector<eth::abi::Value>& args) {
  if (!method.abi) return rt::Errorf("pack data for {}: no ABI", method.name);
  auto data = method.abi->Pack(method.name, args);
  if (!data) return rt::Wrapf(data.error(), "pack data for {}", method.name);
  auto header = client_->HeaderByNumber(ctx, std::nullopt);
  if (!header) return rt::Wrapf(header.error(), "get latest block header for {}", method.name);
  eth::U256 tip = 0;
  // A failed or negative suggestion is no reason to stop; the check for the sign comes before the
  // cast to an unsigned type.
  if (auto suggested = client_->SuggestGasTipCap(ctx); suggested && *suggested >= 0) {
    tip = static_cast<eth::U256>(*suggested);
  } else {
    logger_->Debug(ctx, "SuggestGasTipCap failed, using 0 (zkSync doesn't use priority fees)", "error",
                   suggested ? rt::New("negative tip") : suggested.error());
  }
  // A header without a base fee does not occur on the settlement chain; it counts as 0.
  const eth::U256 baseFee = header->baseFee.value_or(0);
  // The cap still covers the tip if the base fee doubles: tip 2 and base fee 100 give 202.
  const eth::U256 feeCap = tip + 2 * baseFee;
  const uint64_t blockGasLimit = header->gasLimit;
  const auto len = static_cast<int64_t>(data->size());

  ethrpc::CallMsg msg{.from = from, .to = method.address, .gas = 0, .gasPrice = std::nullopt, .gasFeeCap = feeCap,
                      .gasTipCap = tip, .value = eth::U256(0), .data = *data, .accessList = {}};
  auto estimate = client_->EstimateGas(ctx, msg);
  if (estimate) {
    const uint64_t adjusted = CapAt(Doubled(*estimate), blockGasLimit);
    // The record is chosen by input length, not by gas: an equal or shorter input leaves it as it
    // is.
    greatestGas_.Apply([&](GreatestGas rec) { return rec.len < len ? GreatestGas{len, adjusted} : rec; });
    logger_->Debug(ctx, "the greatest gas fee updated", "gasTipCap", tip.str(), "gasFeeCap", feeCap.str(), "gas",
                   *estimate, "adjustedGas", adjusted);
    return GasFee{tip, feeCap, adjusted};
  }
  // A revert the transaction path never retries ends the step here, before anything is signed.
  const RPCError decoded = DecodeSubmitError(estimate.error());
  if (IsUnrecoverableConsensusRevertError(decoded.ErrorName)) return estimate.error();
  const GreatestGas rec = greatestGas_.Get();
  // Both fields are 0 until an estimate has succeeded.
  if (rec.len != 0 || rec.gas != 0) {
    uint64_t gas = rec.gas;
    if (rec.len < len) {
      // The record already holds a doubled figure, so an estimate of 30000 is stored as 60000 and
      // gives 120000 for a longer input.
      gas = Doubled(rec.gas);
      logger_->Debug(ctx, "estimate gas failed, using cached gas with safety multiplier", "cachedGas", rec.gas,
                     "estimatedGas", gas, "cachedInputLen", rec.len, "currentInputLen", len, "multiplier", 2);
    } else {
      logger_->Debug(ctx, "estimate gas failed, using cached gas estimate", "estimatedGas", gas, "cachedInputLen",
                     rec.len, "currentInputLen", len);
    }
    // The cap is applied again because the record may stem from a block with another limit.
    return GasFee{tip, feeCap, CapAt(gas, blockGasLimit)};
  }
  logger_->Warn(ctx, "estimate gas failed, using block gas limit as fallback", "error", estimate.error(),
                "blockGasLimit", blockGasLimit);
  // If the header's limit is 0 as well, the result is 0, which BindOptsFee passes on as no limit
  // set.
  return GasFee{tip, feeCap, blockGasLimit};
}

}  // namespace tw::contracts
