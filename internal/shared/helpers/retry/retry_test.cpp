/*
 * Tests the retry loop: how often it runs an operation, how long it waits between runs and which
 * error it hands back. The fixture builds a context whose clock records waits instead of sleeping;
 * a test passes it to Do with an operation that counts its runs in calls_, then compares that
 * count, the recorded waits and the returned error. One test uses a FakeClock instead, so that a
 * real deadline ends the wait, and the last one calls Retry directly with no context.
 */
#include "internal/shared/helpers/retry/retry.hpp"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tw::retry {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Each;

const rt::Sentinel ErrE{"e"};
const rt::Sentinel ErrP{"p"};
const rt::Sentinel ErrStop{"stop"};

// A clock on which every wait ends at once, having moved the clock by its length; it records
// the waits.
class InstantClock final : public rt::Clock {
 public:
  rt::SteadyTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  rt::WallTime WallNow() const override { return rt::WallTime{} + (Now() - rt::SteadyTime{}); }
  // The wait's length is at minus the current time, so it must be taken before now_ jumps to at.
  std::optional<rt::SteadyTime> Arm(rt::SteadyTime at, const std::shared_ptr<rt::Waker>& waker,
                                    rt::Registration&) const override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(at - now_);
      now_ = at;
    }
    // The inner block has released mu_ by now, so code run by the waker may call Now() without
    // locking the same mutex twice.
    waker->Notify();
    return std::nullopt;
  }
  std::vector<rt::Duration> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  // The state is mutable because Arm is a const override that still has to move the time and
  // record the wait.
  mutable std::mutex mu_;
  mutable rt::SteadyTime now_{};
  mutable std::vector<rt::Duration> waits_;
};

class RetryTest : public ::testing::Test {
 public:
  rt::Context Ctx(std::vector<Option> extra = {}) {
    extra.insert(extra.begin(), WithClock(clock_));
    return WithRetryOptions(rt::Context::Background(), std::move(extra));
  }
  // An operation that fails with ErrE `failures` times, then succeeds.
  Operation FailingTimes(int failures) {
    // The count goes up before it is compared: with failures = 2, calls 1 and 2 fail and call 3
    // succeeds, while 0 succeeds at once. Since calls_ belongs to the fixture, a test that runs a
    // second loop must reset it first.
    return [this, failures] { return ++calls_ <= failures ? rt::Error(ErrE) : rt::Error{}; };
  }

  std::shared_ptr<InstantClock> clock_ = std::make_shared<InstantClock>();
  int calls_ = 0;
};

TEST_F(RetryTest, SucceedsAfterTwentyNineFailuresWithOneSecondWaits) {
  // A false error means success. Thirty attempts are the default limit, so 29 failures are the
  // most that can still end well, with one wait between each two neighbouring attempts.
  EXPECT_FALSE(Do(Ctx(), FailingTimes(29)));
  EXPECT_EQ(calls_, 30);
  EXPECT_EQ(clock_->Waits().size(), 29u);
  EXPECT_THAT(clock_->Waits(), Each(rt::Duration{1s}));
}

TEST_F(RetryTest, ReturnsTheErrorItselfAfterThirtyAttempts) {
  rt::Error e = rt::Wrap("call", ErrE);
  rt::Error err = Do(Ctx(), [&] {
    ++calls_;
    return e;
  });
  EXPECT_EQ(calls_, 30);
  // Comparing nodes, not messages, proves that the caller gets the very same error object with
  // nothing wrapped around it.
  EXPECT_EQ(err.Node(), e.Node());
}

TEST_F(RetryTest, AttemptCountsFromOptions) {
  // A negative wantCalls is a flag, not a count: the operation then returns an unrecoverable error
  // and exactly one call is expected.
  struct Case {
    std::string name;
    std::function<rt::Context(RetryTest&)> ctx;
    int wantCalls;
  };
  const std::vector<Case> cases = {
      {"five attempts", [](RetryTest& t) { return t.Ctx({Attempts(5)}); }, 5},
      {"the option already in the context prevails",
       [](RetryTest& t) { return WithRetryOptions(t.Ctx({Attempts(3)}), {Attempts(7)}); }, 3},
      {"unrecoverable stops at once", [](RetryTest& t) { return t.Ctx(); }, -1},
      {"predicate refuses", [](RetryTest& t) { return t.Ctx({RetryIf([](const rt::Error&) { return false; })}); }, 1},
  };
  for (const auto& c : cases) {
    calls_ = 0;
    const bool unrecoverable = c.wantCalls < 0;
    rt::Error err = Do(c.ctx(*this), [&] {
      ++calls_;
      return unrecoverable ? Unrecoverable(ErrE) : rt::Error(ErrE);
    });
    EXPECT_EQ(calls_, unrecoverable ? 1 : c.wantCalls) << c.name;
    EXPECT_TRUE(rt::Is(err, ErrE)) << c.name;
    EXPECT_TRUE(IsRecoverable(err)) << c.name << ": the mark is taken off the returned error";
  }
}

TEST_F(RetryTest, UnlimitedAttemptsRunUntilSuccess) {
  // Zero attempts means no limit: calls 1 to 100 fail and call 101 succeeds, far beyond the
  // default of 30.
  EXPECT_FALSE(Do(Ctx({Attempts(0)}), FailingTimes(100)));
  EXPECT_EQ(calls_, 101);
}

