// The subscription family against the stand-in contracts on anvil, through the node's chain
// client: every delivered list must equal a full eth_getLogs of its range (chain order, once
// each), across a replay, a restart of the chain on its port and a consumer that stops.

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/bindings/validatorwallet/validatorwallet.hpp"
#include "internal/node/infrastructure/consensus/contracts/waiters.hpp"
#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/platform/eth/keccak.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/standins/contracts/control.hpp"
#include "test/standins/contracts/deployment.hpp"
#include "test/standins/contracts/drive.hpp"
#include "test/standins/contracts/emit.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;
using Accepted = consensusmain::ConsensusMainTransactionAccepted;

// Position of a log on the chain. The defaulted equality lets EXPECT_EQ compare two lists of keys
// in order, so one check catches a lost, a doubled and a misplaced event.
struct Key {
  uint64_t block, txIndex, index;
  bool operator==(const Key&) const = default;
};
// Lets gtest print a readable key when lists differ: block 7, transaction 0, log index 2 prints as
// 7/0/2.
std::ostream& operator<<(std::ostream& os, const Key& k) {
  return os << k.block << "/" << k.txIndex << "/" << k.index;
}

// The chain client as the subscribers see it, with a hook on each head read.
class HookedClient final : public SubscriberClient {
 public:
  explicit HookedClient(std::shared_ptr<SubscriberClient> inner) : inner_(std::move(inner)) {}
  // Set it before the client is in use, since no lock guards it against a head read on another
  // thread. It must also be set after Connect, which builds a new client with an empty hook.
  std::function<void(int)> onHeadRead;
  rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) override {
    const int n = ++reads_;
    // The hook runs before the inner read, so a block that it mines is already counted in the head
    // returned here.
    if (onHeadRead) onHeadRead(n);
    return inner_->BlockNumber(ctx);
  }
  rt::Result<ethrpc::Header> HeaderByNumber(const rt::Context& ctx, uint64_t block) override {
    return inner_->HeaderByNumber(ctx, block);
  }
  rt::Error CheckConnection(const rt::Context& ctx) override { return inner_->CheckConnection(ctx); }

 private:
  std::shared_ptr<SubscriberClient> inner_;
  // Atomic because head reads may come from a subscription's own thread as well as the test's. The
  // first read is number 1.
  std::atomic<int> reads_{0};
};

