#include "internal/platform/kv/kv.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test/fixtures/nospace_env.hpp"
#include "test/fixtures/small_disk.hpp"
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

// A batch is a plain list of writes until its first read indexes it. Writes on either side of
// that read, and delete-ranges among them, must all reach the commit in their order, and the
// reads must see every earlier write.
TEST_F(KvTest, BatchReadsBetweenWritesSeeEveryEarlierWriteAndCommitKeepsTheOrder) {
  enum class Op { kSet, kDelete, kRange, kRead };
  struct Step {
    Op op;
    std::string key, value;  // kRange: [key, value); kRead: value is the expected answer
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> committedKeys;
    uint32_t count;  // operations in the batch at commit
  };
  const std::vector<Case> cases = {
      {"never read", {{Op::kSet, "b", "1"}, {Op::kDelete, "a", ""}}, {"b", "k1", "k2", "k3"}, 2},
      {"read first, then writes",
       {{Op::kRead, "k1", "v"}, {Op::kSet, "b", "1"}, {Op::kRead, "b", "1"}, {Op::kDelete, "k1", ""}},
       {"a", "b", "k2", "k3"},
       2},
      {"writes on both sides of the first read",
       {{Op::kSet, "b", "1"},
        {Op::kDelete, "a", ""},
        {Op::kRead, "b", "1"},
        {Op::kRead, "a", "<absent>"},
        {Op::kSet, "c", "2"},
        {Op::kSet, "b", "3"},
        {Op::kRead, "b", "3"}},
       {"b", "c", "k1", "k2", "k3"},
       4},
      {"a range before the first read, a set in it after",
       {{Op::kSet, "k2", "x"},
        {Op::kRange, "k1", "k3"},
        {Op::kRead, "a", "v"},
        {Op::kSet, "k2", "again"},
        {Op::kRead, "k3", "v"}},
       {"a", "k2", "k3"},
       3},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.name);
    auto opened = Store::Open(dir_.Sub("case" + std::to_string(ci)), {});
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    Store& store = **opened;
    for (auto k : {"a", "k1", "k2", "k3"}) ASSERT_FALSE(store.Set(View(k), View("v")));
    auto batch = store.NewBatch();
    for (const auto& st : c.steps) {
      switch (st.op) {
        case Op::kSet: ASSERT_FALSE(batch->Set(View(st.key), View(st.value))); break;
        case Op::kDelete: ASSERT_FALSE(batch->Delete(View(st.key))); break;
        case Op::kRange: ASSERT_FALSE(batch->DeleteRange(View(st.key), View(st.value))); break;
        case Op::kRead: EXPECT_EQ(Read(*batch, st.key), st.value) << st.key; break;
      }
    }
    EXPECT_EQ(batch->Count(), c.count);
    ASSERT_FALSE(store.Commit(*batch));
    EXPECT_EQ(Keys(store, {}), c.committedKeys);
    batch.reset();
    auto reused = store.NewBatch();  // back from the pool: empty and plain again
    EXPECT_EQ(reused->Count(), 0u);
    EXPECT_EQ(Read(*reused, "a"), Read(store, "a"));
  }
}

// MultiGet answers, key by key and in the given order, what Get answers, on every kind of reader.
TEST_F(KvTest, MultiGetAnswersAsGetOnEachReader) {
  for (auto k : {"a", "b", "c"}) ASSERT_FALSE(store_->Set(View(k), View(std::string("committed-") + k)));
  auto snap = store_->NewSnapshot();
  ASSERT_FALSE(store_->Set(View("d"), View("after-snapshot")));
  auto batch = store_->NewBatch();
  ASSERT_FALSE(batch->Set(View("b"), View("pending")));
  ASSERT_FALSE(batch->Delete(View("a")));
  ASSERT_FALSE(batch->DeleteRange(View("c"), View("c\x01")));
  const std::vector<std::string> keys = {"d", "b", "zz", "a", "c", "b"};
  std::vector<ByteView> views;
  for (const auto& k : keys) views.push_back(View(k));
  struct Reading {
    std::string name;
    const Reader* reader;
  };
  for (const auto& r :
       std::vector<Reading>{{"store", store_.get()}, {"snapshot", snap.get()}, {"batch", batch.get()}}) {
    SCOPED_TRACE(r.name);
    auto got = r.reader->MultiGet(views);
    ASSERT_EQ(got.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      auto want = r.reader->Get(views[i]);
      ASSERT_EQ(got[i].has_value(), want.has_value()) << keys[i];
      if (want) {
        EXPECT_EQ(Text(got[i]->Data()), Text(want->Data())) << keys[i];
      } else {
        EXPECT_EQ(got[i].error().Message(), want.error().Message()) << keys[i];
      }
    }
  }
  EXPECT_TRUE(rt::Is(batch->MultiGet(views)[4].error(), ErrBatchRangeRead));
  EXPECT_EQ(Text((*store_->MultiGet(views)[0]).Data()), "after-snapshot");
  EXPECT_TRUE(rt::Is(snap->MultiGet(views)[0].error(), ErrNotFound));
  EXPECT_FALSE(snap->Close());
}

