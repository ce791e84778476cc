/*
 * Computes fee caps and gas limits as plain arithmetic on values passed in, with no state beyond
 * the escalator's optional logger. Fee caps are raised by percentages in whole-number steps, and
 * most of these functions hand absent or non-positive amounts back before any arithmetic. Gas
 * limits are corrected in place from two sources: a limit quoted in an error text, and the gas use
 * reported in a receipt.
 */
#include "internal/node/infrastructure/transact/fees.hpp"

#include <cctype>
#include <limits>

#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/node/infrastructure/transact/manager_text.hpp"

namespace tw::transact {
namespace {

using detail::Positive;

// Multiplies before dividing, so the only rounding is the final one: 1 × 115 / 100 gives 1, so a
// cap that small does not grow.
eth::BigInt MulDiv(const eth::BigInt& v, unsigned mul, unsigned div) { return v * mul / div; }

}  // namespace

double CalculateMultiplier(std::chrono::nanoseconds remaining) {
  const double r = std::chrono::duration_cast<Seconds>(remaining).count();
  if (r <= 10) return 10;
  if (r >= 300) return 1;
  return 1 + 9 * (1 - (r - 10) / 290);
}

Wei GasEscalator::CalculateGasFeeCap(const rt::Context& ctx, const Wei& base, std::chrono::nanoseconds remaining) const {
  if (!Positive(base)) return base;
  const double multiplier = CalculateMultiplier(remaining);
  // Two decimals of the multiplier survive: 299 s gives about 1.031, so m is 103.
  const auto m = static_cast<unsigned>(multiplier * 100);
  eth::BigInt next = *base * m / 100;
  if (logger_) {
    logger_->Debug(ctx, "GasFeeCap calculated", "original", base->str(), "new", next.str(), "timeRemaining", remaining,
                   "multiplier", multiplier);
  }
  return next;
}

Wei BumpGasFeeCapForReplacement(const Wei& cap) {
  if (!Positive(cap)) return cap;
  return MulDiv(*cap, 115, 100);
}

Wei BlendedBump(const Wei& current, const Wei& suggested) {
  if (!current) return std::nullopt;
  // A non-positive current cap comes back as it is, even when a suggestion exists.
  if (*current <= 0) return current;
  eth::BigInt bump = MulDiv(*current, 115, 100);
  if (Positive(suggested)) {
    eth::BigInt market = MulDiv(*suggested, 120, 100);
    if (market > bump) return market;
  }
  return bump;
}

Wei GasFeeCeiling(const Wei& base) {
  if (!Positive(base)) return std::nullopt;
  return *base * 10;
}

unsigned BigBitLen(const Wei& v) {
  if (!v || *v == 0) return 0;
  eth::BigInt x = *v < 0 ? eth::BigInt(-*v) : *v;
  return static_cast<unsigned>(eth::Msb(x)) + 1;
}

rt::Error AssertGasFeeCapsInRange(const Wei& gasFeeCap, const Wei& gasTipCap) {
  if (unsigned bits = BigBitLen(gasFeeCap); bits > 256) {
    return rt::Wrap(fmt::format("GasFeeCap bitLen={} exceeds {}", bits, 256), ErrGasFeeCapOutOfRange);
  }
  if (unsigned bits = BigBitLen(gasTipCap); bits > 256) {
    return rt::Wrap(fmt::format("GasTipCap bitLen={} exceeds {}", bits, 256), ErrGasFeeCapOutOfRange);
  }
  return {};
}

uint64_t ParseBlockGasLimit(const rt::Error& err) {
  if (!err) return 0;
  const std::string text = err.Message();
  static constexpr std::string_view kPhrase = "block's gas limit ";
  auto at = text.find(kPhrase);
  if (at == std::string::npos) return 0;
  uint64_t v = 0;
  bool any = false;
  for (size_t i = at + kPhrase.size(); i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161 a final digit 5 still fits, while 6 makes the whole result 0.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
    any = true;
  }
  return any ? v : 0;
}

bool CapGasLimitToBlockLimit(uint64_t& gasLimit, const rt::Error& err) {
  if (!err) return false;
  const uint64_t limit = ParseBlockGasLimit(err);
  // Zero means no usable number was found, and the limit is never raised.
  if (limit == 0 || limit >= gasLimit) return false;
  gasLimit = limit;
  return true;
}

bool IsGasExhaustion(uint64_t gasLimit, uint64_t gasUsed) {
  // The zero test must come first because it guards the division.
  return gasLimit > 0 && static_cast<double>(gasUsed) / static_cast<double>(gasLimit) >= 0.7;
}

void BumpGasLimitIfExhausted(uint64_t& gasLimit, std::optional<uint64_t> receiptGasUsed) {
  if (receiptGasUsed && IsGasExhaustion(gasLimit, *receiptGasUsed)) gasLimit *= 2;
}

}  // namespace tw::transact
