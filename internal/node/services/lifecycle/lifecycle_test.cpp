/*
 * Runs the lifecycle service with scripted components and checks the order of starts and closes,
 * the way readiness errors are passed on, and what cancellation and late registration do.
 * Components write their starts and closes to a journal; the fixture adds a logger that writes to
 * memory, a cancellable context and a worker group. The tests compare the journal, the log lines
 * and the returned errors. A component's mode and errors have to be set before Start, because
 * StartLifecycle reads them.
 */
#include "internal/node/services/lifecycle/lifecycle.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/rt/panic.hpp"
#include "internal/platform/logging/memory_writer.hpp"
#include "internal/platform/logging/node_logger.hpp"

namespace tw::lifecycle {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const rt::Sentinel ErrA{"a failed"};
const rt::Sentinel ErrB{"b failed"};

// What the components of one test did, in order.
class Journal {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() const {
    // Returns a copy made under the lock, so a test can poll the journal while Start runs on
    // another thread.
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// A component that records its start and close, reports ready as told and may register
// nested components.
class Component final : public HasLifecycle {
 public:
  enum class ReadyMode { kAtOnce, kFromWorker, kNever };

  Component(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}

  threads::Worker StartLifecycle(Service& service) override {
    journal_.Add("start " + name_);
    // Children are added before this component reports its own readiness. Its count is still held
    // then, so the waiter cannot reach zero while they register.
    for (auto& child : children) service.Add(child);
    switch (readyMode) {
      case ReadyMode::kAtOnce:
        service.Ready(readyErr);
        break;
      case ReadyMode::kFromWorker:
        // The worker reports ready only once the test opens the gate, then lives until its context
        // ends. It refers to this component and to the service without owning them, so the group
        // has to finish before either is destroyed.
        return [this, &service](const rt::Context& ctx) -> rt::Error {
          gate.get_future().wait();
          service.Ready(readyErr);
          ctx.WaitDone();
          return workerErr;
        };
      case ReadyMode::kNever:
        break;
    }
    // Reached in the other two modes. Without a worker error the component has nothing to run and
    // returns an empty worker, which the service does not pass to the group.
    if (workerErr) {
      return [this](const rt::Context&) { return workerErr; };
    }
    return {};
  }
  rt::Error Close() override {
    journal_.Add("close " + name_);
    return closeErr;
  }
  std::string LifecycleName() const override { return name_; }

  ReadyMode readyMode = ReadyMode::kAtOnce;
  rt::Error readyErr;
  rt::Error workerErr;
  rt::Error closeErr;
  std::vector<std::shared_ptr<HasLifecycle>> children;
  // A promise gives out its future once, so a component in the worker mode can be run only once.
  std::promise<void> gate;

 private:
  std::string name_;
  Journal& journal_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = logging::NewNodeLogger(logging::LogLevel::kTrace, {});
    logger_->SetFileOutput(log_, logging::LogLevel::kTrace);
    service_ = NewServiceProvider(logger_);
  }
  void TearDown() override {
    // Cancelling comes before the wait: a worker that waits for its context would otherwise keep
    // the group from ending.
    cancel_(rt::Error{});
    testing::internal::CaptureStderr();  // cancel lines of failing workers
    group_.Wait();
    testing::internal::GetCapturedStderr();
  }

  std::shared_ptr<Component> Make(const std::string& name) { return std::make_shared<Component>(name, journal_); }

