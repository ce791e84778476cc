/*
 * Checks the fee and gas-limit functions with small numbers at their boundaries: the ends of the
 * time range, rounding, absent values, the 256-bit edge and the exhaustion ratio. The cases call
 * the functions directly and need no chain; the escalator gets a null logger, which it skips.
 */
#include "internal/node/infrastructure/transact/fees.hpp"

#include <gtest/gtest.h>

#include "internal/node/infrastructure/transact/errors.hpp"

namespace tw::transact {
namespace {

using namespace std::chrono_literals;
using eth::BigInt;

TEST(FeesTest, MultiplierAndEscalatedCap) {
  EXPECT_DOUBLE_EQ(CalculateMultiplier(10s), 10);
  EXPECT_DOUBLE_EQ(CalculateMultiplier(-5s), 10);
  // Halfway along the slope: (155 - 10) / 290 is 0.5, so the result is 1 + 9 × 0.5.
  EXPECT_DOUBLE_EQ(CalculateMultiplier(155s), 5.5);
  EXPECT_GT(CalculateMultiplier(299s), 1);
  EXPECT_LT(CalculateMultiplier(299s), 1.1);
  EXPECT_DOUBLE_EQ(CalculateMultiplier(300s), 1);
  GasEscalator esc(nullptr);
  // The multiplier 5.5 becomes 550, and 1000 × 550 / 100 is 5500.
  EXPECT_EQ(esc.CalculateGasFeeCap(rt::Context::Background(), BigInt(1000), 155s), Wei(BigInt(5500)));
  EXPECT_EQ(esc.CalculateGasFeeCap(rt::Context::Background(), BigInt(0), 5s), Wei(BigInt(0)));
  EXPECT_EQ(esc.CalculateGasFeeCap(rt::Context::Background(), std::nullopt, 5s), Wei());
}

TEST(FeesTest, Bumps) {
  struct Case {
    Wei in, want;
  };
  for (const auto& c : std::vector<Case>{{BigInt(100), BigInt(115)}, {BigInt(1), BigInt(1)}, {BigInt(0), BigInt(0)},
                                        {std::nullopt, std::nullopt}}) {
    EXPECT_EQ(BumpGasFeeCapForReplacement(c.in), c.want);
  }
  struct Blend {
    Wei current, suggested, want;
  };
  // A suggestion of 100 gives 120 and beats 115; a suggestion of 90 gives 108 and loses. Without a
  // current cap the suggestion is ignored.
  for (const auto& c : std::vector<Blend>{{BigInt(100), BigInt(100), BigInt(120)},
                                         {BigInt(100), BigInt(90), BigInt(115)},
                                         {BigInt(100), std::nullopt, BigInt(115)},
                                         {std::nullopt, BigInt(100), std::nullopt},
                                         {BigInt(0), BigInt(100), BigInt(0)}}) {
    EXPECT_EQ(BlendedBump(c.current, c.suggested), c.want);
  }
  EXPECT_EQ(GasFeeCeiling(BigInt(7)), Wei(BigInt(70)));
  EXPECT_EQ(GasFeeCeiling(BigInt(0)), Wei());
}

TEST(FeesTest, RangeOfCaps) {
  // The largest value of 256 bits passes; adding one needs 257 bits and fails.
  BigInt max256 = (BigInt(1) << 256) - 1;
  EXPECT_FALSE(AssertGasFeeCapsInRange(max256, std::nullopt));
  auto err = AssertGasFeeCapsInRange(BigInt(1) << 256, BigInt(1));
  ASSERT_TRUE(err);
  EXPECT_TRUE(rt::Is(err, ErrGasFeeCapOutOfRange));
  EXPECT_EQ(err.Message(), "GasFeeCap bitLen=257 exceeds 256: gas fee cap out of uint256 range");
  // The fee cap is in range here, so the check reaches the tip.
  err = AssertGasFeeCapsInRange(BigInt(1), BigInt(1) << 300);
  EXPECT_EQ(err.Message(), "GasTipCap bitLen=301 exceeds 256: gas fee cap out of uint256 range");
  EXPECT_EQ(BigBitLen(std::nullopt), 0u);
}

TEST(FeesTest, GasLimits) {
  rt::Error tooBig = rt::New("exceeds block's gas limit 30000000 for this chain");
  uint64_t limit = 60'000'000;
  EXPECT_TRUE(CapGasLimitToBlockLimit(limit, tooBig));
  EXPECT_EQ(limit, 30'000'000u);
  limit = 20'000'000;
  EXPECT_FALSE(CapGasLimitToBlockLimit(limit, tooBig));
  EXPECT_EQ(limit, 20'000'000u);
  EXPECT_EQ(ParseBlockGasLimit(rt::New("block's gas limit x")), 0u);
  // Too large for 64 bits, so it reads as no limit at all.
  EXPECT_EQ(ParseBlockGasLimit(rt::New("block's gas limit 99999999999999999999999")), 0u);
  EXPECT_FALSE(CapGasLimitToBlockLimit(limit, {}));

  // Exactly 0.7 already counts as exhausted.
  EXPECT_TRUE(IsGasExhaustion(100000, 70000));
  EXPECT_FALSE(IsGasExhaustion(100000, 69999));
  EXPECT_FALSE(IsGasExhaustion(0, 5));
  uint64_t gas = 100000;
  BumpGasLimitIfExhausted(gas, 90000);
  EXPECT_EQ(gas, 200000u);
  BumpGasLimitIfExhausted(gas, std::nullopt);
  EXPECT_EQ(gas, 200000u);
}

}  // namespace
}  // namespace tw::transact
