// The event router on anvil with the stand-in contracts, fed by the chain client's new heads:
// every routed record equals the chain's logs of its kind, once each, in block order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/node/infrastructure/eventrouter/event_router.hpp"
#include "internal/node/infrastructure/eventrouter/testing/testing.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/platform/eth/keccak.hpp"
#include "test/jsonrpc/jsonrpc_client.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/standins/contracts/drive.hpp"

namespace tw::eventrouter {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A routed or expected log: where it is and its kind's topic.
struct Place {
  // The defaulted comparison goes member by member, so two lists of places are equal only when
  // block, log index, topic and address all agree at each position. A lost, doubled or swapped
  // record therefore fails a plain EXPECT_EQ.
  uint64_t block = 0;
  uint64_t index = 0;
  eth::Hash topic0;
  eth::Address address;
  auto operator<=>(const Place&) const = default;
};

// Ties the broker topic a record is published under to the log it comes from: the emitting
// contract's key in the deployment, and the event signature whose hash is the log's first topic.
struct Kind {
  pubsub::Topic topic;
  std::string contract;
  std::string signature;
};
// A kind's position here is its index in AnvilRouter::topics, Routed() and Expected(), which is
// what lets the last two be compared directly. Moving the first entry also breaks the test that
// reads routed[0] as NewTransaction.
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {pubsub::kTopicTxNewTransaction, "ConsensusMain", "NewTransaction(bytes32,address,address)"},
      {pubsub::kTopicTxActivated, "ConsensusMain", "TransactionActivated(bytes32,address)"},
      {pubsub::kTopicTxReceiptProposed, "ConsensusMain", "TransactionReceiptProposed(bytes32,address[])"},
      {pubsub::kTopicTxVoteCommitted, "ConsensusMain", "VoteCommitted(bytes32,address,bool)"},
      {pubsub::kTopicTxVoteRevealed, "ConsensusMain", "VoteRevealed(bytes32,address,uint8,bool,uint8)"},
      {pubsub::kTopicTxFinalized, "ConsensusMain", "TransactionFinalized(bytes32)"},
      {pubsub::kTopicTxAccepted, "ConsensusMain", "TransactionAccepted(bytes32)"},
      {pubsub::kTopicTxUndetermined, "ConsensusMain", "TransactionUndetermined(bytes32)"},
      {pubsub::kTopicTxLeaderRotated, "ConsensusMain", "TransactionLeaderRotated(bytes32,address)"},
      {pubsub::kTopicTxLeaderTimeout, "ConsensusMain", "TransactionLeaderTimeout(bytes32)"},
      {pubsub::kTopicTxLeaderIdlenessProcessed, "ConsensusMain", "LeaderIdlenessProcessed(bytes32,address,address)"},
      {pubsub::kTopicTxAppealStarted, "ConsensusMain", "AppealStarted(bytes32,address,uint256,address[])"},
      {pubsub::kTopicTxLeaderRevealed, "ConsensusMain", "TransactionLeaderRevealed(bytes32)"},
      {pubsub::kTopicTxLeaderChanged, "Idleness", "TransactionLeaderChanged(bytes32,address,address)"},
      {pubsub::kTopicEpochAdvance, "ITarnwellStaking", "EpochAdvance(uint256)"},
      {pubsub::kTopicEpochFinalize, "ITarnwellStaking", "EpochFinalize(uint256)"},
      {pubsub::kTopicTimeoutsSet, "Idleness", "TimeoutsSet(uint256,uint256,uint256,uint256,uint256,uint256)"},
      {pubsub::kTopicSetEpochMinDuration, "ITarnwellStaking", "SetEpochMinDuration(uint256)"},
  };
  return kinds;
}

