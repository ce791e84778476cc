// `run` against a settlement chain that does not answer: the container's first step fails,
// the run ends with status 1, and the endpoint's secrets stay out of every line. On anvil the
// whole node runs and stops on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

struct Ports {
  int rpc, ops, admin;
};

// A full node's configuration in dir/config.yaml: anvil's chain, the stand-in contracts and
// Zelkor manager, the listeners on the loopback interface.
void WriteConfig(const fs::path& dir, tw::testing::Anvil& anvil, const tw::testing::StandinDeployment& standins,
                 tw::testing::ZelkorStandin& zelkor, Ports ports);

// The peers a whole node runs on: anvil with the stand-in contracts, the stand-in Zelkor
// manager, and a folder of its own.
class RunOnAnvil : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tw::testing::Anvil::Available() || !tw::testing::StandinsAvailable() ||
        !tw::testing::ZelkorStandin::Available()) {
      GTEST_SKIP() << "test peers are not installed";
    }
    auto a = tw::testing::Anvil::Start();
    ASSERT_TRUE(a) << a.error().Message();
    anvil_ = std::move(*a);
    auto s = tw::testing::DeployStandins(anvil_->Url(), {.validators = 1, .ghosts = 0});
    ASSERT_TRUE(s) << s.error().Message();
    standins_ = std::move(*s);
    auto z = tw::testing::ZelkorStandin::Start();
    ASSERT_TRUE(z) << z.error().Message();
    zelkor_ = std::move(*z);
    dir_ = fs::temp_directory_path() / ("tw-run-anvil-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void Write(Ports ports) { WriteConfig(dir_, *anvil_, standins_, *zelkor_, ports); }

  std::unique_ptr<tw::testing::Anvil> anvil_;
  tw::testing::StandinDeployment standins_;
  std::unique_ptr<tw::testing::ZelkorStandin> zelkor_;
  fs::path dir_;
};

void WriteConfig(const fs::path& dir, tw::testing::Anvil& anvil, const tw::testing::StandinDeployment& standins,
                 tw::testing::ZelkorStandin& zelkor, Ports ports) {
  std::ofstream(dir / "config.yaml") << "logging:\n  level: \"DEBUG\"\n  file:\n    enabled: false\n"
                                     << "datadir: \"" << (dir / "data").string() << "\"\n"
                                     << "node:\n  mode: \"full\"\n  keystoredir: \"ks\"\n  tarnwelldb: \"db\"\n"
                                     << "  rpc:\n    host: \"127.0.0.1\"\n    port: " << ports.rpc << "\n"
                                     << "  ops:\n    port: " << ports.ops << "\n"
                                     << "  admin:\n    host: \"127.0.0.1\"\n    port: " << ports.admin << "\n"
                                     << "zelkor:\n  start_manager: false\n  manager_url: \"" << zelkor.Url() << "\"\n"
                                     << "rollup:\n  tarnwellchainrpcurl: \"" << anvil.Url() << "\"\n"
                                     << "  tarnwellchainwebsocketurl: \"ws://127.0.0.1:" << anvil.Port() << "\"\n"
                                     << "consensus:\n  consensusaddress: \"" << standins.addressManager.Hex() << "\"\n";
}

// The whole node on anvil with the stand-in contracts and the stand-in Zelkor manager: it
// serves the JSON-RPC, ops and admin APIs, and SIGTERM ends it with status 0.
TEST_F(RunOnAnvil, ServesItsAPIsAndStopsCleanlyOnSigterm) {
  const fs::path& dir = dir_;
  const int rpcPort = FreePort(), opsPort = FreePort(), adminPort = FreePort();
  Write({rpcPort, opsPort, adminPort});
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

namespace tw {
namespace {

// A listener whose port another process holds: the node ends with status 1 and says so in
// one line naming the listener, the address and the system's reason, without a stack.
TEST_F(RunOnAnvil, ABusyPortIsOneLineNamingTheListener) {
  const fs::path& dir = dir_;

  // The ops port, held by this process.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int busy = ntohs(addr.sin_port);
  Write({FreePort(), busy, FreePort()});

  auto o = testsupport::RunProgram({.binary = TW_NODE_BINARY,
                                    .args = {"run", "-c", (dir / "config.yaml").string()},
                                    .env = {{"TARNWELLNODE_PASSWORD", "pw"}},
                                    .cwd = dir.string(),
                                    .umask = {}});
  ::close(holder);
  const std::string out = testsupport::PlainText(o.out + o.err);
  EXPECT_EQ(o.status, 1) << out;
  // The failure, printed once: the error lines that name the system's reason.
  std::vector<std::string> reported;
  for (size_t i = 0, j; (j = out.find('\n', i)) != std::string::npos; i = j + 1) {
    std::string line = out.substr(i, j - i);
    if (line.find(" ERR ") != std::string::npos && line.find("address already in use") != std::string::npos) {
      reported.push_back(line);
    }
  }
  ASSERT_EQ(reported.size(), 1u) << out;
  const std::string address = "127.0.0.1:" + std::to_string(busy);
  for (const std::string& want : {std::string("server=OPS"), address}) {
    EXPECT_NE(reported[0].find(want), std::string::npos) << want << "\n" << reported[0];
  }
  EXPECT_EQ(out.find("stack"), std::string::npos) << out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tw
