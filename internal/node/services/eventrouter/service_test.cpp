/*
 * Checks how the event router service reports its router's end and passes on the stop block. A
 * fake router returns preset errors and records the block numbers it was given, and a capturing
 * logger shows which lines were written. The fake's Start returns at once, so the worker runs on
 * the test thread and no waiting is needed.
 */
#include "internal/node/services/eventrouter/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/support.hpp"

namespace tw::services::eventrouter {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FakeRouter final : public EventRouter {
 public:
  rt::Error startResult;
  rt::Error untilResult;
  std::vector<uint64_t> untilCalls;
  rt::Error SetUntilBlock(uint64_t n) override {
    untilCalls.push_back(n);
    return untilResult;
  }
  rt::Error Start(const rt::Context&) override { return startResult; }
};

// A failure with no cancellation in its chain, so it must not count as a shutdown.
inline const rt::Sentinel ErrQuery{"query failed"};

TEST(EventRouterServiceTest, TheWorkerMapsTheRoutersEnd) {
  struct Case {
    std::string name;
    rt::Error routerResult;
    bool graceful;         // the worker returns the graceful marker
    bool failure;          // the worker returns the router's error
    std::string infoLine;  // the one INFO line, if any
    bool errorLine;
  };
  // The second case buries ErrCanceled under two wraps: the service has to search the chain, not
  // compare the outermost error.
  const std::vector<Case> cases = {
      {"a signal shutdown cancels the context", rt::ErrCanceled, true, false,
       "Event router context canceled; shutting down", false},
      {"a cancelled log query inside a wrapped failure",
       rt::Wrap("failed to handle header", rt::Wrap("failed to filter logs", rt::ErrCanceled)), true, false,
       "Event router context canceled; shutting down", false},
      {"past the until block", {}, false, false, "", false},
      {"a failed log query ends the node's run", rt::Wrap("failed to handle header", ErrQuery), false, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CaptureLogger log;
    auto router = std::make_shared<FakeRouter>();
    router->startResult = c.routerResult;
    auto svc = NewService(log.CtxLogger(), router);
    auto err = svc->Start()(rt::Context::Background());
    EXPECT_EQ(rt::Is(err, threads::ErrStartGracefulShutdown), c.graceful) << err.Message();
    if (c.failure) {
      // Comparing nodes rather than messages shows that the very same error comes back, with no
      // wrap added.
      EXPECT_EQ(err.Node(), c.routerResult.Node()) << "returned unchanged";
    } else if (!c.graceful) {
      EXPECT_FALSE(err);
    }
    EXPECT_EQ(log.Count("Event router context canceled; shutting down"), c.infoLine.empty() ? 0u : 1u);
    auto errors = log.Find("Failure in event router");
    // Ends the test on a mismatch, as errors[0] is read next.
    ASSERT_EQ(errors.size(), c.errorLine ? 1u : 0u);
    if (c.errorLine) {
      EXPECT_EQ(errors[0].level, logging::LogLevel::kError);
      EXPECT_EQ(errors[0].Get("error"), c.routerResult.Message());
    }
  }
}

TEST(EventRouterServiceTest, SetUntilBlockPassesTheRoutersAnswerOn) {
  testsupport::CaptureLogger log;
  auto router = std::make_shared<FakeRouter>();
  auto svc = NewService(log.CtxLogger(), router);
  EXPECT_FALSE(svc->SetUntilBlock(10));
  // 41 is refused, yet the call still reaches the router, so untilCalls ends as 10, 41.
  router->untilResult = rt::New("block number must be greater than the latest block number: 41");
  auto err = svc->SetUntilBlock(41);
  EXPECT_EQ(err.Node(), router->untilResult.Node());
  EXPECT_THAT(router->untilCalls, ElementsAre(10, 41));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace tw::services::eventrouter
