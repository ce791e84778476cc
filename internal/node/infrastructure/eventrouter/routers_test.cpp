// The eighteen kind routers over the recorded stand-in chain: each kind on its topic with its
// record, duplicates in order, and the logs that no router takes.

#include <algorithm>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/eventrouter/harness_test.hpp"
#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"

namespace tw::eventrouter {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// An empty result means that the message holds another type, which lets a test tell a wrongly
// typed record from a wrong log.
template <class T>
std::optional<bind::RawLog> RawIf(const pubsub::Message& m) {
  if (const auto* r = m.As<T>()) return r->Raw;
  return std::nullopt;
}

// The routers' table: name, topic, emitting contract, event, and the record's type.
struct Row {
  std::string_view router;
  pubsub::Topic topic;
  // The contract and event are the labels that the recording puts on its logs, and are compared
  // with them as text.
  std::string contract;
  std::string event;
  // An instantiation of RawIf. The pointer hides the record type, so that rows of different kinds
  // fit in one vector.
  std::optional<bind::RawLog> (*raw)(const pubsub::Message&);
};
// Must keep the order of the table in NewRouters, as router names are compared index by index.
// Built once and returned by reference, so the rows stay valid for the whole run.
const std::vector<Row>& Rows() {
  using namespace consensusmain;
  using namespace idleness;
  using namespace itarnwellstaking;
  static const std::vector<Row> rows = {
      {"txNewTransactionRouter", pubsub::kTopicTxNewTransaction, "ConsensusMain", "NewTransaction",
       &RawIf<ConsensusMainNewTransaction>},
      {"txActivatedRouter", pubsub::kTopicTxActivated, "ConsensusMain", "TransactionActivated",
       &RawIf<ConsensusMainTransactionActivated>},
      {"txReceiptProposedRouter", pubsub::kTopicTxReceiptProposed, "ConsensusMain", "TransactionReceiptProposed",
       &RawIf<ConsensusMainTransactionReceiptProposed>},
      {"txVoteCommittedRouter", pubsub::kTopicTxVoteCommitted, "ConsensusMain", "VoteCommitted",
       &RawIf<ConsensusMainVoteCommitted>},
      {"txVoteRevealedRouter", pubsub::kTopicTxVoteRevealed, "ConsensusMain", "VoteRevealed",
       &RawIf<ConsensusMainVoteRevealed>},
      {"txFinalizedRouter", pubsub::kTopicTxFinalized, "ConsensusMain", "TransactionFinalized",
       &RawIf<ConsensusMainTransactionFinalized>},
      {"txAcceptedRouter", pubsub::kTopicTxAccepted, "ConsensusMain", "TransactionAccepted",
       &RawIf<ConsensusMainTransactionAccepted>},
      {"txUndeterminedRouter", pubsub::kTopicTxUndetermined, "ConsensusMain", "TransactionUndetermined",
       &RawIf<ConsensusMainTransactionUndetermined>},
      {"txLeaderRotatedRouter", pubsub::kTopicTxLeaderRotated, "ConsensusMain", "TransactionLeaderRotated",
       &RawIf<ConsensusMainTransactionLeaderRotated>},
      {"txLeaderTimeoutRouter", pubsub::kTopicTxLeaderTimeout, "ConsensusMain", "TransactionLeaderTimeout",
       &RawIf<ConsensusMainTransactionLeaderTimeout>},
      {"txLeaderIdlenessProcessedRouter", pubsub::kTopicTxLeaderIdlenessProcessed, "ConsensusMain",
       "LeaderIdlenessProcessed", &RawIf<ConsensusMainLeaderIdlenessProcessed>},
      {"txAppealRouter", pubsub::kTopicTxAppealStarted, "ConsensusMain", "AppealStarted",
       &RawIf<ConsensusMainAppealStarted>},
      {"txLeaderRevealedRouter", pubsub::kTopicTxLeaderRevealed, "ConsensusMain", "TransactionLeaderRevealed",
       &RawIf<ConsensusMainTransactionLeaderRevealed>},
      {"txLeaderChangedRouter", pubsub::kTopicTxLeaderChanged, "Idleness", "TransactionLeaderChanged",
       &RawIf<IdlenessTransactionLeaderChanged>},
      {"epochAdvanceRouter", pubsub::kTopicEpochAdvance, "ITarnwellStaking", "EpochAdvance",
       &RawIf<ITarnwellStakingEpochAdvance>},
      {"epochFinalizeRouter", pubsub::kTopicEpochFinalize, "ITarnwellStaking", "EpochFinalize",
       &RawIf<ITarnwellStakingEpochFinalize>},
      {"timeoutsSetRouter", pubsub::kTopicTimeoutsSet, "Idleness", "TimeoutsSet", &RawIf<IdlenessTimeoutsSet>},
      {"setEpochMinDurationRouter", pubsub::kTopicSetEpochMinDuration, "ITarnwellStaking", "SetEpochMinDuration",
       &RawIf<ITarnwellStakingSetEpochMinDuration>},
  };
  return rows;
}

// A failed conversion marks the test as failed and yields an empty log, so the caller goes on
// without dereferencing an error.
bind::RawLog Raw(const ethrpc::Log& l) {
  auto r = zksync::ToRawLog(l);
  EXPECT_TRUE(r);
  return r ? *r : bind::RawLog{};
}

// The recorded logs of one contract and event, in chain order.
std::vector<bind::RawLog> Recorded(std::string_view contract, std::string_view event) {
  std::vector<bind::RawLog> out;
  for (const auto& l : testing::LoadRouterLogs().logs) {
    if (l.contract == contract && l.event == event) out.push_back(Raw(l.log));
  }
  return out;
}

// Subscribes to every topic of the table on construction. Build it before anything is published: a
// message sent earlier reaches no queue here.
struct Topics {
  explicit Topics(pubsub::PubSub& broker) {
    for (const auto& row : Rows()) queues.emplace(row.topic, broker.Subscribe(row.topic, "test"));
  }
  std::map<std::string_view, pubsub::Queue> queues;
};

// Runs the whole router over the recorded blocks and compares what arrives on each topic with what
// the recording says should arrive.
TEST(KindRoutersTest, EachKindOnItsTopicWithItsRecordInChainOrder) {
  const auto& rec = testing::LoadRouterLogs();
  auto contracts = rec.Contracts();
  ASSERT_TRUE(contracts) << contracts.error().Message();
  RouterHarness h(rec.Chain(), *contracts);
  // Both subscriptions come before RunFrom, so that no early block is missed.
  Topics topics(*h.broker);
  auto blocks = h.broker->Subscribe(pubsub::kTopicBlockEvent, "test");
  h.RunFrom(rec.firstBlock);
  // The end is set before the head is announced, so the run stops by itself after the last
  // recorded block.
  ASSERT_FALSE(h.router->SetUntilBlock(rec.lastBlock));
  // The harness clock stands still, so this published head is what tells the router that there are
  // blocks to read.
  h.Head(rec.lastBlock + 1);
  // Returns once Start has ended and the router tasks have handed on what they held; only then are
  // the queues complete enough to drain.
  EXPECT_FALSE(h.Wait());

  size_t published = 0;
  for (const auto& row : Rows()) {
    SCOPED_TRACE(row.router);
    const auto expected = Recorded(row.contract, row.event);
    // Without this, a kind missing from the recording would pass by comparing two empty lists.
    EXPECT_THAT(expected, ::testing::Not(IsEmpty())) << "the recording holds the kind";
    std::vector<bind::RawLog> got;
    for (const auto& m : Drain(topics.queues.at(row.topic))) {
      auto raw = row.raw(m);
      ASSERT_TRUE(raw) << "a record of the topic's type, not " << m.TypeName();
      got.push_back(*raw);
    }
    // Whole logs are compared, so a lost, doubled or reordered record fails as well as a wrong
    // one.
    EXPECT_EQ(got, expected);
    published += got.size();
  }

  // The same event twice in one block and again in a later block: three records, in order.
  const auto accepted = Recorded("ConsensusMain", "TransactionAccepted");
  // Guards the iterator arithmetic on the next line.
  ASSERT_GE(accepted.size(), 3u);
  const auto& last3 = std::vector<bind::RawLog>(accepted.end() - 3, accepted.end());
  EXPECT_EQ(last3[0].blockNumber, last3[1].blockNumber);
  EXPECT_LT(last3[0].index, last3[1].index);
  EXPECT_EQ(last3[2].blockNumber, last3[1].blockNumber + 1);
  EXPECT_EQ(last3[0].topics, last3[2].topics);

  // What no router takes: every other log of the recording is published nowhere.
  size_t routable = 0;
  std::vector<std::string> passedOver;
  for (const auto& l : rec.logs) {
    // A log counts as routable by its recorded labels, not by what the routers did, which keeps
    // the count independent of the code under test.
    const bool kind = std::any_of(Rows().begin(), Rows().end(),
                                  [&](const Row& r) { return l.contract == r.contract && l.event == r.event; });
    if (kind) {
      ++routable;
    } else {
      // A log for which the recording has no contract or event name shows up as "?" in that place.
      passedOver.push_back(l.contract.value_or("?") + "." + l.event.value_or("?"));
    }
  }
  // The topics were matched one by one above; the equal totals add that no routable log was left
  // out of the table.
  EXPECT_EQ(published, routable);
  // Makes sure the recording really holds logs that no router takes, or the check above would
  // prove little.
  for (const auto* name : {"ConsensusMain.ProcessIdlenessAccepted", "ConsensusMain.CreatedTransaction",
                           "Idleness.?", "ConsensusData.?", "Queues.?"}) {
    EXPECT_NE(std::find(passedOver.begin(), passedOver.end(), name), passedOver.end()) << name << " is recorded";
  }

  // One block event per block, ascending, empty blocks included, holding only the three
  // contracts' logs in the query's order.
  const std::set<eth::Address> three = {rec.addresses.at("ConsensusMain"), rec.addresses.at("ITarnwellStaking"),
                                        rec.addresses.at("Idleness")};
  // The next block number expected. Each event must match it and then advances it, so a gap, a
  // repeat or a swap fails. With blocks 10 to 12 it ends at 13, one past the last.
  uint64_t n = rec.firstBlock;
  size_t logs = 0;
  size_t empty = 0;
  for (const auto& m : Drain(blocks)) {
    const auto* e = m.As<BlockEvent>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->blockNumber, n++);
    for (size_t i = 0; i < e->logs.size(); ++i) {
      EXPECT_TRUE(three.contains(e->logs[i].address));
      // Strictly rising indexes within a block rule out duplicates as well as a wrong order; the
      // first log has nothing to be compared with.
      if (i) {
        EXPECT_LT(e->logs[i - 1].index, e->logs[i].index);
      }
    }
    logs += e->logs.size();
    empty += e->logs.empty();
  }
  EXPECT_EQ(n, rec.lastBlock + 1);
  EXPECT_GE(empty, 3u);
  // Counted by address, so logs of the three contracts that no kind router takes are included
  // here.
  EXPECT_EQ(logs, std::count_if(rec.logs.begin(), rec.logs.end(),
                                [&](const auto& l) { return three.contains(l.log.address); }));

