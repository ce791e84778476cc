/*
 * Checks the admin, ops and RPC servers over real loopback connections, then the helpers that need
 * no socket: refusal of duplicate routes, token matching, validation rules and the choice of a
 * separate WebSocket server. A server test hands a CaptureLogger to the constructor, adds its
 * routes, starts the server through Serving and judges requests by the answer and by the captured
 * lines. Many expectations follow from middleware order: what is answered outside the request
 * logger leaves no request line, what is answered inside it leaves one. The capture is declared
 * before the server and Serving, so it is destroyed after them.
 */
#include "internal/node/infrastructure/server/servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/node/config/config.hpp"
#include "internal/node/infrastructure/server/validator.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "internal/platform/rt/panic.hpp"
#include "test/support/support.hpp"

namespace tw::server {
namespace {

using http::testing::ClientRequest;
using http::testing::Serving;
using logging::LogLevel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testsupport::TestCtx;

// The handler holds its own copy of the body, so it stays valid after this call returns. The
// body's length is what a request line reports as response_size: "{}" gives 2.
http::Handler Ok(std::string body = "ok") {
  return [body](http::Request&, http::Response& res) -> rt::Error {
    res.String(200, body);
    return {};
  };
}

// Both values contain the word "secret", which the search at the end of RoleTable looks for in the
// log fields. A replacement without that word would let the search pass while proving nothing.
const std::string kZelkorToken = "zelkor-secret-0123456789abcdef";
const std::string kOperatorToken = "operator-secret-42";

// The configuration's default for node.rpc.trusted_proxies is the servers' own default.
TEST(TrustedProxiesTest, ConfigDefaultIsTheServersDefault) {
  // NewRPCServer uses the built-in ranges only when it gets no list, while a configured list is
  // parsed from text. This equality keeps the two ways in step; it compares vectors, so the order
  // and spelling of the ranges count too.
  EXPECT_EQ(config::DefaultRawConfig().Node.RPC.TrustedProxies, DefaultTrustedProxyCIDRs());
}

// The path decides which role is needed, and the caller must hold that role's token: the Zelkor
// token opens /admin/zelkor/sign but is turned away from /admin/stop. A registered route that the
// role table does not list is rejected even with a valid token, so a new admin route stays closed
// until it is listed.
TEST(AdminServerTest, RoleTable) {
  testsupport::CaptureLogger logs;
  auto admin = NewAdminServer(logs.Logger(), AdminTokens{.Zelkor = kZelkorToken, .Operator = kOperatorToken, .Upgrade = ""});
  admin->Add("POST", "/admin/zelkor/sign", Ok("signed"));
  admin->Add("POST", "/admin/stop", Ok());
  admin->Add("POST", "/admin/start-validating", Ok());
  admin->Add("POST", "/admin/unlisted", Ok());
  Serving s(*admin->Server());

  // An empty rejectLine marks a request that passes, and rejectLevel and role are then not read.
  // An empty role on a rejected row skips the role and remote checks, as for the unlisted route,
  // which has no role to name.
  struct Case {
    std::string name, path;
    std::vector<http::Headers::Field> headers;
    int status;
    std::string rejectLine;  // the rejection's message, empty when it passes
    LogLevel rejectLevel;
    std::string role;
  };
  // The prefix row sends the first ten characters, "zelkor-sec": a comparison that stopped at the
  // shorter text would accept it. The row after "no token" sends the right token in Authorization
  // without the "Bearer " scheme, which does not count as a credential.
  std::vector<Case> cases = {
      {"bearer token", "/admin/zelkor/sign", {{"Authorization", "Bearer " + kZelkorToken}}, 200, "", LogLevel::kInfo, ""},
      {"X-Admin-Auth token", "/admin/zelkor/sign", {{"X-Admin-Auth", kZelkorToken}}, 200, "", LogLevel::kInfo, ""},
      {"wrong token", "/admin/zelkor/sign", {{"Authorization", "Bearer nope"}}, 401, "admin auth rejected", LogLevel::kDebug, "zelkor"},
      {"token prefix only", "/admin/zelkor/sign", {{"X-Admin-Auth", kZelkorToken.substr(0, 10)}}, 401, "admin auth rejected", LogLevel::kDebug, "zelkor"},
      {"no token", "/admin/zelkor/sign", {}, 401, "admin auth rejected", LogLevel::kDebug, "zelkor"},
      {"not a bearer value", "/admin/zelkor/sign", {{"Authorization", kZelkorToken}}, 401, "admin auth rejected", LogLevel::kDebug, "zelkor"},
      {"other role's token", "/admin/zelkor/sign", {{"X-Admin-Auth", kOperatorToken}}, 401, "admin auth rejected", LogLevel::kDebug, "zelkor"},
      {"upgrade role with any token", "/admin/stop", {{"Authorization", "Bearer " + kZelkorToken}}, 401, "admin auth rejected", LogLevel::kDebug, "upgrade"},
      {"upgrade role without token", "/admin/start-validating", {}, 401, "admin auth rejected", LogLevel::kDebug, "upgrade"},
      {"route outside the table", "/admin/unlisted", {{"X-Admin-Auth", kZelkorToken}}, 401, "admin auth rejected: route not in ACL", LogLevel::kWarn, ""},
  };
  for (const auto& c : cases) {
    // One server and one capture serve all the rows, so the lines of the row before must go first
    // or the counts of exactly one below would be wrong.
    logs.Clear();
    auto res = http::testing::Do(TestCtx(), s.Addr(), {.method = "POST", .target = c.path, .headers = c.headers});
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    // The search follows Do without waiting, so the test relies on the line being written by the
    // time the client has its answer.
    auto requestLines = logs.Find("HTTP request");
    if (c.rejectLine.empty()) {
      ASSERT_EQ(requestLines.size(), 1u) << c.name;
      EXPECT_EQ(requestLines[0].level, LogLevel::kInfo) << c.name;
      EXPECT_EQ(*requestLines[0].Get("echo_server"), "admin");
      continue;
    }
    // The body is the same for a wrong token, a missing token and an unlisted route, so the caller
    // learns nothing about the cause. Only the log message and its level tell them apart.
    EXPECT_EQ(res->body, "{\"message\":\"unauthorized\"}\n") << c.name;
    EXPECT_TRUE(requestLines.empty()) << c.name << ": a rejection writes no request line";
    auto lines = logs.Find(c.rejectLine);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, c.rejectLevel) << c.name;
    EXPECT_EQ(*lines[0].Get("path"), c.path) << c.name;
    if (!c.role.empty()) {
      // The logged role is the one the path requires, not the owner of the token that was sent:
      // the Zelkor token on /admin/stop is logged with "upgrade".
      EXPECT_EQ(*lines[0].Get("role"), c.role) << c.name;
      // This field carries the peer's port as well as its address. The port differs from run to
      // run, so only the part before it is compared.
      EXPECT_THAT(*lines[0].Get("remote"), ::testing::StartsWith("127.0.0.1:")) << c.name;
    }
  }
  // An unknown path passes the check to the not-found answer.
  auto missing = http::testing::Do(TestCtx(), s.Addr(), {.method = "POST", .target = "/admin/none"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // Tokens never reach a log line.
  for (const auto& line : logs.Lines()) {
    for (const auto& [k, v] : line.fields) {
      EXPECT_THAT(v, ::testing::Not(HasSubstr("secret"))) << line.message << " " << k;
    }
  }
}

TEST(AdminServerTest, EmptyZelkorTokenIsWarnedAndRejectsEveryone) {
  testsupport::CaptureLogger logs;
  auto admin = NewAdminServer(logs.Logger(), AdminTokens{});
  // The warning is due as soon as the server is built, before a route or a request exists, so a
  // wiring mistake shows at start-up and not at the first rejected call.
  EXPECT_EQ(logs.Count("admin zelkor token is empty — /admin/zelkor/sign will reject all callers; "
                       "check token resolver wiring"),
            1u);
  admin->Add("POST", "/admin/zelkor/sign", Ok());
  Serving s(*admin->Server());
  // A blank credential must not match an unset token. The rows send no header, a Bearer scheme
  // with nothing after it, and a blank X-Admin-Auth; simply comparing blank with blank would let
  // such callers in.
  for (std::vector<http::Headers::Field> h : {std::vector<http::Headers::Field>{}, {{"Authorization", "Bearer "}}, {{"X-Admin-Auth", ""}}}) {
    auto res = http::testing::Do(TestCtx(), s.Addr(), {.method = "POST", .target = "/admin/zelkor/sign", .headers = h});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
}

// The ops server has no server-wide role check, so here the guard is middleware of a single route:
// /snapshot asks for the operator token while /health on the same server answers without one.
TEST(RequireRoleTest, GuardsOneRoute) {
  testsupport::CaptureLogger logs;
  auto ops = NewOpsServer(logs.Logger());
  ops->Add("POST", "/snapshot", Ok("snap"), {RequireRole(AdminTokens{.Zelkor = kZelkorToken, .Operator = kOperatorToken, .Upgrade = ""}, logs.Logger(), {Role::kOperator})});
  ops->Add("GET", "/health", Ok("healthy"));
  auto noOperator = NewOpsServer(logs.Logger());
  noOperator->Add("POST", "/snapshot", Ok("snap"), {RequireRole(AdminTokens{.Zelkor = kZelkorToken, .Operator = "", .Upgrade = ""}, logs.Logger(), {Role::kOperator})});
  Serving s(*ops->Server());
  Serving s2(*noOperator->Server());
  struct Case {
    std::string addr, target, method;
    std::vector<http::Headers::Field> headers;
    int status;
  };
  // The guard also stands before the answers the server makes by itself for a guarded path.
  // OPTIONS gives 204 and GET gives 405 only with the operator token; without it both give 401.
  std::vector<Case> cases = {
      {s.Addr(), "/snapshot", "POST", {{"Authorization", "Bearer " + kOperatorToken}}, 200},
      {s.Addr(), "/snapshot", "POST", {{"X-Admin-Auth", kOperatorToken}}, 200},
      {s.Addr(), "/snapshot", "POST", {{"X-Admin-Auth", kZelkorToken}}, 401},
      {s.Addr(), "/snapshot", "POST", {}, 401},
      {s.Addr(), "/health", "GET", {}, 200},
      {s2.Addr(), "/snapshot", "POST", {{"X-Admin-Auth", ""}}, 401},
      {s.Addr(), "/snapshot", "OPTIONS", {}, 401},
      {s.Addr(), "/snapshot", "OPTIONS", {{"X-Admin-Auth", kOperatorToken}}, 204},
      // A method the path does not serve is answered behind the guard too: without the token
      // nothing tells which methods it serves.
      {s.Addr(), "/snapshot", "GET", {}, 401},
      {s.Addr(), "/snapshot", "GET", {{"X-Admin-Auth", kOperatorToken}}, 405},
  };
  for (const auto& c : cases) {
    auto res = http::testing::Do(TestCtx(), c.addr, {.method = c.method, .target = c.target, .headers = c.headers});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
    if (c.status == 401) {
      EXPECT_EQ(res->headers.Get("Allow"), "") << c.method << " " << c.target;
    }
    if (c.status == 405) {
      EXPECT_EQ(res->headers.Get("Allow"), "POST") << c.method << " " << c.target;
    }
  }
  auto noRole = logs.Find("admin auth rejected: no acceptable role configured");
  ASSERT_EQ(noRole.size(), 1u);
  EXPECT_EQ(noRole[0].Get("path"), "/snapshot");
  EXPECT_TRUE(noRole[0].Has("remote"));
  auto rejected = logs.Find("admin auth rejected");
  // Both servers write to the same capture. The four lines are the Zelkor token, the POST without
  // a token, and the OPTIONS and GET without one. The rejection by the second server has a longer
  // message and is not among them, so Find matches the whole message and not a part of it.
  ASSERT_EQ(rejected.size(), 4u);
  EXPECT_EQ(rejected[0].Get("roles"), "[operator]");
  for (const auto& line : logs.Lines()) {
    for (const auto& [k, v] : line.fields) {
      EXPECT_EQ(v.find(kOperatorToken), std::string::npos) << line.message;
      EXPECT_EQ(v.find(kZelkorToken), std::string::npos) << line.message;
    }
  }
}

TEST(RPCServerTest, RequestLineAndClientAddressByTrustedProxies) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> trusted;
    std::string xff;
    std::string wantRemote;
  };
  std::vector<Case> cases = {
      {"default, no header", std::nullopt, "", "127.0.0.1"},
      {"default, public entry", std::nullopt, "198.51.100.4", "198.51.100.4"},
      {"default, all hops trusted", std::nullopt, "10.0.0.9, 192.168.0.3", "10.0.0.9"},
      {"default, garbage", std::nullopt, "198.51.100.4, nonsense", "127.0.0.1"},
      {"narrowed: loopback peer untrusted", std::vector<std::string>{"10.0.0.0/8"}, "198.51.100.4", "127.0.0.1"},
      {"narrowed: loopback trusted, private hop not", std::vector<std::string>{"127.0.0.1/32"}, "198.51.100.4, 10.0.0.9", "10.0.0.9"},
  };
  // The trusted ranges are fixed when the server is built, so each row needs a server of its own.
  for (const auto& c : cases) {
    testsupport::CaptureLogger logs;
    auto rpc = NewRPCServer(logs.Logger(), {.allowedOrigins = {}, .trustedProxies = c.trusted});
    ASSERT_TRUE(rpc) << c.name;
    (*rpc)->Add("POST", "/", Ok("{}"));
    Serving s(*(*rpc)->Server());
    ClientRequest req{.method = "POST", .target = "/?q=1", .headers = {{"User-Agent", "probe/1"}}, .body = "{\"a\":1}"};
    if (!c.xff.empty()) req.headers.emplace_back("X-Forwarded-For", c.xff);
    auto res = http::testing::Do(TestCtx(), s.Addr(), req);
    ASSERT_TRUE(res) << c.name;
    auto lines = logs.Find("HTTP request");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const auto& line = lines[0];
    EXPECT_EQ(line.level, LogLevel::kDebug);
    // ElementsAre fixes the order of the keys as well as their names. The echo_server pair comes
    // first because the logger already carries it, and there is no "error" key because the handler
    // returned none.
    EXPECT_THAT(line.Keys(), ElementsAre("echo_server", "method", "uri", "status", "latency", "remote_ip", "user_agent",
                                         "content_length", "response_size"));
    EXPECT_EQ(*line.Get("echo_server"), "rpc");
    EXPECT_EQ(*line.Get("method"), "POST");
    EXPECT_EQ(*line.Get("uri"), "/?q=***");
    EXPECT_EQ(*line.Get("status"), "200");
    EXPECT_EQ(*line.Get("remote_ip"), c.wantRemote) << c.name;
    EXPECT_EQ(*line.Get("user_agent"), "probe/1");
    // The request body {"a":1} is seven bytes long, and the "{}" that comes back is two.
    EXPECT_EQ(*line.Get("content_length"), "7");
    EXPECT_EQ(*line.Get("response_size"), "2");
  }
  testsupport::CaptureLogger logs;
  // An IPv4 prefix has at most 32 bits, so /99 cannot be parsed, and the constructor returns an
  // error instead of a server with the range left out.
  EXPECT_FALSE(NewRPCServer(logs.Logger(), {.allowedOrigins = {}, .trustedProxies = std::vector<std::string>{"10.0.0.0/99"}}));
}

// A trusted proxy's connections are many clients': the per-client connection cap does not count
// them (the total does); another peer's are held to it.
TEST(RPCServerTest, PerClientConnectionCapPassesTrustedProxiesBy) {
  struct Case {
    std::string name;
    std::vector<std::string> trusted;
    bool secondServed;
  };
  for (const Case& c : std::vector<Case>{{"the peer is a trusted proxy", {"127.0.0.1/32"}, true},
                                         {"the peer is no proxy", {"10.0.0.0/8"}, false}}) {
    SCOPED_TRACE(c.name);
    testsupport::CaptureLogger logs;
    auto rpc = NewRPCServer(logs.Logger(), {.allowedOrigins = {}, .trustedProxies = c.trusted, .http = {.maxConnsPerClient = 1}});
    ASSERT_TRUE(rpc);
    (*rpc)->Add("POST", "/", Ok("{}"));
    Serving s(*(*rpc)->Server());
    // The first answer is read in full before the second connection is dialled, so the only place
    // is certainly taken by then; otherwise the two could compete for it.
    auto first = http::testing::ClientConn::Dial(TestCtx(), s.Addr());
    ASSERT_TRUE(first);
    ASSERT_FALSE((*first)->Send(TestCtx(), {.method = "POST", .target = "/", .body = "{}"}));
    ASSERT_TRUE((*first)->ReadResponse(TestCtx()));  // held open, kept alive
    // Dialling has to succeed in both cases, because a refusal shows only later. The result of the
    // second Send is dropped, since a refused connection may already be closed when it writes; the
    // read that follows decides.
    auto second = http::testing::ClientConn::Dial(TestCtx(), s.Addr());
    ASSERT_TRUE(second);
    (void)(*second)->Send(TestCtx(), {.method = "POST", .target = "/", .body = "{}"});
    auto res = (*second)->ReadResponse(TestCtx());
    EXPECT_EQ(res.has_value() && res->status == 200, c.secondServed);
  }
}

// A head may hold 64 KiB: a long target (its query keys are written) and a long User-Agent are
// cut in the request line, marked with their length.
TEST(RPCServerTest, RequestLineCutsALongTargetAndUserAgent) {
  testsupport::CaptureLogger logs;
  auto rpc = NewRPCServer(logs.Logger(), {});
  ASSERT_TRUE(rpc);
  (*rpc)->Add("POST", "/", Ok("{}"));
  Serving s(*(*rpc)->Server());
  const std::string keys(20000, 'k');
  const std::string agent(20000, 'a');
  auto res = http::testing::Do(TestCtx(), s.Addr(),
                               {.method = "POST", .target = "/?" + keys + "=1", .headers = {{"User-Agent", agent}}, .body = "{}"});
  ASSERT_TRUE(res);
  auto lines = logs.Find("HTTP request");
  ASSERT_EQ(lines.size(), 1u);
  // Masking comes before cutting, so the length in the mark is that of the masked text: 2 + 20000
  // + 4 = 20006 bytes, not the 20004 that were sent. The line keeps "/?" and the first 510
  // letters, then "...[20006 bytes]".
  const std::string loggedTarget = "/?" + keys + "=***";
  EXPECT_EQ(*lines[0].Get("uri"), loggedTarget.substr(0, 512) + "...[" + std::to_string(loggedTarget.size()) + " bytes]");
  EXPECT_EQ(*lines[0].Get("user_agent"), agent.substr(0, 256) + "...[20000 bytes]");
}

// CORS stands outside the request logger and answers a preflight itself, so the logger is not
// reached. With no origins configured the server allows "*", and the later POST carries that
// header too.
TEST(RPCServerTest, CORSPreflightWritesNoRequestLine) {
  testsupport::CaptureLogger logs;
  auto rpc = NewRPCServer(logs.Logger(), {});
  ASSERT_TRUE(rpc);
  (*rpc)->Add("POST", "/", Ok("{}"));
  Serving s(*(*rpc)->Server());
  auto pre = http::testing::Do(TestCtx(), s.Addr(),
                               {.method = "OPTIONS", .target = "/",
                                .headers = {{"Origin", "https://dapp.example"}, {"Access-Control-Request-Method", "POST"}}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre->headers.Get("Access-Control-Allow-Methods"), "HEAD,POST");
  EXPECT_EQ(pre->headers.Get("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_TRUE(logs.Find("HTTP request").empty());
  auto post = http::testing::Do(TestCtx(), s.Addr(), {.method = "POST", .target = "/", .headers = {{"Origin", "https://dapp.example"}}});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->headers.Get("Access-Control-Allow-Origin"), "*");
  // The capture is not cleared between the two requests, so the count of one belongs to the POST
  // alone.
  EXPECT_EQ(logs.Count("HTTP request"), 1u);
}

TEST(OpsServerTest, PanicIs500WithTheRecoveryLineAndErrorsLogAtError) {
  testsupport::CaptureLogger logs;
  auto ops = NewOpsServer(logs.Logger());
  // The panic unwinds through the request logger up to the recovery middleware, which is
  // outermost. That is why a panic leaves the recovery line and no request line.
  ops->Add("GET", "/panic", [](http::Request&, http::Response&) -> rt::Error { rt::Panic("kaboom"); });
  // The handler has already set a 200 when it fails. The level must come from the returned error
  // and not from the status, or a failure after the answer has begun would be logged as an
  // ordinary request.
  ops->Add("GET", "/late-error", [](http::Request&, http::Response& res) -> rt::Error {
    res.String(200, "partial");
    return rt::New("write failed later");
  });
  ops->Add("GET", "/fine", Ok());
  Serving s(*ops->Server());

  auto res = http::testing::Do(TestCtx(), s.Addr(), {.target = "/panic"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  auto recovered = logs.Find("[PANIC RECOVER]");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_THAT(*recovered[0].Get("error"), HasSubstr("kaboom"));
  EXPECT_TRUE(logs.Find("HTTP request").empty());

  logs.Clear();
  ASSERT_TRUE(http::testing::Do(TestCtx(), s.Addr(), {.target = "/late-error"}));
  auto lines = logs.Find("HTTP request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::kError);
  EXPECT_EQ(*lines[0].Get("status"), "200");
  EXPECT_EQ(*lines[0].Get("error"), "write failed later");
  EXPECT_EQ(*lines[0].Get("echo_server"), "ops");

  logs.Clear();
  ASSERT_TRUE(http::testing::Do(TestCtx(), s.Addr(), {.target = "/fine"}));
  lines = logs.Find("HTTP request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::kTrace);
  EXPECT_FALSE(lines[0].Has("error"));
}

// Any client can ask for a route that is not there: that is no ERROR line; nor is a 503, the
// node's answer that it does not serve the request now or here (a health report that says
// down). A query may carry a token: the line shows its keys only.
TEST(OpsServerTest, RequestLineLevelAndMaskedQuery) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string wantStatus;
    LogLevel wantLevel;
    std::string wantURI;
  };
  // The ops server logs at TRACE, so a row at WARN shows that the level was raised. The two 404
  // rows without path parameters differ in who gave the answer: the router's stays at TRACE, the
  // handler's rises to WARN. A 503 gives WARN whether the handler sends it or returns it as an
  // error. A query item without "=" is masked whole, as it may itself be the secret, and "x="
  // becomes "x=***", which hides that it was empty.
  std::vector<Case> cases = {
      {"router's 404", "GET", "/nope?token=s3cr3t", "404", LogLevel::kTrace, "/nope?token=***"},
      {"router's 405", "POST", "/fine", "405", LogLevel::kTrace, "/fine"},
      {"handler's own 404", "GET", "/missing", "404", LogLevel::kWarn, "/missing"},
      {"guard's 401", "GET", "/guarded", "401", LogLevel::kWarn, "/guarded"},
      {"handler's own 503 answer", "GET", "/report", "503", LogLevel::kWarn, "/report"},
      {"handler's 503 error", "GET", "/declined", "503", LogLevel::kWarn, "/declined"},
      {"fine with a query", "GET", "/fine?token=s3cr3t&flag&x=&y=2", "200", LogLevel::kTrace,
       "/fine?token=***&***&x=***&y=***"},
      {"query item without a key", "GET", "/fine?s3cr3t", "200", LogLevel::kTrace, "/fine?***"},
      {"empty query", "GET", "/fine?", "200", LogLevel::kTrace, "/fine?"},
      {"path parameters", "GET", "/fine;token=s3cr3t;s3cr3t", "404", LogLevel::kTrace, "/fine;token=***;***"},
      {"path parameters in an inner segment and a query", "GET", "/a;k=s3cr3t/b;/c?x=s3cr3t", "404", LogLevel::kTrace,
       "/a;k=***/b;/c?x=***"},
  };
  testsupport::CaptureLogger logs;
  auto ops = NewOpsServer(logs.Logger());
  ops->Add("GET", "/fine", Ok());
  ops->Add("GET", "/missing", [](http::Request&, http::Response&) { return http::NewHTTPError(404, "no such thing"); });
  // A health report that says down, and a route this node does not serve in its mode.
  ops->Add("GET", "/report", [](http::Request&, http::Response& res) {
    res.Send(503, "application/json", "{\"status\":\"down\"}\n");
    return rt::Error{};
  });
  ops->Add("GET", "/declined", [](http::Request&, http::Response&) { return http::NewHTTPError(503, "not in this mode"); });
  // This guard runs inside the request logger, so its 401 does leave a request line, unlike a
  // rejection by the admin server's own check.
  ops->Add("GET", "/guarded", Ok(), {RequireRole(AdminTokens{.Zelkor = "", .Operator = "op", .Upgrade = ""}, logs.Logger(), {Role::kOperator})});
  Serving s(*ops->Server());
  for (const auto& c : cases) {
    logs.Clear();
    auto res = http::testing::Do(TestCtx(), s.Addr(), {.method = c.method, .target = c.target});
    ASSERT_TRUE(res) << c.name;
    auto lines = logs.Find("HTTP request");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(*lines[0].Get("status"), c.wantStatus) << c.name;
    EXPECT_EQ(lines[0].level, c.wantLevel) << c.name;
    EXPECT_EQ(*lines[0].Get("uri"), c.wantURI) << c.name;
    // Every captured line is searched, not just the request line, so a secret copied into some
    // other message would be caught as well.
    for (const auto& line : logs.Lines()) {
      for (const auto& [key, value] : line.fields) EXPECT_EQ(value.find("s3cr3t"), std::string::npos) << c.name;
    }
  }
}

// A route is identified by method and path together: POST /health is accepted beside GET /health.
// A false result from AddUnique means success, as an empty rt::Error tests false.
TEST(RouteTableTest, AddUniqueRefusesADuplicateAddDoesNot) {
  testsupport::CaptureLogger logs;
  auto ops = NewOpsServer(logs.Logger());
  ASSERT_FALSE(AddUnique(*ops, "GET", "/health", Ok()));
  ASSERT_FALSE(AddUnique(*ops, "POST", "/health", Ok()));
  rt::Error dup = AddUnique(*ops, "GET", "/health", Ok());
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Message(), "route GET /health already exists");
  // The typed error is looked up through a wrapper, so a caller can add context to it and still
  // read Method and Path.
  const auto* typed = rt::As<RouteAlreadyExistsError>(rt::Wrap("build ops", dup));
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Method, "GET");
  EXPECT_EQ(typed->Path, "/health");
  ops->Add("GET", "/health", Ok("second"));  // the wrapper itself does not refuse
  // Three registrations were accepted, yet two routes are listed: the repeated GET /health gets no
  // entry of its own.
  EXPECT_EQ(ops->Routes().size(), 2u);
}

// A non-empty "Bearer " value in Authorization settles the matter, and X-Admin-Auth is read only
// when there is none. So a wrong Bearer token fails even beside a correct X-Admin-Auth, while
// "Basic abc", lower-case "bearer abc" and a bare "Bearer " give way to the second header.
TEST(CheckRoleTokenTest, Table) {
  struct Case {
    std::vector<http::Headers::Field> headers;
    std::string expected;
    bool want;
  };
  // The expected token must match in full length: "abcd" and "ab" both fail against "abc". The
  // last two rows show that a blank expected token matches nothing, not even a blank header.
  std::vector<Case> cases = {
      {{{"Authorization", "Bearer abc"}}, "abc", true},
      {{{"X-Admin-Auth", "abc"}}, "abc", true},
      {{{"Authorization", "Bearer abc"}, {"X-Admin-Auth", "zzz"}}, "abc", true},
      {{{"Authorization", "Bearer zzz"}, {"X-Admin-Auth", "abc"}}, "abc", false},
      {{{"Authorization", "bearer abc"}}, "abc", false},
      {{{"Authorization", "Basic abc"}, {"X-Admin-Auth", "abc"}}, "abc", true},
      {{{"Authorization", "bearer abc"}, {"X-Admin-Auth", "abc"}}, "abc", true},
      {{{"Authorization", "Bearer "}, {"X-Admin-Auth", "abc"}}, "abc", true},
      {{{"Authorization", "Bearer "}}, "abc", false},
      {{{"Authorization", "Bearer abcd"}}, "abc", false},
      {{{"X-Admin-Auth", "abcd"}}, "abc", false},
      {{{"X-Admin-Auth", "ab"}}, "abc", false},
      {{{"X-Admin-Auth", ""}}, "", false},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    http::Request req;
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    EXPECT_EQ(CheckRoleToken(req, c.expected), c.want) << (c.headers.empty() ? "none" : c.headers[0].second);
  }
  EXPECT_EQ(RoleName(Role::kZelkor), "zelkor");
  // A value outside the named roles must still give a printable name, since the name goes into log
  // lines.
  EXPECT_EQ(RoleName(static_cast<Role>(9)), "unknown");
}

// A rule names a field and one tag, and a field with two limits takes two rules that must both
// hold.
TEST(CustomValidatorTest, TagRules) {
  CustomValidator v;
  struct Case {
    std::string body;
    std::vector<http::FieldRule> rules;
    std::string wantErr;  // empty: valid
  };
  // The required tag treats the number 0 as missing, so blockNumber 0 is refused just like an
  // absent one. The max limit is inclusive, as 3 passes max=3 and 4 does not, and it ignores an
  // absent field: a field that must be there needs required as well.
  std::vector<Case> cases = {
      {R"({"blockNumber": 5})", {{"blockNumber", "required"}}, ""},
      {R"({})", {{"blockNumber", "required"}}, "Key: 'blockNumber' Error:Field validation for 'blockNumber' failed on the 'required' tag"},
      {R"({"blockNumber": 0})", {{"blockNumber", "required"}}, "failed on the 'required' tag"},
      {R"({"mode": "full"})", {{"mode", "oneof=validator full"}}, ""},
      {R"({"mode": "other"})", {{"mode", "oneof=validator full"}}, "failed on the 'oneof' tag"},
      {R"({"n": 3})", {{"n", "min=1"}, {"n", "max=3"}}, ""},
      {R"({"n": 4})", {{"n", "max=3"}}, "failed on the 'max' tag"},
      {R"({})", {{"n", "max=3"}}, ""},
  };
  for (const auto& c : cases) {
    rt::Error err = v.Validate(boost::json::parse(c.body), c.rules);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.body << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.wantErr)) << c.body;
    }
  }
}

// The arguments are present, enabled, the WebSocket port and the RPC port. Each false line changes
// exactly one of the first three from the true line, so each condition is shown to be enough on
// its own to refuse a separate server.
TEST(WSServerTest, OwnServerOnlyOnAPortOfItsOwn) {
  EXPECT_TRUE(WantsOwnWSServer(true, true, 9152, 9151));
  EXPECT_FALSE(WantsOwnWSServer(true, true, 9151, 9151));
  EXPECT_FALSE(WantsOwnWSServer(true, true, 0, 9151));
  EXPECT_FALSE(WantsOwnWSServer(true, false, 9152, 9151));
  EXPECT_FALSE(WantsOwnWSServer(false, true, 9152, 9151));
}

}  // namespace
}  // namespace tw::server
