#pragma once

// Fee caps and gas limits: time-based escalation, replacement bumps, ceilings, range checks,
// and gas-limit corrections from the chain node's answers. Fees are wei in arbitrary
// precision; divisions round down; "absent" is an empty optional.

#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/rt/error.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::transact {

using Wei = std::optional<eth::BigInt>;
using Seconds = std::chrono::duration<double>;

// The multiplier for the time left to a deadline: 10 at or below 10 s, falling linearly to 1 at
// 300 s and above.
double CalculateMultiplier(std::chrono::nanoseconds remaining);

class GasEscalator {
 public:
  explicit GasEscalator(logging::CtxLoggerPtr logger) : logger_(std::move(logger)) {}
  double CalculateMultiplier(std::chrono::nanoseconds remaining) const { return transact::CalculateMultiplier(remaining); }
  // base × (multiplier × 100, truncated) / 100; an absent or non-positive base is returned as it is.
  Wei CalculateGasFeeCap(const rt::Context& ctx, const Wei& base, std::chrono::nanoseconds remaining) const;

 private:
  logging::CtxLoggerPtr logger_;
};

// cap × 115 / 100; absent or non-positive caps unchanged.
Wei BumpGasFeeCapForReplacement(const Wei& cap);
// The larger of current × 115 / 100 and suggested × 120 / 100 (the latter only when positive).
Wei BlendedBump(const Wei& current, const Wei& suggested);
// base × 10; none for an absent or non-positive base.
Wei GasFeeCeiling(const Wei& base);
// ErrGasFeeCapOutOfRange when a cap needs more than 256 bits (fee cap checked first).
rt::Error AssertGasFeeCapsInRange(const Wei& gasFeeCap, const Wei& gasTipCap);
unsigned BigBitLen(const Wei& v);

// The block gas limit named in a chain error ("block's gas limit <digits>"), 0 when absent.
uint64_t ParseBlockGasLimit(const rt::Error& err);
// Lowers gasLimit to the block gas limit named in err when that is below it.
bool CapGasLimitToBlockLimit(uint64_t& gasLimit, const rt::Error& err);
// gas used / gas limit ≥ 0.7.
bool IsGasExhaustion(uint64_t gasLimit, uint64_t gasUsed);
// Doubles gasLimit when the receipt's gas use shows exhaustion.
void BumpGasLimitIfExhausted(uint64_t& gasLimit, std::optional<uint64_t> receiptGasUsed);

}  // namespace tw::transact
