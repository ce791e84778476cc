#include "internal/platform/http/heap_trim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/platform/http/testing/serve.hpp"

namespace tw::http {
namespace {

using namespace std::chrono_literals;

// A trim runs on the trimmer's own task, never on the one that asks, and at most once a gap:
// what is asked for meanwhile is done once, when the gap is over.
TEST(HeapTrimmerTest, TrimsOnItsOwnTaskAtMostOnceAGap) {
  auto clock = std::make_shared<rt::FakeClock>();
  std::atomic<int> trims{0};
  std::atomic<bool> onCaller{false};
  const std::thread::id caller = std::this_thread::get_id();
  HeapTrimmer trimmer(clock, [&] {
    if (std::this_thread::get_id() == caller) onCaller = true;
    ++trims;
  });

  trimmer.Request();
  ASSERT_TRUE(testing::Eventually([&] { return trimmer.Trims() == 1; }));
  EXPECT_FALSE(onCaller);

  // A burst of requests within the gap: one trim, once the gap is over.
  for (int i = 0; i < 100; ++i) trimmer.Request();
  ASSERT_TRUE(clock->AwaitWaiters(1));
  clock->Advance(kHeapTrimGap - 1s);
  ASSERT_TRUE(clock->AwaitWaiters(1));
  EXPECT_EQ(trims, 1);
  clock->Advance(1s);
  ASSERT_TRUE(testing::Eventually([&] { return trimmer.Trims() == 2; }));

  // A delayed request past the gap waits for its own time.
  clock->Advance(kHeapTrimGap);
  trimmer.Request(11s);
  ASSERT_TRUE(clock->AwaitWaiters(1));
  clock->Advance(10s);
  ASSERT_TRUE(clock->AwaitWaiters(1));
  EXPECT_EQ(trims, 2);
  clock->Advance(1s);
  ASSERT_TRUE(testing::Eventually([&] { return trimmer.Trims() == 3; }));
  EXPECT_EQ(trims, 3);
}

}  // namespace
}  // namespace tw::http
