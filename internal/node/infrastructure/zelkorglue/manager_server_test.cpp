// The manager supervision against the stand-in: managed from a temporary root folder, and
// external on a running stand-in.

#include "internal/node/infrastructure/zelkorglue/manager_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "test/peers/zelkor/zelkor.hpp"
#include "test/support/support.hpp"

namespace tw::zelkorglue {
namespace {

namespace fs = std::filesystem;

// Waits (in real time, up to the limit) for the condition.
bool Eventually(const std::function<bool()>& cond, rt::Duration limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    (void)rt::Context::Background().Sleep(20ms);
  }
  return cond();
}

bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tw-zroot-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  ManagerServerSettings Managed() {
    ManagerServerSettings s;
    s.StartManager = true;
    s.RootDir = root_.string();
    s.Permits = 5;
    s.StartGrace = 1s;
    s.ModuleStartBackoff = 1s;  // the stand-in takes a moment to listen, longer under load
    s.ModuleStartAttempts = 7;
    s.ReadinessWait = 100ms;
    s.KeepAliveInterval = 300ms;
    s.KillWait = 2s;
    return s;
  }

  testsupport::CaptureLogger log_;
  fs::path root_;
};

TEST_F(SupervisionTest, Precompile) {
  struct Case {
    std::string name;
    testing::ZelkorRootSettings root;
    std::string line;  // the line that shows what happened
    bool fails;
  };
  std::vector<Case> cases = {
      {"empty cache is precompiled", {.versions = {}, .standinConfig = "", .precompileFails = false, .precompiled = false},
       "zelkor: precompile done", false},
      {"populated cache is skipped", {.versions = {}, .standinConfig = "", .precompileFails = false, .precompiled = true},
       "zelkor precompile cache already populated; skipping", false},
      {"failing executor", {.versions = {}, .standinConfig = "", .precompileFails = true, .precompiled = false}, "", true},
      {"byte-wise last version is active",
       {.versions = {"v0.9.0", "v0.10.0"}, .standinConfig = "", .precompileFails = false, .precompiled = false},
       "zelkor: precompile done", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    log_.Clear();
    ASSERT_FALSE(testing::ZelkorStandin::MakeRoot(root_.string(), c.root));
    auto err = EnsurePrecompileForHost(rt::Context::Background(), *log_.CtxLogger(), root_.string());
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Message();
    if (!c.line.empty()) {
      auto lines = log_.Find(c.line);
      ASSERT_EQ(lines.size(), 1u);
      if (!c.root.versions.empty()) {
        EXPECT_THAT(*lines[0].Get("executor"), ::testing::HasSubstr("/v0.9.0/bin/zelkor"));
      }
    }
  }
  fs::remove_all(root_);
  fs::create_directories(root_ / "executor");
  EXPECT_THAT(EnsurePrecompileForHost(rt::Context::Background(), *log_.CtxLogger(), root_.string()).Message(),
              ::testing::HasSubstr("locate active zelkor executor: no executor versions under"));
}

TEST_F(SupervisionTest, ManagedStartRestartAndClose) {
  ASSERT_FALSE(testing::ZelkorStandin::MakeRoot(root_.string()));
  auto server = std::make_shared<ManagerServer>(log_.CtxLogger(), testing::ZelkorStandin::FreeLoopbackURL(), Managed());
  EXPECT_FALSE(server->Healthy().has_value());
  auto startErr = server->Start(rt::Context::Background());
  ASSERT_FALSE(startErr) << startErr.Message();
  EXPECT_TRUE(server->AreModulesRunning());
  ASSERT_FALSE(server->Readiness(rt::Context::Background()));
  auto healthy = server->Healthy();
  ASSERT_TRUE(healthy);
  EXPECT_TRUE(healthy->Closed());
  auto status = server->GetStatus(rt::Context::Background());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->Permits.Current, 5);  // the permit count reached the manager
  EXPECT_EQ(status->LlmModule, "running");
  EXPECT_EQ(log_.Count("zelkor permits set successfully"), 1u);

  // The keep-alive notices a killed manager, hands out an open signal, restarts and fires it.
  auto group = threads::NewGroup(rt::Context::Background());
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  group.Go([&, ctx = ctx](const rt::Context&) {
    server->KeepAlive(ctx);
    return rt::Error{};
  });
  int firstPid = server->Process()->Pid();
  ASSERT_EQ(::kill(firstPid, SIGKILL), 0);
  std::optional<HealthSignal> open;
  ASSERT_TRUE(Eventually([&] {
    auto s = server->Healthy();
    if (s && !s->Closed()) open = s;
    return open.has_value();
  }));
  auto [wctx, wcancel] = rt::WithTimeout(rt::Context::Background(), 60s);
  EXPECT_FALSE(open->Recv(wctx).has_value());  // closed, not timed out
  EXPECT_TRUE(open->Closed());
  wcancel();
  EXPECT_TRUE(log_.Await("manager restarted successfully", std::chrono::seconds(10)));
  int secondPid = server->Process()->Pid();
  EXPECT_NE(secondPid, firstPid);
  cancel();
  EXPECT_FALSE(group.Wait());

  EXPECT_FALSE(server->Close());
  EXPECT_FALSE(server->AreModulesRunning());
  EXPECT_FALSE(server->Process());
  EXPECT_TRUE(Eventually([&] { return !Alive(secondPid); }, 5s));
}

