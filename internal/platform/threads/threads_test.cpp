/*
 * Drives groups, pools and waiters with real threads and checks which error, panic or log line
 * comes out. Workers are held at known points by contexts, channels and atomic counters, so that
 * the order under test is forced rather than hoped for. Where a test reads the group's log, it
 * captures standard error before the line can be written and takes the text after Wait has
 * returned or thrown. Locals captured by reference must outlive the workers, which is why the
 * tests wait for the group before they return.
 */
#include "internal/platform/threads/threads.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/rt/panic.hpp"
#include "internal/platform/logging/memory_writer.hpp"
#include "internal/platform/logging/node_logger.hpp"

namespace tw::threads {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Two distinct sentinels, so that rt::Is can tell which worker's error became the result.
const rt::Sentinel ErrA{"a"};
const rt::Sentinel ErrB{"b"};

// The marker is passed wrapped, since RunWorker looks for it with rt::Is. It still cancels the
// context, which is what releases the second worker, but it is not stored in firstErr, so Wait
// returns an empty error.
TEST(GroupTest, GracefulMarkerCancelsGroupAndCountsAsSuccess) {
  testing::internal::CaptureStderr();  // before the workers start: the first writes its line at once
  auto g = NewGroup(rt::Context::Background());
  g.Go([](const rt::Context&) { return rt::Wrap("stopping", ErrStartGracefulShutdown); });
  g.Go([](const rt::Context& ctx) {
    ctx.WaitDone();
    return rt::Error{};
  });
  EXPECT_FALSE(g.Wait());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(g.Context().Done());
  // The marker asks for the stop: no warning.
  EXPECT_THAT(err, Not(HasSubstr("level=WARN")));
}

// A stop that was asked for, by the parent's cancellation or a worker's graceful marker, ends the
// group quietly; a member's failure cancels it with one warning (its error is a value: no stack,
// which only a panic's line carries), however many workers return the cancellation after it.
TEST(GroupTest, OnlyAMembersFailureWarns) {
  enum class Stop { kShutdown, kParentCancel, kParentDeadline, kGracefulMarker, kMemberFails };
  struct Case {
    std::string name;
    Stop stop;
    int warnings;
  };
  const std::vector<Case> cases = {
      {"shutdown signal", Stop::kShutdown, 0},
      {"the parent cancelled", Stop::kParentCancel, 0},
      {"the parent's deadline", Stop::kParentDeadline, 0},
      {"a worker's graceful marker", Stop::kGracefulMarker, 0},
      {"a member fails", Stop::kMemberFails, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancel] = rt::WithCancelCause(rt::Context::Background());
    rt::CancelFunc release = [] {};
    // The deadline is laid over the cancellable parent, so the group inherits whichever ends
    // first.
    if (c.stop == Stop::kParentDeadline) std::tie(parent, release) = rt::WithTimeout(parent, 1ms);
    testing::internal::CaptureStderr();
    auto g = NewGroupNamed(parent, "watchers");
    std::atomic<int> waiting{0};
    // These three report the cancellation itself. AskedStop sees a context that has already ended
    // and turns their lines into DEBUG, which the logger drops.
    for (int i = 0; i < 3; ++i) {
      g.Go([&](const rt::Context& ctx) {
        ++waiting;
        ctx.WaitDone();
        return ctx.Err();
      });
    }
    // Acts once all three others are waiting, so a failure here is certain to cause their
    // cancellation errors. In the parent cases it takes the default branch and becomes a fourth
    // waiter.
    g.Go([&](const rt::Context& ctx) -> rt::Error {
      while (waiting.load() < 3) std::this_thread::yield();
      switch (c.stop) {
        case Stop::kGracefulMarker: return rt::Wrap("stopping", ErrStartGracefulShutdown);
        case Stop::kMemberFails: return rt::Error(ErrA);
        default: ctx.WaitDone(); return ctx.Err();
      }
    });
    if (c.stop == Stop::kShutdown) cancel(rt::Wrap("signal", ErrSignalShutdown));
    if (c.stop == Stop::kParentCancel) cancel(rt::New("stopped"));
    rt::Error err = g.Wait();
    release();
    cancel(rt::New("done"));
    std::string log = testing::internal::GetCapturedStderr();
    // The result is compared with ErrA alone: in the other cases Wait may still return the
    // cancellation that the waiting workers reported, as only the graceful marker is kept out of
    // firstErr.
    EXPECT_EQ(rt::Is(err, ErrA), c.stop == Stop::kMemberFails) << err.Message();
    size_t warnings = 0;
    // Searching again from at + 1 steps past the last match, so each occurrence is counted once.
    for (size_t at = log.find("level=WARN"); at != std::string::npos; at = log.find("level=WARN", at + 1)) ++warnings;
    EXPECT_EQ(warnings, static_cast<size_t>(c.warnings)) << log;
    EXPECT_EQ(log.find("caller_stack"), std::string::npos) << log;
    if (c.warnings) {
      EXPECT_THAT(log, HasSubstr("group=watchers trigger=worker_error"));
    }
  }
}

TEST(GroupTest, FirstErrorWinsAndEveryFailureCancels) {
  testing::internal::CaptureStderr();  // before the workers start: the first writes its line at once
  auto g = NewGroupNamed(rt::Context::Background(), "consensus-watchers");
  std::atomic<bool> aDone{false};
  g.Go([&](const rt::Context&) {
    aDone = true;
    return rt::Error(ErrA);
  });
  // Waits for the cancellation, which RunWorker issues after recording ErrA; ErrB therefore cannot
  // be first.
  g.Go([&](const rt::Context& ctx) {
    ctx.WaitDone();
    return rt::Error(ErrB);
  });
  rt::Error err = g.Wait();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(rt::Is(err, ErrA));
  EXPECT_THAT(log, HasSubstr("group=consensus-watchers"));
  EXPECT_THAT(log, HasSubstr("worker_error=a"));
  // ErrB is neither a cancellation nor the group's cause, so it counts as a failure of its own and
  // gets a WARN line even though the context has already ended.
  EXPECT_THAT(log, HasSubstr("worker_error=b"));
  // The group's context carries the first failure as its cause.
  EXPECT_TRUE(rt::Is(g.Context().Cause(), ErrA));
}

// The failing worker's error is the group's, however fast the others return once the failure
// cancelled them: many waiting workers race it to the result on every round.
TEST(GroupTest, TheCancellingErrorWinsOverTheCancellationItCauses) {
  // Each round logs a warning; the capture keeps the fifty of them out of the test output.
  testing::internal::CaptureStderr();
  for (int round = 0; round < 50; ++round) {
    auto g = NewGroupNamed(rt::Context::Background(), "race");
    std::atomic<int> waiting{0};
    for (int i = 0; i < 8; ++i) {
      g.Go([&](const rt::Context& ctx) {
        ++waiting;
        ctx.WaitDone();
        return ctx.Err();
      });
    }
    // Fails only when all eight are about to wait or waiting. If RunWorker cancelled before
    // storing firstErr, one of them could slip its ctx.Err() in between.
    g.Go([&](const rt::Context&) {
      while (waiting.load() < 8) std::this_thread::yield();
      return rt::Error(ErrA);
    });
    rt::Error err = g.Wait();
    ASSERT_TRUE(rt::Is(err, ErrA)) << "round " << round << ": " << err.Message();
  }
  (void)testing::internal::GetCapturedStderr();
}

TEST(GroupTest, CauseOfParentReachesWorkers) {
  auto [ctx, cancel] = rt::WithCancelCause(rt::Context::Background());
  auto g = NewGroup(ctx);
  std::atomic<bool> sawShutdown{false};
  g.Go([&](const rt::Context& c) {
    c.WaitDone();
    sawShutdown = IsShutdown(c);
    return rt::Error{};
  });
  // The wrapped signal is the parent's cause; IsShutdown in the worker must find it through both
  // the child context and the wrapping.
  cancel(rt::Wrap("signal", ErrSignalShutdown));
  EXPECT_FALSE(g.Wait());
  EXPECT_TRUE(sawShutdown.load());
}

// Waits until somebody waits on g (a panic is then forwarded rather than ending the process).
void AwaitWaiter(const Group& g) {
  // The bound turns a Wait that never starts into a test failure instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!g.HasWaiter() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // ASSERT returns from this helper only; the calling worker goes on to its throw.
  ASSERT_TRUE(g.HasWaiter());
}

TEST(GroupTest, PanicIsForwardedToWaiter) {
  auto g = NewGroup(rt::Context::Background());
  EXPECT_FALSE(g.HasWaiter());
  // The worker panics only once Wait has begun: a panic before it would end the process.
  g.Go([g](const rt::Context&) -> rt::Error {
    AwaitWaiter(g);
    throw std::runtime_error("kaboom");
  });
  // Starting the capture after Go loses nothing, because the worker throws only after Wait below
  // has set hasWaiter.
  testing::internal::CaptureStderr();
  try {
    g.Wait();
    ADD_FAILURE() << "Wait returned normally";
  } catch (const rt::PanicError& p) {
    EXPECT_THAT(p.what(), StartsWith("kaboom\n"));
    // A longer text than the value and its newline shows that a stack follows.
    EXPECT_GT(std::string(p.what()).size(), std::string("kaboom\n").size());
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("trigger=worker_panic"));
  EXPECT_THAT(log, HasSubstr("panic_value=kaboom"));
}

// After a raised panic the other workers may still run; a second Wait joins them.
TEST(GroupTest, WaitAfterARaisedPanicJoinsTheOtherWorkers) {
  auto g = NewGroup(rt::Context::Background());
  // One buffered slot lets TrySend succeed whether or not the worker is already receiving.
  rt::Chan<int> release(1);
  std::atomic<bool> stopped{false};
  g.Go([&](const rt::Context&) -> rt::Error {
    // Outlives the panic: it stops only when the test lets it.
    (void)release.Recv(rt::Context::Background());
    stopped = true;
    return {};
  });
  g.Go([g](const rt::Context&) -> rt::Error {
    AwaitWaiter(g);
    throw std::runtime_error("kaboom");
  });
  testing::internal::CaptureStderr();
  EXPECT_THROW(g.Wait(), rt::PanicError);
  (void)testing::internal::GetCapturedStderr();
  // Still held: it receives on the background context, which the group's cancellation does not
  // reach.
  EXPECT_FALSE(stopped.load());
  release.TrySend(1);
  // The first Wait took the panic out of the state, so this one waits for running to reach zero. A
  // panic is not stored in firstErr, hence the empty error.
  EXPECT_FALSE(g.Wait());
  EXPECT_TRUE(stopped.load());
}

TEST(GroupDeathTest, PanicWithoutWaiterEndsProcessWithStatusOne) {
  // The block runs in a child process. No Wait is called, so hasWaiter stays false and RunWorker
  // ends the child; the sleep keeps the block from finishing first.
  EXPECT_EXIT(
      {
        auto g = NewGroup(rt::Context::Background());
        g.Go([](const rt::Context&) -> rt::Error { throw std::logic_error("nobody waits"); });
        std::this_thread::sleep_for(10s);
      },
      testing::ExitedWithCode(1), "panic: nobody waits");
}

TEST(GroupTest, LimitBlocksGoUntilAWorkerReturns) {
  auto g = NewGroup(rt::Context::Background());
  // Must come before the first Go: Limit panics while workers are running.
  g.Limit(2);
  rt::Chan<int> release(4);
  std::atomic<int> started{0};
  auto worker = [&](const rt::Context& ctx) -> rt::Error {
    started++;
    return release.Recv(ctx).Err();
  };
  g.Go(worker);
  g.Go(worker);
  std::atomic<bool> thirdStarted{false};
  std::thread t([&] {
    g.Go(worker);
    thirdStarted = true;
  });
  // A slow machine cannot make this check fail, since the third Go stays blocked until a token is
  // sent.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(thirdStarted.load());
  // One token ends one worker: running drops from 2 to 1, below the limit, and the blocked Go
  // continues.
  release.TrySend(1);
  t.join();
  EXPECT_TRUE(thirdStarted.load());
  release.TrySend(2);
  release.TrySend(3);
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(started.load(), 3);
}

// Makes the system refuse every new thread of the process while it lives: the default stack
// asked for is larger than any address space.
class NoNewThreads {
 public:
  NoNewThreads() {
    // Saved first, because the default attributes belong to the whole process and the destructor
    // has to put them back.
    EXPECT_EQ(pthread_getattr_default_np(&saved_), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // 2^62 bytes cannot be mapped as a stack, so creating a thread fails and std::thread throws
    // std::system_error, which Go catches.
    EXPECT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 62), 0);
    EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

TEST(GroupTest, AWorkerWithoutAThreadFailsTheGroup) {
  auto g = NewGroup(rt::Context::Background());
  std::atomic<bool> sawCancel{false};
  // Started while threads can still be had; its return proves that the refused start cancelled the
  // group.
  g.Go([&](const rt::Context& ctx) {
    ctx.WaitDone();
    sawCancel = true;
    return rt::Error{};
  });
  std::atomic<bool> ran{false};
  testing::internal::CaptureStderr();
  {
    NoNewThreads refuse;
    g.Go([&](const rt::Context&) {
      ran = true;
      return rt::Error{};
    });
  }
  rt::Error err = g.Wait();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("start worker: "));
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(sawCancel.load());
  EXPECT_TRUE(g.Context().Done());
  EXPECT_THAT(log, HasSubstr("trigger=worker_error"));
}

TEST(GroupTest, SubGroupFailureCancelsOuterGroup) {
  auto g = NewGroup(rt::Context::Background());
  // ErrA travels through the nested Wait, becomes the error of the outer worker that ran it, and
  // so cancels the outer context the last worker waits on.
  g.SubGroup({[](const rt::Context&) { return rt::Error(ErrA); },
              [](const rt::Context& ctx) {
                ctx.WaitDone();
                return rt::Error{};
              }});
  g.Go([](const rt::Context& ctx) {
    ctx.WaitDone();
    return rt::Error{};
  });
  testing::internal::CaptureStderr();
  EXPECT_TRUE(rt::Is(g.Wait(), ErrA));
  testing::internal::GetCapturedStderr();
}

TEST(GroupTest, SubGroupGracefulMarkerEndsOnlyNested) {
  auto g = NewGroup(rt::Context::Background());
  // The nested Wait turns the marker into an empty error, so the outer group sees a worker that
  // succeeded.
  g.SubGroup({[](const rt::Context&) { return rt::Error(ErrStartGracefulShutdown); }});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(g.Wait());
  testing::internal::GetCapturedStderr();
}

TEST(GroupTest, ManyShortTasksAreReaped) {
  auto g = NewGroup(rt::Context::Background());
  std::atomic<int> n{0};
  // Go joins finished threads before it starts another, so the task list need not grow to 500
  // entries.
  for (int i = 0; i < 500; ++i) g.Go([&](const rt::Context&) {
      n++;
      return rt::Error{};
    });
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(n.load(), 500);
}

TEST(PoolTest, QueueHoldsTwiceTheWorkers) {
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  Pool pool = NewPool(ctx, 4);
  rt::Chan<int> release(16);
  std::atomic<int> busy{0};
  // These occupy all four workers. Waiting for busy to reach 4 makes sure they have left the
  // queue, so that its 2 * 4 = 8 places are free for the next loop.
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(pool.Submit(rt::Context::Background(), [&] {
      busy++;
      release.Recv(rt::Context::Background());
    }));
  }
  while (busy.load() < 4) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 8; ++i) {
    auto [quick, qc] = rt::WithTimeout(rt::Context::Background(), 1s);
    ASSERT_FALSE(pool.Submit(quick, [] {})) << "task " << i;
  }
  // The queue now holds eight tasks and nobody takes one, so a ninth can end only by its deadline.
  auto [shortCtx, sc] = rt::WithTimeout(rt::Context::Background(), 20ms);
  EXPECT_TRUE(rt::Is(pool.Submit(shortCtx, [] {}), rt::ErrDeadlineExceeded));
  for (int i = 0; i < 4; ++i) release.TrySend(i);
  // Workers loop until Recv fails, so Wait would not return without this cancellation; they then
  // return an empty error.
  cancel();
  EXPECT_FALSE(pool.Wait());
}

