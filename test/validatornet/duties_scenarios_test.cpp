// Three validator nodes carry transactions through their duties against the stand-in
// contracts: one round to acceptance; a leader's time-out proposal, voted on and synced; a
// node restarted between its commit and the reveals, which has lost its vote and keeps its
// salt out of its store; and ghost wallets (no node acts for them) as activator, leader and
// round validator, replaced by the nodes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/json.hpp>

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/platform/eth/keccak.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "test/jsonrpc/jsonrpc_client.hpp"
#include "test/validatornet/network.hpp"

namespace tw::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;

// One protocol step on a loaded machine: a node's run, its send and the next blocks.
constexpr auto kStepDeadline = 180s;
// A network's start, or a node's restart.
constexpr auto kStartDeadline = 300s;

// A deployment the Zelkor stand-in runs: a constructor that writes one value.
TxPayload DeployPayload() {
  const std::string code = R"({"toy": 1, "init": [["set", "greeting", "hi"]], "methods": {}})";
  auto calldata = zelkorcalldata::Encode(zelkorcalldata::Value(zelkorcalldata::Map{}));
  return TxPayload::Deploy(eth::Bytes(code.begin(), code.end()), calldata ? *calldata : eth::Bytes{});
}

// A node validates with every watcher subscribed.
constexpr std::array<std::string_view, 2> kValidating = {"Starting to validate from block", "Successfully started"};

rt::Error AwaitValidating(const ValidatorNet& net) {
  for (const auto line : kValidating) {
    if (auto err = net.AwaitEach(line, kStartDeadline)) return err;
  }
  return {};
}

// The lines of one run about one transaction.
std::vector<testsupport::LogLine> LinesOf(const testsupport::CaptureLogger& log, std::string_view message,
                                          const eth::Hash& txId) {
  auto lines = log.Find(message);
  std::erase_if(lines, [&](const testsupport::LogLine& l) { return l.Get("txID") != txId.Hex(); });
  return lines;
}

// What each node's current run said about the transaction at INFO and above (the last lines),
// for a failure's message.
std::string Story(const ValidatorNet& net, const eth::Hash& txId) {
  std::string out;
  for (size_t i = 0; i < net.Size(); ++i) {
    std::vector<std::string> said;
    for (const auto& l : net.At(i).Log().Lines()) {
      if (l.level < logging::LogLevel::kInfo || l.Get("txID") != txId.Hex()) continue;
      auto error = l.Get("error");
      said.push_back(error ? fmt::format("{} (error: {})", l.message, *error) : l.message);
    }
    out += fmt::format("\nnode {}:", i);
    for (size_t k = said.size() > 40 ? said.size() - 40 : 0; k < said.size(); ++k) out += "\n  " + said[k];
  }
  return out;
}

// Node i's current run logs the message about the transaction.
rt::Error AwaitLine(const ValidatorNet& net, size_t i, std::string_view message, const eth::Hash& txId,
                    std::chrono::milliseconds deadline = kStepDeadline) {
  auto err = ValidatorNet::Await([&] { return !LinesOf(net.At(i).Log(), message, txId).empty(); }, deadline,
                                 fmt::format("node {} logs \"{}\"", i, message));
  return err ? rt::New(err.Message() + Story(net, txId)) : err;
}

struct ChainEvent {
  std::vector<eth::Hash> topics;
  eth::Bytes data;
};

// The logs of one event of a contract about one transaction (its id the first indexed field).
rt::Result<std::vector<ChainEvent>> EventsOf(const ValidatorNet& net, const eth::Address& contract,
                                             std::string_view signature, const eth::Hash& txId) {
  eth::Hash topic;
  topic.bytes = eth::Keccak256(signature);
  JsonRpcClient rpc(net.RpcUrl());
  json::object filter{{"address", contract.Hex()},
                      {"fromBlock", "0x0"},
                      {"toBlock", "latest"},
                      {"topics", json::array{json::value(topic.Hex()), json::value(txId.Hex())}}};
  auto logs = rpc.Call("eth_getLogs", json::array{filter});
  if (!logs) return rt::Wrap("eth_getLogs", logs.error());
  if (!logs->is_array()) return rt::New("eth_getLogs: not a list");
  std::vector<ChainEvent> out;
  for (const auto& l : logs->as_array()) {
    ChainEvent ev;
    for (const auto& t : l.at("topics").as_array()) {
      auto h = eth::Hash::Parse(t.as_string());
      if (!h) return h.error();
      ev.topics.push_back(*h);
    }
    auto data = eth::HexDecode(l.at("data").as_string());
    if (!data) return data.error();
    ev.data = std::move(*data);
    out.push_back(std::move(ev));
  }
  return out;
}

