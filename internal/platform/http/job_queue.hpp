#pragma once

// The queue between the server's socket tasks and its handler tasks: bounded, closeable, and
// built so that a steady stream of short jobs costs no thread wake-up per job.
//
// Waking a sleeping task (a futex wake, and on a busy or virtual machine a wait for a CPU) costs
// far more than running a short handler, so a worker that runs out of jobs keeps looking for a
// short while (the spin time) before it sleeps, and a push wakes a sleeper only when no worker
// is looking. A worker that takes a job while more are waiting and nobody else is looking wakes
// a sleeper first, so a long job never holds up the ones behind it while other workers idle.
//
//   JobQueue queue(1024);
//   worker task:   while (auto job = queue.Pop()) job->Run();
//   producer:      if (!queue.TryPush(job)) { /* full or closed */ }
//   shutdown:      queue.Close();   // Pop drains what is queued, then returns null

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tw::http {

class JobQueue {
 public:
  struct Job {
    virtual ~Job() = default;
    virtual void Run() = 0;
  };
  using JobPtr = std::shared_ptr<Job>;

  // How long an idle worker keeps looking before it sleeps.
  static constexpr std::chrono::microseconds kDefaultSpin{50};

  explicit JobQueue(size_t capacity, std::chrono::microseconds spin = kDefaultSpin);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // False when full or closed.
  bool TryPush(JobPtr job);
  // The next job; null once closed and drained.
  JobPtr Pop();
  // Refuses new jobs and wakes every worker; what is queued is still handed out.
  void Close();

 private:
  JobPtr TryTake();
  // Looks for work for up to the spin time; true when there is some (or the queue closed).
  bool Spin();
  void Sleep();
  // Wakes a sleeper when work waits, nobody is looking for it and somebody sleeps.
  void WakeIfNeeded();

  const std::chrono::microseconds spin_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<JobPtr> ring_;  // guarded by mu_
  size_t head_ = 0;           // guarded by mu_
  // Jobs in the ring and the closed flag; written under mu_, read without it to look.
  std::atomic<size_t> size_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int> spinning_{0};  // workers looking for work without sleeping
  std::atomic<int> sleeping_{0};  // workers waiting on ready_ (changed under mu_)
};

}  // namespace tw::http
