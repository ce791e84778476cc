// Finalization, the outcome and leader reactions and the epoch duties end to end: three
// validators on anvil with the stand-in contracts and a Zelkor stand-in each, 20 s steps and
// shortened staggers. Each scenario starts its work once every node logged "Starting to
// validate from block" and waits on conditions with deadlines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "internal/node/di/container.hpp"
#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/platform/eth/abi/abi.hpp"
#include "internal/platform/eth/keccak.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "test/validatornet/network.hpp"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;
namespace abi = eth::abi;

// The engine-side periods the scenarios shorten: the finalization staggers (10 s a position),
// the idleness report's and the epoch advance's staggers, the leader-idleness stagger.
void ShortPeriods(int, consensus::ConsensusSettings& s) {
  s.finalizeWait = {.StepTime = 10s, .MaxTime = 20s};
  s.processIdlenessWait = {.StepTime = 3s, .MaxTime = 30s};
  s.epochAdvanceWait = {.StepTime = 5s, .MaxTime = 10s};
  s.duties.leaderIdleStep = 5s;
  s.duties.leaderIdleFallback = 15s;
}

// A toy contract whose constructor writes one value and returns it.
eth::Bytes StoreContract() {
  const std::string code = R"({"toy": 1, "init": [["set", "k", "v"], ["return", "ok"]], "methods": {}})";
  return eth::Bytes(code.begin(), code.end());
}
// A toy contract whose constructor asks the LLM and stores the answer: validators whose
// managers answer otherwise disagree with the leader.
eth::Bytes AskingContract() {
  const std::string code =
      R"({"toy": 1, "init": [["nondet", "a", {"llm": "yes or no?"}], ["set", "answer", {"var": "a"}], )"
      R"(["return", {"var": "a"}]], "methods": {}})";
  return eth::Bytes(code.begin(), code.end());
}
const eth::Bytes kEmptyMap = {0x06};

// The names of this process's threads.
std::vector<std::string> Threads() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FinalizationScenariosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ValidatorNet::Available()) GTEST_SKIP() << "anvil, the npm test peers or python3 are missing";
  }
  // After a failure: every node's warnings and errors, to show where the flow stopped.
  void TearDown() override {
    if (!HasFailure() || !net_) return;
    for (size_t i = 0; i < net_->Size(); ++i) {
      for (const auto& l : net_->At(i).Log().Lines()) {
        if (l.level < logging::LogLevel::kWarn) continue;
        std::string fields;
        for (const auto& [k, v] : l.fields) fields += " " + k + "=" + v.substr(0, 200);
        std::cout << "node " << i << ": " << l.message << fields << "\n";
      }
    }
  }

  // Starts three validators with the short periods (then `adjust`) and waits until each
  // validates.
  void Start(ValidatorNetSettings s = {}) {
    if (s.chainSubmitBuffer.empty()) s.chainSubmitBuffer = "4s";  // a Zelkor run gets 16 s of a 20 s step
    auto adjust = s.engineSettings;
    s.engineSettings = [adjust](int i, consensus::ConsensusSettings& c) {
      ShortPeriods(i, c);
      if (adjust) adjust(i, c);
    };
    auto net = ValidatorNet::Start(std::move(s));
    ASSERT_TRUE(net) << net.error().Message();
    net_ = std::move(*net);
    auto validating = net_->AwaitEach("Starting to validate from block", 300s);
    ASSERT_FALSE(validating) << validating.Message();
  }

  // Node i's lines with this message, of this transaction when one is given.
  std::vector<testsupport::LogLine> Lines(size_t i, std::string_view message,
                                          const std::optional<eth::Hash>& tx = std::nullopt) const {
    auto lines = net_->At(i).Log().Find(message);
    if (!tx) return lines;
    std::erase_if(lines, [&](const testsupport::LogLine& l) { return l.Get("txID") != tx->Hex(); });
    return lines;
  }
  size_t CountAll(std::string_view message, const std::optional<eth::Hash>& tx = std::nullopt) const {
    size_t n = 0;
    for (size_t i = 0; i < net_->Size(); ++i) n += Lines(i, message, tx).size();
    return n;
  }
  // Every node logged the message (for the transaction) within the deadline.
  rt::Error AwaitEach(std::string_view message, const std::optional<eth::Hash>& tx, std::chrono::milliseconds deadline) {
    return ValidatorNet::Await(
        [&] {
          for (size_t i = 0; i < net_->Size(); ++i) {
            if (Lines(i, message, tx).empty()) return false;
          }
          return true;
        },
        deadline, fmt::format("every node logs \"{}\"", message));
  }
  rt::Error AwaitStatus(const eth::Hash& tx, types::TxStatus status, std::chrono::milliseconds deadline) {
    return ValidatorNet::Await(
        [&] {
          auto s = net_->Control().Status(tx);
          return s && s->status == status;
        },
        deadline, fmt::format("status {}", types::String(status)));
  }
  std::shared_ptr<consensus::Consensus> Engine(size_t i) const {
    auto app = net_->At(i).Container();
    if (!app) return nullptr;
    auto engine = app->Infra().Consensus(rt::Context::Background());
    return engine ? *engine : nullptr;
  }
  eth::Address Staking() const { return *net_->Control().Address("ITarnwellStaking"); }
  uint64_t StakingView(std::string_view function) const {
    auto out = net_->Control().Call(Staking(), "TarnwellStaking", function, {});
    return out && !out->empty() ? abi::AsUint64(out->at(0)) : UINT64_MAX;
  }
  // The node's lines whose field holds the value.
  size_t CountWith(size_t i, std::string_view message, std::string_view key, std::string_view value) const {
    size_t n = 0;
    for (const auto& l : Lines(i, message)) n += l.Get(key) == value;
    return n;
  }

  std::unique_ptr<ValidatorNet> net_;
};

