/*
 * Checks that the no-op writer changes nothing, that the read helpers report a missing key in
 * their two different ways, and that a batch's writes are seen through PendingReader before the
 * store itself shows them.
 */
#include "internal/node/infrastructure/db/dbcommon/writer.hpp"

#include <gtest/gtest.h>

#include "test/fixtures/tempdir.hpp"

namespace tw::dbcommon {
namespace {

TEST(Writers, NopWriterLeavesTheStoreUntouchedAndReadHelpersKeepNotFound) {
  testing::TempDir dir;
  auto store = kv::Store::Open(dir.Sub("db"), {}).value();
  NopWriter nop;
  EXPECT_FALSE(nop.Set(kv::View("k"), kv::View("v")));
  EXPECT_FALSE(nop.Delete(kv::View("k")));
  EXPECT_FALSE(nop.DeleteRange(kv::View("a"), kv::View("z")));
  EXPECT_EQ(PendingReader(nop), nullptr);

  auto cloned = ReadCloned(*store, kv::View("k"));
  ASSERT_FALSE(cloned.has_value());
  EXPECT_TRUE(rt::Is(cloned.error(), ErrNotFound));
  EXPECT_EQ(cloned.error().Message(), "Get at ReadCloned: not found");
  // The same missing key that is an error for ReadCloned is a plain false here.
  EXPECT_EQ(HasKey(*store, kv::View("k")), false);

  auto batch = store->NewBatch();
  BatchWriter w(*batch);
  ASSERT_FALSE(w.Set(kv::View("k"), kv::View("v")));
  ASSERT_NE(PendingReader(w), nullptr);
  EXPECT_EQ(HasKey(*PendingReader(w), kv::View("k")), true);
  // Still absent from committed data; only the commit below makes the key visible to store
  // readers.
  EXPECT_EQ(HasKey(*store, kv::View("k")), false);
  ASSERT_FALSE(store->Commit(*batch));
  EXPECT_EQ(ReadCloned(*store, kv::View("k")).value(), std::vector<uint8_t>{'v'});
}

}  // namespace
}  // namespace tw::dbcommon
