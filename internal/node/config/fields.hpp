/*
 * Maps each configuration record to its YAML keys at compile time, with no state of its own.
 * Overload resolution picks the VisitFields for the exact record type, and that overload hands its
 * members to the visitor one by one in a fixed order. A member that is itself a record is passed
 * like any other field; going down into it is the visitor's job, by calling VisitFields again. The
 * keys met on the way down form dotted paths such as node.rpc.port.
 */
#pragma once

// The file keys of every configuration record, in record order, listed once and walked by the
// decoder, the encoder and the zero checks:
//   VisitFields(visitor, record) calls visitor.Field("yaml key", record.Member, omit)
// for each member that lives in the file. Settings that never come from the file (tokens,
// the fallback signing key, Upgrade) are not listed.

#include <concepts>
#include <type_traits>

#include "internal/node/config/config.hpp"

namespace tw::config::fields {

// kEmpty: Save leaves the key out when it holds zero, empty or none and its built-in default
// does too (so that the file reads back to the same configuration).
enum class Omit { kNever, kEmpty };

// False for each type without a specialization below, so a number, string or list counts as a
// plain value. A new record needs both a specialization and a VisitFields overload; nothing in
// this header ties the two together.
template <class T>
inline constexpr bool kIsRecord = false;
template <> inline constexpr bool kIsRecord<FileConfig> = true;
template <> inline constexpr bool kIsRecord<LoggingConfig> = true;
template <> inline constexpr bool kIsRecord<WebSocketConfig> = true;
template <> inline constexpr bool kIsRecord<RPCConfig> = true;
template <> inline constexpr bool kIsRecord<OpsEndpointsConfig> = true;
template <> inline constexpr bool kIsRecord<OpsConfig> = true;
template <> inline constexpr bool kIsRecord<AdminConfig> = true;
template <> inline constexpr bool kIsRecord<DevConfig> = true;
template <> inline constexpr bool kIsRecord<NodeConfig> = true;
template <> inline constexpr bool kIsRecord<RollupConfig> = true;
template <> inline constexpr bool kIsRecord<ConsensusConfig> = true;
template <> inline constexpr bool kIsRecord<MerkleForestConfig> = true;
template <> inline constexpr bool kIsRecord<MerkleTreeConfig> = true;
template <> inline constexpr bool kIsRecord<ZelkorConfig> = true;
template <> inline constexpr bool kIsRecord<MetricsCollectorConfig> = true;
template <> inline constexpr bool kIsRecord<MetricsCollectorsConfig> = true;
template <> inline constexpr bool kIsRecord<MetricsConfig> = true;
template <> inline constexpr bool kIsRecord<rawConfig> = true;
template <> inline constexpr bool kIsRecord<Config> = true;

// Accepts R and const R, but no type derived from R. C is deduced with its const, so one overload
// serves a visitor that fills a record and one that may only read it.
template <class C, class R>
concept Is = std::same_as<std::remove_const_t<C>, R>;

// A two-argument call leaves the omit choice to the default of the visitor's own Field.
template <class V, Is<FileConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("enabled", c.Enabled);
  v.Field("level", c.Level);
  v.Field("folder", c.Folder);
  v.Field("maxsize", c.MaxSize);
  v.Field("maxage", c.MaxAge);
  v.Field("maxbackups", c.MaxBackups);
  v.Field("localtime", c.LocalTime);
  v.Field("compress", c.Compress);
}

template <class V, Is<LoggingConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("level", c.Level);
  v.Field("json", c.JSON);
  v.Field("file", c.File, Omit::kEmpty);
}

// For the keys marked kEmpty, a zero still has to be written when the default is not zero. If the
// default port were 9000, leaving out a port of 0 would bring 9000 back on the next load.
template <class V, Is<WebSocketConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("enabled", c.Enabled);
  v.Field("host", c.Host, Omit::kEmpty);
  v.Field("port", c.Port, Omit::kEmpty);
  v.Field("path", c.Path, Omit::kEmpty);
  v.Field("origins", c.Origins, Omit::kEmpty);
  v.Field("max_conns", c.MaxConns, Omit::kEmpty);
  v.Field("max_conns_per_ip", c.MaxConnsPerIP, Omit::kEmpty);
  v.Field("max_subs_per_conn", c.MaxSubsPerConn, Omit::kEmpty);
  v.Field("outbox_size", c.OutboxSize, Omit::kEmpty);
  v.Field("outbox_bytes", c.OutboxBytes, Omit::kEmpty);
  v.Field("total_outbox_bytes", c.TotalOutboxBytes, Omit::kEmpty);
  v.Field("write_timeout", c.WriteTimeout, Omit::kEmpty);
  v.Field("ping_interval", c.PingInterval, Omit::kEmpty);
  v.Field("max_message_bytes", c.MaxMessageBytes, Omit::kEmpty);
}