// Activation, proposal, commits, reveals, acceptance and one finalization: one node sends it,
// the others' runs end without a send, and every node drops the transaction.
TEST_F(FinalizationScenariosTest, AnAcceptedTransactionIsFinalizedOnceAndForgotten) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto added = net_->Control().AddTransaction({.payload = TxPayload::Deploy(StoreContract(), kEmptyMap)});
  ASSERT_TRUE(added) << added.error().Message();
  const eth::Hash tx = added->txId;
  auto finalized = AwaitStatus(tx, types::TxStatus::Finalized, 300s);
  ASSERT_FALSE(finalized) << finalized.Message();
  auto forgotten = AwaitEach("Transaction fully finalized", tx, 60s);
  ASSERT_FALSE(forgotten) << forgotten.Message();
  // The sender's run reports once its receipt is in, which may be after the event.
  ASSERT_FALSE(ValidatorNet::Await([&] { return CountAll("Transaction finalized", tx) >= 1; }, 60s,
                                   "the sender's run reports"));

  // One TransactionFinalized event (each node saw one), one sender.
  for (size_t i = 0; i < net_->Size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Lines(i, "TransactionFinalized Event Detected!", tx).size(), 1u);
    auto engine = Engine(i);
    ASSERT_TRUE(engine);
    EXPECT_FALSE(engine->getTransaction(consensus::TxID::FromBytes(tx.bytes)));
  }
  EXPECT_EQ(CountAll("Transaction finalized", tx), 1u);
  EXPECT_EQ(CountAll("Transaction Finalized by", tx), 1u);
  // The runs of the two other nodes ended on the event or on the chain's answer.
  const size_t others = CountAll("Transaction already finalized, skipping finalize transaction", tx) +
                        CountAll("Transaction already finalized", tx) + CountAll("Cannot finalize transaction", tx);
  EXPECT_GE(others, 2u);
  EXPECT_EQ(CountAll("Finalize transaction", tx), 0u);
}

