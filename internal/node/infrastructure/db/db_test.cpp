/*
 * Exercises the store handle on real stores in temporary directories: batch atomicity, the sync
 * mark, pruning and discarding by round, the lifecycle, checkpoints and the trie. DBTest opens a
 * fresh store without a trie for each case, and the trie test builds its own handle with
 * TrieStorage. An rt::Error tests true when it holds a failure, so ASSERT_FALSE around a call
 * means that the call must succeed.
 */
#include "internal/node/infrastructure/db/db.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/db/dbkeys/keys.hpp"
#include "internal/node/infrastructure/db/storage/repository.hpp"
#include "test/fixtures/lifecycle.hpp"
#include "test/fixtures/tempdir.hpp"
#include "test/fixtures/tsan_rocksdb.hpp"

namespace tw::db {
namespace {

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = OpenStore(logging::NewNoLogger(), dir_.Sub("data/tarnwell.db"));
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    // No factory is given, so Storage is null here; the cases on this fixture do without the trie.
    db_ = NewDB(logging::NewNoLogger(), *store, nullptr);
    dbcommon::TxID id;
    id.bytes[0] = 0xD0;
    uid_ = dbcommon::NewTxUID(id, 3);
    addr_.bytes[0] = 0xAD;
  }
  bool Has(std::string_view key) { return dbcommon::HasKey(*db_->DB, kv::View(key)).value(); }

  // Declared before db_ because members are destroyed in reverse order: the fixture lets go of the
  // handle before the directory object is destroyed.
  testing::TempDir dir_;
  std::shared_ptr<DBProvider> db_;
  dbcommon::TxUID uid_;
  eth::Address addr_;
};

TEST_F(DBTest, FailedCallbackWritesNothing) {
  const rt::Sentinel fail{"callback failed"};
  rt::Error err = db_->WithWriter([&](Writer& w) -> rt::Error {
    // Both writes are accepted into the batch; it is the error returned afterwards that drops
    // them.
    EXPECT_FALSE(w.Set(kv::View("a"), kv::View("1")));
    EXPECT_FALSE(db_->SaveRollupSyncData(w, {5}));
    return fail;
  });
  EXPECT_TRUE(rt::Is(err, fail));
  // The exact text shows that WithWriter adds no prefix to the callback's error.
  EXPECT_EQ(err.Message(), "callback failed");
  EXPECT_FALSE(Has("a"));
  EXPECT_TRUE(rt::Is(db_->GetRollupSyncData().error(), ErrRollupSyncDataNotFound));

  // The released batch comes back empty: a callback that writes nothing commits nothing.
  ASSERT_FALSE(db_->WithWriter([](Writer&) { return rt::Error{}; }));
  EXPECT_FALSE(Has("a"));
}