TEST_F(RetryTest, BackOffDoublesUpToTheMaximum) {
  // Six attempts leave five waits: 1, 2, 4 and 8 seconds, then 16 cut down to the maximum of 10.
  EXPECT_TRUE(Do(Ctx({Attempts(6), DelayType(BackOffDelay), MaxDelay(10s)}), FailingTimes(100)));
  EXPECT_THAT(clock_->Waits(), ElementsAre(1s, 2s, 4s, 8s, 10s));
}

TEST_F(RetryTest, OnRetryRunsBeforeEachRetry) {
  std::vector<unsigned> seen;
  // The number passed in starts at zero. Four attempts give three retries, hence 0, 1, 2; the last
  // failure has no retry after it and so no callback.
  Do(Ctx({Attempts(4), OnRetry([&](unsigned n, const rt::Error& err) {
            EXPECT_TRUE(rt::Is(err, ErrE));
            seen.push_back(n);
          })}),
     FailingTimes(100));
  EXPECT_THAT(seen, ElementsAre(0u, 1u, 2u));
}

TEST_F(RetryTest, DeadlineDuringTheWaitWrapsTheRememberedError) {
  // The fake clock never moves, so only the context's deadline can end the wait.
  // The deadline must fall after the first attempt: a machine too loaded to make that attempt
  // in time gets the scene again with a longer deadline.
  auto fake = std::make_shared<rt::FakeClock>();
  rt::Error err;
  // The limit doubles from 250ms; a round that made no attempt is repeated until one has run with
  // a limit above 16s, which is 32s.
  for (std::chrono::milliseconds limit = 250ms;; limit *= 2) {
    // FailingTimes compares against calls_, so each round must start from zero.
    calls_ = 0;
    auto [ctx, cancel] = rt::WithTimeout(WithRetryOptions(rt::Context::Background(), {WithClock(fake)}), limit);
    err = Do(ctx, FailingTimes(100));
    cancel();
    if (calls_ > 0 || limit > 16s) break;
  }
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(err.Message(), "after 1 failed attempts, context deadline exceeded: e");
  EXPECT_TRUE(rt::Is(err, ErrE));
}

TEST_F(RetryTest, ContextErrorsOfTheOperationAreNotRemembered) {
  auto [ctx, cancel] = rt::WithCancel(Ctx());
  // The first run leaves e as the remembered error. The second cancels the context and returns a
  // wrapped cancellation, which raises the count to 2 but does not replace e.
  rt::Error err = Do(ctx, [&, cancel = cancel] {
    if (++calls_ == 1) return rt::Error(ErrE);
    cancel();
    return rt::Wrap("call", rt::ErrCanceled);
  });
  EXPECT_EQ(calls_, 2);
  // The first attempt's own error is what the caller sees, with the count of both.
  EXPECT_EQ(err.Message(), "after 2 failed attempts, context canceled: e");
}

TEST_F(RetryTest, ShutdownCauseIsReturnedAsItIs) {
  auto [ctx, cancel] = rt::WithCancelCause(Ctx());
  rt::Error err = Do(ctx, [&, cancel = cancel] {
    ++calls_;
    // Cancelling with a cause makes that cause the result, although the operation itself returned
    // ErrE.
    cancel(ErrStop);
    return rt::Error(ErrE);
  });
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(rt::Is(err, ErrStop));
}

TEST_F(RetryTest, PrerequisiteFailureEndsTheLoopAtOnce) {
  // The first check passes and the second fails, which shows that the whole list is consulted. The
  // operation never runs, and the error carries the prerequisite prefix.
  rt::Context ctx = WithPreRequisites(Ctx(), {[] { return rt::Error{}; }, [] { return rt::Error(ErrP); }});
  rt::Error err = Do(ctx, FailingTimes(0));
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(err.Message(), "prerequisite check failed: p");
}

TEST_F(RetryTest, PostConditionFailuresAreRetried) {
  int checks = 0;
  // The operation succeeds on every run, but checks 1 and 2 fail and only check 3 passes, so a
  // failed check costs a full new attempt.
  rt::Context ctx = WithPostConditions(Ctx(), {[&] { return ++checks < 3 ? rt::Error(ErrP) : rt::Error{}; }});
  EXPECT_FALSE(Do(ctx, FailingTimes(0)));
  EXPECT_EQ(calls_, 3);

  calls_ = 0;
  // With the attempts used up, the check's own error comes back with its prefix, even though the
  // operation succeeded both times.
  rt::Context always = WithPostConditions(Ctx({Attempts(2)}), {[] { return rt::Error(ErrP); }});
  rt::Error err = Do(always, FailingTimes(0));
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(err.Message(), "post-condition check failed: p");
}

TEST(RetryLoopTest, AllErrorsWhenNotOnlyTheLast) {
  int calls = 0;
  // Without a context, the errors of all attempts are joined by newlines in the order they
  // happened. Zero delay and jitter keep the test from really waiting, as no clock is passed.
  rt::Error err = Retry(
      [&] {
        ++calls;
        return rt::Errorf("fail {}", calls);
      },
      {Attempts(3), Delay(0s), MaxJitter(0s)});
  EXPECT_EQ(err.Message(), "fail 1\nfail 2\nfail 3");
}

}  // namespace
}  // namespace tw::retry
