#include "internal/platform/http/heap_trim.hpp"

#include <malloc.h>

#include <atomic>

namespace tw::http {
namespace {

std::atomic<size_t> open{0};
std::atomic<size_t> peak{0};       // the most open at once since the last trim
std::atomic<bool> burst{false};    // a burst came, and the count has not yet fallen back
std::atomic<size_t> trims{0};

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
      TrimHeap();
      return;
    }
  }
}

void TrimHeap() {
  malloc_trim(0);
  trims.fetch_add(1, std::memory_order_relaxed);
}

size_t HeapTrims() { return trims.load(std::memory_order_relaxed); }

}  // namespace tw::http
