/*
 * Compares the conversion with a table of inputs around zero and around the 256-bit limit.
 */
#include "internal/utils/bigint/bigint.hpp"

#include <gtest/gtest.h>

namespace tw::bigint {
namespace {

TEST(ToUint256, Cases) {
  const eth::BigInt two256 = eth::BigInt(1) << 256;
  // Inverting zero sets all 256 bits, giving 2^256 - 1. The last case also ends there: its
  // magnitude is masked to 1, then negated.
  const eth::U256 max = ~eth::U256(0);
  struct Case {
    std::optional<eth::BigInt> in;
    eth::U256 want;
  } cases[] = {
      {std::nullopt, 0},
      {eth::BigInt(0), 0},
      {eth::BigInt(42), 42},
      {eth::BigInt(-1), max},
      {eth::BigInt(-2), max - 1},
      {two256 - 1, max},
      {two256, 0},
      {two256 + 5, 5},
      {-(two256 + 1), max},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUint256(c.in), c.want) << (c.in ? c.in->str() : "none");
  }
}

}  // namespace
}  // namespace tw::bigint
