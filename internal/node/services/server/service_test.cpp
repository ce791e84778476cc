/*
 * Runs listener workers over real sockets and checks which address they bind, how they treat a
 * request in progress on cancellation, and what they return and log when the shutdown or the bind
 * fails. The fixture holds fresh servers, a cancellable run context and a group tied to it. A test
 * starts workers in the group, learns the real port from the server, then cancels the run or lets
 * a failure end it. After a graceful end the group's Wait gives no error, although the workers
 * return the graceful marker.
 */
#include "internal/node/services/server/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "internal/node/infrastructure/server/servers.hpp"
#include "internal/platform/http/socket.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "test/support/support.hpp"

namespace tw::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testsupport::TestCtx;

// Waits for the address because the workers bind on other threads, and port 0 lets the system pick
// a free port that is known only afterwards. On failure the error's text is returned, so it shows
// up in the caller's comparison.
std::string Bound(const std::shared_ptr<EchoServerProvider>& server) {
  auto addr = server->Server()->WaitAddr(TestCtx());
  return addr ? *addr : addr.error().Message();
}

// Cuts at the last colon, since an IPv6 address has colons of its own: "[::1]:9155" gives 9155.
// Text with no number there makes stoi throw.
int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A service over fresh servers, and a worker group run by the test.
struct Fixture {
  testsupport::CaptureLogger logs;
  // All four servers are made by the same function; what sets them apart in these tests is the
  // listener they are given to.
  std::shared_ptr<EchoServerProvider> rpc = NewOpsServer(logging::NewNoLogger());
  std::shared_ptr<EchoServerProvider> ops = NewOpsServer(logging::NewNoLogger());
  std::shared_ptr<EchoServerProvider> admin = NewOpsServer(logging::NewNoLogger());
  std::shared_ptr<EchoServerProvider> ws = NewOpsServer(logging::NewNoLogger());
  std::pair<rt::Context, rt::CancelFunc> run = rt::WithCancel(rt::Context::Background());
  // Made from run's context, so run has to be declared first. Calling run.second cancels every
  // worker in the group.
  threads::Group group = threads::NewGroupNamed(run.first, "run");

  std::shared_ptr<ServiceProvider> Service(bool withWS, std::chrono::milliseconds shutdown = std::chrono::seconds(10)) {
    return NewServiceProvider(logs.CtxLogger(), rpc, ops, admin, withWS ? ws : nullptr, {.shutdownTimeout = shutdown});
  }
};

TEST(ListenerServiceTest, ListenAddressTable) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  };
  // Only the host that contains colons gets brackets, and an empty host leaves just the colon and
  // the port.
  for (const auto& c : std::vector<Case>{{"127.0.0.1", 9155, "127.0.0.1:9155"}, {"::1", 9155, "[::1]:9155"}, {"", 9155, ":9155"},
                                          {"", 9151, ":9151"}, {"localhost", 9153, "localhost:9153"}}) {
    EXPECT_EQ(ListenAddress(c.host, c.port), c.want);
  }
}

TEST(ListenerServiceTest, ListenersBindTheirHost) {
  Fixture f;
  auto svc = f.Service(true);
  f.group.Go(svc->StartAdminListener("127.0.0.1", 0));
  f.group.Go(svc->StartRPCListener("::1", 0));
  f.group.Go(svc->StartOpsListener("", 0));
  f.group.Go(svc->StartWSListener("127.0.0.1", 0));
  EXPECT_THAT(Bound(f.admin), StartsWith("127.0.0.1:"));
  EXPECT_THAT(Bound(f.rpc), StartsWith("[::1]:"));
  EXPECT_THAT(Bound(f.ws), StartsWith("127.0.0.1:"));
  // An empty host is every interface: both loopbacks reach it.
  std::string opsAddr = Bound(f.ops);
  EXPECT_THAT(opsAddr, StartsWith("[::]:"));
  int port = PortOf(opsAddr);
  for (std::string host : {"127.0.0.1", "::1"}) {
    // No route was added for this target. The 404 shows that an HTTP server answered, which a mere
    // open port would not.
    auto res = http::testing::Do(TestCtx(), http::JoinHostPort(host, port), {.target = "/missing"});
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, 404);
  }
  // A loopback RPC host is not reachable from the other family.
  EXPECT_FALSE(http::Dial(TestCtx(), "tcp", http::JoinHostPort("127.0.0.1", PortOf(Bound(f.rpc)))));
  f.run.second();
  EXPECT_FALSE(f.group.Wait());
  // One line for each of the four workers started above.
  EXPECT_EQ(f.logs.Count("Context canceled; initiating shutdown."), 4u);
}

