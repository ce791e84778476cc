/*
 * Tests the version records against a real store in a temporary directory. Each test gets a fresh
 * store, one address and one round id, and writes through batches that take effect when committed.
 * The checks cover what a read sees before and after a commit, how missing records are reported,
 * and which records a discard leaves behind.
 */
#include "internal/node/infrastructure/db/account/account.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "test/fixtures/tempdir.hpp"

namespace tw::account {
namespace {

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = kv::Store::Open(dir_.Sub("db"), {}).value();
    repo_ = NewRepository(logging::NewNoLogger(), db_);
    addr_.bytes[0] = 0xAC;
    dbcommon::TxID id;
    id.bytes[0] = 0x7A;
    uid_ = dbcommon::NewTxUID(id, 1);
  }
  // Takes one batch from creation to commit around fn. The ASSERTs inside fn leave only the
  // lambda, so the commit still follows.
  void Commit(const std::function<void(Writer&)>& fn) {
    auto batch = db_->NewBatch();
    dbcommon::BatchWriter w(*batch);
    fn(w);
    ASSERT_FALSE(db_->Commit(*batch));
  }
  // Writes the four records of an applied round, as the VM integration does.
  void Apply(SeqID seq, SeqID prev) {
    Commit([&](Writer& w) {
      ASSERT_FALSE(repo_->SaveSeqID2TxUID(w, addr_, seq, uid_));
      ASSERT_FALSE(repo_->SaveTxData(w, uid_, TxDataVal{addr_, seq, prev}));
      ASSERT_FALSE(repo_->SaveAccInfo(w, addr_, AccountInfoVal{seq}));
    });
  }

  // Members are destroyed in reverse order, so the repository and the store are let go before the
  // directory.
  testing::TempDir dir_;
  std::shared_ptr<kv::Store> db_;
  std::shared_ptr<RepositoryProvider> repo_;
  eth::Address addr_;
  TxUID uid_;
};

TEST_F(AccountTest, ReadsSeeCommittedRecordsOnly) {
  EXPECT_EQ(repo_->GetAccInfo(addr_).value().MaxSeqID, dbcommon::SeqIDZero);

  auto batch = db_->NewBatch();
  dbcommon::BatchWriter w(*batch);
  ASSERT_FALSE(repo_->SaveAccInfo(w, addr_, AccountInfoVal{SeqID(1)}));
  ASSERT_FALSE(repo_->SaveTxData(w, uid_, TxDataVal{addr_, SeqID(1), SeqID(0)}));
  // The batch is filled but not committed, so the counter still reads zero and the round's record
  // is absent.
  EXPECT_EQ(repo_->GetAccInfo(addr_).value().MaxSeqID, dbcommon::SeqIDZero);
  EXPECT_FALSE(repo_->GetTxData(uid_).has_value());
  ASSERT_FALSE(db_->Commit(*batch));

  EXPECT_EQ(repo_->GetAccInfo(addr_).value().MaxSeqID, SeqID(1));
  EXPECT_EQ(repo_->GetTxData(uid_).value(), (TxDataVal{addr_, SeqID(1), SeqID(0)}));
}

TEST_F(AccountTest, MissingRecordsKeepTheStoresNotFound) {
  auto data = repo_->GetTxData(uid_);
  ASSERT_FALSE(data.has_value());
  EXPECT_TRUE(rt::Is(data.error(), dbcommon::ErrNotFound));
  // The text shows both layers: the repository's prefix with the id, then the store's own error.
  EXPECT_EQ(data.error().Message(), "no tx data, uid: " + uid_.String() + ": not found");

  auto writer = repo_->GetSeqID2TxUID(addr_, SeqID(3));
  ASSERT_FALSE(writer.has_value());
  EXPECT_TRUE(rt::Is(writer.error(), dbcommon::ErrNotFound));
}

TEST_F(AccountTest, GCDiscardRemovesTheVersionRecordsButNotTheCounter) {
  // Nothing recorded for version 9: no error, nothing deleted.
  Commit([&](Writer& w) { ASSERT_FALSE(repo_->GCDiscard(w, addr_, SeqID(9))); });

  Apply(SeqID(1), SeqID(0));
  EXPECT_EQ(repo_->GetSeqID2TxUID(addr_, SeqID(1)).value(), uid_);
  Commit([&](Writer& w) { ASSERT_FALSE(repo_->GCDiscard(w, addr_, SeqID(1))); });
  EXPECT_TRUE(rt::Is(repo_->GetSeqID2TxUID(addr_, SeqID(1)).error(), dbcommon::ErrNotFound));
  EXPECT_TRUE(rt::Is(repo_->GetTxData(uid_).error(), dbcommon::ErrNotFound));
  // Discarding version 1 leaves the highest version at 1, because GCDiscard deletes only the
  // version's record and the round's record.
  EXPECT_EQ(repo_->GetAccInfo(addr_).value().MaxSeqID, SeqID(1));
}

}  // namespace
}  // namespace tw::account
