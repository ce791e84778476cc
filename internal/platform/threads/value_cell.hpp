#pragma once

// Guarded value cells: one value that any task may read, replace, or replace with a function
// of the old value, each as one atomic step. ValueR uses a reader/writer lock (readers do not
// block each other); Value a plain mutex. A cell lives inside the record that owns it.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tw::threads {

template <class T>
class ValueR {
 public:
  ValueR() = default;
  explicit ValueR(T v) : val_(std::move(v)) {}
  ValueR(const ValueR&) = delete;
  ValueR& operator=(const ValueR&) = delete;

  T Get() const {
    std::shared_lock lock(sm_);
    return val_;
  }
  void Set(T v) {
    std::unique_lock lock(sm_);
    val_ = std::move(v);
  }
  // Stores f(current) under the lock. f must not use this cell and should not wait. When f
  // throws, the value is unchanged and the lock is released.
  template <class F>
  void Apply(F&& f) {
    std::unique_lock lock(sm_);
    T next = std::forward<F>(f)(val_);
    val_ = std::move(next);
  }

 private:
  T val_{};
  mutable std::shared_mutex sm_;
};

template <class T>
class Value {
 public:
  Value() = default;
  explicit Value(T v) : val_(std::move(v)) {}
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  T Get() const {
    std::lock_guard lock(sm_);
    return val_;
  }
  void Set(T v) {
    std::lock_guard lock(sm_);
    val_ = std::move(v);
  }
  template <class F>
  void Apply(F&& f) {
    std::lock_guard lock(sm_);
    T next = std::forward<F>(f)(val_);
    val_ = std::move(next);
  }

 private:
  T val_{};
  mutable std::mutex sm_;
};

template <class T>
std::unique_ptr<ValueR<T>> NewValueR(T v) {
  return std::make_unique<ValueR<T>>(std::move(v));
}

}  // namespace tw::threads