// An appeal inside the window ends every node's finalization run; the appeal round (the
// validator the first round left out) commits and reveals. When it agrees the appeal fails and
// the transaction is finalized after the new window; when its Zelkor manager answers otherwise
// it disagrees, the appeal succeeds, and the transaction is activated, proposed and decided
// again before it is finalized.
TEST_F(FinalizationScenariosTest, AnAppealInsideTheWindowEndsTheRunsAndIsFinalizedAfterTheNewOne) {
  ValidatorNetSettings s;
  s.timeouts.accept = 30;  // room for the appeal inside the window
  ASSERT_NO_FATAL_FAILURE(Start(std::move(s)));
  struct Case {
    const char* name;
    bool disagree;  // the appeal validator's manager answers otherwise
  } cases[] = {{"the appeal agrees", false}, {"the appeal validator answers otherwise", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = net_->Control().AddTransaction(
        {.payload = TxPayload::Deploy(AskingContract(), kEmptyMap), .validators = 2});
    ASSERT_TRUE(added) << added.error().Message();
    const eth::Hash tx = added->txId;
    auto accepted = AwaitStatus(tx, types::TxStatus::Accepted, 240s);
    ASSERT_FALSE(accepted) << accepted.Message();
    auto view = net_->Control().Transaction(tx);
    ASSERT_TRUE(view) << view.error().Message();
    ASSERT_EQ(view->rounds.size(), 1u);
    // The node outside the first round serves the appeal.
    std::optional<size_t> third;
    for (size_t i = 0; i < net_->Size(); ++i) {
      const auto& round = view->rounds[0].validators;
      if (std::find(round.begin(), round.end(), net_->At(i).Chain().wallet) == round.end()) third = i;
    }
    ASSERT_TRUE(third);
    if (c.disagree) {
      ASSERT_FALSE(net_->At(*third).Manager().SetFaults(R"({"llm_default": "NO"})"));
    }
    ASSERT_FALSE(net_->Control().SubmitAppeal(tx));
    EXPECT_FALSE(AwaitEach("Skipping finalize transaction due to appeal started", tx, 120s));
    auto finalized = AwaitStatus(tx, types::TxStatus::Finalized, 400s);
    ASSERT_FALSE(finalized) << finalized.Message();
    EXPECT_GE(Lines(*third, "Vote committed", tx).size(), 1u);
    EXPECT_GE(Lines(*third, "Vote revealed", tx).size(), 1u);
    auto after = net_->Control().Transaction(tx);
    ASSERT_TRUE(after);
    ASSERT_GE(after->rounds.size(), 2u);
    const auto& appeal = after->rounds[1];
    EXPECT_EQ(appeal.validators, std::vector{net_->At(*third).Chain().wallet});
    EXPECT_EQ(appeal.result, c.disagree ? types::TxResult::MajorityDisagree : types::TxResult::MajorityAgree);
    // A successful appeal activates the transaction again: a third round, proposed, committed
    // and revealed; a failed one leaves the two rounds.
    EXPECT_EQ(after->rounds.size(), c.disagree ? 3u : 2u);
    if (c.disagree && after->rounds.size() == 3u) {
      const auto& again = after->rounds[2];
      EXPECT_EQ(again.validators.size(), 2u);
      EXPECT_EQ(again.votesRevealed, again.validators.size());
      EXPECT_NE(again.result, types::TxResult::Idle);
      EXPECT_NE(after->txExecutionHash, view->txExecutionHash);
    }
    for (size_t i = 0; i < net_->Size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Lines(i, "TransactionActivated Event Detected!", tx).size(), c.disagree ? 2u : 1u);
      // The appeal's last reveal starts no finalization run once the appeal succeeded.
      EXPECT_EQ(!Lines(i, "Transaction is proposing due to leader rotation, skipping finalize", tx).empty(),
                c.disagree);
    }
    // The state sync replays the first acceptance with the leader's answer, also on a node
    // whose manager answers otherwise by the time it syncs that block.
    EXPECT_EQ(CountAll("zelkor result code mismatch"), 0u);
    EXPECT_FALSE(AwaitEach("Transaction fully finalized", tx, 60s));
    if (c.disagree) {
      ASSERT_FALSE(net_->At(*third).Manager().SetFaults(R"({"llm_default": null})"));
    }
  }
}

