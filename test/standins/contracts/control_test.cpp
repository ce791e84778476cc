// The deployer's controls on a live deployment: each setter read back through the stand-in's
// own view, payloads the node's decoder reads as the right transaction type, faults on one
// contract only, and a driven transaction read back through the views.

#include "test/standins/contracts/control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/node/infrastructure/encoding/encoding.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/eth/abi/abi.hpp"
#include "test/jsonrpc/jsonrpc_client.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/standins/contracts/drive.hpp"

namespace tw::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace abi = eth::abi;

// Anvil and the deployment start once and are shared through static members, while each test gets
// its own StandinControl. Chain state carries over between tests, so those that set faults, a
// selection or timeouts pass a clear or an empty value before they end.
class StandinControlTest : public ::testing::Test {
 protected:
  // Missing tools leave anvil_ null, which SetUp turns into a skip. An assertion that fails here
  // only leaves this function, so a failed deployment keeps anvil_ set and set_ null, and SetUp
  // then fails the test.
  static void SetUpTestSuite() {
    if (!Anvil::Available() || !StandinsAvailable()) return;
    auto a = Anvil::Start();
    ASSERT_TRUE(a) << a.error().Message();
    anvil_ = std::move(*a);
    auto set = DeployStandins(anvil_->Url(), {.validators = 3});
    ASSERT_TRUE(set) << set.error().Message();
    set_ = new StandinDeployment(std::move(*set));
  }
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
    anvil_.reset();
  }
  void SetUp() override {
    if (!anvil_) GTEST_SKIP() << "anvil or the npm test peers are missing";
    ASSERT_TRUE(set_);
    control_ = std::make_unique<StandinControl>(anvil_->Url(), *set_);
  }

  // Finds the contract by its address-manager key and returns one output of a view that takes no
  // arguments. A failed lookup or call is recorded as a test failure and gives 0, but an output
  // index past the end gives 0 silently, so compare the result with non-zero values.
  uint64_t View(std::string_view key, std::string_view artifact, std::string_view function, size_t output = 0) {
    auto address = control_->Address(key);
    EXPECT_TRUE(address) << address.error().Message();
    if (!address) return 0;
    auto out = control_->Call(*address, artifact, function, {});
    EXPECT_TRUE(out) << out.error().Message();
    return out && out->size() > output ? abi::AsUint64((*out)[output]) : 0;
  }

  // The revert text of a wallet step its operator would send (nothing is mined).
  std::string OperatorRevert(const StandinValidator& v, const eth::Hash& txId) {
    auto wallet = abi::ParseJson(R"([{"type":"function","name":"activateTransaction","stateMutability":"nonpayable",
      "inputs":[{"name":"_txId","type":"bytes32"},{"name":"_vrfProof","type":"bytes"}],"outputs":[]}])");
    std::vector<abi::Value> args = {abi::Value::Hash(txId), eth::Bytes{0x01}};
    auto input = wallet->Pack("activateTransaction", args);
    JsonRpcClient rpc(anvil_->Url());
    // eth_call takes its sender from the from field without a signature, so the wallet sees its
    // operator as the caller and no key is needed.
    boost::json::object call{{"from", v.operatorAddress.Hex()}, {"to", v.wallet.Hex()}, {"data", eth::HexEncode0x(*input)}};
    auto out = rpc.Call("eth_call", boost::json::array{call, "latest"});
    // Success gives an empty string, so a Not(HasSubstr) check passes when the step would go
    // through and also when it reverts for another reason.
    return out ? std::string() : out.error().Message();
  }

  static inline std::unique_ptr<Anvil> anvil_;
  static inline StandinDeployment* set_ = nullptr;
  std::unique_ptr<StandinControl> control_;
};