  // The DEBUG line of a publication names the block, the record and its key.
  auto lines = h.log.Find("Publishing epoch advance event");
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_EQ(lines[1].level, logging::LogLevel::kDebug);
  // The second of the two lines is for epoch 2. It reads as text under its own key and as a bare
  // number inside "event".
  EXPECT_EQ(lines[1].Get("epoch"), "2");
  EXPECT_EQ(lines[1].Get("number"), std::to_string(Recorded("ITarnwellStaking", "EpochAdvance")[1].blockNumber));
  EXPECT_THAT(lines[1].Get("event").value_or(""), ::testing::HasSubstr(R"("epoch":2)"));
  auto timeouts = h.log.Find("Publishing timeouts set event");
  ASSERT_THAT(timeouts, SizeIs(1));
  // Five values only: leaderReveal is not part of this object.
  EXPECT_EQ(timeouts[0].Get("timeouts"), R"({"activate":60,"propose":60,"commit":60,"reveal":60,"accept":30})");
  // The first topic of a Solidity event log is the signature hash, so the indexed transaction id
  // is found at position 1.
  EXPECT_EQ(h.log.Find("Publishing new transaction event")[0].Get("txId"),
            Recorded("ConsensusMain", "NewTransaction")[0].topics[1].Hex());
}

