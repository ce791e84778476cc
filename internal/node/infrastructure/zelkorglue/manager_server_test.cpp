// The manager supervision against the stand-in: managed from a temporary root folder, and
// external on a running stand-in.

#include "internal/node/infrastructure/zelkorglue/manager_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "test/peers/zelkor/zelkor.hpp"
#include "test/support/support.hpp"

namespace tw::zelkorglue {
namespace {

namespace fs = std::filesystem;

// Waits (in real time, up to the limit) for the condition.
bool Eventually(const std::function<bool()>& cond, rt::Duration limit = 60s) {
  // The steady clock keeps the limit in real time even in tests whose server runs on a fake clock,
  // and changes of the system time don't move it.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    (void)rt::Context::Background().Sleep(20ms);
  }
  // One last check after the limit, so a condition that came true during the final 20 ms sleep
  // still counts, and a zero limit still means one check.
  return cond();
}

// Signal 0 delivers nothing and only asks whether the process exists. The pid > 0 guard matters
// because kill gives 0 and negative numbers a process-group meaning. An exited child that nobody
// has waited for still counts as alive, so false also means it was reaped.
bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Gives each test its own root folder, named after the test process and the test, so that parallel
// runs don't share executors or precompiled code. The folder isn't created here: a managed test
// fills it before it starts a server.
class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tw-zroot-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left under the same name; old precompiled files
    // would make the precompile step skip its work.
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Managed mode with short waits. Seven attempts with a back-off doubling from 1 s allow
  // 1+2+4+8+16+32 = 63 s of waiting, plus jitter, before a module start gives up.
  ManagerServerSettings Managed() {
    ManagerServerSettings s;
    s.StartManager = true;
    s.RootDir = root_.string();
    // Must be above 0, or the manager is not told a permit count; the restart test reads this 5
    // back from the manager's status.
    s.Permits = 5;
    s.StartGrace = 1s;
    s.ModuleStartBackoff = 1s;  // the stand-in takes a moment to listen, longer under load
    s.ModuleStartAttempts = 7;
    s.ReadinessWait = 100ms;
    // The interval less 5 s would be negative here, so the 1 s minimum applies and a single poll
    // may last longer than the interval.
    s.KeepAliveInterval = 300ms;
    s.KillWait = 2s;
    return s;
  }

  // A fixture member, so it outlives the servers that the tests hold as locals and that log
  // through it.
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
  // In the last case the folder names are compared byte by byte: at the third character '9' is
  // greater than '1', so v0.9.0 sorts after v0.10.0 and is the active executor.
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
    // Each case needs a new root, because the output of a successful precompile would turn the
    // next case into a skipped one.
    fs::remove_all(root_);
    log_.Clear();
    ASSERT_FALSE(testing::ZelkorStandin::MakeRoot(root_.string(), c.root));
    auto err = EnsurePrecompileForHost(rt::Context::Background(), *log_.CtxLogger(), root_.string());
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Message();
    // The failing case names no line, so only its error is checked.
    if (!c.line.empty()) {
      auto lines = log_.Find(c.line);
      ASSERT_EQ(lines.size(), 1u);
      if (!c.root.versions.empty()) {
        EXPECT_THAT(*lines[0].Get("executor"), ::testing::HasSubstr("/v0.9.0/bin/zelkor"));
      }
    }
  }
  fs::remove_all(root_);
  // An executor folder without any version in it: the lookup itself has to fail, before there is a
  // program to run.
  fs::create_directories(root_ / "executor");
  EXPECT_THAT(EnsurePrecompileForHost(rt::Context::Background(), *log_.CtxLogger(), root_.string()).Message(),
              ::testing::HasSubstr("locate active zelkor executor: no executor versions under"));
}