class SubscriptionsOnAnvil : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but gtest still calls TearDown, which
    // therefore has to cope with a chain that was never connected.
    if (!tw::testing::Anvil::Available() || !tw::testing::StandinsAvailable()) GTEST_SKIP() << "test peers are not installed";
  }
  void Start(tw::testing::AnvilSettings settings = {}) {
    auto started = tw::testing::Anvil::Start(settings);
    ASSERT_TRUE(started) << started.error().Message();
    anvil = std::move(*started);
  }
  // Needs a running anvil from Start. Tests that want three validators deploy by themselves, fill
  // standins and then call Connect.
  void Deploy() {
    auto deployed = tw::testing::DeployStandins(anvil->Url(), {.validators = 1, .ghosts = 0});
    ASSERT_TRUE(deployed) << deployed.error().Message();
    standins = std::move(*deployed);
    Connect();
  }
  // Needs standins filled in, as the main address comes from there. Emit, Logs and Sub depend on
  // the members set here.
  void Connect() {
    // Connect returns an error value that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(chain.Connect(anvil->Port(), rt::Context::Background()));
    main = standins.contracts.at("ConsensusMain");
    auto f = consensusmain::NewConsensusMainFilterer(main, std::make_shared<zksync::BindBackend>(chain.zk));
    ASSERT_TRUE(f.has_value());
    filterer = std::make_shared<const consensusmain::ConsensusMainFilterer>(std::move(*f));
    client = std::make_shared<HookedClient>(NewSubscriberClient(chain.zk));
  }
  // The family as the contract client builds it, over the deployment's addresses.
  void Wire(EventFamily& family) {
    // The sources get the plain chain client and not the hooked one, so head reads of a family
    // wired here never reach onHeadRead.
    auto sources = NewEventSources(chain.log.CtxLogger(), chain.zk, main, standins.contracts.at("ITarnwellStaking"),
                                   *consensusmain::ConsensusMainMetaData.GetAbi(),
                                   *validatorwallet::ValidatorWalletMetaData.GetAbi(), nullptr);
    ASSERT_TRUE(sources) << sources.error().Message();
    family.SetEventSources(*sources);
  }
  void TearDown() override {
    if (chain.zk) chain.zk->Close();
  }

  // n TransactionAccepted logs of the transaction, in one transaction of the deployer.
  uint64_t Emit(size_t n, const TxID& id) {
    eth::Hash h;
    h.bytes = id.bytes;
    // Two topics and no data: the event id, then the transaction id. The filter in Logs asks for
    // the same two positions.
    std::vector<tw::testing::StandinLog> logs(n, tw::testing::StandinLog{{acceptedId, h}, {}});
    auto r = tw::testing::EmitLogs(anvil->Url(), standins.deployer, main, logs);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->blockNumber : 0;
  }
  // A full eth_getLogs of the range.
  std::vector<Key> Logs(uint64_t from, uint64_t to, const TxID& id) {
    eth::Hash h;
    h.bytes = id.bytes;
    zksync::BindBackend backend(chain.zk);
    auto logs = backend.FilterLogs(rt::Context::Background(), bind::FilterQuery{.fromBlock = from, .toBlock = to,
                                                                                 .addresses = {main},
                                                                                 .topics = {{acceptedId}, {h}}});
    EXPECT_TRUE(logs) << logs.error().Message();
    std::vector<Key> out;
    if (logs) {
      for (const auto& l : *logs) out.push_back({l.blockNumber, l.txIndex, l.index});
    }
    return out;
  }
  // Goes through the hooked client, so a test can act at a chosen head read of this subscription.
  std::shared_ptr<RollupSubscriber<Accepted>> Sub(const TxID& id, std::optional<uint64_t> start,
                                                  std::optional<uint64_t> end, SubscriberSettings settings = {}) {
    return NewRollupTransactionAcceptedSubscriber(filterer, client, chain.log.CtxLogger(), main, id, start, end, settings);
  }
  // Reads n events (or fewer when the stream closes or stalls for the limit).
  static std::vector<Key> Read(const EventStream<Accepted>& s, size_t n, rt::Duration limit = 30s) {
    std::vector<Key> out;
    while (out.size() < n) {
      // The limit starts anew for each event. With the default, Read(s, 7) may wait up to 30 s for
      // each of the seven, not 30 s in all.
      auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), limit);
      auto ev = s.events.Recv(ctx);
      cancel();
      if (!ev) break;
      out.push_back({(*ev)->Raw.blockNumber, (*ev)->Raw.txIndex, (*ev)->Raw.index});
    }
    return out;
  }
  // Reads through chain.zk, so it neither runs the hook nor moves its count.
  uint64_t Head() {
    auto h = chain.zk->BlockNumber(rt::Context::Background());
    EXPECT_TRUE(h);
    return h ? *h : 0;
  }

  std::unique_ptr<tw::testing::Anvil> anvil;
  tw::testing::StandinDeployment standins;
  zksync::testing::ChainClient chain;
  eth::Address main;
  std::shared_ptr<const consensusmain::ConsensusMainFilterer> filterer;
  std::shared_ptr<HookedClient> client;
  // The event's id from the ABI, which is the first topic of its logs.
  eth::Hash acceptedId = (*consensusmain::ConsensusMainMetaData.GetAbi())->FindEvent("TransactionAccepted")->id;
  TxID tx = [] {
    TxID id;
    id.bytes.fill(0x42);
    return id;
  }();
};