// The kind routers called one by one, on logs chosen from the recording.
TEST(KindRoutersTest, WhatEachRouterTakesFromOneBlockEvent) {
  const auto& rec = testing::LoadRouterLogs();
  auto contracts = rec.Contracts();
  ASSERT_TRUE(contracts);
  // Returns the first recorded log that matches. Passing nullopt as the event picks a log whose
  // event the recording leaves unnamed.
  auto find = [&](std::string_view contract, std::optional<std::string_view> event) {
    for (const auto& l : rec.logs) {
      if (l.contract == contract && l.event == event) return Raw(l.log);
    }
    ADD_FAILURE() << contract << " log not recorded";
    return bind::RawLog{};
  };
  const auto vote = Recorded("ConsensusMain", "VoteCommitted");
  ASSERT_GE(vote.size(), 2u);
  struct Case {
    std::string name;
    std::vector<bind::RawLog> logs;
    // A topic that is not listed is expected to stay empty, so each case also checks the kinds it
    // does not mention.
    std::map<std::string_view, std::vector<bind::RawLog>> published;  // by topic
  };
  // The two votes are given in reverse, which shows that a router keeps the order it receives and
  // does not sort by block or index.
  const std::vector<Case> cases = {
      {"an empty block event publishes nothing", {}, {}},
      {"two logs of one kind: two records in log order", {vote[1], vote[0]},
       {{pubsub::kTopicTxVoteCommitted, {vote[1], vote[0]}}}},
      {"consensus main's signature from the idleness contract is no kind's",
       {find("Idleness", std::nullopt)}, {}},
      {"a process-idleness-accepted log is published nowhere",
       {find("ConsensusMain", "ProcessIdlenessAccepted")}, {}},
      {"a created-transaction log is published nowhere", {find("ConsensusMain", "CreatedTransaction")}, {}},
      {"a kind's signature from a contract the router does not read", {find("ConsensusData", std::nullopt)}, {}},
      {"the idleness contract's own kind is taken",
       {find("Idleness", "TransactionLeaderChanged")},
       {{pubsub::kTopicTxLeaderChanged, {find("Idleness", "TransactionLeaderChanged")}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CaptureLogger log;
    // A fresh broker and fresh queues for each case keep records of one case out of the next.
    auto broker = pubsub::NewBroker(rt::Context::Background(), logging::NewNoLogger());
    Topics topics(*broker);
    auto routers = NewRouters(broker, *contracts, log.CtxLogger());
    ASSERT_THAT(routers, SizeIs(18));
    for (size_t i = 0; i < routers.size(); ++i) EXPECT_EQ(routers[i]->Name(), Rows()[i].router);
    // Every router gets the same logs, as with a real block event. The 7 reaches only the DEBUG
    // line; a record keeps the block number of its own log.
    for (const auto& r : routers) EXPECT_FALSE(r->Handle(rt::Context::Background(), 7, c.logs));
    for (const auto& row : Rows()) {
      std::vector<bind::RawLog> got;
      // A record of the wrong type turns into an empty log, which then fails the comparison below.
      for (const auto& m : Drain(topics.queues.at(row.topic))) got.push_back(row.raw(m).value_or(bind::RawLog{}));
      auto want = c.published.contains(row.topic) ? c.published.at(row.topic) : std::vector<bind::RawLog>{};
      EXPECT_EQ(got, want) << row.router;
    }
    // Handle leaves before it logs when there is nothing to route, so not even a TRACE line may
    // appear.
    if (c.logs.empty()) {
      EXPECT_THAT(log.Lines(), IsEmpty());
    }
  }
}

// A parse failure is logged at TRACE with the error and the whole log, and ends nothing.
TEST(KindRoutersTest, AFailedParseIsATraceLine) {
  const auto& rec = testing::LoadRouterLogs();
  auto contracts = rec.Contracts();
  ASSERT_TRUE(contracts);
  testsupport::CaptureLogger log;
  auto broker = pubsub::NewBroker(rt::Context::Background(), logging::NewNoLogger());
  auto routers = NewRouters(broker, *contracts, log.CtxLogger());
  const auto activated = Recorded("ConsensusMain", "TransactionActivated")[0];
  // The first router handles new transactions. An activation log comes from the same main
  // contract, so it passes the address check and fails in the parser; a log of another contract
  // would be skipped without a line. The call still reports no error.
  EXPECT_FALSE(routers[0]->Handle(rt::Context::Background(), activated.blockNumber, std::vector{activated}));
  auto lines = log.Find("Failed to parse new transaction event");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0].level, logging::LogLevel::kTrace);
  EXPECT_TRUE(lines[0].Has("error"));
  EXPECT_THAT(lines[0].Get("log").value_or(""), ::testing::HasSubstr("\"transactionHash\":\"" + activated.txHash.Hex()));
}

}  // namespace
}  // namespace tw::eventrouter
