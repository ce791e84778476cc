/*
 * Drives the stop, start and sign routes over a running server, with fakes for the event router
 * and the consensus service and a signer::Signer behind an adapter. The fixture wires them
 * together; the tests steer the fakes through its pointers and check both the HTTP answer and what
 * a fake recorded. The fakes keep their state between requests, so the order of the posts within a
 * test matters.
 */
#include "internal/node/api/admin/admin.hpp"

#include <gtest/gtest.h>

#include "internal/node/infrastructure/server/servers.hpp"
#include "internal/node/infrastructure/signer/signer.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "test/support/support.hpp"
#include "test/vectors/vectors.hpp"

namespace tw::admin {
namespace {

using testsupport::TestCtx;

const std::string kZelkor = std::string(64, 'e');
// The key of the first anvil account: a test key, nothing of value.
const std::string kKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

// Records the last accepted block in until. With latest set it refuses that block and those below:
// at latest 20, block 20 fails and 21 passes. With latest unset, each block is accepted.
class FakeRouter final : public EventRouter {
 public:
  rt::Error SetUntilBlock(const eth::BigInt& b) override {
    if (latest && b <= *latest) return rt::Errorf("block number must be greater than the latest block number: {}", latest->str());
    until = b;
    return {};
  }
  std::optional<eth::BigInt> latest;
  std::optional<eth::BigInt> until;
};

// Accepts one start and refuses later ones, whatever their block, because from stays set. The
// validator flag can be switched during a test.
class FakeStarter final : public Starter {
 public:
  bool IsValidator() override { return validator; }
  rt::Error StartValidatingFrom(const rt::Context&, const eth::BigInt& b) override {
    if (from) return rt::New("already validating");
    from = b;
    return {};
  }
  bool validator = true;
  std::optional<eth::BigInt> from;
};

// Adapter: the admin API has its own Signer interface, separate from signer::Signer, so the call
// is passed on unchanged.
class NodeSigner final : public Signer {
 public:
  explicit NodeSigner(std::shared_ptr<signer::Signer> s) : s_(std::move(s)) {}
  rt::Result<eth::Bytes> SignMessage(const rt::Context& ctx, std::span<const uint8_t> m) const override {
    return s_->SignMessage(ctx, m);
  }
  std::shared_ptr<signer::Signer> s_;
};

// The members below are initialised before the constructor's body runs, so the fakes, the log and
// the signer exist when the routes are registered. serving is declared last and therefore
// destroyed first, while the server it was given is still alive.
struct AdminFixture {
  explicit AdminFixture(server::AdminTokens t) : tokens(std::move(t)) {
    server = server::NewAdminServer(logs.Logger(), tokens);
    // The limit of 65536 bytes is the one the signing test probes from both sides.
    RegisterRoutes(*server, NewStopAtBlockHandler(router), NewStartValidatingHandler(starter),
                   NewZelkorSignHandler(std::make_shared<NodeSigner>(signer), 65536));
    serving = std::make_unique<http::testing::Serving>(*server->Server());
  }
  rt::Result<http::testing::ClientResponse> Post(std::string target, std::string body,
                                                 std::vector<http::Headers::Field> headers) {
    return http::testing::Do(TestCtx(), serving->Addr(),
                             {.method = "POST", .target = std::move(target), .headers = std::move(headers), .body = std::move(body)});
  }

