#include "internal/utils/duration.hpp"

#include <gtest/gtest.h>

namespace tw::utils {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDuration, AcceptsTheGrammar) {
  struct Case {
    const char* text;
    int64_t nanos;
  } cases[] = {
      {"0", 0},
      {"30s", 30'000'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"+2h45m", 9'900'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"1\xC2\xB5s", 1000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"9223372036854775807ns", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.nanos) << c.text;
  }
}

TEST(ParseDuration, RejectsWithTheFixedTexts) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1", "time: missing unit in duration \"1\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {".s", "time: invalid duration \".s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(FormatDuration, ReadsBackToTheSameValue) {
  struct Case {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\xC2\xB5s"},
      {250'000'000, "250ms"},
      {10'000'000'000, "10s"},
      {90'000'000'000, "1m30s"},
      {7'200'000'000'000, "2h0m0s"},
      {-1'500'000'000, "-1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.nanos)), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->count(), c.nanos) << c.text;
  }
}

}  // namespace
}  // namespace tw::utils
