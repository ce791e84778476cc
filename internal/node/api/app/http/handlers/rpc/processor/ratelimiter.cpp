/*
 * Decides for each RPC call whether its client may still spend a token. Allow first lets
 * whitelisted clients and unlimited methods through without a lock, then finds or creates the
 * bucket for the pair, refills it for the time passed and takes a token. Buckets live in lru_, and
 * limiters_ maps each key to its list node, so the two must change together under mu_. A
 * background task calls EvictStale until Stop ends it. Rates, whitelist and salt are set in the
 * constructor and only read afterwards.
 */
#include "internal/node/api/app/http/handlers/rpc/processor/ratelimiter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "internal/node/api/app/http/handlers/rpc/processor/methods.hpp"
#include "internal/platform/eth/keccak.hpp"

namespace tw::processor {
namespace {

// How many of the least recently seen buckets are searched for one that is full again before
// the least recently seen one is given up.
constexpr int kEvictionWindow = 64;

}  // namespace

size_t RateLimiter::KeyHash::operator()(const Key& k) const noexcept {
  // The key is a piece of a Keccak hash and already evenly spread, so its leading bytes serve as
  // the hash.
  size_t h = 0;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

RateLimiter::RateLimiter(config::EndpointGroups groups, config::EndpointMethods methods,
                         const std::vector<std::string>& whitelist, RateLimiterSettings settings)
    : groupConfigs_(std::move(groups)), methodConfigs_(std::move(methods)), settings_(std::move(settings)) {
  // MakeRoom takes lru_.back() once the cap is reached, so a cap of zero would have it read an
  // empty list.
  if (settings_.maxEntries <= 0) settings_.maxEntries = kDefaultRateLimitMaxEntries;
  if (!settings_.clock) settings_.clock = rt::RealClockPtr();
  std::random_device rd;
  for (auto& b : salt_) b = static_cast<uint8_t>(rd());
  for (const auto& entry : whitelist) {
    if (entry.find('/') != std::string::npos) {
      if (auto net = http::IPNet::Parse(entry)) whitelistCIDRs_.push_back(*net);
      continue;
    }
    // Stored in the parser's own spelling, so "::1" and "0:0:0:0:0:0:0:1" meet in one entry. Text
    // that does not parse is skipped.
    if (auto ip = http::IP::Parse(entry)) whitelistIPs_.insert(ip->String());
  }
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  stop_ = cancel;
  // Started last, because the task uses this object's clock, settings and buckets at once.
  sweeper_.emplace(threads::NewGroupNamed(ctx, "ratelimit-sweep"));
  sweeper_->Go([this](const rt::Context& c) -> rt::Error {
    while (!settings_.clock->Sleep(c, settings_.sweepPeriod)) EvictStale();
    return {};
  });
}

RateLimiter::~RateLimiter() { Stop(); }

void RateLimiter::Stop() {
  // A lock apart from mu_: the sweep task takes mu_, so waiting for it with mu_ held could
  // deadlock. A second call finds no sweeper_ and returns.
  std::lock_guard lock(stopMu_);
  if (!sweeper_) return;
  stop_();
  (void)sweeper_->Wait();
  sweeper_.reset();
}

rt::Duration RateLimiter::TokenTime(std::string_view method) const {
  const double rate = ResolveLimit(method);
  if (rate <= 0) return rt::Duration{0};
  // A rate of 4 gives 250 ms; a rate of 0.5 gives 2 s, cut to kRefusalHoldMax.
  const auto token = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(1.0 / rate));
  return std::min(token, kRefusalHoldMax);
}

double RateLimiter::ResolveLimit(std::string_view method) const {
  // A configured 0 is returned too and ends the search, so it lifts the limit even where the group
  // has one.
  if (auto it = methodConfigs_.find(std::string(method)); it != methodConfigs_.end() && it->second.RateLimit) {
    return *it->second.RateLimit;
  }
  auto group = MethodToGroup(method);
  if (group) {
    if (auto it = groupConfigs_.find(std::string(*group)); it != groupConfigs_.end() && it->second.RateLimit) {
      return *it->second.RateLimit;
    }
  }
  const auto& methodRates = DefaultMethodRateLimits();
  if (auto it = methodRates.find(method); it != methodRates.end()) return it->second;
  if (group) {
    const auto& groupRates = DefaultGroupRateLimits();
    if (auto it = groupRates.find(*group); it != groupRates.end()) return it->second;
  }
  return 0;
}

bool RateLimiter::IsWhitelisted(std::string_view clientIP) const {
  if (whitelistIPs_.contains(clientIP)) return true;
  auto ip = http::IP::Parse(clientIP);
  if (!ip) return false;
  if (whitelistIPs_.contains(ip->String())) return true;
  return std::any_of(whitelistCIDRs_.begin(), whitelistCIDRs_.end(), [&](const http::IPNet& n) { return n.Contains(*ip); });
}

std::string RateLimiter::BucketName(std::string_view method) const {
  if (ValidEndpoints().contains(std::string(method)) || methodConfigs_.contains(std::string(method))) {
    return std::string(method);
  }
  // Only a method with a group is limited; no method name starts with "#".
  return "#" + std::string(MethodToGroup(method).value_or(""));
}

RateLimiter::Key RateLimiter::Digest(std::string_view clientIP, std::string_view method) const {
  eth::Keccak256Hasher h;
  auto bytes = [](std::string_view s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  h.Update(salt_);
  h.Update(bytes(clientIP));
  h.Update(bytes(":"));
  h.Update(bytes(method));
  auto full = h.Final();
  Key k;
  std::copy_n(full.begin(), k.size(), k.begin());
  return k;
}

void RateLimiter::MakeRoom(rt::SteadyTime now) {
  if (limiters_.size() < static_cast<size_t>(settings_.maxEntries)) return;
  // A bucket idle for burst/rate seconds is full again: dropping it loses nothing.
  auto it = lru_.end();
  for (int i = 0; i < kEvictionWindow && it != lru_.begin(); ++i) {
    --it;
    // Allow creates buckets only for positive rates, so this never divides by zero. Rate 0.1 with
    // burst 1 needs 10 s, rate 2 with burst 2 needs 1 s.
    auto refill = std::chrono::duration<double>(it->burst / it->rate);
    if (now - it->lastSeen >= refill) {
      // The map entry goes first, since its key is read from the list node.
      limiters_.erase(it->key);
      lru_.erase(it);
      return;
    }
  }
  limiters_.erase(lru_.back().key);
  lru_.pop_back();
}

bool RateLimiter::Allow(std::string_view clientIP, std::string_view method) {
  if (IsWhitelisted(clientIP)) return true;
  double limit = ResolveLimit(method);
  // Written this way round so that NaN also counts as unlimited.
  if (!(limit > 0)) return true;
  Key key = Digest(ClientKey(clientIP), BucketName(method));
  rt::SteadyTime now = settings_.clock->Now();
  std::lock_guard lock(mu_);
  auto found = limiters_.find(key);
  if (found == limiters_.end()) {
    MakeRoom(now);
    double burst = std::max(1.0, std::ceil(limit));
    lru_.push_front(Bucket{.key = key, .rate = limit, .burst = burst, .tokens = burst, .last = now, .lastSeen = now});
    found = limiters_.emplace(key, lru_.begin()).first;
  } else if (found->second != lru_.begin()) {
    // Splicing relinks the node without copying it, so the iterator held in limiters_ stays valid.
    lru_.splice(lru_.begin(), lru_, found->second);
  }
  Bucket& b = *found->second;
  b.lastSeen = now;
  // The clock is read before the lock, so another thread may already have stored a later time; a
  // negative refill is avoided.
  if (now > b.last) {
    // At rate 2.5, an empty bucket regains one token in 400 ms. Fractions are kept, so refused
    // calls lose no refill.
    b.tokens = std::min(b.burst, b.tokens + std::chrono::duration<double>(now - b.last).count() * b.rate);
    b.last = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

size_t RateLimiter::Size() const {
  std::lock_guard lock(mu_);
  return limiters_.size();
}

void RateLimiter::EvictStale() {
  rt::SteadyTime now = settings_.clock->Now();
  std::lock_guard lock(mu_);
  // The list is ordered by lastSeen, oldest last.
  while (!lru_.empty() && now - lru_.back().lastSeen > settings_.idleLimit) {
    // Stops at the first bucket still within the limit; one idle for exactly idleLimit stays.
    limiters_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

std::shared_ptr<RateLimiter> NewRateLimiter(const config::EndpointGroups& groups, const config::EndpointMethods& methods,
                                            const std::vector<std::string>& whitelist, RateLimiterSettings settings) {
  return std::make_shared<RateLimiter>(groups, methods, whitelist, std::move(settings));
}

}  // namespace tw::processor