// Hashes the exact characters, so a signature needs the canonical ABI form: full type names such
// as uint256, no spaces and no parameter names. Any other spelling gives a hash that matches no
// log.
eth::Hash Topic0(std::string_view signature) {
  return eth::Hash::FromBytes(eth::Keccak256(std::span(reinterpret_cast<const uint8_t*>(signature.data()), signature.size())));
}

// All instantiations share one function type, which lets AnyRaw loop over them. A payload of
// another type gives nullopt, not a failure.
template <class T>
std::optional<bind::RawLog> RawOf(const pubsub::Message& m) {
  if (const auto* r = m.As<T>()) return r->Raw;
  return std::nullopt;
}

// The Raw of any of the eighteen records.
std::optional<bind::RawLog> AnyRaw(const pubsub::Message& m) {
  using namespace consensusmain;
  // A message holds a payload of one type, so the order of the list does not matter. A kind added
  // to Kinds() needs its record here too, or Routed() reports each of its messages as a failure.
  for (auto f : {&RawOf<ConsensusMainNewTransaction>, &RawOf<ConsensusMainTransactionActivated>,
                 &RawOf<ConsensusMainTransactionReceiptProposed>, &RawOf<ConsensusMainVoteCommitted>,
                 &RawOf<ConsensusMainVoteRevealed>, &RawOf<ConsensusMainTransactionFinalized>,
                 &RawOf<ConsensusMainTransactionAccepted>, &RawOf<ConsensusMainTransactionUndetermined>,
                 &RawOf<ConsensusMainTransactionLeaderRotated>, &RawOf<ConsensusMainTransactionLeaderTimeout>,
                 &RawOf<ConsensusMainLeaderIdlenessProcessed>, &RawOf<ConsensusMainAppealStarted>,
                 &RawOf<ConsensusMainTransactionLeaderRevealed>, &RawOf<idleness::IdlenessTransactionLeaderChanged>,
                 &RawOf<itarnwellstaking::ITarnwellStakingEpochAdvance>,
                 &RawOf<itarnwellstaking::ITarnwellStakingEpochFinalize>, &RawOf<idleness::IdlenessTimeoutsSet>,
                 &RawOf<itarnwellstaking::ITarnwellStakingSetEpochMinDuration>}) {
    if (auto r = f(m)) return r;
  }
  return std::nullopt;
}

// Base 16 accepts the 0x prefix of JSON-RPC numbers: "0x1a" gives 26. Text without hex digits
// makes stoull throw.
uint64_t Quantity(const json::value& v) { return std::stoull(std::string(v.as_string()), nullptr, 16); }

// Holds one anvil process, the deployed contracts, a connected client and one router. A test
// checks the setup with TW_SETUP, calls Start, makes blocks with Drive and Mine, lets the router
// end with Wait, and then compares Routed with Expected.
class AnvilRouter {
 public:
  // A constructor cannot use the fatal gtest assertions, so a problem is kept in skip or error and
  // the setup stops there. Members set up after that point stay empty, which is why TW_SETUP has
  // to come before any other use.
  explicit AnvilRouter(std::vector<std::string> anvilArgs = {}) {
    if (!tw::testing::Anvil::Available() || !tw::testing::StandinsAvailable()) {
      skip = true;
      return;
    }
    tw::testing::AnvilSettings s;
    s.extraArgs = std::move(anvilArgs);
    auto a = tw::testing::Anvil::Start(s);
    if (!a) {
      error = a.error();
      return;
    }
    anvil = std::move(*a);
    rpc.emplace(anvil->Url(), 30s);
    auto d = tw::testing::DeployStandins(anvil->Url(), {.validators = 3});
    if (!d) {
      error = d.error();
      return;
    }
    set = *d;
    auto c = testing::BindingsContracts::New(set.contracts.at("ConsensusMain"), set.contracts.at("ITarnwellStaking"),
                                             set.contracts.at("Idleness"));
    if (!c) {
      error = c.error();
      return;
    }
    contracts = *c;
    if (auto err = client.Connect(anvil->Port(), runCtx_)) {
      error = err;
      return;
    }
    rt::Chan<ethrpc::Header> heads(64);
    if (auto err = client.zk->SubscribeToNewHeadEvents(runCtx_, heads)) {
      error = err;
      return;
    }
    // The queues exist before the router does, so nothing it publishes can be missed, and they are
    // made in the order of Kinds().
    for (const auto& k : Kinds()) topics.emplace_back(client.broker->Subscribe(k.topic, "test"));
    router = NewEventRouter(AsZkSyncClient(client.zk), client.log.CtxLogger(), client.broker, contracts,
                            std::make_shared<testing::PlainLogFilter>());
  }
  // The order matters: cancelling the context makes the router return, the group's wait then joins
  // the task that uses this object, and the client is closed last. The two checks cover a setup
  // that stopped early, a test that never called Start, and one where Wait() has already emptied
  // group_.
  ~AnvilRouter() {
    stop_();
    if (group_) (void)group_->Wait();
    if (client.zk) client.zk->Close();
  }

