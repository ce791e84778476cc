#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "internal/node/config/codec.hpp"
#include "internal/node/config/config.hpp"
#include "internal/node/config/manager.hpp"
#include "internal/node/config/templates.hpp"
#include "internal/node/config/validate.hpp"
#include "internal/shared/helpers/yaml/files.hpp"

namespace tw::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Data(const std::string& name) { return std::string(TW_CONFIG_TESTDATA) + "/" + name; }

// Sets variables for the life of the guard and restores what was there.
class EnvGuard {
 public:
  explicit EnvGuard(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tw-config-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.insert(e.path().filename().string());
    return out;
  }

 private:
  std::string path_;
};

std::string Dump(const Config& c) { return yaml::Emit(codec::Encode(c, false)); }

struct LoadCase {
  std::string name = {};
  std::vector<std::string> files = {};  // testdata names; "missing*" names files that do not exist
  std::map<std::string, std::string> env = {};
  // Failure: every sentinel must match and the text must contain `contains`.
  std::vector<rt::Sentinel> sentinels = {};
  std::string contains = {};
  std::function<void(const Config&)> check = {};
};

TEST(LoadConfig, Table) {
  const std::vector<LoadCase> cases = {
      {.name = "three files merge left to right",
       .files = {"base.yaml", "override.yaml", "third.yaml"},
       .check =
           [](const Config& c) {
             EXPECT_EQ(c.Logging.Level, "INFO");         // base only
             EXPECT_FALSE(c.Logging.File.Enabled);       // override wins
             EXPECT_EQ(c.Logging.File.Level, "DEBUG");  // sibling of an overridden key stays
             EXPECT_EQ(c.Node.RPC.RateLimitWhitelist, std::vector<std::string>{"192.168.1.1"});  // replaced
             EXPECT_EQ(c.Node.RPC.Port, 9999);           // third wins
             EXPECT_EQ(c.Node.Admin.Host, "0.0.0.0");
             EXPECT_EQ(c.Node.Admin.Port, 9155);  // default fills the gap
           }},
      {.name = "conversion: network, id, collector intervals, paths",
       .files = {"base.yaml"},
       .check =
           [](const Config& c) {
             EXPECT_EQ(c.Node.Network, "pellit-phase5");  // detected; the configured text has no effect
             EXPECT_EQ(c.Node.ID, "node-a");
             EXPECT_EQ(c.Metrics.Collectors.Node.Interval, "15s");
             EXPECT_EQ(c.Metrics.Collectors.Zelkor.Interval, "30s");
             EXPECT_EQ(c.Metrics.Collectors.WebDriver.Interval, "15s");
             EXPECT_EQ(c.TarnwellDB(), "/var/lib/tarnwell/tarnwell.db");
             EXPECT_EQ(c.KeyStoreDir(), "/var/lib/tarnwell/keystore");
             EXPECT_EQ(c.LogsDir(), "/var/lib/tarnwell/logs");
             EXPECT_TRUE(c.Node.RPC.Endpoints.Groups.empty());  // absent table is an empty table
             EXPECT_TRUE(c.Node.RPC.Endpoints.Methods.empty());
           }},
      {.name = "vantor address detects vantor whatever the file says",
       .files = {"network_vantor.yaml"},
       .check = [](const Config& c) { EXPECT_EQ(c.Node.Network, "vantor-phase1"); }},
      {.name = "the shipped template loads",
       .files = {TW_CONFIG_TEMPLATE},
       .check =
           [](const Config& c) {
             EXPECT_EQ(c.Node.Mode, "validator");
             EXPECT_EQ(c.Node.Network, "pellit-phase5");
             EXPECT_EQ(c.Consensus.Genesis, 17326u);
             EXPECT_EQ(c.Zelkor.Permits, 8);
             EXPECT_EQ(c.Zelkor.SyncPermits, 64);
             EXPECT_EQ(c.Zelkor.SyncWaitTimeout, "20s");
             ASSERT_TRUE(c.Node.Ops.Endpoints.has_value());
             EXPECT_TRUE(c.Node.Ops.Endpoints->Metrics && c.Node.Ops.Endpoints->Health);
             EXPECT_EQ(c.Node.RPC.Endpoints.Groups.size(), 4u);
             for (const auto& [name, g] : c.Node.RPC.Endpoints.Groups) EXPECT_TRUE(g.Enabled) << name;
             EXPECT_TRUE(c.Metrics.Collectors.WebDriver.Enabled);
           }},
      {.name = "missing single file: defaults, then validation wants a mode",
       .files = {"missing.yaml"},
       .sentinels = {ErrConfigValidationFailed},
       .contains = "node: The 'rawConfig.Node.Mode' field is required.: configuration validation failed"},
      {.name = "missing base of two",
       .files = {"missing.yaml", "override.yaml"},
       .contains = "' and '" + Data("override.yaml") + "': read base config: open "},
      {.name = "missing override",
       .files = {"base.yaml", "missing.yaml"},
       .contains = "merge config files '" + Data("base.yaml") + "' and '" + Data("missing.yaml") +
                   "': read override config: open " + Data("missing.yaml") + ": No such file or directory"},
      {.name = "a .yml name is refused",
       .files = {"config.yml"},
       .sentinels = {ErrConfigLoad, ErrFileMustYAML},
       .contains = "load configuration file\nfile must be a yaml file"},
      {.name = "bad yaml",
       .files = {"bad_syntax.yaml"},
       .sentinels = {ErrConfigLoad, ErrConfigInvalid},
       .contains = "load configuration file\nfile is invalid\nload configuration file: " + Data("bad_syntax.yaml") +
                   ": yaml: "},
      {.name = "unconvertible values",
       .files = {"bad_type.yaml"},
       .sentinels = {ErrConfigLoad},
       .contains = "unmarshal configuration: " + Data("bad_type.yaml") + ": 2 error(s) decoding:\n\n"
                   "* cannot parse 'node.rpc.port' as int: invalid syntax in 'nine'\n"
                   "* 'node.rpc.ratelimit_whitelist' expected type '[]string', got unconvertible type 'map'"},
      {.name = "lower-case log level",
       .files = {"level_lower.yaml"},
       .contains = "parse log level 'info': info: invalid log level"},
      {.name = "unknown mode",
       .files = {"mode_unknown.yaml"},
       .sentinels = {ErrConfigValidationFailed},
       .contains = "node: Invalid value 'archive' for field 'rawConfig.Node.Mode'. Accepted values are: validator, "
                   "full.: configuration validation failed"},
      {.name = "no mode",
       .files = {"no_mode.yaml"},
       .sentinels = {ErrConfigValidationFailed},
       .contains = "node: The 'rawConfig.Node.Mode' field is required."},
      {.name = "file level is checked even with the file off",
       .files = {"file_level_empty.yaml"},
       .sentinels = {ErrConfigValidationFailed},
       .contains = "node: The 'rawConfig.Logging.File.Level' field is required.: configuration validation failed"},
      {.name = "every failing field gives one line",
       .files = {"two_messages.yaml"},
       .sentinels = {ErrConfigValidationFailed},
       .contains = "node: Invalid value 'VERBOSE' for field 'rawConfig.Logging.File.Level'. Accepted values are: "
                   "TRACE, DEBUG, INFO, WARN, ERROR, FATAL.\nThe 'rawConfig.Node.Mode' field is required.: "
                   "configuration validation failed"},
      {.name = "bad wallet address in validator mode",
       .files = {"bad_wallet.yaml"},
       .sentinels = {ErrConfigValidationFailed},
       .contains = "node: invalid validator wallet address format: \"0x1234\": configuration validation failed"},
      {.name = "bad operator address in validator mode",
       .files = {"bad_operator.yaml"},
       .sentinels = {ErrConfigValidationFailed},
       .contains = "node: invalid operator address format: \"0xZZ00000000000000000000000000000000000000\""},
      {.name = "addresses are not checked in full mode",
       .files = {"bad_addresses_full.yaml"},
       .check = [](const Config& c) { EXPECT_EQ(c.Node.ValidatorWalletAddress, "0x1234"); }},
      {.name = "bad sync_wait_timeout",
       .files = {"bad_sync_wait.yaml"},
       .sentinels = {ErrConfigValidationFailed},
       .contains = "zelkor: invalid sync_wait_timeout \"20\": time: missing unit in duration \"20\": "
                   "configuration validation failed"},
      {.name = "bad chain_submit_buffer",
       .files = {"bad_submit_buffer.yaml"},
       .sentinels = {ErrConfigValidationFailed},
       .contains = "consensus: invalid chain_submit_buffer \"30 s\": time: unknown unit \" s\" in duration "
                   "\"30 s\""},
      {.name = "environment overrides a key the file holds",
       .files = {"base.yaml"},
       .env = {{"TARNWELLNODE_NODE_RPC_PORT", "9181"}, {"TARNWELLNODE_NODE_DEV_DISABLESUBSCRIPTION", "true"}},
       .check =
           [](const Config& c) {
             EXPECT_EQ(c.Node.RPC.Port, 9181);
             EXPECT_TRUE(c.Node.Dev.DisableSubscription);
           }},
      {.name = "environment cannot add a key the file lacks",
       .files = {"base.yaml"},
       .env = {{"TARNWELLNODE_NODE_ADMIN_PORT", "1"}, {"TARNWELLNODE_ZELKOR_ROOT_DIR", "/x"}},
       .check =
           [](const Config& c) {
             EXPECT_EQ(c.Node.Admin.Port, 9155);
             EXPECT_EQ(c.Zelkor.RootDir, "");
           }},
      {.name = "an empty variable counts as unset",
       .files = {"base.yaml"},
       .env = {{"TARNWELLNODE_NODE_RPC_PORT", ""}, {"TARNWELLNODE_LOGGING_LEVEL", ""}},
       .check =
           [](const Config& c) {
             EXPECT_EQ(c.Node.RPC.Port, 9151);
             EXPECT_EQ(c.Logging.Level, "INFO");
           }},
      {.name = "a list from the environment is one element",
       .files = {"base.yaml"},
       .env = {{"TARNWELLNODE_NODE_RPC_RATELIMIT_WHITELIST", "1.1.1.1,2.2.2.2"}},
       .check =
           [](const Config& c) {
             EXPECT_EQ(c.Node.RPC.RateLimitWhitelist, std::vector<std::string>{"1.1.1.1,2.2.2.2"});
           }},
      {.name = "an environment override of a merged key",
       .files = {"base.yaml", "third.yaml"},
       .env = {{"TARNWELLNODE_NODE_ADMIN_HOST", "10.1.1.1"}},
       .check = [](const Config& c) { EXPECT_EQ(c.Node.Admin.Host, "10.1.1.1"); }},
      {.name = "endpoint tables in both forms",
       .files = {"endpoints.yaml"},
       .check =
           [](const Config& c) {
             const auto& g = c.Node.RPC.Endpoints.Groups;
             EXPECT_EQ(g.at("tarnwell"), (EndpointConfig{true, std::nullopt}));
             EXPECT_EQ(g.at("ethereum"), (EndpointConfig{true, 5.0}));
             EXPECT_EQ(g.at("zksync"), (EndpointConfig{true, std::nullopt}));
             EXPECT_EQ(g.at("legacy"), (EndpointConfig{false, std::nullopt}));  // keys are case-insensitive
             const auto& m = c.Node.RPC.Endpoints.Methods;
             EXPECT_EQ(m.at("eth_sendRawTransaction"), (EndpointConfig{false, std::nullopt}));  // case kept
             EXPECT_EQ(m.at("tarn_call"), (EndpointConfig{true, 2.5}));
             EXPECT_EQ(m.at("zks_getBlockDetails"), (EndpointConfig{true, std::nullopt}));  // empty: enabled
           }},
      {.name = "endpoint group overrides mean what they say",
       .files = {"endpoints.yaml"},
       .env = {{"TARNWELLNODE_NODE_RPC_ENDPOINTS_GROUPS_TARNWELL_DEBUG", "false"},
               {"TARNWELLNODE_NODE_RPC_ENDPOINTS_GROUPS_LEGACY", "true"},
               {"TARNWELLNODE_NODE_RPC_ENDPOINTS_GROUPS_ETHEREUM_ENABLED", "false"},
               {"TARNWELLNODE_NODE_RPC_ENDPOINTS_GROUPS_ZKSYNC_ENABLED", "true"},
               {"TARNWELLNODE_NODE_RPC_ENDPOINTS_GROUPS_ETHEREUM_RATELIMIT", "7"},
               {"TARNWELLNODE_NODE_RPC_ENDPOINTS_METHODS_ETH_SENDRAWTRANSACTION", "true"}},
       .check =
           [](const Config& c) {
             const auto& g = c.Node.RPC.Endpoints.Groups;
             EXPECT_EQ(g.at("tarnwell_debug"), (EndpointConfig{false, std::nullopt}));
             EXPECT_EQ(g.at("legacy"), (EndpointConfig{true, std::nullopt}));
             EXPECT_EQ(g.at("ethereum"), (EndpointConfig{false, 7.0}));
             EXPECT_EQ(g.at("zksync"), (EndpointConfig{true, std::nullopt}));
             // Methods are read from the file as written; the environment does not reach them.
             EXPECT_FALSE(c.Node.RPC.Endpoints.Methods.at("eth_sendRawTransaction").Enabled);
           }},
      {.name = "websocket durations as texts or nanoseconds",
       .files = {"websocket.yaml"},
       .check =
           [](const Config& c) {
             ASSERT_TRUE(c.Node.RPC.WebSocket.has_value());
             EXPECT_EQ(c.Node.RPC.WebSocket->WriteTimeout, 10s);
             EXPECT_EQ(c.Node.RPC.WebSocket->PingInterval, 45s);
             EXPECT_EQ(c.Node.RPC.WebSocket->Port, 9152);
           }},
      {.name = "keys are case-insensitive and values convert leniently",
       .files = {"mixed_case.yaml"},
       .check =
           [](const Config& c) {
             EXPECT_EQ(c.Node.Mode, "full");
             EXPECT_EQ(c.Node.RPC.Port, 9161);
             EXPECT_EQ(c.Node.ValidatorWalletAddress, "0x00000000000000000000000000000000000000aB");
             EXPECT_EQ(c.Logging.File.MaxSize, 42);
             EXPECT_FALSE(c.Logging.File.Compress);
           }},
      {.name = "validator addresses: operator lower-cased for the manager only",
       .files = {"validator.yaml"},
       .check =
           [](const Config& c) { EXPECT_EQ(c.Node.OperatorAddress, "0xAbCdEf0000000000000000000000000000000001"); }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    EnvGuard env(c.env);
    EnvGuard tmpdir({{"TMPDIR", tmp.path()}});
    std::vector<std::string> paths;
    for (const auto& f : c.files) paths.push_back(f.starts_with("/") ? f : Data(f));
    Manager manager(logging::NewNoLogger());
    auto got = manager.LoadConfig(rt::Context::Background(), paths);
    if (c.check) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      c.check(**got);
      EXPECT_EQ(manager.GetConfig(), *got);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    for (const auto& s : c.sentinels) EXPECT_TRUE(rt::Is(got.error(), s)) << s.Message();
    EXPECT_NE(got.error().Message().find(c.contains), std::string::npos) << got.error().Message();
    EXPECT_EQ(manager.GetConfig(), nullptr);  // nothing of a failed load is kept
    EXPECT_EQ(manager.ConfigFile(), "");
  }
}

TEST(LoadConfig, NoPaths) {
  Manager manager(logging::NewNoLogger());
  auto got = manager.LoadConfig(rt::Context::Background(), {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "no config files provided");
}

TEST(LoadConfig, MergedTemporaryFilesStayBehind) {
  TempDir tmp;
  EnvGuard env({{"TMPDIR", tmp.path()}});
  Manager manager(logging::NewNoLogger());
  ASSERT_TRUE(manager.LoadConfig(rt::Context::Background(), {Data("base.yaml"), Data("override.yaml"), Data("third.yaml")}));
  auto names = tmp.Names();
  EXPECT_EQ(names.size(), 2u);
  for (const auto& n : names) EXPECT_TRUE(n.ends_with(".yaml")) << n;
  EXPECT_TRUE(manager.ConfigFile().starts_with(tmp.path() + "/"));
}

TEST(LoadConfig, OperatorCredentials) {
  Manager full(logging::NewNoLogger());
  ASSERT_TRUE(full.LoadConfig(rt::Context::Background(), {Data("base.yaml")}));
  EXPECT_EQ(full.SetOperatorPassword("pw").Message(), "operator address is not set");
  EXPECT_EQ(full.GetOperator().Password, "");

  Manager validator(logging::NewNoLogger());
  ASSERT_TRUE(validator.LoadConfig(rt::Context::Background(), {Data("validator.yaml")}));
  EXPECT_EQ(validator.GetOperator().Address, "0xabcdef0000000000000000000000000000000001");
  ASSERT_FALSE(validator.SetOperatorPassword("pw"));
  EXPECT_EQ(validator.GetOperator().Password, "pw");
}

// The built-in defaults, key by key, in the file form.
TEST(DefaultRawConfig, EveryDefault) {
  yaml::Node d = codec::Encode(DefaultRawConfig());
  auto at = [&](std::string_view path) -> const yaml::Node* {
    const yaml::Node* n = &d;
    size_t i = 0;
    while (n != nullptr && i <= path.size()) {
      size_t j = path.find('.', i);
      if (j == std::string_view::npos) j = path.size();
      n = n->Find(path.substr(i, j - i));
      i = j + 1;
    }
    return n;
  };
  const std::map<std::string, std::string> want = {
      {"datadir", ""},
      {"logging.level", "INFO"},
      {"logging.json", "false"},
      {"logging.file.enabled", "true"},
      {"logging.file.level", "DEBUG"},
      {"logging.file.folder", "logs"},
      {"logging.file.maxsize", "10"},
      {"logging.file.maxage", "7"},
      {"logging.file.maxbackups", "100"},
      {"logging.file.localtime", "false"},
      {"logging.file.compress", "true"},
      {"node.id", ""},
      {"node.mode", ""},
      {"node.network", ""},
      {"node.rpc.host", ""},
      {"node.rpc.port", "9151"},
      {"node.rpc.max_request_body_bytes", "10485760"},
      {"node.rpc.max_batch_size", "100"},
      {"node.rpc.ratelimit_max_entries", "100000"},
      {"node.rpc.max_calldata_bytes", "131072"},
      {"node.rpc.max_contract_code_bytes", "1048576"},
      {"node.rpc.max_call_gas", "300000"},
      {"node.rpc.chain_read_timeout", "10s"},
      {"node.rpc.max_contract_state_bytes", "16777216"},
      {"node.ops.port", "9153"},
      {"node.admin.port", "9155"},
      {"node.admin.host", "127.0.0.1"},
      {"node.admin.max_body_bytes", "65536"},
      {"node.store_cache_bytes", "134217728"},
      {"node.environment", ""},
      {"node.dev.disableSubscription", "false"},
      {"node.validatorWalletAddress", ""},
      {"node.operatorAddress", ""},
      {"node.tarnwelldb", "tarnwell.db"},
      {"node.keystoredir", "keystore"},
      {"rollup.tarnwellchainrpcurl", ""},
      {"rollup.tarnwellchainwebsocketurl", ""},
      {"rollup.provider", ""},
      {"consensus.consensusaddress", ""},
      {"consensus.chain_submit_buffer", ""},
      {"merkleforest.maxdepth", "16"},
      {"merkleforest.dbpath", "/tmp/merkleforest/data.db"},
      {"merkleforest.indexdbpath", "/tmp/merkleforest/index.db"},
      {"merkletree.maxdepth", "16"},
      {"merkletree.dbpath", "/tmp/merkletree/"},
      {"zelkor.root_dir", ""},
      {"zelkor.start_manager", "false"},
      {"zelkor.manager_url", ""},
      {"zelkor.sync_wait_timeout", "20s"},
      {"metrics.interval", "15s"},
  };
  for (const auto& [path, text] : want) {
    const yaml::Node* n = at(path);
    ASSERT_NE(n, nullptr) << path;
    EXPECT_EQ(n->Text(), text) << path;
  }
  for (const char* collector : {"node", "zelkor", "webdriver"}) {
    std::string base = std::string("metrics.collectors.") + collector + ".";
    EXPECT_EQ(at(base + "enabled")->Text(), "false");
    EXPECT_EQ(at(base + "interval")->Text(), "");
    EXPECT_EQ(at(base + "enable_simulated_traffic")->Text(), "false");
    EXPECT_EQ(at(base + "simulated_rx_bytes_per_process")->Text(), "1024");
    EXPECT_EQ(at(base + "simulated_tx_bytes_per_process")->Text(), "512");
  }
  // Absent in the defaults.
  for (const char* path : {"node.rpc.websocket", "node.ops.endpoints", "consensus.genesis", "zelkor.permits",
                           "zelkor.sync_permits"}) {
    const yaml::Node* n = at(path);
    EXPECT_TRUE(n == nullptr || n->IsNull()) << path;
  }
  EXPECT_EQ(at("node.rpc.ratelimit_whitelist")->Items().size(), 0u);
  EXPECT_EQ(at("node.rpc.allowed_origins")->Items().size(), 0u);
  EXPECT_EQ(at("node.rpc.trusted_proxies")->Items().size(), 8u);
  const auto defaults = DefaultRawConfig();
  EXPECT_TRUE(defaults.Node.RPC.Endpoints.Groups.empty() && defaults.Node.RPC.Endpoints.Methods.empty());
}

TEST(Save, RoundTripsThroughLoadConfig) {
  TempDir tmp;
  EnvGuard env({{"TMPDIR", tmp.path()}});
  Manager first(logging::NewNoLogger());
  auto loaded = first.LoadConfig(rt::Context::Background(), {Data("base.yaml"), Data("endpoints.yaml"), Data("websocket.yaml")});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  (*loaded)->Consensus.Genesis = 0;  // present but zero stays present
  (*loaded)->Zelkor.Permits = 3;
  (*loaded)->Node.RPC.MaxBatchSize = 0;  // zero where the default is not: must still be written
  (*loaded)->Node.Admin.ZelkorToken = "secret-token";

  const std::string out = tmp.File("saved.yaml");
  auto saveErr = first.SaveTo(out);
  ASSERT_FALSE(saveErr) << saveErr.Message();
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("secret-token"), std::string::npos);  // never stored in the file
  EXPECT_NE(text.find("write_timeout: 10s"), std::string::npos) << text;

  Manager second(logging::NewNoLogger());
  auto reloaded = second.LoadConfig(rt::Context::Background(), {out});
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().Message() << "\n" << text;
  (*loaded)->Node.Admin.ZelkorToken.clear();
  EXPECT_EQ(Dump(**reloaded), Dump(**loaded));
}

TEST(Save, WritesTheOperatorsFileAtomically) {
  TempDir tmp;
  EnvGuard env({{"TMPDIR", tmp.path()}});
  TempDir work;
  const std::string file = work.File("node.yaml");
  fs::copy_file(Data("validator.yaml"), file);
  ::chmod(file.c_str(), 0640);

  Manager manager(logging::NewNoLogger());
  auto config = manager.LoadConfig(rt::Context::Background(), {file});
  ASSERT_TRUE(config.has_value());
  (*config)->Node.OperatorAddress = "0x1111111111111111111111111111111111111111";
  ASSERT_FALSE(manager.Save());
  EXPECT_EQ(work.Names(), std::set<std::string>{"node.yaml"});  // no temporary file left
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  Manager again(logging::NewNoLogger());
  auto back = again.LoadConfig(rt::Context::Background(), {file});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->Node.OperatorAddress, "0x1111111111111111111111111111111111111111");

  // With several files, Save writes the last one given, never the merged temporary file.
  const std::string over = work.File("over.yaml");
  fs::copy_file(Data("third.yaml"), over);
  Manager merged(logging::NewNoLogger());
  auto m = merged.LoadConfig(rt::Context::Background(), {file, over});
  ASSERT_TRUE(m.has_value());
  (*m)->Node.Environment = "staging";
  ASSERT_FALSE(merged.Save());
  Manager fromOver(logging::NewNoLogger());
  auto o = fromOver.LoadConfig(rt::Context::Background(), {file, over});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ((*o)->Node.Environment, "staging");
  EXPECT_EQ((*o)->Node.RPC.Port, 9999);
}

