#include "internal/platform/http/job_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tw::http {
namespace {

using namespace std::chrono_literals;

struct FnJob final : JobQueue::Job {
  explicit FnJob(std::function<void()> f) : fn(std::move(f)) {}
  void Run() override { fn(); }
  std::function<void()> fn;
};

JobQueue::JobPtr Make(std::function<void()> f) { return std::make_shared<FnJob>(std::move(f)); }

// Workers that run the queue's jobs until it is closed and drained.
class Workers {
 public:
  Workers(JobQueue& q, int n) : q_(q) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([&q] {
        while (auto job = q.Pop()) job->Run();
      });
    }
  }
  // Closes the queue and waits for the workers to drain it.
  void Join() {
    q_.Close();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  ~Workers() { Join(); }

 private:
  JobQueue& q_;
  std::vector<std::thread> threads_;
};

// Both ways an idle worker waits: looking for work for a while, or sleeping at once.
struct SpinCase {
  std::string name;
  std::chrono::microseconds spin;
};
const std::vector<SpinCase> kSpinCases = {{"spinning", JobQueue::kDefaultSpin}, {"sleeping", 0us}};

TEST(JobQueueTest, RefusesWhenFullOrClosedAndHandsOutWhatWasQueued) {
  JobQueue q(2);
  std::vector<int> ran;
  auto job = [&](int id) { return Make([&ran, id] { ran.push_back(id); }); };
  EXPECT_TRUE(q.TryPush(job(1)));
  EXPECT_TRUE(q.TryPush(job(2)));
  EXPECT_FALSE(q.TryPush(job(3)));  // full
  q.Pop()->Run();
  EXPECT_TRUE(q.TryPush(job(4)));  // room again, behind 2
  q.Close();
  EXPECT_FALSE(q.TryPush(job(5)));
  while (auto j = q.Pop()) j->Run();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(q.Pop(), nullptr);
}

TEST(JobQueueTest, EveryJobRunsOnceWithManyProducersAndWorkers) {
  for (const auto& c : kSpinCases) {
    SCOPED_TRACE(c.name);
    constexpr int kProducers = 3, kPerProducer = 2000;
    JobQueue q(64, c.spin);
    std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
    {
      Workers workers(q, 4);
      std::vector<std::thread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            auto job = Make([&runs, id = p * kPerProducer + i] { runs[id]++; });
            while (!q.TryPush(job)) std::this_thread::yield();  // full: the workers catch up
          }
        });
      }
      for (auto& t : producers) t.join();
      workers.Join();
    }
    for (size_t id = 0; id < runs.size(); ++id) ASSERT_EQ(runs[id].load(), 1) << "job " << id;
  }
}

// A long job taken by the worker that was looking for work must not leave the job pushed right
// behind it waiting while another worker idles.
TEST(JobQueueTest, AJobBehindALongOneRunsWhileTheLongOneDoes) {
  for (const auto& c : kSpinCases) {
    SCOPED_TRACE(c.name);
    JobQueue q(16, c.spin);
    Workers workers(q, 2);
    for (int round = 0; round < 200; ++round) {
      std::promise<void> release;
      auto released = release.get_future().share();
      auto quickRan = std::make_shared<std::promise<void>>();
      auto quick = quickRan->get_future();
      ASSERT_TRUE(q.TryPush(Make([released] { released.wait(); })));
      ASSERT_TRUE(q.TryPush(Make([quickRan] { quickRan->set_value(); })));
      bool ran = quick.wait_for(10s) == std::future_status::ready;
      release.set_value();
      ASSERT_TRUE(ran) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace tw::http
