/*
 * Checks the method table, the per-method switch and the choice of a request rate, the last two as
 * tables of named cases. Each case builds a fresh object from its own configuration, so no state
 * passes from one to the next, and SCOPED_TRACE puts the case's name into a failure's output.
 */
#include "internal/node/api/app/http/handlers/rpc/processor/methods.hpp"

#include <gtest/gtest.h>

#include "internal/node/api/app/http/handlers/rpc/processor/ratelimiter.hpp"

namespace tw::processor {
namespace {

using config::EndpointConfig;

TEST(MethodTable, FifteenEntriesAndGroups) {
  EXPECT_EQ(ValidEndpoints().size(), 15u);
  EXPECT_EQ(MethodToGroup("tarn_call"), "tarnwell");
  EXPECT_EQ(MethodToGroup("tarn_dbg_trie"), "tarnwell_debug");
  EXPECT_EQ(MethodToGroup("eth_getBalance"), "ethereum");
  EXPECT_EQ(MethodToGroup("zks_getL1BatchNumber"), "zksync");
  // The prefix "tarn_" alone gives no group: methods of the node itself must be in the table by
  // their exact name.
  EXPECT_EQ(MethodToGroup("tarn_unknown"), std::nullopt);
  // Without the underscore this is neither a table entry nor a prefix match.
  EXPECT_EQ(MethodToGroup("eth"), std::nullopt);
}

// One configuration with several questions put to the same filterer.
struct FilterCase {
  std::string name;
  config::EndpointGroups groups;
  config::EndpointMethods methods;
  std::vector<std::pair<std::string, bool>> expect;
};

TEST(MethodFilterer, Table) {
  const std::vector<FilterCase> cases = {
      {"nothing configured", {}, {}, {{"tarn_call", true}, {"eth_call", true}, {"whatever", true}}},
      {"ethereum off, one method back on",
       {{"ethereum", EndpointConfig{false, std::nullopt}}},
       {{"eth_sendRawTransaction", EndpointConfig{true, std::nullopt}}},
       {{"eth_sendRawTransaction", true}, {"eth_call", false}, {"eth_", false}, {"zks_x", true}}},
      {"tarn_call off in an enabled group",
       {{"tarnwell", EndpointConfig{true, std::nullopt}}},
       {{"tarn_call", EndpointConfig{false, std::nullopt}}},
       {{"tarn_call", false}, {"tarn_syncing", true}}},
      {"debug group off", {{"tarnwell_debug", EndpointConfig{false, std::nullopt}}}, {}, {{"tarn_dbg_ping", false}, {"tarn_syncing", true}}},
      {"unknown methods pass", {{"tarnwell", EndpointConfig{false, std::nullopt}}}, {}, {{"foo", true}, {"tarn_subscribe", true}}},
      {"zksync off", {{"zksync", EndpointConfig{false, std::nullopt}}}, {}, {{"zks_x", false}, {"eth_x", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MethodFilterer f = NewMethodFilterer(c.groups, c.methods);
    for (const auto& [method, enabled] : c.expect) EXPECT_EQ(f.IsEnabled(method), enabled) << method;
  }
}

// A limit of 0 stands for no limiting, whether it was configured or the method has no group.
struct LimitCase {
  std::string name;
  config::EndpointGroups groups;
  config::EndpointMethods methods;
  std::string method;
  double limit;
};

TEST(RateLimiter, ResolveLimitTable) {
  // The cases fix the order of the sources: configured method, configured group, default method,
  // default group. With 7 set for the group, "tarn_call" gets 7 and not its default 2. An entry
  // without a rate is passed over, but a configured 0 counts as a rate and stops the search, so
  // "eth_call" gets 0 and not 50.
  const std::vector<LimitCase> cases = {
      {"default method rate", {}, {}, "tarn_call", 2},
      {"default schema rate", {}, {}, "tarn_getContractSchema", 2},
      {"default group rate", {}, {}, "tarn_syncing", 20},
      {"debug group", {}, {}, "tarn_dbg_ping", 2},
      {"ethereum prefix", {}, {}, "eth_anything", 50},
      {"zksync prefix", {}, {}, "zks_anything", 50},
      {"no group", {}, {}, "foo", 0},
      {"configured method first", {{"tarnwell", {true, 7}}}, {{"tarn_call", {true, 5}}}, "tarn_call", 5},
      {"configured group beats default method", {{"tarnwell", {true, 7}}}, {}, "tarn_call", 7},
      {"enabled without rate falls through", {{"tarnwell", {true, std::nullopt}}}, {{"tarn_call", {true, std::nullopt}}}, "tarn_call", 2},
      {"zero switches limiting off", {}, {{"eth_call", {true, 0}}}, "eth_call", 0},
      {"relayed method configured", {}, {{"eth_sendRawTransaction", {true, 1.5}}}, "eth_sendRawTransaction", 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimiter rl(c.groups, c.methods, {}, {});
    EXPECT_DOUBLE_EQ(rl.ResolveLimit(c.method), c.limit);
  }
}

}  // namespace
}  // namespace tw::processor
