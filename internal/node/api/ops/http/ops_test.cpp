/*
 * Checks the balance formatter, the ops endpoints and the health runner. Endpoint tests mostly go
 * through OpsFixture, which registers the real handlers over fake services, serves them and sends
 * real HTTP requests; a test changes a fake's public fields and then looks at the answer, the
 * captured log or what the fake recorded. Runner tests use HealthTasks and HealthRunner directly.
 * Where timing matters, a fake clock and condition variables or promises fix the order of events,
 * and real-time waits are mostly upper bounds that keep a failing test from hanging.
 */
#include "internal/node/api/ops/http/ops.hpp"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/node/infrastructure/server/servers.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "internal/platform/metrics/registry.hpp"
#include "test/support/support.hpp"
#include "test/vectors/vectors.hpp"

namespace tw::ops {
namespace {

using namespace std::chrono_literals;

using testsupport::TestCtx;

TEST(BalanceTarn, MatchesTheModel) {
  const auto& cases = testing::LoadVectors("balance_tarn.json").as_object().at("balance_tarn").as_array();
  // Keeps a nearly empty vector file from passing the loop below with little or nothing compared.
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    eth::U256 wei(testing::Str(c, "wei"));
    EXPECT_EQ(FormatTarn(wei), testing::Str(c, "tarn")) << testing::Str(c, "wei");
  }
  // An exact value, a carry from 999.999... thousandths into the whole part, and the early return
  // for zero.
  EXPECT_EQ(FormatTarn(eth::U256("1500000000000000000")), "1.500");
  EXPECT_EQ(FormatTarn(eth::U256("999999999999999999")), "1.000");
  EXPECT_EQ(FormatTarn(0), "0.000");
}

// Answers with err when it is set, otherwise with wei, and keeps the arguments of the last call
// for the test to compare.
class FakeBalance final : public Balance {
 public:
  rt::Result<eth::U256> GetBalance(const rt::Context&, const eth::Address& a, const std::optional<eth::BigInt>& b) override {
    lastAddress = a;
    lastBlockGiven = b.has_value();
    if (err) return err;
    return wei;
  }
  eth::U256 wei = 0;
  rt::Error err;
  eth::Address lastAddress;
  // Starts as true, so finding it false proves both that a call came in and that it named no
  // block.
  bool lastBlockGiven = true;
};

// Hands out the checks and also serves as a meeting point: the handler asks for them once per
// request, so the count tells a test or a check how many requests have arrived.
class FakeChecker final : public HealthChecker {
 public:
  std::vector<Check> Checkers() override {
    std::lock_guard lock(mu);
    ++asked;
    changed.notify_all();
    return checks;
  }
  // Waits (up to a minute) until the checks were asked for n times in all.
  bool AwaitAsked(int n) {
    // The count is never reset, so n covers the whole life of the fake. The result is false if the
    // minute passes first; the checks that call this ignore it and simply go on.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 60s, [&] { return asked >= n; });
  }
  std::vector<Check> checks;
  std::mutex mu;
  std::condition_variable changed;
  int asked = 0;
};

// Returns the same registry on each call. The handler registers its own families once, in the
// registry of the first scrape, so a fresh registry per call would lose them from later scrapes.
class FakeMetrics final : public Metrics {
 public:
  std::shared_ptr<metrics::Registry> Registry() const override { return registry; }
  std::shared_ptr<metrics::Registry> registry = metrics::NewRegistry();
};

// Records the path and creates nothing on disk, so a success in these tests shows that the handler
// passed the path on, not that a checkpoint exists.
class FakeSnapshotter final : public Snapshotter {
 public:
  rt::Error Checkpoint(const std::string& path) override {
    paths.push_back(path);
    return err;
  }
  std::vector<std::string> paths;
  rt::Error err;
};

// The fakes and settings have member initialisers, so they exist before the constructor body hands
// them to the handlers. serving is declared last and therefore destroyed first, ahead of the
// server and the fakes that requests use. The 2 s default for the overall health limit keeps a
// timed-out report short in real time.
struct OpsFixture {
  explicit OpsFixture(HealthSettings health = {.overall = 2s}, server::HTTPSettings http = {}) {
    server = server::NewOpsServer(logs.Logger(), std::move(http));
    auto ctxLog = logs.CtxLogger();
    // An rt::Error converts to true when it holds a failure, so EXPECT_FALSE here means that all
    // routes were added.
    EXPECT_FALSE(RegisterRoutes(*server, NewHealthHandler(ctxLog, checker, "vantor", health),
                                NewMetricsHandler(ctxLog, metricsSvc), NewBalanceHandler(ctxLog, balance, address, mode),
                                NewSnapshotHandler(ctxLog, snapshots), {}));
    // Serving starts after the routes are in place, so no request can meet a half-filled server.
    serving = std::make_unique<http::testing::Serving>(*server->Server());
  }
  // The Result fails for a request that got no answer; a 4xx or 5xx is an ordinary value, which is
  // why tests check the result first and the status after it.
  rt::Result<http::testing::ClientResponse> Do(std::string method, std::string target, std::string body = {},
                                               std::vector<http::Headers::Field> headers = {}) {
    return http::testing::Do(TestCtx(), serving->Addr(),
                             {.method = std::move(method), .target = std::move(target), .headers = std::move(headers),
                              .body = std::move(body)});
  }