// A leader whose reveal is refused is reported by another node after the leader-reveal time:
// the round rotates, the new leader proposes afresh and the transaction is finalized. With no
// rotation left the report times the leader out, and the time-out reaction finalizes.
TEST_F(FinalizationScenariosTest, ALeaderThatDoesNotRevealIsRotatedOrTimedOut) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto refuseReveals = [&](bool refuse) {
    for (size_t i = 0; i < net_->Size(); ++i) {
      const auto wallet = net_->At(i).Chain().wallet;
      auto err = refuse ? net_->Control().SetFault(wallet, "leaderRevealVote", FaultMode::kEmpty)
                        : net_->Control().ClearFault(wallet, "leaderRevealVote");
      ASSERT_FALSE(err) << err.Message();
    }
  };
  auto proposedHash = [&](const eth::Hash& tx) {
    auto view = net_->Control().Transaction(tx);
    return view ? view->txExecutionHash : eth::Hash{};
  };

  refuseReveals(true);
  auto added = net_->Control().AddTransaction({.payload = TxPayload::Deploy(StoreContract(), kEmptyMap)});
  ASSERT_TRUE(added) << added.error().Message();
  const eth::Hash tx = added->txId;
  ASSERT_FALSE(AwaitStatus(tx, types::TxStatus::LeaderRevealing, 180s));
  const eth::Hash first = proposedHash(tx);
  EXPECT_NE(first, eth::Hash{});
  auto view = net_->Control().Transaction(tx);
  ASSERT_TRUE(view && !view->rounds.empty());
  const auto& round = view->rounds.back();
  const eth::Address leader = round.validators.at(round.leaderIndex);
  auto rotated = AwaitEach("Leader rotated", tx, 180s);
  ASSERT_FALSE(rotated) << rotated.Message();
  // The report came from a node that is not the idle leader.
  for (size_t i = 0; i < net_->Size(); ++i) {
    if (net_->At(i).Chain().wallet == leader) {
      EXPECT_TRUE(Lines(i, "Triggering leader rotation", tx).empty());
    }
  }
  EXPECT_GE(CountAll("Triggering leader rotation", tx), 1u);
  refuseReveals(false);
  auto finalized = AwaitStatus(tx, types::TxStatus::Finalized, 300s);
  ASSERT_FALSE(finalized) << finalized.Message();
  EXPECT_NE(proposedHash(tx), first);  // the new leader's own receipt, with a fresh salt
  EXPECT_GE(CountAll("Leader receipt revealed", tx), 1u);
  EXPECT_FALSE(AwaitEach("Transaction fully finalized", tx, 60s));

  refuseReveals(true);
  auto once = net_->Control().AddTransaction(
      {.payload = TxPayload::Deploy(StoreContract(), kEmptyMap), .maxRotations = 0});
  ASSERT_TRUE(once) << once.error().Message();
  const eth::Hash timedOut = once->txId;
  auto timeout = AwaitEach("TransactionLeaderTimeout Event Detected!", timedOut, 180s);
  ASSERT_FALSE(timeout) << timeout.Message();
  finalized = AwaitStatus(timedOut, types::TxStatus::Finalized, 240s);
  ASSERT_FALSE(finalized) << finalized.Message();
  ASSERT_FALSE(ValidatorNet::Await([&] { return CountAll("Transaction finalized", timedOut) >= 1; }, 60s,
                                   "the time-out's run reports"));
  EXPECT_EQ(CountAll("Leader rotated", timedOut), 0u);
  EXPECT_EQ(CountAll("Transaction finalized", timedOut), 1u);
  refuseReveals(false);
}