// Follows one managed server through its whole life: start, readiness, a killed manager, the
// restart by the keep-alive, and Close. The steps build on each other, so their order matters.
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
  // Ready is expressed by a closed channel, so a run that begins waiting later gets through at
  // once.
  EXPECT_TRUE(healthy->Closed());
  auto status = server->GetStatus(rt::Context::Background());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->Permits.Current, 5);  // the permit count reached the manager
  EXPECT_EQ(status->LlmModule, "running");
  EXPECT_EQ(log_.Count("zelkor permits set successfully"), 1u);

  // The keep-alive notices a killed manager, hands out an open signal, restarts and fires it.
  auto group = threads::NewGroup(rt::Context::Background());
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  // KeepAlive blocks until its context ends, so it needs a worker. The init-capture copies the
  // structured binding into the lambda, and the group's own context is ignored: the cancel below
  // is what ends the loop.
  group.Go([&, ctx = ctx](const rt::Context&) {
    server->KeepAlive(ctx);
    return rt::Error{};
  });
  // Taken before the kill, since the restart puts a new process in its place and the old pid is
  // needed for the comparison.
  int firstPid = server->Process()->Pid();
  ASSERT_EQ(::kill(firstPid, SIGKILL), 0);
  std::optional<HealthSignal> open;
  ASSERT_TRUE(Eventually([&] {
    auto s = server->Healthy();
    // A closed signal seen here is still the one from before the kill. The open one is kept
    // because the test must watch that very signal fire, as a waiting run would.
    if (s && !s->Closed()) open = s;
    return open.has_value();
  }));
  auto [wctx, wcancel] = rt::WithTimeout(rt::Context::Background(), 60s);
  EXPECT_FALSE(open->Recv(wctx).has_value());  // closed, not timed out
  // Recv gives no value both when the channel closes and when the 60 s run out; this check tells
  // the two apart.
  EXPECT_TRUE(open->Closed());
  wcancel();
  // Waiting for this line ensures that the process read next is the new manager and that the
  // restart is over before the keep-alive is cancelled.
  EXPECT_TRUE(log_.Await("manager restarted successfully", std::chrono::seconds(10)));
  int secondPid = server->Process()->Pid();
  EXPECT_NE(secondPid, firstPid);
  // The keep-alive has to end before Close; a poll against a manager that is being stopped would
  // fail and could set off another restart.
  cancel();
  EXPECT_FALSE(group.Wait());

  EXPECT_FALSE(server->Close());
  EXPECT_FALSE(server->AreModulesRunning());
  EXPECT_FALSE(server->Process());
  EXPECT_TRUE(Eventually([&] { return !Alive(secondPid); }, 5s));
}

// The node's secrets, planted in its environment for the length of a test, with what a
// child of the supervision may see of the environment.
class PlantedEnvironment {
 public:
  static constexpr std::array<std::pair<const char*, const char*>, 3> kSecrets = {{
      {"TARNWELLNODE_PASSWORD", "planted-keystore-password"},
      {"TARNWELLNODE_NODE_OPERATOR_TOKEN", "planted-operator-token"},
      {"TARNWELLNODE_NODE_FALLBACK_SIGNING_KEY", "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"},
  }};
  // The environment belongs to the whole process and changing it isn't thread-safe, so the object
  // must be built before a server starts threads and destroyed after they have ended.
  PlantedEnvironment() {
    for (const auto& [name, value] : kSecrets) ::setenv(name, value, 1);
    ::setenv("ZELKOR_STANDIN_LLM_KEY", "the-llm-key", 1);  // referenced by the LLM module's configuration
    ::setenv("UNRELATED_SETTING", "not-for-zelkor", 1);
  }
  ~PlantedEnvironment() {
    for (const auto& [name, value] : kSecrets) ::unsetenv(name);
    ::unsetenv("ZELKOR_STANDIN_LLM_KEY");
    ::unsetenv("UNRELATED_SETTING");
  }
  // The failures of an environment ("NAME=value" entries) that a child reported.
  static std::vector<std::string> Leaks(const std::vector<std::string>& env) {
    // An empty result means the environment is as it should be. An empty environment doesn't pass,
    // because both entries that must be kept are then reported missing.
    std::vector<std::string> out;
    for (const auto& e : env) {
      if (e.starts_with("TARNWELLNODE_") || e.starts_with("UNRELATED_SETTING=")) out.push_back("passed on: " + e);
      for (const auto& [name, value] : kSecrets) {
        // Searches for the value anywhere in the entry, so a secret handed on under another name
        // or inside a longer text is found too. One entry can therefore yield two messages.
        if (e.find(value) != std::string::npos) out.push_back(std::string("holds the value of ") + name);
      }
    }
    // The provider key is compared with its value, PATH by name only, since its value depends on
    // the machine.
    for (const char* kept : {"ZELKOR_STANDIN_LLM_KEY=the-llm-key", "PATH="}) {
      if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(kept); })) {
        out.push_back(std::string("missing: ") + kept);
      }
    }
    return out;
  }
};

