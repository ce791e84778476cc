// The doctor's checks against scripted peers: a fake chain (HTTP and WebSocket) for broken
// chain setups and a fake renderer, with the waits shortened through DoctorSettings.

#include "internal/node/command/doctor/checks/checks.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test/fakechain/fake_server.hpp"
#include "test/fixtures/tempdir.hpp"

namespace tw::command::doctor::checks {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using fakechain::FakeServer;
using fakechain::HttpReply;

TEST(Quote, EscapesLikeTheOperatorExpects) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"Hello world!\n", R"("Hello world!\n")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"\r\t", R"("\r\t")"},
           {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
           {"grüße ✓", "\"grüße ✓\""},
           {"\xff\xc3", R"("\xff\xc3")"},          // invalid and cut sequences
           {"\xc2\x85", R"("\xc2\x85")"},          // a C1 control character
           {"", R"("")"},
       }) {
    EXPECT_EQ(Quote(c.in), c.out) << c.in;
  }
}

TEST(DoctorSettings, Defaults) {
  DoctorSettings s;
  EXPECT_EQ(s.chainProbeTimeout, std::chrono::seconds(5));
  EXPECT_EQ(s.walletTimeout, std::chrono::seconds(10));
  EXPECT_EQ(s.rendererTimeout, std::chrono::seconds(10));
  EXPECT_EQ(s.rendererBodyLimit, 10240u);
  EXPECT_EQ(s.defaultRenderer, "http://localhost:4444");
  EXPECT_THAT(s.testPage, ::testing::EndsWith("/static/zelkor/hello.html"));
}

std::pair<std::string, std::string> IdAndMethod(const std::string& body) {
  auto o = boost::json::parse(body).as_object();
  return {boost::json::serialize(o["id"]), std::string(o["method"].as_string())};
}

std::string Result(const std::string& id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
}

// A command whose output stream is kept, and a configuration pointing at the fake chain.
class ChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cmd->SetErr(&out);
    chain->OnHttp([this](const std::string& body) {
      auto [id, method] = IdAndMethod(body);
      if (method == "eth_blockNumber") return HttpReply{200, Result(id, "\"" + blockNumber + "\"")};
      if (method == "eth_call") return HttpReply{200, Result(id, "\"" + callResult + "\"")};
      if (method == "eth_getCode") return HttpReply{200, Result(id, "\"" + code + "\"")};
      return HttpReply{200, Result(id, "null")};
    });
    chain->OnWs([this](fakechain::WsPeer&, const std::string& msg) -> std::vector<std::string> {
      auto [id, method] = IdAndMethod(msg);
      return {Result(id, "\"" + blockNumber + "\"")};
    });
    cfg.Rollup.TarnwellChainRpcURL = chain->HttpURL();
    cfg.Rollup.TarnwellChainWebSocketURL = chain->WsURL();
  }
  std::string Output() const { return out.str(); }

  std::shared_ptr<cli::Command> cmd = cli::Command::New("doctor", "test");
  std::ostringstream out;
  std::unique_ptr<FakeServer> chain = FakeServer::Start();
  config::Config cfg;
  // The full waits for peers that answer (a loaded machine may be slow); silentSettings for
  // the cases that wait for a deadline.
  DoctorSettings settings;
  DoctorSettings silentSettings{.chainProbeTimeout = std::chrono::milliseconds(300),
                                .walletTimeout = std::chrono::milliseconds(300),
                                .rendererTimeout = std::chrono::milliseconds(300)};
  std::string blockNumber = "0x10";
  std::string callResult = "0x";
  std::string code = "0x";
};

TEST_F(ChecksTest, HealthyChain) {
  EXPECT_TRUE(CheckTarnwellChain(*cmd, cfg, settings));
  EXPECT_EQ(Output(), "  ✓ Tarnwell Chain RPC: Connected to " + chain->HttpURL() + "\n  ✓ Tarnwell Chain WebSocket: Connected to " +
                          chain->WsURL() + "\n  All Tarnwell Chain checks passed!\n");
}