::testing::AssertionResult Ok(const rt::Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << err.Message();
}

eth::Address TopicAddress(const eth::Hash& topic) { return eth::Address::FromBytes(topic.Span()); }

// The network's wallets by role: the three operated nodes, and the ghost when there is one.
struct Wallets {
  eth::Address a, b, c, ghost;
};

Wallets WalletsOf(const StandinDeployment& d) {
  Wallets w;
  std::vector<eth::Address> operated;
  for (const auto& v : d.validators) {
    if (v.ghost) {
      w.ghost = v.wallet;
    } else {
      operated.push_back(v.wallet);
    }
  }
  if (operated.size() == 3) {
    w.a = operated[0];
    w.b = operated[1];
    w.c = operated[2];
  }
  return w;
}

rt::Error AwaitStatus(const ValidatorNet& net, const eth::Hash& txId, types::TxStatus status) {
  auto err = ValidatorNet::Await(
      [&] {
        auto s = net.Control().Status(txId);
        return s && s->status == status;
      },
      kStepDeadline, fmt::format("the transaction reaches {}", types::String(status)));
  return err ? rt::New(err.Message() + Story(net, txId)) : err;
}

// ---------------------------------------------------------------------------------------------
// One round to acceptance: A activates, B leads, all three commit and reveal.

TEST(DutiesScenariosTest, OneRoundReachesAcceptedWithEveryStepOnItsNode) {
  if (!ValidatorNet::Available()) GTEST_SKIP() << "anvil, the npm test peers or python3 are missing";
  ValidatorNetSettings s;
  s.beforeValidators = [](StandinControl& control) -> rt::Error {
    const auto w = WalletsOf(control.Deployment());
    if (auto err = control.SetSelection(false, {w.a})) return err;
    return control.SetSelection(true, {w.a, w.b, w.c}, 1);  // the round A, B, C led by B
  };
  auto started = ValidatorNet::Start(std::move(s));
  ASSERT_TRUE(started) << started.error().Message();
  auto& net = **started;
  ASSERT_TRUE(Ok(AwaitValidating(net)));
  const auto w = WalletsOf(net.Deployment());

  auto added = net.Control().AddTransaction({.payload = DeployPayload()});
  ASSERT_TRUE(added) << added.error().Message();
  ASSERT_EQ(added->activator, w.a);
  const auto id = added->txId;
  ASSERT_TRUE(Ok(AwaitStatus(net, id, types::TxStatus::Accepted)));

  // Each node logged the steps of its roles, once each, and no other role's.
  struct Role {
    size_t node;
    bool activator, leader;
  } roles[] = {{0, true, false}, {1, false, true}, {2, false, false}};
  for (const auto& r : roles) {
    SCOPED_TRACE(r.node);
    const auto& log = net.At(r.node).Log();
    // The last reveal's block also accepts: every node's reveal line is logged by then, or soon.
    EXPECT_TRUE(Ok(AwaitLine(net, r.node, "Vote revealed", id)));
    // Some of these texts are also a DEBUG line of the send's own success: the step's line is INFO.
    auto steps = [&](std::string_view message) {
      auto lines = LinesOf(log, message, id);
      return std::count_if(lines.begin(), lines.end(),
                           [](const testsupport::LogLine& l) { return l.level == logging::LogLevel::kInfo; });
    };
    EXPECT_EQ(steps("Transaction activated"), r.activator ? 1 : 0);
    EXPECT_EQ(steps("Transaction receipt proposed"), r.leader ? 1 : 0);
    EXPECT_EQ(steps("Vote committed"), 1);
    EXPECT_EQ(steps("Leader receipt revealed"), r.leader ? 1 : 0);
    EXPECT_EQ(steps("Vote revealed"), 1);
  }

  // The stand-in checked the leader's reveal against the proposal and each vote against its
  // commit: all three votes revealed, all agreeing with the leader.
  auto view = net.Control().Transaction(id);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->activator, w.a);
  ASSERT_EQ(view->rounds.size(), 1u);
  const auto& round = view->rounds.back();
  EXPECT_THAT(round.validators, ::testing::ElementsAre(w.a, w.b, w.c));
  EXPECT_EQ(round.leaderIndex, 1u);
  EXPECT_EQ(round.votesCommitted, 3u);
  EXPECT_EQ(round.votesRevealed, 3u);
  EXPECT_EQ(round.result, types::TxResult::MajorityAgree);
  EXPECT_TRUE(view->everAccepted);
  auto main = net.Control().Address("ConsensusMain");
  ASSERT_TRUE(main);
  auto accepted = EventsOf(net, *main, "TransactionAccepted(bytes32)", id);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// A leader with less time left than the chain submit buffer proposes the time-out result,
