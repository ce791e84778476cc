#pragma once

// A generic in-memory map behind a reader/writer lock, and the interface its users hold.

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/platform/rt/error.hpp"

namespace tw::cache {

inline const rt::Sentinel ErrKeyNotFound{"key not found in cache"};

template <class K, class V>
class Cache {
 public:
  virtual ~Cache() = default;
  // ErrKeyNotFound when the key is absent.
  virtual rt::Error Delete(const K& key) = 0;
  virtual std::optional<V> Get(const K& key) const = 0;
  // Stores or replaces.
  virtual void Set(const K& key, V value) = 0;
};

template <class K, class V, class Hash = std::hash<K>>
class InMemoryCache final : public Cache<K, V> {
 public:
  // The name only labels the instance.
  explicit InMemoryCache(std::string name) : name_(std::move(name)) {}

  rt::Error Delete(const K& key) override {
    std::unique_lock lock(sm_);
    if (data_.erase(key) == 0) return ErrKeyNotFound;
    return {};
  }
  std::optional<V> Get(const K& key) const override {
    std::shared_lock lock(sm_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }
  void Set(const K& key, V value) override {
    std::unique_lock lock(sm_);
    data_.insert_or_assign(key, std::move(value));
  }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::unordered_map<K, V, Hash> data_;
  mutable std::shared_mutex sm_;
};

}  // namespace tw::cache
