#pragma once

// Cancellation contexts: a signal with an optional deadline, a cause and a few values. Every
// operation that waits takes `const rt::Context&` first. Children inherit the parent's
// cancellation, its cause and its deadline; values are looked up from the child to the root.

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/platform/rt/error.hpp"

namespace tw::rt {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct ContextState;
// Deadlines the process's timer holds (contexts with a deadline that have not ended); for tests.
size_t QueuedDeadlinesForTest();
}

class Clock;
class Context;
using CancelFunc = std::function<void()>;

// Ends a registration (a context callback, a channel waiter) when destroyed.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::function<void()> release) : release_(std::move(release)) {}
  Registration(Registration&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Reset();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset() {
    if (release_) std::exchange(release_, nullptr)();
  }

 private:
  std::function<void()> release_;
};

// A typed key for context values; keys compare by identity, so declare each once:
//   inline const rt::ContextKey<Fields> kFieldsKey{"logging.fields"};
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}
  std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

class Context {
 public:
  // The root context: never cancelled, no deadline, no values. A default-made context is it.
  static Context Background();
  Context() : Context(Background()) {}

  // True once the context is cancelled or its deadline has passed.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; success while live.
  Error Err() const;
  // The cause given at cancellation (inherited from the ancestor that was cancelled); Err()
  // when none was given; success while live.
  Error Cause() const;
  // The deadline in steady (real) time. A deadline set on another clock (WithClockDeadline)
  // is given as the real instant that is as far away as that clock's deadline is now.
  std::optional<SteadyTime> Deadline() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Waits for d or until the context ends; returns Err() when the context ended first.
  Error Sleep(Duration d) const;
  // Waits until the context ends.
  void WaitDone() const;

  // Runs fn once when the context ends (at once, in this task, when it already has). fn runs
  // in the task that cancels, outside every lock; it must be short and must not throw. The
  // registration lasts until the returned handle is destroyed or reset; once that returns, fn
  // is not running and never will.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  const std::shared_ptr<detail::ContextState>& State() const { return state_; }

 private:
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, SteadyTime t);
  friend Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value);
  friend Context WithoutCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithClockDeadline(const Context& parent, std::shared_ptr<const Clock> clock,
                                                          SteadyTime deadline, Error cause);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<detail::ContextState> state_;
};

using CancelCauseFunc = std::function<void(Error)>;

// A child that is cancelled by the returned function (cause ErrCanceled) or with its parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child cancelled with the given cause; an empty cause means ErrCanceled.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that ends at the earlier of t and the parent's deadline.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime t);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);

Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value);

// A context with the parent's values that is never cancelled and has no deadline: for
// clean-up work that must run to its end after the parent has ended.
Context WithoutCancel(const Context& parent);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueImpl(parent, &key, std::make_shared<const T>(std::move(value)));
}

// A wake-up flag shared (through std::shared_ptr) by a waiting task and whoever may wake it.
class Waker {
 public:
  Waker() = default;
  // A waker that also runs fn (outside its lock) on every Notify.
  explicit Waker(std::function<void()> fn) : onNotify_(std::move(fn)) {}
  void Notify();
  // Waits until notified or until `until` (forever when absent); clears the flag and returns
  // whether it was set.
  bool WaitUntil(std::optional<SteadyTime> until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  std::function<void()> onNotify_;
};

}  // namespace tw::rt