// Epochs 0 → 1 → 2 advanced by one node each time. A transaction of epoch 1 whose own
// finalization runs all gave up (finalizeTransaction refused meanwhile) is finalized by the
// epoch finalization duty after the second advance; the chain then finalizes epoch 1 and every
// node primes for epoch 2. An EpochAdvance below the current epoch leaves the advance from the
// current one scheduled.
TEST_F(FinalizationScenariosTest, EpochsAdvanceOnceEachAndALowerEventKeepsTheScheduleAhead) {
  ValidatorNetSettings s;
  s.beforeValidators = [](StandinControl& control) -> rt::Error {
    if (auto err = control.SetEpochZeroMinDuration(3600)) return err;
    return control.SetEpochMinDuration(3600);
  };
  // A run that cannot send gives up soon after the appeal window.
  s.engineSettings = [](int, consensus::ConsensusSettings& c) { c.finalizationDeadline = 30s; };
  ASSERT_NO_FATAL_FAILURE(Start(std::move(s)));
  // Epoch 0 shortened now; the set-epoch-min-duration reaction (to an unchanged minimum)
  // schedules again.
  ASSERT_FALSE(net_->Control().SetEpochZeroMinDuration(0));
  ASSERT_FALSE(net_->Control().SetEpochMinDuration(3600));
  ASSERT_FALSE(ValidatorNet::Await([&] { return StakingView("epoch") >= 1; }, 120s, "epoch 1"));
  ASSERT_EQ(StakingView("epoch"), 1u);

  // A transaction of epoch 1, accepted while finalizeTransaction is refused: every node's run
  // ends without a send.
  auto main = net_->Control().Address("ConsensusMain");
  ASSERT_TRUE(main) << main.error().Message();
  ASSERT_FALSE(net_->Control().SetFault(*main, "finalizeTransaction", FaultMode::kEmpty));
  auto added = net_->Control().AddTransaction({.payload = TxPayload::Deploy(StoreContract(), kEmptyMap)});
  ASSERT_TRUE(added) << added.error().Message();
  const eth::Hash tx = added->txId;
  ASSERT_FALSE(AwaitStatus(tx, types::TxStatus::Accepted, 240s));
  // Ended without a send: at its deadline, or on a failure that is not a refusal.
  auto gaveUp = [&](size_t i) {
    return !Lines(i, "Context done, skipping finalize transaction", tx).empty() ||
           !Lines(i, "Finalize transaction", tx).empty();
  };
  for (size_t i = 0; i < net_->Size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(ValidatorNet::Await([&] { return gaveUp(i); }, 180s, "the run gives up"));
  }
  ASSERT_FALSE(net_->Control().ClearFault(*main, "finalizeTransaction"));
  ASSERT_NE(net_->Control().Status(tx)->status, types::TxStatus::Finalized);

  ASSERT_FALSE(net_->Control().SetEpochMinDuration(25));
  ASSERT_FALSE(ValidatorNet::Await([&] { return StakingView("epoch") >= 2; }, 240s, "epoch 2"));
  ASSERT_FALSE(net_->Control().SetEpochMinDuration(3600));  // no epoch 3 during the checks
  ASSERT_EQ(StakingView("epoch"), 2u);
  // The epoch finalization duty finalizes it, and the chain finalizes epoch 1 with it.
  ASSERT_FALSE(ValidatorNet::Await([&] { return CountAll("transaction finalized", tx) >= 1; }, 120s,
                                   "the epoch finalization duty finalizes the transaction"));
  ASSERT_FALSE(ValidatorNet::Await([&] { return StakingView("finalized") >= 1; }, 60s, "epoch 1 finalized"));
  EXPECT_EQ(net_->Control().Status(tx)->status, types::TxStatus::Finalized);
  EXPECT_EQ(CountAll("Transaction finalized", tx), 0u);  // not by a finalization run
  for (size_t i = 0; i < net_->Size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CountWith(i, "starting epoch finalization", "epochFinalize", "1"), 1u);
    EXPECT_FALSE(ValidatorNet::Await([&] { return CountWith(i, "Epoch finalized", "epoch", "1") >= 1; }, 60s,
                                     "EpochFinalize(1) seen"));
    EXPECT_FALSE(ValidatorNet::Await([&] { return CountWith(i, "Primed for epoch", "epoch", "2") >= 1; }, 120s,
                                     "primed for epoch 2"));
    EXPECT_EQ(CountWith(i, "Epoch advance event detected", "epoch", "1"), 1u);
    EXPECT_EQ(CountWith(i, "Epoch advance event detected", "epoch", "2"), 1u);
  }
  size_t advanced0 = 0, advanced1 = 0;
  for (size_t i = 0; i < net_->Size(); ++i) {
    advanced0 += CountWith(i, "I have advanced the epoch", "fromEpoch", "0");
    advanced1 += CountWith(i, "I have advanced the epoch", "fromEpoch", "1");
  }
  EXPECT_EQ(advanced0, 1u);
  EXPECT_EQ(advanced1, 1u);

  // An EpochAdvance for epoch 1 from the staking contract: scheduled from epoch 2 again.
  std::vector<size_t> before, fromOne;
  for (size_t i = 0; i < net_->Size(); ++i) {
    before.push_back(CountWith(i, "scheduling epoch advance", "fromEpoch", "2"));
    // After the first advance and after the minimum duration's change in epoch 1.
    fromOne.push_back(CountWith(i, "scheduling epoch advance", "fromEpoch", "1"));
  }
  const auto topic = eth::Hash::FromBytes(eth::Keccak256(std::string_view("EpochAdvance(uint256)")));
  const auto word = eth::U256ToBytes(eth::U256(1));
  auto emitted = net_->Control().Emit(Staking(), {topic}, eth::Bytes(word.begin(), word.end()));
  ASSERT_TRUE(emitted) << emitted.error().Message();
  for (size_t i = 0; i < net_->Size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(ValidatorNet::Await(
        [&] { return CountWith(i, "scheduling epoch advance", "fromEpoch", "2") > before[i]; }, 60s,
        "scheduled from epoch 2 again"));
    EXPECT_EQ(CountWith(i, "Epoch advance event detected", "epoch", "1"), 2u);
    EXPECT_EQ(CountWith(i, "scheduling epoch advance", "fromEpoch", "1"), fromOne[i]);  // none from the lower event
    EXPECT_EQ(CountWith(i, "epoch already advanced, nothing to do", "fromEpoch", "1"), 0u);
    // Still running: no worker of the node failed.
    EXPECT_TRUE(net_->At(i).Running());
    EXPECT_FALSE(net_->At(i).LastError()) << net_->At(i).LastError().Message();
  }
}

