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
//
// An unbuffered channel (rt::Chan<T> kick(rt::kUnbuffered)) is a rendezvous: Send, and a
// SendCase in Select, complete only once a receiver has taken the item; a Select that returns
// another case has not sent it. TrySend on it never succeeds (nothing waits to take the item
// at once); Len is always 0.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>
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

struct UnbufferedTag {};
inline constexpr UnbufferedTag kUnbuffered{};

namespace detail {

// One Select's claim on its outstanding unbuffered offers: a receiver may take one of them only
// while the Select is open (kOpen -> kTaken); the Select holds it (kBusy) while it tries a case
// that would itself consume or deposit, and closes it (kWithdrawn) once it has chosen.
struct SelectToken {
  enum State : int { kOpen = 0, kBusy = 1, kTaken = 2, kWithdrawn = 3 };
  std::atomic<int> state{kOpen};
  int offers = 0;  // offers posted; touched by the selecting task only
  std::vector<std::function<void()>> notifyOffered;  // wakes the receivers of each offered channel
};

// Cases that neither take nor deposit anything declare `static constexpr bool kPure = true`;
// every other case is tried under the Select's claim when the Select has offers outstanding.
template <class C>
constexpr bool IsPure() {
  if constexpr (requires { C::kPure; }) {
    return C::kPure;
  } else {
    return false;
  }
}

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
  // A rendezvous channel: a send completes once a receiver has taken the item.
  explicit Chan(UnbufferedTag) : s_(std::make_shared<State>(0)) {}

