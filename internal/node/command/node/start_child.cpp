// A node run over fakes, for the tests of the run sequence: argv[1] names the scenario. Every
// line goes to standard error; the exit status is the sequence's (0 or 1).

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "internal/node/command/node/start.hpp"
#include "internal/platform/logging/console_writer.hpp"
#include "internal/platform/logging/node_logger.hpp"
#include "internal/platform/rt/panic.hpp"

namespace tw::command::node {
namespace {

std::string scenario;

struct FakeLifecycle final : lifecycle::Service {
  explicit FakeLifecycle(logging::LoggerPtr l) : logger(std::move(l)) {}
  logging::LoggerPtr logger;
  void Add(std::shared_ptr<lifecycle::HasLifecycle>) override {}
  void Ready(rt::Error) override {}
  rt::Error Start(const rt::Context&, const threads::Group& group) override {
    group.Go([this](const rt::Context& ctx) -> rt::Error {
      if (scenario == "store-worker-fails") return rt::New("store worker broke");
      ctx.WaitDone();
      logger->Info("store worker stopped");
      return {};
    });
    if (scenario == "not-ready") return rt::New("store is not ready");
    return {};
  }
  rt::Error Close() override {
    logger->Info("store closed");
    return {};
  }
};

struct FakeTester final : ZelkorTester {
  rt::Error TestZelkor(const rt::Context&) override {
    if (scenario == "zelkor-fails") return rt::New("contract run failed");
    return {};
  }
};

struct FakeServer final : server::Service {
  explicit FakeServer(logging::LoggerPtr l) : logger(std::move(l)) {}
  logging::LoggerPtr logger;
  threads::Worker Listener(std::string name) {
    return [this, name](const rt::Context& ctx) -> rt::Error {
      logger->Info("listener running", "name", name);
      if (name == "rpc" && scenario == "worker-fails") return rt::New("rpc listener broke");
      if (name == "rpc" && scenario == "panic") rt::Panic("listener panicked");
      if (name == "rpc" && scenario == "fail-then-slow-stop") return rt::New("rpc listener broke");
      ctx.WaitDone();
      if (name == "admin" && scenario == "fail-then-slow-stop") {
        logger->Info("slow stop");
        // Stops only once the test has sent its signal (which nobody takes any more).
        sigset_t set = ShutdownSignals();
        int sig = 0;
        ::sigwait(&set, &sig);
        logger->Info("slow stop done");
      }
      if (name == "ops" && scenario == "error-while-stopping") return rt::New("ops shutdown failed");
      return threads::ErrStartGracefulShutdown;
    };
  }
  threads::Worker StartAdminListener(std::string, int) override { return Listener("admin"); }
  threads::Worker StartOpsListener(std::string, int) override { return Listener("ops"); }
  threads::Worker StartRPCListener(std::string, int) override { return Listener("rpc"); }
  threads::Worker StartWSListener(std::string, int) override { return Listener("ws"); }
};

int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
#if defined(__SANITIZE_THREAD__)
  --n;  // the thread sanitizer's own background thread
#endif
  return n;
}

int Main(int argc, char** argv) {
  BlockShutdownSignals();  // before any thread starts
  scenario = argc > 1 ? argv[1] : "";
  auto logger = logging::NewNodeLogger(logging::LogLevel::kFatal);
  logger->SetConsoleOutput(logging::NewConsoleWriter(stderr, {.color = false}), logging::LogLevel::kDebug);

  Bundle b;
  b.Logger = logger;
  b.AppLifecycle = std::make_shared<FakeLifecycle>(logger);
  b.Tester = std::make_shared<FakeTester>();
  b.Server = std::make_shared<FakeServer>(logger);
  b.DisableSubscription = scenario == "no-subscription";
  for (const char* name : {"chain worker", "contract events", "event router"}) {
    b.SubscriptionWorkers.push_back([logger, n = std::string(name)]() -> threads::Worker {
      return [logger, n](const rt::Context& ctx) -> rt::Error {
        logger->Info("subscription worker running", "name", n);
        ctx.WaitDone();
        return threads::ErrStartGracefulShutdown;
      };
    });
  }
  b.WSListener = scenario == "ws";
  // A component's task runs on the build context and reads the store until it is joined.
  auto buildCtx = rt::WithCancel(rt::Context::Background());
  auto owner = threads::NewGroup(buildCtx.first);
  owner.Go([logger](const rt::Context& ctx) -> rt::Error {
    ctx.WaitDone();
    logger->Info("component task ended; store still open");
    return {};
  });
  b.CancelBuildContext = buildCtx.second;
  b.TaskOwners.push_back([owner, logger] {
    owner.Wait();
    logger->Info("component task joined");
  });

  rt::Error err;
  try {
    err = start(rt::Context::Background(), b);
  } catch (...) {
    auto info = rt::DescribeCurrentException();
    logger->Error("Recovered from panic", "error", info.value, "stack", info.stack);
    err = rt::New(info.value);
  }
  std::fprintf(stderr, "result: %s\nthreads left: %d\n", err ? err.Message().c_str() : "none", Threads());
  return err ? 1 : 0;
}

}  // namespace
}  // namespace tw::command::node

int main(int argc, char** argv) { return tw::command::node::Main(argc, argv); }
