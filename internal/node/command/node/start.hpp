#pragma once

// The run sequence over the built node: the signal watcher and the lifecycle components'
// workers in one group, the Zelkor self-test, then the listeners and (on a subscribing node)
// the chain worker, the contract-event listener and the event router; on the way out the
// owners of tasks are closed in reverse build order and the lifecycle service last.

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/node/services/lifecycle/lifecycle.hpp"
#include "internal/node/services/server/service.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::command::node {

class ZelkorTester {
 public:
  virtual ~ZelkorTester() = default;
  virtual rt::Error TestZelkor(const rt::Context& ctx) = 0;
};

// What the sequence runs, built by the dependency container.
struct Bundle {
  logging::LoggerPtr Logger;
  std::shared_ptr<lifecycle::Service> AppLifecycle;
  std::shared_ptr<ZelkorTester> Tester;
  std::shared_ptr<server::Service> Server;
  // The chain worker, the contract-event listener and the event router, in this order.
  std::vector<std::function<threads::Worker()>> SubscriptionWorkers;
  bool DisableSubscription = false;
  std::string RPCHost;
  int OpsPort = 0;
  int RPCPort = 0;
  std::string AdminHost;
  int AdminPort = 0;
  // The WebSocket listener runs only with a port of its own (set after normalisation).
  bool WSListener = false;
  std::string WSHost;
  int WSPort = 0;
  // Ends the context the container's own tasks run on.
  std::function<void()> CancelBuildContext;
  // The Close or join of each component that owns tasks, in build order (called in reverse).
  std::vector<std::function<void()>> TaskOwners;
};

// The signals that start a graceful shutdown: SIGINT, SIGQUIT, SIGABRT and SIGTERM.
sigset_t ShutdownSignals();
// Blocks the shutdown signals in the calling thread; threads started later inherit the mask.
// The process entry calls it before any thread starts.
void BlockShutdownSignals();
void UnblockShutdownSignals();
// What a child process calls before exec: the default dispositions and an empty mask.
void ResetSignalsForChild();

// Watches the shutdown signals through a signalfd: on a signal logs the WARN line and cancels
// the run context with ErrSignalShutdown; on the end of its context logs the INFO line. Either
// way returns the graceful marker.
threads::Worker SignalWatcher(logging::LoggerPtr logger, std::function<void(rt::Error)> cancelRun,
                              std::function<void()> onSignal);

// Runs the node's workers until a signal or a failure ends them. A signal that comes while
// the node is still starting (the lifecycle components, the Zelkor self-test) is a graceful
// stop too. On every way out, a panic included, the group is cancelled and joined before the
// owners of tasks and then the lifecycle service are closed.
rt::Error start(const rt::Context& ctx, Bundle& bundle);

// Runs fn. A panic (an exception) that leaves it is logged as "Recovered from panic" with the
// value and the stack, and its value becomes the error returned (the run ends with status 1).
rt::Error RecoverPanic(logging::Logger& logger, const std::function<rt::Error()>& fn);

}  // namespace tw::command::node
