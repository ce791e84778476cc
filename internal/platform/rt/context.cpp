#include "internal/platform/rt/context.hpp"

#include "internal/platform/rt/clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

namespace tw::rt {
namespace detail {

struct ContextState {
  std::shared_ptr<ContextState> parent;
  // Values: a node holds at most one; lookups walk to the root.
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::optional<SteadyTime> deadline;
  // A deadline on an injected clock (inherited like `deadline`); the waker and registration
  // of the context that set it, released when it ends.
  std::shared_ptr<const Clock> clock;
  SteadyTime clockAt{};
  std::shared_ptr<Waker> clockWaker;
  Registration clockArm;
  bool cancellable = true;  // false only for the root
  // A value context has no signal of its own: it ends with the nearest ancestor that has one
  // (held here), and registers nowhere. None: this context's own.
  std::shared_ptr<ContextState> signalOf;

  std::mutex mu;
  bool done = false;
  Error err;
  Error cause;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback Cancel is running (0: none) and the task running it; releasing a
  // registration waits until its callback has finished.
  uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable finished;
  std::map<uint64_t, std::weak_ptr<ContextState>> children;
  uint64_t idInParent = 0;
  size_t sweepAt = 16;
  // This context's entry in the deadline timer (id 0: none). Ending the context removes it, so
  // contexts ended early hold nothing until their deadline.
  SteadyTime timerAt{};
  uint64_t timerId = 0;

  ContextState() = default;
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;
  ~ContextState();

  // The state that holds this context's cancellation.
  ContextState& Signal() { return signalOf ? *signalOf : *this; }

  void Cancel(Error e, Error c);
};

// Fires context deadlines. One task for the process, started on first use, stopped and joined
// at exit. The timer itself is never destroyed, so a context that outlives static destruction
// can still remove its entry.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* const timer = new DeadlineTimer;
    static const Stopper stopper{timer};
    return *timer;
  }

  // Queues a deadline and returns the id that removes it (with the same `at`). The task is woken
  // only when the new deadline is the earliest; otherwise it already waits for an earlier one.
  uint64_t Add(SteadyTime at, std::weak_ptr<ContextState> s, Error cause) {
    bool earliest = false;
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = nextId_++;
      auto it = queue_.emplace(Key{at, id}, Entry{std::move(s), std::move(cause)}).first;
      earliest = it == queue_.begin();
    }
    if (earliest) cv_.notify_one();
    return id;
  }

  // Drops a queued deadline; nothing when it has fired or was removed already. The task is not
  // woken: when the entry was the earliest it wakes at that time and waits for the next one.
  void Remove(SteadyTime at, uint64_t id) {
    std::lock_guard lock(mu_);
    queue_.erase(Key{at, id});
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Stopper {
    DeadlineTimer* timer;
    ~Stopper() { timer->Stop(); }
  };

  DeadlineTimer() : thread_([this] { Run(); }) {}

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (it->first.first > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, it->first.first);
        continue;
      }
      auto s = it->second.state.lock();
      Error cause = std::move(it->second.cause);
      queue_.erase(it);
      if (!s) continue;
      lock.unlock();
      s->Cancel(ErrDeadlineExceeded, std::move(cause));
      // This task may hold the last reference; the context's destructor takes mu_.
      s.reset();
      lock.lock();
    }
  }

  using Key = std::pair<SteadyTime, uint64_t>;  // ids break ties in the order deadlines were added
  struct Entry {
    std::weak_ptr<ContextState> state;
    Error cause;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Entry> queue_;
  uint64_t nextId_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

// Queues the deadline of s unless s has ended already (with its parent, in another task).
void ArmDeadline(const std::shared_ptr<ContextState>& s, SteadyTime at, Error cause) {
  std::lock_guard lock(s->mu);
  if (s->done) return;
  s->timerAt = at;
  s->timerId = DeadlineTimer::Get().Add(at, s, std::move(cause));
}

ContextState::~ContextState() {
  if (timerId != 0) DeadlineTimer::Get().Remove(timerAt, timerId);
}

void ContextState::Cancel(Error e, Error c) {
  std::map<uint64_t, std::weak_ptr<ContextState>> kids;
  Registration arm;
  uint64_t timer = 0;
  SteadyTime timerWhen{};
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    cause = c ? std::move(c) : err;
    kids.swap(children);
    arm = std::move(clockArm);
    timer = std::exchange(timerId, 0);
    timerWhen = timerAt;
  }
  arm.Reset();
  if (timer != 0) DeadlineTimer::Get().Remove(timerWhen, timer);
  // Callbacks are taken one at a time, so that one released meanwhile never runs and a
  // release during its run waits for it (OnDone's registration promise).
  for (;;) {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu);
      if (callbacks.empty()) break;
      auto it = callbacks.begin();
      running = it->first;
      runner = std::this_thread::get_id();
      cb = std::move(it->second);
      callbacks.erase(it);
    }
    cb();
    {
      std::lock_guard lock(mu);
      running = 0;
    }
    finished.notify_all();
  }
  for (auto& [id, w] : kids) {
    if (auto child = w.lock()) child->Cancel(err, cause);
  }
  if (parent && parent->Signal().cancellable) {
    ContextState& registeredIn = parent->Signal();
    std::lock_guard lock(registeredIn.mu);
    registeredIn.children.erase(idInParent);
  }
}

