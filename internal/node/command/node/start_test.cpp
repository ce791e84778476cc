/*
 * Runs the start sequence end to end in a separate process, because the cases need real signals,
 * an exit status and a thread count of their own. A test names a scenario, may wait for a log line
 * that shows the child has reached the wanted step and send a signal, then collects the rest of
 * the output and the exit status. The checks rest on that status and text: which lines appear, and
 * in what order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

extern char** environ;

namespace tw::command::node {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The run sequence over fakes in a child process (start_child), its standard error read back.
class Child {
 public:
  // The parent closes its copy of the write end after the spawn; while that stayed open, reads
  // would not see end of file when the child ended. Only standard error is redirected into the
  // pipe.
  explicit Child(const std::string& scenario) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::string path = TW_START_CHILD;
    char* argv[] = {path.data(), const_cast<char*>(scenario.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    fd_ = p[0];
  }
  // A test that stops early, at a failed ASSERT, still has a running child here; it is killed and
  // reaped so that none is left behind.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads until the output holds text (or the child closes its end, or 30 s pass).
  bool Await(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    // The search covers all output since the start, so a line read by an earlier Await still
    // counts.
    while (out_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status once the child has ended; everything it wrote.
  int Finish() {
    // The pipe is drained before the wait, since a child blocked on a full pipe would not end.
    while (ReadSome(30'000)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process is reaped, so the destructor must not signal an id the system may have given to
    // another.
    pid_ = -1;
    // A child killed by a signal gives 128 plus the signal's number, so SIGKILL (9) reads as 137
    // and matches neither expected status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& Output() const { return out_; }

 private:
  bool ReadSome(int timeoutMs) {
    pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    // Zero bytes mean end of file: the child has closed its end.
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

// The closing order every run keeps: the component task joined before the store closes.
void ExpectOrderlyClose(const std::string& out) {
  auto joined = out.find("component task joined");
  auto closed = out.find("store closed");
  ASSERT_NE(joined, std::string::npos) << out;
  ASSERT_NE(closed, std::string::npos) << out;
  EXPECT_LT(out.find("component task ended; store still open"), joined);
  EXPECT_LT(joined, closed) << out;
  // The one thread is the main one; a higher count means a worker outlived the run.
  EXPECT_THAT(out, HasSubstr("threads left: 1\n"));
}

TEST(Start, SigtermStopsTheNodeGracefully) {
  Child c("sigterm");
  ASSERT_TRUE(c.Await("Started all dependencies")) << c.Output();
  ASSERT_TRUE(c.Await("name=admin")) << c.Output();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Finish(), 0) << c.Output();
  EXPECT_THAT(c.Output(), HasSubstr("WRN system signal received: starting graceful shutdown signal=TERM"));
  EXPECT_THAT(c.Output(), HasSubstr("store worker stopped"));
  EXPECT_THAT(c.Output(), HasSubstr("result: none"));
  ExpectOrderlyClose(c.Output());
}

TEST(Start, FailuresEndTheRunWithStatusOne) {
  struct Case {
    std::string scenario;
    std::string line;
    std::string result;
  };
  // The result column shows where the sequence adds context: a lifecycle error comes back bare, a
  // self-test or listener error is wrapped, and a panic carries just its value.
  for (const auto& tc : std::vector<Case>{
           {"not-ready", "Lifecycle worker failed to start, bypassing bootstrapping", "result: store is not ready"},
           {"zelkor-fails", "error testing zelkor", "result: test zelkor: contract run failed"},
           {"worker-fails", "Started all dependencies", "result: wait for the node's workers: rpc listener broke"},
           {"store-worker-fails", "Started all dependencies", "store worker broke"},
           {"panic", "Recovered from panic", "result: store worker panicked"},
       }) {
    Child c(tc.scenario);
    EXPECT_EQ(c.Finish(), 1) << tc.scenario << "\n" << c.Output();
    EXPECT_THAT(c.Output(), HasSubstr(tc.line)) << tc.scenario;
    EXPECT_THAT(c.Output(), HasSubstr(tc.result)) << tc.scenario;
    // The first two scenarios fail before the listeners are added; the others fail later, and
    // without a signal.
    if (tc.scenario != "not-ready" && tc.scenario != "zelkor-fails") {
      EXPECT_THAT(c.Output(), Not(HasSubstr("system signal received"))) << tc.scenario;
    } else {
      EXPECT_THAT(c.Output(), Not(HasSubstr("listener running"))) << tc.scenario;
    }
    ExpectOrderlyClose(c.Output());
  }
}

// A signal while the lifecycle components or the self-test are still starting stops the node
// as any signal does.
TEST(Start, SigtermWhileStartingStopsGracefully) {
  struct Case {
    std::string scenario;
    std::string starting;  // the line that shows the step under way
  };
  for (const auto& tc : std::vector<Case>{
           {"sigterm-while-starting", "store opening"},
           {"sigterm-in-self-test", "self-test running"},
       }) {
    SCOPED_TRACE(tc.scenario);
    Child c(tc.scenario);
    ASSERT_TRUE(c.Await(tc.starting)) << c.Output();
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Finish(), 0) << c.Output();
    EXPECT_THAT(c.Output(), HasSubstr("WRN system signal received: starting graceful shutdown signal=TERM"));
    // An ERR line would mean that the start-up error caused by the cancellation was reported as a
    // failure.
    EXPECT_THAT(c.Output(), Not(HasSubstr("ERR"))) << c.Output();
    EXPECT_THAT(c.Output(), Not(HasSubstr("listener running")));
    EXPECT_THAT(c.Output(), HasSubstr("result: none"));
    ExpectOrderlyClose(c.Output());
  }
}

// A worker that is slow to stop after a panic still stops before the store and the owners of
// tasks close.
TEST(Start, APanicJoinsTheWorkersBeforeClosing) {
  Child c("panic-slow-stop");
  ASSERT_TRUE(c.Await("slow stop")) << c.Output();
  ASSERT_TRUE(c.Await("Stopping workers after a panic")) << c.Output();
  // The slow listener is still held in sigwait here, so the closing steps cannot have begun.
  EXPECT_THAT(c.Output(), Not(HasSubstr("store closed")));
  c.Signal(SIGTERM);  // lets the slow worker go
  EXPECT_EQ(c.Finish(), 1) << c.Output();
  const std::string& out = c.Output();
  EXPECT_THAT(out, HasSubstr("Recovered from panic"));
  EXPECT_THAT(out, HasSubstr("result: store worker panicked"));
  auto done = out.find("slow stop done");
  ASSERT_NE(done, std::string::npos) << out;
  EXPECT_LT(done, out.find("component task ended; store still open")) << out;
  EXPECT_LT(done, out.find("store closed")) << out;
  ExpectOrderlyClose(out);
}

// The exit status shows which event was recorded first. In the first case the listener's failure
// is recorded before the group stops the others, so the later SIGTERM cannot turn status 1 into 0;
// in the second the signal comes first and the ops error is dropped.
TEST(Start, TheFirstOfFailureAndSignalDecides) {
  {  // a failure, then SIGTERM while another worker is slow to stop: still 1
    Child c("fail-then-slow-stop");
    ASSERT_TRUE(c.Await("slow stop")) << c.Output();
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Finish(), 1) << c.Output();
    EXPECT_THAT(c.Output(), HasSubstr("result: wait for the node's workers: rpc listener broke"));
    EXPECT_THAT(c.Output(), HasSubstr("slow stop done"));
  }
  {  // SIGTERM, then an error while stopping: 0
    Child c("error-while-stopping");
    ASSERT_TRUE(c.Await("Started all dependencies")) << c.Output();
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Finish(), 0) << c.Output();
    EXPECT_THAT(c.Output(), HasSubstr("result: none"));
  }
}

TEST(Start, SubscriptionAndWebSocketWorkersFollowTheSettings) {
  for (const std::string scenario : {"sigterm", "no-subscription", "ws"}) {
    Child c(scenario);
    ASSERT_TRUE(c.Await("Started all dependencies")) << c.Output();
    c.Signal(SIGINT);
    EXPECT_EQ(c.Finish(), 0) << c.Output();
    const bool subscribing = scenario != "no-subscription";
    for (const char* name : {"chain worker", "contract events", "event router"}) {
      // Both spellings are accepted because the names hold a space, which the console writer may
      // quote.
      EXPECT_EQ(c.Output().find(std::string("subscription worker running name=") + "\"" + name) != std::string::npos ||
                    c.Output().find(std::string("subscription worker running name=") + name) != std::string::npos,
                subscribing)
          << scenario << " " << name << "\n" << c.Output();
    }
    EXPECT_EQ(c.Output().find("name=ws") != std::string::npos, scenario == "ws") << scenario;
  }
}

}  // namespace
}  // namespace tw::command::node
