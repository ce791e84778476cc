// The command line of the built program, run as a subprocess: argv and environment in,
// standard output, standard error and exit status out.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test/fixtures/root_usage.hpp"
#include "test/support/program.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

using Outcome = testsupport::ProgramOutcome;

std::string Data(const std::string& name) { return std::string(TW_NODE_TESTDATA) + "/" + name; }

Outcome RunNode(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                const std::string& cwd = "") {
  return testsupport::RunProgram({.binary = TW_NODE_BINARY, .args = args, .env = env, .cwd = cwd, .umask = {}});
}

std::string Plain(const std::string& s) { return testsupport::PlainText(s); }

const std::string kRootUsage(nodetesting::kRootUsage);

TEST(Help, RootHelp) {
  Outcome o = RunNode({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Command-line interface for managing Tarnwell Node.\n\n" + kRootUsage);
  EXPECT_EQ(o.err, "");
}

TEST(Help, RunHelpListsFlagsAndVariables) {
  Outcome o = RunNode({"run", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "Run the node\n\n"
            "Usage:\n"
            "  tarnwell-node run [flags]\n\n"
            "Flags:\n"
            "  -c, --config strings    Path to the config files. Example: --config configs/node/config.yaml --config "
            "configs/node/dev/config.yaml. (default [configs/node/config.yaml])\n"
            "      --debug             Force debug (level: DEBUG).\n"
            "  -h, --help              help for run\n"
            "  -p, --password string   Password for the account store in the wallet.\n"
            "      --upgrade           Run node in upgrade mode (zero-downtime hand-off receiver). The node does not "
            "start validating immediately; it waits for the upgrade controller to drive the sequence: (1) old node "
            "receives POST /admin/stop, (2) snapshot is produced via POST /snapshot {destDir} on the ops port, (3) "
            "this node receives POST /admin/start-validating with the resume block and begins validating from there.\n"
            "\n"
            "Environment variables:\n"
            "\tThe command pays attention to environment variables and change the behavior of some of the flags. The "
            "environment variables marked as \"Boolean\" take their values the same way as Boolean valued "
            "configuration\n"
            "\tvariables, e.g. \"true\", \"yes\", \"on\" and positive numbers are taken as \"yes\".\n"
            "\n"
            "\tTARNWELLNODE_CONFIG_PATH\n"
            "\t\tThis environment variable specifies the path to the config file. If not set, the value of the flag "
            "--config is used.\n\n"
            "\t\tExample:\n"
            "\t\t\tTARNWELLNODE_CONFIG_PATH=configs/node/config.yaml,configs/node/dev/config.yaml.\n"
            "\n"
            "\tTARNWELLNODE_PASSWORD\n"
            "\t\tThis environment variable specifies the password for the account. If not set, the value of the flag "
            "--password is used.\n");
}

TEST(Version, FiveLinesOnStandardError) {
  Outcome o = RunNode({"version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  std::vector<std::string> lines;
  for (size_t i = 0, j; (j = o.err.find('\n', i)) != std::string::npos; i = j + 1) lines.push_back(o.err.substr(i, j - i));
  ASSERT_EQ(lines.size(), 5u) << o.err;
  EXPECT_EQ(lines[0], "Tarnwell Node");
  EXPECT_TRUE(lines[1].starts_with("Version:  0.")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("Protocol:  ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("Commit:  ")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("Date:  ")) << lines[4];
}

// What run reports once the configuration loads: these files name no chain, so the first
// builder of the container fails.
constexpr const char* kLoaded = "dependencies: get chain ID: build zkSync: ";
constexpr const char* kArchive = "Invalid value 'archive' for field 'rawConfig.Node.Mode'";

TEST(CommandLine, Table) {
  fs::path cwd = fs::temp_directory_path() / ("tw-cli-" + std::to_string(::getpid()));
  fs::create_directories(cwd / "configs/node");
  fs::copy_file(Data("archive.yaml"), cwd / "configs/node/config.yaml", fs::copy_options::overwrite_existing);
  fs::path empty = cwd / "empty";
  fs::create_directories(empty);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env = {};
    std::string cwd = "";
    std::string err = "";           // exact standard error
    std::vector<std::string> outContains = {};  // standard output (colours removed) holds each, in this order
    std::string outLacks = "";      // standard output does not contain this, when set
    int status = 1;
  };
  const std::vector<Case> cases = {
      {.name = "no password",
       .args = {"run", "--config", Data("full.yaml")},
       .err = "Error: \n\t flag: password is required\n"},
      {.name = "no password, whatever the mode",
       .args = {"run", "--config", Data("archive.yaml")},
       .err = "Error: \n\t flag: password is required\n"},
      {.name = "an extra argument prints the root usage",
       .args = {"run", "extra", "-p", "pw"},
       .err = "accepts 0 arg(s), received 1: invalid command usage\n" + kRootUsage + "\n"},
      {.name = "unknown flag", .args = {"run", "--bogus"}, .err = "Error: \n\t unknown flag: --bogus\n"},
      {.name = "unknown shorthand is an ordinary command error",
       .args = {"run", "-x"},
       .outContains = {"ERR Failed to execute root command error=", "unknown shorthand flag: 'x' in -x"}},
      {.name = "password from the environment; the run's failure is printed once",
       .args = {"run", "--config", Data("full.yaml")},
       .env = {{"TARNWELLNODE_PASSWORD", "pw"}},
       .outContains = {kLoaded},
       .outLacks = "Failed to execute root command"},
      {.name = "an empty password variable counts as unset",
       .args = {"run", "--config", Data("full.yaml")},
       .env = {{"TARNWELLNODE_PASSWORD", ""}},
       .err = "Error: \n\t flag: password is required\n"},
      {.name = "the config flag beats the environment",
       .args = {"run", "-p", "pw", "--config", Data("full.yaml")},
       .env = {{"TARNWELLNODE_CONFIG_PATH", Data("archive.yaml")}},
       .outContains = {kLoaded}},
      {.name = "the environment beats the default",
       .args = {"run", "-p", "pw"},
       .env = {{"TARNWELLNODE_CONFIG_PATH", Data("full.yaml")}},
       .cwd = cwd.string(),
       .outContains = {kLoaded}},
      {.name = "the default config path is configs/node/config.yaml under the working directory",
       .args = {"run", "-p", "pw"},
       .cwd = cwd.string(),
       .outContains = {kArchive}},
      {.name = "without the default file the defaults alone fail validation",
       .args = {"run", "-p", "pw"},
       .cwd = empty.string(),
       .outContains = {"load config: invalid setting node.mode (not set) in configs/node/config.yaml: The "
                       "'rawConfig.Node.Mode' field is required."}},
      {.name = "the environment list splits at white space, in order",
       .args = {"run", "-p", "pw"},
       .env = {{"TARNWELLNODE_CONFIG_PATH", Data("full.yaml") + " " + Data("archive.yaml")}},
       .outContains = {kArchive}},
      {.name = "a later file wins",
       .args = {"run", "-p", "pw"},
       .env = {{"TARNWELLNODE_CONFIG_PATH", Data("archive.yaml") + "  " + Data("full.yaml")}},
       .outContains = {kLoaded}},
      {.name = "the documented comma-separated form loads every file",
       .args = {"run", "-p", "pw"},
       .env = {{"TARNWELLNODE_CONFIG_PATH", Data("full.yaml") + "," + Data("archive.yaml")}},
       .outContains = {kArchive}},
      {.name = "a repeated flag keeps each value",
       .args = {"run", "-p", "pw", "-c", Data("full.yaml"), "-c", Data("archive.yaml")},
       .outContains = {kArchive}},
      {.name = "a validation failure is logged once, naming the file, and ends with status 1",
       .args = {"run", "-p", "pw", "-c", Data("archive.yaml")},
       .outContains = {"ERR Failed to start application error=",
                       "load config: invalid setting node.mode = 'archive' in " + Data("archive.yaml") + ": Invalid value"},
       .outLacks = "Failed to execute root command"},
      {.name = "nothing below ERROR shows before the configuration sets the console",
       .args = {"run", "-p", "pw", "-c", Data("full.yaml")},
       .outContains = {"INF admin zelkor token generated in memory; reachable only via host_data"},
       .outLacks = "Starting application"},
      {.name = "a validator without its addresses runs as a full node",
       .args = {"run", "-p", "pw", "-c", Data("validator-without-addresses.yaml")},
       .outContains = {"INF operator token env var is unset; external admin routes (e.g. /snapshot) are default-deny.",
                       "WRN operator address is not set in validator mode",
                       "WRN validator wallet address is not set in validator mode",
                       "WRN SWITCHING to FULL MODE due to missing addresses", "DBG metrics service built mode=full ",
                       kLoaded},
       .outLacks = "node="},
      {.name = "--debug shows DEBUG lines whatever level the configuration sets",
       .args = {"run", "-p", "pw", "--debug", "-c", Data("full-warn.yaml")},
       .outContains = {"DBG metrics service built mode=full ", kLoaded}},
      {.name = "unknown command",
       .args = {"walk"},
       .outContains = {"ERR Failed to execute root command error=", "unknown command \\\"walk\\\" for"}},
  };
  // Merged config files are written to the temporary directory and kept: this test's go to its folder.
  fs::create_directories(cwd / "tmp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env.emplace("TMPDIR", (cwd / "tmp").string());
    Outcome o = RunNode(c.args, env, c.cwd);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_EQ(o.err, c.err) << o.out;
    const std::string out = Plain(o.out);
    size_t from = 0;
    for (const auto& want : c.outContains) {
      size_t at = out.find(want, from);
      EXPECT_NE(at, std::string::npos) << want << "\n" << out;
      if (at != std::string::npos) from = at + want.size();
    }
    if (!c.outLacks.empty()) {
      EXPECT_EQ(out.find(c.outLacks), std::string::npos) << out;
    }
  }
  fs::remove_all(cwd);
}

}  // namespace
}  // namespace tw
