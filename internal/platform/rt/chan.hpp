#pragma once

// Bounded, closeable channels between tasks, and Select over several sources.
//
//   rt::Chan<Event> events(64);
//   events.TrySend(e);                        // false when full or closed
//   if (auto err = events.Send(ctx, e)) ...   // waits for room; ErrClosed or ctx error
//   auto v = events.Recv(ctx);                // Result<T>: ErrClosed once closed and drained
//
//   std::optional<Event> ev; std::optional<Head> head;
//   auto which = rt::Select(ctx, rt::RecvCase(events, ev), rt::RecvCase(heads, head),
//                           rt::TimerCase(clock, deadline));
//
// A send on a closed channel is refused with ErrClosed; it never crashes.

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "internal/platform/rt/clock.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::rt {

inline const Sentinel ErrClosed{"channel closed"};

namespace detail {

// Wakers of tasks blocked on a channel; every state change notifies all of them.
class WaiterList {
 public:
  Registration Add(std::mutex& mu, const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(mu);
    auto it = wakers_.insert(wakers_.end(), w);
    return Registration([this, &mu, it] {
      std::lock_guard l(mu);
      wakers_.erase(it);
    });
  }
  // Called with the channel's lock held.
  void NotifyAll() {
    for (auto& w : wakers_) w->Notify();
  }

 private:
  std::list<std::shared_ptr<Waker>> wakers_;
};

}  // namespace detail

template <class T>
class Chan {
 public:
  // capacity 0 is treated as 1: every channel has room for at least one item.
  explicit Chan(size_t capacity = 1) : s_(std::make_shared<State>(capacity ? capacity : 1)) {}

  size_t Capacity() const { return s_->cap; }
  size_t Len() const {
    std::lock_guard lock(s_->mu);
    return s_->q.size();
  }
  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

  // Queues v when there is room; false when full or closed.
  bool TrySend(T v) const {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->q.size() >= s_->cap) return false;
    s_->q.push_back(std::move(v));
    s_->waiters.NotifyAll();
    return true;
  }

  // Takes an item when one is queued.
  std::optional<T> TryRecv() const {
    std::lock_guard lock(s_->mu);
    if (s_->q.empty()) return std::nullopt;
    T v = std::move(s_->q.front());
    s_->q.pop_front();
    s_->waiters.NotifyAll();
    return v;
  }

  // Waits for room. ErrClosed when the channel is (or becomes) closed; ctx's error when it ends.
  Error Send(const Context& ctx, T v) const;
  // Waits for an item. ErrClosed once the channel is closed and drained.
  Result<T> Recv(const Context& ctx) const;

  // Closes the channel: queued items can still be received; later sends are refused.
  // Closing twice is harmless.
  void Close() const {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->waiters.NotifyAll();
  }

  // Select support.
  enum class TryOutcome { kNotReady, kDone, kClosed };
  TryOutcome TrySendTo(T& v) const {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return TryOutcome::kClosed;
    if (s_->q.size() >= s_->cap) return TryOutcome::kNotReady;
    s_->q.push_back(std::move(v));
    s_->waiters.NotifyAll();
    return TryOutcome::kDone;
  }
  TryOutcome TryRecvInto(std::optional<T>& out) const {
    std::lock_guard lock(s_->mu);
    if (!s_->q.empty()) {
      out.emplace(std::move(s_->q.front()));
      s_->q.pop_front();
      s_->waiters.NotifyAll();
      return TryOutcome::kDone;
    }
    if (s_->closed) {
      out.reset();
      return TryOutcome::kClosed;
    }
    return TryOutcome::kNotReady;
  }
  Registration Watch(const std::shared_ptr<Waker>& w) const { return s_->waiters.Add(s_->mu, w); }

  bool operator==(const Chan& o) const { return s_ == o.s_; }

 private:
  struct State {
    explicit State(size_t c) : cap(c) {}
    mutable std::mutex mu;
    std::deque<T> q;
    size_t cap;
    bool closed = false;
    detail::WaiterList waiters;
  };
  std::shared_ptr<State> s_;
};

// ---- Select cases -------------------------------------------------------------------------

// Ready when an item arrives (out holds it) or the channel is closed and drained (out empty).
template <class T>
struct RecvCase {
  RecvCase(const Chan<T>& c, std::optional<T>& o) : ch(c), out(&o) {}
  Chan<T> ch;
  std::optional<T>* out;
  bool TryFire(Error&) { return ch.TryRecvInto(*out) != Chan<T>::TryOutcome::kNotReady; }
  std::optional<SteadyTime> Arm(const std::shared_ptr<Waker>& w, Registration& reg) {
    reg = ch.Watch(w);
    return std::nullopt;
  }
};