  testsupport::CaptureLogger logs;
  std::shared_ptr<FakeChecker> checker = std::make_shared<FakeChecker>();
  std::shared_ptr<FakeMetrics> metricsSvc = std::make_shared<FakeMetrics>();
  std::shared_ptr<FakeBalance> balance = std::make_shared<FakeBalance>();
  std::shared_ptr<FakeSnapshotter> snapshots = std::make_shared<FakeSnapshotter>();
  // Not the zero address, so comparing it with FakeBalance's recorded one cannot succeed merely
  // because nothing was recorded.
  eth::Address address = eth::Address::FromBytes(std::vector<uint8_t>(20, 0xab));
  // Any other value would make the balance route answer 503 before it asks the fake.
  std::string mode = "validator";
  std::shared_ptr<server::EchoServerProvider> server;
  std::unique_ptr<http::testing::Serving> serving;
};

TEST(OpsBalance, Answers) {
  OpsFixture f;
  struct Case {
    std::string wei;
    std::string body;
  };
  // The hex column shows that whole zero bytes are dropped but not single digits: nothing is left
  // of 0, while 1 keeps its two digits and 256 its four.
  const std::vector<Case> cases = {
      {"0", R"({"balance_hex":"0x","balance_wei":"0","balance_tarn":"0.000"})"},
      {"1", R"({"balance_hex":"0x01","balance_wei":"1","balance_tarn":"0.000"})"},
      {"256", R"({"balance_hex":"0x0100","balance_wei":"256","balance_tarn":"0.000"})"},
      {"1500000000000000000", R"({"balance_hex":"0x14d1120d7b160000","balance_wei":"1500000000000000000","balance_tarn":"1.500"})"},
  };
  for (const auto& c : cases) {
    f.balance->wei = eth::U256(c.wei);
    auto res = f.Do("GET", "/balance");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.body + "\n");
  }
  EXPECT_EQ(f.balance->lastAddress, f.address);
  EXPECT_FALSE(f.balance->lastBlockGiven);
  // From here the source fails. Its text must not reach the client, who gets the fixed message,
  // while the log line carries the address that was asked for.
  f.balance->err = rt::New("dial tcp 10.0.0.1:8545");
  auto failed = f.Do("GET", "/balance");
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "{\"message\":\"Failed to retrieve balance\"}\n");
  ASSERT_EQ(f.logs.Count("failed to get balance"), 1u);
  EXPECT_EQ(f.logs.Find("failed to get balance")[0].Get("address"), f.address.Hex());
}