// The values all differ, so a setter that swapped two fields, or a view read at the wrong output,
// would fail a case. For example, propose = 12 has to come back as output 1 of timeouts.
TEST_F(StandinControlTest, SettersReadBackThroughTheStandinsViews) {
  ASSERT_FALSE(control_->SetTimeouts({.activate = 11, .propose = 12, .commit = 13, .reveal = 14, .accept = 15,
                                      .leaderReveal = 16}));
  ASSERT_FALSE(control_->SetHangingTransactionMultiple(7));
  ASSERT_FALSE(control_->SetEpochMinDuration(120));
  ASSERT_FALSE(control_->SetEpochZeroMinDuration(60));
  // key finds the address and artifact names the ABI to call it with; the two differ for staking,
  // which is registered under its interface name.
  struct Case {
    const char* key;
    const char* artifact;
    const char* view;
    size_t output;
    uint64_t want;
  } cases[] = {
      {"Idleness", "Idleness", "timeouts", 0, 11},
      {"Idleness", "Idleness", "timeouts", 1, 12},
      {"Idleness", "Idleness", "timeouts", 2, 13},
      {"Idleness", "Idleness", "timeouts", 3, 14},
      {"Idleness", "Idleness", "timeouts", 4, 15},
      {"Idleness", "Idleness", "timeouts", 5, 16},
      {"Idleness", "Idleness", "hangingTransactionMultiple", 0, 7},
      {"ITarnwellStaking", "TarnwellStaking", "epochMinDuration", 0, 120},
      {"ITarnwellStaking", "TarnwellStaking", "epochZeroMinDuration", 0, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.view) + " #" + std::to_string(c.output));
    EXPECT_EQ(View(c.key, c.artifact, c.view, c.output), c.want);
  }
  ASSERT_FALSE(control_->SetTimeouts({}));
}

// The slot in the recipient's queue decides how calldata is read: slot 0 is a deploy with code and
// arguments, a later slot a call with arguments alone. One of each is built and read with the
// node's own decoder.
TEST_F(StandinControlTest, PayloadsDecodeAsTheTransactionTypeTheirSlotGives) {
  const eth::Bytes code = {0xc0, 0xde}, deployArgs = {0x01, 0x02}, callArgs = {0xca, 0x11};
  auto deploy = control_->AddTransaction({.payload = TxPayload::Deploy(code, deployArgs)});
  ASSERT_TRUE(deploy) << deploy.error().Message();
  // Reusing the deploy's recipient is what puts this one in slot 1; with a fresh recipient it
  // would head another queue and be read as a deploy.
  auto call = control_->AddTransaction({.payload = TxPayload::Call(callArgs), .recipient = deploy->recipient});
  ASSERT_TRUE(call) << call.error().Message();
  EXPECT_NE(deploy->txId, call->txId);
  EXPECT_EQ(deploy->txSlot, 0u);
  EXPECT_EQ(call->txSlot, 1u);
  // The queue head is announced with its activator; the one behind it waits.
  EXPECT_TRUE(deploy->activator);
  EXPECT_FALSE(call->activator);

  struct Case {
    const char* name;
    eth::Hash txId;
    eth::Bytes code, calldata;
  } cases[] = {{"deploy", deploy->txId, code, deployArgs}, {"call", call->txId, {}, callArgs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = control_->Transaction(c.txId);
    ASSERT_TRUE(view) << view.error().Message();
    EXPECT_EQ(view->status, types::TxStatus::Pending);
    EXPECT_EQ(view->recipient, deploy->recipient);
    // The type comes from the slot the chain stored, not from how the payload was built, so a
    // payload in the wrong slot would decode to the wrong fields or fail. The call case expects
    // empty code.
    auto decoded = encoding::DecodeTxCallData(entities::GetTransactionType(eth::BigInt(view->txSlot)),
                                              view->txCalldata, false);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->code, c.code);
    EXPECT_EQ(decoded->calldata, c.calldata);
  }

  // A refused transaction is reported before anything is sent.
  auto refused = control_->AddTransaction({.validators = 0});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("addTransaction: estimate gas"));
}

// Picks two wallets in turn, neither of them the first, so neither a fixed choice of index 0 nor a
// selection left from the previous pass could satisfy both.
TEST_F(StandinControlTest, SelectionNamesTheActivator) {
  const auto& v = set_->validators;
  for (size_t pick : {2u, 1u}) {
    SCOPED_TRACE(pick);
    ASSERT_FALSE(control_->SetSelection(false, {v[pick].wallet}));
    auto added = control_->AddTransaction();
    ASSERT_TRUE(added) << added.error().Message();
    EXPECT_EQ(added->activator, v[pick].wallet);
    auto view = control_->Transaction(added->txId);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->activator, v[pick].wallet);
  }
  // Empties the list so that the shared deployment is not left with v[1] selected for later tests.
  ASSERT_FALSE(control_->SetSelection(false, {}));
}

