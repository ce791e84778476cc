#include "internal/platform/http/job_queue.hpp"

#include <thread>

namespace tw::http {
namespace {

// One worker looking for work catches the next job as well as several would, for a fraction
// of the CPU.
constexpr int kMaxSpinning = 1;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

JobQueue::JobQueue(size_t capacity, std::chrono::microseconds spin)
    : spin_(spin), ring_(capacity ? capacity : 1) {}

bool JobQueue::TryPush(JobPtr job) {
  {
    std::lock_guard lock(mu_);
    size_t n = size_.load(std::memory_order_relaxed);
    if (closed_.load(std::memory_order_relaxed) || n == ring_.size()) return false;
    ring_[(head_ + n) % ring_.size()] = std::move(job);
    size_.store(n + 1);
  }
  WakeIfNeeded();
  return true;
}

JobQueue::JobPtr JobQueue::Pop() {
  for (;;) {
    if (JobPtr job = TryTake()) return job;
    // Close happens under the lock after every push that got in, so once it shows, the count
    // it shows is final.
    if (closed_.load()) {
      if (size_.load() == 0) return nullptr;
      continue;
    }
    if (Spin()) continue;
    Sleep();
  }
}

void JobQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_.store(true);
  }
  ready_.notify_all();
}

JobQueue::JobPtr JobQueue::TryTake() {
  if (size_.load() == 0) return nullptr;
  JobPtr job;
  size_t left = 0;
  {
    std::lock_guard lock(mu_);
    size_t n = size_.load(std::memory_order_relaxed);
    if (n == 0) return nullptr;
    job = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    left = n - 1;
    size_.store(left);
  }
  // More waiting while this job runs: make sure somebody is on its way to them.
  if (left > 0) WakeIfNeeded();
  return job;
}

bool JobQueue::Spin() {
  if (spin_.count() <= 0) return false;
  int looking = spinning_.load();
  do {
    if (looking >= kMaxSpinning) return false;
  } while (!spinning_.compare_exchange_weak(looking, looking + 1));
  const auto deadline = std::chrono::steady_clock::now() + spin_;
  bool found = false;
  for (unsigned i = 1;; ++i) {
    if (size_.load() > 0 || closed_.load()) {
      found = true;
      break;
    }
    if (i % 64 == 0) {
      // Now and then: the clock, and a chance for other tasks on this CPU to run.
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::yield();
    } else {
      CpuRelax();
    }
  }
  // Stop counting as a looker before taking a job, so that a push from here on wakes a sleeper
  // if this worker's job turns out to be a long one. A push that saw this worker still looking
  // is found by the Sleep below or by the take that follows.
  spinning_.fetch_sub(1);
  return found;
}

void JobQueue::Sleep() {
  std::unique_lock lock(mu_);
  // Counted before the queue is looked at again: a push either sees this sleeper and wakes it,
  // or comes before the look and is found by it.
  sleeping_.fetch_add(1);
  ready_.wait(lock, [&] { return size_.load() > 0 || closed_.load(); });
  sleeping_.fetch_sub(1);
}

void JobQueue::WakeIfNeeded() {
  if (spinning_.load() > 0 || sleeping_.load() == 0 || size_.load() == 0) return;
  ready_.notify_one();
}

}  // namespace tw::http