// Splits on a newline for the output of env and on a NUL byte for a /proc environ file. Empty
// pieces are dropped, and a last entry without a separator is kept.
std::vector<std::string> Entries(std::istream& in, char sep) {
  std::vector<std::string> out;
  for (std::string e; std::getline(in, e, sep);) {
    if (!e.empty()) out.push_back(e);
  }
  return out;
}

// The manager and the executor's precompile commands, started the production way, see none
// of the node's secrets: they run contract code written by outsiders.
TEST_F(SupervisionTest, ChildrenGetNoneOfTheNodesSecrets) {
  // Declared first, so it is destroyed after the server below and the variables stay in place as
  // long as the server lives.
  PlantedEnvironment planted;
  ASSERT_FALSE(testing::ZelkorStandin::MakeRoot(root_.string()));
  // The executor reports its environment on each command.
  const fs::path executor = root_ / "executor" / "v0.1.0" / "bin" / "zelkor";
  const fs::path precompiled = root_ / "executor" / "v0.1.0" / "precompiled";
  std::ofstream(executor, std::ios::trunc) << "#!/bin/sh\n/usr/bin/env > \"$0.env.$#\"\n"
                                           << "if [ \"$2\" = --info ]; then echo '{\"precompile_dir\": \"" << precompiled.string()
                                           << "\"}'; else mkdir -p \"" << precompiled.string() << "\" && touch \""
                                           << precompiled.string() << "/runner\"; fi\n";
  // Without the execute permission the script couldn't be started as a program.
  fs::permissions(executor, fs::perms::owner_all);
  ASSERT_FALSE(EnsurePrecompileForHost(rt::Context::Background(), *log_.CtxLogger(), root_.string()));
  for (const char* command : {"precompile --info", "precompile"}) {
    SCOPED_TRACE(command);
    std::ifstream reported(executor.string() + ".env." + (std::string(command) == "precompile" ? "1" : "2"));
    // A report exists only if the command ran, so this also proves that both commands were issued.
    ASSERT_TRUE(reported);
    EXPECT_THAT(PlantedEnvironment::Leaks(Entries(reported, '\n')), ::testing::IsEmpty());
  }

  auto server = std::make_shared<ManagerServer>(log_.CtxLogger(), testing::ZelkorStandin::FreeLoopbackURL(), Managed());
  auto startErr = server->Start(rt::Context::Background());
  ASSERT_FALSE(startErr) << startErr.Message();
  // Linux shows here the environment the process received when its program was started, so it has
  // to be read while the manager still runs, before Close.
  std::ifstream environ("/proc/" + std::to_string(server->Process()->Pid()) + "/environ");
  ASSERT_TRUE(environ);
  EXPECT_THAT(PlantedEnvironment::Leaks(Entries(environ, '\0')), ::testing::IsEmpty());
  EXPECT_FALSE(server->Close());
}