  // Declared first and so destroyed last, because the components hold a reference to it.
  Journal journal_;
  std::shared_ptr<logging::MemoryWriter> log_ = std::make_shared<logging::MemoryWriter>();
  logging::LoggerPtr logger_;
  std::shared_ptr<ServiceProvider> service_;
  // The order of these members matters: ctx_ and cancel_ refer into run_, and group_ is made from
  // ctx_.
  std::pair<rt::Context, rt::CancelCauseFunc> run_ = rt::WithCancelCause(rt::Context::Background());
  rt::Context& ctx_ = run_.first;
  rt::CancelCauseFunc& cancel_ = run_.second;
  threads::Group group_ = threads::NewGroup(ctx_);
};

TEST_F(LifecycleTest, EmptyServiceStartsAndClosesAtOnce) {
  EXPECT_FALSE(service_->Start(ctx_, group_));
  EXPECT_THAT(log_->Matching("lifecycle service fully started"),
              ElementsAre(HasSubstr(R"("level":"debug")")));
  EXPECT_THAT(log_->Matching("lifecycle service fully started"), ElementsAre(HasSubstr(R"("error":null)")));
  EXPECT_FALSE(service_->Close());
  EXPECT_THAT(log_->Matching("closing lifecycle"), ElementsAre(HasSubstr(R"("count":0)")));
}

// B's children start inside B's StartLifecycle, hence before C, but they are appended behind C,
// which gives the list A, B, C, B1, B2. Closing walks that list backwards, so B2 and B1 close
// before C.
TEST_F(LifecycleTest, NestedComponentsStartInPlaceAndCloseFirst) {
  auto a = Make("A");
  auto b = Make("B");
  auto c = Make("C");
  b->children = {Make("B1"), Make("B2")};
  service_->Add(a);
  service_->Add(b);
  service_->Add(c);
  ASSERT_FALSE(service_->Start(ctx_, group_));
  EXPECT_FALSE(service_->Close());
  EXPECT_THAT(journal_.Events(), ElementsAre("start A", "start B", "start B1", "start B2", "start C", "close B2",
                                             "close B1", "close C", "close B", "close A"));
  EXPECT_THAT(log_->Matching("closing lifecycle"), ElementsAre(HasSubstr(R"("count":5)")));
}

// The first component fails at once while the second still holds its count, so Start has to
// outlast the 50 ms wait and may return the error only after the gate opens.
TEST_F(LifecycleTest, StartReturnsTheErrorOnlyAfterEveryComponentReported) {
  auto failing = Make("failing");
  failing->readyErr = ErrA;
  auto slow = Make("slow");
  slow->readyMode = Component::ReadyMode::kFromWorker;
  service_->Add(failing);
  service_->Add(slow);
  auto started = std::async(std::launch::async, [&] { return service_->Start(ctx_, group_); });
  EXPECT_EQ(started.wait_for(50ms), std::future_status::timeout);
  slow->gate.set_value();
  rt::Error err = started.get();
  EXPECT_TRUE(rt::Is(err, ErrA));
  EXPECT_THAT(log_->Matching("lifecycle service fully started"), ElementsAre(HasSubstr(R"("error":"a failed")")));
}

// Both components report inside StartLifecycle, in list order: a's error is the one kept, and b's
// shows up only in the waiter's log line.
TEST_F(LifecycleTest, LaterReadinessErrorsAreLoggedByTheWaiter) {
  auto a = Make("a");
  a->readyErr = ErrA;
  auto b = Make("b");
  b->readyErr = ErrB;
  service_->Add(a);
  service_->Add(b);
  EXPECT_TRUE(rt::Is(service_->Start(ctx_, group_), ErrA));
  EXPECT_THAT(log_->Matching("Waiter encountered more then one error"), ElementsAre(HasSubstr("b failed")));
}

// Closing goes c, b, a. c succeeds, b's failure is kept for the caller and a's is logged, which
// makes one log line for two failures.
TEST_F(LifecycleTest, CloseKeepsGoingAndReturnsTheFirstFailure) {
  auto a = Make("a");
  a->closeErr = ErrA;
  auto b = Make("b");
  b->closeErr = ErrB;
  auto c = Make("c");
  service_->Add(a);
  service_->Add(b);
  service_->Add(c);
  ASSERT_FALSE(service_->Start(ctx_, group_));
  rt::Error err = service_->Close();
  EXPECT_TRUE(rt::Is(err, ErrB));  // b is closed before a
  EXPECT_THAT(journal_.Events(), ElementsAre("start a", "start b", "start c", "close c", "close b", "close a"));
  auto failed = log_->Matching("failed to close");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_THAT(failed[0], HasSubstr(R"("error":"a failed","lifecycle":"a")"));
}

TEST_F(LifecycleTest, CancellationBeforeReadinessEndsStartAndCloseStillCloses) {
  const rt::Sentinel ErrStop{"stop"};
  auto a = Make("a");
  auto hung = Make("hung");
  // This component's count is never given back, so nothing but the cancellation can end Start.
  hung->readyMode = Component::ReadyMode::kNever;
  auto late = Make("late");
  service_->Add(a);
  service_->Add(hung);
  service_->Add(late);
  auto started = std::async(std::launch::async, [&] { return service_->Start(ctx_, group_); });
  // Start starts all three, then waits for the hung one's readiness: cancel only then.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (journal_.Events().size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started.wait_for(0ms), std::future_status::timeout);
  cancel_(ErrStop);
  rt::Error err = started.get();
  EXPECT_TRUE(rt::Is(err, ErrStop));
  EXPECT_THAT(log_->Matching("lifecycle service fully started"), IsEmpty());
  EXPECT_FALSE(service_->Close());
  EXPECT_THAT(journal_.Events(),
              ElementsAre("start a", "start hung", "start late", "close late", "close hung", "close a"));
}

// The context has ended before the loop's first check, so a is not started; it is still in the
// list and therefore gets closed.
TEST_F(LifecycleTest, CancelledContextStopsStartingFurtherComponents) {
  auto a = Make("a");
  service_->Add(a);
  cancel_(threads::ErrSignalShutdown);
  rt::Error err = service_->Start(ctx_, group_);
  EXPECT_TRUE(rt::Is(err, threads::ErrSignalShutdown));
  EXPECT_FALSE(service_->Close());
  EXPECT_THAT(journal_.Events(), ElementsAre("close a"));
}

TEST_F(LifecycleTest, WorkerErrorCancelsTheGroup) {
  auto a = Make("a");
  a->workerErr = ErrA;
  service_->Add(a);
  testing::internal::CaptureStderr();  // before the start: the failing worker writes its line at once
  ASSERT_FALSE(service_->Start(ctx_, group_));
  // Start succeeded because readiness and a worker's result travel separately; the worker's error
  // comes out of the group.
  EXPECT_TRUE(rt::Is(group_.Wait(), ErrA));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("threads.Group: canceling group context"));
  EXPECT_TRUE(group_.Context().Done());
}

// With no components, Start's own Leave brings the count to zero. A later Add then fails on
// entering the waiter, before it touches the list.
TEST_F(LifecycleTest, AddAfterStartReturnedPanics) {
  ASSERT_FALSE(service_->Start(ctx_, group_));
  try {
    service_->Add(Make("late"));
    FAIL() << "Add did not panic";
  } catch (const rt::PanicError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Waiter counter should never be increased after reaching zero"));
  }
}

}  // namespace
}  // namespace tw::lifecycle
