// The engine core against the real peers: the receipt hash the engine's encoding computes is
// the one the stand-in's leader reveal checks; nodes started at epoch 1 with epoch 0 finalized
// prime themselves; the Zelkor permits follow the node's health on its manager.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/node/di/container.hpp"
#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/encoding/encoding.hpp"
#include "internal/platform/eth/abi/abi.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "test/standins/contracts/drive.hpp"
#include "test/validatornet/network.hpp"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;
namespace abi = eth::abi;

// Bridges the raw 32-byte arrays used by the receipt and its computed hashes to eth::Hash, the
// form DriveReceipt takes and the expectations compare.
eth::Hash ToHash(const std::array<uint8_t, 32>& b) {
  eth::Hash h;
  h.bytes = b;
  return h;
}

// Writes the messages in the form the contract driver reads. Value and SaltNonce go as strings
// because 256-bit integers do not fit a JSON number without losing digits. With no messages the
// result is an empty array, not an empty string.
std::string MessagesJson(const std::vector<bindcommon::IMessagesSubmittedMessage>& messages) {
  boost::json::array out;
  for (const auto& m : messages) {
    out.push_back(boost::json::object{{"messageType", m.MessageType},
                                      {"recipient", m.Recipient.Hex()},
                                      {"value", m.Value.str()},
                                      {"data", eth::HexEncode0x(m.Data)},
                                      {"onAcceptance", m.OnAcceptance},
                                      {"saltNonce", m.SaltNonce.str()}});
  }
  return boost::json::serialize(out);
}

