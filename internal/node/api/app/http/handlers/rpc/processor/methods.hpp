#pragma once

// The method table: which endpoint group each method belongs to, the default request rates,
// and the per-method switch built from node.rpc.endpoints.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/node/config/config.hpp"

namespace tw::processor {

using MethodName = std::string;
using GroupName = std::string;
using MethodRegistry = std::map<MethodName, GroupName, std::less<>>;

inline constexpr std::string_view kGroupTarnwell = "tarnwell";
inline constexpr std::string_view kGroupTarnwellDebug = "tarnwell_debug";
inline constexpr std::string_view kGroupEthereum = "ethereum";
inline constexpr std::string_view kGroupZkSync = "zksync";

// The 15 entries of the table, the bare prefixes "eth_" and "zks_" among them.
const MethodRegistry& ValidEndpoints();
// Requests per second per client address and method.
const std::map<std::string, double, std::less<>>& DefaultGroupRateLimits();
const std::map<std::string, double, std::less<>>& DefaultMethodRateLimits();

// The table's group for the exact name, else "ethereum" / "zksync" by prefix, else none.
std::optional<std::string_view> MethodToGroup(std::string_view method);

// True for the methods relayed to the settlement chain ("eth_" and "zks_" prefixes).
bool IsRelayed(std::string_view method);

class MethodFilterer {
 public:
  MethodFilterer(const config::EndpointGroups& groups, const config::EndpointMethods& methods);
  // A method's own entry decides; else a method of the table (or of a prefix) follows its
  // group; anything else is enabled.
  bool IsEnabled(std::string_view method) const;

 private:
  std::set<std::string, std::less<>> disabledGroups_;
  std::map<std::string, bool, std::less<>> methodOverrides_;
};

MethodFilterer NewMethodFilterer(const config::EndpointGroups& groups, const config::EndpointMethods& methods);

}  // namespace tw::processor