// Replay from an old start, then live; logs emitted between the two head reads come once.
TEST_F(SubscriptionsOnAnvil, ReplayThenLiveEqualsTheChainsLogs) {
  Start();
  Deploy();
  const uint64_t first = Emit(3, tx);
  Emit(2, tx);
  // In place before Subscribe so that no head read is missed. Read 2 is the moment at which a log
  // could come both from the live watch and from the replay.
  client->onHeadRead = [&](int n) {
    if (n == 2) Emit(2, tx);  // after the live watch opened, before the replay's target is read
  };
  auto sub = Sub(tx, first, std::nullopt);
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // 3 + 2 logs from before the subscription and 2 from the hook. Taking all seven first means that
  // the replay is over when the next three are emitted.
  auto got = Read(*s, 7);
  const uint64_t live = Emit(3, tx);
  auto more = Read(*s, 3);
  got.insert(got.end(), more.begin(), more.end());
  // The range spans all four emissions, so ten keys are expected, in chain order.
  EXPECT_EQ(got, Logs(first, live, tx));
  sub->Unsubscribe();
}

// The chain stops and comes back on its port with its history while events flow: the
// subscription resubscribes and loses or doubles nothing.
TEST_F(SubscriptionsOnAnvil, ChainRestartedOnItsPortLosesNothing) {
  // The process id in the name keeps test processes that run at the same time from sharing a state
  // file.
  auto dir = std::filesystem::temp_directory_path() / ("tw-sub-anvil-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string state = (dir / "state.json").string();
  // With --state anvil loads the file at start if it exists and writes it on exit, which is how
  // the history outlives the restart.
  Start({.extraArgs = {"--state", state}});
  // Read now because the restarted chain must listen on the same port: the client keeps the
  // address it connected to.
  const uint16_t port = anvil->Port();
  Deploy();
  const uint64_t first = Emit(2, tx);
  auto sub = Sub(tx, first, std::nullopt);
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto got = Read(*s, 2);
  Emit(2, tx);
  auto before = Read(*s, 2);
  got.insert(got.end(), before.begin(), before.end());

  // Stopped before the new start, so that the port is free and the state has been written when the
  // second anvil loads it.
  anvil->Stop();
  Start({.extraArgs = {"--state", state}, .port = port});
  // Waiting for this message proves that the subscription noticed the loss; the next logs then
  // have to arrive through its replacement.
  ASSERT_TRUE(chain.log.Await("Resubscribing to watch subscription", 60000ms));
  const uint64_t last = Emit(3, tx);
  auto after = Read(*s, 3, 60s);
  got.insert(got.end(), after.begin(), after.end());
  // 2 + 2 logs from before the restart and 3 from after it. A replacement that replayed too much
  // would show as doubled keys, one that started too late as a gap.
  EXPECT_EQ(got, Logs(first, last, tx));
  sub->Unsubscribe();
  std::filesystem::remove_all(dir);
}

// 2,000 events and a consumer that stops reading: Unsubscribe returns at once.
TEST_F(SubscriptionsOnAnvil, ConsumerThatStopsIsReleasedByUnsubscribe) {
  Start();
  Deploy();
  auto sub = Sub(tx, std::nullopt, std::nullopt);
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // 4 × 500 logs against the 10 read below leaves 1,990 that the consumer never takes, so the
  // sending side has work pending when Unsubscribe is called.
  for (int i = 0; i < 4; ++i) Emit(500, tx);
  auto got = Read(*s, 10);
  EXPECT_EQ(got.size(), 10u);
  const auto t0 = std::chrono::steady_clock::now();
  sub->Unsubscribe();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Checked directly after the return: the stream is already closed by then, not at some later
  // time.
  EXPECT_TRUE(s->events.Closed());
}

// A single-event waiter from an old start, and one whose range holds no such event.
TEST_F(SubscriptionsOnAnvil, WaiterFindsAReplayedEventOrEndsWithoutOne) {
  Start();
  Deploy();
  const uint64_t at = Emit(1, tx);
  // A second match in a later block, so that the check on the block number shows the waiter
  // returns the earliest event.
  Emit(1, tx);
  EventFamily family;
  // Filled by hand instead of through Wire, with just what the waiters for accepted transactions
  // use here.
  EventSources sources;
  sources.logger = chain.log.CtxLogger();
  sources.client = client;
  sources.mainAddress = main;
  sources.consensusMainFilterer = filterer;
  family.SetEventSources(sources);
  auto ev = family.WaitForTransactionAccepted(rt::Context::Background(), tx, at, std::nullopt);
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ((*ev)->Raw.blockNumber, at);
  TxID other;
  other.bytes.fill(0x43);
  // No log carries this id and the range ends at the current head, so the waiter has to give up
  // with an error instead of waiting for new blocks.
  auto none = family.WaitForTransactionAccepted(rt::Context::Background(), other, at, Head());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "wait for transaction accepted event: subscription ended without finding an event");
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 300ms);
  // The watch has no start block, so the two events already on the chain do not satisfy it and it
  // runs into the 300 ms deadline.
  auto watched = family.WatchForTransactionAccepted(ctx, tx, std::nullopt);
  ASSERT_FALSE(watched.has_value());
  EXPECT_EQ(watched.error().Message(), "context canceled: context deadline exceeded");
}


