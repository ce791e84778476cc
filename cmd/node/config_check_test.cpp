// The configuration as `run` checks it, through the built program: a value no listener or timer
// can use is refused in one line naming the key, the value and the file (status 1, nothing
// printed twice); a key no setting reads is one WARN naming it and the file, and the node
// goes on starting.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "test/support/program.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0, j; (j = text.find('\n', i)) != std::string::npos; i = j + 1) out.push_back(text.substr(i, j - i));
  return out;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  for (auto& line : Lines(text)) {
    if (line.find(part) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

// Past the load, these files name no chain: the container's first builder fails.
constexpr const char* kPastTheLoad = "dependencies: get chain ID: build zkSync: ";

// A folder with base.yaml (a full node, no log file) and case.yaml, which each case writes and
// `run` merges over the base.
class ConfigCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-config-check-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    std::ofstream(Base()) << "logging:\n  file:\n    enabled: false\nnode:\n  mode: full\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Base() const { return (dir_ / "base.yaml").string(); }
  std::string CaseFile() const { return (dir_ / "case.yaml").string(); }

  // The plain standard output and the status of `run` on the base and yaml.
  testsupport::ProgramOutcome Run(const std::string& yaml, std::map<std::string, std::string> env = {}) const {
    std::ofstream(CaseFile()) << yaml;
    env.emplace("TMPDIR", (dir_ / "tmp").string());
    env.emplace("TARNWELLNODE_PASSWORD", "pw");
    auto o = testsupport::RunProgram({.binary = TW_NODE_BINARY,
                                      .args = {"run", "-c", Base(), "-c", CaseFile()},
                                      .env = std::move(env),
                                      .cwd = dir_.string(),
                                      .umask = {}});
    o.out = testsupport::PlainText(o.out);
    return o;
  }

  fs::path dir_;
};

TEST_F(ConfigCheck, BadValuesAreRefusedInOneLine) {
  struct Case {
    std::string name;
    std::string yaml;  // the second file, merged over base.yaml
    std::string key;
    std::string value;  // as the line quotes it; empty: not set
    std::string reason;
    std::map<std::string, std::string> env = {};
    std::string from = "";  // the origin, when not the second file
  };
  const std::vector<Case> cases = {
      {"a port with a fraction", "node:\n  rpc:\n    port: 9151.5\n", "node.rpc.port", "9151.5", "not an integer"},
      {"permits with a fraction", "zelkor:\n  permits: 2.5\n", "zelkor.permits", "2.5", "not an integer"},
      {"a quoted fraction", "node:\n  admin:\n    max_body_bytes: \"1.5\"\n", "node.admin.max_body_bytes", "1.5",
       "not an integer"},
      {"a word for a port", "node:\n  rpc:\n    port: nine\n", "node.rpc.port", "nine", "not an integer"},
      {"port 0", "node:\n  rpc:\n    port: 0\n", "node.rpc.port", "0", "not a port (1 to 65535)"},
      {"port 70000", "node:\n  ops:\n    port: 70000\n", "node.ops.port", "70000", "not a port (1 to 65535)"},
      {"port 65536", "node:\n  admin:\n    port: 65536\n", "node.admin.port", "65536", "not a port (1 to 65535)"},
      {"port -1", "node:\n  rpc:\n    port: -1\n", "node.rpc.port", "-1", "not a port (1 to 65535)"},
      {"a WebSocket port of its own out of range", "node:\n  rpc:\n    websocket:\n      enabled: true\n      port: 65536\n",
       "node.rpc.websocket.port", "65536", "not a port (0 to 65535)"},
      {"a negative ping interval", "node:\n  rpc:\n    websocket:\n      enabled: true\n      ping_interval: -5s\n",
       "node.rpc.websocket.ping_interval", "-5s", "a negative duration"},
      {"a negative write time-out", "node:\n  rpc:\n    websocket:\n      write_timeout: -1000000000\n",
       "node.rpc.websocket.write_timeout", "-1s", "a negative duration"},
      {"a negative submit buffer", "consensus:\n  chain_submit_buffer: -30s\n", "consensus.chain_submit_buffer", "-30s",
       "a negative duration"},
      {"ops on the JSON-RPC port", "node:\n  rpc:\n    port: 9300\n  ops:\n    port: 9300\n", "node.ops.port", "9300",
       "the ops listener would share it with the JSON-RPC listener (node.rpc.port)"},
      {"admin on the JSON-RPC port", "node:\n  rpc:\n    port: 9301\n  admin:\n    port: 9301\n", "node.admin.port",
       "9301", "the admin listener would share it with the JSON-RPC listener (node.rpc.port)"},
      {"WebSocket on the admin port",
       "node:\n  admin:\n    port: 9302\n  rpc:\n    websocket:\n      enabled: true\n      host: 127.0.0.1\n      port: 9302\n",
       "node.rpc.websocket.port", "9302", "the WebSocket listener would share it with the admin listener (node.admin.port)"},
      {"a port from the environment", "node:\n  rpc:\n    port: 9151\n", "node.rpc.port", "70000", "not a port",
       {{"TARNWELLNODE_NODE_RPC_PORT", "70000"}}, "from TARNWELLNODE_NODE_RPC_PORT"},
      {"an unknown mode", "node:\n  mode: archive\n", "node.mode", "archive",
       "Invalid value 'archive' for field 'rawConfig.Node.Mode'. Accepted values are: validator, full."},
      {"no mode in any file", "node:\n  mode: \"\"\n", "node.mode", "", "The 'rawConfig.Node.Mode' field is required."},
      {"a lower-case level", "logging:\n  level: info\n", "logging.level", "info", "not a level"},
      {"a wallet that is no address",
       "node:\n  mode: validator\n  validatorWalletAddress: \"0x1234\"\n", "node.validatorWalletAddress", "0x1234",
       "not an address"},
      {"a time-out without a unit", "zelkor:\n  sync_wait_timeout: \"20\"\n", "zelkor.sync_wait_timeout", "20",
       "not a duration: time: missing unit in duration"},
      {"a map for a list", "node:\n  rpc:\n    ratelimit_whitelist: {a: 1}\n", "node.rpc.ratelimit_whitelist",
       "{\\\"a\\\":1}", "not a list of texts but a map"},  // the console escapes the quotes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Run(c.yaml, c.env);
    const std::string& out = o.out;
    const std::string file = CaseFile();
    EXPECT_EQ(o.status, 1) << out;
    EXPECT_EQ(o.err, "") << out;
    auto errors = LinesWith(out, " ERR ");
    ASSERT_EQ(errors.size(), 1u) << out;
    const std::string setting = c.value.empty() ? c.key + " (not set)" : c.key + " = '" + c.value + "'";
    const std::string origin = c.from.empty() ? "in " + file : c.from;
    const std::string want = "ERR Failed to start application error=\"load config: invalid setting " + setting + " " + origin + ": ";
    EXPECT_NE(errors[0].find(want), std::string::npos) << want << "\n" << errors[0];
    EXPECT_NE(errors[0].find(c.reason), std::string::npos) << c.reason << "\n" << errors[0];
    EXPECT_EQ(out.find(kPastTheLoad), std::string::npos) << out;
  }
}

TEST_F(ConfigCheck, UnknownKeysAreOneWarningEachAndTheNodeStarts) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::pair<std::string, std::string>> warned;  // key as written, nearest known key or empty
  };
  const std::vector<Case> cases = {
      {"a key of no section", "bogus: 1\n", {{"bogus", ""}}},
      {"a slip in a leaf", "node:\n  rpc:\n    prot: 9161\n", {{"node.rpc.prot", "node.rpc.port"}}},
      {"a slip in a section", "loggin:\n  level: DEBUG\n", {{"loggin", "logging"}}},
      {"a section in the wrong place", "websocket:\n  enable: true\n", {{"websocket", "node.rpc.websocket"}}},
      {"a slip inside WebSocket", "node:\n  rpc:\n    websocket:\n      enable: true\n",
       {{"node.rpc.websocket.enable", "node.rpc.websocket.enabled"}}},
      {"a slip in an endpoint setting", "node:\n  rpc:\n    endpoints:\n      groups:\n        tarnwell: {enabled: true, ratelimt: 5}\n",
       {{"node.rpc.endpoints.groups.tarnwell.ratelimt", "node.rpc.endpoints.groups.tarnwell.ratelimit"}}},
      {"keys in other letter case are known", "Node:\n  Mode: full\n  RPC:\n    Port: 9162\n  dev:\n    DISABLESUBSCRIPTION: false\n", {}},
      {"endpoint names, a whole number written as a float, WebSocket on the JSON-RPC listener",
       "node:\n  rpc:\n    endpoints:\n      groups:\n        anything: true\n      methods:\n        eth_call: {enabled: false}\n"
       "    websocket:\n      enabled: true\n      port: 0\nlogging:\n  file:\n    maxsize: 10.0\n",
       {}},
      {"two unknown keys, two warnings", "bogus: 1\nnode:\n  rpc:\n    websocket:\n      enable: true\n",
       {{"bogus", ""}, {"node.rpc.websocket.enable", "node.rpc.websocket.enabled"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Run(c.yaml);
    const std::string& out = o.out;
    const std::string file = CaseFile();
    EXPECT_EQ(o.status, 1) << out;
    EXPECT_NE(out.find(kPastTheLoad), std::string::npos) << out;  // loaded: the failure is the missing chain
    auto warnings = LinesWith(out, "unknown configuration key");
    ASSERT_EQ(warnings.size(), c.warned.size()) << out;
    for (size_t i = 0; i < warnings.size(); ++i) {
      const auto& [key, nearest] = c.warned[i];
      std::string want = "WRN unknown configuration key, ignored key=" + key + " file=" + file;
      if (!nearest.empty()) want += " did_you_mean=" + nearest;
      EXPECT_TRUE(warnings[i].ends_with(want)) << want << "\n" << warnings[i];
    }
  }
}

}  // namespace
}  // namespace tw