  bool Unbuffered() const { return s_->cap == 0; }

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
    if (s_->closed || s_->cap == 0 || s_->q.size() >= s_->cap) return false;
    s_->q.push_back(std::move(v));
    s_->waiters.NotifyAll();
    return true;
  }

  // Takes an item when one is queued.
  std::optional<T> TryRecv() const {
    std::lock_guard lock(s_->mu);
    if (s_->cap == 0) return TakeOfferLocked();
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
    if (s_->cap == 0) return TryOutcome::kNotReady;
    if (s_->q.size() >= s_->cap) return TryOutcome::kNotReady;
    s_->q.push_back(std::move(v));
    s_->waiters.NotifyAll();
    return TryOutcome::kDone;
  }
  TryOutcome TryRecvInto(std::optional<T>& out) const {
    std::lock_guard lock(s_->mu);
    if (s_->cap == 0) {
      if (auto v = TakeOfferLocked()) {
        out.emplace(std::move(*v));
        return TryOutcome::kDone;
      }
    } else if (!s_->q.empty()) {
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

  // Unbuffered channels: an item a Select offers until a receiver takes it or the Select withdraws.
  struct Offer {
    std::optional<T> value;
    std::shared_ptr<detail::SelectToken> token;
    bool taken = false;  // under the channel's lock
  };
  void Post(const std::shared_ptr<Offer>& o) const {
    std::lock_guard lock(s_->mu);
    s_->offers.push_back(o);
    s_->waiters.NotifyAll();
  }
  // kDone once taken; kClosed when the channel closed first; kNotReady while offered.
  TryOutcome OfferOutcome(const std::shared_ptr<Offer>& o) const {
    std::lock_guard lock(s_->mu);
    if (o->taken) return TryOutcome::kDone;
    if (s_->closed) return TryOutcome::kClosed;
    return TryOutcome::kNotReady;
  }
  void Withdraw(const std::shared_ptr<Offer>& o) const {
    std::lock_guard lock(s_->mu);
    std::erase(s_->offers, o);
  }
  void NotifyWaiters() const {
    std::lock_guard lock(s_->mu);
    s_->waiters.NotifyAll();
  }

  bool operator==(const Chan& o) const { return s_ == o.s_; }

 private:
  struct State {
    explicit State(size_t c) : cap(c) {}
    mutable std::mutex mu;
    std::deque<T> q;
    size_t cap;  // 0: unbuffered
    bool closed = false;
    std::list<std::shared_ptr<Offer>> offers;
    detail::WaiterList waiters;
  };
  // Takes the first offer whose Select is still open. Called with the lock held.
  std::optional<T> TakeOfferLocked() const {
    if (s_->closed) return std::nullopt;
    for (auto it = s_->offers.begin(); it != s_->offers.end();) {
      auto& o = *it;
      int open = detail::SelectToken::kOpen;
      if (o->token->state.compare_exchange_strong(open, detail::SelectToken::kTaken)) {
        o->taken = true;
        // Every offer is posted holding its value. Moving the value itself, not the optional,
        // spares g++ 12 a false maybe-uninitialized warning where this is inlined.
        std::optional<T> v(std::in_place, std::move(*o->value));
        s_->offers.erase(it);
        s_->waiters.NotifyAll();
        return v;
      }
      if (open == detail::SelectToken::kWithdrawn) {
        it = s_->offers.erase(it);
      } else {
        ++it;  // busy or taken elsewhere: its Select wakes us when it reopens
      }
    }
    return std::nullopt;
  }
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
// On an unbuffered channel: ready once a receiver has taken the value.
template <class T>
struct SendCase {
  SendCase(const Chan<T>& c, T v) : ch(c), value(std::move(v)) {}
  SendCase(SendCase&&) = default;
  SendCase& operator=(SendCase&&) = default;
  ~SendCase() {
    if (offer) ch.Withdraw(offer);
  }
  Chan<T> ch;
  T value;
  std::shared_ptr<typename Chan<T>::Offer> offer;
  std::shared_ptr<detail::SelectToken> token;

  void Bind(const std::shared_ptr<detail::SelectToken>& t) { token = t; }
  bool Offered() const { return offer != nullptr; }
  bool Taken() const { return offer && ch.OfferOutcome(offer) == Chan<T>::TryOutcome::kDone; }
  bool TryFire(Error& err) {
    if (ch.Unbuffered()) {
      auto r = offer ? ch.OfferOutcome(offer) : (ch.Closed() ? Chan<T>::TryOutcome::kClosed : Chan<T>::TryOutcome::kNotReady);
      if (r == Chan<T>::TryOutcome::kClosed) err = ErrClosed;
      return r != Chan<T>::TryOutcome::kNotReady;
    }
    auto r = ch.TrySendTo(value);
    if (r == Chan<T>::TryOutcome::kClosed) err = ErrClosed;
    return r != Chan<T>::TryOutcome::kNotReady;
  }
  std::optional<SteadyTime> Arm(const std::shared_ptr<Waker>& w, Registration& reg) {
    reg = ch.Watch(w);
    if (ch.Unbuffered() && !offer) {
      offer = std::make_shared<typename Chan<T>::Offer>();
      offer->value.emplace(std::move(value));
      offer->token = token;
      ++token->offers;
      token->notifyOffered.push_back([c = ch] { c.NotifyWaiters(); });
      ch.Post(offer);
    }
    return std::nullopt;
  }
};

// Ready once the clock reaches `at`.
struct TimerCase {
  static constexpr bool kPure = true;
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
  static constexpr bool kPure = true;
  explicit DoneCase(const Context& c) : ctx(c) {}
  Context ctx;
  bool TryFire(Error&) { return ctx.Done(); }
  std::optional<SteadyTime> Arm(const std::shared_ptr<Waker>& w, Registration& reg) {
    reg = ctx.OnDone([w] { w->Notify(); });
    return std::nullopt;
  }
};

namespace detail {

// The index of an unbuffered send case whose offer a receiver took.
template <class Tuple, size_t... I>
std::optional<size_t> TakenOffer(Tuple& cases, std::index_sequence<I...>) {
  std::optional<size_t> found;
  auto check = [&](auto& c, size_t i) {
    if constexpr (requires { c.Taken(); }) {
      if (!found && c.Taken()) found = i;
    }
  };
  (check(std::get<I>(cases), I), ...);
  return found;
}

// Tries one case. With offers outstanding, a case that takes or deposits something is tried
// only while the Select holds its claim, so that no receiver takes an offer meanwhile; an offer
// taken first wins (returned through `taken`).
template <class C>
bool TryOne(C& c, SelectToken& token, Error& err, bool& taken) {
  // Closes the token for a case that fired; false (and `taken`) when a receiver took an offer first.
  auto settle = [&] {
    int open = SelectToken::kOpen;
    if (token.state.compare_exchange_strong(open, SelectToken::kWithdrawn) || open == SelectToken::kWithdrawn) {
      return true;
    }
    taken = true;
    err = {};
    return false;
  };
  if (token.offers == 0 || IsPure<C>()) {
    if (!c.TryFire(err)) return false;
    return token.offers == 0 || settle();
  }
  if constexpr (requires { c.Taken(); }) {
    if (c.ch.Unbuffered()) {
      // Its own offer: taken (the token says so) or refused by a closed channel.
      if (!c.TryFire(err)) return false;
      return !err || settle();
    }
  }
  int open = SelectToken::kOpen;
  if (!token.state.compare_exchange_strong(open, SelectToken::kBusy)) {
    taken = open == SelectToken::kTaken;
    return false;
  }
  bool fired = c.TryFire(err);
  token.state.store(fired ? SelectToken::kWithdrawn : SelectToken::kOpen);
  if (!fired) {
    for (auto& notify : token.notifyOffered) notify();  // receivers that skipped a busy offer
  }
  return fired;
}

template <class Tuple, size_t... I>
std::optional<size_t> TryCases(Tuple& cases, SelectToken& token, Error& err, std::index_sequence<I...> seq) {
  if (token.offers > 0 && token.state.load() == SelectToken::kTaken) return TakenOffer(cases, seq);
  std::optional<size_t> fired;
  bool taken = false;
  ((!fired && !taken && TryOne(std::get<I>(cases), token, err, taken) ? void(fired = I) : void()), ...);
  if (taken) return TakenOffer(cases, seq);
  return fired;
}

// Ends a Select that gives up (its context ended): withdraws the offers, unless one was taken.
template <class Tuple, size_t... I>
std::optional<size_t> CloseToken(Tuple& cases, SelectToken& token, std::index_sequence<I...> seq) {
  if (token.offers == 0) return std::nullopt;
  int open = SelectToken::kOpen;
  if (token.state.compare_exchange_strong(open, SelectToken::kWithdrawn)) return std::nullopt;
  return TakenOffer(cases, seq);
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
  auto token = std::make_shared<detail::SelectToken>();
  [&]<size_t... I>(std::index_sequence<I...>) {
    auto bind = [&](auto& c) {
      if constexpr (requires { c.Bind(token); }) c.Bind(token);
    };
    (bind(std::get<I>(tuple)), ...);
  }(seq);
  Error err;
  if (auto i = detail::TryCases(tuple, *token, err, seq)) {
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
    if (auto i = detail::TryCases(tuple, *token, err, seq)) {
      if (err) return err;
      return *i;
    }
    if (ctx.Done()) {
      if (auto i = detail::CloseToken(tuple, *token, seq)) return *i;
      return ctx.Err();
    }
    waker->WaitUntil(until);
  }
}

// Like Select but never waits: none when no case is ready.
template <class... Cases>
std::optional<size_t> TrySelect(Cases... cases) {
  auto tuple = std::make_tuple(std::move(cases)...);
  detail::SelectToken token;  // never offers: an unbuffered send cannot complete without waiting
  Error err;
  return detail::TryCases(tuple, token, err, std::index_sequence_for<Cases...>{});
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
