#pragma once

// Per-client, per-method token buckets. A bucket of rate r holds ceil(r) tokens (at least one),
// starts full and refills continuously; a request that finds less than one token is refused.
// Buckets are keyed by a salted digest of the client address and the method, so a key costs
// the same whatever the caller sends, and their number is capped: past the cap a new bucket
// first replaces one that has been idle long enough to be full again, else the least recently
// seen. A sweep every few minutes drops buckets idle for longer still.

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/node/config/config.hpp"
#include "internal/platform/http/address.hpp"
#include "internal/platform/rt/clock.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::processor {

inline constexpr int kDefaultRateLimitMaxEntries = 100000;
// The longest a refusal is held back.
inline constexpr rt::Duration kRefusalHoldMax = std::chrono::seconds{1};

struct RateLimiterSettings {
  // node.rpc.ratelimit_max_entries; 0 or less: the default.
  int maxEntries = kDefaultRateLimitMaxEntries;
  std::shared_ptr<const rt::Clock> clock = rt::RealClockPtr();
  rt::Duration sweepPeriod = std::chrono::seconds{300};
  rt::Duration idleLimit = std::chrono::seconds{600};
  // node.rpc.client_ipv6_prefix: IPv6 clients are counted by their network of this many bits.
  int clientV6PrefixBits = http::kDefaultClientV6PrefixBits;
};

class RateLimiter {
 public:
  RateLimiter(config::EndpointGroups groups, config::EndpointMethods methods, const std::vector<std::string>& whitelist,
              RateLimiterSettings settings);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes a token from the bucket of (client, method): the client is its address (an IPv6 one
  // by its network, http::ClientKey); a method the method table does not list and that has no
  // configured entry is charged to its group's bucket, so new names do not bring new tokens.
  bool Allow(std::string_view clientIP, std::string_view method);
  // The method's rate: its configured rate, its group's configured rate, its default rate,
  // its group's default rate, else 0 (not limited).
  double ResolveLimit(std::string_view method) const;
  // The time one token of the method's bucket takes to come back, at most kRefusalHoldMax (0:
  // not limited). What a refused call's answer, or its connection's next call, waits: a client
  // that loops on refusals gets no more of them than its rate.
  rt::Duration TokenTime(std::string_view method) const;
  bool IsWhitelisted(std::string_view clientIP) const;
  // What one client's budgets are counted under (also the WebSocket per-address cap).
  std::string ClientKey(std::string_view clientIP) const { return http::ClientKey(clientIP, settings_.clientV6PrefixBits); }
  // Stops the sweep task and waits for it.
  void Stop();

  size_t Size() const;
  // Drops the buckets idle for longer than the idle limit (the periodic sweep).
  void EvictStale();

 private:
  using Key = std::array<uint8_t, 16>;
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Bucket {
    Key key{};
    double rate = 0;
    double burst = 0;
    double tokens = 0;
    rt::SteadyTime last{};      // last refill
    rt::SteadyTime lastSeen{};  // last consulted
  };
  using List = std::list<Bucket>;

  Key Digest(std::string_view clientIP, std::string_view method) const;
  std::string BucketName(std::string_view method) const;
  void MakeRoom(rt::SteadyTime now);

  config::EndpointGroups groupConfigs_;
  config::EndpointMethods methodConfigs_;
  std::set<std::string, std::less<>> whitelistIPs_;
  std::vector<http::IPNet> whitelistCIDRs_;
  RateLimiterSettings settings_;
  std::array<uint8_t, 32> salt_{};

  mutable std::mutex mu_;
  List lru_;  // most recently seen first
  std::unordered_map<Key, List::iterator, KeyHash> limiters_;

  std::mutex stopMu_;
  rt::CancelFunc stop_;
  std::optional<threads::Group> sweeper_;
};

std::shared_ptr<RateLimiter> NewRateLimiter(const config::EndpointGroups& groups, const config::EndpointMethods& methods,
                                            const std::vector<std::string>& whitelist, RateLimiterSettings settings = {});

}  // namespace tw::processor
