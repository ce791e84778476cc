#include "internal/node/api/app/http/handlers/rpc/processor/ratelimiter.hpp"

#include <random>

#include <gtest/gtest.h>

#include "test/fakechain/fake_server.hpp"

namespace tw::processor {
namespace {

using namespace std::chrono_literals;
using config::EndpointConfig;

class LimiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<RateLimiter> Make(config::EndpointMethods methods = {}, std::vector<std::string> whitelist = {},
                                    int maxEntries = 0) {
    return NewRateLimiter({}, methods, whitelist, {.maxEntries = maxEntries, .clock = clock});
  }
  // Waits until the sweep task sleeps towards a time still ahead (it has swept up to now).
  bool SweepIdle() const {
    return fakechain::FakeServer::Eventually([&] {
      auto next = clock->NextWaiter();
      return next && *next > clock->Now();
    });
  }
  // How many calls in a row are allowed before the first refusal.
  static int Burst(RateLimiter& rl, std::string_view ip, std::string_view method) {
    int n = 0;
    while (rl.Allow(ip, method) && n < 1000) ++n;
    return n;
  }
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
};

TEST_F(LimiterTest, BurstsFollowTheRate) {
  struct Case {
    double rate;
    int burst;
    rt::Duration oneToken;
  };
  for (const Case& c : std::vector<Case>{{2, 2, 500ms}, {2.5, 3, 400ms}, {0.5, 1, 2s}}) {
    SCOPED_TRACE(c.rate);
    auto rl = Make({{"eth_x", EndpointConfig{true, c.rate}}});
    EXPECT_EQ(Burst(*rl, "1.2.3.4", "eth_x"), c.burst);
    clock->Advance(c.oneToken - 1ms);
    EXPECT_FALSE(rl->Allow("1.2.3.4", "eth_x"));
    clock->Advance(1ms);
    EXPECT_TRUE(rl->Allow("1.2.3.4", "eth_x"));
    EXPECT_FALSE(rl->Allow("1.2.3.4", "eth_x"));
  }
}

TEST_F(LimiterTest, BucketsAreIndependentPerClientAndMethod) {
  auto rl = Make();
  EXPECT_EQ(Burst(*rl, "1.2.3.4", "tarn_call"), 2);
  EXPECT_TRUE(rl->Allow("1.2.3.4", "tarn_syncing"));
  EXPECT_TRUE(rl->Allow("1.2.3.5", "tarn_call"));
  EXPECT_EQ(Burst(*rl, "1.2.3.4", "unknown_method"), 1000);  // no group: never limited
}

// A client cannot multiply its rate by renaming what it calls or by moving within its IPv6 /64:
// after one (client, method) has spent its bucket, the other call of each case is refused
// exactly when the two share a bucket.
TEST_F(LimiterTest, SharedBucketsByGroupAndIPv6Network) {
  struct Case {
    const char* name;
    std::string ip1, method1, ip2, method2;
    bool shared;
  };
  auto rl = Make({{"eth_sendRawTransaction", EndpointConfig{true, 5}}});
  for (const Case& c : std::vector<Case>{
           {"unlisted eth_ names", "203.0.113.1", "eth_a", "203.0.113.1", "eth_b", true},
           {"unlisted zks_ names", "203.0.113.2", "zks_a", "203.0.113.2", "zks_getWhatever", true},
           {"the groups apart", "203.0.113.3", "eth_a", "203.0.113.3", "zks_a", false},
           {"another client", "203.0.113.4", "eth_a", "203.0.113.5", "eth_a", false},
           {"a configured method keeps its own", "203.0.113.6", "eth_a", "203.0.113.6", "eth_sendRawTransaction", false},
           {"listed methods keep their own", "203.0.113.7", "tarn_call", "203.0.113.7", "tarn_getContractSchema", false},
           {"one IPv6 /64", "2001:db8:1:2::1", "tarn_call", "2001:db8:1:2:ffff::9", "tarn_call", true},
           {"another IPv6 /64", "2001:db8:1:2::1", "tarn_syncing", "2001:db8:1:3::1", "tarn_syncing", false},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(Burst(*rl, c.ip1, c.method1), 0);
    EXPECT_EQ(rl->Allow(c.ip2, c.method2), !c.shared);
  }
}

TEST_F(LimiterTest, WhitelistByAddressAndRange) {
  auto rl = Make({}, {"10.0.0.0/8", "::1", "192.168.1.7", "not an address"});
  for (std::string ip : {"10.1.2.3", "::1", "0:0:0:0:0:0:0:1", "192.168.1.7"}) {
    SCOPED_TRACE(ip);
    EXPECT_TRUE(rl->IsWhitelisted(ip));
    EXPECT_EQ(Burst(*rl, ip, "tarn_call"), 1000);
  }
  EXPECT_FALSE(rl->IsWhitelisted("192.168.1.8"));
  EXPECT_FALSE(rl->IsWhitelisted("not an address"));
  EXPECT_EQ(Burst(*rl, "192.168.1.8", "tarn_call"), 2);
}

TEST_F(LimiterTest, SweepDropsIdleBuckets) {
  auto rl = Make();
  EXPECT_EQ(Burst(*rl, "1.2.3.4", "tarn_call"), 2);
  ASSERT_TRUE(SweepIdle());
  clock->Advance(300s);  // first sweep: the bucket is 300 s idle, kept
  ASSERT_TRUE(SweepIdle());
  EXPECT_EQ(rl->Size(), 1u);
  clock->Advance(301s);  // the second sweep runs at 601 s: idle past 600 s
  ASSERT_TRUE(SweepIdle());
  EXPECT_EQ(rl->Size(), 0u);
  EXPECT_EQ(Burst(*rl, "1.2.3.4", "tarn_call"), 2);
}

TEST_F(LimiterTest, CapHoldsUnderRandomNames) {
  auto rl = Make({}, {}, 1000);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    rl->Allow("203.0.113." + std::to_string(rng() % 256), "eth_" + std::to_string(rng()));
    if (i % 1000 == 0) {
      ASSERT_LE(rl->Size(), 1000u);
    }
  }
  EXPECT_LE(rl->Size(), 1000u);
}

TEST_F(LimiterTest, CapEvictsFullBucketsBeforeTheLeastRecentlySeen) {
  // a: one token per 10 s; b: tarn_call, full again 1 s after its last use.
  auto rl = Make({{"eth_slow", EndpointConfig{true, 0.1}}}, {}, 2);
  EXPECT_TRUE(rl->Allow("1.1.1.1", "eth_slow"));
  clock->Advance(1s);
  EXPECT_TRUE(rl->Allow("1.1.1.1", "tarn_call"));
  clock->Advance(2s);
  EXPECT_TRUE(rl->Allow("2.2.2.2", "tarn_call"));  // needs room: b goes, a stays
  EXPECT_EQ(rl->Size(), 2u);
  EXPECT_FALSE(rl->Allow("1.1.1.1", "eth_slow"));  // a kept its empty bucket
  // Nothing full now: the least recently seen goes.
  EXPECT_TRUE(rl->Allow("3.3.3.3", "eth_slow"));
  EXPECT_EQ(rl->Size(), 2u);
}

}  // namespace
}  // namespace tw::processor