TEST_F(ChecksTest, EmptyRpcUrlStillProbesTheWebSocket) {
  cfg.Rollup.TarnwellChainRpcURL.clear();
  EXPECT_FALSE(CheckTarnwellChain(*cmd, cfg, settings));
  EXPECT_EQ(Output(), "  ✗ Tarnwell Chain RPC: Not configured\n    Fix: Set 'tarnwellchainrpcurl' in your config file\n"
                      "  ✓ Tarnwell Chain WebSocket: Connected to " + chain->WsURL() +
                          "\n  Some Tarnwell Chain checks failed!\n");
}

TEST_F(ChecksTest, BlockZeroFailsTheHealthCheck) {
  blockNumber = "0x0";
  EXPECT_FALSE(CheckTarnwellChain(*cmd, cfg, settings));
  const std::string block = "    Error: empty block number response\n"
                            "    Fix: Check Tarnwell Chain logs for errors or ensure it is fully synced\n";
  EXPECT_EQ(Output(), "  ✗ Tarnwell Chain RPC: Connected but health check failed\n" + block +
                          "  ✗ Tarnwell Chain WebSocket: Connected but health check failed\n" + block +
                          "  Some Tarnwell Chain checks failed!\n");
}

TEST_F(ChecksTest, DeadPortAndHttpAsWebSocket) {
  const std::string dead = "127.0.0.1:" + std::to_string(fakechain::FreePort());
  cfg.Rollup.TarnwellChainRpcURL = "http://" + dead;
  cfg.Rollup.TarnwellChainWebSocketURL = "ws://" + dead;
  EXPECT_FALSE(CheckTarnwellChain(*cmd, cfg, settings));
  EXPECT_THAT(Output(), HasSubstr("  ✗ Tarnwell Chain RPC: Connected but health check failed\n    Error: failed to get block number"));
  EXPECT_THAT(Output(), HasSubstr("  ✗ Tarnwell Chain WebSocket: Failed to connect to ws://" + dead + "\n    Error: "));

  out.str("");
  cfg.Rollup.TarnwellChainRpcURL = chain->HttpURL();
  cfg.Rollup.TarnwellChainWebSocketURL = chain->HttpURL();
  EXPECT_FALSE(CheckTarnwellChain(*cmd, cfg, settings));
  EXPECT_THAT(Output(), HasSubstr("  ✗ Tarnwell Chain WebSocket: Failed to connect to " + chain->HttpURL() +
                                  "\n    Error: dial Tarnwell Chain WebSocket: dial WebSocket (handshake_status=none): websocket: bad scheme\n"));
  EXPECT_EQ(chain->WsSessions(), 0);
}

// An endpoint that accepts and never answers costs one probe deadline, not the transport's.
TEST_F(ChecksTest, SilentEndpointsEndAtTheDeadline) {
  chain->OnHttp([](const std::string&) { return HttpReply{200, "", HttpReply::Action::kHang}; });
  chain->SetWsSilent(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CheckTarnwellChain(*cmd, cfg, silentSettings));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * silentSettings.chainProbeTimeout);
  EXPECT_THAT(Output(), HasSubstr("  ✗ Tarnwell Chain RPC: Connected but health check failed\n"));
  EXPECT_THAT(Output(), HasSubstr("  ✗ Tarnwell Chain WebSocket: "));

  out.str("");
  cfg.Node.Mode = "validator";
  cfg.Node.OperatorAddress = "0x00000000000000000000000000000000000000aa";
  cfg.Node.ValidatorWalletAddress = "0x00000000000000000000000000000000000000bb";
  cfg.Consensus.AddressManager = "x";
  EXPECT_FALSE(CheckConsensus(*cmd, cfg, "pellit", silentSettings));
  EXPECT_THAT(Output(), HasSubstr("    ✗ Failed to get operator address from validator wallet: "));
}

