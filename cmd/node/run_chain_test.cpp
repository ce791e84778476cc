// `run` against a settlement chain that does not answer: the container's first step fails,
// the run ends with status 1, and the endpoint's secrets stay out of every line. On anvil the
// whole node runs and stops on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test/peers/anvil/anvil.hpp"
#include "test/peers/zelkor/zelkor.hpp"
#include "test/standins/contracts/deployment.hpp"
#include "test/support/program.hpp"
#include "test/support/support.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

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

// A loopback port reserved for this process.
int FreePort() {
  const std::string url = tw::testing::ZelkorStandin::FreeLoopbackURL();
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// curl's answer: the body, then the status code on a line of its own ("000": no answer).
testsupport::ProgramOutcome Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-sS", "--max-time", "10", "-w", "\n%{http_code}"});
  return testsupport::RunProgram({.binary = "/usr/bin/curl", .args = std::move(args), .env = {}, .cwd = "", .umask = {}});
}
std::string StatusOf(const testsupport::ProgramOutcome& o) { return o.out.substr(o.out.rfind('\n') + 1); }
std::string BodyOf(const testsupport::ProgramOutcome& o) { return o.out.substr(0, o.out.rfind('\n')); }

// The whole node on anvil with the stand-in contracts and the stand-in Zelkor manager: it
// serves the JSON-RPC, ops and admin APIs, and SIGTERM ends it with status 0.
TEST(RunOnAnvil, ServesItsAPIsAndStopsCleanlyOnSigterm) {
  if (!tw::testing::Anvil::Available() || !tw::testing::StandinsAvailable() || !tw::testing::ZelkorStandin::Available()) {
    GTEST_SKIP() << "test peers are not installed";
  }
  auto anvil = tw::testing::Anvil::Start();
  ASSERT_TRUE(anvil) << anvil.error().Message();
  auto standins = tw::testing::DeployStandins((*anvil)->Url(), {.validators = 1, .ghosts = 0});
  ASSERT_TRUE(standins) << standins.error().Message();
  auto zelkor = tw::testing::ZelkorStandin::Start();
  ASSERT_TRUE(zelkor) << zelkor.error().Message();
  fs::path dir = fs::temp_directory_path() / ("tw-run-serve-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const int rpcPort = FreePort(), opsPort = FreePort(), adminPort = FreePort();
  std::ofstream(dir / "config.yaml") << "logging:\n  level: \"DEBUG\"\n  file:\n    enabled: false\n"
                                     << "datadir: \"" << (dir / "data").string() << "\"\n"
                                     << "node:\n  mode: \"full\"\n  keystoredir: \"ks\"\n  tarnwelldb: \"db\"\n"
                                     << "  rpc:\n    host: \"127.0.0.1\"\n    port: " << rpcPort << "\n"
                                     << "  ops:\n    port: " << opsPort << "\n"
                                     << "  admin:\n    host: \"127.0.0.1\"\n    port: " << adminPort << "\n"
                                     << "zelkor:\n  start_manager: false\n  manager_url: \"" << (*zelkor)->Url() << "\"\n"
                                     << "rollup:\n  tarnwellchainrpcurl: \"" << (*anvil)->Url() << "\"\n"
                                     << "  tarnwellchainwebsocketurl: \"ws://127.0.0.1:" << (*anvil)->Port() << "\"\n"
                                     << "consensus:\n  consensusaddress: \"" << standins->addressManager.Hex() << "\"\n";
  ::setenv("TARNWELLNODE_PASSWORD", "pw", 1);
  const std::string outPath = (dir / "node.log").string();
  auto pid = testsupport::SpawnLogged({TW_NODE_BINARY, "run", "-c", (dir / "config.yaml").string()}, outPath);
  ASSERT_TRUE(pid) << pid.error().Message();
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{*pid};

  const std::string ops = "http://127.0.0.1:" + std::to_string(opsPort);
  const std::string rpc = "http://127.0.0.1:" + std::to_string(rpcPort);
  // Up once the ops listener answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  testsupport::ProgramOutcome health;
  while (std::chrono::steady_clock::now() < deadline) {
    health = Curl({ops + "/health"});
    if (StatusOf(health) != "000") break;
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, WNOHANG), 0) << testsupport::ReadWholeFile(outPath);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string log = [&] { return testsupport::PlainText(testsupport::ReadWholeFile(outPath)); }();
  ASSERT_NE(StatusOf(health), "000") << log;
  // The node is not synced yet, so the checks may fail; either way the report names them.
  EXPECT_TRUE(StatusOf(health) == "200" || StatusOf(health) == "503") << health.out;
  EXPECT_NE(BodyOf(health).find("\"status\""), std::string::npos) << health.out;
  EXPECT_NE(BodyOf(health).find("zksync-connectivity"), std::string::npos) << health.out;

  auto syncing = Curl({"-H", "Content-Type: application/json", "--data",
                       R"({"jsonrpc":"2.0","id":1,"method":"tarn_syncing","params":[]})", rpc});
  EXPECT_EQ(StatusOf(syncing), "200") << syncing.out;
  EXPECT_NE(BodyOf(syncing).find("\"id\":1"), std::string::npos) << syncing.out;
  EXPECT_NE(BodyOf(syncing).find("\"result\""), std::string::npos) << syncing.out;

  auto scrape = Curl({ops + "/metrics"});
  EXPECT_EQ(StatusOf(scrape), "200");
  auto check = testsupport::PromtoolCheck(BodyOf(scrape));
  EXPECT_EQ(check.exitCode, 0) << check.output;

  // The admin API is there and guarded: no token, no signature.
  auto sign = Curl({"--data", "hello", "http://127.0.0.1:" + std::to_string(adminPort) + "/admin/zelkor/sign"});
  EXPECT_EQ(StatusOf(sign), "401") << sign.out;

  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  int status = -1;
  // Generous: on a loaded machine the workers' return has been seen to take long.
  const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < stopBy) {
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      reaper.reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string out = testsupport::PlainText(testsupport::ReadWholeFile(outPath));
  ASSERT_TRUE(reaper.reaped) << "still running 180 s after SIGTERM\n" << out;
  const size_t tail = out.size() > 6000 ? out.size() - 6000 : 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out.substr(tail);
  EXPECT_EQ(out.find("Failed to start application"), std::string::npos) << out;
  EXPECT_NE(out.find("INF Application terminated"), std::string::npos) << out;
  // Every part was built over the real components.
  for (const char* built : {"DBG wallet built", "DBG db built", "DBG transact manager built", "DBG consensus contracts built",
                           "DBG consensus provider built", "DBG zelkor built", "DBG event router built",
                           "INF Consensus Contract loaded", "DBG consensus built", "DBG health checker built"}) {
    EXPECT_NE(out.find(built), std::string::npos) << built << "\n" << out;
  }
  EXPECT_TRUE(fs::exists(dir / "data" / "db"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tw