// The retried start of a module on the supervision's clock: waits of 5, 10, 20 and 40 s, each
// with a jitter under 100 ms, none after the last attempt; a warning from the fourth failure on.
TEST_F(SupervisionTest, ModuleStartSchedule) {
  struct Case {
    const char* name;
    int failures;  // refused module starts, from the first
    std::vector<rt::Duration> waits;
    // Attempts are logged counting from 0, so the fourth failure appears as "3" and the fifth as
    // "4".
    std::vector<std::string> warnedAttempts;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"started at once", 0, {}, {}, false},
      {"three refusals: no warning yet", 3, {5s, 10s, 20s}, {}, false},
      {"the fourth refusal warns", 4, {5s, 10s, 20s, 40s}, {"3"}, false},
      {"five refusals fail the start after 75 s", 5, {5s, 10s, 20s, 40s}, {"3", "4"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    log_.Clear();
    ASSERT_FALSE(testing::ZelkorStandin::MakeRoot(
        root_.string(), {.versions = {},
                         .standinConfig = R"({"faults": {"module_start_error": {"count": )" + std::to_string(c.failures) + "}}}",
                         .precompileFails = false,
                         .precompiled = false}));
    auto clock = std::make_shared<rt::FakeClock>();
    auto settings = Managed();
    settings.ModuleStartAttempts = 5;
    settings.ModuleStartBackoff = 5s;
    settings.ModuleStartJitter = 100ms;
    settings.Clock = clock;
    const std::string url = testing::ZelkorStandin::FreeLoopbackURL();
    auto server = std::make_shared<ManagerServer>(log_.CtxLogger(), url, settings);
    rt::Error startErr;
    auto group = threads::NewGroup(rt::Context::Background());
    // Start blocks on the fake clock, so it runs in a worker while the test thread moves the time.
    // The worker writes startErr, which may be read only after the group's Wait.
    group.Go([&](const rt::Context& ctx) {
      startErr = server->Start(ctx);
      return rt::Error{};
    });
    // A wait of the start that lies ahead on the clock: the grace, then each retry's.
    auto nextWait = [&]() -> std::optional<rt::Duration> {
      std::optional<rt::Duration> wait;
      Eventually([&] {
        auto at = clock->NextWaiter();
        // Strictly later than now: a waiter already due from the last Advance may not have left
        // yet, and counting it would report a wait of zero.
        if (at && *at > clock->Now()) wait = *at - clock->Now();
        return wait.has_value();
      });
      return wait;
    };
    auto grace = nextWait();
    ASSERT_TRUE(grace);
    EXPECT_EQ(*grace, 1s);
    // The manager listens before the grace ends, so every refusal is a scripted one.
    ManagerClient probe(log_.CtxLogger(), url);
    ASSERT_TRUE(Eventually([&] { return probe.GetStatus(rt::Context::Background()).has_value(); }));
    clock->Advance(*grace);
    for (rt::Duration want : c.waits) {
      auto wait = nextWait();
      ASSERT_TRUE(wait);
      EXPECT_GE(*wait, want);
      EXPECT_LT(*wait, want + 100ms);
      // Advances by the measured wait, not the nominal one; stopping at 5 s when the jitter made
      // it 5.06 s would leave the start asleep.
      clock->Advance(*wait);
    }
    EXPECT_FALSE(group.Wait());
    EXPECT_EQ(clock->Waiters(), 0u);  // no wait after the last attempt
    std::vector<std::string> warned;
    for (const auto& line : log_.Find("failed to start module via manager")) {
      EXPECT_EQ(line.level, logging::LogLevel::kWarn);
      // The LLM module is started first and uses up every scripted refusal, so the Web module
      // never gets a warning.
      EXPECT_EQ(line.Get("module"), "Llm");
      warned.push_back(line.Get("attempt").value_or(""));
    }
    EXPECT_EQ(warned, c.warnedAttempts);
    EXPECT_EQ(static_cast<bool>(startErr), c.fails) << startErr.Message();
    if (c.fails) {
      const std::string text = startErr.Message();
      EXPECT_TRUE(text.starts_with("starting llm module: ")) << text;
      size_t refusals = 0;
      // Counts the refusals in the joined error text; each search begins one past the last match,
      // so the same one isn't found twice.
      for (size_t at = text.find("manager request failed: 500"); at != std::string::npos;
           at = text.find("manager request failed: 500", at + 1)) {
        ++refusals;
      }
      EXPECT_EQ(refusals, 5u) << text;  // every attempt's error
    } else {
      EXPECT_TRUE(server->AreModulesRunning());
    }
    // Close has to succeed after a failed start as well.
    EXPECT_FALSE(server->Close());
  }
}

TEST(ManagerLogTest, SeverityOfEachLine) {
  struct Case {
    const char* line;
    std::optional<logging::LogLevel> level;  // none: nothing logged
    const char* key;                         // "data" for an object, "line" for text
  };
  // Only a JSON object is logged as "data": the array is valid JSON but counts as plain text. A
  // severity that isn't a string, such as 3, falls back to DEBUG like an unknown name.
  const std::vector<Case> cases = {
      {R"({"severity":"warn","message":"m"})", logging::LogLevel::kWarn, "data"},
      {R"({"severity":"WARN"})", logging::LogLevel::kWarn, "data"},
      {R"({"severity":"trace"})", logging::LogLevel::kTrace, "data"},
      {R"({"severity":"info"})", logging::LogLevel::kInfo, "data"},
      {R"({"severity":"error"})", logging::LogLevel::kError, "data"},
      {R"({"severity":"fatal"})", logging::LogLevel::kError, "data"},  // never ends the node
      {R"({"message":"no severity"})", logging::LogLevel::kDebug, "data"},
      {R"({"severity":3})", logging::LogLevel::kDebug, "data"},
      {R"({"severity":"loud"})", logging::LogLevel::kDebug, "data"},
      {R"(  {"severity":"info"}  )", logging::LogLevel::kInfo, "data"},
      {"plain text", logging::LogLevel::kDebug, "line"},
      {R"(["severity","warn"])", logging::LogLevel::kDebug, "line"},
      {"   ", std::nullopt, ""},
  };
  testsupport::CaptureLogger log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.Clear();
    LogManagerLine(rt::Context::Background(), *log.CtxLogger(), c.line);
    auto lines = log.Find("manager log");
    if (!c.level) {
      EXPECT_TRUE(lines.empty());
      // Stops here for the blank line, whose trimming below would find no first character to start
      // from.
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, *c.level);
    const std::string text(c.line);
    const size_t first = text.find_first_not_of(' ');
    // For the padded object the first non-blank is at 2 and the last at 20, so 20 - 2 + 1 = 19
    // characters are expected, without the spaces.
    EXPECT_EQ(lines[0].Get(c.key), text.substr(first, text.find_last_not_of(' ') - first + 1));  // trimmed
  }
}