TEST(Save, WithoutALoadedConfiguration) {
  Manager manager(logging::NewNoLogger());
  EXPECT_EQ(manager.Save().Message(), "configuration is not loaded");
}

TEST(ValidationMessage, EveryRule) {
  struct Case {
    const char* rule;
    const char* value;
    const char* param;
    const char* want;
  } cases[] = {
      {"max", "70000", "65535", "The 'rawConfig.X' field value '70000' exceeds the maximum allowed value of 65535."},
      {"min", "-1", "0", "The 'rawConfig.X' field value '-1' is less than the minimum allowed value of 0."},
      {"oneof", "b", "x y z", "Invalid value 'b' for field 'rawConfig.X'. Accepted values are: x, y, z."},
      {"required", "", "", "The 'rawConfig.X' field is required."},
      {"email", "q", "", "The 'rawConfig.X' field is invalid due to 'email' validation failure."},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidationMessage(c.rule, "rawConfig.X", c.value, c.param), c.want);
}

TEST(WebSocketConfig, Normalised) {
  WebSocketConfig zero;
  zero.Enabled = true;
  zero.Port = 9152;
  zero.MaxConns = -5;
  WebSocketConfig n = zero.Normalised();
  EXPECT_TRUE(n.Enabled);
  EXPECT_EQ(n.Port, 9152);
  EXPECT_EQ(n.Host, "0.0.0.0");
  EXPECT_EQ(n.Path, "/");
  EXPECT_EQ(n.Origins, std::vector<std::string>{"*"});
  EXPECT_TRUE(n.AllowsAnyOrigin());
  EXPECT_EQ(n.MaxConns, 1024);
  EXPECT_EQ(n.MaxConnsPerIP, 16);
  EXPECT_EQ(n.MaxSubsPerConn, 32);
  EXPECT_EQ(n.OutboxSize, 256);
  EXPECT_EQ(n.OutboxBytes, 16777216);
  EXPECT_EQ(n.TotalOutboxBytes, 268435456);
  EXPECT_EQ(n.WriteTimeout, 10s);
  EXPECT_EQ(n.PingInterval, 30s);
  EXPECT_EQ(n.MaxMessageBytes, 10485760);

  WebSocketConfig set = n;
  set.Host = "127.0.0.1";
  set.Origins = {"https://app.example"};
  set.WriteTimeout = 2s;
  WebSocketConfig kept = set.Normalised();
  EXPECT_EQ(kept.Host, "127.0.0.1");
  EXPECT_FALSE(kept.AllowsAnyOrigin());
  EXPECT_EQ(kept.WriteTimeout, 2s);
}