TEST(ListenerServiceTest, CancellationLetsTheRequestInProgressFinish) {
  Fixture f;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  f.rpc->Add("POST", "/", [&](http::Request&, http::Response& res) -> rt::Error {
    entered.set_value();
    released.wait();
    res.String(200, "done");
    return {};
  });
  auto svc = f.Service(false);
  f.group.Go(svc->StartRPCListener("127.0.0.1", 0));
  std::string addr = Bound(f.rpc);
  auto conn = http::testing::ClientConn::Dial(TestCtx(), addr);
  ASSERT_TRUE(conn);
  ASSERT_FALSE((*conn)->Send(TestCtx(), {.method = "POST", .target = "/"}));
  // Cancelling earlier could meet a server with no request in progress, and the test would then
  // prove nothing about letting one finish.
  entered.get_future().wait();

  f.run.second();
  // The handler is released only after the worker has logged the cancellation, so the request is
  // certainly still open when the run ends.
  ASSERT_TRUE(f.logs.Await("Context canceled; initiating shutdown.", std::chrono::seconds(10)));
  release.set_value();
  auto res = (*conn)->ReadResponse(TestCtx());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done");
  EXPECT_FALSE(f.group.Wait());
  EXPECT_TRUE(f.logs.Find("Failed to shutdown server").empty());
}

TEST(ListenerServiceTest, ShutdownPastItsTimeoutIsLoggedAndStillGraceful) {
  Fixture f;
  std::promise<void> entered;
  // The handler waits for its request's context rather than for the test, so the 100 ms given to
  // the shutdown run out while it is still busy.
  f.admin->Add("POST", "/stuck", [&](http::Request& req, http::Response& res) -> rt::Error {
    entered.set_value();
    req.ctx.WaitDone();
    res.String(200, "late");
    return {};
  });
  auto svc = f.Service(false, std::chrono::milliseconds(100));
  std::promise<rt::Error> workerResult;
  threads::Worker worker = svc->StartAdminListener("127.0.0.1", 0);
  // The wrapper keeps the worker's own result for the test, because the group's Wait gives no
  // error for the graceful marker.
  f.group.Go([&](const rt::Context& ctx) {
    rt::Error err = worker(ctx);
    workerResult.set_value(err);
    return err;
  });
  auto conn = http::testing::ClientConn::Dial(TestCtx(), Bound(f.admin));
  ASSERT_TRUE(conn);
  ASSERT_FALSE((*conn)->Send(TestCtx(), {.method = "POST", .target = "/stuck"}));
  entered.get_future().wait();
  f.run.second();
  EXPECT_TRUE(rt::Is(workerResult.get_future().get(), threads::ErrStartGracefulShutdown));
  auto failed = f.logs.Find("Failed to shutdown server");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::LogLevel::kError);
  EXPECT_EQ(*failed[0].Get("server"), "Admin");
  EXPECT_EQ(*failed[0].Get("error"), "context deadline exceeded");
  EXPECT_FALSE(f.group.Wait());
}

TEST(ListenerServiceTest, PortInUseEndsTheListenerWithAnError) {
  Fixture f;
  // This listener holds its port until the test ends, so the admin server's bind to the same port
  // has to fail.
  auto taken = http::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  int port = PortOf((*taken)->Addr());
  auto svc = f.Service(false);
  f.group.Go(svc->StartAdminListener("127.0.0.1", port));
  // Nothing cancels the run here; Wait returns because the worker itself ended with an error. The
  // wrapping error takes over its cause's message, so the bind failure can be read from it
  // directly.
  rt::Error err = f.group.Wait();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("address already in use"));
  auto lines = f.logs.Find("server error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::LogLevel::kError);
  EXPECT_EQ(*lines[0].Get("server"), "Admin");
  EXPECT_THAT(*lines[0].Get("error"), HasSubstr("bind: address already in use"));
}

TEST(ListenerServiceTest, TwoListenersOnOnePortEndTheRun) {
  Fixture f;
  auto svc = f.Service(false);
  f.group.Go(svc->StartOpsListener("127.0.0.1", 0));
  // The ops listener is known to be bound before RPC asks for the same port, which makes RPC the
  // one that fails on every run.
  int port = PortOf(Bound(f.ops));
  f.group.Go(svc->StartRPCListener("127.0.0.1", port));
  // RPC's error cancels the group's context, and that is what stops the ops listener.
  rt::Error err = f.group.Wait();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("address already in use"));
  auto lines = f.logs.Find("server error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].Get("server"), "RPC");
  // The other listener was stopped with the run.
  EXPECT_EQ(f.logs.Count("Context canceled; initiating shutdown."), 1u);
}

TEST(ListenerServiceTest, WSPlaceholderWaitsForCancellationBindingNothing) {
  Fixture f;
  auto svc = f.Service(false);
  std::promise<rt::Error> result;
  auto worker = svc->StartWSListener("127.0.0.1", 0);
  f.group.Go([&](const rt::Context& ctx) {
    rt::Error err = worker(ctx);
    result.set_value(err);
    return err;
  });
  auto fut = result.get_future();
  // A placeholder that returned early would fulfil the future within these 30 ms.
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  // The fixture's WebSocket server exists but was not handed to the service. The probe gives up
  // after 10 ms, and finding no address shows that nothing bound it.
  auto [probe, cancel] = rt::WithTimeout(rt::Context::Background(), std::chrono::milliseconds(10));
  EXPECT_FALSE(f.ws->Server()->WaitAddr(probe));
  cancel();
  f.run.second();
  EXPECT_TRUE(rt::Is(fut.get(), threads::ErrStartGracefulShutdown));
  EXPECT_FALSE(f.group.Wait());
}

}  // namespace
}  // namespace tw::server
