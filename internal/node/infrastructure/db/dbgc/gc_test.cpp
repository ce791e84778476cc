/*
 * Runs the collector against a real store and account repository, with a fake trie that records
 * the calls it gets. Most cases drive Step by hand on the test's thread, which makes the order of
 * work exact; the last one runs the real worker through a lifecycle and polls the store for
 * results. The usual path is to store version records, submit a task, step until idle, then
 * compare the trie calls, the pruned bottom and the remaining keys.
 */
#include "internal/node/infrastructure/db/dbgc/gc.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/db/dbkeys/keys.hpp"
#include "test/fixtures/lifecycle.hpp"
#include "test/fixtures/tempdir.hpp"
#include "test/fixtures/tsan_rocksdb.hpp"

namespace tw::dbgc {
namespace {

using dbcommon::TxUID;

// Addresses differ only in their first byte, which is also the number shown in the recorded calls.
eth::Address Addr(uint8_t n) {
  eth::Address a;
  a.bytes[0] = n;
  return a;
}

// Records what the collector asks of the trie; a prune leaves a marker in the batch.
class FakeTrie final : public TrieGC {
 public:
  rt::Error GCPrune(Writer& w, const eth::Address& a, SeqID s) override {
    Record(fmt::format("prune {} {}", a.bytes[0], s.DebugStr()));
    // The marker goes through the given writer, so finding it in the store later proves that the
    // trie's writes were committed with the step's batch.
    return w.Set(kv::View(fmt::format("Xfolded-{}-{}", a.bytes[0], s.DebugStr())), {});
  }
  rt::Error GCDiscard(Writer&, const eth::Address& a, SeqID s) override {
    Record(fmt::format("discard {} {}", a.bytes[0], s.DebugStr()));
    return {};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Record(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  // The worker's thread records calls while the test's thread may read them, so both go through
  // this lock and Calls returns a copy.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Waits for a condition that the collector's worker makes true.
template <class F>
bool Eventually(F f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check after the deadline, in case the thread slept past it while the condition became
  // true.
  return f();
}

class GCTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  // Also used to imitate a restart: the directory is the same, so stored keys remain, while the
  // fake trie is new and its call list starts empty.
  void Open() {
    db_ = kv::Store::Open(dir_.Sub("db"), {}).value();
    acc_ = account::NewRepository(logging::NewNoLogger(), db_);
    trie_ = std::make_shared<FakeTrie>();
    gc_ = NewGC(logging::NewNoLogger(), db_, acc_, trie_);
  }
  TxUID Uid(uint8_t n) {
    dbcommon::TxID id;
    id.bytes[1] = n;
    return dbcommon::NewTxUID(id, 0);
  }
  void Commit(const std::function<void(Writer&)>& fn) {
    auto batch = db_->NewBatch();
    dbcommon::BatchWriter w(*batch);
    fn(w);
    ASSERT_FALSE(db_->Commit(*batch));
  }
  // The version records of versions 1..n of the address, round i writing version i.
  void Versions(const eth::Address& a, int n) {
    Commit([&](Writer& w) {
      for (int v = 1; v <= n; ++v) {
        ASSERT_FALSE(acc_->SaveSeqID2TxUID(w, a, SeqID(v), Uid(v)));
        // Each record names its predecessor: version 1 points to 0, version 2 to 1. No record is
        // written for version 0 itself.
        ASSERT_FALSE(acc_->SaveTxData(w, Uid(v), {a, SeqID(v), SeqID(v - 1)}));
      }
      ASSERT_FALSE(acc_->SaveAccInfo(w, a, {SeqID(n)}));
    });
  }
  bool HasTask(const eth::Address& a, SeqID s) { return dbcommon::HasKey(*db_, dbkeys::GCTask{a, s}.Encode()).value(); }
  SeqID Bottom(const eth::Address& a) { return gc_->GetPrunedBottom(a).value(); }
  void StepUntilIdle() {
    // The cap turns a collector that keeps reporting work into a test failure instead of a hang.
    for (int i = 0; i < 100; ++i) {
      auto did = gc_->Step();
      ASSERT_TRUE(did.has_value()) << did.error().Message();
      if (!*did) return;
    }
    FAIL() << "collector did not become idle";
  }

  testing::TempDir dir_;
  std::shared_ptr<kv::Store> db_;
  std::shared_ptr<account::RepositoryProvider> acc_;
  std::shared_ptr<FakeTrie> trie_;
  std::shared_ptr<GCProvider> gc_;
};

TEST_F(GCTest, PrunesFromTheBottomOneVersionPerBatchThenDeletesTheTask) {
  const auto a = Addr(1);
  Versions(a, 3);
  ASSERT_FALSE(gc_->SubmitPruneToInclusiveTask(a, SeqID(3)));
  StepUntilIdle();

  // The bottom of an address without a stored one is 0, so version 0 gets a prune step too,
  // although it has no records.
  EXPECT_EQ(trie_->Calls(), (std::vector<std::string>{"prune 1 0", "prune 1 1", "prune 1 2"}));
  EXPECT_EQ(Bottom(a), SeqID(3));
  EXPECT_FALSE(HasTask(a, SeqID(3)));
  // Version 0 is left out because it had no account records to lose.
  for (int v : {1, 2}) {
    EXPECT_TRUE(rt::Is(acc_->GetSeqID2TxUID(a, SeqID(v)).error(), dbcommon::ErrNotFound)) << v;
    EXPECT_TRUE(rt::Is(acc_->GetTxData(Uid(v)).error(), dbcommon::ErrNotFound)) << v;
    EXPECT_TRUE(dbcommon::HasKey(*db_, kv::View(fmt::format("Xfolded-1-{}", v))).value());
  }
  // The task's own version is the first one kept, and the account's newest version is not touched.
  EXPECT_EQ(acc_->GetSeqID2TxUID(a, SeqID(3)).value(), Uid(3));
  EXPECT_EQ(acc_->GetAccInfo(a).value().MaxSeqID, SeqID(3));
}

TEST_F(GCTest, TasksOfOneAddressRunInVersionOrder) {
  const auto a = Addr(2);
  // Submitted in reverse on purpose: the task keys sort by version, so task 3 is met first
  // whatever the order of submission.
  ASSERT_FALSE(gc_->SubmitPruneToInclusiveTask(a, SeqID(5)));
  ASSERT_FALSE(gc_->SubmitPruneToInclusiveTask(a, SeqID(3)));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(gc_->Step().value());  // prune 0, 1, 2, then task 3 is done
  EXPECT_FALSE(HasTask(a, SeqID(3)));
  EXPECT_TRUE(HasTask(a, SeqID(5)));
  EXPECT_EQ(Bottom(a), SeqID(3));
  StepUntilIdle();
  // Versions 0 to 2 appear once: task 5 goes on from the bottom of 3 that task 3 left behind.
  EXPECT_EQ(trie_->Calls(),
            (std::vector<std::string>{"prune 2 0", "prune 2 1", "prune 2 2", "prune 2 3", "prune 2 4"}));
  EXPECT_EQ(Bottom(a), SeqID(5));
}

TEST_F(GCTest, DiscardedVersionIsDroppedNotFolded) {
  const auto a = Addr(3);
  Versions(a, 2);
  // Committed before the steps run, because the collector looks for the mark in committed data and
  // not in its own batch.
  Commit([&](Writer& w) { ASSERT_FALSE(gc_->MarkDiscarded(w, a, SeqID(1))); });
  ASSERT_FALSE(gc_->SubmitPruneToInclusiveTask(a, SeqID(2)));
  StepUntilIdle();
  // Only version 1 carries the mark, so version 0 still takes the folding path.
  EXPECT_EQ(trie_->Calls(), (std::vector<std::string>{"prune 3 0", "discard 3 1"}));
  EXPECT_FALSE(dbcommon::HasKey(*db_, dbkeys::GCDiscard{a, SeqID(1)}.Encode()).value());
  EXPECT_TRUE(rt::Is(acc_->GetTxData(Uid(1)).error(), dbcommon::ErrNotFound));
}

TEST_F(GCTest, TaskAtOrBelowTheBottomIsDeletedUntouched) {
  const auto a = Addr(4);
  // The bottom is written directly, which gives one task below it (4) and one equal to it (5)
  // without any pruning first.
  ASSERT_FALSE(db_->Set(dbkeys::GCPrunedBottomKey{a}.Encode(), dbkeys::GCPrunedBottomVal{SeqID(5)}.Encode()));
  ASSERT_FALSE(gc_->SubmitPruneToInclusiveTask(a, SeqID(4)));
  ASSERT_FALSE(gc_->SubmitPruneToInclusiveTask(a, SeqID(5)));
  StepUntilIdle();
  EXPECT_TRUE(trie_->Calls().empty());
  EXPECT_FALSE(HasTask(a, SeqID(4)));
  EXPECT_FALSE(HasTask(a, SeqID(5)));
  EXPECT_EQ(Bottom(a), SeqID(5));
}

TEST_F(GCTest, EventRecordsInTheTaskAreaAreNoTasks) {
  // An event record of a transaction whose id begins with "GT": 35 bytes inside the task area,
  // sorting before the real task of address 0x47 ('G').
  dbcommon::TxID id;
  id.bytes[0] = 'G';
  id.bytes[1] = 'T';
  auto eventKey = dbkeys::EventUID{dbcommon::NewTxUID(id, 0), 0}.Encode();
  ASSERT_FALSE(db_->Set(eventKey, kv::View(std::string(130, 'e'))));
  EXPECT_FALSE(gc_->Step().value());  // the event record alone: nothing to do

  // The first address byte 0xFF sorts after the event record's third byte, 0, so the scan has to
  // step over the event record to reach this task.
  const auto real = Addr(0xFF);
  ASSERT_FALSE(gc_->SubmitPruneToInclusiveTask(real, SeqID(1)));
  StepUntilIdle();
  EXPECT_EQ(trie_->Calls(), (std::vector<std::string>{"prune 255 0"}));
  // The event record must also outlive the step that deletes the task.
  EXPECT_TRUE(dbcommon::HasKey(*db_, eventKey).value());
}

TEST(Notifier, SignalsMergeWhilePending) {
  Notifier n;
  n.Notify();
  n.Notify();
  n.Notify();
  EXPECT_TRUE(n.Await(rt::Context::Background()));
  // An already cancelled context lets Await return on an empty channel; with the background
  // context it would block here.
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  cancel();
  EXPECT_FALSE(n.Await(ctx));  // the three signals were one
  // Works only because the first Await cleared the pending flag; otherwise this signal would be
  // merged into one already taken.
  n.Notify();
  EXPECT_TRUE(n.Await(rt::Context::Background()));
}

TEST_F(GCTest, WorkerResumesStoredTasksAndWakesOnSubmissions) {
  // A task stored before the start (no notification) is carried out on start.
  ASSERT_FALSE(db_->Set(dbkeys::GCTask{Addr(5), SeqID(2)}.Encode(), {}));
  {
    testing::TestLifecycle life;
    life.Add(gc_);
    ASSERT_FALSE(life.AwaitReady());
    // The task key is deleted in a step after the last prune, so its absence means that all of its
    // versions are done.
    ASSERT_TRUE(Eventually([&] { return !HasTask(Addr(5), SeqID(2)); }));
    // Several submissions while the worker sleeps; all are carried out.
    for (uint8_t a = 6; a <= 8; ++a) ASSERT_FALSE(gc_->SubmitPruneToInclusiveTask(Addr(a), SeqID(1)));
    ASSERT_TRUE(Eventually([&] {
      return !HasTask(Addr(6), SeqID(1)) && !HasTask(Addr(7), SeqID(1)) && !HasTask(Addr(8), SeqID(1));
    }));
    EXPECT_FALSE(life.Stop());  // a cancelled context ends the worker with no error
  }
  EXPECT_EQ(Bottom(Addr(5)), SeqID(2));
  // Address 5 had versions 0 and 1 pruned; addresses 6, 7 and 8 had only version 0 each.
  EXPECT_EQ(trie_->Calls().size(), 2u + 3u);

  // After a restart, a stored task continues from the stored bottom.
  ASSERT_FALSE(db_->Set(dbkeys::GCTask{Addr(5), SeqID(4)}.Encode(), {}));
  // Closed before Open opens the same directory again.
  ASSERT_FALSE(db_->Close());
  Open();
  testing::TestLifecycle life;
  life.Add(gc_);
  ASSERT_FALSE(life.AwaitReady());
  ASSERT_TRUE(Eventually([&] { return !HasTask(Addr(5), SeqID(4)); }));
  // Starts at 2, the bottom stored before the restart; versions 0 and 1 are not pruned a second
  // time.
  EXPECT_EQ(trie_->Calls(), (std::vector<std::string>{"prune 5 2", "prune 5 3"}));
  EXPECT_FALSE(life.Stop());
}

}  // namespace
}  // namespace tw::dbgc
