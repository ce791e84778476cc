#pragma once

// The event loops of a server's socket tasks, as code outside the server sees them: a client
// that serves a connection's requests (http::Poster) can do its own I/O on the loop the request
// came on, so that its answers arrive on the task that writes the connection's answer, with no
// hand-off between tasks on the way.
//
//   if (http::Loop* loop = http::CurrentLoop()) loop->Post([] { ... });  // later, on that loop

#include <functional>
#include <memory>

namespace tw::http {

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  virtual ~Loop() = default;
  // Runs fn on the loop's task, later (never inside this call). False when the loop has ended,
  // and fn then never runs; true means it will run, also while the server is stopping.
  virtual bool Post(std::function<void()> fn) = 0;
  // True on the loop's own task.
  virtual bool RunningHere() const = 0;
};

// The loop of the server socket task this runs on; none on any other task. It stays valid while
// the caller runs on it; keep the shared_from_this() of it to use it later.
Loop* CurrentLoop();

}  // namespace tw::http