// A consumer that stalls until the stalled subscription has been replaced, then reads on:
// nothing is lost or doubled.
TEST_F(SubscriptionsOnAnvil, SlowConsumerAcrossARestartLosesNothing) {
  Start();
  Deploy();
  const uint64_t first = Emit(1, tx);
  // A queue of 4 and a short keep-alive make the stall happen quickly: 5 × 6 = 30 logs are emitted
  // while nobody reads.
  auto sub = Sub(tx, first, std::nullopt, SubscriberSettings{.keepAlivePeriod = 500ms, .queue = 4});
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto got = Read(*s, 1);
  uint64_t last = 0;
  for (int i = 0; i < 5; ++i) last = Emit(6, tx);  // more than the queues hold
  // Nothing is read until the replacement has begun. Reading earlier could drain the queues and
  // the stall would never occur.
  ASSERT_TRUE(chain.log.Await("Resubscribing to watch subscription", 30000ms));
  auto rest = Read(*s, 30);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, Logs(first, last, tx));
  sub->Unsubscribe();
}

// The staking contract's epoch advance, waited for from before it.
TEST_F(SubscriptionsOnAnvil, EpochAdvanceIsWaitedFor) {
  Start();
  Deploy();
  const auto staking = standins.contracts.at("ITarnwellStaking");
  EventFamily family;
  ASSERT_NO_FATAL_FAILURE(Wire(family));
  // Taken before the advance, so the range given to the waiter is sure to include the event's
  // block.
  const uint64_t before = Head();
  ASSERT_TRUE(chain.zk->CallContext(rt::Context::Background(), "evm_increaseTime", {"3601"}));
  // evm_increaseTime only affects blocks mined later, so a block is mined to bring the new time
  // onto the chain.
  ASSERT_TRUE(chain.zk->CallContext(rt::Context::Background(), "evm_mine", {}));
  // A call's selector is the first four bytes of the Keccak-256 hash of its signature; with no
  // arguments it is the whole call data.
  const auto selector = eth::Keccak256(std::string_view("epochAdvance()"));
  auto sent = tw::testing::SendUnlocked(anvil->Url(), standins.deployer, staking,
                                        eth::Bytes(selector.begin(), selector.begin() + 4), 30s);
  ASSERT_TRUE(sent) << sent.error().Message();
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 60s);
  auto ev = family.WaitForEpochAdvance(ctx, before, std::nullopt);
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ((*ev)->Raw.blockNumber, sent->block);
}