  // Returns once the router has its start block and listens for heads, so blocks made afterwards
  // reach it as heads. A failed assertion here leaves only this method; the test itself goes on.
  void Start(uint64_t from) {
    group_.emplace(threads::NewGroup(rt::Context::Background()));
    group_->Go([this](const rt::Context&) -> rt::Error {
      // The router's error goes into result_ and the task reports none, so Wait() can return the
      // router's own result after joining the group.
      result_ = router->Start(runCtx_);
      return {};
    });
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 10s);
    ASSERT_FALSE(router->KickOff(ctx, from));
    // Heads count from the router's subscription on.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto subscribed = [&] {
      // The message alone is not enough: the line must also carry the topic new-header.
      for (const auto& l : client.log.Find("Subscribed to events.")) {
        if (l.Get("topic") == "new-header") return true;
      }
      return false;
    };
    while (!subscribed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(subscribed());
  }
  // Waits for the router to finish by itself.
  rt::Error Wait() {
    // Nothing here cancels the router, so the test must have set an until block and the chain must
    // pass it.
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 120s);
    std::optional<std::monostate> done;
    EXPECT_TRUE(rt::Select(ctx, rt::RecvCase(router->FinishedChannel(), done))) << "the router did not finish";
    (void)group_->Wait();
    // Emptying the group tells the destructor that there is nothing left to join.
    group_.reset();
    return result_;
  }

  uint64_t Head() { return Quantity(Call("eth_blockNumber", {})); }
  void Mine(uint64_t n) {
    auto err = tw::testing::MineBlocks(anvil->Url(), n);
    EXPECT_FALSE(err) << err.Message();
  }
  json::value Call(std::string_view method, json::array params) {
    // A failed call is recorded as a test failure and yields a JSON null, so the caller still goes
    // on with a value.
    auto r = rpc->Call(method, std::move(params));
    EXPECT_TRUE(r) << method << ": " << r.error().Message();
    return r ? *r : json::value{};
  }
  rt::Result<tw::testing::DrivenTransaction> Drive(tw::testing::DriveOptions options) {
    return tw::testing::DriveTransaction(anvil->Url(), set, options);
  }

  // Every record routed so far, in topic order and, within a topic, as delivered.
  std::vector<std::vector<Place>> Routed() {
    // Takes what is queued without waiting, so it belongs after Wait(), when the router publishes
    // no more. The records are consumed: a second call would return empty lists.
    std::vector<std::vector<Place>> out;
    for (const auto& q : topics) {
      std::vector<Place> got;
      while (auto m = q.TryRecv()) {
        auto raw = AnyRaw(*m);
        EXPECT_TRUE(raw) << m->TypeName();
        // The same four values that Expected() reads from the chain's JSON; topics.at(0) is the
        // hash of the event signature.
        if (raw) got.push_back({raw->blockNumber, raw->index, raw->topics.at(0), raw->address});
      }
      out.push_back(std::move(got));
    }
    return out;
  }
  // The chain's logs of each kind in [from, to], by the kind's contract and signature.
  std::vector<std::vector<Place>> Expected(uint64_t from, uint64_t to) {
    // A single eth_getLogs query covers both end blocks and five contracts, and the loop below
    // sorts its answer into kinds. No kind names ConsensusData or Queues, so their logs match
    // nothing and are left out.
    json::array addresses;
    for (const auto* key : {"ConsensusMain", "ITarnwellStaking", "Idleness", "ConsensusData", "Queues"}) {
      addresses.push_back(json::string(set.contracts.at(key).Hex()));
    }
    json::object filter{{"fromBlock", fmt::format("0x{:x}", from)}, {"toBlock", fmt::format("0x{:x}", to)},
                        {"address", addresses}};
    auto logs = Call("eth_getLogs", {filter});
    // Sized up front so that a kind without logs keeps its place as an empty list, as it does in
    // Routed().
    std::vector<std::vector<Place>> out(Kinds().size());
    for (const auto& l : logs.as_array()) {
      const auto& o = l.as_object();
      auto address = eth::Address::Parse(o.at("address").as_string());
      auto topic0 = eth::Hash::Parse(o.at("topics").as_array().at(0).as_string());
      for (size_t k = 0; k < Kinds().size(); ++k) {
        // Both the contract and the topic must match: the same event signature emitted by another
        // contract does not belong to the kind.
        if (*address == set.contracts.at(Kinds()[k].contract) && *topic0 == Topic0(Kinds()[k].signature)) {
          out[k].push_back({Quantity(o.at("blockNumber")), Quantity(o.at("logIndex")), *topic0, *address});
        }
      }
    }
    return out;
  }

  bool skip = false;
  rt::Error error;
  std::unique_ptr<tw::testing::Anvil> anvil;
  std::optional<tw::testing::JsonRpcClient> rpc;
  tw::testing::StandinDeployment set;
  std::shared_ptr<testing::BindingsContracts> contracts;
  zksync::testing::ChainClient client;
  // One queue for each entry of Kinds(), at the same index.
  std::vector<pubsub::Queue> topics;
  std::shared_ptr<EventRouter> router;

 private:
  // Members are initialised in the order of declaration, so this pair has to stand before runCtx_
  // and stop_, which are copied from it.
  std::pair<rt::Context, rt::CancelFunc> run_ = rt::WithCancel(rt::Context::Background());
  rt::Context runCtx_ = run_.first;
  rt::CancelFunc stop_ = run_.second;
  std::optional<threads::Group> group_;
  // Written by the router's task and read only after the group has been joined.
  rt::Error result_;
};

