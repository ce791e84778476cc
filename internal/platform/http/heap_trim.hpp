#pragma once

// Gives the heap back to the system after a burst of connections.
//
// What a burst of connections takes of the heap (their buffers, requests and answers, spread
// over the allocator's arenas of the socket and handler tasks) is freed when they close, but
// the allocator keeps the freed memory with the process: resident memory then grows with every
// burst although the heap in use does not. Every connection holds a HeapTrimHold while it is
// open. Once the open connections of the process have reached kHeapTrimBurst, each time they
// fall to a quarter of their peak since the last trim the hold that sees it asks for a trim,
// down to the last few: a burst of 10,000 asks about seven times, and a steady few connections
// never.
//
// A trim (malloc_trim) takes milliseconds on a large heap, so it never runs on the task that
// asks: the process's trimmer does it on a task of its own, at most once a minute (what is
// asked for within the minute after a trim waits for its end, and is done once).
//
//   class Session { http::HeapTrimHold hold_; ... };   // counted from construction to destruction

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/platform/rt/clock.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::http {

// The open connections from which on their closing counts as the end of a burst.
inline constexpr size_t kHeapTrimBurst = 256;
// The least time between two trims of the process's trimmer.
inline constexpr std::chrono::seconds kHeapTrimGap{60};

class HeapTrimHold {
 public:
  HeapTrimHold();
  ~HeapTrimHold();
  HeapTrimHold(const HeapTrimHold&) = delete;
  HeapTrimHold& operator=(const HeapTrimHold&) = delete;
};

// Runs trim on a task of its own when asked, no sooner than gap after the trim before. Its
// task starts at the first request and is stopped and joined when it is destroyed.
class HeapTrimmer {
 public:
  HeapTrimmer(std::shared_ptr<const rt::Clock> clock, std::function<void()> trim, rt::Duration gap = kHeapTrimGap);
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // A trim no sooner than delay from now: what waits for its turn already is done once, at the
  // later of the two times.
  void Request(rt::Duration delay = {});
  // The trims done so far.
  size_t Trims() const;

 private:
  void Run();

  const std::shared_ptr<const rt::Clock> clock_;
  const std::function<void()> trim_;
  const rt::Duration gap_;
  rt::Context stop_;  // ends when the trimmer is destroyed
  rt::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::optional<rt::SteadyTime> due_;   // under mu_: the trim asked for
  std::optional<rt::SteadyTime> last_;  // under mu_: the last trim's time
  size_t trims_ = 0;                    // under mu_
  bool stopping_ = false;               // under mu_
  std::optional<threads::Group> task_;  // started under mu_
};

// Asks the process's trimmer for a trim (for work that knows its own burst has ended, such as the
// WebSocket front end once its last client has gone after many).
void TrimHeapSoon(rt::Duration delay = {});

// The heap trims done so far in this process.
size_t HeapTrims();

}  // namespace tw::http
