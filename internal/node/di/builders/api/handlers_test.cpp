// The admin routes as the container builds them: block numbers reach the router service and
// the consensus service only when they fit, and the admin server leaves the signing route's
// own limit to the route.

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "internal/node/di/builders/api/api.hpp"
#include "internal/node/di/builders/infrastructure/test_config_test.hpp"
#include "internal/node/infrastructure/server/servers.hpp"
#include "internal/node/infrastructure/signer/signer.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "test/support/support.hpp"

namespace tw::builders {
namespace {

const std::string kZelkor = std::string(64, 'e');
const std::string kUpgrade = "upgrade-test-token";
// The key of the first anvil account: a test key, nothing of value.
const std::string kKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

// Keeps the block it was last given. An empty until means the stop route never called the service,
// which is how a refused number is recognised.
struct RecordingRouter final : EventRouterService {
  threads::Worker Start() override { return {}; }
  rt::Error SetUntilBlock(uint64_t b) override {
    until = b;
    return {};
  }
  std::optional<uint64_t> until;
};
// Answers that it is a validator throughout, so a refused start in these tests comes from the
// block number and not from the node's role.
struct RecordingConsensus final : ConsensusService {
  threads::Worker ListenToContractEvents() override { return {}; }
  bool IsValidator() const override { return true; }
  rt::Error StartValidatingFrom(const rt::Context&, const eth::U256& b) override {
    from = b;
    return {};
  }
  std::optional<eth::U256> from;
};

using testsupport::TestCtx;

// Serves the admin routes over real HTTP with recorders behind them. The member order matters:
// serving is declared after server, router and consensus, so it is destroyed before them and no
// request can find them gone.
struct Admin {
  explicit Admin(std::shared_ptr<server::EchoServerProvider> s) : server(std::move(s)) {
    // The 100 bytes here are the limit handed to the routes. The longest block body below is 96
    // bytes (16 before the number, 78 digits, 2 after), so it stays under that limit and its
    // refusal is about the number.
    auto err = DefaultAPIFactories().Admin(admin::Dependencies{.Server = server,
                                                               .Logger = logs.CtxLogger(),
                                                               .StopAtBlock = router,
                                                               .StartValidatingAt = consensus,
                                                               .Signer = signer::UnsafeSigner(std::nullopt, kKey),
                                                               .MaxBodyBytes = 100});
    EXPECT_FALSE(err) << err.Message();
    // Serving starts once the routes are registered, so the first request already finds them.
    serving = std::make_unique<http::testing::Serving>(*server->Server());
  }
  int Post(const std::string& target, std::string body, const std::string& token) {
    auto r = http::testing::Do(TestCtx(), serving->Addr(),
                               {.method = "POST",
                                .target = target,
                                .headers = {{"Authorization", "Bearer " + token}},
                                .body = std::move(body)});
    EXPECT_TRUE(r) << r.error().Message();
    // 0 is no HTTP status, so after a failed exchange the caller's own check fails too; lastBody
    // then still holds the previous answer.
    if (!r) return 0;
    lastBody = r->body;
    return r->status;
  }
  testsupport::CaptureLogger logs;
  std::shared_ptr<server::EchoServerProvider> server;
  std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>();
  std::shared_ptr<RecordingConsensus> consensus = std::make_shared<RecordingConsensus>();
  std::unique_ptr<http::testing::Serving> serving;
  std::string lastBody;
};

struct BlockRow {
  std::string name;
  std::string route;
  std::string block;
  int status;
  std::optional<std::string> reached;  // the number the service got, if any
};

TEST(AdminRoutes, HandOnOnlyBlockNumbersThatFit) {
  // The edges are 2^64 - 1, the largest value a uint64_t holds, then 2^64 and 2^256, each one past
  // what its service's parameter type can hold.
  const std::vector<BlockRow> rows = {
      {"stop", "/admin/stop", "5", 200, "5"},
      {"stop at the largest block", "/admin/stop", "18446744073709551615", 200, "18446744073709551615"},
      {"stop past 64 bits", "/admin/stop", "18446744073709551616", 500, std::nullopt},
      {"start", "/admin/start-validating", "7", 200, "7"},
      {"start past 256 bits", "/admin/start-validating",
       "115792089237316195423570985008687907853269984665640564039457584007913129639936", 500, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new server and new recorders for each row, or a number recorded by one row would show up
    // as reached in the next.
    Admin a(server::NewAdminServer(testsupport::CaptureLogger().Logger(),
                                   {.Zelkor = kZelkor, .Operator = "", .Upgrade = kUpgrade}));
    const int status = a.Post(row.route, R"({"blockNumber":")" + row.block + R"("})", kUpgrade);
    // A 200 must match exactly; for a refusal the check asks for an error status of 400 or above,
    // whichever it is.
    if (row.status == 200) {
      EXPECT_EQ(status, 200) << a.lastBody;
    } else {
      EXPECT_GE(status, 400) << a.lastBody;
    }
    // Each row posts to one route, so at most one recorder is filled. Refused rows compare empty
    // with empty: had 2^64 been cut to 64 bits, the router would have recorded 0 and the row would
    // fail.
    std::optional<std::string> reached;
    if (a.router->until) reached = std::to_string(*a.router->until);
    if (a.consensus->from) reached = a.consensus->from->str();
    EXPECT_EQ(reached, row.reached);
  }
}

TEST(AdminRoutes, TheServerLeavesTheSigningLimitToTheRoute) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("admin-limit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  testsupport::CaptureLogger log;
  auto manager = LoadTestConfig(dir, "", log.Logger());
  // The configuration is changed before the container is asked for the admin server, because the
  // server is built on the first request and at most once.
  manager->GetConfig()->Node.Admin.MaxBodyBytes = 100;
  manager->GetConfig()->Node.Admin.ZelkorToken = kZelkor;
  InfrastructureDependencies infra(log.Logger(), manager);
  Admin a(infra.AdminServer(rt::Context::Background()));
  struct Row {
    size_t bytes;
    int status;
  };
  // The limit is inclusive: 100 bytes are signed and 101 are refused. Both requests go to the same
  // server, so the second also shows that it still answers after the first.
  for (const Row& row : {Row{100, 200}, Row{101, 413}}) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(a.Post("/admin/zelkor/sign", std::string(row.bytes, 'x'), kZelkor), row.status) << a.lastBody;
    // The status alone would not tell which layer refused the body, so the text with the limit in
    // it is checked as well.
    if (row.status == 413) {
      EXPECT_NE(a.lastBody.find("request body exceeds 100 bytes"), std::string::npos) << a.lastBody;
    }
  }
  // The checks in the loop do not end the test when they fail, so this cleanup is still reached.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tw::builders
