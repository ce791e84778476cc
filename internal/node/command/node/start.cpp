/*
 * Runs the node's workers in one group until a signal, a failure or an exception ends the run,
 * then closes what they used. The start sequence launches the signal watcher first, waits for the
 * lifecycle service and the self-test, and only then adds the listeners and subscription workers.
 * Failures of the watched workers and signals meet in a shared Outcome, where the one recorded
 * first decides between an empty result and an error. The shutdown signals must already be blocked
 * in the process's threads, or the watcher's descriptor may not receive them.
 */
#include "internal/node/command/node/start.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "internal/platform/rt/panic.hpp"

namespace tw::command::node {

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGQUIT, SIGABRT, SIGTERM}) sigaddset(&set, sig);
  return set;
}

void BlockShutdownSignals() {
  sigset_t set = ShutdownSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockShutdownSignals() {
  sigset_t set = ShutdownSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Ignored dispositions and the signal mask survive exec, so a child started from a node thread
// would otherwise keep SIGTERM blocked. The calls for SIGKILL and SIGSTOP fail without effect, as
// their dispositions cannot change.
void ResetSignalsForChild() {
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

threads::Worker SignalWatcher(logging::LoggerPtr logger, std::function<void(rt::Error)> cancelRun,
                              std::function<void()> onSignal) {
  return [logger, cancelRun, onSignal](const rt::Context& ctx) -> rt::Error {
    sigset_t set = ShutdownSignals();
    int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (sfd < 0 || wake < 0) {
      auto err = rt::Errorf("watch signals: {}", std::strerror(errno));
      if (sfd >= 0) ::close(sfd);
      if (wake >= 0) ::close(wake);
      return err;
    }
    // poll watches descriptors and not the context, so the end of the context is turned into a
    // readable eventfd.
    auto reg = ctx.OnDone([wake] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });
    rt::Error result = threads::ErrStartGracefulShutdown;
    while (true) {
      pollfd fds[2] = {{.fd = sfd, .events = POLLIN, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The context is tested before the signal descriptor, so if both are ready the watcher
      // reports the cancellation and leaves the signal unread.
      if (ctx.Done() || (fds[1].revents & POLLIN) || n < 0) {
        logger->Info("Context canceled; initiating shutdown.");
        break;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(sfd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const char* name = ::sigabbrev_np(static_cast<int>(info.ssi_signo));
        logger->Warn("system signal received: starting graceful shutdown", "signal",
                     std::string(name != nullptr ? name : "unknown"));
        // The outcome must hold the signal before the cancellation makes workers return, or an
        // error from their stopping would count as the first failure.
        onSignal();
        cancelRun(threads::ErrSignalShutdown);
        break;
      }
    }
    // The callback is dropped before its descriptor closes, since a late write could otherwise
    // reach a descriptor number already reused.
    reg.Reset();
    ::close(sfd);
    ::close(wake);
    return result;
  };
}

namespace {

// Whether a worker failed before a signal set the run's cause.
struct Outcome {
  std::mutex mu;
  bool signalled = false;
  bool failedFirst = false;
  void Signal() {
    std::lock_guard lock(mu);
    signalled = true;
  }
  void Failed() {
    std::lock_guard lock(mu);
    // Failed then Signal leaves failedFirst true; Signal then Failed leaves it false.
    if (!signalled) failedFirst = true;
  }
  bool FailedFirst() {
    std::lock_guard lock(mu);
    return failedFirst;
  }
};

// The failure is recorded before the error goes back to the group, so a signal that comes while
// the others stop cannot displace it.
threads::Worker Watched(threads::Worker w, const std::shared_ptr<Outcome>& outcome) {
  return [w = std::move(w), outcome](const rt::Context& ctx) -> rt::Error {
    rt::Error err = w(ctx);
    if (err && !rt::Is(err, threads::ErrStartGracefulShutdown)) outcome->Failed();
    return err;
  };
}

}  // namespace

rt::Error start(const rt::Context& ctx, Bundle& b) {
  auto [runCtx, cancelRun] = rt::WithCancelCause(ctx);
  auto& logger = *b.Logger;
  auto outcome = std::make_shared<Outcome>();
  auto group = threads::NewGroup(runCtx);
  bool joined = false;  // a Wait of the group has returned

  // On every way out: cancel and join the group (after a panic its workers may still run),
  // close the owners of tasks in reverse build order, then the lifecycle service.
  struct Exit {
    std::function<void()> fn;
    ~Exit() { fn(); }
  } exit{[&] {
    cancelRun(rt::Error{});
    if (!joined) {
      logger.Warn("Stopping workers after a panic");
      for (;;) {
        try {
          group.Wait();
          break;
        } catch (...) {
          // A panic raised by the join itself: the remaining workers are joined all the same.
        }
      }
    }
    // The owners join tasks that run on the build context, so it is cancelled before they are
    // called.
    if (b.CancelBuildContext) b.CancelBuildContext();
    for (auto it = b.TaskOwners.rbegin(); it != b.TaskOwners.rend(); ++it) (*it)();
    if (auto err = b.AppLifecycle->Close()) logger.Error("closing lifecycle", "error", err);
  }};
  auto join = [&] {
    rt::Error err = group.Wait();
    joined = true;
    return err;
  };
  // A signal that came before the start-up failed made the failure: the run stops gracefully.
  auto stoppedBySignal = [&] {
    // A start-up error counts as a failure like a worker's: it sets failedFirst unless a signal
    // was recorded earlier.
    outcome->Failed();
    if (!threads::IsShutdown(runCtx) || outcome->FailedFirst()) return false;
    join();
    return true;
  };

  group.Go(SignalWatcher(b.Logger, cancelRun, [outcome] { outcome->Signal(); }));

  logger.Info("Starting lifecycle worker and waiting for it to be ready...");
  if (auto err = b.AppLifecycle->Start(runCtx, group)) {
    if (stoppedBySignal()) return {};
    logger.Error("Lifecycle worker failed to start, bypassing bootstrapping", "error", err);
    cancelRun(rt::Error{});
    auto groupErr = join();
    return rt::Join(err, groupErr);
  }
  logger.Info("Lifecycle worker is ready, continuing bootstrapping...");

  if (auto err = b.Tester->TestZelkor(runCtx)) {
    if (stoppedBySignal()) return {};
    logger.Error("error testing zelkor", "error", err);
    cancelRun(rt::Error{});
    auto groupErr = join();
    return rt::Join(rt::Wrap("test zelkor", err), groupErr);
  }

  group.Go(Watched(b.Server->StartOpsListener(b.RPCHost, b.OpsPort), outcome));
  if (!b.DisableSubscription) {
    for (const auto& make : b.SubscriptionWorkers) group.Go(Watched(make(), outcome));
  }
  group.Go(Watched(b.Server->StartRPCListener(b.RPCHost, b.RPCPort), outcome));
  group.Go(Watched(b.Server->StartAdminListener(b.AdminHost, b.AdminPort), outcome));
  if (b.WSListener) group.Go(Watched(b.Server->StartWSListener(b.WSHost, b.WSPort), outcome));
  logger.Info("Started all dependencies");

  auto err = join();
  // After a signal, errors that workers return while stopping are dropped and the result is empty.
  if (threads::IsShutdown(runCtx) && !outcome->FailedFirst()) return {};
  if (!err) return {};
  return rt::Wrap("wait for the node's workers", err);
}

rt::Error RecoverPanic(logging::Logger& logger, const std::function<rt::Error()>& fn) {
  try {
    return fn();
  } catch (...) {
    // The description reads the exception in flight, so it is taken inside the handler.
    auto info = rt::DescribeCurrentException();
    logger.Error("Recovered from panic", "error", info.value, "stack", info.stack);
    return rt::New(info.value);
  }
}

}  // namespace tw::command::node