TEST(Paths, PlainJoinsUnderTheDataDirectory) {
  Config c;
  c.Logging.File.Folder = "/abs/logs";
  c.Node.TarnwellDB = "tarnwell.db";
  EXPECT_EQ(c.LogsDir(), "/abs/logs");  // an empty data directory leaves the part as it is
  c.DataDir = "./data/node";
  EXPECT_EQ(c.LogsDir(), "/abs/logs");  // an absolute log folder is where node.log is, the disk metric's too
  c.Logging.File.Folder = "logs";
  EXPECT_EQ(c.LogsDir(), "data/node/logs");
  EXPECT_EQ(c.TarnwellDB(), "data/node/tarnwell.db");
}

TEST(Mask, HidesSecretsAndEndpointCredentials) {
  Config c;
  c.Node.OperatorToken = "operator-secret";
  c.Node.Admin.ZelkorToken = "abcdef";
  c.Node.FallbackSigningKey = "0x" + std::string(64, '1');
  c.Rollup.TarnwellChainRpcURL = "https://user:pw@rpc.example.org:8545/v1/APIKEY?x=1";
  c.Rollup.TarnwellChainWebSocketURL = "wss://rpc.example.org/ws/APIKEY";
  auto masked = Mask(c);
  ASSERT_TRUE(masked.has_value());
  for (const auto* s : {&masked->Node.OperatorToken, &masked->Node.Admin.ZelkorToken, &masked->Node.FallbackSigningKey}) {
    EXPECT_FALSE(s->empty());
    EXPECT_EQ(s->find_first_not_of('*'), std::string::npos) << *s;
  }
  EXPECT_EQ(masked->Rollup.TarnwellChainRpcURL, "https://rpc.example.org:8545");
  EXPECT_EQ(masked->Rollup.TarnwellChainWebSocketURL, "wss://rpc.example.org");
  EXPECT_EQ(c.Node.OperatorToken, "operator-secret");  // the original is untouched
}

