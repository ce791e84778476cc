#include "internal/node/infrastructure/metrics/collectors/process_tracker.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test/support/support.hpp"

namespace tw::collectors {
namespace {

// A child that lives until the test closes its pipe; reaped by the destructor.
struct Child {
  pid_t pid = -1;
  int fd = -1;
  Child() {
    int p[2];
    if (::pipe(p) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(p[1]);
      char c;
      while (::read(p[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(p[0]);
    fd = p[1];
  }
  // Lets the child end; it stays a zombie until Reap.
  void End() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  void Reap() {
    End();
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Child() { Reap(); }
};

struct FixedPid final : ChildProcess {
  explicit FixedPid(pid_t p) : pid(p) {}
  pid_t Pid() const override { return pid; }
  pid_t pid;
};

struct FakeProvider final : ZelkorProcessProvider {
  std::map<std::string, std::shared_ptr<const ChildProcess>> procs;
  std::map<std::string, std::shared_ptr<const ChildProcess>> GetProcesses() const override { return procs; }
};

TEST(ProcessTracker, RegistersOncePerPidAndRefusesAMissingOne) {
  testsupport::CaptureLogger log;
  auto tracker = NewProcessTracker(log.Logger());
  auto first = tracker->RegisterProcess("manager", ::getpid());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(tracker->RegisterProcess("manager", ::getpid()).value_or(""), *first);
  auto other = tracker->RegisterProcess("module", ::getpid());
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);

  Child gone;
  pid_t pid = gone.pid;
  gone.Reap();
  auto missing = tracker->RegisterProcess("manager", pid);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(rt::Is(missing.error(), procstat::ErrNoProcess));

  auto current = tracker->GetCurrentMetrics("manager");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->ActiveProcesses, 1);
  EXPECT_GT(current->TotalMemoryBytes, 0u);
  EXPECT_EQ(tracker->GetCurrentMetrics("nobody")->ActiveProcesses, 0);

  tracker->UnregisterProcess("manager", "not-an-id");
  tracker->UnregisterProcess("manager", *first);
  EXPECT_TRUE(tracker->GetActiveProcesses("manager").empty());
  EXPECT_EQ(tracker->GetAggregatedMetrics("manager").TotalProcesses, 1);
}

TEST(ProcessTracker, SweepsAnExitedChildIntoTheTotals) {
  testsupport::CaptureLogger log;
  auto tracker = NewProcessTracker(log.Logger());
  Child child;
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(tracker->RegisterProcess("manager", child.pid));
  ASSERT_TRUE(tracker->RegisterProcess("manager", ::getpid()));

  tracker->CleanupStaleProcesses();
  EXPECT_EQ(tracker->GetActiveProcesses("manager").size(), 2u);

  child.End();  // exited, not yet reaped
  tracker->CleanupStaleProcesses();
  auto left = tracker->GetActiveProcesses("manager");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].PID, ::getpid());
  auto agg = tracker->GetAggregatedMetrics("manager");
  EXPECT_EQ(agg.TotalProcesses, 1);
  EXPECT_NE(agg.LastCompletedAt, std::chrono::system_clock::time_point{});
}

TEST(ProcessTracker, FollowsTheZelkorProvider) {
  testsupport::CaptureLogger log;
  auto tracker = NewProcessTracker(log.Logger());
  tracker->UpdateZelkorProcesses();  // no provider: nothing
  Child gone;
  pid_t missing = gone.pid;
  gone.Reap();

  auto provider = std::make_shared<FakeProvider>();
  provider->procs = {{"manager", std::make_shared<FixedPid>(::getpid())},
                     {"absent", nullptr},
                     {"zero", std::make_shared<FixedPid>(0)},
                     {"missing", std::make_shared<FixedPid>(missing)}};
  tracker->SetZelkorProvider(provider);
  tracker->UpdateZelkorProcesses();
  EXPECT_EQ(tracker->GetActiveProcesses("manager").size(), 1u);
  EXPECT_TRUE(tracker->GetActiveProcesses("zero").empty());
  auto warn = log.Find("failed to register zelkor process");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Get("name"), "missing");
  EXPECT_EQ(warn[0].Get("pid"), std::to_string(missing));
}

}  // namespace
}  // namespace tw::collectors