// Ready when the value has been queued; a closed channel makes Select fail with ErrClosed.
template <class T>
struct SendCase {
  SendCase(const Chan<T>& c, T v) : ch(c), value(std::move(v)) {}
  Chan<T> ch;
  T value;
  bool TryFire(Error& err) {
    auto r = ch.TrySendTo(value);
    if (r == Chan<T>::TryOutcome::kClosed) err = ErrClosed;
    return r != Chan<T>::TryOutcome::kNotReady;
  }
  std::optional<SteadyTime> Arm(const std::shared_ptr<Waker>& w, Registration& reg) {
    reg = ch.Watch(w);
    return std::nullopt;
  }
};

// Ready once the clock reaches `at`.
struct TimerCase {
  TimerCase(const Clock& c, SteadyTime t) : clock(&c), at(t) {}
  const Clock* clock;
  SteadyTime at;
  bool TryFire(Error&) { return clock->Now() >= at; }
  std::optional<SteadyTime> Arm(const std::shared_ptr<Waker>& w, Registration& reg) {
    return clock->Arm(at, w, reg);
  }
};

// Ready once another context ends.
struct DoneCase {
  explicit DoneCase(const Context& c) : ctx(c) {}
  Context ctx;
  bool TryFire(Error&) { return ctx.Done(); }
  std::optional<SteadyTime> Arm(const std::shared_ptr<Waker>& w, Registration& reg) {
    reg = ctx.OnDone([w] { w->Notify(); });
    return std::nullopt;
  }
};

namespace detail {

template <class Tuple, size_t... I>
std::optional<size_t> TryCases(Tuple& cases, Error& err, std::index_sequence<I...>) {
  std::optional<size_t> fired;
  ((!fired && std::get<I>(cases).TryFire(err) ? void(fired = I) : void()), ...);
  return fired;
}

inline void EarliestInto(std::optional<SteadyTime>& acc, std::optional<SteadyTime> t) {
  if (t && (!acc || *t < *acc)) acc = t;
}

}  // namespace detail

// Waits until one case is ready, trying cases in the order given, and returns its index.
// Fails with ctx's error when ctx ends first, or with ErrClosed from a send case.
template <class... Cases>
Result<size_t> Select(const Context& ctx, Cases... cases) {
  auto tuple = std::make_tuple(std::move(cases)...);
  constexpr auto seq = std::index_sequence_for<Cases...>{};
  Error err;
  if (auto i = detail::TryCases(tuple, err, seq)) {
    if (err) return err;
    return *i;
  }
  if (ctx.Done()) return ctx.Err();

  auto waker = std::make_shared<Waker>();
  std::array<Registration, sizeof...(Cases) + 1> regs;
  // The context's end (its deadline included, on whatever clock) wakes the wait through OnDone.
  std::optional<SteadyTime> until;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (detail::EarliestInto(until, std::get<I>(tuple).Arm(waker, regs[I])), ...);
  }(seq);
  regs[sizeof...(Cases)] = ctx.OnDone([waker] { waker->Notify(); });

  for (;;) {
    if (auto i = detail::TryCases(tuple, err, seq)) {
      if (err) return err;
      return *i;
    }
    if (ctx.Done()) return ctx.Err();
    waker->WaitUntil(until);
  }
}

// Like Select but never waits: none when no case is ready.
template <class... Cases>
std::optional<size_t> TrySelect(Cases... cases) {
  auto tuple = std::make_tuple(std::move(cases)...);
  Error err;
  return detail::TryCases(tuple, err, std::index_sequence_for<Cases...>{});
}

template <class T>
Error Chan<T>::Send(const Context& ctx, T v) const {
  auto r = Select(ctx, SendCase<T>(*this, std::move(v)));
  return r ? Error{} : r.error();
}

template <class T>
Result<T> Chan<T>::Recv(const Context& ctx) const {
  std::optional<T> out;
  auto r = Select(ctx, RecvCase<T>(*this, out));
  if (!r) return r.error();
  if (!out) return Error(ErrClosed);
  // In place: a received value of type Error must stay a value, not become a failure.
  return Result<T>(std::in_place, std::move(*out));
}

}  // namespace tw::rt