TEST_F(DBTest, SyncMarkSurvivesAFailedBlock) {
  auto none = db_->GetRollupSyncData();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(rt::Is(none.error(), ErrRollupSyncDataNotFound));
  EXPECT_EQ(none.error().Message(), "rollup sync data not found");

  ASSERT_FALSE(db_->WithWriter([&](Writer& w) { return db_->SaveRollupSyncData(w, {17}); }));
  EXPECT_EQ(db_->GetRollupSyncData().value(), RollupSyncData{17});

  // 18 is staged and then the callback fails, so the committed 17 must still be there.
  rt::Error err = db_->WithWriter([&](Writer& w) -> rt::Error {
    TW_RETURN_IF_ERROR(db_->SaveRollupSyncData(w, {18}));
    return rt::New("run failed");
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(db_->GetRollupSyncData().value(), RollupSyncData{17});

  // Replaces the encoded object with a lone byte, bypassing SaveRollupSyncData, to reach the
  // decode failure and its prefix.
  ASSERT_FALSE(db_->DB->Set(dbkeys::kRollupSyncDataKey, kv::View("\x07")));
  auto bad = db_->GetRollupSyncData();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("decode rollup sync data: ")) << bad.error().Message();
}

TEST_F(DBTest, BatchReadsSeePendingWritesWhileRepositoriesSeeCommittedOnly) {
  ASSERT_FALSE(db_->WithWriter([&](Writer& w) -> rt::Error {
    TW_RETURN_IF_ERROR(db_->Account->SaveAccInfo(w, addr_, {dbcommon::SeqID(1)}));
    // The pending reader looks into the open batch, so it finds the account record before the
    // commit.
    const kv::Reader* pending = dbcommon::PendingReader(w);
    EXPECT_NE(pending, nullptr);
    auto seen = dbcommon::ReadCloned(*pending, dbkeys::AccountInfoKey{addr_}.Encode());
    EXPECT_TRUE(seen.has_value());
    // The repository reads the store, not the batch: it reports version 0 for the account until
    // the commit and 1 after it.
    EXPECT_EQ(db_->Account->GetAccInfo(addr_).value().MaxSeqID, dbcommon::SeqIDZero);
    return {};
  }));
  EXPECT_EQ(db_->Account->GetAccInfo(addr_).value().MaxSeqID, dbcommon::SeqID(1));
}

TEST_F(DBTest, PruneAndDiscardByRound) {
  // No tx data is stored for the round yet, so the lookup fails before anything is queued. The
  // message below is the lookup's own, passed on unchanged.
  rt::Error unknown = db_->PruneToInclusive(uid_);
  EXPECT_TRUE(rt::Is(unknown, dbcommon::ErrNotFound));
  EXPECT_EQ(unknown.Message(), "no tx data, uid: " + uid_.String() + ": not found");
  EXPECT_TRUE(rt::Is(db_->WithWriter([&](Writer& w) { return db_->MarkDiscarded(w, uid_); }), dbcommon::ErrNotFound));

  // The two versions differ, 4 and 3, so the keys checked below prove that the handle picks the
  // first.
  ASSERT_FALSE(db_->WithWriter(
      [&](Writer& w) { return db_->Account->SaveTxData(w, uid_, {addr_, dbcommon::SeqID(4), dbcommon::SeqID(3)}); }));
  ASSERT_FALSE(db_->PruneToInclusive(uid_));
  // No lifecycle is started in this test, so the queued task is still in the store to be found.
  EXPECT_TRUE(dbcommon::HasKey(*db_->DB, dbkeys::GCTask{addr_, dbcommon::SeqID(4)}.Encode()).value());
  ASSERT_FALSE(db_->WithWriter([&](Writer& w) { return db_->MarkDiscarded(w, uid_); }));
  EXPECT_TRUE(dbcommon::HasKey(*db_->DB, dbkeys::GCDiscard{addr_, dbcommon::SeqID(4)}.Encode()).value());
}

TEST_F(DBTest, LifecycleStartsTheCollectorAndTheEventLog) {
  testing::TestLifecycle life;
  // Adding the handle starts it, and its StartLifecycle registers the collector and the event log
  // in turn.
  life.Add(db_);
  ASSERT_FALSE(life.AwaitReady());
  // The event pool is running: a query over an empty range works.
  events::Filter all = events::NewFilter({}, {}, 7);
  EXPECT_FALSE(db_->Events->Query(rt::Context::Background(), all, dbkeys::Block::FromUint64(0),
                                  dbkeys::Block::FromUint64(3), [](const events::CallbackEvent&) { return rt::Error{}; }));
  ASSERT_FALSE(life.Stop());
  EXPECT_FALSE(life.CloseAll());  // event log, collector, then the store
  // This particular error proves that CloseAll reached the store itself and not just the nested
  // components.
  EXPECT_TRUE(rt::Is(db_->DB->Get(kv::View("x")).error(), kv::ErrStoreClosed));
}

// Batches of 20 keys and a mark are committed while checkpoints are taken; every checkpoint
// opens as a store and holds whole batches only, with the mark of the last one.
TEST_F(DBTest, CheckpointsHoldWholeBatches) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Numbering starts at 1 and grows by one per commit, so the mark always equals the number of
    // batches written. The check on perBatch.size() relies on this.
    for (uint64_t i = 1; !stop.load(); ++i) {
      rt::Error err = db_->WithWriter([&](Writer& w) -> rt::Error {
        // Zero padding gives the batch number a fixed width: batch 12 writes ck/00000012/00 to
        // ck/00000012/19.
        for (int j = 0; j < 20; ++j) TW_RETURN_IF_ERROR(w.Set(kv::View(fmt::format("ck/{:08}/{:02}", i, j)), kv::View("v")));
        return db_->SaveRollupSyncData(w, {i});
      });
      if (err) ADD_FAILURE() << err.Message();
    }
  });
  std::vector<std::string> copies;
  for (int c = 0; c < 4; ++c) {
    // Gives the writer time to commit batches between two checkpoints.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    copies.push_back(dir_.Sub(fmt::format("snap{}", c)));
    ASSERT_FALSE(db_->Checkpoint(copies.back()));
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(db_->Checkpoint(copies.front()));  // the directory exists now

  for (const auto& path : copies) {
    // With createIfMissing off, a missing copy fails to open. Otherwise a new empty store would
    // pass every check below with mark 0 and no batches.
    auto store = kv::Store::Open(path, {.log = nullptr, .createIfMissing = false});
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    auto copy = NewDB(logging::NewNoLogger(), *store, nullptr);
    // Stays 0 when the copy holds no mark, which matches an empty perBatch if the checkpoint came
    // before the first commit.
    uint64_t mark = 0;
    if (auto m = copy->GetRollupSyncData()) mark = m->BlockNumber;
    std::map<uint64_t, int> perBatch;
    // The character after '/' is '0', so the range from "ck/" up to "ck0" covers exactly the keys
    // that start with "ck/" and leaves out the mark.
    auto it = (*store)->NewIter({.lower = "ck/", .upper = "ck0"});
    for (; (*it)->Valid(); (*it)->Next()) {
      std::string key(reinterpret_cast<const char*>((*it)->Key().data()), (*it)->Key().size());
      // Skips the three characters of "ck/" and reads the eight digits: ck/00000012/05 counts
      // towards batch 12.
      perBatch[std::stoull(key.substr(3, 8))]++;
    }
    ASSERT_FALSE((*it)->Close());
    // A copy with mark 5 must hold five batches, none numbered above 5 and each with all 20 keys.
    // A lower count would mean that a batch was split.
    EXPECT_EQ(perBatch.size(), mark) << path;
    for (const auto& [b, n] : perBatch) {
      EXPECT_LE(b, mark);
      EXPECT_EQ(n, 20) << path << " batch " << b;
    }
    ASSERT_FALSE(copy->Close());
  }
}

}  // namespace
}  // namespace tw::db