TEST_F(StandinControlTest, AFaultHoldsOnlyTheContractItWasSetOn) {
  auto added = control_->AddTransaction();
  ASSERT_TRUE(added) << added.error().Message();
  const auto& v = set_->validators;
  const eth::Bytes held = {'h', 'e', 'l', 'd', ' ', 'b', 'y', ' ', 't', 'e', 's', 't'};
  ASSERT_FALSE(control_->SetFault(v[1].wallet, "activateTransaction", FaultMode::kErrorString, held));
  EXPECT_THAT(OperatorRevert(v[1], added->txId), HasSubstr("held by test"));
  EXPECT_THAT(OperatorRevert(v[0], added->txId), Not(HasSubstr("held by test")));
  ASSERT_FALSE(control_->ClearFault(v[1].wallet, "activateTransaction"));
  EXPECT_THAT(OperatorRevert(v[1], added->txId), Not(HasSubstr("held by test")));

  // Every function of consensus main, then cleared.
  auto main = control_->Address("ConsensusMain");
  ASSERT_TRUE(main);
  ASSERT_FALSE(control_->SetFault(*main, "", FaultMode::kErrorString, held));
  auto refused = control_->AddTransaction();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("held by test"));
  ASSERT_FALSE(control_->ClearFault(*main, ""));
  EXPECT_TRUE(control_->AddTransaction());

  auto unknown = control_->SetFault(*main, "noSuchFunction", FaultMode::kEmpty);
  // An rt::Error is true when it holds a failure, so this asserts that the unknown name was
  // rejected, while the ASSERT_FALSE lines around the setters assert success.
  ASSERT_TRUE(unknown);
  EXPECT_THAT(unknown.Message(), HasSubstr("ConsensusMain has no function noSuchFunction"));
}

TEST_F(StandinControlTest, EmitLogsFromTheContractsAddress) {
  auto main = control_->Address("ConsensusMain");
  ASSERT_TRUE(main);
  // 63 zeros and a 7 make the 64 hex digits of a 32-byte topic.
  const auto topic = *eth::Hash::Parse("0x" + std::string(63, '0') + "7");
  auto mined = control_->Emit(*main, {topic}, {0xab});
  ASSERT_TRUE(mined) << mined.error().Message();
  ASSERT_EQ(mined->logs.size(), 1u);
  EXPECT_EQ(mined->logs[0].address, *main);
  EXPECT_THAT(mined->logs[0].topics, ElementsAre(topic));
  EXPECT_EQ(mined->logs[0].data, eth::Bytes{0xab});
  EXPECT_GT(mined->block, 0u);
}

TEST_F(StandinControlTest, ADrivenTransactionReadsBackAndAppeals) {
  // With no round size given, all three operated wallets vote, hence the 3 commits and 3 reveals
  // below. The default leader is 0, so with 1 a dropped option would show in leaderIndex.
  auto driven = DriveTransaction(anvil_->Url(), *set_, {.status = "Accepted", .leader = 1});
  ASSERT_TRUE(driven) << driven.error().Message();
  auto view = control_->Transaction(driven->txId);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->status, types::TxStatus::Accepted);
  EXPECT_EQ(view->txExecutionHash, driven->receiptHash);
  ASSERT_EQ(view->rounds.size(), 1u);
  EXPECT_EQ(view->rounds[0].validators, driven->validators);
  EXPECT_EQ(view->rounds[0].leaderIndex, 1u);
  EXPECT_EQ(view->rounds[0].votesCommitted, 3u);
  EXPECT_EQ(view->rounds[0].votesRevealed, 3u);
  EXPECT_EQ(view->lastLeader, driven->leader);
  auto status = control_->Status(driven->txId);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, types::TxStatus::Accepted);
  EXPECT_EQ(status->windowStart, view->windowStart);
  EXPECT_GT(status->windowStart, 0u);

  ASSERT_FALSE(control_->SubmitAppeal(driven->txId));
  auto appealed = control_->Transaction(driven->txId);
  ASSERT_TRUE(appealed);
  EXPECT_EQ(appealed->status, types::TxStatus::AppealCommitting);
  EXPECT_EQ(appealed->rounds.size(), 2u);
  // A second appeal while the first runs is refused.
  EXPECT_TRUE(control_->SubmitAppeal(driven->txId));
}

}  // namespace
}  // namespace tw::testing