size_t QueuedDeadlinesForTest() { return DeadlineTimer::Get().Size(); }

}  // namespace detail

namespace {

std::shared_ptr<detail::ContextState> NewChild(const Context& parent) {
  auto s = std::make_shared<detail::ContextState>();
  const auto& from = parent.State();
  s->parent = from;
  s->deadline = from->deadline;
  s->clock = from->clock;
  s->clockAt = from->clockAt;
  // Registered with the context that holds the parent's signal.
  detail::ContextState* p = &from->Signal();
  if (!p->cancellable) return s;
  std::unique_lock lock(p->mu);
  if (p->done) {
    Error e = p->err, c = p->cause;
    lock.unlock();
    s->done = true;
    s->err = std::move(e);
    s->cause = std::move(c);
    return s;
  }
  s->idInParent = p->nextId++;
  p->children.emplace(s->idInParent, s);
  // Children that are never cancelled (value contexts, abandoned timeouts) leave expired
  // entries behind; sweep them whenever the table has doubled since the last sweep.
  if (p->children.size() >= 2 * p->sweepAt) {
    std::erase_if(p->children, [](const auto& kv) { return kv.second.expired(); });
    p->sweepAt = std::max<size_t>(16, p->children.size());
  }
  return s;
}

}  // namespace

Context Context::Background() {
  static const auto root = [] {
    auto s = std::make_shared<detail::ContextState>();
    s->cancellable = false;
    return s;
  }();
  return Context(root);
}

bool Context::Done() const {
  auto& s = state_->Signal();
  std::lock_guard lock(s.mu);
  return s.done;
}

Error Context::Err() const {
  auto& s = state_->Signal();
  std::lock_guard lock(s.mu);
  return s.err;
}

Error Context::Cause() const {
  auto& s = state_->Signal();
  std::lock_guard lock(s.mu);
  return s.cause;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::optional<SteadyTime> d = state_->deadline;
  if (state_->clock) {
    const SteadyTime real = std::chrono::steady_clock::now() + (state_->clockAt - state_->clock->Now());
    if (!d || real < *d) d = real;
  }
  return d;
}