namespace tw::db {
namespace {

// The handle built with the node's trie: runs write versions through WithWriter, and the
// collector's view prunes through the same repository.
TEST(DBTrieTest, StorageTrieThroughTheHandle) {
  testing::TempDir dir;
  auto store = OpenStore(logging::NewNoLogger(), dir.Sub("db"));
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  auto handle = NewDB(logging::NewNoLogger(), *store, TrieStorage);
  ASSERT_NE(handle->Storage, nullptr);
  eth::Address addr;
  addr.bytes.fill(0x42);
  storage::TrieInsertEntry page;
  page.Key[0] = 0x10;
  page.Val.fill(7);
  // Each pass writes version v on top of v - 1, so the first builds on 0, which is no version. The
  // second opens its reader after the first has been committed.
  for (uint64_t v = 1; v <= 2; ++v) {
    page.Val[0] = static_cast<uint8_t>(v);
    auto acc = handle->Storage->OpenRO();
    ASSERT_FALSE(handle->WithWriter([&](Writer& w) -> rt::Error {
      return handle->Storage->WriteChanges(w, *acc, addr, dbcommon::SeqID(v - 1), dbcommon::SeqID(v), {page}).Err();
    }));
  }
  storage::SlotID slot{};
  // The same leading byte as the page key above, so the reads hit the page that was written.
  slot[0] = 0x10;
  std::vector<uint8_t> buf(32);
  auto acc = handle->Storage->OpenRO();
  ASSERT_FALSE(acc->Read(addr, dbcommon::SeqID(2), slot, 0, buf));
  EXPECT_EQ(buf[0], 2);
  // Version 1 still reads 1 although version 2 has overwritten the same page: a newer version
  // leaves the older one readable.
  ASSERT_FALSE(acc->Read(addr, dbcommon::SeqID(1), slot, 0, buf));
  EXPECT_EQ(buf[0], 1);
}

}  // namespace
}  // namespace tw::db
