#pragma once

// A component's once-guard: the first request runs the construction; later and concurrent
// requests wait for it and share its result, success or failure.

#include <mutex>

#include "internal/platform/rt/error.hpp"

namespace tw::di {

inline const rt::Sentinel ErrNotBuilt{"not built yet"};

template <typename T>
class Once {
 public:
  template <typename F>
  rt::Result<T> Do(F&& construct) {
    std::lock_guard lock(mu_);
    if (!done_) {
      result_ = construct();
      done_ = true;
    }
    return result_;
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  rt::Result<T> result_{rt::Error{ErrNotBuilt}};
};

}  // namespace tw::di
