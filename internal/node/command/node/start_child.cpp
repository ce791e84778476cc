// A node run over the real lifecycle service with fake components, for the tests of the run
// sequence: argv[1] names the scenario. Every line goes to standard error; the exit status is
// the sequence's (0 or 1), a panic recovered as the run command recovers it.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

#include "internal/node/command/node/start.hpp"
#include "internal/platform/logging/console_writer.hpp"
#include "internal/platform/logging/node_logger.hpp"
#include "internal/platform/rt/panic.hpp"

namespace tw::command::node {
namespace {

std::string scenario;

// The run's group, taken when the lifecycle service starts in it.
std::optional<threads::Group> runGroup;

// The real lifecycle service, which keeps the run's group for the scenarios.
struct GroupTap final : lifecycle::Service {
  std::shared_ptr<lifecycle::ServiceProvider> real;
  explicit GroupTap(std::shared_ptr<lifecycle::ServiceProvider> r) : real(std::move(r)) {}
  void Add(std::shared_ptr<lifecycle::HasLifecycle> c) override { real->Add(std::move(c)); }
  void Ready(rt::Error err) override { real->Ready(std::move(err)); }
  rt::Error Close() override { return real->Close(); }
  rt::Error Start(const rt::Context& ctx, const threads::Group& group) override {
    runGroup = group;
    return real->Start(ctx, group);
  }
};

// Waits until somebody waits on the run's group, so that a panic then reaches the run.
void AwaitWaiter() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
  while (!runGroup->HasWaiter() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
}

// The store as a lifecycle component: ready at once (but for the scenarios), with a worker.
struct FakeStore final : lifecycle::HasLifecycle {
  explicit FakeStore(logging::LoggerPtr l) : logger(std::move(l)) {}
  logging::LoggerPtr logger;
  threads::Worker StartLifecycle(lifecycle::Service& service) override {
    if (scenario == "not-ready") {
      service.Ready(rt::New("store is not ready"));
    } else if (scenario != "sigterm-while-starting") {
      service.Ready({});
    }
    return [this, &service](const rt::Context& ctx) -> rt::Error {
      if (scenario == "store-worker-fails") return rt::New("store worker broke");
      if (scenario == "sigterm-while-starting") {
        logger->Info("store opening");
        ctx.WaitDone();
        service.Ready(rt::Wrap("open store", ctx.Err()));
        return {};
      }
      if (scenario == "panic" || scenario == "panic-slow-stop") {
        AwaitWaiter();
        rt::Panic("store worker panicked");
      }
      ctx.WaitDone();
      logger->Info("store worker stopped");
      return {};
    };
  }
  rt::Error Close() override {
    logger->Info("store closed");
    return {};
  }
};

struct FakeTester final : ZelkorTester {
  explicit FakeTester(logging::LoggerPtr l) : logger(std::move(l)) {}
  logging::LoggerPtr logger;
  rt::Error TestZelkor(const rt::Context& ctx) override {
    if (scenario == "zelkor-fails") return rt::New("contract run failed");
    if (scenario == "sigterm-in-self-test") {
      logger->Info("self-test running");
      ctx.WaitDone();
      return rt::Wrap("run contract", ctx.Err());
    }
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
      if (name == "rpc" && scenario == "fail-then-slow-stop") return rt::New("rpc listener broke");
      ctx.WaitDone();
      if (name == "admin" && (scenario == "fail-then-slow-stop" || scenario == "panic-slow-stop")) {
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
  auto lifecycle = lifecycle::NewServiceProvider(logger);
  lifecycle->Add(std::make_shared<FakeStore>(logger));
  b.AppLifecycle = std::make_shared<GroupTap>(lifecycle);
  b.Tester = std::make_shared<FakeTester>(logger);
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

  rt::Error err = RecoverPanic(*logger, [&] { return start(rt::Context::Background(), b); });
  std::fprintf(stderr, "result: %s\nthreads left: %d\n", err ? err.Message().c_str() : "none", Threads());
  return err ? 1 : 0;
}

}  // namespace
}  // namespace tw::command::node

int main(int argc, char** argv) { return tw::command::node::Main(argc, argv); }