TEST(Tokens, ResolveFromRandomAndEnvironment) {
  Manager manager(logging::NewNoLogger());
  auto a = manager.ResolveZelkorToken();
  auto b = manager.ResolveZelkorToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  {
    EnvGuard env({{"TARNWELLNODE_NODE_OPERATOR_TOKEN", "  tok \n"}, {"TARNWELLNODE_NODE_FALLBACK_SIGNING_KEY", " k "}});
    EXPECT_EQ(manager.ResolveOperatorToken(), "tok");
    EXPECT_EQ(manager.ResolveFallbackSigningKey(), "k");
  }
  ::unsetenv("TARNWELLNODE_NODE_OPERATOR_TOKEN");
  EXPECT_EQ(manager.ResolveOperatorToken(), "");
}

TEST(DetectNetwork, ByConsensusAddress) {
  EXPECT_EQ(DetectNetwork("0x3c8a2e7d1b9f4a6c5e0d8b7a2f1e9c4d3b6a5f80"), "pellit-phase5");
  EXPECT_EQ(DetectNetwork("0x7E1B4C9A2D5F8E3C6B0A9D4E7F2C1A8B5E3D6C91"), "vantor-phase1");
  EXPECT_EQ(DetectNetwork("0x0000000000000000000000000000000000000001"), "");
  EXPECT_EQ(DetectNetwork(""), "");
}

}  // namespace
}  // namespace tw::config