TEST_F(SupervisionTest, CloseKillsAManagerThatIgnoresSigint) {
  ASSERT_FALSE(testing::ZelkorStandin::MakeRoot(
      root_.string(), {.versions = {}, .standinConfig = R"({"ignore_sigint": true})", .precompileFails = false, .precompiled = false}));
  auto settings = Managed();
  // Long enough to show that Close really waits for the interrupt to work, yet below the default
  // 15 s close time-out, so that the KILL still falls within it.
  settings.KillWait = 10s;
  auto server = std::make_shared<ManagerServer>(log_.CtxLogger(), testing::ZelkorStandin::FreeLoopbackURL(), settings);
  auto startErr = server->Start(rt::Context::Background());
  ASSERT_FALSE(startErr) << startErr.Message();
  int pid = server->Process()->Pid();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->Close());
  EXPECT_LE(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(log_.Count("interrupt had no effect, sending KILL"), 1u);
  // Checked at once, without Eventually: when Close returns, the process must already be gone and
  // reaped.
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
  // Matches by identity through any wrapping, so callers can tell a dead manager from other start
  // failures whatever the text says.
  EXPECT_TRUE(rt::Is(err, ErrModuleDied)) << err.Message();
}

TEST_F(SupervisionTest, ManagerPortFromTheURL) {
  ASSERT_FALSE(testing::ZelkorStandin::MakeRoot(root_.string()));
  auto settings = Managed();
  // The text lacks the colon of a scheme. Constructing the server accepts it, and the error
  // appears only when Start needs the port.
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
    // Two attempts 50 ms apart let readiness give up quickly, which the recovery test depends on.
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
  // Succeeds without starting a process; the log line checked next is its visible effect.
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

// The keep-alive polls on its clock's ticks, whatever a poll costs, and a poll the manager
// never answers ends with the manager time-out.
TEST_F(ExternalSupervisionTest, KeepAliveTicksOnItsClockAndAHungPollTimesOut) {
  auto clock = std::make_shared<rt::FakeClock>();
  auto settings = External();
  settings.KeepAliveInterval = 30s;  // each poll gets 25 s
  settings.Clock = clock;
  auto server = std::make_shared<ManagerServer>(log_.CtxLogger(), standin_->Url(), settings);
  ASSERT_FALSE(server->Start(rt::Context::Background()));
  ASSERT_FALSE(server->Readiness(rt::Context::Background()));
  const rt::SteadyTime start = clock->Now();
  auto statusGets = [&] {
    size_t n = 0;
    if (auto reqs = standin_->Requests()) {
      for (const auto& r : *reqs) n += r.at("path").as_string() == "/status" ? 1 : 0;
    }
    return n;
  };
  // The baseline already holds the requests made by the readiness check, so the later count is
  // compared with it rather than with zero.
  const size_t before = statusGets();
  // Seeing the keep-alive asleep until an exact time proves that it has finished its earlier work,
  // which makes it safe for the test to count requests or advance the clock.
  auto nextAt = [&](rt::SteadyTime at) {
    return Eventually([&] {
      auto next = clock->NextWaiter();
      return next && *next == at;
    });
  };
  auto group = threads::NewGroup(rt::Context::Background());
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  group.Go([&, ctx = ctx](const rt::Context&) {
    server->KeepAlive(ctx);
    return rt::Error{};
  });
  ASSERT_TRUE(nextAt(start + 30s));  // the first poll one interval after the start
  clock->Advance(30s);
  ASSERT_TRUE(nextAt(start + 60s));
  // The loop sleeps again only after its poll has returned, so both requests, LLM and Web, are
  // recorded by now.
  EXPECT_EQ(statusGets(), before + 2);

  // Set between two ticks, with count 1, so it hits just the first status request of the next
  // poll; the readiness check after the restart is answered normally. Ten minutes is far beyond
  // the 25 s a poll may take.
  ASSERT_FALSE(standin_->SetFaults(R"({"status_delay": {"count": 1, "ms": 600000}})"));
  clock->Advance(30s);
  // The poll starts at 60 s and may take 25 s, so its deadline is at 85 s, ahead of the next tick
  // at 90 s.
  ASSERT_TRUE(nextAt(start + 85s));  // the poll's own deadline
  clock->Advance(25s);
  auto failed = log_.Await("failed to poll module statuses", 30s);
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed->Get("error").value_or(""), ::testing::HasSubstr("Zelkor manager timeout"));
  ASSERT_TRUE(log_.Await("manager restarted successfully", 30s));
  // The next tick keeps the grid: 90 s, not an interval after the time-out.
  ASSERT_TRUE(nextAt(start + 90s));
  cancel();
  EXPECT_FALSE(group.Wait());
  EXPECT_FALSE(server->Close());
}

