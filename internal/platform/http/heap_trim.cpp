#include "internal/platform/http/heap_trim.hpp"

#include <malloc.h>

#include <atomic>

namespace tw::http {
namespace {

std::atomic<size_t> open{0};
std::atomic<size_t> peak{0};       // the most open at once since the last trim
std::atomic<bool> burst{false};    // a burst came, and the count has not yet fallen back

HeapTrimmer& ProcessTrimmer() {
  static HeapTrimmer trimmer(rt::RealClockPtr(), [] { malloc_trim(0); });
  return trimmer;
}

}  // namespace

HeapTrimHold::HeapTrimHold() {
  const size_t now = open.fetch_add(1, std::memory_order_relaxed) + 1;
  size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  if (now >= kHeapTrimBurst) burst.store(true, std::memory_order_relaxed);
}

HeapTrimHold::~HeapTrimHold() {
  const size_t now = open.fetch_sub(1, std::memory_order_relaxed) - 1;
  if (!burst.load(std::memory_order_relaxed)) return;
  // Each time the open connections fall to a quarter of the peak, the memory of the others is
  // free: one of the holds that see it claims the trim by lowering the peak. The burst ends
  // when almost none are left.
  size_t seen = peak.load(std::memory_order_relaxed);
  while (seen >= 4 && now <= seen / 4) {
    if (peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
      if (now < 4) burst.store(false, std::memory_order_relaxed);
      TrimHeapSoon();
      return;
    }
  }
}

HeapTrimmer::HeapTrimmer(std::shared_ptr<const rt::Clock> clock, std::function<void()> trim, rt::Duration gap)
    : clock_(std::move(clock)), trim_(std::move(trim)), gap_(gap) {
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  stop_ = ctx;
  cancel_ = cancel;
}

HeapTrimmer::~HeapTrimmer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cancel_();
  changed_.notify_all();
  if (task_) (void)task_->Wait();
}

void HeapTrimmer::Request(rt::Duration delay) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  rt::SteadyTime at = clock_->Now() + delay;
  if (last_) at = std::max(at, *last_ + gap_);
  due_ = due_ ? std::max(*due_, at) : at;
  if (!task_) {
    task_ = threads::NewGroupNamed(stop_, "heap-trim");
    task_->Go([this](const rt::Context&) {
      Run();
      return rt::Error{};
    });
  }
  changed_.notify_all();
}

size_t HeapTrimmer::Trims() const {
  std::lock_guard lock(mu_);
  return trims_;
}

void HeapTrimmer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || due_; });
    if (stopping_) return;
    const rt::SteadyTime at = *due_;
    const rt::SteadyTime now = clock_->Now();
    if (now < at) {
      // Asked again meanwhile: the time is looked at anew.
      lock.unlock();
      (void)clock_->Sleep(stop_, at - now);
      lock.lock();
      continue;
    }
    due_.reset();
    last_ = now;
    lock.unlock();
    trim_();
    lock.lock();
    ++trims_;
  }
}

void TrimHeapSoon(rt::Duration delay) { ProcessTrimmer().Request(delay); }

size_t HeapTrims() { return ProcessTrimmer().Trims(); }

}  // namespace tw::http