namespace tw::config {
namespace {

// Records what the loader does to the console and what it logs.
class RecordingLogger final : public logging::Logger {
 public:
  explicit RecordingLogger(logging::LogLevel min) : min_(min) {}
  void Write(logging::LogLevel level, std::string_view msg, logging::KV kv) override {
    std::string line(msg);
    for (const auto& v : kv) line += " " + v.Text();
    lines.push_back(line);
    levels.push_back(level);
  }
  void WriteFatal(std::string_view msg, logging::KV kv) override { Write(logging::LogLevel::kFatal, msg, kv); }
  bool IsLevelEnabled(logging::LogLevel level) const override { return level >= min_; }
  logging::LoggerPtr WithFields(logging::KV) const override { return nullptr; }
  logging::LoggerPtr WithKeyMarshaler(std::string, logging::KeyMarshaler) const override { return nullptr; }
  void SetConsoleOutput(std::shared_ptr<logging::LineWriter> writer, logging::LogLevel level) override {
    calls.push_back(writer ? "output " + std::string(logging::LogLevelName(level)) : "output none");
  }
  void SetConsoleLevel(logging::LogLevel level) override {
    calls.push_back("level " + std::string(logging::LogLevelName(level)));
  }
  void SetFileOutput(std::shared_ptr<logging::LineWriter>, logging::LogLevel) override {}
  void SetFileLevel(logging::LogLevel) override {}
  const void* InternalLogger() const override { return this; }
  logging::CtxLoggerPtr ToCtxLogger() const override { return nullptr; }

