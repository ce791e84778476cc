/*
 * Drives the breaker through its states on a fake clock, reporting outcomes with Observe and
 * asking with PreCheck whether a request would be blocked. The cases pin down the exact limits:
 * the failure that opens it, the instant a window ends and the growth of later windows. Blocked is
 * more than a query, since asking after the window has ended moves the breaker to half-open.
 */
#include "internal/node/infrastructure/zksync/circuit_breaker.hpp"

#include <gtest/gtest.h>

namespace tw::zksync {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRead = "eth_call";
constexpr std::string_view kWrite = "eth_sendRawTransaction";

class BreakerTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<CircuitBreaker> cb = newCircuitBreakerWithClock(clock);

  // Returns only the transition of the last failure, so an earlier one in the same run would go
  // unseen.
  std::optional<CircuitTransition> Fail(std::string_view m, int times = 1) {
    std::optional<CircuitTransition> last;
    for (int i = 0; i < times; ++i) last = cb->Observe(m, OutcomeProviderFail);
    return last;
  }
  bool Blocked(std::string_view m) { return cb->PreCheck(m).blocked; }
  // Opens in full mode and lets the window run out, then lets one probe through.
  void OpenThenProbe() {
    // Eight read failures reach the endpoint limit without touching the write count.
    Fail(kRead, 8);
    clock->Advance(cbOpenInitial + 1ms);
    ASSERT_FALSE(Blocked(kRead));
    ASSERT_EQ(cb->StateGauge(), 1);
  }
};

TEST_F(BreakerTest, SevenReadFailuresThenSuccessKeepClosedEighthInARowOpensFull) {
  // The success sets the count back to 0, so the second run of seven also stays below 8, and one
  // more failure opens the breaker.
  EXPECT_FALSE(Fail(kRead, 7));
  cb->Observe(kRead, OutcomeSuccess);
  EXPECT_FALSE(Fail(kRead, 7));
  EXPECT_EQ(cb->StateGauge(), 0);
  EXPECT_EQ(Fail(kRead), (CircuitTransition{"closed", "open", "endpoint_trigger"}));
  EXPECT_TRUE(Blocked(kRead));
  EXPECT_TRUE(Blocked("batch"));
}

TEST_F(BreakerTest, OtherOutcomesDoNotBreakTheRun) {
  for (int i = 0; i < 7; ++i) {
    Fail(kRead);
    // An outcome of this kind neither counts as a failure nor clears the seven already collected.
    EXPECT_FALSE(cb->Observe(kRead, OutcomeOther));
  }
  EXPECT_EQ(Fail(kRead)->reason, "endpoint_trigger");
}

TEST_F(BreakerTest, OnlyASuccessfulWriteClearsTheWriteCount) {
  Fail(kWrite, 4);
  // Twenty successful reads clear the endpoint count but leave the write count at 4, so the next
  // failed write is the fifth.
  for (int i = 0; i < 20; ++i) cb->Observe(kRead, OutcomeSuccess);
  EXPECT_EQ(Fail(kWrite), (CircuitTransition{"closed", "open", "write_trigger"}));
}

TEST_F(BreakerTest, WriteTriggerWinsWhenBothThresholdsAreReachedTogether) {
  Fail(kRead, 3);
  // The counts now stand at 4 writes and 7 in total, so one more failed write brings them to 5 and
  // 8 together.
  Fail(kWrite, 4);
  EXPECT_EQ(Fail(kWrite)->reason, "write_trigger");  // endpoint count is 8 as well
}