// A macro, not a function, because GTEST_SKIP and ASSERT_FALSE return from the function they stand
// in, and that must be the test body.
#define TW_SETUP(h)                                                          \
  if ((h).skip) GTEST_SKIP() << "anvil or the npm test peers are missing";   \
  ASSERT_FALSE((h).error) << (h).error.Message()

size_t Total(const std::vector<std::vector<Place>>& p) {
  size_t n = 0;
  for (const auto& v : p) n += v.size();
  return n;
}

// Started 2,500 blocks back, the router catches up in chunks and routes every event once.
TEST(EventRouterAnvilTest, StartedFarBackItRoutesEveryEventOnceInBlockOrder) {
  AnvilRouter h;
  TW_SETUP(h);
  // The block after the current head, so the blocks of the contracts' deployment stay out of the
  // range.
  const uint64_t from = h.Head() + 1;
  auto first = h.Drive({.status = "Finalized", .leader = 1});
  ASSERT_TRUE(first) << first.error().Message();
  // Puts events at both ends of a range longer than the 2001 blocks the router fetches at once by
  // default.
  h.Mine(2500);
  auto second = h.Drive({.status = "Accepted"});
  ASSERT_TRUE(second) << second.error().Message();
  const uint64_t until = h.Head();
  ASSERT_GT(until - from, 2500u);

  h.Start(from);
  ASSERT_FALSE(h.router->SetUntilBlock(until));
  h.Mine(1);  // a head past the until block
  // An rt::Error is true when it holds an error, so this expects the router to have ended without
  // one.
  EXPECT_FALSE(h.Wait());
  const auto routed = h.Routed();
  const auto expected = h.Expected(from, until);
  EXPECT_EQ(routed, expected);
  // Without a minimum, the comparison above would also pass on two empty lists.
  EXPECT_GE(Total(expected), 20u);
  EXPECT_GE(h.client.log.Count("Fetched logs"), 2u) << "more than one chunk";
}

