/*
 * Runs the trace repository against a real store in a temporary directory. The fixture opens the
 * store, builds the repository and fixes one uid; Save then encodes into a batch and commits it,
 * so that GetExecTrace can read the record back. The tests cover a full and an empty result, a log
 * entry that is refused, and a missing or unreadable record.
 */
#include "internal/node/infrastructure/db/trace/trace.hpp"

#include <gtest/gtest.h>

#include "test/fixtures/tempdir.hpp"

namespace tw::trace {
namespace {

// Gives each field a value other than its default, so a field lost on the way shows up in the
// comparison. The log entries are already compact JSON, because loading serializes them again and
// other spacing would not compare equal.
VMResult FullResult() {
  VMResult r;
  r.Kind = 2;
  r.ReturnData = {1, 2, 3};
  r.EqOutputs = {{9}, {}, {8, 7}};
  SubmittedMessage m;
  m.MessageType = 1;
  m.Recipient.bytes[19] = 0x42;
  m.Value[31] = 5;
  m.Data = {0xDE, 0xAD};
  m.OnAcceptance = true;
  m.SaltNonce[0] = 0x80;
  r.Messages = {m, SubmittedMessage{}};
  events::RawEvent ev;
  ev.Topics[0][0] = 0xAA;
  ev.Topics[3][31] = 0xBB;
  ev.Blob = {4, 5};
  r.Events = {ev};
  dbcommon::StorageStateItem item;
  item.Key[35] = 1;
  item.Value.assign(64, 0x11);
  r.StorageDeltas = {item};
  r.Stdout = "out\nline";
  r.Stderr = "err";
  r.ZelkorLog = {R"({"level":"info","msg":"hi","n":1})", R"({"nested":{"a":[1,2]}})"};
  r.StorageProof[0] = 0x5A;
  r.RunTime = std::chrono::milliseconds(1500);
  // Above the signed 32-bit maximum of 2147483647, so a signed conversion on the way would be
  // noticed.
  r.NondetDisagreementCallNo = 4000000000u;
  return r;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = kv::Store::Open(dir_.Sub("db"), {}).value();
    repo_ = NewRepository(logging::NewNoLogger(), db_);
    dbcommon::TxID id;
    id.bytes[0] = 0x33;
    uid_ = dbcommon::NewTxUID(id, 2);
  }
  rt::Error Save(VMResult& r) {
    auto batch = db_->NewBatch();
    dbcommon::BatchWriter w(*batch);
    TW_RETURN_IF_ERROR(repo_->SaveExecTrace(w, uid_, r));
    return db_->Commit(*batch);
  }

  // Declared first and so destroyed last, after the repository and the store that uses the
  // directory.
  testing::TempDir dir_;
  std::shared_ptr<kv::Store> db_;
  std::shared_ptr<RepositoryProvider> repo_;
  TxUID uid_;
};

TEST_F(TraceTest, RoundTripKeepsEveryFieldAndTheCallersLog) {
  // Both rounds use the same uid, so the empty result also has to replace the full one completely.
  for (VMResult r : {FullResult(), VMResult{}}) {
    VMResult before = r;
    ASSERT_FALSE(Save(r));
    EXPECT_EQ(r, before);  // the log is back in the caller's result
    auto back = repo_->GetExecTrace(uid_);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, before);
  }
}

TEST_F(TraceTest, LogThatIsNoObjectFailsAndIsRestored) {
  VMResult r = FullResult();
  // Valid JSON but an array, so it passes the parser and fails the object check.
  r.ZelkorLog.push_back("[1,2]");
  VMResult before = r;
  rt::Error err = Save(r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("marshaling exec trace ZelkorLog")) << err.Message();
  EXPECT_EQ(r, before);
}

TEST_F(TraceTest, MissingAndUnreadableTraces) {
  auto missing = repo_->GetExecTrace(uid_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(rt::Is(missing.error(), dbcommon::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "no execution trace, uid: " + uid_.String() + ": not found");

  ASSERT_FALSE(db_->Set(Key{uid_}.Encode(), kv::View("\x08\x01\x04Kind")));
  auto broken = repo_->GetExecTrace(uid_);
  ASSERT_FALSE(broken.has_value());
  // The colon right after "trace" shows that the first part failed; an error in the log part would
  // read "decoding exec trace ZelkorLog".
  EXPECT_TRUE(broken.error().Message().starts_with("decoding exec trace: ")) << broken.error().Message();
}

}  // namespace
}  // namespace tw::trace
