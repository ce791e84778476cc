#include "test/standins/contracts/drive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/peers/anvil/anvil.hpp"

namespace tw::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// The wrapper hands its options to drive.js and reads every step back; the node:test of
// drive.js checks the steps against the chain.
TEST(DriveTransactionTest, ReportsEveryStepOfTheDrivenTransaction) {
  if (!Anvil::Available() || !StandinsAvailable()) GTEST_SKIP() << "anvil or the npm test peers are missing";
  auto anvil = Anvil::Start();
  ASSERT_TRUE(anvil) << anvil.error().Message();
  auto set = DeployStandins((*anvil)->Url(), {.validators = 2});
  ASSERT_TRUE(set) << set.error().Message();
  auto recipient = eth::Address::Parse("0x00000000000000000000000000000000000c0de5");
  ASSERT_TRUE(recipient);

  // Leader 1 is the second of the two validators, so the checks below look for the leader at
  // validators[1].
  auto tx = DriveTransaction((*anvil)->Url(), *set, {.status = "Revealing", .leader = 1, .recipient = *recipient});
  ASSERT_TRUE(tx) << tx.error().Message();
  EXPECT_EQ(tx->status, "Revealing");
  EXPECT_EQ(tx->recipient, *recipient);
  EXPECT_EQ(tx->leader, set->validators[1].wallet);
  EXPECT_THAT(tx->validators, ElementsAre(set->validators[0].wallet, set->validators[1].wallet));
  // The order is exact and the indexes below rely on it: with two validators there are two
  // commits, so steps[2] is the proposal and steps[3] and steps[4] are the commits.
  EXPECT_THAT(tx->steps, ElementsAre(Field(&DriveStep::step, "addTransaction"), Field(&DriveStep::step, "activateTransaction"),
                                     Field(&DriveStep::step, "proposeReceipt"), Field(&DriveStep::step, "commitVote"),
                                     Field(&DriveStep::step, "commitVote"), Field(&DriveStep::step, "leaderRevealVote")));
  EXPECT_EQ(tx->steps[0].sender, set->deployer);
  // The deployer sends the first step itself, so no validator wallet is reported for it.
  EXPECT_FALSE(tx->steps[0].wallet);
  EXPECT_EQ(tx->steps[2].wallet, set->validators[1].wallet);
  // A validator's step names two addresses: the wallet it acts through and the operator that sends
  // the transaction.
  EXPECT_EQ(tx->steps[2].sender, set->validators[1].operatorAddress);
  EXPECT_EQ(tx->steps[4].validatorIndex, 1);
  // Strictly greater, so no two steps may share a block.
  for (size_t i = 1; i < tx->steps.size(); ++i) EXPECT_GT(tx->steps[i].block, tx->steps[i - 1].block);

  // A receipt hash that the leader's reveal does not reproduce fails the drive.
  DriveReceipt wrong;
  wrong.receiptHash = tx->receiptHash;  // a hash of another leader's receipt
  auto refused = DriveTransaction((*anvil)->Url(), *set, {.status = "Revealing", .receipt = wrong});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("drive transaction: drive.js failed"));
}

// The plan goes to drive.js through a file and each entry comes back in plan order; the
// node:test of the plan checks the chain.
TEST(DriveSyncTest, ReportsEachPlannedTransaction) {
  if (!Anvil::Available() || !StandinsAvailable()) GTEST_SKIP() << "anvil or the npm test peers are missing";
  auto anvil = Anvil::Start();
  ASSERT_TRUE(anvil) << anvil.error().Message();
  auto set = DeployStandins((*anvil)->Url(), {.validators = 1});
  ASSERT_TRUE(set) << set.error().Message();
  auto a = eth::Address::Parse("0x00000000000000000000000000000000000a0002");
  auto b = eth::Address::Parse("0x00000000000000000000000000000000000b0002");
  ASSERT_TRUE(a && b);
  const eth::Bytes eq = {0xc1, 0x80};
  // Recipient a appears twice and b once. The last two entries carry the same block label, and
  // finalize lists entries by their index in the plan, here only the first.
  SyncPlan plan{.transactions = {{.recipient = *a, .calldata = {0xc3, 0x80, 0x80, 0x80}, .eqBlocksOutputs = eq},
                                 {.recipient = *a, .calldata = {0xc2, 0x80, 0x80}, .eqBlocksOutputs = eq, .block = "one", .bulk = true},
                                 {.recipient = *b, .calldata = {0xc3, 0x80, 0x80, 0x80}, .code = 2, .eqBlocksOutputs = eq,
                                  .block = "one", .bulk = true}},
                .finalize = {0}};

  auto synced = DriveSync((*anvil)->Url(), *set, plan);
  ASSERT_TRUE(synced) << synced.error().Message();
  ASSERT_EQ(synced->transactions.size(), 3u);
  const auto& t = synced->transactions;
  EXPECT_EQ(t[0].recipient, *a);
  EXPECT_EQ(t[2].recipient, *b);
  // Slots count per recipient: a gets 0 and then 1, while b starts again at 0.
  EXPECT_THAT((std::vector<uint64_t>{t[0].slot, t[1].slot, t[2].slot}), ElementsAre(0, 1, 0));
  EXPECT_LT(t[0].acceptanceBlock, t[1].acceptanceBlock);
  EXPECT_EQ(t[1].acceptanceBlock, t[2].acceptanceBlock);
  // Finalizing entry 0 is the last thing the drive does, so its block is the reported head.
  EXPECT_EQ(t[0].finalizationBlock, synced->head);
  // Entry 1 is not listed in finalize, so it has no finalization block.
  EXPECT_FALSE(t[1].finalizationBlock);
  EXPECT_NE(t[1].txId, t[2].txId);

  // b's slot 0 is not finalized, so its slot 1 cannot be: the drive fails.
  auto outOfOrder = DriveSync((*anvil)->Url(), *set,
                              {.transactions = {{.recipient = *b, .calldata = {0xc2, 0x80, 0x80}, .eqBlocksOutputs = eq, .bulk = true}},
                               .finalize = {0}});
  ASSERT_FALSE(outOfOrder);
  EXPECT_THAT(outOfOrder.error().Message(), ::testing::HasSubstr("drive sync plan: drive.js failed"));
}

}  // namespace
}  // namespace tw::testing
