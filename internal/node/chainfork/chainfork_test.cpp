/*
 * Pins down the edges of fork activation: a fork is on at its exact instant and still off just
 * before it, whether asked through IsFeatureEnabled or through the helpers for one fork.
 */
#include "internal/node/chainfork/chainfork.hpp"

#include <gtest/gtest.h>

#include "internal/platform/rt/panic.hpp"

namespace tw::chainfork {
namespace {

using namespace std::chrono;

Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year_month_day{year(y), month(mo), day(d)}) + hours(h) + minutes(mi) + seconds(s);
}

TEST(IsFeatureEnabled, ComparesWithTheInstant) {
  const Time instant = At(2026, 4, 3, 9, 54, 15);
  EXPECT_TRUE(IsFeatureEnabled(kTxValueInMessageActivation, instant));
  EXPECT_FALSE(IsFeatureEnabled(kTxValueInMessageActivation, instant - nanoseconds(1)));
  // 11:54:15+02:00 is 09:54:15 UTC, so the offset must be applied before comparing.
  EXPECT_TRUE(IsFeatureEnabled("2026-04-03T11:54:15+02:00", instant));
  EXPECT_FALSE(IsFeatureEnabled("2026-04-03T09:54:15.5Z", instant));
  // A time without the T and a zone panics instead of reading as off.
  EXPECT_THROW(IsFeatureEnabled("2026-04-03 09:54:15", instant), rt::PanicError);
}

TEST(ForkSchedule, StoragePagesLimit) {
  EXPECT_EQ(StoragePagesLimit(At(2026, 5, 9, 23, 59, 59)), 1000u);
  EXPECT_EQ(StoragePagesLimit(At(2026, 5, 10, 0, 0, 0)), 655360u);
  EXPECT_FALSE(TxValueInMessage(At(2026, 4, 3, 9, 54, 14)));
  EXPECT_TRUE(TxValueInMessage(At(2026, 4, 3, 9, 54, 15)));
}

}  // namespace
}  // namespace tw::chainfork