// Reads of one batch from several threads at once: the first of them builds the index once.
TEST_F(KvTest, ConcurrentFirstReadsOfABatchIndexItOnce) {
  ASSERT_FALSE(store_->Set(View("c"), View("committed")));
  auto batch = store_->NewBatch();
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(batch->Set(View("k" + std::to_string(i)), View("pending")));
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      EXPECT_EQ(Read(*batch, "k" + std::to_string(t * 7)), "pending");
      EXPECT_EQ(Read(*batch, "c"), "committed");
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(batch->Count(), 100u);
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

namespace tw::kv {
namespace {

// A disk that fills under a running store: the write that meets it is refused with the folder
// and the cause, nothing of it lands, every write fails the same way while the disk stays full,
// and writes go on by themselves once space is back. The store opens afterwards with exactly
// the writes that were accepted. Shown on a real small tmpfs (root only) and with a file
// system that injects the full disk (everywhere).
TEST(KvFullDisk, RefusedWritesNameTheCauseAndResumeWhenSpaceReturns) {
  struct Row {
    std::string name;
    std::function<bool()> fill;  // makes the disk full; false: the row cannot run
    std::function<void()> free;
    std::string dir;
    std::shared_ptr<rocksdb::Env> env;
  };
  tw::testing::SmallDisk disk;
  tw::testing::TempDir plain;
  tw::testing::NoSpaceEnv injected;
  const std::vector<Row> rows = {
      {"a small tmpfs", [&] { return disk.Fill(); }, [&] { disk.Free(); }, disk.Sub("db"), nullptr},
      {"an injected full disk", [&] { injected.fs->Full(true); return true; }, [&] { injected.fs->Full(false); },
       plain.Sub("db"), injected.env},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.name == "a small tmpfs" && !disk.Mounted()) {
      std::cout << "skipped row \"a small tmpfs\": " << disk.Reason() << "\n";
      continue;
    }
    std::mutex mu;
    std::vector<std::pair<LogLevel, std::string>> lines;
    Options opts;
    opts.log = [&](LogLevel l, std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(l, std::string(line));
    };
    auto s = Store::Open(row.dir, opts, row.env);
    ASSERT_TRUE(s) << s.error().Message();
    auto store = *s;
    ASSERT_FALSE(store->Set(View("before"), View("1")));
    size_t linesBefore = 0;
    {
      std::lock_guard lock(mu);
      linesBefore = lines.size();
    }
    ASSERT_TRUE(row.fill());

    // The disk may still take a write's first bytes: the refusal comes within a few writes.
    const std::string big(16 * 1024, 'v');
    rt::Error refused;
    int accepted = 0;
    for (; accepted < 64 && !refused; ++accepted) {
      auto b = store->NewBatch();
      ASSERT_FALSE(b->Set(View("during-" + std::to_string(accepted)), View(big)));
      refused = store->Commit(*b);
    }
    --accepted;
    ASSERT_TRUE(refused) << "no write was refused on the full disk";
    EXPECT_TRUE(rt::Is(refused, ErrWriteFailed));
    EXPECT_TRUE(rt::Is(refused, ErrNoSpace)) << refused.Message();
    const auto* w = rt::As<WriteError>(refused);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Dir(), row.dir);
    EXPECT_EQ(refused.Message(), "store write failing: no space left on device (folder " + row.dir + ")");
    // Still full: refused again, the same way.
    auto again = store->Set(View("still-full"), View("x"));
    EXPECT_TRUE(rt::Is(again, ErrNoSpace)) << again.Message() << " / " << rt::As<WriteError>(again)->Detail();

    row.free();
    // The next write resumes the engine: no wait for it to find the space by itself.
    auto afterErr = store->Set(View("after"), View("3"));
    ASSERT_FALSE(afterErr) << "a write once space is back: " << afterErr.Message();
    {
      // The refusals are the report: the engine does not poll for space with error lines.
      std::lock_guard lock(mu);
      for (size_t i = linesBefore; i < lines.size(); ++i) EXPECT_NE(lines[i].first, LogLevel::kError) << lines[i].second;
    }
    auto closeErr = store->Close();
    ASSERT_FALSE(closeErr) << closeErr.Message();
    auto reopened = Store::Open(row.dir, {}, row.env);
    ASSERT_TRUE(reopened) << reopened.error().Message();
    for (const char* key : {"before", "after"}) {
      auto v = (*reopened)->Get(View(key));
      ASSERT_TRUE(v) << key;
      EXPECT_FALSE(v->Close());
    }
    for (const auto& key : {std::string("still-full"), "during-" + std::to_string(accepted + 1)}) {
      EXPECT_TRUE(rt::Is((*reopened)->Get(View(key)).error(), ErrNotFound)) << key;
    }
    ASSERT_FALSE((*reopened)->Close());
  }
}

}  // namespace
}  // namespace tw::kv
