#pragma once

// The handle of a child process: started in the node's own process group with a clean
// signal mask and default signal dispositions (the node blocks its shutdown signals before
// any thread starts, and a child would otherwise inherit that), watched by a joined task
// that records its exit.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/chan.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::zelkor {

inline const rt::Sentinel ErrProcessNotFinished{"process is not done"};

struct Command {
  std::string Path;
  std::vector<std::string> Args;  // after the program name
  // Descriptors the child gets as its standard streams; -1 means /dev/null.
  int Stdin = -1;
  int Stdout = -1;
  int Stderr = 2;
  // The child's whole environment, "NAME=value" entries. The node's own environment is never
  // passed on: it holds the key store's password and the node's tokens and keys.
  std::vector<std::string> Env;
};

// How a process ended (the raw wait status).
struct ExitState {
  int status = 0;
  bool Exited() const;
  int ExitCode() const;  // -1 when killed by a signal
  bool Signaled() const;
  int Signal() const;
  std::string String() const;  // "exit status 1", "signal: killed"
};

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit state and the wait's error after the exit; ErrProcessNotFinished before it.
  rt::Result<ExitState> GetExitCode() const;
  // Closed once the process has exited.
  rt::Chan<std::monostate> Done() const { return done_; }
  bool IsDone() const { return done_.Closed(); }
  // The process id; -1 once it has exited.
  int Pid() const;
  // SIGINT to the process alone; after maxWaitBeforeKill SIGKILL; returns once it has exited.
  void GracefulShutdown(const rt::Context& ctx, rt::Duration maxWaitBeforeKill);

  struct Private;
  Process(Private, logging::CtxLoggerPtr logger, int pid);

 private:
  void Watch();

  logging::CtxLoggerPtr logger_;
  mutable std::mutex mut_;
  int pid_;  // -1 once exited
  std::optional<ExitState> state_;
  rt::Error err_;
  rt::Chan<std::monostate> done_{1};
  std::optional<threads::Group> watcher_;
};

rt::Result<std::shared_ptr<Process>> NewProcess(const rt::Context& ctx, logging::CtxLoggerPtr logger, const Command& cmd);

}  // namespace tw::zelkor