// From the top, these keys lie under node.rpc. LoadRawConfig spells node.rpc.chain_read_timeout as
// literal text, so a key renamed here must be renamed there too, or the search for the file that
// set it finds nothing.
template <class V, Is<RPCConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("host", c.Host, Omit::kEmpty);
  v.Field("port", c.Port);
  v.Field("ratelimit_whitelist", c.RateLimitWhitelist, Omit::kEmpty);
  v.Field("ratelimit_max_entries", c.RateLimitMaxEntries, Omit::kEmpty);
  v.Field("endpoints", c.Endpoints, Omit::kEmpty);
  v.Field("max_request_body_bytes", c.MaxRequestBodyBytes, Omit::kEmpty);
  v.Field("max_batch_size", c.MaxBatchSize, Omit::kEmpty);
  v.Field("max_calldata_bytes", c.MaxCalldataBytes, Omit::kEmpty);
  v.Field("max_contract_code_bytes", c.MaxContractCodeBytes, Omit::kEmpty);
  v.Field("max_call_gas", c.MaxCallGas, Omit::kEmpty);
  v.Field("max_concurrent_vm_calls", c.MaxConcurrentVMCalls, Omit::kEmpty);
  v.Field("max_concurrent_vm_calls_per_client", c.MaxConcurrentVMCallsPerClient, Omit::kEmpty);
  v.Field("chain_read_timeout", c.ChainReadTimeout, Omit::kEmpty);
  v.Field("max_contract_state_bytes", c.MaxContractStateBytes, Omit::kEmpty);
  v.Field("allowed_origins", c.AllowedOrigins, Omit::kEmpty);
  v.Field("trusted_proxies", c.TrustedProxies, Omit::kEmpty);
  v.Field("websocket", c.WebSocket, Omit::kEmpty);
  v.Field("max_conns", c.MaxConns, Omit::kEmpty);
  v.Field("max_conns_per_client", c.MaxConnsPerClient, Omit::kEmpty);
  v.Field("client_ipv6_prefix", c.ClientIPv6Prefix, Omit::kEmpty);
  v.Field("relay_max_in_flight", c.RelayMaxInFlight, Omit::kEmpty);
  v.Field("relay_max_response_bytes", c.RelayMaxResponseBytes, Omit::kEmpty);
}

template <class V, Is<OpsEndpointsConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("metrics", c.Metrics);
  v.Field("health", c.Health);
}

// The connection limits have the same keys in the rpc and admin records. The enclosing key keeps
// them apart: node.ops.max_conns here, node.rpc.max_conns there.
template <class V, Is<OpsConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("port", c.Port);
  v.Field("endpoints", c.Endpoints, Omit::kEmpty);
  v.Field("max_conns", c.MaxConns, Omit::kEmpty);
  v.Field("max_conns_per_client", c.MaxConnsPerClient, Omit::kEmpty);
}

template <class V, Is<AdminConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("port", c.Port);
  v.Field("host", c.Host, Omit::kEmpty);
  v.Field("max_body_bytes", c.MaxBodyBytes, Omit::kEmpty);
  v.Field("max_conns", c.MaxConns, Omit::kEmpty);
  v.Field("max_conns_per_client", c.MaxConnsPerClient, Omit::kEmpty);
}

template <class V, Is<DevConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("disableSubscription", c.DisableSubscription);
}

