// What a trace replay takes from the chain's record of a transaction's last round.

#include "internal/node/di/builders/services/query.hpp"

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/encoding/encoding.hpp"
#include "internal/node/infrastructure/zelkorglue/receipt.hpp"
#include "internal/node/services/tarnwell/service.hpp"

namespace tw::builders {
namespace {

contracts::TransactionData Record(eth::Bytes eqBlocksOutputs, uint8_t code) {
  contracts::TransactionData d;
  d.Id.bytes.fill(0x42);
  d.Activator.bytes.fill(0x01);
  d.Sender.bytes.fill(0x02);
  d.Recipient.bytes.fill(0x03);
  d.TxSlot = 7;
  d.TxCalldata = {0xc2, 0x80, 0x80};
  d.Timestamps.Created = 1'700'000'000;
  d.ReadStateBlockRanges = {{.ActivationBlock = 40, .ProcessingBlock = 0, .ProposalBlock = 0},
                            {.ActivationBlock = 42, .ProcessingBlock = 0, .ProposalBlock = 0}};
  d.RoundData.resize(1);
  d.EqBlocksOutputs = std::move(eqBlocksOutputs);
  d.TxExecutionResult = code;
  return d;
}

// A round decided on the leader's time-out carries no leader data: the replay must know it, so
// that it answers the time-out result the sync applied instead of a run that needs the data.
TEST(QueryEngineTest, TheReplayInputNamesTheLeadersOutputsOrItsTimeout) {
  const entities::ConsensusLeaderPublicData leader{.EqOutputs = {{0xab, 0xcd}}};
  auto encoded = encoding::EncodeConsensusLeaderPublicData(leader, zelkorglue::kVoteSuccess);
  ASSERT_TRUE(encoded) << encoded.error().Message();
  struct Case {
    std::string name;
    eth::Bytes eq;
    uint8_t code;
    bool timedOut;
    std::string error;  // empty: the input is made
  };
  const std::vector<Case> cases{
      {"the leader's outputs", *encoded, zelkorglue::kVoteSuccess, false, ""},
      {"a time-out proposal, revealed", {}, zelkorglue::kVoteTimeout, true, ""},
      {"a time-out proposal, no code recorded yet", {}, 0, true, ""},
      {"no outputs under a success code", {}, zelkorglue::kVoteSuccess, false, "leader public data is empty"},
  };
  auto engine = NewQueryEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = engine->ZelkorTxDataFrom(Record(c.eq, c.code));
    if (!c.error.empty()) {
      ASSERT_FALSE(in);
      EXPECT_EQ(in.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->LeaderTimedOut, c.timedOut);
    if (c.timedOut) {
      EXPECT_EQ(in->LeaderData, nullptr);
    } else {
      ASSERT_NE(in->LeaderData, nullptr);
      EXPECT_EQ(in->LeaderData->EqOutputs, leader.EqOutputs);
    }
    EXPECT_EQ(in->ActivationBlock, 42);
    EXPECT_EQ(in->Activator, Record({}, 0).Activator);
    EXPECT_EQ(in->Slot, 7);
  }
}

}  // namespace
}  // namespace tw::builders
