/*
 * Runs the container with its default factories against a local Anvil node and a config file
 * written to a temporary directory. The chain ID, the wallet and the database are requested first,
 * and the gathered metrics text is then checked for its labels and passed to promtool. The
 * container lives in an inner block, so it is gone before the directory is removed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/node/di/builders/infrastructure/infrastructure.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/support/support.hpp"

namespace tw::builders {
namespace {

using ::testing::HasSubstr;

TEST(ContainerAgainstAnvil, RealFactoriesReachTheChainAndReportMetrics) {
  auto anvil = testing::Anvil::Start();
  ASSERT_TRUE(anvil) << anvil.error().Message();
  testsupport::CaptureLogger log;
  // The process ID keeps test processes running side by side in separate directories. The removal
  // below clears leftovers of an earlier run that had the same ID.
  auto dir = std::filesystem::temp_directory_path() / ("di-anvil-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.yaml") << "datadir: \"" << (dir / "data").string() << "\"\n"
                                     << "node:\n  mode: \"full\"\n  keystoredir: \"keystore\"\n  tarnwelldb: \"db\"\n"
                                     << "rollup:\n  tarnwellchainrpcurl: \"" << (*anvil)->Url() << "\"\n"
                                     << "  tarnwellchainwebsocketurl: \"ws://127.0.0.1:" << (*anvil)->Port() << "\"\n"
                                     << "  provider: \"anvil\"\n"
                                     << "consensus:\n  consensusaddress: \"0x3C8A2E7D1B9F4A6C5E0D8B7A2F1E9C4D3B6A5F80\"\n";
  auto manager = std::make_shared<config::Manager>(log.Logger());
  ASSERT_TRUE(manager->LoadConfig(rt::Context::Background(), {(dir / "config.yaml").string()}));

  {
    InfrastructureDependencies infra(log.Logger(), manager);
    auto ctx = rt::Context::Background();
    auto id = infra.GetChainID(ctx);
    ASSERT_TRUE(id) << id.error().Message();
    // 31337 is Anvil's default chain ID.
    EXPECT_EQ(*id, 31337);
    auto w = infra.Wallet(ctx);
    ASSERT_TRUE(w) << w.error().Message();
    auto db = infra.DB(ctx);
    ASSERT_TRUE(db) << db.error().Message();

    auto text = (*infra.Metrics(ctx))->Registry()->Gather();
    // The opening brace makes the match need a labelled sample, since in the help and type lines a
    // space follows the metric name.
    EXPECT_THAT(text, HasSubstr("tarnwell_rollup_rpc_requests_total{"));
    // The loader names the network after the consensus address.
    EXPECT_THAT(text, HasSubstr("network=\"" + manager->GetConfig()->Node.Network + "\""));
    auto check = testsupport::PromtoolCheck(text);
    EXPECT_EQ(check.exitCode, 0) << check.output;
    infra.CancelBuildContext();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tw::builders
