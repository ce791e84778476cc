// doctor as an operator runs it: the built program against anvil with the stand-in contracts,
// a stand-in Zelkor root laid out by make_root.py and a scripted renderer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "internal/platform/eth/types.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/fixtures/tempdir.hpp"
#include "test/jsonrpc/jsonrpc_client.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/standins/contracts/deployment.hpp"
#include "test/support/program.hpp"

namespace tw::command::doctor {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kPellitAddress = "0x3c8A2e7d1B9F4a6C5e0D8b7A2f1E9c4D3b6a5F80";

// Gives each test its own chain, contracts, Zelkor root and renderer. SetUp prepares them, Config
// writes settings that point at them, Doctor runs the program, and Healthy gives the report to
// compare with.
class DoctorCli : public ::testing::Test {
 protected:
  // The order matters: the contracts need the running chain, and the Zelkor root needs the
  // renderer's URL. The fatal assertions stop at the first step that fails, so a test body does
  // not start on a half-built setup.
  void SetUp() override {
    if (!testing::Anvil::Available() || !testing::StandinsAvailable()) GTEST_SKIP() << "anvil or node is not installed";
    auto anvil = testing::Anvil::Start();
    ASSERT_TRUE(anvil) << anvil.error().Message();
    anvil_ = std::move(*anvil);
    testing::JsonRpcClient rpc(anvil_->Url());
    ASSERT_TRUE(rpc.Call("evm_mine"));
    // The stand-in contracts, the address manager where the pellit template has it, and one
    // validator wallet operated by the chain's second account.
    auto set = testing::DeployStandins(anvil_->Url(), {.validators = 1, .ghosts = 0,
                                                       .addressManagerAt = std::string(kPellitAddress)});
    ASSERT_TRUE(set) << set.error().Message();
    ASSERT_EQ(set->validators.size(), 1u);
    // Config and Healthy both use these texts, so the addresses in the settings and in the
    // expected report agree.
    operator_ = set->validators[0].operatorAddress.Hex();
    wallet_ = set->validators[0].wallet.Hex();
    // Confirms that the deployment really put the address manager at the fixed address. Otherwise
    // the consensus check would fail later with a less obvious message.
    ASSERT_TRUE(set->addressManager == *eth::Address::Parse(kPellitAddress));

    // Answers every request with status 200 and the exact text the renderer check compares with;
    // the request itself is not examined.
    renderer_->OnHttp([](const std::string&) { return fakechain::HttpReply{200, "Hello world!"}; });
    const std::string script = std::string(TW_SOURCE_DIR) + "/test/standins/zelkor/make_root.py";
    // Two variables are named in the LLM module file, but Doctor sets only the first. The healthy
    // report therefore covers one set and one unset variable in the same run.
    const std::string cmd = "python3 " + script + " " + Root() + " --llm-env TW_DOCTOR_A_KEY --llm-env TW_DOCTOR_B_KEY" +
                            " --webdriver-host " + renderer_->HttpURL() + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Root() const { return dir_.Sub("zelkor"); }
  // Built from the port because the chain's WebSocket is reached at the same port as its HTTP
  // endpoint.
  std::string ws() const { return "ws://127.0.0.1:" + std::to_string(anvil_->Port()); }

  // The RPC URL is a parameter while the WebSocket URL always points at the running chain, so a
  // test can break one connection and keep the other working.
  std::string Config(const std::string& rpc, const std::string& mode = "validator") const {
    return "rollup:\n  tarnwellchainrpcurl: \"" + rpc + "\"\n  tarnwellchainwebsocketurl: \"" + ws() +
           "\"\nconsensus:\n  consensusaddress: \"" + std::string(kPellitAddress) +
           "\"\ndatadir: \"./data\"\nlogging:\n  level: \"INFO\"\n  file:\n    enabled: false\nnode:\n  mode: \"" + mode +
           "\"\n  operatorAddress: \"" + operator_ + "\"\n  validatorWalletAddress: \"" +
           wallet_ + "\"\nzelkor:\n  root_dir: \"" + Root() + "\"\n";
  }

  // Runs the program inside the temporary directory, so the relative names c.yaml and ./data
  // resolve there. Extra arguments follow the configuration flag.
  testsupport::ProgramOutcome Doctor(const std::string& config, std::vector<std::string> extra = {}) const {
    // The stream is a temporary that closes at the end of this statement, so the file is
    // completely written before the program starts.
    std::ofstream(dir_.Sub("c.yaml")) << config;
    std::vector<std::string> args = {"doctor", "-c", "c.yaml"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto o = testsupport::RunProgram({.binary = TW_NODE_BINARY, .args = args, .env = {{"TW_DOCTOR_A_KEY", "set"}},
                                      .cwd = dir_.Path().string(), .umask = {}});
    // Only standard output goes through PlainText; the report on standard error is compared as the
    // program wrote it.
    o.out = testsupport::PlainText(o.out);
    return o;
  }

  // The expected report up to, but not including, the final verdict, which the caller appends. The
  // line for the unset variable belongs here: one configured provider is enough for the group to
  // pass.
  std::string Healthy(const std::string& rpcShown) const {
    return "Running diagnostic checks...\n\n"
           "Checking Tarnwell Chain connectivity:\n"
           "  ✓ Tarnwell Chain RPC: Connected to " + rpcShown + "\n"
           "  ✓ Tarnwell Chain WebSocket: Connected to " + ws() + "\n"
           "  All Tarnwell Chain checks passed!\n\n"
           "Checking consensus contract configuration:\n"
           "  ✓ Consensus Contract Configuration:\n"
           "    ✓ Consensus Address: " + std::string(kPellitAddress) + " (network: pellit)\n"
           "    All required consensus contracts are correctly configured!\n\n"
           "  ✓ Validator Wallet Configuration:\n"
           "    ✓ ValidatorWallet: " + wallet_ + "\n"
           "    ✓ OperatorWallet: " + operator_ + "\n"
           "    Validator wallet is correctly configured!\n\n"
           "Checking Zelkor configuration:\n"
           "  ✓ Zelkor Binaries: Found at " + Root() + "\n"
           "    ✓ zelkor-modules: executable\n"
           "  ✓ Zelkor Module Configuration:\n"
           "    ✓ zelkor-module-llm.yaml: Found\n"
           "    ✓ zelkor-module-web.yaml: Found\n"
           "  ✓ Environment Variables:\n"
           "    ✓ TW_DOCTOR_A_KEY: Set (used by standin-1)\n"
           "    ✗ TW_DOCTOR_B_KEY: Not set (required by standin-2)\n"
           "    At least one LLM provider is configured\n"
           "  ✓ WebDriver: Successfully rendered test page at " + renderer_->HttpURL() + "\n"
           "  All Zelkor checks passed!\n\n";
  }

  // Members are destroyed in reverse order, so the renderer and the chain are gone before the
  // directory.
  testing::TempDir dir_;
  std::unique_ptr<testing::Anvil> anvil_;
  std::string operator_, wallet_;
  // Started with the fixture object, so its URL is already known when SetUp writes the Zelkor
  // root.
  std::unique_ptr<fakechain::FakeServer> renderer_ = fakechain::FakeServer::Start();
};

// Compares the whole error stream, so an added, missing or reordered line fails the test. Standard
// output must stay empty: the report belongs on the error stream alone.
TEST_F(DoctorCli, HealthyNetworkPasses) {
  auto o = Doctor(Config(anvil_->Url()));
  EXPECT_EQ(o.err, Healthy(anvil_->Url()) + "All configuration checks passed!\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 0);
}

// Every group runs after a failure; the verdict and the error come last.
TEST_F(DoctorCli, BrokenSetupFailsAfterEveryGroup) {
  // An empty RPC URL breaks only the first of the chain checks. The expected text shows the
  // WebSocket check still running and succeeding after it.
  auto o = Doctor(Config(""));
  EXPECT_THAT(o.err, ::testing::StartsWith("Running diagnostic checks...\n\nChecking Tarnwell Chain connectivity:\n"
                                           "  ✗ Tarnwell Chain RPC: Not configured\n"
                                           "    Fix: Set 'tarnwellchainrpcurl' in your config file\n"
                                           "  ✓ Tarnwell Chain WebSocket: Connected to " + ws() + "\n"
                                           "  Some Tarnwell Chain checks failed!\n"));
  EXPECT_THAT(o.err, HasSubstr("Checking Zelkor configuration:\n"));
  // The Zelkor group does not depend on the chain and still passes, yet the overall verdict is a
  // failure.
  EXPECT_THAT(o.err, ::testing::EndsWith("  All Zelkor checks passed!\n\n"
                                         "Some configuration checks failed. Please review your configuration.\n"));
  // The returned error is logged on standard output, apart from the report, and turns into exit
  // status 1.
  EXPECT_THAT(o.out, HasSubstr("Failed to execute root command error=\"configuration validation failed\""));
  EXPECT_EQ(o.status, 1);
}

// Covers a network that does not match the configured address, and a wrong argument count.
TEST_F(DoctorCli, OtherNetworkAndUsage) {
  // The upper-case name still selects the vantor address, while the report repeats the name as it
  // was typed. The configuration is otherwise the healthy one, so the mismatch comes from the
  // flag.
  auto vantor = Doctor(Config(anvil_->Url()), {"--network", "VANTOR"});
  EXPECT_THAT(vantor.err, HasSubstr("    ✗ Consensus Address: " + std::string(kPellitAddress) +
                                    " (expected: 0x7E1b4C9a2D5f8E3c6B0a9D4e7F2c1A8b5E3d6C91 for network: VANTOR)\n"));
  EXPECT_EQ(vantor.status, 1);

  // The argument count is refused before any check runs: the error stream opens with the usage
  // error instead of the report's first line.
  auto usage = Doctor(Config(anvil_->Url()), {"extra"});
  EXPECT_THAT(usage.err, ::testing::StartsWith("accepts 0 arg(s), received 1: invalid command usage\nUsage:\n"));
  EXPECT_EQ(usage.status, 1);
}

}  // namespace
}  // namespace tw::command::doctor
