#pragma once

// Workers, worker groups, pools and waiters: the node's concurrency primitives.
//
// A Worker is a function of a cancellation context that returns an error. A Group runs
// workers as tasks; the first worker to return any error (the graceful marker included)
// cancels the group's context, and Wait returns the first error that is not the graceful
// marker. A worker's panic (an exception) is forwarded to the task in Wait and raised there;
// when nobody waits yet, the process ends with status 1 and the panic on standard error.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/rt/chan.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::threads {

using Worker = std::function<rt::Error(const rt::Context&)>;

inline const rt::Sentinel ErrStartGracefulShutdown{"signal to stop the execution gracefully"};
inline const rt::Sentinel ErrSignalShutdown{"shutdown initiated by signal"};

// True when ctx was cancelled with a cause that is, or wraps, ErrSignalShutdown.
bool IsShutdown(const rt::Context& ctx);

class Group {
 public:
  // Copies share the group.
  Group(const Group&) = default;
  Group& operator=(const Group&) = default;

  // Starts the worker as a task of the group. Blocks only when a limit is set and reached,
  // until a running worker of the group has returned. When the system refuses a thread, the
  // worker counts as one that failed at once: its error ("start worker: ...") is the group's
  // and the group is cancelled.
  void Go(Worker worker) const;
  // At most n workers run at once (negative: no limit). Set before the first Go.
  void Limit(int n) const;
  // Adds one worker that runs the given workers in a nested group and returns its Wait.
  void SubGroup(std::vector<Worker> workers) const;
  // Waits for every worker; returns the first error (the graceful marker is success). Raises
  // a forwarded worker panic as rt::PanicError whose text is "<value>\n<stack>"; the other
  // workers may still run then, and a second Wait joins them (later panics are dropped).
  rt::Error Wait() const;
  // Whether somebody waits on the group: from then on a worker's panic is forwarded to the
  // waiting task instead of ending the process.
  bool HasWaiter() const;

  // The group's context, handed to every worker.
  const rt::Context& Context() const;
  const std::string& Name() const;

  struct State;

 private:
  friend Group NewGroupNamed(const rt::Context& ctx, std::string name);
  explicit Group(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

Group NewGroup(const rt::Context& ctx);
Group NewGroupNamed(const rt::Context& ctx, std::string name);

// Fixed workers over a task queue twice as long as the number of workers.
class Pool {
 public:
  using Task = std::function<void()>;
  // Queues the task, waiting while the queue is full; the caller's context's error when it
  // ends first.
  rt::Error Submit(const rt::Context& ctx, Task task) const;
  rt::Error Wait() const { return group_.Wait(); }
  const Group& GetGroup() const { return group_; }

 private:
  friend Pool NewPool(const rt::Context& ctx, int workers);
  Pool(Group g, rt::Chan<Task> tasks) : group_(std::move(g)), tasks_(std::move(tasks)) {}
  Group group_;
  rt::Chan<Task> tasks_;
};

Pool NewPool(const rt::Context& ctx, int workers);

// A readiness counter that keeps the first error. Starts at 1 (the owner's share).
class Waiter {
 public:
  explicit Waiter(logging::LoggerPtr logger);
  void Enter();
  void Leave(rt::Error err);
  void AddError(rt::Error err);
  rt::Error Wait();
  // Like Wait, but returns ctx's cause when ctx ends before the counter reaches zero.
  rt::Error Wait(const rt::Context& ctx);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

std::shared_ptr<Waiter> NewWaiter(logging::LoggerPtr logger);

}  // namespace tw::threads