// Endpoint URLs often carry keys in their userinfo, path or query: none reaches the output.
TEST_F(ChecksTest, SecretsOfUrlsStayOut) {
  const std::string port = std::to_string(chain->Port());
  cfg.Rollup.TarnwellChainRpcURL = "http://user:hunter2@127.0.0.1:" + port + "/v2/APIKEY123?token=SECRET9";
  cfg.Rollup.TarnwellChainWebSocketURL = "ws://user:hunter2@127.0.0.1:" + port + "/ws/APIKEY123?token=SECRET9";
  blockNumber = "0x0";
  CheckTarnwellChain(*cmd, cfg, settings);
  cfg.Node.Mode = "validator";
  cfg.Node.OperatorAddress = "0x00000000000000000000000000000000000000aa";
  cfg.Node.ValidatorWalletAddress = "0x00000000000000000000000000000000000000bb";
  CheckConsensus(*cmd, cfg, "pellit", settings);
  for (const char* secret : {"hunter2", "APIKEY123", "SECRET9", "user:"}) {
    EXPECT_THAT(Output(), Not(HasSubstr(secret))) << Output();
  }
}

TEST_F(ChecksTest, ConsensusAddressAgainstTheTemplates) {
  cfg.Node.Mode = "full";
  cfg.Consensus.AddressManager = "0x3C8A2E7D1B9F4A6C5E0D8B7A2F1E9C4D3B6A5F80";  // the pellit address, other case
  EXPECT_TRUE(CheckConsensus(*cmd, cfg, "anything", settings));
  EXPECT_EQ(Output(), "  ✓ Consensus Contract Configuration:\n"
                      "    ✓ Consensus Address: 0x3C8A2E7D1B9F4A6C5E0D8B7A2F1E9C4D3B6A5F80 (network: anything)\n"
                      "    All required consensus contracts are correctly configured!\n\n");
  out.str("");
  EXPECT_FALSE(CheckConsensus(*cmd, cfg, "VANTOR", settings));
  EXPECT_EQ(Output(), "  ✗ Consensus Contract Configuration:\n"
                      "    ✗ Consensus Address: 0x3C8A2E7D1B9F4A6C5E0D8B7A2F1E9C4D3B6A5F80 (expected: "
                      "0x7E1b4C9a2D5f8E3c6B0a9D4e7F2c1A8b5E3d6C91 for network: VANTOR)\n"
                      "    Some required consensus contracts are misconfigured!\n\n");
}

