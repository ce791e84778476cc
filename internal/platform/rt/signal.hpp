#pragma once

// A one-shot broadcast: armed, it holds every waiter; fired, it releases all present and future
// waiters at once and stays fired. Firing twice is harmless. Copies share one signal. It is a
// closed channel underneath, so a Select waits on it next to anything else:
//
//   rt::Signal ready;
//   ready.Fire();
//   auto which = rt::Select(ctx, rt::SignalCase(ready), rt::TimerCase(clock, at));

#include <variant>

#include "internal/platform/rt/chan.hpp"

namespace tw::rt {

class Signal {
 public:
  Signal() : ch_(1) {}
  // Over a channel that another part closes to signal (it must never carry items).
  explicit Signal(Chan<std::monostate> closedToFire) : ch_(std::move(closedToFire)) {}

  void Fire() const { ch_.Close(); }
  bool Fired() const { return ch_.Closed(); }
  // Success once fired; the context's error when it ends first.
  Error Wait(const Context& ctx) const;

  bool operator==(const Signal& o) const { return ch_ == o.ch_; }

 private:
  friend struct SignalCase;
  Chan<std::monostate> ch_;
};

// Ready once the signal has fired.
struct SignalCase {
  static constexpr bool kPure = true;
  explicit SignalCase(const Signal& s) : ch(s.ch_) {}
  Chan<std::monostate> ch;
  bool TryFire(Error&) { return ch.Closed(); }
  std::optional<SteadyTime> Arm(const std::shared_ptr<Waker>& w, Registration& reg) {
    reg = ch.Watch(w);
    return std::nullopt;
  }
};

inline Error Signal::Wait(const Context& ctx) const {
  auto r = Select(ctx, SignalCase(*this));
  return r ? Error{} : r.error();
}

}  // namespace tw::rt