// Builds its own server because the fixture has the mode fixed to "validator". A balance request
// in another mode is an expected refusal, so besides the 503 the test requires that nothing was
// logged at error level.
TEST(OpsBalance, FullNode) {
  testsupport::CaptureLogger logs;
  auto s = server::NewOpsServer(logs.Logger());
  s->Add("GET", "/balance",
         server::ToHandler(NewBalanceHandler(logs.CtxLogger(), std::make_shared<FakeBalance>(), eth::Address{}, "full")));
  http::testing::Serving serving(*s->Server());
  auto res = http::testing::Do(TestCtx(), serving.Addr(), {.method = "GET", .target = "/balance"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "{\"message\":\"Balance endpoint not available in full mode\"}\n");
  for (const auto& line : logs.AtLeast(logging::LogLevel::kError)) ADD_FAILURE() << line.message;
}

TEST(OpsHealth, ReportAndTimeOuts) {
  OpsFixture f;
  // The handler asks the checker again for each request, so replacing this list between two
  // requests is enough to change the next report.
  f.checker->checks = {{"zksync-connectivity", [](const rt::Context&) { return rt::Error{}; }, 10s},
                       {"validating", [](const rt::Context&) { return rt::Error{}; }, 10s}};
  auto up = f.Do("GET", "/health");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  EXPECT_EQ(up->headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(up->headers.Get("Pragma"), "no-cache");
  EXPECT_EQ(up->headers.Get("Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // stops before the version, whose value comes from the build.
  EXPECT_EQ(up->body.rfind(R"({"status":"up","network":"vantor","node_version":)", 0), 0u) << up->body;
  EXPECT_NE(up->body.find(R"("checks":{"zksync-connectivity":{"status":"up","timestamp":")"), std::string::npos);

  // A chain that cannot be reached, and a check that outlives the overall limit though its own
  // time-out is longer.
  f.checker->checks = {{"zksync-connectivity", [](const rt::Context&) { return rt::New("dial tcp: connection refused"); }, 10s},
                       {"validating", [](const rt::Context& c) { return c.Sleep(30s); }, 10s}};
  auto started = std::chrono::steady_clock::now();
  auto down = f.Do("GET", "/health");
  ASSERT_TRUE(down);
  // The fixture's 2 s overall limit has to end the request: waiting for the check's own 10 s
  // time-out or its 30 s sleep would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(down->status, 503);
  EXPECT_NE(down->body.find(R"("status":"down")"), std::string::npos);
  EXPECT_NE(down->body.find(R"("error":"dial tcp: connection refused")"), std::string::npos);
  EXPECT_NE(down->body.find(R"("validating":{"status":"down","timestamp":")"), std::string::npos);
  EXPECT_NE(down->body.find(R"("error":"check timed out")"), std::string::npos);
  // A report that says down is the answer asked for, no failure of the node.
  for (const auto& line : f.logs.AtLeast(logging::LogLevel::kError)) ADD_FAILURE() << line.message;

}

// Ten monitors ask at once. Each row: the checks, and what every one of them is answered. The
// checks hold their answer until every request has asked for them, so the runs overlap.
TEST(OpsHealth, OverlappingRequests) {
  constexpr int kRequests = 10;
  struct Case {
    const char* name;
    bool hang;  // "validating" never returns until the test lets it
    int wantStatus;
    const char* wantError;  // in every answer, when set
  };
  const std::vector<Case> cases = {
      {"a healthy node", false, 200, nullptr},
      {"a hanging check", true, 503, R"("validating":{"status":"down","timestamp":")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These are declared before the fixture and so destroyed after it, because the hanging check
    // refers to them for as long as it runs.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> validatingCalls{0};
    // Time on this clock moves only through Advance, so in the healthy row no limit can pass,
    // however slow the machine is.
    auto clock = std::make_shared<rt::FakeClock>();
    // All ten requests need a handler thread at once. With fewer, the checks would wait for
    // requests that have no thread to ask from, until the minute in AwaitAsked is over.
    OpsFixture f({.overall = 5s, .clock = clock}, {.handlerThreads = kRequests});
    auto checker = f.checker;
    f.checker->checks = {
        {"zksync-connectivity",
         [checker](const rt::Context&) {
           checker->AwaitAsked(kRequests);
           return rt::Error{};
         },
         10s},
        {"validating",
         [&, checker, hang = c.hang](const rt::Context&) {
           ++validatingCalls;
           checker->AwaitAsked(kRequests);
           if (hang) {
             // Holds the task until the test sets release; the 60 s cap lets it end even if the
             // test gives up early.
             std::unique_lock lock(mu);
             cv.wait_for(lock, 60s, [&] { return release; });  // the context is not looked at
           }
           return rt::Error{};
         },
         20s},
    };
    std::vector<std::future<rt::Result<http::testing::ClientResponse>>> answers;
    for (int i = 0; i < kRequests; ++i) {
      // The explicit launch policy gives each request its own thread. A deferred one would start
      // at get(), one after the other, and nothing would overlap.
      answers.push_back(std::async(std::launch::async, [&f] { return f.Do("GET", "/health"); }));
    }
    if (c.hang) {
      // Every request has asked and waits out its limit (the hanging check its own): then the
      // limit passes. A request that armed its limit only after that is met by a later step.
      ASSERT_TRUE(f.checker->AwaitAsked(kRequests));
      clock->AwaitWaiters(kRequests + 1, 60s);
      // Equal to the overall limit but short of the check's own 20 s, so it is the runs that give
      // up here.
      clock->Advance(5s);
      for (auto& a : answers) {
        // Waits at most 600 * 100 ms, one minute of real time, for each answer, and moves the fake
        // clock by one more overall limit after each try that finds none.
        for (int step = 0; step < 600 && a.wait_for(100ms) != std::future_status::ready; ++step) clock->Advance(5s);
      }
    }
    for (auto& a : answers) {
      auto res = a.get();
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->status, c.wantStatus) << res->body;
      if (c.wantError) {
        EXPECT_NE(res->body.find(std::string(c.wantError)), std::string::npos) << res->body;
        EXPECT_NE(res->body.find(R"("error":"check timed out")"), std::string::npos) << res->body;
      }
    }
    if (c.hang) {
      // The first task is still blocked until release is set below, so a second call could only
      // come from a request that started the check again instead of joining it.
      EXPECT_EQ(validatingCalls.load(), 1) << "a hanging check holds one task";
    }
    {
      // Set under the lock, so the waiting check cannot miss it between testing the flag and going
      // to sleep. Without this step the check would hold its task until its own 60 s cap.
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
}

// Each row: a runner's checks and settings, and what one run reports.
TEST(OpsHealth, RunnerTimeOuts) {
  struct Case {
    const char* name;
    rt::Duration checkTimeout, overall;
    std::string wantError;
  };
  // In each row 20 ms is the shortest limit in force, and the check would sleep for 60 s. An empty
  // check time-out means that the check has no limit of its own, so the overall one decides.
  const std::vector<Case> cases = {
      {"past its own time-out", 20ms, 5s, "check timed out"},
      {"past the overall limit, its own time-out longer", 10s, 20ms, "check timed out"},
      {"no time-out of its own: the overall limit", {}, 20ms, "check timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthTasks tasks;
    // The sleep takes the check's context and so can end with it, which lets the destructor of
    // tasks finish without waiting out the 60 s.
    HealthRunner runner(tasks, {{"slow", [](const rt::Context& ctx) { return ctx.Sleep(60s); }, c.checkTimeout}},
                        {.overall = c.overall});
    auto report = runner.Run(TestCtx());
    ASSERT_EQ(report.checks.size(), 1u);
    EXPECT_EQ(report.checks[0].name, "slow");
    EXPECT_FALSE(report.checks[0].up);
    EXPECT_EQ(report.checks[0].error, c.wantError);
    EXPECT_EQ(report.status, "down");
  }
}

// Building the runner starts the first run; a run that finds results younger than the reuse
// time answers them, so one request runs each check once, and a later one within a second
// runs none.
TEST(OpsHealth, RunnerReusesAYoungRun) {
  struct Case {
    rt::Duration laterBy;
    int wantCalls;  // after the second Run
  };
  // The edge lies at the default reuse of 1 s: results 999 ms old still count as younger and are
  // reused, while results exactly 1 s old are not and cost a second call.
  for (const auto& c : std::vector<Case>{{0ms, 1}, {999ms, 1}, {1s, 2}, {5s, 2}}) {
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.laterBy).count()) + " ms");
    auto clock = std::make_shared<rt::FakeClock>();
    std::atomic<int> calls{0};
    HealthTasks tasks;
    HealthRunner runner(tasks, {{"count", [&](const rt::Context&) { ++calls; return rt::Error{}; }, 10s}},
                        {.overall = 5s, .clock = clock});
    auto first = runner.Run(TestCtx());
    EXPECT_EQ(first.status, "up");
    EXPECT_EQ(calls.load(), 1);  // the background run, reused
    clock->Advance(c.laterBy);
    auto second = runner.Run(TestCtx());
    EXPECT_EQ(second.status, "up");
    EXPECT_EQ(calls.load(), c.wantCalls);
  }
}

// A check that ignores its context: the run ends at the overall limit while the check's task
// goes on; a later runner does not start that check again while it runs; Close waits for it.
TEST(OpsHealth, ACheckIgnoringItsContextHoldsOnlyItsOwnTask) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> returned{false};
  std::atomic<int> hungCalls{0}, okCalls{0};
  std::promise<void> okRecorded, hungRan;
  std::vector<Check> checks = {
      {"hung",
       [&](const rt::Context&) {
         // A promise accepts one value and throws on a second, so only the first call signals; a
         // repeated call shows up in hungCalls instead.
         if (++hungCalls == 1) hungRan.set_value();
         std::unique_lock lock(mu);
         cv.wait_for(lock, 30s, [&] { return release; });  // the context is not looked at
         returned = true;
         return rt::Error{};
       },
       10s},
      {"ok",
       [&](const rt::Context&) {
         ++okCalls;
         return rt::Error{};
       },
       10s},
  };
  // Declared after the flags, the mutex and the promises that the checks refer to, so its
  // destructor waits for the tasks while those still exist.
  HealthTasks tasks;
  {
    // The overall limit passes on a fake clock once the hung check runs and the run holds the
    // quick check's answer, however slowly a busy machine schedules their tasks: the quick
    // check's returning alone is not enough, as the run decides after that whether it made its
    // time.
    auto clock = std::make_shared<rt::FakeClock>();
    auto recorded = [&](const CheckResult& r) {
      if (r.name == "ok") okRecorded.set_value();
    };
    HealthRunner runner(tasks, checks, {.overall = 200ms, .clock = clock, .recorded = recorded});
    // Run blocks until the fake clock passes the limit, and this thread has to move that clock, so
    // the run needs a thread of its own.
    auto running = std::async(std::launch::async, [&] { return runner.Run(TestCtx()); });
    // An ASSERT would return before the Advance below, and the destructor of running would then
    // wait for a run whose clock stands still.
    EXPECT_EQ(hungRan.get_future().wait_for(60s), std::future_status::ready);  // the run ends either way
    EXPECT_EQ(okRecorded.get_future().wait_for(60s), std::future_status::ready);
    clock->Advance(200ms);
    auto report = running.get();
    // release is still false here, so the check cannot have returned unless its 30 s cap ran out
    // while the run waited for it.
    EXPECT_FALSE(returned.load()) << "the run waited for the check";
    ASSERT_EQ(report.checks.size(), 2u);
    EXPECT_EQ(report.checks[0].error, "check timed out");
    EXPECT_TRUE(report.checks[1].up);
    EXPECT_EQ(report.status, "down");
  }
  {
    // A long overall limit: the hung check is not started again and does not hold this run.
    HealthRunner runner(tasks, checks, {.overall = 60s, .reuse = 1h});
    auto report = runner.Run(TestCtx());
    EXPECT_EQ(hungCalls.load(), 1);
    // One call came from the first runner and one from this runner's background run; with a reuse
    // of 1 h, Run answers from the latter and adds no third.
    EXPECT_EQ(okCalls.load(), 2);
    EXPECT_EQ(report.checks[0].error, "check timed out");
    EXPECT_FALSE(returned.load());
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Has to follow the release: Close waits for the hung check, which ignores cancellation and
  // would otherwise hold it until the 30 s cap.
  tasks.Close();
  EXPECT_TRUE(returned.load());
}

// Run is never called, since building the runner already starts the check. All limits are 60 s, so
// a quick end can come only from the cancellation in Close.
TEST(OpsHealth, CloseEndsTheChecksThatHonourTheirContext) {
  std::atomic<bool> ended{false};
  HealthTasks tasks;
  HealthRunner runner(tasks, {{"sleepy", [&](const rt::Context& ctx) {
                                 auto err = ctx.Sleep(60s);
                                 // Set after the sleep has returned, so seeing it true after Close
                                 // shows that Close waited for the check and did not merely cancel
                                 // it.
                                 ended = true;
                                 return err;
                               }, 60s}},
                      {.overall = 60s});
  tasks.Close();  // cancels the background run's check and waits for it
  EXPECT_TRUE(ended.load());
}

TEST(OpsMetrics, ServesTheRegistryAndCountsScrapes) {
  OpsFixture f;
  // Added straight to the registry that the handler gathers, so the first scrape must show a
  // family the handler knows nothing about.
  auto fam = f.metricsSvc->registry->AddFamily({.name = "tarnwell_node_test_total", .help = "t", .kind = metrics::Kind::kCounter});
  ASSERT_TRUE(fam);
  ASSERT_FALSE((*fam)->Add({{"component", "x"}}, 3));
  auto first = f.Do("GET", "/metrics");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(first->body.find("tarnwell_node_test_total{component=\"x\"} 3"), std::string::npos) << first->body;
  // A second scrape is needed because a scrape is counted after its text is made: this one reports
  // the first as 1, and reports itself as the one in flight.
  auto second = f.Do("GET", "/metrics");
  EXPECT_NE(second->body.find("promhttp_metric_handler_requests_total{code=\"200\"} 1"), std::string::npos) << second->body;
  EXPECT_NE(second->body.find("promhttp_metric_handler_requests_in_flight 1"), std::string::npos) << second->body;
}

TEST(OpsSnapshot, IntoADirectory) {
  OpsFixture f;
  // The process id keeps test processes running at the same time apart. Whatever an earlier run
  // left is removed, because the accepted row needs "new" to be absent while the row before it
  // needs the directory itself to exist.
  auto dir = std::filesystem::temp_directory_path() / ("ops-snapshot-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  struct Case {
    std::string body;
    std::vector<http::Headers::Field> headers;
    int status;
    std::string message;
  };
  // A relative path, an existing directory, an accepted new path, a form body and broken JSON. An
  // empty message means that only the status is compared.
  const std::vector<Case> cases = {
      {R"({"destDir":"backups/x"})", {}, 400, "destDir must be an absolute path"},
      {R"({"destDir":")" + dir.string() + R"("})", {}, 400, "destDir must not exist; it'll be created"},
      {R"({"destDir":")" + (dir / "new").string() + R"("})", {{"Content-Type", "application/json"}}, 204, ""},
      {"destDir=x", {{"Content-Type", "application/x-www-form-urlencoded"}}, 400, "Unsupported Media Type"},
      {"{", {}, 400, ""},
  };
  for (const auto& c : cases) {
    auto res = f.Do("POST", "/snapshot", c.body, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    if (!c.message.empty()) {
      EXPECT_NE(res->body.find(c.message), std::string::npos) << res->body;
    }
  }
  // Five requests but a single recorded path: the four refused ones never reached the snapshotter.
  ASSERT_EQ(f.snapshots->paths.size(), 1u);
  EXPECT_EQ(f.snapshots->paths[0], (dir / "new").string());
  f.snapshots->err = rt::New("checkpoint failed: disk full");
  // Uses a path that does not exist yet, so the request passes the checks on destDir and meets the
  // failing checkpoint. Unlike the balance route, this one passes the cause on to the client.
  auto failed = f.Do("POST", "/snapshot", R"({"destDir":")" + (dir / "other").string() + R"("})");
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "{\"message\":\"checkpoint failed: disk full\"}\n");
  std::filesystem::remove_all(dir);
}

TEST(OpsRoutes, RegisteredOnceEach) {
  testsupport::CaptureLogger logs;
  auto s = server::NewOpsServer(logs.Logger());
  // Takes the second of the four paths beforehand, so registration succeeds for /health and then
  // stops here.
  s->Add("GET", "/metrics", [](http::Request&, http::Response& r) -> rt::Error {
    r.String(200, "mine");
    return {};
  });
  auto log = logs.CtxLogger();
  rt::Error err = RegisterRoutes(*s, NewHealthHandler(log, std::make_shared<FakeChecker>(), ""),
                                 NewMetricsHandler(log, std::make_shared<FakeMetrics>()),
                                 NewBalanceHandler(log, std::make_shared<FakeBalance>(), eth::Address{}, "full"),
                                 NewSnapshotHandler(log, std::make_shared<FakeSnapshotter>()), {});
  const auto* typed = rt::As<server::RouteAlreadyExistsError>(err);
  ASSERT_TRUE(typed);
  EXPECT_EQ(err.Message(), "route GET /metrics already exists");
  bool health = false;
  // Nothing is rolled back after the clash: the route added before it must still be on the server.
  for (const auto& r : s->Routes()) health = health || (r.method == "GET" && r.path == "/health");
  EXPECT_TRUE(health);
}

}  // namespace
}  // namespace tw::ops
