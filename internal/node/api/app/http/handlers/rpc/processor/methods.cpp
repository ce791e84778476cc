/*
 * Maps a method name to its endpoint group and decides from the configuration whether the method
 * is switched on. The tables are function-local statics, built on first use and constant
 * afterwards, so references and views into them stay valid. MethodFilterer copies what it needs
 * from the configuration when it is built, and each later question is only a lookup.
 */
#include "internal/node/api/app/http/handlers/rpc/processor/methods.hpp"

namespace tw::processor {

const MethodRegistry& ValidEndpoints() {
  static const MethodRegistry table = {
      {"tarn_call", std::string(kGroupTarnwell)},
      {"tarn_getContractSchema", std::string(kGroupTarnwell)},
      {"tarn_getTransactionStatus", std::string(kGroupTarnwell)},
      {"tarn_getTransactionReceipt", std::string(kGroupTarnwell)},
      {"tarn_getContractState", std::string(kGroupTarnwell)},
      {"tarn_getContractCode", std::string(kGroupTarnwell)},
      {"tarn_estimateGas", std::string(kGroupTarnwell)},
      {"tarn_protocolVersion", std::string(kGroupTarnwell)},
      {"tarn_syncing", std::string(kGroupTarnwell)},
      {"tarn_dbg_ping", std::string(kGroupTarnwellDebug)},
      {"tarn_dbg_load_test", std::string(kGroupTarnwellDebug)},
      {"tarn_dbg_trie", std::string(kGroupTarnwellDebug)},
      {"tarn_dbg_traceTransaction", std::string(kGroupTarnwellDebug)},
      {"eth_", std::string(kGroupEthereum)},
      {"zks_", std::string(kGroupZkSync)},
  };
  return table;
}

const std::map<std::string, double, std::less<>>& DefaultGroupRateLimits() {
  static const std::map<std::string, double, std::less<>> rates = {
      {std::string(kGroupTarnwell), 20},
      {std::string(kGroupTarnwellDebug), 2},
      {std::string(kGroupEthereum), 50},
      {std::string(kGroupZkSync), 50},
  };
  return rates;
}

const std::map<std::string, double, std::less<>>& DefaultMethodRateLimits() {
  static const std::map<std::string, double, std::less<>> rates = {{"tarn_call", 2}, {"tarn_getContractSchema", 2}};
  return rates;
}

std::optional<std::string_view> MethodToGroup(std::string_view method) {
  const auto& table = ValidEndpoints();
  // The view points into the static table, so it outlives the call. The bare names "eth_" and
  // "zks_" are found here, while "eth_getBalance" is not in the table and falls to the prefix
  // tests.
  if (auto it = table.find(method); it != table.end()) return std::string_view(it->second);
  if (method.starts_with("eth_")) return kGroupEthereum;
  if (method.starts_with("zks_")) return kGroupZkSync;
  return std::nullopt;
}

bool IsRelayed(std::string_view method) { return method.starts_with("eth_") || method.starts_with("zks_"); }

MethodFilterer::MethodFilterer(const config::EndpointGroups& groups, const config::EndpointMethods& methods) {
  for (const auto& [name, cfg] : groups) {
    // Only switched-off groups are kept, so a group the configuration leaves out counts as
    // enabled.
    if (!cfg.Enabled) disabledGroups_.insert(name);
  }
  for (const auto& [name, cfg] : methods) methodOverrides_[name] = cfg.Enabled;
}

bool MethodFilterer::IsEnabled(std::string_view method) const {
  // The method's own entry wins in both directions: with "ethereum" off, "eth_sendRawTransaction"
  // can stay on, and "tarn_call" can be off in an enabled group.
  if (auto it = methodOverrides_.find(method); it != methodOverrides_.end()) return it->second;
  auto group = MethodToGroup(method);
  return !group || !disabledGroups_.contains(*group);
}

MethodFilterer NewMethodFilterer(const config::EndpointGroups& groups, const config::EndpointMethods& methods) {
  return MethodFilterer(groups, methods);
}

}  // namespace tw::processor
