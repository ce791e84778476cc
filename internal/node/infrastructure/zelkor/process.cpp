/*
 * Spawns a child process and follows it to its exit on a watcher task. NewProcess prepares signal
 * settings, streams and argument arrays, spawns the child and hands its pid to a Process, whose
 * constructor starts Watch. Watch blocks until the child ends, then under mut_ reaps it, stores
 * the outcome, sets pid_ to -1 and closes done_, which wakes GracefulShutdown and other waiters.
 * Signals are sent with mut_ held and after a check that pid_ is positive, so they cannot reach a
 * pid that was already reaped.
 */
#include "internal/node/infrastructure/zelkor/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tw::zelkor {

// std::make_shared needs a public constructor; this type is complete only here, so other sources
// cannot build the argument and must go through NewProcess.
struct Process::Private {};

bool ExitState::Exited() const { return WIFEXITED(status); }
// The status macros are meaningful only for the matching kind of end, hence the check first. A
// script ending in "exit 3" gives 3 here and 0 from Signal().
int ExitState::ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
bool ExitState::Signaled() const { return WIFSIGNALED(status); }
int ExitState::Signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
std::string ExitState::String() const {
  if (Signaled()) return fmt::format("signal: {}", ::strsignal(Signal()));
  return fmt::format("exit status {}", ExitCode());
}

Process::Process(Private, logging::CtxLoggerPtr logger, int pid) : logger_(std::move(logger)), pid_(pid) {
  // Started in the body, once the other members are initialised, because the task uses them
  // through this. The background context keeps a caller's cancellation from ending the watch
  // early.
  watcher_ = threads::NewGroupNamed(rt::Context::Background(), "process-watcher");
  watcher_->Go([this](const rt::Context&) {
    Watch();
    return rt::Error{};
  });
}

Process::~Process() {
  {
    // The lock ends before the join below: Watch needs mut_ to record the exit, so waiting with it
    // held would deadlock.
    std::lock_guard lock(mut_);
    if (pid_ > 0) ::kill(pid_, SIGKILL);  // an owner that never shut it down
  }
  (void)watcher_->Wait();
}

void Process::Watch() {
  int pid;
  {
    std::lock_guard lock(mut_);
    // Copied out so that the long wait runs without the lock and Pid() and the signal senders are
    // not blocked.
    pid = pid_;
  }
  // Wait without reaping, so the id cannot be reused while a signal may still be sent to it.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  rt::Error err;
  if (rc != 0) err = rt::Errorf("wait: {}", std::strerror(errno));
  // Held from the reaping until pid_ is -1, so no other method can see a pid that is already free
  // for reuse.
  std::lock_guard lock(mut_);
  int status = 0;
  int r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && !err) err = rt::Errorf("wait: {}", std::strerror(errno));
  // Set even when the wait failed, with status 0; GetExitCode therefore checks err_ before it
  // trusts the state.
  state_ = ExitState{status};
  err_ = err;
  pid_ = -1;
  if (err) logger_->Error(rt::Context::Background(), "process error", "error", err, "state", state_->String());
  done_.Close();
}

rt::Result<ExitState> Process::GetExitCode() const {
  std::lock_guard lock(mut_);
  if (!state_) return ErrProcessNotFinished;
  if (err_) return err_;
  return *state_;
}

int Process::Pid() const {
  std::lock_guard lock(mut_);
  return pid_;
}

void Process::GracefulShutdown(const rt::Context& ctx, rt::Duration maxWaitBeforeKill) {
  {
    std::lock_guard lock(mut_);
    // pid_ is -1 after the exit, and kill with -1 would signal every process the node may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);  // a failed send changes nothing: the wait below decides
  }
  std::optional<std::monostate> ignored;
  // ctx is used for logging alone; cancelling it does not shorten this wait. Index 0 means the
  // exit came first, 1 that the time ran out.
  auto r = rt::Select(rt::Context::Background(), rt::RecvCase(done_, ignored),
                      rt::TimerCase(rt::RealClock(), rt::RealClock().Now() + maxWaitBeforeKill));
  if (r && *r == 0) return;
  {
    // The child may have exited between the timer and this lock, so pid_ is checked again.
    std::lock_guard lock(mut_);
    if (pid_ > 0) {
      logger_->Warn(ctx, "interrupt had no effect, sending KILL", "wait duration", maxWaitBeforeKill);
      ::kill(pid_, SIGKILL);
    }
  }
  (void)rt::Select(rt::Context::Background(), rt::RecvCase(done_, ignored));
}

rt::Result<std::shared_ptr<Process>> NewProcess(const rt::Context& ctx, logging::CtxLoggerPtr logger, const Command& cmd) {
  pid_t pgid = ::getpgid(0);
  if (pgid < 0) {
    logger->Error(ctx, "can not get pgid", "pid", static_cast<int64_t>(::getpid()), "error", rt::New(std::strerror(errno)));
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The mask and default sets below take effect only if their flags are set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (pgid >= 0) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, pgid);
  }
  posix_spawnattr_setflags(&attr, flags);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A descriptor that already has the target number is left alone and inherited, as with the
  // default Stderr of 2.
  auto stream = [&](int fd, int target, int mode) {
    if (fd < 0) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", mode, 0);
    } else if (fd != target) {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    }
  };
  stream(cmd.Stdin, STDIN_FILENO, O_RDONLY);
  stream(cmd.Stdout, STDOUT_FILENO, O_WRONLY);
  stream(cmd.Stderr, STDERR_FILENO, O_WRONLY);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.Path.c_str()));
  for (const auto& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : cmd.Env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, so rc goes to strerror. The
  // arrays point into cmd's strings, which must stay unchanged until it returns.
  int rc = ::posix_spawn(&pid, cmd.Path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rt::Errorf("fork/exec {}: {}", cmd.Path, std::strerror(rc));
  std::string args;
  for (const auto& a : cmd.Args) args += (args.empty() ? "" : " ") + a;
  logger->Trace(ctx, "started process", "pid", static_cast<int64_t>(pid), "program", cmd.Path, "args", args);
  return std::make_shared<Process>(Process::Private{}, std::move(logger), static_cast<int>(pid));
}

}  // namespace tw::zelkor