const void* Context::FindValue(const void* key) const {
  for (const auto* s = state_.get(); s; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

Registration Context::OnDone(std::function<void()> fn) const {
  auto s = state_->signalOf ? state_->signalOf : state_;
  if (!s->cancellable) return {};
  std::unique_lock lock(s->mu);
  if (s->done) {
    lock.unlock();
    fn();
    return {};
  }
  uint64_t id = s->nextId++;
  s->callbacks.emplace(id, std::move(fn));
  std::weak_ptr<detail::ContextState> weak = s;
  return Registration([weak, id] {
    if (auto st = weak.lock()) {
      std::unique_lock l(st->mu);
      if (st->callbacks.erase(id)) return;
      // Running now in another task: wait for it (a callback releasing its own registration
      // does not wait for itself).
      st->finished.wait(l, [&] { return st->running != id || st->runner == std::this_thread::get_id(); });
    }
  });
}

Error Context::Sleep(Duration d) const {
  auto waker = std::make_shared<Waker>();
  auto reg = OnDone([waker] { waker->Notify(); });
  const auto until = std::chrono::steady_clock::now() + d;
  while (!Done()) {
    if (std::chrono::steady_clock::now() >= until) return {};
    waker->WaitUntil(until);
  }
  return Err();
}

void Context::WaitDone() const {
  auto waker = std::make_shared<Waker>();
  auto reg = OnDone([waker] { waker->Notify(); });
  while (!Done()) waker->WaitUntil(std::nullopt);
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = NewChild(parent);
  std::weak_ptr<detail::ContextState> weak = s;
  return {Context(s), [weak](Error cause) {
            if (auto st = weak.lock()) st->Cancel(ErrCanceled, std::move(cause));
          }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancelCause] = WithCancelCause(parent);
  return {ctx, [cancel = std::move(cancelCause)] { cancel(Error{}); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime t) {
  auto s = NewChild(parent);
  if (!s->deadline || t < *s->deadline) {
    s->deadline = t;
    if (t <= std::chrono::steady_clock::now()) {
      s->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
    } else {
      detail::ArmDeadline(s, t, ErrDeadlineExceeded);
    }
  }
  std::weak_ptr<detail::ContextState> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->Cancel(ErrCanceled, Error{});
          }};
}

std::pair<Context, CancelFunc> WithClockDeadline(const Context& parent, std::shared_ptr<const Clock> clock,
                                                 SteadyTime deadline, Error cause) {
  auto s = NewChild(parent);
  std::weak_ptr<detail::ContextState> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->Cancel(ErrCanceled, Error{});
  };
  // An earlier deadline inherited on the same clock already governs the child.
  if (s->clock == clock && s->clockAt <= deadline) return {Context(s), cancel};
  s->clock = clock;
  s->clockAt = deadline;
  if (!cause) cause = ErrDeadlineExceeded;
  if (deadline <= clock->Now()) {
    s->Cancel(ErrDeadlineExceeded, std::move(cause));
    return {Context(s), cancel};
  }
  auto fire = [weak, cause] {
    if (auto st = weak.lock()) st->Cancel(ErrDeadlineExceeded, cause);
  };
  auto waker = std::make_shared<Waker>(fire);
  Registration arm;
  if (auto real = clock->Arm(deadline, waker, arm)) {
    detail::ArmDeadline(s, *real, cause);
    return {Context(s), cancel};
  }
  {
    std::unique_lock lock(s->mu);
    s->clockWaker = waker;
    if (!s->done) {
      s->clockArm = std::move(arm);
    }
  }
  // The clock may have passed the deadline while it was being armed.
  if (deadline <= clock->Now()) fire();
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  // Never cancelled by itself: it shares its parent's signal rather than registering with it
  // (a server's requests would otherwise all register with its one base context).
  const auto& p = parent.State();
  auto s = std::make_shared<detail::ContextState>();
  s->parent = p;
  s->deadline = p->deadline;
  s->clock = p->clock;
  s->clockAt = p->clockAt;
  s->signalOf = p->signalOf ? p->signalOf : p;
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<detail::ContextState>();
  s->parent = parent.State();
  s->cancellable = false;
  return Context(s);
}

void Waker::Notify() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
  if (onNotify_) onNotify_();
}

bool Waker::WaitUntil(std::optional<SteadyTime> until) {
  std::unique_lock lock(mu_);
  if (until) {
    cv_.wait_until(lock, *until, [this] { return fired_; });
  } else {
    cv_.wait(lock, [this] { return fired_; });
  }
  return std::exchange(fired_, false);
}

}  // namespace tw::rt