TEST_F(SupervisionTest, CloseKillsAManagerThatIgnoresSigint) {
  ASSERT_FALSE(testing::ZelkorStandin::MakeRoot(
      root_.string(), {.versions = {}, .standinConfig = R"({"ignore_sigint": true})", .precompileFails = false, .precompiled = false}));
  auto settings = Managed();
  settings.KillWait = 10s;
  auto server = std::make_shared<ManagerServer>(log_.CtxLogger(), testing::ZelkorStandin::FreeLoopbackURL(), settings);
  auto startErr = server->Start(rt::Context::Background());
  ASSERT_FALSE(startErr) << startErr.Message();
  int pid = server->Process()->Pid();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->Close());
  EXPECT_LE(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(log_.Count("interrupt had no effect, sending KILL"), 1u);
  EXPECT_FALSE(Alive(pid));
}

TEST_F(SupervisionTest, ManagerThatDiesAtStart) {
  ASSERT_FALSE(testing::ZelkorStandin::MakeRoot(
      root_.string(),
      {.versions = {}, .standinConfig = R"({"exit_after_ms": 100, "exit_code": 3})", .precompileFails = false, .precompiled = false}));
  auto settings = Managed();
  settings.StartGrace = 30s;  // the exit comes well within it
  auto server = std::make_shared<ManagerServer>(log_.CtxLogger(), testing::ZelkorStandin::FreeLoopbackURL(), settings);
  auto err = server->Start(rt::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(rt::Is(err, ErrModuleDied)) << err.Message();
}

TEST_F(SupervisionTest, ManagerPortFromTheURL) {
  ASSERT_FALSE(testing::ZelkorStandin::MakeRoot(root_.string()));
  auto settings = Managed();
  auto server = std::make_shared<ManagerServer>(log_.CtxLogger(), "ftp//nonsense", settings);
  EXPECT_THAT(server->Start(rt::Context::Background()).Message(),
              ::testing::HasSubstr("starting manager process: parsing manager URL"));
}

class ExternalSupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = testing::ZelkorStandin::Start();
    ASSERT_TRUE(m) << m.error().Message();
    standin_ = std::move(*m);
  }
  ManagerServerSettings External() {
    ManagerServerSettings s;
    s.Permits = 7;  // never sent in the external mode
    s.ReadinessAttempts = 2;
    s.ReadinessWait = 50ms;
    s.KeepAliveInterval = 200ms;
    return s;
  }
  std::unique_ptr<testing::ZelkorStandin> standin_;
  testsupport::CaptureLogger log_;
};

TEST_F(ExternalSupervisionTest, ReadyAfterOnePollWithoutModuleOrPermitRequests) {
  auto server = std::make_shared<ManagerServer>(log_.CtxLogger(), standin_->Url(), External());
  ASSERT_FALSE(server->Start(rt::Context::Background()));
  EXPECT_EQ(log_.Count("manager start skipped as per configuration"), 1u);
  ASSERT_FALSE(server->Readiness(rt::Context::Background()));
  ASSERT_TRUE(server->Healthy() && server->Healthy()->Closed());
  auto reqs = standin_->Requests();
  ASSERT_TRUE(reqs);
  size_t statusGets = 0;
  for (const auto& r : *reqs) {
    std::string path(r.at("path").as_string());
    EXPECT_NE(path, "/module/start");
    EXPECT_NE(path, "/permits");
    if (path == "/status") ++statusGets;
  }
  EXPECT_EQ(statusGets, 2u);  // one poll: the LLM state, then the Web state
  EXPECT_FALSE(server->Close());
}

TEST_F(ExternalSupervisionTest, RecoversWhenModulesRunAgainAfterReadinessGaveUp) {
  auto server = std::make_shared<ManagerServer>(log_.CtxLogger(), standin_->Url(), External());
  ASSERT_FALSE(server->Start(rt::Context::Background()));
  ASSERT_FALSE(server->Readiness(rt::Context::Background()));
  ASSERT_FALSE(standin_->SetFaults(R"({"modules": {"Llm": "failed", "Web": "failed"}})"));
  auto group = threads::NewGroup(rt::Context::Background());
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  group.Go([&, ctx = ctx](const rt::Context&) {
    server->KeepAlive(ctx);
    return rt::Error{};
  });
  ASSERT_TRUE(Eventually([&] { return log_.Count("manager not ready after restart") >= 1; }));
  auto open = server->Healthy();
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->Closed());
  ASSERT_FALSE(standin_->SetFaults(R"({"modules": {"Llm": "running", "Web": "running"}})"));
  auto [wctx, wcancel] = rt::WithTimeout(rt::Context::Background(), 30s);
  EXPECT_FALSE(open->Recv(wctx).has_value());
  EXPECT_TRUE(open->Closed());
  wcancel();
  cancel();
  EXPECT_FALSE(group.Wait());
  EXPECT_GE(log_.Count("zelkor is ready"), 2u);
}

}  // namespace
}  // namespace tw::zelkorglue