// The until block is met exactly although the heads jump over it.
TEST(EventRouterAnvilTest, StopAtBlockAcrossAJumpRoutesExactlyToIt) {
  AnvilRouter h;
  TW_SETUP(h);
  const uint64_t from = h.Head() + 1;
  h.Start(from);
  auto before = h.Drive({.status = "Committing"});
  ASSERT_TRUE(before) << before.error().Message();
  // drive.js sends the selection (two blocks) and then addTransaction: its NewTransaction
  // lands at U.
  const uint64_t until = h.Head() + 40;
  ASSERT_FALSE(h.router->SetUntilBlock(until));
  // With the head at 60, until is 100: mining 100 - 60 - 3 = 37 blocks gives 97, the selection
  // takes 98 and 99, and the NewTransaction lands in block 100.
  h.Mine(until - h.Head() - 3);
  auto atU = h.Drive({.status = "Pending"});
  ASSERT_TRUE(atU) << atU.error().Message();
  ASSERT_EQ(atU->steps[0].block, until);
  // These blocks and the next transaction lie past the until block. Expected() stops at until, so
  // any of their events that got routed would break the comparison.
  h.Mine(100);
  auto after = h.Drive({.status = "Proposing"});
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_FALSE(h.Wait());

  const auto routed = h.Routed();
  EXPECT_EQ(routed, h.Expected(from, until));
  EXPECT_FALSE(routed[0].empty());
  EXPECT_EQ(routed[0].back().block, until) << "the NewTransaction at U";
  auto reached = h.client.log.Find("Reached 'until block number', stopping event router");
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].Get("number"), std::to_string(until));
}

// On a chain sealing a block a second, the router follows the heads as they come.
TEST(EventRouterAnvilTest, FollowsHeadsOfAChainSealingEverySecond) {
  AnvilRouter h({"--block-time", "1"});
  TW_SETUP(h);
  const uint64_t from = h.Head() + 1;
  h.Start(from);
  auto tx = h.Drive({.status = "Accepted"});
  ASSERT_TRUE(tx) << tx.error().Message();
  const uint64_t last = tx->steps.back().block;
  // The heads reach the last step's block.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Reaching the block does not yet mean that its events are published; the comparison relies on
  // Wait() further down for that.
  while (h.router->ProcessingBlockNumber() < last && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(h.router->ProcessingBlockNumber(), last);
  // The until block must be above the latest routed one. No Mine is needed, because the chain goes
  // on sealing and soon brings a head past it.
  const uint64_t until = h.router->ProcessingBlockNumber() + 1;
  ASSERT_FALSE(h.router->SetUntilBlock(until));
  EXPECT_FALSE(h.Wait());
  const auto routed = h.Routed();
  EXPECT_EQ(routed, h.Expected(from, until));
  EXPECT_EQ(Total(routed), tx->steps.size() + 1) << "one event of each step, and the TransactionAccepted";
  // Shows that the blocks came over several heads and not in a single catch-up.
  EXPECT_GT(h.client.log.Count("Received new header"), 3u);
}

}  // namespace
}  // namespace tw::eventrouter
