#include "internal/platform/threads/threads.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/platform/rt/panic.hpp"
#include "internal/platform/threads/stderr_log.hpp"

namespace tw::threads {

bool IsShutdown(const rt::Context& ctx) { return rt::Is(ctx.Cause(), ErrSignalShutdown); }

struct Group::State {
  rt::Context ctx;
  rt::CancelCauseFunc cancel;
  std::string name;

  std::mutex mu;
  std::condition_variable changed;
  int limit = -1;
  int running = 0;
  rt::Error firstErr;
  bool hasWaiter = false;
  std::optional<std::string> panic;  // a forwarded panic waiting to be taken
  bool panicTaken = false;

  struct Task {
    std::thread thread;
    bool finished = false;
  };
  std::list<Task> tasks;

  ~State() {
    std::list<Task> left;
    {
      std::lock_guard lock(mu);
      left.swap(tasks);
    }
    for (auto& t : left) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else if (t.thread.joinable()) {
        t.thread.join();
      }
    }
  }

  // Joins tasks that have finished; called with mu held.
  void ReapLocked() {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->finished) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A stop that was asked for is no warning and needs no stack: the line is DEBUG then.
  void CancelLine(std::string_view trigger, const std::string* err, const std::string* panicValue,
                  bool asked = false) {
    std::vector<std::pair<std::string, std::string>> attrs = {
        {"group", name.empty() ? "unnamed" : name},
        {"trigger", std::string(trigger)},
    };
    // A worker's error is a value; only a panic has a stack worth printing.
    if (panicValue) attrs.emplace_back("caller_stack", rt::CurrentStack());
    if (err) attrs.emplace_back("worker_error", *err);
    if (panicValue) attrs.emplace_back("panic_value", *panicValue);
    WriteStderrLine(asked ? "DEBUG" : "WARN", "threads.Group: canceling group context", attrs);
  }

  // Whether a worker's error is a stop asked for: the graceful marker, the shutdown signal, or
  // the cancellation of a group whose context had already ended (by its parent, or after the
  // member whose failure ended it) rather than a failure of its own.
  bool AskedStop(const rt::Error& err) const {
    if (rt::Is(err, ErrStartGracefulShutdown) || rt::Is(err, ErrSignalShutdown)) return true;
    if (!ctx.Done()) return false;
    return rt::Is(err, rt::ErrCanceled) || rt::Is(err, rt::ErrDeadlineExceeded) || rt::Is(err, ctx.Cause());
  }

  // Runs one worker: the wrapper shared by Go, SubGroup, Pool and the lifecycle service.
  rt::Error RunWorker(const Worker& worker) {
    try {
      rt::Error err = worker(ctx);
      if (!err) return {};
      std::string text = err.Message();
      CancelLine("worker_error", &text, nullptr, AskedStop(err));
      const bool graceful = rt::Is(err, ErrStartGracefulShutdown);
      if (!graceful) {
        // Recorded before the cancellation: the other workers' "context canceled", which the
        // cancellation causes, must never be taken for the group's first error.
        std::lock_guard lock(mu);
        if (!firstErr) firstErr = err;
      }
      cancel(err);
      if (graceful) return {};
      return err;
    } catch (...) {
      auto info = rt::DescribeCurrentException();
      CancelLine("worker_panic", nullptr, &info.value);
      cancel(rt::New("worker panic: " + info.value));
      std::unique_lock lock(mu);
      if (!hasWaiter) {
        lock.unlock();
        std::fprintf(stderr, "panic: %s\n\n%s\n", info.value.c_str(), info.stack.c_str());
        std::fflush(stderr);
        std::_Exit(1);
      }
      if (panic || panicTaken) {
        // Only one panic is raised in the waiting task; later ones are reported and dropped.
        lock.unlock();
        std::fprintf(stderr, "panic (dropped, another panic is being raised): %s\n", info.value.c_str());
        return {};
      }
      panic = info.value + "\n" + info.stack;
      changed.notify_all();
      changed.wait(lock, [this] { return panicTaken; });
      return {};
    }
  }
};

Group NewGroup(const rt::Context& ctx) { return NewGroupNamed(ctx, "unnamed"); }

Group NewGroupNamed(const rt::Context& ctx, std::string name) {
  auto s = std::make_shared<Group::State>();
  auto [child, cancel] = rt::WithCancelCause(ctx);
  s->ctx = child;
  s->cancel = cancel;
  s->name = name.empty() ? "unnamed" : std::move(name);
  return Group(std::move(s));
}

