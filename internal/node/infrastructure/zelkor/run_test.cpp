// The start request's time limit, from the time left to the run's deadline.

#include "internal/node/infrastructure/zelkor/run.hpp"

#include <gtest/gtest.h>

namespace tw::zelkor {
namespace {

using namespace std::chrono_literals;

TEST(MaxExecutionMinutesTest, TimeLeftRoundedToTheNearestMinutePlusOne) {
  struct Case {
    const char* name;
    std::optional<rt::Duration> left;
    int64_t want;
  };
  // The answer steps up at the half minute: 29.999 s rounds to 0 and gives 1, 30 s rounds to 1 and
  // gives 2. A time left of zero or less gives 20, the same as no deadline, rather than 1.
  const std::vector<Case> cases = {
      {"no deadline", std::nullopt, 20},
      {"a deadline already passed", -1s, 20},
      {"a deadline now", 0s, 20},
      {"20 s", 20s, 1},
      {"29.999 s rounds down", 29999ms, 1},
      {"30 s rounds up", 30s, 2},
      {"10 min 29 s", 10min + 29s, 11},
      {"10 min 30 s: halves away from zero", 10min + 30s, 12},
      {"one nanosecond", 1ns, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaxExecutionMinutes(c.left), c.want) << c.name;
  }
  // The table covers the overload that takes the time left; these calls cover the one that takes
  // the context.
  EXPECT_EQ(MaxExecutionMinutes(rt::Context::Background()), 20);
  auto [past, cancel] = rt::WithDeadline(rt::Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(MaxExecutionMinutes(past), 20);
  cancel();
}

}  // namespace
}  // namespace tw::zelkor