TEST_F(ChecksTest, ValidatorWallet) {
  cfg.Node.Mode = "validator";
  cfg.Consensus.AddressManager = "0x3c8A2e7d1B9F4a6C5e0D8b7A2f1E9c4D3b6a5F80";

  // Without an operator address only that finding, and no connection.
  cfg.Node.ValidatorWalletAddress.clear();
  EXPECT_FALSE(CheckConsensus(*cmd, cfg, "pellit", settings));
  EXPECT_THAT(Output(), ::testing::EndsWith("\n\n  ✗ Validator Wallet Configuration:\n"
                                            "    ✗ OperatorAddress not configured (required for validator mode)\n"));
  EXPECT_EQ(chain->HttpRequests(), 0);

  const std::string op = "0x502294aB9100CB7C0a5603Eab9C3D0134E8863B1";
  cfg.Node.OperatorAddress = "0x502294ab9100cb7c0a5603eab9c3d0134e8863b1";
  cfg.Node.ValidatorWalletAddress = "0x00000000000000000000000000000000000000bb";

  out.str("");
  EXPECT_FALSE(CheckConsensus(*cmd, cfg, "pellit", settings));
  EXPECT_THAT(Output(), ::testing::EndsWith(
                            "  ✗ Validator Wallet Configuration:\n"
                            "    ✗ Failed to get operator address from validator wallet: no contract code at given address\n"
                            "    Fix: Ensure the ValidatorWallet contract is deployed and accessible\n"));

  code = "0x6000";
  callResult = "0x000000000000000000000000502294ab9100cb7c0a5603eab9c3d0134e8863b1";
  out.str("");
  EXPECT_TRUE(CheckConsensus(*cmd, cfg, "pellit", settings));
  EXPECT_THAT(Output(), ::testing::EndsWith("  ✓ Validator Wallet Configuration:\n"
                                            "    ✓ ValidatorWallet: 0x00000000000000000000000000000000000000bb\n"
                                            "    ✓ OperatorWallet: " + op + "\n"
                                            "    Validator wallet is correctly configured!\n"));

  callResult = "0x00000000000000000000000000000000000000000000000000000000000000cc";
  out.str("");
  EXPECT_FALSE(CheckConsensus(*cmd, cfg, "pellit", settings));
  EXPECT_THAT(Output(), ::testing::EndsWith(
                            "  ✗ Validator Wallet Configuration:\n"
                            "    ✗ Operator Wallet mismatch:\n"
                            "      Expected: " + op + " (from config)\n"
                            "      Actual:   0x00000000000000000000000000000000000000cc (from ValidatorWallet contract)\n"
                            "    Fix: Update operatorAddress in config or deploy ValidatorWallet with correct operator\n"));
}

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// A Zelkor root of the test's own and a scripted renderer.
class ZelkorTest : public ChecksTest {
 protected:
  void SetUp() override {
    ChecksTest::SetUp();
    cfg.Zelkor.RootDir = root.Path().string();
    Write(Path("bin/zelkor-modules"), "#!/bin/sh\n", 0755);
    Write(Path("config/zelkor-module-llm.yaml"),
          "backends:\n  b-one:\n    key: ${ENV[TW_DOCTOR_TEST_SET]}\n  a-two:\n    enabled: true\n"
          "    key: \"${ENV[TW_DOCTOR_TEST_UNSET]}\"\n  off:\n    enabled: false\n    key: ${ENV[TW_DOCTOR_TEST_OFF]}\n");
    Write(Path("config/zelkor-module-web.yaml"), "webdriver_host: " + renderer->HttpURL() + "\n");
    ::setenv("TW_DOCTOR_TEST_SET", "k", 1);
    ::unsetenv("TW_DOCTOR_TEST_UNSET");
    renderer->OnHttp([this](const std::string&) { return reply; });
  }
  std::string Path(const std::string& rel) const { return (root.Path() / rel).string(); }

  testing::TempDir root;
  std::unique_ptr<FakeServer> renderer = FakeServer::Start();
  HttpReply reply{200, "Hello world!"};
};

TEST_F(ZelkorTest, HealthyInstallation) {
  EXPECT_TRUE(CheckZelkor(*cmd, cfg, settings));
  const std::string r = cfg.Zelkor.RootDir;
  EXPECT_EQ(Output(), "  ✓ Zelkor Binaries: Found at " + r + "\n    ✓ zelkor-modules: executable\n"
                      "  ✓ Zelkor Module Configuration:\n    ✓ zelkor-module-llm.yaml: Found\n"
                      "    ✓ zelkor-module-web.yaml: Found\n"
                      "  ✓ Environment Variables:\n"
                      "    ✗ TW_DOCTOR_TEST_UNSET: Not set (required by a-two)\n"
                      "    ✓ TW_DOCTOR_TEST_SET: Set (used by b-one)\n"
                      "    At least one LLM provider is configured\n"
                      "  ✓ WebDriver: Successfully rendered test page at " + renderer->HttpURL() + "\n"
                      "  All Zelkor checks passed!\n");
}

