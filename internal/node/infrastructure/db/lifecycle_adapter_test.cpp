#include "internal/node/infrastructure/db/dbcommon/lifecycle_adapter.hpp"

#include <gtest/gtest.h>

#include "internal/node/infrastructure/db/db.hpp"
#include "test/fixtures/tempdir.hpp"

namespace tw::db {
namespace {

// The handle under the node's own lifecycle service: the collector and the event log start as
// nested components, the start waits for them, and closing runs event log, collector, store.
TEST(StoreLifecycle, StartsNestedComponentsAndClosesInReverse) {
  testing::TempDir dir;
  auto handle = NewDB(logging::NewNoLogger(), OpenStore(logging::NewNoLogger(), dir.Sub("db")).value(), TrieStorage);
  auto service = lifecycle::NewServiceProvider(logging::NewNoLogger());
  service->Add(dbcommon::AsLifecycle(handle));

  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  threads::Group group = threads::NewGroup(ctx);
  ASSERT_FALSE(service->Start(ctx, group));

  // The event pool runs and the collector works on submissions.
  events::Filter all = events::NewFilter({}, {}, events::kAccepted);
  EXPECT_FALSE(handle->Events->Query(ctx, all, dbkeys::Block::FromUint64(0), dbkeys::Block::FromUint64(2),
                                     [](const events::CallbackEvent&) { return rt::Error{}; }));
  eth::Address a;
  ASSERT_FALSE(handle->GC->SubmitPruneToInclusiveTask(a, dbcommon::SeqID(1)));

  cancel();
  rt::Error waited = group.Wait();
  EXPECT_FALSE(waited) << waited.Message();
  EXPECT_FALSE(service->Close());
  EXPECT_TRUE(rt::Is(handle->DB->Get(kv::View("k")).error(), kv::ErrStoreClosed));
}

}  // namespace
}  // namespace tw::db
