#include "internal/platform/kv/kv.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/fixtures/tempdir.hpp"
#include "test/fixtures/tsan_rocksdb.hpp"

namespace tw::kv {
namespace {

std::string Text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

class KvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir_.Sub("db"), {});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = *s;
  }
  std::string Read(const Reader& r, std::string_view key) {
    auto v = r.Get(View(key));
    if (!v) return rt::Is(v.error(), ErrNotFound) ? "<absent>" : v.error().Message();
    std::string out = Text(v->Data());
    EXPECT_FALSE(v->Close());
    return out;
  }
  std::vector<std::string> Keys(const Reader& r, IterOptions opts) {
    auto it = r.NewIter(opts);
    EXPECT_TRUE(it.has_value());
    std::vector<std::string> out;
    for (; (*it)->Valid(); (*it)->Next()) out.push_back(Text((*it)->Key()));
    EXPECT_FALSE((*it)->Close());
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(KvTest, SyncedWritesOfSeveralThreadsAllLand) {
  // Writes that meet: direct sets and batch commits from several threads at once. Under the
  // thread sanitizer this also shows that one thread's write never reads another's data
  // unseen (the engine merges writes that meet unless the store serialises them).
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  auto key = [](int t, int i) { return "t" + std::to_string(t) + "-" + std::to_string(i); };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string k = key(t, i);
        if (i % 2 == 0) {
          EXPECT_FALSE(store_->Set(View(k), View(k)));
          continue;
        }
        auto batch = store_->NewBatch();
        EXPECT_FALSE(batch->Set(View(k), View(k)));
        EXPECT_FALSE(store_->Commit(*batch));
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(Read(*store_, key(t, i)), key(t, i));
  }
}

TEST_F(KvTest, BatchIsInvisibleUntilCommitButReadableThroughItself) {
  ASSERT_FALSE(store_->Set(View("a"), View("committed")));
  auto batch = store_->NewBatch();
  ASSERT_FALSE(batch->Set(View("a"), View("pending")));
  ASSERT_FALSE(batch->Set(View("b"), View("new")));
  ASSERT_FALSE(batch->Delete(View("c")));

  EXPECT_EQ(Read(*store_, "a"), "committed");
  EXPECT_EQ(Read(*store_, "b"), "<absent>");
  EXPECT_EQ(Read(*batch, "a"), "pending");
  EXPECT_EQ(Read(*batch, "b"), "new");
  EXPECT_EQ(Keys(*batch, {}), (std::vector<std::string>{"a", "b"}));

  ASSERT_FALSE(store_->Commit(*batch));
  EXPECT_EQ(Read(*store_, "a"), "pending");
  EXPECT_EQ(Read(*store_, "b"), "new");
}

TEST_F(KvTest, DeleteRangeIsHalfOpenAndRefusesReadsThroughTheBatch) {
  for (auto k : {"k1", "k2", "k3", "k4"}) ASSERT_FALSE(store_->Set(View(k), View("v")));
  auto batch = store_->NewBatch();
  ASSERT_FALSE(batch->DeleteRange(View("k2"), View("k4")));
  ASSERT_FALSE(batch->Set(View("k3"), View("again")));  // a later set inside the range wins

  EXPECT_TRUE(rt::Is(batch->Get(View("k2")).error(), ErrBatchRangeRead));
  EXPECT_EQ(Read(*batch, "k1"), "v");
  EXPECT_TRUE(rt::Is(batch->NewIter({}).error(), ErrBatchRangeRead));

  ASSERT_FALSE(store_->Commit(*batch));
  EXPECT_EQ(Keys(*store_, {}), (std::vector<std::string>{"k1", "k3", "k4"}));
  EXPECT_EQ(Read(*store_, "k3"), "again");
}

TEST_F(KvTest, IteratorBoundsAndSnapshots) {
  for (auto k : {"a", "b", "c", "d"}) ASSERT_FALSE(store_->Set(View(k), View("v")));
  EXPECT_EQ(Keys(*store_, {.lower = "b", .upper = "d"}), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(Keys(*store_, {.lower = "c", .upper = ""}), (std::vector<std::string>{"c", "d"}));

  auto snap = store_->NewSnapshot();
  ASSERT_FALSE(store_->Delete(View("b")));
  ASSERT_FALSE(store_->Set(View("e"), View("v")));
  EXPECT_EQ(Keys(*snap, {}), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(Read(*snap, "e"), "<absent>");
  EXPECT_FALSE(snap->Close());
  EXPECT_EQ(Keys(*store_, {}), (std::vector<std::string>{"a", "c", "d", "e"}));
}

TEST_F(KvTest, PooledBatchesComeBackCleared) {
  {
    auto b = store_->NewBatch();
    ASSERT_FALSE(b->Set(View("x"), View("1")));
  }
  auto b = store_->NewBatch();
  EXPECT_EQ(b->Count(), 0u);
  ASSERT_FALSE(store_->Commit(*b));
  EXPECT_EQ(Read(*store_, "x"), "<absent>");
}

TEST_F(KvTest, CheckpointRefusesAnExistingDirectory) {
  ASSERT_FALSE(store_->Set(View("a"), View("1")));
  std::string cp = dir_.Sub("cp");
  ASSERT_FALSE(store_->Checkpoint(cp));
  EXPECT_TRUE(store_->Checkpoint(cp));
  auto copy = Store::Open(cp, {.log = nullptr, .createIfMissing = false});
  ASSERT_TRUE(copy.has_value()) << copy.error().Message();
  EXPECT_EQ(Read(**copy, "a"), "1");
}

}  // namespace
}  // namespace tw::kv