TEST_F(ZelkorTest, BrokenInstallations) {
  const std::string r = cfg.Zelkor.RootDir;
  struct Case {
    std::string name;
    std::function<void()> breakIt;
    std::string expect;
  };
  std::vector<Case> cases = {
      {"modules missing", [&] { fs::remove(Path("bin/zelkor-modules")); },
       "  ✗ Zelkor Binaries: Issues found in " + r + "\n    ✗ zelkor-modules: not found at " + Path("bin/zelkor-modules") + "\n"},
      {"modules not executable", [&] { ::chmod(Path("bin/zelkor-modules").c_str(), 0644); },
       "  ✗ Zelkor Binaries: Issues found in " + r + "\n    ✗ zelkor-modules: not executable\n"},
      {"module files missing",
       [&] {
         fs::remove(Path("config/zelkor-module-llm.yaml"));
         fs::remove(Path("config/zelkor-module-web.yaml"));
       },
       "  ✗ Zelkor Module Configuration:\n    ✗ zelkor-module-llm.yaml: Not found at " + Path("config/zelkor-module-llm.yaml") +
           "\n    ✗ zelkor-module-web.yaml: Not found at " + Path("config/zelkor-module-web.yaml") +
           "\n  ✗ Environment Variables:\n    ✗ Cannot read zelkor-module-llm.yaml: "},
      {"literal keys only",
       [&] { Write(Path("config/zelkor-module-llm.yaml"), "backends:\n  a:\n    key: sk-literal\n"); },
       "  ✗ Environment Variables:\n    ✗ No environment variables found in zelkor-module-llm.yaml\n"},
      {"no variable set",
       [&] { ::unsetenv("TW_DOCTOR_TEST_SET"); },
       "    ✗ TW_DOCTOR_TEST_SET: Not set (required by b-one)\n    ✗ No LLM provider is configured\n"},
      {"renderer 500", [&] { reply = {500, "boom \"x\""}; },
       "  ✗ WebDriver: Failed to render test page (status 500)\n    Response: \"boom \\\"x\\\"\"\n"
       "    Fix: Check if the WebDriver service is running and accessible at " + renderer->HttpURL() + "\n"},
      {"line break", [&] { reply = {200, "Hello world!\n"}; },
       "  ✗ WebDriver: Received unexpected response from render endpoint\n    Response: \"Hello world!\\n\"\n"
       "    Fix: Check if the WebDriver service is functioning correctly\n"},
      {"20 KiB body", [&] { reply = {200, std::string(20480, 'a')}; },
       "    Response: \"" + std::string(10240, 'a') + "\"\n"},
      {"longer body than comes: what is shown is all that is read",
       [&] { reply = {200, std::string(20480, 'a'), HttpReply::Action::kHangInBody}; },
       "  ✗ WebDriver: Received unexpected response from render endpoint\n    Response: \"" + std::string(10240, 'a') + "\"\n"},
      {"renderer silent",
       [&] {
         reply = {200, "", HttpReply::Action::kHang};
         settings = silentSettings;
       },
       "  ✗ WebDriver: Failed to connect to " + renderer->HttpURL() + "\n    Error: "},
      // Last: the renderer does not come back.
      {"renderer down", [&] { renderer->Stop(); },
       "  ✗ WebDriver: Failed to connect to " + renderer->HttpURL() + "\n    Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings = DoctorSettings{};
    SetUp();
    out.str("");
    c.breakIt();
    EXPECT_FALSE(CheckZelkor(*cmd, cfg, settings));
    EXPECT_THAT(Output(), HasSubstr(c.expect));
    EXPECT_THAT(Output(), ::testing::EndsWith("  Some Zelkor checks failed!\n"));
  }
}

TEST_F(ZelkorTest, DefaultRendererWhenUnset) {
  settings.defaultRenderer = renderer->HttpURL() + "/";
  for (const std::string& web : {std::string(""), std::string("webdriver_host: \"\"\n"), std::string("[broken")}) {
    out.str("");
    Write(Path("config/zelkor-module-web.yaml"), web);
    CheckZelkor(*cmd, cfg, settings);
    EXPECT_THAT(Output(), HasSubstr("  ✓ WebDriver: Successfully rendered test page at " + renderer->HttpURL() + "\n"));
  }
}

}  // namespace
}  // namespace tw::command::doctor::checks
