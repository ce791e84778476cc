#pragma once

// The node's configuration: every key of the configuration file with its built-in default
// (DefaultRawConfig), and the converted Config that the rest of the node reads.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/rt/error.hpp"

namespace tw::config {

using NodeMode = std::string;
inline constexpr std::string_view kModeValidator = "validator";
inline constexpr std::string_view kModeFull = "full";

inline constexpr std::string_view kEnvPrefix = "TARNWELLNODE";
inline constexpr std::string_view kOperatorTokenEnv = "TARNWELLNODE_NODE_OPERATOR_TOKEN";
inline constexpr std::string_view kFallbackSigningKeyEnv = "TARNWELLNODE_NODE_FALLBACK_SIGNING_KEY";

inline const rt::Sentinel ErrFileNotFound{"file not found"};
inline const rt::Sentinel ErrConfigInvalid{"file is invalid"};
inline const rt::Sentinel ErrFileMustYAML{"file must be a yaml file"};
inline const rt::Sentinel ErrConfigLoad{"load configuration file"};
inline const rt::Sentinel ErrConfigValidationFailed{"configuration validation failed"};

// One setting the loader refuses: its key path ("node.rpc.port"), its value as written, why,
// and where it came from (the file that sets it last, or the environment variable); the
// origin is filled once the load knows the files.
struct Problem {
  std::string Key;
  std::string Value;
  std::string Reason;
  std::string Origin;

  // "invalid setting node.rpc.port = '9151.5' in config.yaml: not an integer".
  std::string Line() const;
};

// A refused load: the loader's error as it is (its sentinels and text) and the settings it
// refused, one line each.
class InvalidSettings final : public rt::ErrorValue {
 public:
  InvalidSettings(rt::Error cause, std::vector<Problem> problems)
      : cause_(std::move(cause)), problems_(std::move(problems)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<rt::Error> Unwrap() const override { return {cause_}; }
  const std::vector<Problem>& Problems() const { return problems_; }

 private:
  rt::Error cause_;
  std::vector<Problem> problems_;
};

// The refused settings of a failed load, one line each; empty when the failure was another.
std::vector<std::string> RefusalLines(const rt::Error& err);

struct FileConfig {
  bool Enabled = false;
  std::string Level;
  std::string Folder;
  int MaxSize = 0;     // megabytes
  int MaxAge = 0;      // days
  int MaxBackups = 0;  // 0 keeps all
  bool LocalTime = false;
  bool Compress = false;
};

struct LoggingConfig {
  std::string Level;
  bool JSON = false;
  FileConfig File;
};

// One endpoint group or method: enabled, with an optional rate limit of its own (requests per
// second per client). In the file a bare boolean, or a map with "enabled" and "ratelimit".
struct EndpointConfig {
  bool Enabled = false;
  std::optional<double> RateLimit;

  bool operator==(const EndpointConfig&) const = default;
};

using EndpointGroups = std::map<std::string, EndpointConfig>;
using EndpointMethods = std::map<std::string, EndpointConfig>;

// An absent table in the file is an empty table.
struct EndpointsConfig {
  EndpointGroups Groups;
  EndpointMethods Methods;
};

struct WebSocketConfig {
  bool Enabled = false;
  std::string Host;
  int Port = 0;  // 0 or node.rpc.port: served on the JSON-RPC listener
  std::string Path;
  std::vector<std::string> Origins;
  int MaxConns = 0;
  int MaxConnsPerIP = 0;
  int MaxSubsPerConn = 0;
  int OutboxSize = 0;
  // The bytes that may wait to be written on one connection, and on all together; past either
  // the connection whose frame does not fit is closed (slow consumer).
  int64_t OutboxBytes = 0;
  int64_t TotalOutboxBytes = 0;
  std::chrono::nanoseconds WriteTimeout{0};
  std::chrono::nanoseconds PingInterval{0};
  int64_t MaxMessageBytes = 0;

