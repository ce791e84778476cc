// The embedded self-test contract through one run against the stand-in manager.

#include <gtest/gtest.h>

#include "internal/node/infrastructure/zelkorglue/manager_client.hpp"
#include "internal/node/infrastructure/zelkor/testing/zero_node.hpp"
#include "internal/node/services/zelkortester/zelkortester.hpp"
#include "test/peers/zelkor/zelkor.hpp"
#include "test/support/support.hpp"

namespace tw::zelkortester {
namespace {

using namespace std::chrono_literals;

using zelkor::testing::ZeroNode;

TEST(SelfTestContractTest, RunsThroughTheStandin) {
  auto standin = testing::ZelkorStandin::Start();
  ASSERT_TRUE(standin) << standin.error().Message();
  struct Case {
    std::string name;
    std::string faults;
    uint8_t kind;
  };
  std::vector<Case> cases = {
      {"modules answer as expected", "{}", zelkor::kResultSuccess},
      {"the LLM answers NO", R"({"llm_default": "NO"})", zelkor::kResultUserError},
  };
  testsupport::CaptureLogger log;
  auto client = std::make_shared<zelkorglue::ManagerClient>(log.CtxLogger(), (*standin)->Url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset comes before SetFaults, so a case starts without leftovers from the one before.
    ASSERT_FALSE((*standin)->Reset());
    ASSERT_FALSE((*standin)->SetFaults(c.faults));
    auto tx = SelfTestTransaction(std::chrono::system_clock::now());
    // Code, calldata and date come from the transaction that the service itself deploys, while
    // zelkor::Run is called directly, without the facade or its retries.
    zelkor::Message msg;
    msg.IsInit = true;
    msg.Calldata = tx.Calldata;
    msg.Date = tx.CreatedAt;
    zelkor::RunData data;
    data.IsLeader = true;
    data.Code = tx.Code;
    data.NetListener = std::make_shared<netwrapper::NetListenerFactory>();
    data.Logger = log.CtxLogger();
    data.FeeTracker = fees::NewTracker(fees::Fees{.Time = 60s, .Storage = fees::kUnlimited, .ChainReceipt = fees::kUnlimited}, 1);
    data.AdminAuthToken = std::string(64, 'f');
    data.Manager = client;
    auto out = zelkor::Run(rt::Context::Background(), std::make_shared<ZeroNode>(), msg, data);
    // A contract that rejects an answer reports it in Result.Kind, so Err must stay empty in both
    // cases.
    ASSERT_FALSE(out.Err) << out.Err.Message();
    EXPECT_EQ(out.Result.Kind, c.kind);
  }
}

}  // namespace
}  // namespace tw::zelkortester