TEST_F(ExternalSupervisionTest, RecoversWhenModulesRunAgainAfterReadinessGaveUp) {
  auto server = std::make_shared<ManagerServer>(log_.CtxLogger(), standin_->Url(), External());
  ASSERT_FALSE(server->Start(rt::Context::Background()));
  // The first success gives the server a closed signal, so the open one seen later can only come
  // from the failed poll.
  ASSERT_FALSE(server->Readiness(rt::Context::Background()));
  ASSERT_FALSE(standin_->SetFaults(R"({"modules": {"Llm": "failed", "Web": "failed"}})"));
  auto group = threads::NewGroup(rt::Context::Background());
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  group.Go([&, ctx = ctx](const rt::Context&) {
    server->KeepAlive(ctx);
    return rt::Error{};
  });
  // This line marks the end of the readiness attempts after the restart, so from here on only a
  // later round of the keep-alive can bring the recovery.
  ASSERT_TRUE(Eventually([&] { return log_.Count("manager not ready after restart") >= 1; }));
  auto open = server->Healthy();
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->Closed());
  ASSERT_FALSE(standin_->SetFaults(R"({"modules": {"Llm": "running", "Web": "running"}})"));
  auto [wctx, wcancel] = rt::WithTimeout(rt::Context::Background(), 30s);
  // The same signal that was handed out during the outage must close; if recovery replaced it with
  // a new one, runs already waiting would never wake.
  EXPECT_FALSE(open->Recv(wctx).has_value());
  EXPECT_TRUE(open->Closed());
  wcancel();
  cancel();
  EXPECT_FALSE(group.Wait());
  // Once for the first readiness check and at least once for the recovery.
  EXPECT_GE(log_.Count("zelkor is ready"), 2u);
}

}  // namespace
}  // namespace tw::zelkorglue