TEST(EngineOnStandinsTest, TheEnginesReceiptHashPassesTheLeadersReveal) {
  if (!Anvil::Available() || !StandinsAvailable()) GTEST_SKIP() << "anvil or the npm test peers are missing";
  auto anvil = Anvil::Start();
  ASSERT_TRUE(anvil) << anvil.error().Message();
  auto set = DeployStandins((*anvil)->Url(), {.validators = 3});
  ASSERT_TRUE(set) << set.error().Message();

  const auto recipient = *eth::Address::Parse("0x00000000000000000000000000000000000000a1");
  // Both the engine's encoding and the driver receive these same bytes as a ready hash, so they
  // need not be the hash of anything real.
  std::array<uint8_t, 32> otherFields{};
  otherFields.fill(0x5a);
  struct Case {
    const char* name;
    uint8_t code;
    std::vector<bindcommon::IMessagesSubmittedMessage> messages;
    eth::U256 salt;
    // An index into the validators deployed above, so it must stay below 3. The cases use 0, 2 and
    // 1, so each wallet leads once.
    int leader;
  } cases[] = {
      {"success, no messages", 1, {}, eth::U256(1), 0},
      {"user error, two messages, a salt of 256 bits",
       2,
       {{.MessageType = 1, .Recipient = recipient, .Value = eth::U256(7), .Data = {0xde, 0xad}, .OnAcceptance = true,
         .SaltNonce = eth::U256(3)},
        {.MessageType = 0, .Recipient = recipient, .Value = eth::U256(0), .Data = {}, .OnAcceptance = false,
         .SaltNonce = eth::U256(0)}},
       (eth::U256(1) << 255) + 12345,
       2},
      {"timed out", 3, {}, eth::U256(99), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entities::ConsensusReceipt receipt;
    // The receipt must name the wallet of the same validator that DriveTransaction is told to use
    // as leader, so both take c.leader.
    receipt.Address = set->validators.at(c.leader).wallet;
    receipt.Salt = c.salt;
    receipt.Code = c.code;
    receipt.MessagesAndOtherFields.Messages = c.messages;
    receipt.MessagesAndOtherFields.OtherFieldsHash = otherFields;
    auto hashes = encoding::HashConsensusReceipt(receipt);
    ASSERT_TRUE(hashes) << hashes.error().Message();

    // The driver gets the receipt's fields next to the finished hash. A field changed here but not
    // in the receipt above would make the two sides hash different data.
    DriveReceipt given;
    given.code = c.code;
    given.otherFieldsHash = ToHash(otherFields);
    given.messagesJson = MessagesJson(c.messages);
    given.salt = c.salt.str();
    given.receiptHash = ToHash(hashes->receiptHash);
    // The proposal carries our hash as it is; the leader's reveal recomputes it on chain.
    auto driven = DriveTransaction((*anvil)->Url(), *set, {.status = "Revealing", .receipt = given, .leader = c.leader});
    ASSERT_TRUE(driven) << driven.error().Message();
    EXPECT_EQ(driven->status, "Revealing");
    EXPECT_EQ(driven->receiptHash, ToHash(hashes->receiptHash));
    // This hash was never handed to the driver, so a match means the other side derived the same
    // value from the messages and otherFieldsHash.
    EXPECT_EQ(driven->messagesAndOtherFieldsHash, ToHash(hashes->messagesAndOtherFieldsHash));
  }
}

// Two nodes on a chain whose epoch 1 has begun with epoch 0 finalized; the first one's
// manager grants 5 permits when synced and 40 while catching up.
class EngineOnValidatorNetTest : public ::testing::Test {
 protected:
  // Starts one network for the whole suite. When the tools are missing it returns with net_ still
  // null, and SetUp then skips each test.
  static void SetUpTestSuite() {
    if (!ValidatorNet::Available()) return;
    ValidatorNetSettings s;
    s.validators = 2;
    // The node index is ignored, so each node gets the same pair: 5 permits first, 40 second.
    s.adjustFactories = [](int, di::AllFactories& f) {
      f.Infra.ZelkorPermits = [](const rt::Context&, logging::CtxLogger&, const config::ZelkorConfig&) {
        return std::pair<int64_t, int64_t>{5, 40};
      };
    };
    // Runs before the validators start, so they find epoch 1 already begun. The minimum duration
    // of epoch 0 is set to zero first so that the advance need not wait for it. A returned error
    // is truthy, and an empty rt::Error means success.
    s.beforeValidators = [](StandinControl& control) -> rt::Error {
      if (auto err = control.SetEpochZeroMinDuration(0)) return err;
      auto staking = control.Address("ITarnwellStaking");
      if (!staking) return staking.error();
      auto advanced = control.Send(*staking, "TarnwellStaking", "epochAdvance", {});
      return advanced ? rt::Error() : advanced.error();
    };
    auto net = ValidatorNet::Start(std::move(s));
    ASSERT_TRUE(net) << net.error().Message();
    net_ = std::move(*net);
    auto validating = net_->AwaitEach("Starting to validate from block", 180s);
    ASSERT_FALSE(validating) << validating.Message();
  }
  static void TearDownTestSuite() { net_.reset(); }
  void SetUp() override {
    if (!ValidatorNet::Available()) GTEST_SKIP() << "anvil, the npm test peers or python3 are missing";
    ASSERT_TRUE(net_);
  }

  // Reads a staking view's first output as an integer. A failed or empty call gives UINT64_MAX,
  // which matches no epoch expected here.
  uint64_t StakingView(std::string_view function, std::vector<abi::Value> args = {}) {
    auto staking = net_->Control().Address("ITarnwellStaking");
    EXPECT_TRUE(staking);
    auto out = net_->Control().Call(*staking, "TarnwellStaking", function, args);
    EXPECT_TRUE(out) << out.error().Message();
    return out && !out->empty() ? abi::AsUint64(out->at(0)) : UINT64_MAX;
  }
  // The view returns one tuple, and the primed epoch is its element at index 4. The test polls
  // this, and a failed call marks the test failed even if a later poll succeeds.
  uint64_t PrimedEpoch(const eth::Address& wallet) {
    auto staking = net_->Control().Address("ITarnwellStaking");
    auto out = net_->Control().Call(*staking, "TarnwellStaking", "validatorViewPrimed", {wallet});
    EXPECT_TRUE(out) << out.error().Message();
    if (!out || out->empty()) return UINT64_MAX;
    return abi::AsUint64(abi::AsList(out->at(0)).at(4));  // ePrimed
  }
  // Returns null after recording a failure, so callers assert on the result before using it.
  std::shared_ptr<consensus::Consensus> Engine(size_t i) {
    auto app = net_->At(i).Container();
    EXPECT_TRUE(app);
    if (!app) return nullptr;
    auto engine = app->Infra().Consensus(rt::Context::Background());
    EXPECT_TRUE(engine) << engine.error().Message();
    return engine ? *engine : nullptr;
  }
  // Gives -1 while the manager's state cannot be read. No step expects that value, so polling
  // simply goes on.
  int64_t ManagerPermits(size_t i) {
    auto state = net_->At(i).Manager().State();
    if (!state || !state->is_object()) return -1;
    return state->as_object().at("permits").as_object().at("limit").to_number<int64_t>();
  }

  // Static because both tests share the network; what one test changes on a node is still there
  // for the next.
  static inline std::unique_ptr<ValidatorNet> net_;
};

TEST_F(EngineOnValidatorNetTest, NodesStartedAtEpochOnePrimeThemselves) {
  EXPECT_EQ(StakingView("epoch"), 1u);
  EXPECT_EQ(StakingView("finalized"), 0u);
  for (size_t i = 0; i < net_->Size(); ++i) {
    SCOPED_TRACE(i);
    const auto wallet = net_->At(i).Chain().wallet;
    // Await returns an error on timeout, so false means the condition was met. The chain's record
    // is checked first, then the engine's own view of it.
    EXPECT_FALSE(ValidatorNet::Await([&] { return PrimedEpoch(wallet) == 1; }, 60s, "validatorPrime for epoch 1"));
    auto engine = Engine(i);
    ASSERT_TRUE(engine);
    EXPECT_FALSE(ValidatorNet::Await([&] { return engine->IsPrimed(); }, 60s, "the engine counts as primed"));
  }
}

TEST_F(EngineOnValidatorNetTest, PermitsFollowHealthOnTheManager) {
  auto engine = Engine(0);
  ASSERT_TRUE(engine);
  const auto ctx = rt::Context::Background();
  // Read once and reused for each step, so only the distance behind it varies.
  const uint64_t head = engine->getLatestBlockNumber();
  struct Step {
    const char* name;
    uint64_t blocksBehind;
    bool synced;
    int64_t permits;
  } steps[] = {
      {"at the head: synced, the normal permits", 0, true, 5},
      {"past the degraded threshold: catching up, the sync's permits", 101, false, 40},
      {"at the head again", 0, true, 5},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The lag is passed in directly, so no node has to fall behind for real: 0 blocks gives synced
    // and 5 permits, 101 gives not synced and 40.
    engine->evaluateHealth(ctx, s.blocksBehind, head, std::chrono::steady_clock::now());
    EXPECT_EQ(engine->IsSynced(), s.synced);
    // IsSynced is checked right after the evaluation, but the limit is polled because the manager
    // may apply it later. The last step shows the limit going back from 40 to 5.
    EXPECT_FALSE(ValidatorNet::Await([&] { return ManagerPermits(0) == s.permits; }, 30s, "the manager's permits"));
  }
}

}  // namespace
}  // namespace tw::testing