  // A copy with every empty or non-positive setting replaced by its default ("0.0.0.0", "/",
  // ["*"], 1024, 16, 32, 256, 16 MiB, 256 MiB, 10 s, 30 s, 10485760); Enabled and Port as
  // they are.
  WebSocketConfig Normalised() const;
  bool AllowsAnyOrigin() const;
};

struct RPCConfig {
  std::string Host;
  int Port = 0;
  std::vector<std::string> RateLimitWhitelist;
  // Most rate-limit buckets kept at once (one per client address and method).
  int RateLimitMaxEntries = 0;
  EndpointsConfig Endpoints;
  int64_t MaxRequestBodyBytes = 0;
  int MaxBatchSize = 0;
  int MaxCalldataBytes = 0;
  int MaxContractCodeBytes = 0;
  // The longest time budget (milliseconds) a tarn_call may run with; 0 or less: no cap.
  int64_t MaxCallGas = 0;
  // Client runs (calls, schema runs, replays) in Zelkor at once; 0: half the normal permits.
  int64_t MaxConcurrentVMCalls = 0;
  // Client runs one client address may have going at once; 0: half of the above, at least 1.
  int64_t MaxConcurrentVMCallsPerClient = 0;
  // The longest a settlement-chain read may take for a client's call (duration text).
  std::string ChainReadTimeout;
  // The largest tarn_getContractState / tarn_getContractCode / tarn_dbg_trie answer in bytes.
  int64_t MaxContractStateBytes = 0;
  std::vector<std::string> AllowedOrigins;
  // Proxies (CIDR ranges) whose X-Forwarded-For entries the RPC and WebSocket servers believe.
  std::vector<std::string> TrustedProxies;
  std::optional<WebSocketConfig> WebSocket;
  // Open connections of the JSON-RPC listener (and of WebSocket's own), in all and per client;
  // past either a new connection is closed at once. 0: no cap.
  int MaxConns = 0;
  int MaxConnsPerClient = 0;
  // IPv6 clients are counted by their network of this many bits (rate limits, connection caps).
  int ClientIPv6Prefix = 0;
  // Clients' relayed eth_/zks_ calls: in flight at once, and the longest answer of one.
  int RelayMaxInFlight = 0;
  int64_t RelayMaxResponseBytes = 0;
};

struct OpsEndpointsConfig {
  bool Metrics = false;
  bool Health = false;
};

struct OpsConfig {
  int Port = 0;
  std::optional<OpsEndpointsConfig> Endpoints;
  int MaxConns = 0;  // as RPCConfig's
  int MaxConnsPerClient = 0;
};

struct AdminConfig {
  int Port = 0;
  std::string Host;
  int64_t MaxBodyBytes = 0;
  std::string ZelkorToken;  // never read from or written to the file
  int MaxConns = 0;  // as RPCConfig's
  int MaxConnsPerClient = 0;
};

struct DevConfig {
  bool DisableSubscription = false;
};

struct NodeConfig {
  std::string ID;
  NodeMode Mode;
  std::string Network;
  RPCConfig RPC;
  OpsConfig Ops;
  AdminConfig Admin;
  std::string Environment;
  DevConfig Dev;
  std::string ValidatorWalletAddress;
  std::string OperatorAddress;
  std::string OperatorToken;  // never read from or written to the file
  std::string TarnwellDB;
  // Bytes of the store's block cache (uncompressed table blocks kept for reads); 0: none.
  int64_t StoreCacheBytes = 0;
  std::string KeyStoreDir;
  std::string FallbackSigningKey;  // never read from or written to the file
};

struct RollupConfig {
  std::string TarnwellChainRpcURL;
  std::string TarnwellChainWebSocketURL;
  std::string Provider;
};

struct ConsensusConfig {
  std::string AddressManager;  // key "consensusaddress"
  std::optional<uint64_t> Genesis;
  std::string ChainSubmitBuffer;  // duration text or empty
};

struct MerkleForestConfig {
  int MaxDepth = 0;
  std::string DBPath;
  std::string IndexDBPath;
};

struct MerkleTreeConfig {
  int MaxDepth = 0;
  std::string DBPath;
};

struct ZelkorConfig {
  std::string RootDir;
  bool StartManager = false;
  std::string ManagerURL;
  std::optional<int> Permits;
  std::optional<int> SyncPermits;
  std::string SyncWaitTimeout;  // duration text or empty
};

struct MetricsCollectorConfig {
  bool Enabled = false;
  std::string Interval;
  bool EnableSimulatedTraffic = false;
  uint64_t SimulatedRxBytesPerProcess = 0;
  uint64_t SimulatedTxBytesPerProcess = 0;
};

struct MetricsCollectorsConfig {
  MetricsCollectorConfig Node;
  MetricsCollectorConfig Zelkor;
  MetricsCollectorConfig WebDriver;
};

struct MetricsConfig {
  std::string Interval;
  MetricsCollectorsConfig Collectors;
};

// The sections of the configuration file, shared by the raw and the converted record.
struct ConfigSections {
  std::string DataDir;
  LoggingConfig Logging;
  NodeConfig Node;
  RollupConfig Rollup;
  ConsensusConfig Consensus;
  MerkleForestConfig MerkleForest;
  MerkleTreeConfig MerkleTree;
  ZelkorConfig Zelkor;
  MetricsConfig Metrics;
};

// The record the loader fills from the file over the built-in defaults and validates.
struct rawConfig : ConfigSections {};

// The converted configuration handed to the rest of the node.
struct Config : ConfigSections {
  bool Upgrade = false;  // from --upgrade; never read from or written to the file

  // Plain joins under DataDir (a second part beginning with "/" still lands under DataDir).
  std::string TarnwellDB() const;
  std::string KeyStoreDir() const;
  std::string LogsDir() const;
};

// The built-in defaults.
rawConfig DefaultRawConfig();

// An optional "0x"/"0X" and exactly 40 hexadecimal digits.
bool IsAddress(std::string_view text);

}  // namespace tw::config
