#pragma once

// A router over a fake chain, its broker and its logs, started on a task of the test. Unless
// the settings name a clock, the router runs on `clock`, which no one moves: it polls the chain's
// head only when a test says so.

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/node/infrastructure/eventrouter/event_router.hpp"
#include "internal/node/infrastructure/eventrouter/testing/testing.hpp"
#include "internal/platform/logging/memory_writer.hpp"
#include "internal/platform/logging/node_logger.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/shared/helpers/retry/retry.hpp"
#include "test/support/support.hpp"

namespace tw::eventrouter {

using namespace std::chrono_literals;

class RouterHarness {
 public:
  RouterHarness(std::shared_ptr<testing::FakeChain> chain, std::shared_ptr<const ConsensusContracts> contracts,
                logging::LoggerPtr logger = nullptr, EventRouterSettings settings = {})
      : chain_(std::move(chain)) {
    auto l = logger ? logger : log.Logger();
    // The broker's lines without its per-message TRACE lines.
    auto brokerLogger = logging::NewNodeLogger(logging::LogLevel::kFatal, {});
    brokerLogger->SetFileOutput(brokerLines, logging::LogLevel::kDebug);
    broker = pubsub::NewBroker(rt::Context::Background(), logger ? logger : brokerLogger);
    if (!settings.clock) settings.clock = clock;
    router = NewEventRouter(chain_, logging::NewLoggerToCtxLogger(l), broker, std::move(contracts),
                            std::make_shared<testing::PlainLogFilter>(), settings);
  }
  ~RouterHarness() { Stop(); }

  // Starts the router's Start on a task; log queries retry twice, 1 ms apart.
  void Run(rt::Context parent = rt::Context::Background()) {
    auto [ctx, cancel] = rt::WithCancelCause(parent);
    cancel_ = cancel;
    auto rctx = retry::WithRetryOptions(ctx, {retry::Attempts(2), retry::Delay(1ms), retry::MaxJitter(1ms)});
    group_.emplace(threads::NewGroup(rt::Context::Background()));
    group_->Go([this, rctx](const rt::Context&) -> rt::Error {
      startResult_ = router->Start(rctx);
      return {};
    });
  }
  // Starts the router and hands it the start block; returns once it listens for heads.
  void RunFrom(uint64_t from) {
    Run();
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 10s);
    ASSERT_FALSE(router->KickOff(ctx, from));
    AwaitSubscribed();
  }
  static constexpr size_t kKindRouters = 18;
  void AwaitSubscribed() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The kind routers subscribe to block events after the header task: a message published
      // before all of them listen would reach none.
      if (!brokerLines->Matching(R"("topic":"new-header")").empty() &&
          brokerLines->Matching(R"("topic":"block_event")").size() >= kKindRouters) {
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the router did not subscribe to new heads";
  }
  void Head(uint64_t n) { broker->Publish(pubsub::kTopicNewHeader, testing::MakeHeader(n)); }
  // Cancels the router (with the given cause) and waits for Start; its result.
  rt::Error Stop(rt::Error cause = {}) {
    if (!group_) return startResult_;
    if (cancel_) cancel_(cause);
    (void)group_->Wait();
    group_.reset();
    return startResult_;
  }
  // Waits for Start to return by itself (the until block, a failure); the router tasks hand
  // on what they hold first.
  rt::Error Wait() {
    if (!group_) return startResult_;
    (void)group_->Wait();
    group_.reset();
    return startResult_;
  }

  testsupport::CaptureLogger log;
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<logging::MemoryWriter> brokerLines = std::make_shared<logging::MemoryWriter>();
  std::shared_ptr<pubsub::Broker> broker;
  std::shared_ptr<EventRouter> router;

 private:
  std::shared_ptr<testing::FakeChain> chain_;
  rt::CancelCauseFunc cancel_;
  std::optional<threads::Group> group_;
  rt::Error startResult_;
};

// Every message queued on q now, in order.
inline std::vector<pubsub::Message> Drain(const pubsub::Queue& q) {
  std::vector<pubsub::Message> out;
  while (auto m = q.TryRecv()) out.push_back(std::move(*m));
  return out;
}

}  // namespace tw::eventrouter
