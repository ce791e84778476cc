// A run's time budget from its gas limit, and its storage changes as page writes.

#include "internal/node/infrastructure/zelkorglue/zelkor_provider.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tw::zelkorglue {
namespace {

// Builds one storage change whose page index sits big-endian in key bytes 32 to 35, with 0xAA in
// the bytes before it. Each 32-byte chunk of the value is filled with its own number, so a length
// of 64 gives 32 ones and then 32 twos, and a chunk can be recognised from any one of its bytes.
dbcommon::StorageStateItem Change(uint32_t page, size_t length) {
  dbcommon::StorageStateItem c;
  c.Key.fill(0xAA);
  c.Key[32] = static_cast<uint8_t>(page >> 24);
  c.Key[33] = static_cast<uint8_t>(page >> 16);
  c.Key[34] = static_cast<uint8_t>(page >> 8);
  c.Key[35] = static_cast<uint8_t>(page);
  for (size_t i = 0; i < length; ++i) c.Value.push_back(static_cast<uint8_t>(i / 32 + 1));
  return c;
}

// Reads the index back in the byte order Change wrote it. The upper bytes are widened before the
// shift because a uint8_t promotes to int, where 0xFF shifted by 24 would reach the sign bit.
uint32_t PageOf(const storage::TrieInsertEntry& e) {
  return static_cast<uint32_t>(e.Key[32]) << 24 | static_cast<uint32_t>(e.Key[33]) << 16 |
         static_cast<uint32_t>(e.Key[34]) << 8 | e.Key[35];
}

TEST(RunTimeBudgetTest, MillisecondsClampedToWhatTheClockCounts) {
  struct Case {
    int64_t gasLimitMs;
    rt::Duration want;
  };
  // Zero and negative limits both give an empty budget. The last row is one millisecond more than
  // the clock type can hold, so it must stop at the maximum instead of overflowing in the
  // conversion.
  const std::vector<Case> cases = {
      {300000, std::chrono::seconds(300)},
      {1, std::chrono::milliseconds(1)},
      {0, rt::Duration::zero()},
      {-5, rt::Duration::zero()},
      // The call service's largest gas, with no cap configured: 2^63 - 1 ms.
      {std::numeric_limits<int64_t>::max(), rt::Duration::max()},
      {std::chrono::duration_cast<std::chrono::milliseconds>(rt::Duration::max()).count() + 1, rt::Duration::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunTimeBudget(c.gasLimitMs), c.want) << c.gasLimitMs;
  }
}

TEST(StorageDeltasToEntriesTest, ChunksBecomeConsecutivePages) {
  struct Case {
    std::string name;
    std::vector<dbcommon::StorageStateItem> changes;
    std::vector<uint32_t> pages;
    std::string error{};
  };
  std::vector<Case> cases = {
      {"64 bytes at page 7: pages 7 and 8", {Change(7, 64)}, {7, 8}},
      {"order of changes and chunks kept", {Change(9, 32), Change(2, 64)}, {9, 2, 3}},
      {"the page index wraps", {Change(0xFFFFFFFF, 64)}, {0xFFFFFFFF, 0}},
      {"an empty value writes nothing", {Change(4, 0)}, {}},
      {"33 bytes fail", {Change(7, 33)}, {}, "storage delta value length not multiple of 32: 33: unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = StorageDeltasToEntries(c.changes);
    if (!c.error.empty()) {
      ASSERT_FALSE(entries);
      EXPECT_EQ(entries.error().Message(), c.error);
      // A failed conversion has no entries to look at, so the page checks below are skipped.
      continue;
    }
    ASSERT_TRUE(entries);
    std::vector<uint32_t> pages;
    for (const auto& e : *entries) {
      pages.push_back(PageOf(e));
      EXPECT_EQ(e.Key[0], 0xAA);
    }
    EXPECT_EQ(pages, c.pages);
    // Chunks hold one repeated byte, so this shows that the last page received the last chunk: for
    // Change(2, 64) both sides are 2. The guard is needed because back() on an empty vector is
    // undefined.
    if (!entries->empty()) {
      EXPECT_EQ(entries->back().Val[0], c.changes.back().Value.back());
    }
  }
}

}  // namespace
}  // namespace tw::zelkorglue
