// The Zelkor facade in managed mode: started by a lifecycle service from a temporary root, the
// node starts the stand-in manager, the health signal fires, permits reach the manager, and
// the start-up self-test runs through the facade without leaving a key in the store.

#include <gtest/gtest.h>

#include "internal/node/infrastructure/cache/zelkor_contracts.hpp"
#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/zelkorglue/consensus/testing/fake_contracts.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor_provider.hpp"
#include "internal/node/services/lifecycle/lifecycle.hpp"
#include "internal/node/services/zelkortester/zelkortester.hpp"
#include "test/fixtures/tempdir.hpp"
#include "test/peers/zelkor/zelkor.hpp"
#include "test/support/support.hpp"

namespace tw::zelkortester {
namespace {

using namespace std::chrono_literals;

// Counts the keys by walking an iterator with default options over the store. If no iterator can
// be opened, the failure is recorded and 0 returned, since the loop would dereference an empty
// result.
size_t KeyCount(kv::Store& store) {
  auto it = store.NewIter({});
  EXPECT_TRUE(it);
  if (!it) return 0;
  size_t n = 0;
  for (; (*it)->Valid(); (*it)->Next()) ++n;
  EXPECT_FALSE((*it)->Close());
  return n;
}

// Asks the manager itself for its current permits, so the test sees what arrived there and not
// what the facade believes. The cast is needed to reach GetStatus on the concrete type. A failed
// status gives -1, which matches none of the expected counts.
int64_t ManagerPermits(zelkorglue::ZelkorProvider& z, const rt::Context& ctx) {
  auto manager = std::dynamic_pointer_cast<zelkorglue::Manager>(z.GetManager());
  EXPECT_NE(manager, nullptr);
  auto st = manager->GetStatus(ctx);
  EXPECT_TRUE(st) << st.error().Message();
  return st ? st->Permits.Current : -1;
}

TEST(ZelkorFacadeManagedTest, LifecycleHealthPermitsAndSelfTest) {
  testing::TempDir dir;
  ASSERT_FALSE(testing::ZelkorStandin::MakeRoot(dir.Sub("zelkor")));
  testsupport::CaptureLogger log;
  auto store = db::OpenStore(logging::NewNoLogger(), dir.Sub("db"));
  ASSERT_TRUE(store) << store.error().Message();
  auto handle = db::NewDB(logging::NewNoLogger(), *store, db::TrieStorage);
  auto provider = zelkorconsensus::NewTransactionsProvider(log.CtxLogger(),
                                                           std::make_shared<zelkorconsensus::testing::FakeContracts>());
  auto cache = cache::NewZelkorContractsCache(provider, log.Logger());

  config::ZelkorConfig cfg;
  cfg.RootDir = dir.Sub("zelkor");
  cfg.StartManager = true;
  cfg.ManagerURL = testing::ZelkorStandin::FreeLoopbackURL();
  zelkorglue::ManagerServerSettings supervision;
  supervision.ModuleStartBackoff = 1s;  // the stand-in takes a moment to listen, longer under load
  supervision.ModuleStartAttempts = 7;
  supervision.ReadinessWait = 100ms;
  supervision.KillWait = 2s;
  // The 3 before supervision is the number of permits that the manager must report after start-up.
  auto zelkor = zelkorglue::NewZelkor(log.Logger(), std::make_shared<netwrapper::NetListenerFactory>(),
                                      handle->Storage, handle->Account, nullptr, cache, cfg,
                                      zelkorglue::CommonHostData{{}, 9155, std::string(64, 'f')}, 3, supervision);
  EXPECT_EQ(zelkor->GetTransactionLatestPreloader(), cache);
  // There is no health signal to hand out until the lifecycle service has started the facade.
  EXPECT_FALSE(zelkor->Healthy());

  auto lc = lifecycle::NewServiceProvider(log.Logger());
  lc->Add(zelkor);
  auto [runCtx, stop] = rt::WithCancel(rt::Context::Background());
  auto group = threads::NewGroup(runCtx);
  ASSERT_FALSE(lc->Start(runCtx, group));

  auto healthy = zelkor->Healthy();
  ASSERT_TRUE(healthy);
  // The wait has its own 60 second limit, so a manager that never becomes healthy fails the test
  // instead of hanging it.
  auto [waitCtx, cancelWait] = rt::WithTimeout(rt::Context::Background(), 60s);
  auto fired = healthy->Recv(waitCtx);
  cancelWait();
  // The signal fires by closing its channel, so success shows up as a receive error of ErrClosed.
  // A timeout gives another error and fails the check.
  EXPECT_TRUE(!fired && rt::Is(fired.error(), rt::ErrClosed)) << "the health signal did not fire";
  EXPECT_EQ(zelkor->GetProcesses().count("manager"), 1u);

  auto ctx = rt::Context::Background();
  EXPECT_EQ(ManagerPermits(*zelkor, ctx), 3);  // the start-up permits
  ASSERT_FALSE(zelkor->SetPermits(ctx, 5));
  EXPECT_EQ(ManagerPermits(*zelkor, ctx), 5);

  // Counted just before the self-test, so that the comparison afterwards shows whether the deploy
  // left keys behind.
  const size_t keys = KeyCount(*handle->DB);
  Service tester(zelkor, log.CtxLogger());
  EXPECT_FALSE(tester.TestZelkor(ctx));
  EXPECT_EQ(KeyCount(*handle->DB), keys);

  // The order matters: cancelling the context tells the workers to end, Wait then joins them, and
  // only after Close must the process list be empty.
  stop();
  EXPECT_FALSE(group.Wait());
  EXPECT_FALSE(lc->Close());
  EXPECT_TRUE(zelkor->GetProcesses().empty());
}

}  // namespace
}  // namespace tw::zelkortester
