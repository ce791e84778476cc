// Every credential against every admin and ops route, on real servers: a request passes only
// with its route's role token, and the refusals write their log lines without any token.

#include <gtest/gtest.h>

#include "internal/node/api/admin/admin.hpp"
#include "internal/node/api/ops/http/ops.hpp"
#include "internal/node/infrastructure/server/servers.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "internal/platform/metrics/registry.hpp"
#include "test/support/support.hpp"

namespace tw::admin {
namespace {

using testsupport::TestCtx;

// The three tokens differ, so a route opened by another role's token shows up as a wrong success.
const std::string kZelkorToken = std::string(64, 'e');
const std::string kOperatorToken = "operator-token-for-tests";
const std::string kUpgradeToken = "upgrade-token-for-tests";

// Like the stubs below, it succeeds without conditions, so a refusal in the matrix comes from the
// access check and not from the work behind the route.
struct Router final : EventRouter {
  rt::Error SetUntilBlock(const eth::BigInt&) override { return {}; }
};
struct Start final : Starter {
  bool IsValidator() override { return true; }
  rt::Error StartValidatingFrom(const rt::Context&, const eth::BigInt&) override { return {}; }
};
// 65 bytes, each 27: the right length for a signature, with no key involved.
struct Sign final : Signer {
  rt::Result<eth::Bytes> SignMessage(const rt::Context&, std::span<const uint8_t>) const override {
    return eth::Bytes(65, 27);
  }
};
struct Checks final : ops::HealthChecker {
  std::vector<ops::Check> Checkers() override { return {}; }
};
struct Metrics final : ops::Metrics {
  std::shared_ptr<metrics::Registry> Registry() const override { return registry; }
  std::shared_ptr<metrics::Registry> registry = metrics::NewRegistry();
};
struct Balance final : ops::Balance {
  rt::Result<eth::U256> GetBalance(const rt::Context&, const eth::Address&, const std::optional<eth::BigInt>&) override {
    return eth::U256(1);
  }
};
// Reports success without touching the directory, so /snapshot can answer 204 for a path that need
// not exist.
struct Snapshots final : ops::Snapshotter {
  rt::Error Checkpoint(const std::string&) override {
    ++taken;
    return {};
  }
  std::atomic<int> taken{0};
};

// One way of presenting a token. The token field is what the server is expected to read from the
// headers, which can differ from what they contain.
struct Credential {
  std::string name;
  std::vector<http::Headers::Field> headers;
  std::string token;  // the token it presents, empty for none
};

// Five fixed credentials and seven for each of the three roles, 26 in all. For each role, three of
// them present its exact token: as bearer, in X-Admin-Auth, and in X-Admin-Auth beside an empty
// bearer.
std::vector<Credential> Credentials() {
  std::vector<Credential> out = {
      {"none", {}, ""},
      {"wrong bearer", {{"Authorization", "Bearer nope"}}, "nope"},
      {"wrong header", {{"X-Admin-Auth", "nope"}}, "nope"},
      {"basic", {{"Authorization", "Basic " + kOperatorToken}}, ""},
      {"empty bearer", {{"Authorization", "Bearer "}}, ""},
  };
  for (const auto& [role, token] : std::vector<std::pair<std::string, std::string>>{
           {"zelkor", kZelkorToken}, {"operator", kOperatorToken}, {"upgrade", kUpgradeToken}}) {
    out.push_back({role + " bearer", {{"Authorization", "Bearer " + token}}, token});
    // The scheme's spelling counts: "bearer" in lower case presents no token, even with the right
    // text after it.
    out.push_back({role + " lower-case bearer", {{"Authorization", "bearer " + token}}, ""});
    out.push_back({role + " X-Admin-Auth", {{"X-Admin-Auth", token}}, token});
    // An empty bearer does not hide the other header, so X-Admin-Auth decides.
    out.push_back({role + " empty bearer and X-Admin-Auth", {{"Authorization", "Bearer "}, {"X-Admin-Auth", token}}, token});
    // A bearer that is not empty wins over X-Admin-Auth: "nope" is what gets checked, and the
    // right token beside it does not help.
    out.push_back({role + " wrong bearer and X-Admin-Auth", {{"Authorization", "Bearer nope"}, {"X-Admin-Auth", token}}, "nope"});
    // Near misses: a token must match in full, so one with a character appended, or with its first
    // character cut off, is refused.
    out.push_back({role + " one character more", {{"Authorization", "Bearer " + token + "x"}}, token + "x"});
    out.push_back({role + " one character less", {{"Authorization", "Bearer " + token.substr(1)}}, token.substr(1)});
  }
  return out;
}

struct Route {
  bool admin;
  std::string method;
  std::string path;
  std::string body;
  std::string token;  // the one that opens it; empty: open to all
  int success;
};

// Sends each of the 26 credentials to each of the 7 routes, 182 requests, and derives the expected
// answer from the token alone. The function returns void because the ASSERT macros leave it with a
// plain return.
void RunMatrix(const server::AdminTokens& tokens, bool upgradeConfigured) {
  testsupport::CaptureLogger logs;
  auto adminServer = server::NewAdminServer(logs.Logger(), tokens);
  RegisterRoutes(*adminServer, NewStopAtBlockHandler(std::make_shared<Router>()),
                 NewStartValidatingHandler(std::make_shared<Start>()), NewZelkorSignHandler(std::make_shared<Sign>(), 65536));
  auto opsServer = server::NewOpsServer(logs.Logger());
  auto ctxLog = logs.CtxLogger();
  auto snapshots = std::make_shared<Snapshots>();
  // RegisterRoutes returns an error, so ASSERT_FALSE means success. The operator check is handed
  // over here, whereas the admin server got its tokens when it was built.
  ASSERT_FALSE(ops::RegisterRoutes(
      *opsServer, ops::NewHealthHandler(ctxLog, std::make_shared<Checks>(), "n"),
      ops::NewMetricsHandler(ctxLog, std::make_shared<Metrics>()),
      ops::NewBalanceHandler(ctxLog, std::make_shared<Balance>(), eth::Address{}, "validator"),
      ops::NewSnapshotHandler(ctxLog, snapshots),
      {server::RequireRole(tokens, logs.Logger()->With("component", "opsAuth"), {server::Role::kOperator})}));
  http::testing::Serving adminServing(*adminServer->Server());
  http::testing::Serving opsServing(*opsServer->Server());

  const std::string fresh = "/nonexistent-dir-for-token-matrix/snap";
  // Without an upgrade token, stop and start expect "\x01", which no credential presents, so each
  // request to them must be refused. An empty string would mean the opposite here: open to all.
  const std::vector<Route> routes = {
      {true, "POST", "/admin/stop", R"({"blockNumber":"7"})", upgradeConfigured ? kUpgradeToken : "\x01", 200},
      {true, "POST", "/admin/start-validating", R"({"blockNumber":"7"})", upgradeConfigured ? kUpgradeToken : "\x01", 200},
      {true, "POST", "/admin/zelkor/sign", "msg", kZelkorToken, 200},
      {false, "POST", "/snapshot", R"({"destDir":")" + fresh + R"("})", kOperatorToken, 204},
      {false, "GET", "/health", "", "", 200},
      {false, "GET", "/metrics", "", "", 200},
      {false, "GET", "/balance", "", "", 200},
  };
  int unauthorizedSuccesses = 0;
  int refusals = 0;
  for (const auto& route : routes) {
    for (const auto& cred : Credentials()) {
      auto res = http::testing::Do(TestCtx(), route.admin ? adminServing.Addr() : opsServing.Addr(),
                                   {.method = route.method, .target = route.path, .headers = cred.headers, .body = route.body});
      ASSERT_TRUE(res) << res.error().Message();
      // A credential without a token cannot match a guarded route, since those have a text that is
      // not empty in the table.
      const bool allowed = route.token.empty() || cred.token == route.token;
      if (allowed) {
        EXPECT_EQ(res->status, route.success) << route.path << " with " << cred.name << ": " << res->body;
      } else {
        ++refusals;
        if (res->status == route.success) ++unauthorizedSuccesses;
        EXPECT_EQ(res->status, 401) << route.path << " with " << cred.name;
        EXPECT_EQ(res->body, "{\"message\":\"unauthorized\"}\n");
      }
    }
  }
  EXPECT_EQ(unauthorizedSuccesses, 0);

  // The refusals' log lines: one per refused request, with the route and its role.
  size_t adminLines = logs.Count("admin auth rejected");
  // With an upgrade token, each of the four guarded routes refuses 23 of 26 credentials, 92 lines.
  // Without one, stop and start refuse all 26, which makes 52 + 46 = 98.
  EXPECT_EQ(adminLines, static_cast<size_t>(refusals));
  for (const auto& line : logs.Find("admin auth rejected")) {
    EXPECT_TRUE(line.Has("path"));
    EXPECT_TRUE(line.Has("remote"));
    // The required role may be logged under either field name.
    EXPECT_TRUE(line.Has("role") || line.Has("roles")) << line.message;
    // The component set on the ops logger above tells these refusals from the admin server's.
    if (line.Get("path") == "/snapshot") {
      EXPECT_EQ(line.Get("component"), "opsAuth");
    }
  }
  // Covers each captured line, not just the refusals. The search is for a substring, so logging
  // the credential with one character more would fail as well, because it contains the whole
  // token.
  for (const auto& line : logs.Lines()) {
    for (const auto& [k, v] : line.fields) {
      for (const auto& secret : {kZelkorToken, kOperatorToken, kUpgradeToken}) {
        EXPECT_EQ(v.find(secret), std::string::npos) << line.message << " " << k;
      }
    }
  }
}

// With the upgrade role configured, stop and start also have credentials that succeed, not just
// refusals.
TEST(TokenMatrix, WithATestUpgradeToken) {
  RunMatrix({.Zelkor = kZelkorToken, .Operator = kOperatorToken, .Upgrade = kUpgradeToken}, true);
}

// As the node is wired: the upgrade role has no token, so stop and start refuse everyone.
TEST(TokenMatrix, AsWired) { RunMatrix({.Zelkor = kZelkorToken, .Operator = kOperatorToken, .Upgrade = ""}, false); }

}  // namespace
}  // namespace tw::admin