TEST(WaiterTest, CountsAndKeepsFirstError) {
  auto w = NewWaiter(logging::NewNoLogger());
  // The owner's share and two Enters make 3, matched by the three Leaves below.
  w->Enter();
  w->Enter();
  std::thread a([&] { w->Leave(ErrA); });
  // Joining here puts ErrA before ErrB.
  a.join();
  w->Leave(ErrB);
  w->Leave({});
  EXPECT_TRUE(rt::Is(w->Wait(), ErrA));
}

TEST(WaiterTest, LaterErrorsAreLogged) {
  auto logger = logging::NewNodeLogger(logging::LogLevel::kFatal, {});
  auto out = std::make_shared<logging::MemoryWriter>();
  logger->SetFileOutput(out, logging::LogLevel::kError);
  auto w = NewWaiter(logger);
  w->Enter();
  w->Leave(ErrA);
  // Second error and last share: it is logged, not stored, and brings the counter from 1 to 0.
  w->Leave(ErrB);
  EXPECT_TRUE(rt::Is(w->Wait(), ErrA));
  auto lines = out->Matching("Waiter encountered more then one error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("error":"b")"));
}

TEST(WaiterTest, WaitWithContextEndsWithTheContext) {
  auto w = NewWaiter(nullptr);
  auto [ctx, cancel] = rt::WithCancelCause(rt::Context::Background());
  // The init capture gives the lambda its own copy, as C++17 does not let a structured binding be
  // captured by name. The cancellation may come before or during Wait, whose predicate checks
  // ctx.Done() either way.
  std::thread stopper([&, cancel = cancel] { cancel(ErrSignalShutdown); });
  EXPECT_TRUE(rt::Is(w->Wait(ctx), ErrSignalShutdown));
  stopper.join();

  // Once the counter is zero, the waiter's own result wins.
  auto done = NewWaiter(nullptr);
  done->Leave(ErrA);
  // The context has already ended, but Wait looks at finished first.
  EXPECT_TRUE(rt::Is(done->Wait(ctx), ErrA));
}

TEST(WaiterTest, MisuseAfterZeroPanics) {
  auto w = NewWaiter(nullptr);
  w->Leave({});
  EXPECT_FALSE(w->Wait());
  // Enter and Leave both find a previous count of 0, undo their step and panic, so the counter is
  // still zero for the next call.
  EXPECT_THROW(w->Enter(), rt::PanicError);
  EXPECT_THROW(w->Leave({}), rt::PanicError);
  w->AddError({});  // nothing to add: no check
}

}  // namespace
}  // namespace tw::threads
