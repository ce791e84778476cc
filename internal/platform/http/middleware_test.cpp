/*
 * Checks the server middleware mostly from the client's side: a test builds a Server, installs
 * middleware with Use and routes with Add, serves it through Serving and sends real requests with
 * testing::Do. What the middleware reports on the server's side is gathered in a captured log, a
 * counter or a list, and is emptied between cases so that each count belongs to one request. The
 * client address rule is the exception: its table calls the extractors on hand-built requests,
 * which lets the direct peer be an address that a local connection could not have.
 */
#include "internal/platform/http/middleware.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "internal/platform/rt/panic.hpp"
#include "test/support/support.hpp"

namespace tw::http {
namespace {

using testing::Serving;
using ::testing::HasSubstr;

// A guard against a hang only: reading a panic's stack trace is slow under the thread sanitizer
// on a loaded machine (one run took 91 s).
using testing::TestCtx;

TEST(RecoverTest, APanicBecomes500AndTheRecoveryLine) {
  testsupport::CaptureLogger logs;
  Server server;
  server.Use(Recover(logs.Logger()));
  server.Add("GET", "/panic", [](Request&, Response& res) -> rt::Error {
    // Written before the panic on purpose: the client must get neither this text nor its 200, so
    // the answer has to remain replaceable until the handler is over.
    res.String(200, "half written");
    rt::Panic("handler exploded");
  });
  // An ordinary C++ exception must take the same path as rt::Panic, down to the log line with a
  // stack.
  server.Add("GET", "/throw", [](Request&, Response&) -> rt::Error { throw std::runtime_error("plain throw"); });
  Serving s(server);
  for (std::string target : {"/panic", "/throw"}) {
    logs.Clear();
    auto res = testing::Do(TestCtx(), s.Addr(), {.target = target});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << target;
    EXPECT_EQ(res->body, "{\"message\":\"Internal Server Error\"}\n");
    auto lines = logs.Find("[PANIC RECOVER]");
    // Fatal on a mismatch, because the checks below index lines[0].
    ASSERT_EQ(lines.size(), 1u) << target;
    EXPECT_EQ(lines[0].level, logging::LogLevel::kError);
    EXPECT_THAT(*lines[0].Get("error"), HasSubstr(target == "/panic" ? "handler exploded" : "plain throw"));
    EXPECT_FALSE(lines[0].Get("stack")->empty());
  }
  // The server keeps serving.
  auto again = testing::Do(TestCtx(), s.Addr(), {.target = "/nope"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
}

TEST(CORSTest, PreflightIsAnsweredBeforeTheInnerMiddleware) {
  // Atomic because the logger callback may run on a server thread while the test reads the count.
  std::atomic<int> logged{0};
  Server server;
  // Order matters: CORS is installed first and so wraps the logger. A preflight that ends in CORS
  // leaves the count at 0, while a POST passes through and makes it 1.
  server.Use(CORS({.allowOrigins = {"https://app.example"}, .allowMethods = {"HEAD", "POST"}, .allowHeaders = {"Content-Type"}}));
  server.Use(RequestLogger([&](const Request&, const RequestLogValues&) { logged++; }));
  server.Add("POST", "/", [](Request&, Response& res) -> rt::Error {
    res.JSONText(200, "{}");
    return {};
  });
  Serving s(server);

  struct Case {
    std::string name, method, origin;
    int status;
    std::string allowOrigin, allowMethods, allowHeaders;
    int logLines;
  };
  std::vector<Case> cases = {
      {"preflight allowed", "OPTIONS", "https://app.example", 204, "https://app.example", "HEAD,POST", "Content-Type", 0},
      {"preflight other origin", "OPTIONS", "https://evil.example", 204, "", "", "", 0},
      {"simple allowed", "POST", "https://app.example", 200, "https://app.example", "", "", 1},
      {"simple other origin", "POST", "https://evil.example", 200, "", "", "", 1},
      {"no origin", "POST", "", 200, "", "", "", 1},
  };
  for (const auto& c : cases) {
    logged = 0;
    testing::ClientRequest req{.method = c.method, .target = "/"};
    if (!c.origin.empty()) req.headers.emplace_back("Origin", c.origin);
    if (c.method == "OPTIONS") req.headers.emplace_back("Access-Control-Request-Method", "POST");
    auto res = testing::Do(TestCtx(), s.Addr(), req);
    ASSERT_TRUE(res) << c.name;
    // A refused origin is no error status: its preflight still gets 204 and its POST still runs
    // and gets 200. The refusal shows only in the missing Access-Control headers, which the table
    // writes as empty strings.
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->headers.Get("Access-Control-Allow-Origin"), c.allowOrigin) << c.name;
    EXPECT_EQ(res->headers.Get("Access-Control-Allow-Methods"), c.allowMethods) << c.name;
    EXPECT_EQ(res->headers.Get("Access-Control-Allow-Headers"), c.allowHeaders) << c.name;
    // The settings above leave allowCredentials false and maxAge 0, so neither header may appear,
    // even for the allowed origin.
    EXPECT_FALSE(res->headers.Has("Access-Control-Allow-Credentials")) << c.name;
    EXPECT_FALSE(res->headers.Has("Access-Control-Max-Age")) << c.name;
    // Read as soon as the answer is in, so this relies on the logger having run before the client
    // has its whole answer.
    EXPECT_EQ(logged.load(), c.logLines) << c.name;
  }
}

// With "*" configured the answer is the star itself, whereas an origin listed exactly is echoed
// back, as in the test above.
TEST(CORSTest, AnyOriginAnswersStar) {
  Server server;
  server.Use(CORS({.allowOrigins = {"*"}, .allowMethods = {"HEAD", "POST"}}));
  server.Add("POST", "/", [](Request&, Response& res) -> rt::Error {
    res.NoContent(200);
    return {};
  });
  Serving s(server);
  auto res = testing::Do(TestCtx(), s.Addr(), {.method = "POST", .headers = {{"Origin", "https://anything.example"}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->headers.Get("Access-Control-Allow-Origin"), "*");
}

TEST(TrustedProxyTest, ClientAddressTable) {
  auto narrowed = ParseTrustedProxies({"127.0.0.0/8", "10.1.0.0/16"});
  ASSERT_TRUE(narrowed);
  auto byDefault = TrustedProxyIPExtractor(DefaultTrustedProxies());
  auto byNarrowed = TrustedProxyIPExtractor(*narrowed);

  struct Case {
    std::string name, peer;
    std::vector<std::string> xff;  // one header line each
    std::string wantDefault, wantNarrowed;
  };
  std::vector<Case> cases = {
      {"no header", "127.0.0.1:5000", {}, "127.0.0.1", "127.0.0.1"},
      {"public peer ignores the header", "203.0.113.9:5000", {"198.51.100.1"}, "203.0.113.9", "203.0.113.9"},
      {"private peer with a public entry", "10.1.2.3:5000", {"198.51.100.1"}, "198.51.100.1", "198.51.100.1"},
      {"nearest untrusted hop wins", "127.0.0.1:5000", {"198.51.100.1, 198.51.100.2, 192.168.1.1"}, "198.51.100.2",
       "192.168.1.1"},
      {"all hops trusted: the farthest", "127.0.0.1:5000", {"10.1.0.7, 10.1.0.8"}, "10.1.0.7", "10.1.0.7"},
      {"peer outside the narrowed ranges", "192.168.5.5:5000", {"198.51.100.1"}, "198.51.100.1", "192.168.5.5"},
      {"garbage ends the scan with the peer", "127.0.0.1:5000", {"198.51.100.1, not-an-ip"}, "127.0.0.1", "127.0.0.1"},
      {"empty entry is garbage", "127.0.0.1:5000", {"198.51.100.1,,10.0.0.1"}, "127.0.0.1", "10.0.0.1"},
      {"several header lines join", "127.0.0.1:5000", {"198.51.100.1", "10.1.0.1"}, "198.51.100.1", "198.51.100.1"},
      // The narrowed list trusts no IPv6 range, so the peer ::1 is itself the client there.
      {"IPv6 public entry", "[::1]:5000", {"[2001:db8::1]"}, "2001:db8::1", "::1"},
      {"IPv6 unique-local hop", "127.0.0.1:5000", {"2001:db8::2, fd00::5"}, "2001:db8::2", "fd00::5"},
      {"IPv4-mapped peer", "[::ffff:127.0.0.1]:5000", {"198.51.100.3"}, "198.51.100.3", "198.51.100.3"},
  };
  for (const auto& c : cases) {
    Request req;
    req.remoteAddr = c.peer;
    // Add, one call per line, keeps repeated headers apart, which the case of several header lines
    // needs.
    for (const auto& line : c.xff) req.headers.Add("X-Forwarded-For", line);
    EXPECT_EQ(byDefault(req), c.wantDefault) << c.name;
    EXPECT_EQ(byNarrowed(req), c.wantNarrowed) << c.name;
  }
  // An IPv4 prefix has at most 32 bits, so /33 must fail the parse rather than be cut down.
  EXPECT_FALSE(ParseTrustedProxies({"10.0.0.0/33"}));
  EXPECT_FALSE(ParseTrustedProxies({"bogus"}));
}

TEST(TrustedProxyTest, ServerUsesTheRuleForRealIP) {
  Server server({.ipExtractor = TrustedProxyIPExtractor(DefaultTrustedProxies())});
  server.Add("GET", "/", [](Request& req, Response& res) -> rt::Error {
    res.String(200, req.realIP);
    return {};
  });
  Serving s(server);
  // The test client connects over loopback, which the default ranges trust, so the header is
  // believed. Without it, the request below yields the peer's own address, with no port.
  auto res = testing::Do(TestCtx(), s.Addr(), {.headers = {{"X-Forwarded-For", "198.51.100.7"}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "198.51.100.7");
  auto direct = testing::Do(TestCtx(), s.Addr(), {});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->body, "127.0.0.1");
}

TEST(RequestLoggerTest, StatusIsWhatTheClientGets) {
  std::vector<RequestLogValues> seen;
  // Guards seen, which the server's callback fills and the test thread reads and clears.
  std::mutex mu;
  Server server;
  server.Use(RequestLogger([&](const Request&, const RequestLogValues& v) {
    std::lock_guard lock(mu);
    seen.push_back(v);
  }));
  server.Add("GET", "/ok", [](Request&, Response& res) -> rt::Error {
    res.String(201, "abc");
    return {};
  });
  // The 200 is already written when the error comes back, so it stands as the logged status, and
  // the error is reported beside it.
  server.Add("GET", "/written-then-error", [](Request&, Response& res) -> rt::Error {
    res.String(200, "ok");
    return rt::New("late failure");
  });
  server.Add("GET", "/http-error", [](Request&, Response&) { return NewHTTPError(401, "unauthorized"); });
  server.Add("GET", "/plain-error", [](Request&, Response&) { return rt::New("boom"); });
  Serving s(server);
  struct Case {
    std::string target;
    int status;
    size_t size;
    bool hasError;
  };
  // Size counts the handler's own bytes, hence 0 where only an error was returned. An error
  // without a status counts as 500, and a path with no route still reaches the logger, as a 404
  // with an error.
  std::vector<Case> cases = {{"/ok", 201, 3, false},
                             {"/written-then-error", 200, 2, true},
                             {"/http-error", 401, 0, true},
                             {"/plain-error", 500, 0, true},
                             {"/missing", 404, 0, true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(testing::Do(TestCtx(), s.Addr(), {.target = c.target}));
    // Taken only after the request is over: held across the call, it would block the callback that
    // has to append to seen.
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u) << c.target;
    EXPECT_EQ(seen[0].status, c.status) << c.target;
    EXPECT_EQ(seen[0].responseSize, c.size) << c.target;
    EXPECT_EQ(static_cast<bool>(seen[0].error), c.hasError) << c.target;
    seen.clear();
  }
}

}  // namespace
}  // namespace tw::http