// whose leader data is empty. The validators vote on it like on any proposal (here each of
// their runs times out the same way, so all agree), the round is accepted, and every node's
// state sync holds the accepted round as the time-out result and moves on.

TEST(DutiesScenariosTest, ALeadersTimeoutProposalIsVotedOnAndSynced) {
  if (!ValidatorNet::Available()) GTEST_SKIP() << "anvil, the npm test peers or python3 are missing";
  ValidatorNetSettings s;
  s.chainSubmitBuffer = "25s";  // above the 20 s steps: every duty run gives the time-out result
  s.beforeValidators = [](StandinControl& control) -> rt::Error {
    const auto w = WalletsOf(control.Deployment());
    if (auto err = control.SetSelection(false, {w.a})) return err;
    return control.SetSelection(true, {w.a, w.b, w.c}, 1);
  };
  auto started = ValidatorNet::Start(std::move(s));
  ASSERT_TRUE(started) << started.error().Message();
  auto& net = **started;
  ASSERT_TRUE(Ok(AwaitValidating(net)));

  auto added = net.Control().AddTransaction({.payload = DeployPayload()});
  ASSERT_TRUE(added) << added.error().Message();
  const auto id = added->txId;
  ASSERT_TRUE(Ok(AwaitStatus(net, id, types::TxStatus::Accepted)));
  for (size_t i = 0; i < net.Size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Ok(AwaitLine(net, i, "Leader proposed the time-out result; validating without its outputs", id)));
    EXPECT_TRUE(Ok(AwaitLine(net, i, "Vote revealed", id)));
    EXPECT_TRUE(LinesOf(net.At(i).Log(), "Can not process commit vote", id).empty());
    // The block that accepted it is applied: the sync passes it without a mismatch.
    EXPECT_TRUE(Ok(ValidatorNet::Await(
        [&] {
          for (const auto& l : net.At(i).Log().Find("Zelkor synced")) {
            if (l.Get("txIds").value_or("").find(id.Hex()) != std::string::npos) return true;
          }
          return false;
        },
        kStepDeadline, "the accepting block is synced")));
    EXPECT_EQ(net.At(i).Log().Count("zelkor result code mismatch"), 0u);
  }
  auto view = net.Control().Transaction(id);
  ASSERT_TRUE(view) << view.error().Message();
  ASSERT_EQ(view->rounds.size(), 1u);
  EXPECT_EQ(view->rounds.back().votesRevealed, 3u);
  EXPECT_EQ(view->rounds.back().result, types::TxResult::MajorityAgree);
}

// ---------------------------------------------------------------------------------------------
// A restart between commit and reveal: the restarted node has lost its vote and sends no
// reveal; the others reveal and the reveal phase is decided on their votes; its salt never
// reached its store.

// A salt of 256 bits without repeats, so no compression of the store hides it.
const eth::U256 kRestartedSalt = eth::U256FromBytes(eth::Keccak256(std::string_view("the restarted node's salt")));