TEST_F(BreakerTest, WriteOnlyWindowBlocksWritesAndUpgradesWithoutMovingTheWindow) {
  Fail(kWrite, 5);
  EXPECT_TRUE(Blocked(kWrite));
  EXPECT_FALSE(Blocked(kRead));
  EXPECT_FALSE(Blocked("batch"));
  clock->Advance(4s);
  // Endpoint count is 5 already; three more read failures make 8.
  EXPECT_FALSE(Fail(kRead, 2));
  EXPECT_EQ(Fail(kRead), (CircuitTransition{"open", "open", "upgrade_to_full"}));
  EXPECT_TRUE(Blocked(kRead));
  // The 4 seconds before the upgrade and these 6 make up the initial 10, which shows that the
  // upgrade did not start a new window.
  clock->Advance(6s);  // exactly at openUntil: still open
  EXPECT_TRUE(Blocked(kRead));
  clock->Advance(1ns);
  auto check = cb->PreCheck(kWrite);
  EXPECT_FALSE(check.blocked);
  EXPECT_EQ(check.transition, (CircuitTransition{"open", "half-open", "t_open_expired"}));
}

TEST_F(BreakerTest, ExpiryIsStrictlyAfterTheWindow) {
  Fail(kRead, 8);
  clock->Advance(cbOpenInitial);
  EXPECT_TRUE(Blocked(kRead));
  EXPECT_EQ(cb->StateGauge(), 2);
  clock->Advance(1ns);
  EXPECT_FALSE(Blocked(kWrite));
  EXPECT_EQ(cb->StateGauge(), 1);
}

TEST_F(BreakerTest, HalfOpenOtherOutcomeLeavesItHalfOpenAndEveryRequestPasses) {
  OpenThenProbe();
  EXPECT_FALSE(cb->Observe(kRead, OutcomeOther));
  // Half-open does not ration probes: reads and writes alike pass until a success or a provider
  // failure is reported.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Blocked(i % 2 ? kRead : kWrite));
  EXPECT_EQ(cb->StateGauge(), 1);
  EXPECT_EQ(cb->Observe(kRead, OutcomeSuccess), (CircuitTransition{"half-open", "closed", "probe_success"}));
  EXPECT_EQ(cb->StateGauge(), 0);
}

TEST_F(BreakerTest, ProbeFailuresDoubleTheWindowUpToTheCap) {
  OpenThenProbe();
  std::vector<rt::Duration> windows;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fail(kRead), (CircuitTransition{"half-open", "open", "probe_failure"}));
    rt::Duration open{};
    // The last check of this loop finds the window over and turns the breaker half-open, so the
    // next failure counts as a failed probe.
    while (Blocked(kRead)) {
      clock->Advance(1s);
      open += 1s;
    }
    windows.push_back(open);
  }
  // In steps of one second, a 20 second window still blocks at 20 and lets the request pass at 21.
  // The next would be 40 but is capped at 30, which gives 31 twice.
  EXPECT_EQ(windows, (std::vector<rt::Duration>{21s, 31s, 31s}));  // first probe after 20, 30, 30 s
  // After a success the next opening starts at 10 s again.
  cb->Observe(kRead, OutcomeSuccess);
  Fail(kRead, 8);
  clock->Advance(cbOpenInitial + 1ns);
  EXPECT_FALSE(Blocked(kRead));
}

TEST_F(BreakerTest, WriteCountSurvivesAReadProbeSoTheNextFailedWriteReopens) {
  Fail(kWrite, 5);
  clock->Advance(cbOpenInitial + 1ms);
  ASSERT_FALSE(Blocked(kRead));
  EXPECT_EQ(cb->Observe(kRead, OutcomeSuccess)->reason, "probe_success");
  // The five write failures outlive the successful read, so this one makes six and reopens at once
  // instead of after five new ones.
  EXPECT_EQ(Fail(kWrite), (CircuitTransition{"closed", "open", "write_trigger"}));
}

TEST_F(BreakerTest, SuccessWhileOpenClearsCountsButDoesNotClose) {
  Fail(kRead, 8);
  EXPECT_FALSE(cb->Observe(kRead, OutcomeSuccess));
  EXPECT_EQ(cb->StateGauge(), 2);
  // The count restarts at 1 here, and the breaker is already in a full block, so the failure
  // changes nothing.
  EXPECT_FALSE(Fail(kRead));
}

}  // namespace
}  // namespace tw::zksync