// An idle leader reported, with processIdleness when no rotation is left and with
// leaderIdleness when one is: each lookup finds the reporter's call.
TEST_F(SubscriptionsOnAnvil, IdlenessLookupsFindTheReportersCall) {
  Start();
  auto deployed = tw::testing::DeployStandins(anvil->Url(), {.validators = 3, .ghosts = 0});
  ASSERT_TRUE(deployed) << deployed.error().Message();
  standins = std::move(*deployed);
  Connect();
  const rt::Context ctx = rt::Context::Background();
  EventFamily family;
  ASSERT_NO_FATAL_FAILURE(Wire(family));
  struct Case {
    std::string function;
    int rotations;
    std::function<rt::Result<ethrpc::Receipt>(const TxID&, uint64_t)> lookup;
  };
  const std::vector<Case> cases = {
      {"processIdleness", 0,
       [&](const TxID& id, uint64_t from) { return family.LookupForCallsProcessIdleness(ctx, id, from, std::nullopt); }},
      {"leaderIdleness", 1,
       [&](const TxID& id, uint64_t from) { return family.LookupForCallsLeaderIdleness(ctx, id, from, std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    auto driven = tw::testing::DriveTransaction(anvil->Url(), standins,
                                                {.status = "Proposing", .validators = 3, .rotations = c.rotations});
    ASSERT_TRUE(driven) << driven.error().Message();
    ASSERT_TRUE(chain.zk->CallContext(ctx, "evm_increaseTime", {"120"}));
    ASSERT_TRUE(chain.zk->CallContext(ctx, "evm_mine", {}));
    const auto selector = eth::Keccak256(c.function + "(bytes32)");
    // Selector plus the 32 bytes of the id, 36 bytes in all. A bytes32 argument is encoded as it
    // stands, without padding.
    eth::Bytes data(selector.begin(), selector.begin() + 4);
    data.insert(data.end(), driven->txId.bytes.begin(), driven->txId.bytes.end());
    const eth::Address reporter = standins.validators.at(2).operatorAddress;
    // The doubled braces are fmt's escape for the literal braces of the JSON object. The gas is
    // given explicitly: 0x7a1200 is 8,000,000.
    const std::string call = fmt::format(R"({{"from":"{}","to":"{}","data":"{}","gas":"0x7a1200"}})", reporter.Hex(),
                                         main.Hex(), eth::HexEncode0x(data));
    auto sent = chain.zk->CallContext(ctx, "eth_sendTransaction", {call});
    ASSERT_TRUE(sent) << sent.error().Message();
    TxID id;
    id.bytes = driven->txId.bytes;
    auto receipt = c.lookup(id, driven->steps.front().block);
    ASSERT_TRUE(receipt) << receipt.error().Message();
    // The sender is optional in the receipt. A missing one becomes the zero address and fails the
    // comparison instead of being dereferenced.
    EXPECT_EQ(receipt->from.value_or(eth::Address{}), reporter);
    EXPECT_EQ(receipt->status, 1u);
  }
}

// One transaction driven through every step: the waiters find its events from an old start,
// and each lookup finds the chain transaction that its step's sender sent.
TEST_F(SubscriptionsOnAnvil, DrivenTransactionIsFoundByTheWaitersAndLookups) {
  Start();
  auto deployed = tw::testing::DeployStandins(anvil->Url(), {.validators = 3, .ghosts = 0});
  ASSERT_TRUE(deployed) << deployed.error().Message();
  standins = std::move(*deployed);
  Connect();
  auto driven = tw::testing::DriveTransaction(anvil->Url(), standins, {.status = "Finalized", .validators = 3, .leader = 1});
  ASSERT_TRUE(driven) << driven.error().Message();
  EventFamily family;
  ASSERT_NO_FATAL_FAILURE(Wire(family));
  TxID id;
  id.bytes = driven->txId.bytes;
  const uint64_t start = driven->steps.front().block;
  // Returns a list because a step can occur several times, as with one commitVote per validator.
  // The order of the drive is kept, so entry i is the i-th such call.
  auto stepOf = [&](std::string_view name) {
    std::vector<tw::testing::DriveStep> out;
    for (const auto& st : driven->steps) {
      if (st.step == name) out.push_back(st);
    }
    return out;
  };
  const rt::Context ctx = rt::Context::Background();

  auto accepted = family.WaitForTransactionAccepted(ctx, id, start, std::nullopt);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  // The last reveal is what gets the transaction accepted, so the event must lie in that call's
  // block.
  EXPECT_EQ((*accepted)->Raw.blockNumber, stepOf("revealVote").back().block);
  auto [votes, votesErr] = family.WaitForVoteCommitted(ctx, 3, id, start, std::nullopt);
  ASSERT_FALSE(votesErr) << votesErr.Message();
  ASSERT_EQ(votes.size(), 3u);
  // Pairs the i-th event with the i-th commit, which checks the order of the votes as well as
  // their number.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(votes[i]->Raw.txHash, stepOf("commitVote")[i].hash);

  struct Row {
    std::string step;
    std::function<rt::Result<ethrpc::Receipt>(const eth::Address&)> lookup;
  };
  // Each row is looked up with the address that really sent the step. The finalize lookup takes no
  // sender, so its row ignores the argument.
  const std::vector<Row> rows = {
      {"activateTransaction",
       [&](const eth::Address& a) { return family.LookupForCallsActivateTransaction(ctx, id, a, start, std::nullopt); }},
      {"proposeReceipt",
       [&](const eth::Address& a) { return family.LookupForCallsProposeReceipt(ctx, id, a, start, std::nullopt); }},
      {"leaderRevealVote",
       [&](const eth::Address& a) { return family.LookupForCallsLeaderRevealVote(ctx, id, a, start, std::nullopt); }},
      {"finalizeTransaction",
       [&](const eth::Address&) { return family.LookupForCallsFinalizeTransaction(ctx, id, start, std::nullopt); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    const auto st = stepOf(row.step);
    ASSERT_EQ(st.size(), 1u);
    auto receipt = row.lookup(st[0].sender);
    ASSERT_TRUE(receipt) << receipt.error().Message();
    EXPECT_EQ(receipt->txHash, st[0].hash);
    EXPECT_EQ(receipt->status, 1u);
  }
  // An address that sent none of the steps. The lookup still finds the call and must report the
  // mismatch, naming both addresses.
  const eth::Address stranger = eth::Address::FromBytes(std::vector<uint8_t>(20, 0x77));
  auto wrong = family.LookupForCallsActivateTransaction(ctx, id, stranger, start, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), fmt::format("expected activateTransaction call from address {}, but found call from {}",
                                                 stranger.Hex(), stepOf("activateTransaction")[0].sender.Hex()));
  for (const auto& [step, lookup] :
       std::vector<std::pair<std::string, std::function<rt::Result<CallReceipts>()>>>{
           {"commitVote", [&] { return family.LookupForCallsCommitVote(ctx, id, 3, start, std::nullopt); }},
           {"revealVote", [&] { return family.LookupForCallsRevealVote(ctx, id, 3, start, std::nullopt); }}}) {
    SCOPED_TRACE(step);
    // Drops earlier lines so that the count of log messages below belongs to this lookup alone.
    chain.log.Clear();
    auto found = lookup();
    ASSERT_TRUE(found) << found.error().Message();
    size_t receipts = 0;
    for (const auto& [sender, list] : *found) receipts += list.size();
    EXPECT_EQ(receipts, 3u);
    // Three receipts under three senders leaves exactly one for each validator.
    EXPECT_EQ(found->size(), 3u);  // three validators
    auto looking = chain.log.Find("Looking for contract method calls");
    ASSERT_EQ(looking.size(), 1u);
    EXPECT_EQ(looking[0].Get("txCount"), "3");
  }
}

}  // namespace
}  // namespace tw::contracts