bool Holds(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

TEST(DutiesScenariosTest, ANodeRestartedBetweenCommitAndRevealHasLostItsVote) {
  if (!ValidatorNet::Available()) GTEST_SKIP() << "anvil, the npm test peers or python3 are missing";
  ValidatorNetSettings s;
  // C's commit is held while B restarts: B's stop and start must fit in C's commit slot, on a
  // loaded machine too. The test does not wait the slot out.
  s.timeouts.commit = 90;
  s.engineSettings = [](int index, consensus::ConsensusSettings& settings) {
    if (index == 1) settings.duties.randomSalt = [] { return rt::Result<eth::U256>(kRestartedSalt); };
  };
  s.beforeValidators = [](StandinControl& control) -> rt::Error {
    const auto w = WalletsOf(control.Deployment());
    if (auto err = control.SetSelection(false, {w.a})) return err;
    return control.SetSelection(true, {w.a, w.b, w.c}, 0);  // the round A, B, C led by A
  };
  auto started = ValidatorNet::Start(std::move(s));
  ASSERT_TRUE(started) << started.error().Message();
  auto& net = **started;
  ASSERT_TRUE(Ok(AwaitValidating(net)));
  const auto w = WalletsOf(net.Deployment());
  auto& b = net.At(1);

  // The hold: C's wallet burns the gas of its commit and reverts without a reason. A revert with
  // a reason is final for the node's send; one that used up its gas is sent again, with more.
  ASSERT_TRUE(Ok(net.Control().SetFault(w.c, "commitVote", FaultMode::kBurnGas)));
  auto added = net.Control().AddTransaction({.payload = DeployPayload()});
  ASSERT_TRUE(added) << added.error().Message();
  const auto id = added->txId;
  ASSERT_TRUE(Ok(AwaitLine(net, 1, "Vote committed", id)));
  ASSERT_TRUE(Ok(AwaitLine(net, 0, "Vote committed", id)));
  ASSERT_TRUE(Ok(AwaitLine(net, 2, "Failed to commit vote", id)));

  ASSERT_TRUE(Ok(net.Restart(1)));
  for (const auto line : kValidating) {
    ASSERT_TRUE(b.Log().Await(line, kStartDeadline)) << line << ": " << b.LastError().Message();
  }
  ASSERT_TRUE(Ok(net.Control().ClearFault(w.c, "commitVote")));
  ASSERT_TRUE(Ok(AwaitLine(net, 2, "Vote committed", id)))
      << "C's commit slot ended before B was back";

  ASSERT_TRUE(Ok(AwaitLine(net, 1, "I have lost my vote, I cannot reveal it", id)));
  for (size_t i : {0u, 2u}) {
    EXPECT_TRUE(Ok(AwaitLine(net, i, "Vote revealed", id))) << i;
  }
  // The reveal phase is decided on the two revealed votes once its time has passed.
  ASSERT_TRUE(Ok(AwaitStatus(net, id, types::TxStatus::Accepted)));
  EXPECT_TRUE(LinesOf(b.Log(), "Vote revealed", id).empty());
  EXPECT_TRUE(LinesOf(b.Log(), "Attempting to reveal vote", id).empty());

  auto view = net.Control().Transaction(id);
  ASSERT_TRUE(view) << view.error().Message();
  ASSERT_EQ(view->rounds.size(), 1u);
  const auto& round = view->rounds.back();
  ASSERT_THAT(round.validators, ::testing::ElementsAre(w.a, w.b, w.c));
  EXPECT_EQ(round.votesRevealed, 2u);
  ASSERT_EQ(round.votes.size(), 3u);
  EXPECT_EQ(round.votes[1], 0u) << "B's vote was revealed";
  EXPECT_EQ(round.result, types::TxResult::MajorityAgree);

  // B committed with the known salt: its hash is A's revealed vote (the same run) hashed with
  // B's wallet and that salt. So a store holding it would be found below.
  ASSERT_EQ(round.resultHash.size(), 3u);
  eth::Bytes packed(b.Chain().wallet.Span().begin(), b.Chain().wallet.Span().end());
  packed.push_back(round.votes[0]);
  packed.insert(packed.end(), round.resultHash[0].Span().begin(), round.resultHash[0].Span().end());
  const auto saltBytes = eth::U256ToBytes(kRestartedSalt);
  packed.insert(packed.end(), saltBytes.begin(), saltBytes.end());
  eth::Hash expected;
  expected.bytes = eth::Keccak256(packed);
  EXPECT_EQ(round.votesHash.at(1), expected);

  // Neither B's store nor its lines ever held the salt: as hex (any case), decimal or raw.
  ASSERT_TRUE(Ok(net.StopValidator(1)));
  const std::string hex = eth::HexEncode(saltBytes);
  const std::string decimal = kRestartedSalt.str();
  const std::string raw(saltBytes.begin(), saltBytes.end());
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(b.StoreFolder())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string lower = bytes;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    SCOPED_TRACE(entry.path().string());
    EXPECT_FALSE(Holds(lower, hex));
    EXPECT_FALSE(Holds(bytes, decimal));
    EXPECT_FALSE(Holds(bytes, raw));
  }
  EXPECT_GT(files, 0u);
  for (const auto& run : b.Runs()) {
    for (const auto& line : run->Lines()) {
      std::string text = line.message;
      for (const auto& [key, value] : line.fields) text += " " + value;
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
      EXPECT_FALSE(Holds(text, hex)) << line.message;
      EXPECT_FALSE(Holds(text, decimal)) << line.message;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Ghosts: a wallet no node acts for is forced into one role; the nodes replace it and the
// replacement does the step. The stand-ins accept only the replacement the slot implies.

struct GhostCase {
  const char* name;
  // The activator and round selections of the stand-ins, given the wallets.
  std::function<rt::Error(StandinControl&, const Wallets&)> select;
  std::function<void(ValidatorNet&, const Wallets&, const eth::Hash&)> check;
};

void PrintTo(const GhostCase& c, std::ostream* os) { *os << c.name; }

class GhostScenariosTest : public ::testing::TestWithParam<GhostCase> {};

TEST_P(GhostScenariosTest, TheNodesReplaceTheGhost) {
  if (!ValidatorNet::Available()) GTEST_SKIP() << "anvil, the npm test peers or python3 are missing";
  const auto& gc = GetParam();
  ValidatorNetSettings s;
  s.ghosts = 1;
  s.beforeValidators = [&](StandinControl& control) { return gc.select(control, WalletsOf(control.Deployment())); };
  auto started = ValidatorNet::Start(std::move(s));
  ASSERT_TRUE(started) << started.error().Message();
  auto& net = **started;
  ASSERT_TRUE(Ok(AwaitValidating(net)));
  const auto w = WalletsOf(net.Deployment());
  ASSERT_NE(w.ghost, eth::Address{});

  auto added = net.Control().AddTransaction({.payload = DeployPayload()});
  ASSERT_TRUE(added) << added.error().Message();
  gc.check(net, w, added->txId);
}

// The single event of a contract about the transaction, its indexed addresses after the id.
std::vector<eth::Address> AwaitOneEvent(const ValidatorNet& net, std::string_view key, std::string_view signature,
                                        const eth::Hash& id, eth::Bytes* data = nullptr) {
  auto contract = net.Control().Address(key);
  EXPECT_TRUE(contract);
  if (!contract) return {};
  std::vector<ChainEvent> events;
  auto err = ValidatorNet::Await(
      [&] {
        auto got = EventsOf(net, *contract, signature, id);
        if (got) events = std::move(*got);
        return !events.empty();
      },
      kStepDeadline, signature);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(events.size(), err ? 0u : 1u) << signature;
  if (events.empty()) return {};
  if (data) *data = events[0].data;
  std::vector<eth::Address> out;
  for (size_t i = 2; i < events[0].topics.size(); ++i) out.push_back(TopicAddress(events[0].topics[i]));
  return out;
}

const GhostCase kGhostCases[] = {
    {"GhostActivator",
     // The ghost activates first, A after it; the round A, B, C led by A.
     [](StandinControl& control, const Wallets& w) -> rt::Error {
       if (auto err = control.SetSelection(false, {w.ghost, w.a})) return err;
       return control.SetSelection(true, {w.a, w.b, w.c}, 0);
     },
     [](ValidatorNet& net, const Wallets& w, const eth::Hash& id) {
       EXPECT_THAT(AwaitOneEvent(net, "ConsensusMain", "ActivatorReplaced(bytes32,address,address)", id),
                   ::testing::ElementsAre(w.ghost, w.a));
       EXPECT_TRUE(Ok(AwaitLine(net, 0, "Transaction activated", id)));
       for (size_t i = 0; i < net.Size(); ++i) {
         EXPECT_TRUE(Ok(AwaitLine(net, i, "Activator is idle, activator replaced.", id)))
             << i;
         if (i != 0) {
           EXPECT_TRUE(LinesOf(net.At(i).Log(), "Transaction activated", id).empty()) << i;
         }
       }
       auto view = net.Control().Transaction(id);
       ASSERT_TRUE(view) << view.error().Message();
       EXPECT_EQ(view->activator, w.a);
       EXPECT_EQ(view->rounds.size(), 1u);
     }},
    {"GhostLeader",
     // The round ghost, A, B led by the ghost; the next leader is the one outside it, C.
     [](StandinControl& control, const Wallets& w) -> rt::Error {
       if (auto err = control.SetSelection(false, {w.a})) return err;
       return control.SetSelection(true, {w.ghost, w.a, w.b, w.c}, 0);
     },
     [](ValidatorNet& net, const Wallets& w, const eth::Hash& id) {
       EXPECT_THAT(AwaitOneEvent(net, "Idleness", "TransactionLeaderChanged(bytes32,address,address)", id),
                   ::testing::ElementsAre(w.ghost, w.c));
       EXPECT_TRUE(Ok(AwaitLine(net, 2, "Transaction receipt proposed", id)));
       for (size_t i = 0; i < net.Size(); ++i) {
         EXPECT_TRUE(Ok(AwaitLine(net, i, "Leader is idle, leader replaced.", id))) << i;
         if (i != 2) {
           EXPECT_TRUE(LinesOf(net.At(i).Log(), "Transaction receipt proposed", id).empty()) << i;
         }
       }
       auto view = net.Control().Transaction(id);
       ASSERT_TRUE(view) << view.error().Message();
       ASSERT_EQ(view->rounds.size(), 1u);
       const auto& round = view->rounds.back();
       ASSERT_LT(round.leaderIndex, round.validators.size());
       EXPECT_EQ(round.validators[round.leaderIndex], w.c);
       EXPECT_NE(view->txExecutionHash, eth::Hash{});
     }},
    {"GhostRoundValidator",
     // The round A, B, ghost led by A; C, outside it, takes the ghost's place at index 2.
     [](StandinControl& control, const Wallets& w) -> rt::Error {
       if (auto err = control.SetSelection(false, {w.a})) return err;
       return control.SetSelection(true, {w.a, w.b, w.ghost, w.c}, 0);
     },
     [](ValidatorNet& net, const Wallets& w, const eth::Hash& id) {
       eth::Bytes data;
       EXPECT_THAT(AwaitOneEvent(net, "ConsensusMain", "ValidatorReplaced(bytes32,address,address,uint256)", id, &data),
                   ::testing::ElementsAre(w.ghost, w.c));
       EXPECT_EQ(eth::U256FromBytes(data), eth::U256(2));
       EXPECT_TRUE(Ok(AwaitLine(net, 2, "Validator(s) idle, validator(s) replaced.", id)));
       EXPECT_TRUE(Ok(AwaitLine(net, 2, "Vote committed", id)));
       EXPECT_TRUE(Ok(AwaitLine(net, 2, "Vote revealed", id)));
       EXPECT_TRUE(Ok(AwaitStatus(net, id, types::TxStatus::Accepted)));
       auto view = net.Control().Transaction(id);
       ASSERT_TRUE(view) << view.error().Message();
       ASSERT_EQ(view->rounds.size(), 1u);
       const auto& round = view->rounds.back();
       EXPECT_THAT(round.validators, ::testing::ElementsAre(w.a, w.b, w.c));
       EXPECT_EQ(round.votesRevealed, 3u);
       EXPECT_EQ(round.result, types::TxResult::MajorityAgree);
     }},
};

INSTANTIATE_TEST_SUITE_P(Roles, GhostScenariosTest, ::testing::ValuesIn(kGhostCases),
                         [](const ::testing::TestParamInfo<GhostCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tw::testing
