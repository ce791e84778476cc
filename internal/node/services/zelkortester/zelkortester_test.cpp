/*
 * Checks the retry behaviour of the self-test and the contents of its transaction without a real
 * Zelkor. A fake facade plays back prepared outcomes and records what it was given, and the tests
 * compare the number of runs, the final error and the log with the expected ones.
 */
#include "internal/node/services/zelkortester/zelkortester.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "internal/shared/helpers/retry/retry.hpp"
#include "test/support/support.hpp"

namespace tw::zelkortester {
namespace {

using namespace std::chrono_literals;

// A facade that answers each run from its script.
class FakeZelkor final : public zelkorglue::Zelkor {
 public:
  // Must hold at least one outcome for each expected run, because front on an empty deque is
  // undefined.
  std::deque<zelkor::RunOutcome> script;
  std::vector<zelkorglue::Transaction> seen;
  bool wroteSomething = false;

  zelkor::RunOutcome RunContract(const rt::Context&, dbcommon::Writer& w, const zelkorglue::Transaction& tx) override {
    seen.push_back(tx);
    // Looks at the writer's type, not at actual writes: anything but a NopWriter sets the flag,
    // and it then stays set.
    wroteSomething = wroteSomething || dynamic_cast<dbcommon::NopWriter*>(&w) == nullptr;
    auto out = script.front();
    script.pop_front();
    return out;
  }
  // TestZelkor calls only RunContract, so the remaining overrides return empty values to satisfy
  // the interface.
  std::shared_ptr<zelkor::Manager> GetManager() override { return nullptr; }
  zelkorglue::ZelkorMetricsUpdate GetMetricsData() override { return {}; }
  std::optional<zelkorglue::HealthSignal> Healthy() override { return std::nullopt; }
  rt::Error SetPermits(const rt::Context&, int64_t) override { return {}; }
  rt::Error Close() override { return {}; }
  threads::Worker StartLifecycle(lifecycle::Service&) override { return {}; }
};

// Relies on a default outcome having no Err and the success kind.
zelkor::RunOutcome Ok() { return {}; }
zelkor::RunOutcome UserError() {
  zelkor::RunOutcome o;
  o.Result.Kind = zelkor::kResultUserError;
  return o;
}
zelkor::RunOutcome Transport() {
  zelkor::RunOutcome o;
  o.Err = rt::New("starting zelkor via manager: connection refused");
  return o;
}

TEST(TestZelkorTest, Attempts) {
  struct Case {
    std::string name;
    std::deque<zelkor::RunOutcome> script;
    std::string error;  // empty: success
    size_t runs;
  };
  // The scripts are as long as the expected number of runs. The last case mixes two different
  // errors to show that the final one is reported, not the first.
  std::vector<Case> cases = {
      {"first attempt succeeds", {Ok()}, "", 1},
      {"transport error, then success", {Transport(), Ok()}, "", 2},
      {"every answer is a user error", {UserError(), UserError(), UserError()}, "error running contract", 3},
      {"last error is returned", {UserError(), UserError(), Transport()}, "starting zelkor via manager: connection refused", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeZelkor>();
    fake->script = c.script;
    testsupport::CaptureLogger log;
    Service svc(fake, log.CtxLogger());
    // Delays of 1 ms keep the retries quick. They travel in the context, to which TestZelkor adds
    // its own attempt options.
    auto ctx = retry::WithRetryOptions(rt::Context::Background(), {retry::Delay(1ms), retry::MaxDelay(1ms)});
    auto err = svc.TestZelkor(ctx);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      // The success line is logged once even when an earlier attempt failed.
      EXPECT_EQ(log.Count("Testing zelkor"), 1u);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
    }
    EXPECT_EQ(fake->seen.size(), c.runs);
    EXPECT_FALSE(fake->wroteSomething);
  }
}

TEST(TestZelkorTest, DeployTransaction) {
  auto tx = SelfTestTransaction(rt::WallTime{std::chrono::seconds{1'000}});
  EXPECT_EQ(tx.Type, zelkorglue::kTransactionDeploy);
  EXPECT_EQ(tx.Tx.UID.Round(), 255);
  EXPECT_TRUE(tx.Tx.UID.TxId().IsZero());
  EXPECT_EQ(tx.Calldata, std::vector<uint8_t>{0x06});
  // The length and the first eight bytes pin the embedded contract, so editing it means updating
  // these values.
  EXPECT_EQ(tx.Code.size(), 1318u);
  EXPECT_EQ(std::string(tx.Code.begin(), tx.Code.begin() + 8), "# v0.1.0");
  EXPECT_EQ(tx.GasLimit, 1'000'000);
  EXPECT_FALSE(tx.IsSync);
  EXPECT_FALSE(tx.LeaderData);
  EXPECT_TRUE(tx.ToAddress.IsZero());
}

}  // namespace
}  // namespace tw::zelkortester