void Group::Go(Worker worker) const {
  State* s = s_.get();
  std::unique_lock lock(s->mu);
  s->ReapLocked();
  s->changed.wait(lock, [s] { return s->limit < 0 || s->running < s->limit; });
  s->running++;
  auto& task = s->tasks.emplace_back();
  auto* slot = &task;
  try {
    task.thread = std::thread([s, slot, w = std::move(worker)] {
      rt::Error err = s->RunWorker(w);
      std::lock_guard l(s->mu);
      if (err && !s->firstErr) s->firstErr = err;
      s->running--;
      slot->finished = true;
      s->changed.notify_all();
    });
  } catch (const std::system_error& e) {
    // The system refused a thread: the worker failed before it ran, as one that returns an
    // error at once would. Its slot goes, so that Wait does not wait for it.
    s->tasks.pop_back();
    s->running--;
    rt::Error err = rt::Errorf("start worker: {}", e.what());
    if (!s->firstErr) s->firstErr = err;
    s->changed.notify_all();
    lock.unlock();
    std::string text = err.Message();
    s->CancelLine("worker_error", &text, nullptr);
    s->cancel(err);
  }
}

void Group::Limit(int n) const {
  std::lock_guard lock(s_->mu);
  if (s_->running > 0) rt::Panic("threads.Group: Limit called while workers are running");
  s_->limit = n;
}

void Group::SubGroup(std::vector<Worker> workers) const {
  Go([workers = std::move(workers)](const rt::Context& ctx) {
    Group nested = NewGroup(ctx);
    for (const auto& w : workers) nested.Go(w);
    return nested.Wait();
  });
}

rt::Error Group::Wait() const {
  State* s = s_.get();
  std::unique_lock lock(s->mu);
  s->hasWaiter = true;
  s->changed.wait(lock, [s] { return s->running == 0 || s->panic.has_value(); });
  if (s->panic) {
    std::string text = std::move(*s->panic);
    s->panic.reset();
    s->panicTaken = true;
    s->changed.notify_all();
    lock.unlock();
    throw rt::PanicError(text);
  }
  s->ReapLocked();
  return s->firstErr;
}

bool Group::HasWaiter() const {
  std::lock_guard lock(s_->mu);
  return s_->hasWaiter;
}

const rt::Context& Group::Context() const { return s_->ctx; }
const std::string& Group::Name() const { return s_->name; }

Pool NewPool(const rt::Context& ctx, int workers) {
  Group g = NewGroup(ctx);
  rt::Chan<Pool::Task> tasks(static_cast<size_t>(2 * std::max(workers, 1)));
  for (int i = 0; i < workers; ++i) {
    g.Go([tasks](const rt::Context& c) -> rt::Error {
      for (;;) {
        auto task = tasks.Recv(c);
        if (!task) return {};
        (*task)();
      }
    });
  }
  return Pool(std::move(g), std::move(tasks));
}

rt::Error Pool::Submit(const rt::Context& ctx, Task task) const { return tasks_.Send(ctx, std::move(task)); }

struct Waiter::State {
  std::atomic<uint32_t> counter{1};
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  rt::Error err;
  bool hasErr = false;
  logging::LoggerPtr logger;
};

Waiter::Waiter(logging::LoggerPtr logger) : s_(std::make_shared<State>()) {
  s_->logger = logger ? std::move(logger) : logging::NewNoLogger();
}

std::shared_ptr<Waiter> NewWaiter(logging::LoggerPtr logger) { return std::make_shared<Waiter>(std::move(logger)); }

void Waiter::Enter() {
  if (s_->counter.fetch_add(1) == 0) {
    s_->counter.fetch_sub(1);
    rt::Panic("Waiter counter should never be increased after reaching zero");
  }
}

void Waiter::Leave(rt::Error err) {
  if (err) {
    bool first = false;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->hasErr) {
        s_->hasErr = true;
        s_->err = err;
        first = true;
      }
    }
    if (!first) s_->logger->Error("Waiter encountered more then one error", "error", err);
  }
  uint32_t prev = s_->counter.fetch_sub(1);
  if (prev == 0) {
    s_->counter.fetch_add(1);
    rt::Panic("Waiter counter overflow, it should never be decreased below zero");
  }
  if (prev == 1) {
    std::lock_guard lock(s_->mu);
    s_->finished = true;
    s_->done.notify_all();
  }
}

void Waiter::AddError(rt::Error err) {
  if (!err) return;
  Enter();
  Leave(std::move(err));
}

rt::Error Waiter::Wait() {
  std::unique_lock lock(s_->mu);
  s_->done.wait(lock, [this] { return s_->finished; });
  return s_->err;
}

rt::Error Waiter::Wait(const rt::Context& ctx) {
  auto s = s_;
  auto reg = ctx.OnDone([s] {
    std::lock_guard lock(s->mu);
    s->done.notify_all();
  });
  std::unique_lock lock(s->mu);
  s->done.wait(lock, [&] { return s->finished || ctx.Done(); });
  if (s->finished) return s->err;
  return ctx.Cause();
}

}  // namespace tw::threads