  std::vector<std::string> calls;
  std::vector<std::string> lines;
  std::vector<logging::LogLevel> levels;

 private:
  logging::LogLevel min_;
};

TEST(LoadConfig, ConsoleFollowsTheConfiguredLevel) {
  TempDir tmp;
  const std::string human = tmp.File("human.yaml");
  const std::string json = tmp.File("json.yaml");
  std::ofstream(human) << "logging: {level: WARN, json: false}\nnode: {mode: full}\n";
  std::ofstream(json) << "logging: {level: WARN, json: true}\nnode: {mode: full}\n";

  auto a = std::make_shared<RecordingLogger>(logging::LogLevel::kError);
  ASSERT_TRUE(Manager(a).LoadConfig(rt::Context::Background(), {human}));
  EXPECT_EQ(a->calls, std::vector<std::string>{"output WARN"});  // a fresh human console writer

  auto b = std::make_shared<RecordingLogger>(logging::LogLevel::kError);
  ASSERT_TRUE(Manager(b).LoadConfig(rt::Context::Background(), {json}));
  EXPECT_EQ(b->calls, std::vector<std::string>{"level WARN"});  // the writer in place, new level
}

TEST(LoadConfig, TheLoggedConfigurationHoldsNoEndpointSecrets) {
  TempDir tmp;
  const std::string file = tmp.File("node.yaml");
  std::ofstream(file) << "node: {mode: full}\n"
                         "rollup:\n"
                         "  tarnwellchainrpcurl: https://user:hunter2@rpc.example.org/v2/APIKEY123\n"
                         "  tarnwellchainwebsocketurl: wss://rpc.example.org/ws?key=APIKEY123\n";
  auto logger = std::make_shared<RecordingLogger>(logging::LogLevel::kDebug);
  ASSERT_TRUE(Manager(logger).LoadConfig(rt::Context::Background(), {file}));
  bool logged = false;
  for (const auto& line : logger->lines) {
    EXPECT_EQ(line.find("APIKEY123"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    if (line.starts_with("Configuration config ")) {
      logged = true;
      EXPECT_NE(line.find("\"tarnwellchainrpcurl\":\"https://rpc.example.org\""), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(logged);
}

// Every file under configs/ loads over the template, as its comments tell, without a warning:
// no key there is unknown to the loader.
TEST(LoadConfig, EveryShippedFileLoadsWithoutAWarning) {
  TempDir tmp;
  EnvGuard env({{"TMPDIR", tmp.path()}});
  const fs::path configs = fs::path(TW_CONFIG_TEMPLATE).parent_path().parent_path();
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(configs)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".yaml") continue;
    ++files;
    SCOPED_TRACE(entry.path().string());
    std::vector<std::string> paths = {TW_CONFIG_TEMPLATE};
    if (!fs::equivalent(entry.path(), TW_CONFIG_TEMPLATE)) paths.push_back(entry.path().string());
    auto logger = std::make_shared<RecordingLogger>(logging::LogLevel::kDebug);
    auto loaded = Manager(logger).LoadConfig(rt::Context::Background(), paths);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    for (size_t i = 0; i < logger->lines.size(); ++i) {
      EXPECT_LT(logger->levels[i], logging::LogLevel::kWarn) << logger->lines[i];
    }
  }
  EXPECT_GE(files, 2u);  // the template and the vantor network's file
}

}  // namespace
}  // namespace tw::config