template <class V, Is<NodeConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("id", c.ID, Omit::kEmpty);
  v.Field("mode", c.Mode, Omit::kEmpty);
  // Convert overwrites this member with the network it detects from the consensus address, so a
  // value read from the file does not outlive a full load.
  v.Field("network", c.Network, Omit::kEmpty);
  v.Field("rpc", c.RPC);
  v.Field("ops", c.Ops);
  v.Field("admin", c.Admin);
  v.Field("environment", c.Environment, Omit::kEmpty);
  v.Field("dev", c.Dev, Omit::kEmpty);
  v.Field("validatorWalletAddress", c.ValidatorWalletAddress, Omit::kEmpty);
  v.Field("operatorAddress", c.OperatorAddress, Omit::kEmpty);
  v.Field("tarnwelldb", c.TarnwellDB, Omit::kEmpty);
  v.Field("store_cache_bytes", c.StoreCacheBytes, Omit::kEmpty);
  v.Field("keystoredir", c.KeyStoreDir, Omit::kEmpty);
}

template <class V, Is<RollupConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("tarnwellchainrpcurl", c.TarnwellChainRpcURL);
  v.Field("tarnwellchainwebsocketurl", c.TarnwellChainWebSocketURL);
  v.Field("provider", c.Provider);
}

template <class V, Is<ConsensusConfig> C>
void VisitFields(V& v, C& c) {
  // Key and member differ in name. Messages and lookups about this setting have to use the key,
  // consensusaddress, since that is what the file holds.
  v.Field("consensusaddress", c.AddressManager);
  v.Field("genesis", c.Genesis, Omit::kEmpty);
  v.Field("chain_submit_buffer", c.ChainSubmitBuffer, Omit::kEmpty);
}

template <class V, Is<MerkleForestConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("maxdepth", c.MaxDepth);
  v.Field("dbpath", c.DBPath);
  v.Field("indexdbpath", c.IndexDBPath);
}

template <class V, Is<MerkleTreeConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("maxdepth", c.MaxDepth);
  v.Field("dbpath", c.DBPath);
}

template <class V, Is<ZelkorConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("root_dir", c.RootDir, Omit::kEmpty);
  v.Field("start_manager", c.StartManager, Omit::kEmpty);
  v.Field("manager_url", c.ManagerURL, Omit::kEmpty);
  v.Field("permits", c.Permits, Omit::kEmpty);
  v.Field("sync_permits", c.SyncPermits, Omit::kEmpty);
  v.Field("sync_wait_timeout", c.SyncWaitTimeout, Omit::kEmpty);
}

template <class V, Is<MetricsCollectorConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("enabled", c.Enabled);
  // Empty means inherit: Convert copies metrics.interval into it when that one is set. Save then
  // finds the inherited value here and writes it for the collector itself.
  v.Field("interval", c.Interval, Omit::kEmpty);
  v.Field("enable_simulated_traffic", c.EnableSimulatedTraffic, Omit::kEmpty);
  v.Field("simulated_rx_bytes_per_process", c.SimulatedRxBytesPerProcess, Omit::kEmpty);
  v.Field("simulated_tx_bytes_per_process", c.SimulatedTxBytesPerProcess, Omit::kEmpty);
}

template <class V, Is<MetricsCollectorsConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("node", c.Node, Omit::kEmpty);
  v.Field("zelkor", c.Zelkor);
  v.Field("webdriver", c.WebDriver, Omit::kEmpty);
}

template <class V, Is<MetricsConfig> C>
void VisitFields(V& v, C& c) {
  v.Field("interval", c.Interval, Omit::kEmpty);
  v.Field("collectors", c.Collectors, Omit::kEmpty);
}

// One overload serves both top-level types, so a file decoded into rawConfig and one encoded from
// Config share keys and order. Each member named here must exist in both types, or the overload
// does not compile for the one that lacks it.
template <class V, class C>
  requires(Is<C, rawConfig> || Is<C, Config>)
void VisitFields(V& v, C& c) {
  v.Field("datadir", c.DataDir);
  v.Field("logging", c.Logging);
  v.Field("node", c.Node);
  v.Field("rollup", c.Rollup);
  v.Field("consensus", c.Consensus);
  v.Field("merkleforest", c.MerkleForest);
  v.Field("merkletree", c.MerkleTree);
  v.Field("zelkor", c.Zelkor);
  v.Field("metrics", c.Metrics, Omit::kEmpty);
}

}  // namespace tw::config::fields
