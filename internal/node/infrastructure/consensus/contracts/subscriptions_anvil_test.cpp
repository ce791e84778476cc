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
#include "test/peers/anvil/anvil.hpp"
#include "test/standins/contracts/deployment.hpp"
#include "test/standins/contracts/emit.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;
using Accepted = consensusmain::ConsensusMainTransactionAccepted;

struct Key {
  uint64_t block, txIndex, index;
  bool operator==(const Key&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Key& k) {
  return os << k.block << "/" << k.txIndex << "/" << k.index;
}

// The chain client as the subscribers see it, with a hook on each head read.
class HookedClient final : public SubscriberClient {
 public:
  explicit HookedClient(std::shared_ptr<SubscriberClient> inner) : inner_(std::move(inner)) {}
  std::function<void(int)> onHeadRead;
  rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) override {
    const int n = ++reads_;
    if (onHeadRead) onHeadRead(n);
    return inner_->BlockNumber(ctx);
  }
  rt::Result<ethrpc::Header> HeaderByNumber(const rt::Context& ctx, uint64_t block) override {
    return inner_->HeaderByNumber(ctx, block);
  }
  rt::Error CheckConnection(const rt::Context& ctx) override { return inner_->CheckConnection(ctx); }

 private:
  std::shared_ptr<SubscriberClient> inner_;
  std::atomic<int> reads_{0};
};

class SubscriptionsOnAnvil : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tw::testing::Anvil::Available() || !tw::testing::StandinsAvailable()) GTEST_SKIP() << "test peers are not installed";
  }
  void Start(tw::testing::AnvilSettings settings = {}) {
    auto started = tw::testing::Anvil::Start(settings);
    ASSERT_TRUE(started) << started.error().Message();
    anvil = std::move(*started);
  }
  void Deploy() {
    auto deployed = tw::testing::DeployStandins(anvil->Url(), {.validators = 1, .ghosts = 0});
    ASSERT_TRUE(deployed) << deployed.error().Message();
    standins = std::move(*deployed);
    Connect();
  }
  void Connect() {
    ASSERT_FALSE(chain.Connect(anvil->Port(), rt::Context::Background()));
    main = standins.contracts.at("ConsensusMain");
    auto f = consensusmain::NewConsensusMainFilterer(main, std::make_shared<zksync::BindBackend>(chain.zk));
    ASSERT_TRUE(f.has_value());
    filterer = std::make_shared<const consensusmain::ConsensusMainFilterer>(std::move(*f));
    client = std::make_shared<HookedClient>(NewSubscriberClient(chain.zk));
  }
  void TearDown() override {
    if (chain.zk) chain.zk->Close();
  }

  // n TransactionAccepted logs of the transaction, in one transaction of the deployer.
  uint64_t Emit(size_t n, const TxID& id) {
    eth::Hash h;
    h.bytes = id.bytes;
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
  std::shared_ptr<RollupSubscriber<Accepted>> Sub(const TxID& id, std::optional<uint64_t> start,
                                                  std::optional<uint64_t> end, SubscriberSettings settings = {}) {
    return NewRollupTransactionAcceptedSubscriber(filterer, client, chain.log.CtxLogger(), main, id, start, end, settings);
  }
  // Reads n events (or fewer when the stream closes or stalls for the limit).
  static std::vector<Key> Read(const EventStream<Accepted>& s, size_t n, rt::Duration limit = 30s) {
    std::vector<Key> out;
    while (out.size() < n) {
      auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), limit);
      auto ev = s.events.Recv(ctx);
      cancel();
      if (!ev) break;
      out.push_back({(*ev)->Raw.blockNumber, (*ev)->Raw.txIndex, (*ev)->Raw.index});
    }
    return out;
  }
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
  client->onHeadRead = [&](int n) {
    if (n == 2) Emit(2, tx);  // after the live watch opened, before the replay's target is read
  };
  auto sub = Sub(tx, first, std::nullopt);
  auto s = sub->Subscribe(rt::Context::Background());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto got = Read(*s, 7);
  const uint64_t live = Emit(3, tx);
  auto more = Read(*s, 3);
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(got, Logs(first, live, tx));
  sub->Unsubscribe();
}

// The chain stops and comes back on its port with its history while events flow: the
// subscription resubscribes and loses or doubles nothing.
TEST_F(SubscriptionsOnAnvil, ChainRestartedOnItsPortLosesNothing) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-sub-anvil-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string state = (dir / "state.json").string();
  Start({.extraArgs = {"--state", state}});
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

  anvil->Stop();
  Start({.extraArgs = {"--state", state}, .port = port});
  ASSERT_TRUE(chain.log.Await("Resubscribing to watch subscription", 60000ms));
  const uint64_t last = Emit(3, tx);
  auto after = Read(*s, 3, 60s);
  got.insert(got.end(), after.begin(), after.end());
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
  for (int i = 0; i < 4; ++i) Emit(500, tx);
  auto got = Read(*s, 10);
  EXPECT_EQ(got.size(), 10u);
  const auto t0 = std::chrono::steady_clock::now();
  sub->Unsubscribe();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(s->events.Closed());
}

// A single-event waiter from an old start, and one whose range holds no such event.
TEST_F(SubscriptionsOnAnvil, WaiterFindsAReplayedEventOrEndsWithoutOne) {
  Start();
  Deploy();
  const uint64_t at = Emit(1, tx);
  Emit(1, tx);
  EventFamily family;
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
  auto none = family.WaitForTransactionAccepted(rt::Context::Background(), other, at, Head());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "wait for transaction accepted event: subscription ended without finding an event");
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 300ms);
  auto watched = family.WatchForTransactionAccepted(ctx, tx, std::nullopt);
  ASSERT_FALSE(watched.has_value());
  EXPECT_EQ(watched.error().Message(), "context canceled: context deadline exceeded");
}

}  // namespace
}  // namespace tw::contracts
