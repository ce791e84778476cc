/*
 * Checks that guarded cells start at zero values, apply updates atomically across threads, and
 * survive a function that throws.
 */
#include "internal/platform/threads/value_cell.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw::threads {
namespace {

// The cells value-initialise their member; a plain bool or integer would otherwise be
// indeterminate.
TEST(ValueCellTest, FreshCellsHoldZeroValues) {
  ValueR<bool> b;
  ValueR<uint64_t> n;
  Value<std::shared_ptr<int>> p;
  EXPECT_FALSE(b.Get());
  EXPECT_EQ(n.Get(), 0u);
  EXPECT_EQ(p.Get(), nullptr);
}

TEST(ValueCellTest, ConcurrentApplyLosesNoIncrement) {
  ValueR<uint64_t> r;
  Value<uint64_t> m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        r.Apply([](uint64_t v) { return v + 1; });
        m.Apply([](uint64_t v) { return v + 2; });
      }
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads * 5000 steps of 1 give 40000, and steps of 2 give 80000.
  EXPECT_EQ(r.Get(), 40000u);
  EXPECT_EQ(m.Get(), 80000u);
}

TEST(ValueCellTest, ThrowingApplyLeavesValueAndUnlocks) {
  ValueR<int> r(5);
  EXPECT_THROW(r.Apply([](int) -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(r.Get(), 5);
  // Would block if the throw had left the lock held.
  r.Set(6);
  EXPECT_EQ(r.Get(), 6);
}

}  // namespace
}  // namespace tw::threads
