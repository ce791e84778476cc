// `run` against a settlement chain that does not answer: the container's first step fails,
// the run ends with status 1, and the endpoint's secrets stay out of every line.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test/peers/anvil/anvil.hpp"
#include "test/standins/contracts/deployment.hpp"
#include "test/support/program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw;

TEST(RunOnUnreachableChain, ExitsOneWithTheFirstBuildersPhrases) {
  fs::path dir = fs::temp_directory_path() / ("tw-run-chain-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Port 1 on the loopback interface: nothing listens there.
  std::ofstream(dir / "config.yaml") << "logging:\n  level: \"INFO\"\n  file:\n    enabled: false\n"
                                     << "datadir: \"" << (dir / "data").string() << "\"\n"
                                     << "node:\n  mode: \"full\"\n  keystoredir: \"ks\"\n  tarnwelldb: \"db\"\n"
                                     << "rollup:\n"
                                     << "  tarnwellchainrpcurl: \"http://user:hunter2@127.0.0.1:1/rpc/k3y?apikey=s3cret\"\n"
                                     << "  tarnwellchainwebsocketurl: \"ws://user:hunter2@127.0.0.1:1/ws/k3y?apikey=s3cret\"\n"
                                     << "consensus:\n  consensusaddress: \"0x3C8A2E7D1B9F4A6C5E0D8B7A2F1E9C4D3B6A5F80\"\n";
  auto o = testsupport::RunProgram({.binary = TW_NODE_BINARY,
                                    .args = {"run", "-c", (dir / "config.yaml").string()},
                                    .env = {{"TARNWELLNODE_PASSWORD", "pw"}},
                                    .cwd = dir.string(),
                                    .umask = {}});
  const std::string out = testsupport::PlainText(o.out + o.err);
  EXPECT_EQ(o.status, 1) << out;
  EXPECT_NE(out.find("ERR Failed to start application error=\"dependencies: get chain ID: build zkSync: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("INF Application terminated"), std::string::npos) << out;
  for (const char* secret : {"hunter2", "k3y", "s3cret"}) EXPECT_EQ(out.find(secret), std::string::npos) << out;
  // Nothing was built past the chain: no store folder.
  EXPECT_FALSE(fs::exists(dir / "data" / "db"));
  fs::remove_all(dir);
}

// On a live chain with the consensus contracts, the container builds the chain side (chain id,
// wallet, store, transaction manager, contract client), the Zelkor facade over the contracts'
// latest transactions, the event router and the engine over them, and stops at the first
// subsystem that has not landed; what it built stops its tasks and the run ends.
TEST(RunOnAnvil, BuildsTheChainSideUpToTheFirstMissingSubsystem) {
  if (!tw::testing::Anvil::Available() || !tw::testing::StandinsAvailable()) GTEST_SKIP() << "test peers are not installed";
  auto anvil = tw::testing::Anvil::Start();
  ASSERT_TRUE(anvil) << anvil.error().Message();
  auto standins = tw::testing::DeployStandins((*anvil)->Url(), {.validators = 1, .ghosts = 0});
  ASSERT_TRUE(standins) << standins.error().Message();
  fs::path dir = fs::temp_directory_path() / ("tw-run-anvil-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "config.yaml") << "logging:\n  level: \"DEBUG\"\n  file:\n    enabled: false\n"
                                     << "datadir: \"" << (dir / "data").string() << "\"\n"
                                     << "node:\n  mode: \"full\"\n  keystoredir: \"ks\"\n  tarnwelldb: \"db\"\n"
                                     << "rollup:\n  tarnwellchainrpcurl: \"" << (*anvil)->Url() << "\"\n"
                                     << "  tarnwellchainwebsocketurl: \"ws://127.0.0.1:" << (*anvil)->Port() << "\"\n"
                                     << "consensus:\n  consensusaddress: \"" << standins->addressManager.Hex() << "\"\n";
  auto o = testsupport::RunProgram({.binary = TW_NODE_BINARY,
                                    .args = {"run", "-c", (dir / "config.yaml").string()},
                                    .env = {{"TARNWELLNODE_PASSWORD", "pw"}},
                                    .cwd = dir.string(),
                                    .umask = {}});
  const std::string out = testsupport::PlainText(o.out + o.err);
  EXPECT_EQ(o.status, 1) << out;
  EXPECT_NE(out.find("ERR Failed to start application error=\"dependencies: build tarnwell service: not built yet\""),
            std::string::npos)
      << out;
  for (const char* built : {"DBG wallet built", "DBG db built", "DBG transact manager built", "DBG consensus contracts built",
                           "DBG consensus provider built", "DBG zelkor built", "DBG event router built",
                           "INF Consensus Contract loaded", "DBG consensus built"}) {
    EXPECT_NE(out.find(built), std::string::npos) << built << "\n" << out;
  }
  EXPECT_TRUE(fs::exists(dir / "data" / "db"));
  fs::remove_all(dir);
}

}  // namespace