  server::AdminTokens tokens;
  testsupport::CaptureLogger logs;
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
  std::shared_ptr<signer::Signer> signer = signer::UnsafeSigner(std::nullopt, kKey);
  std::shared_ptr<server::EchoServerProvider> server;
  std::unique_ptr<http::testing::Serving> serving;
};

TEST(AdminHandlers, StopAndStart) {
  // The upgrade token is the one that opens stop and start.
  AdminFixture f({.Zelkor = kZelkor, .Operator = "", .Upgrade = "upgrade-test-token"});
  const std::vector<http::Headers::Field> auth = {{"Authorization", "Bearer upgrade-test-token"}};
  const std::vector<http::Headers::Field> json = {{"Authorization", "Bearer upgrade-test-token"},
                                                  {"Content-Type", "application/json"}};
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"blockNumber":"0x10"})", 200, ""},
      {R"({"blockNumber":"16"})", 200, ""},
      {R"({"blockNumber":"0xzz"})", 400, R"({"message":"invalid hexadecimal block number"})"},
      {R"({"blockNumber":"abc"})", 400, R"({"message":"invalid decimal block number"})"},
      {R"({})", 400, R"({"message":"Key: 'blockNumber' Error:Field validation for 'blockNumber' failed on the 'required' tag"})"},
      {"", 400, R"({"message":"Key: 'blockNumber' Error:Field validation for 'blockNumber' failed on the 'required' tag"})"},
      {R"({"blockNumber":""})", 400, ""},
  };
  for (const auto& c : cases) {
    auto res = f.Post("/admin/stop", c.body, json);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    // An empty message means the body is not compared: for the empty blockNumber just the status
    // 400 is pinned.
    if (!c.message.empty()) {
      EXPECT_EQ(res->body, c.message + "\n") << c.body;
    }
    if (c.status == 200) {
      EXPECT_EQ(res->body, "");
      // Both accepted spellings name the same block: 0x10 is 16.
      EXPECT_EQ(*f.router->until, 16);
    }
  }
  // Set on the object the running server holds, so it takes effect from the next request on.
  f.router->latest = 20;
  // auth carries no Content-Type, yet the body is read as JSON: the answer is the router's
  // refusal, not a complaint about the body.
  auto refused = f.Post("/admin/stop", R"({"blockNumber":"20"})", auth);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, "{\"message\":\"block number must be greater than the latest block number: 20\"}\n");

  EXPECT_EQ(f.Post("/admin/start-validating", R"({"blockNumber":"0x5"})", auth)->status, 200);
  EXPECT_EQ(*f.starter->from, 5);
  // from is already 5, so the fake refuses this second start with an error, which the handler
  // turns into 500.
  auto twice = f.Post("/admin/start-validating", R"({"blockNumber":"6"})", auth);
  EXPECT_EQ(twice->status, 500);
  EXPECT_EQ(twice->body, "{\"message\":\"already validating\"}\n");
  // from is still set, so reaching the starter would give 500 again. The 400 shows that the
  // validator check comes first.
  f.starter->validator = false;
  auto full = f.Post("/admin/start-validating", R"({"blockNumber":"6"})", auth);
  EXPECT_EQ(full->status, 400);
  EXPECT_EQ(full->body,
            "{\"message\":\"node is not running as validator, cannot start validating at a specific block\"}\n");
}

TEST(AdminHandlers, SignVerifiesWithEthers) {
  AdminFixture f({.Zelkor = kZelkor, .Operator = "", .Upgrade = ""});
  const std::vector<http::Headers::Field> auth = {{"X-Admin-Auth", kZelkor}};
  // Exactly the limit, which still has to be signed; the next request is one byte longer.
  auto limit = f.Post("/admin/zelkor/sign", std::string(65536, 'a'), auth);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->status, 200);
  EXPECT_EQ(limit->body.size(), 65u);
  auto over = f.Post("/admin/zelkor/sign", std::string(65537, 'a'), auth);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "{\"message\":\"request body exceeds 65536 bytes\"}\n");

  // The empty message matters: an empty body is signed like another one, not refused as missing.
  for (const std::string& message : {std::string("hello tarnwell"), std::string()}) {
    auto res = f.Post("/admin/zelkor/sign", message, auth);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->headers.Get("Content-Type"), "application/octet-stream");
    ASSERT_EQ(res->body.size(), 65u);
    // Bytes 0 to 63 are r and s, so v is the last one, at index 64.
    uint8_t v = static_cast<uint8_t>(res->body[64]);
    EXPECT_TRUE(v == 27 || v == 28);
    // Skipping leaves the whole test, not just this round, so the checks that need no script stand
    // before it.
    if (!testing::NodeAvailable()) GTEST_SKIP() << "node or ethers missing";
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(res->body.data()), res->body.size());
    auto msg = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size());
    // Message and signature go to the script as hex; its output must be the signer's address and a
    // newline.
    auto r = testing::RunNodeScript("tools/vectors/verify_message.js", {eth::HexEncode0x(msg), eth::HexEncode0x(bytes)}, "");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, f.signer->Address().Hex() + "\n");
  }
}

}  // namespace
}  // namespace tw::admin
