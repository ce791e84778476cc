#include "internal/shared/helpers/retry/retry.hpp"

#include "test/support/support.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace tw::retry {
namespace {

using namespace std::chrono_literals;

TEST(Retry, AttemptsDelaysAndPrecedence) {
  auto clock = std::make_shared<testsupport::JumpClock>();
  // Options already in the context prevail over ones added later.
  auto ctx = WithRetryOptions(rt::Context::Background(), {Attempts(4), WithClock(clock)});
  ctx = WithRetryOptions(ctx, {Attempts(7), Delay(1s), MaxDelay(3s), BackOffDelay()});
  const rt::Error boom = rt::New("boom");
  int calls = 0;
  auto got = Do(ctx, [&] {
    ++calls;
    return boom;
  });
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(rt::Is(got, boom));
  EXPECT_EQ(clock->Waits(), (std::vector<rt::Duration>{1s, 2s, 3s}));
}

TEST(Retry, UnrecoverableStopsAndDeadlineWrapsRememberedError) {
  int calls = 0;
  auto err = Do(rt::Context::Background(), [&] { ++calls; return Unrecoverable(rt::New("fatal")); });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.Message(), "fatal");

  auto clock = std::make_shared<rt::FakeClock>();
  auto [ctx, cancel] = rt::WithCancel(WithRetryOptions(rt::Context::Background(), {WithClock(clock)}));
  rt::Error got;
  std::thread t([&, c = ctx] { got = Do(c, [] { return rt::New("E"); }); });
  ASSERT_TRUE(clock->AwaitWaiters(1));
  cancel();
  t.join();
  EXPECT_EQ(got.Message(), "after 1 failed attempts, context canceled: E");
}

}  // namespace
}  // namespace tw::retry
