// The container's real constructions against anvil with the stand-in consensus contracts:
// the chain id, the wallet with its imported operator, the transaction manager and the
// contract client, the chain metrics, and the store under the lifecycle service. Only the
// subsystems that land separately are stand-ins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/node/di/container.hpp"
#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/di/container_fakes_test.hpp"
#include "internal/node/infrastructure/wallet/wallet.hpp"
#include "internal/platform/eth/crypto.hpp"
#include "test/fixtures/tempdir.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/standins/contracts/deployment.hpp"
#include "test/support/support.hpp"

namespace tw::di {
namespace {

using ::testing::HasSubstr;

// The key of anvil's second account, the stand-ins' first validator operator.
constexpr const char* kOperatorKey = "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";

// Deploys the contracts, writes a validator configuration pointing at them, builds the container
// with a few factories replaced, then checks the parts and runs the lifecycle service once. Build
// is not called, so no API routes are covered.
TEST(ContainerOnAnvil, BuildsTheChainSideForAValidator) {
  // Without the external tools the test is skipped, not failed.
  if (!tw::testing::Anvil::Available() || !tw::testing::StandinsAvailable()) GTEST_SKIP() << "test peers are not installed";
  auto anvil = tw::testing::Anvil::Start();
  ASSERT_TRUE(anvil) << anvil.error().Message();
  auto standins = tw::testing::DeployStandins((*anvil)->Url(), {.validators = 1, .ghosts = 0});
  ASSERT_TRUE(standins) << standins.error().Message();
  const auto& validator = standins->validators.at(0);

  tw::testing::TempDir dir;
  // This path must equal datadir plus keystoredir from the configuration below, data and keystore,
  // or the wallet would not find the imported key. Light scrypt keeps the key derivation cheap.
  auto ks = eth::KeyStore::Open(dir.Sub("data/keystore"), eth::kLightScrypt);
  auto imported = (*ks)->ImportECDSA(*eth::PrivateKey::FromHex(kOperatorKey), "pw");
  ASSERT_TRUE(imported);
  // Ties the key constant to the deployment: if the two disagreed, the operator checks further
  // down could not hold.
  ASSERT_EQ(imported->address, validator.operatorAddress);

  testsupport::CaptureLogger log;
  // No log file: the lines stay with the capturing logger.
  std::ofstream(dir.Sub("config.yaml")) << "datadir: \"" << dir.Sub("data") << "\"\n"
                                        << "logging:\n  file:\n    enabled: false\n"
                                        << "node:\n  mode: \"validator\"\n  keystoredir: \"keystore\"\n"
                                        << "  tarnwelldb: \"db\"\n"
                                        << "  operatorAddress: \"" << validator.operatorAddress.Hex() << "\"\n"
                                        << "  validatorWalletAddress: \"" << validator.wallet.Hex() << "\"\n"
                                        << "rollup:\n  tarnwellchainrpcurl: \"" << (*anvil)->Url() << "\"\n"
                                        << "  tarnwellchainwebsocketurl: \"ws://127.0.0.1:" << (*anvil)->Port()
                                        << "\"\n  provider: \"anvil\"\n"
                                        << "consensus:\n  consensusaddress: \"" << standins->addressManager.Hex()
                                        << "\"\n";
  auto manager = std::make_shared<config::Manager>(log.Logger());
  ASSERT_TRUE(manager->LoadConfig(rt::Context::Background(), {dir.Sub("config.yaml")}));
  // The password is not in the YAML file. It must match the one used for the import and be set
  // before the container builds its wallet. The call returns an error object, so false means
  // success.
  ASSERT_FALSE(manager->SetOperatorPassword("pw"));

  auto zelkor = std::make_shared<FakeZelkor>();
  // The fake's callback holds this vector by reference, so it has to stay alive for as long as the
  // fake may record.
  std::vector<std::string> zelkorCalls;
  zelkor->record = [&](std::string s) { zelkorCalls.push_back(std::move(s)); };
  AllFactories f;
  // A successful result holding null is enough here, because the container tests the result and
  // not the pointer.
  f.Infra.ZelkorTransactions = [](logging::LoggerPtr, std::shared_ptr<contracts::Contracts>) {
    return rt::Result<std::shared_ptr<zelkorconsensus::TransactionsProvider>>(nullptr);
  };
  f.Infra.Zelkor = [&](logging::LoggerPtr, const config::ZelkorConfig&, const builders::ZelkorParts& parts) {
    // The fake receives the container's real store, which lets each recorded line say whether the
    // store was open at that moment.
    zelkor->store = parts.store;
    return rt::Result<std::shared_ptr<zelkorglue::Zelkor>>(zelkor);
  };
  f.Infra.EventRouter = [](std::shared_ptr<zksync::ZkSync>, logging::LoggerPtr, std::shared_ptr<pubsub::PubSub>,
                           std::shared_ptr<contracts::Contracts>) {
    return rt::Result<std::shared_ptr<eventrouter::EventRouter>>(nullptr);
  };
  // Starts false, so the check below also fails if the factory is never called.
  bool engineSigned = false;
  f.Infra.Consensus = [&](const rt::Context&, logging::LoggerPtr, const builders::ConsensusParts& parts) {
    // The signer is tested for null before its address is read; a missing signer yields false
    // instead of a crash.
    engineSigned = parts.signer && parts.signer->Address() == validator.operatorAddress && parts.contracts;
    return rt::Result<std::shared_ptr<consensus::Consensus>>(nullptr);
  };
  f.Services.Consensus = [](logging::CtxLoggerPtr, std::shared_ptr<consensus::Consensus>) {
    return rt::Result<std::shared_ptr<builders::ConsensusService>>(std::make_shared<FakeConsensusService>());
  };
  f.Services.Tarnwell = [](const rt::Context&, logging::LoggerPtr, const builders::TarnwellParts&) {
    return rt::Result<std::shared_ptr<services::tarnwell::ServiceProvider>>(nullptr);
  };
  f.Services.Debug = [](logging::CtxLoggerPtr, std::shared_ptr<zelkorglue::Zelkor>, std::shared_ptr<db::DBProvider>) {
    return rt::Result<std::shared_ptr<services::debug::ServiceProvider>>(nullptr);
  };
  f.Services.EventRouter = [](logging::CtxLoggerPtr, std::shared_ptr<eventrouter::EventRouter>) {
    return rt::Result<std::shared_ptr<builders::EventRouterService>>(std::make_shared<FakeRouterService>());
  };

  auto app = NewAppDependencies(log.Logger(), manager, f);
  auto ctx = rt::Context::Background();
  auto deps = app->Dependencies(ctx);
  ASSERT_TRUE(deps) << deps.error().Message();
  // 31337 is anvil's default chain id, so the value was read from the running chain.
  EXPECT_EQ((*deps)->ChainID, 31337);
  EXPECT_EQ((*app->Infra().Wallet(ctx))->GetOperatorWalletAddress(), validator.operatorAddress);
  // The contract client found the deployment through the address manager and checked the
  // validator wallet's operator.
  auto contracts = app->Infra().ConsensusContracts(ctx);
  // Tests both the result and the pointer in it, since a successful result may still hold null.
  ASSERT_TRUE(contracts && *contracts);
  EXPECT_EQ((*contracts)->GetStakingAddress(), standins->contracts.at("ITarnwellStaking"));
  // The contracts were requested during the build and again just above; exactly one line shows the
  // client was not constructed a second time.
  EXPECT_EQ(log.Count("validator wallet initialized"), 1u);
  EXPECT_TRUE(engineSigned);
  auto accounts = (*deps)->Wallet->GetAccounts();
  ASSERT_TRUE(accounts);
  // One account, the imported one: building the container added no other key to the keystore.
  ASSERT_EQ(accounts->size(), 1u);

  // The request counter has samples because building the parts already made calls to the chain.
  // The whole text is then checked by promtool, where exit code 0 means well-formed metrics.
  auto text = (*app->Infra().Metrics(ctx))->Registry()->Gather();
  EXPECT_THAT(text, HasSubstr("tarnwell_rollup_rpc_requests_total{"));
  EXPECT_THAT(text, HasSubstr("provider=\"anvil\""));
  auto check = testsupport::PromtoolCheck(text);
  EXPECT_EQ(check.exitCode, 0) << check.output;

  // The lifecycle service runs the store, the facade and the metrics service, and closes the
  // store last.
  auto [runCtx, cancel] = rt::WithCancel(ctx);
  auto group = threads::NewGroup(runCtx);
  // Start and the group's Wait return errors, so false is the passing outcome for both.
  ASSERT_FALSE((*deps)->AppLifecycle->Start(runCtx, group));
  // Cancelling runCtx tells the workers to end; it must precede Wait, which waits for them. Close
  // follows only once they have returned.
  cancel();
  EXPECT_FALSE(group.Wait());
  EXPECT_FALSE((*deps)->AppLifecycle->Close());
  // Fixes the content and the order of the calls. Registration runs store, facade, metrics, so
  // closing in reverse reaches the facade while the store is still open.
  EXPECT_THAT(zelkorCalls, ::testing::ElementsAre("zelkor started, store open", "zelkor closed, store open"));
  // Read after Close, this completes the order: open when the facade closed, shut now.
  EXPECT_FALSE(zelkor->StoreOpen());

  // Ends the container's own context and task owners while anvil and the captured locals still
  // exist.
  app->StopTasks();
}

}  // namespace
}  // namespace tw::di
