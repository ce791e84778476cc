// `run` against a settlement chain that does not answer: the container's first step fails,
// the run ends with status 1, and the endpoint's secrets stay out of every line.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
