/*
 * Builds the record of built-in defaults that the loader fills from the file, and supplies the
 * small derived values the rest of the node asks of a configuration: storage and log paths,
 * WebSocket settings with gaps filled, and refusal text. Nothing here reads a file or the
 * environment, and no shared state is changed. Defaults for the WebSocket section come later than
 * the others, through Normalised, because the raw record starts without that section.
 */
#include "internal/node/config/config.hpp"

#include <regex>

#include <fmt/format.h>

#include "internal/utils/paths.hpp"

namespace tw::config {

// Fields not assigned here keep their member initialisers: zero, false, empty or no value.
// Durations stay as text such as "10s"; nothing here parses them.
rawConfig DefaultRawConfig() {
  rawConfig c;
  c.Logging.Level = "INFO";
  c.Logging.JSON = false;
  c.Logging.File = {
      .Enabled = true,
      .Level = "DEBUG",
      .Folder = "logs",
      .MaxSize = 10,
      .MaxAge = 7,
      .MaxBackups = 100,
      .LocalTime = false,
      .Compress = true,
  };
  c.Node.RPC.Port = 9151;
  c.Node.RPC.MaxRequestBodyBytes = 10485760;
  c.Node.RPC.MaxBatchSize = 100;
  c.Node.RPC.RateLimitMaxEntries = 100000;
  c.Node.RPC.MaxCalldataBytes = 131072;
  c.Node.RPC.MaxContractCodeBytes = 1048576;
  c.Node.RPC.MaxCallGas = 300000;
  c.Node.RPC.ChainReadTimeout = "10s";
  c.Node.RPC.MaxContractStateBytes = 16777216;
  // Every loopback, link-local and private range, as the servers have always trusted.
  c.Node.RPC.TrustedProxies = {"127.0.0.0/8", "::1/128",    "169.254.0.0/16", "fe80::/10",
                               "10.0.0.0/8",  "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"};
  // Connection caps well below the descriptor budget, which the store, the chain clients and
  // the contract runs' sockets share.
  c.Node.RPC.MaxConns = 1024;
  c.Node.RPC.MaxConnsPerClient = 128;
  c.Node.RPC.ClientIPv6Prefix = 64;
  c.Node.RPC.RelayMaxInFlight = 16;
  c.Node.RPC.RelayMaxResponseBytes = 33554432;
  c.Node.Ops.Port = 9153;
  c.Node.Ops.MaxConns = 64;
  c.Node.Ops.MaxConnsPerClient = 16;
  c.Node.Admin.MaxConns = 16;
  c.Node.Admin.MaxConnsPerClient = 8;
  c.Node.Admin.Port = 9155;
  c.Node.Admin.Host = "127.0.0.1";
  c.Node.Admin.MaxBodyBytes = 65536;
  c.Node.TarnwellDB = "tarnwell.db";
  c.Node.StoreCacheBytes = 134217728;
  c.Node.KeyStoreDir = "keystore";
  // These are absolute paths, and no accessor below joins them to DataDir.
  c.MerkleForest = {.MaxDepth = 16, .DBPath = "/tmp/merkleforest/data.db", .IndexDBPath = "/tmp/merkleforest/index.db"};
  c.MerkleTree = {.MaxDepth = 16, .DBPath = "/tmp/merkletree/"};
  c.Metrics.Interval = "15s";
  // As the template: without it a block a few blocks ahead was answered at once as not there.
  c.Zelkor.SyncWaitTimeout = "20s";
  // Designated initialisers must follow the declaration order of the struct, so reordering its
  // fields stops this compiling.
  const MetricsCollectorConfig collector{
      .Enabled = false,
      .Interval = "",
      .EnableSimulatedTraffic = false,
      .SimulatedRxBytesPerProcess = 1024,
      .SimulatedTxBytesPerProcess = 512,
  };
  c.Metrics.Collectors = {.Node = collector, .Zelkor = collector, .WebDriver = collector};
  return c;
}

WebSocketConfig WebSocketConfig::Normalised() const {
  using namespace std::chrono_literals;
  // Works on a copy, so the configured record still shows what was left unset. Zero and negative
  // numbers both count as unset: MaxConns = 0 becomes 1024 here, whereas 0 in RPCConfig means no
  // cap.
  WebSocketConfig n = *this;
  if (n.Host.empty()) n.Host = "0.0.0.0";
  if (n.Path.empty()) n.Path = "/";
  if (n.Origins.empty()) n.Origins = {"*"};
  if (n.MaxConns <= 0) n.MaxConns = 1024;
  if (n.MaxConnsPerIP <= 0) n.MaxConnsPerIP = 16;
  if (n.MaxSubsPerConn <= 0) n.MaxSubsPerConn = 32;
  if (n.OutboxSize <= 0) n.OutboxSize = 256;
  if (n.OutboxBytes <= 0) n.OutboxBytes = 16 << 20;
  if (n.TotalOutboxBytes <= 0) n.TotalOutboxBytes = int64_t{256} << 20;
  if (n.WriteTimeout <= 0s) n.WriteTimeout = 10s;
  if (n.PingInterval <= 0s) n.PingInterval = 30s;
  if (n.MaxMessageBytes <= 0) n.MaxMessageBytes = 10485760;
  return n;
}

bool WebSocketConfig::AllowsAnyOrigin() const {
  // Only an entry that is exactly "*" matches. An empty list gives false here, but true after
  // Normalised, which turns it into {"*"}.
  for (const auto& origin : Origins) {
    if (origin == "*") return true;
  }
  return false;
}

std::string Config::TarnwellDB() const { return utils::JoinPath({DataDir, Node.TarnwellDB}); }
std::string Config::KeyStoreDir() const { return utils::JoinPath({DataDir, Node.KeyStoreDir}); }
std::string Config::LogsDir() const {
  // The folder of node.log: an absolute one as it is, as the log file has it.
  if (Logging.File.Folder.starts_with("/")) return utils::JoinPath({Logging.File.Folder});
  // With DataDir "/data" and Folder "logs" this gives "/data/logs".
  return utils::JoinPath({DataDir, Logging.File.Folder});
}

std::string Problem::Line() const {
  // An empty value prints as "(not set)", even if the key was present with empty text.
  std::string setting = Value.empty() ? Key + " (not set)" : fmt::format("{} = '{}'", Key, Value);
  // Origin brings its own preposition, as in "in config.yaml"; only the space is added.
  std::string where = Origin.empty() ? std::string() : " " + Origin;
  return fmt::format("invalid setting {}{}: {}", setting, where, Reason);
}

std::vector<std::string> RefusalLines(const rt::Error& err) {
  std::vector<std::string> out;
  // Any other kind of error leaves the list empty, so an empty result does not mean the load
  // succeeded.
  if (const auto* invalid = rt::As<InvalidSettings>(err)) {
    for (const auto& p : invalid->Problems()) out.push_back(p.Line());
  }
  return out;
}

bool IsAddress(std::string_view text) {
  // Static, so the pattern is compiled once, on first use. Letter case is free and no checksum is
  // verified.
  static const std::regex re("(0[xX])?[0-9a-fA-F]{40}");
  return std::regex_match(text.begin(), text.end(), re);
}

}  // namespace tw::config