// A graceful stop of all three ends every watcher (each logs its last line) and leaves no
// thread of the nodes behind. The first run makes the process-wide threads (the store's
// background pool, the deadline timer); a second run on the same folders must end with no more.
TEST_F(FinalizationScenariosTest, AGracefulStopEndsEveryWatcherAndLeavesNoThread) {
  ValidatorNetSettings s;
  s.startValidators = false;
  auto net = ValidatorNet::Start(std::move(s));
  ASSERT_TRUE(net) << net.error().Message();
  net_ = std::move(*net);
  const std::vector<std::string_view> lastLines = {
      "Unsubscribed from VoteRevealed events.",           "Unsubscribed from TransactionFinalized events.",
      "Unsubscribed from TransactionUndetermined events.", "Unsubscribed from TransactionLeaderChanged events.",
      "Unsubscribed from LeaderIdlenessProcessed events.", "Unsubscribed from TransactionLeaderRotated events.",
      "Unsubscribed from TransactionLeaderTimeout events.", "Unsubscribed from EpochAdvance events.",
      "Unsubscribed from EpochFinalize events.",           "Unsubscribed from TransactionAccepted events.",
  };
  std::vector<std::string> threads;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    for (size_t i = 0; i < net_->Size(); ++i) ASSERT_FALSE(net_->StartValidator(i));
    auto validating = net_->AwaitEach("Starting to validate from block", 300s);
    ASSERT_FALSE(validating) << validating.Message();
    auto ready = net_->AwaitEach("Successfully started", 300s);  // every watcher is ready
    ASSERT_FALSE(ready) << ready.Message();
    if (run == 1) {
      EXPECT_GT(Threads().size(), threads.size());
    }
    for (size_t i = 0; i < net_->Size(); ++i) {
      SCOPED_TRACE(i);
      const auto& log = net_->At(i).Log();
      const size_t running = log.Lines().size();
      EXPECT_FALSE(net_->StopValidator(i));
      for (auto line : lastLines) EXPECT_EQ(log.Count(line), 1u) << line;
      // Failures because of the stop are DEBUG lines.
      const auto lines = log.Lines();
      for (size_t k = running; k < lines.size(); ++k) {
        EXPECT_NE(lines[k].level, logging::LogLevel::kError) << lines[k].message;
      }
    }
    if (run == 0) {
      threads = Threads();
      continue;
    }
    EXPECT_FALSE(ValidatorNet::Await([&] { return Threads().size() <= threads.size(); }, 30s, "the nodes' threads end"))
        << ::testing::PrintToString(Threads()) << " after, before " << ::testing::PrintToString(threads);
  }
}

}  // namespace
}  // namespace tw::testing
