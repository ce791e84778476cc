#pragma once

// Gives the heap back to the system after a burst of connections.
//
// What a burst of connections takes of the heap (their buffers, requests and answers, spread
// over the allocator's arenas of the socket and handler tasks) is freed when they close, but
// the allocator keeps the freed memory with the process: resident memory then grows with every
// burst although the heap in use does not. Every connection holds a HeapTrimHold while it is
// open. Once the open connections of the process have reached kHeapTrimBurst, each time they
// fall to a quarter of their peak since the last trim the hold that sees it trims the heap
// (malloc_trim, on its own task), down to the last few: a burst of 10,000 costs about seven
// trims, and a steady few connections none.
//
//   class Session { http::HeapTrimHold hold_; ... };   // counted from construction to destruction

#include <cstddef>

namespace tw::http {

// The open connections from which on their closing counts as the end of a burst.
inline constexpr size_t kHeapTrimBurst = 256;

class HeapTrimHold {
 public:
  HeapTrimHold();
  ~HeapTrimHold();
  HeapTrimHold(const HeapTrimHold&) = delete;
  HeapTrimHold& operator=(const HeapTrimHold&) = delete;
};

// Gives the freed heap back to the system now, and counts it (for work that knows its own
// burst has ended, such as the WebSocket front end once its last client has gone).
void TrimHeap();

// The heap trims done so far in this process.
size_t HeapTrims();

}  // namespace tw::http
