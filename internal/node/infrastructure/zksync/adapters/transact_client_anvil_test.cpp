// The transaction manager against a real chain (anvil) through the node's chain client.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/node/infrastructure/transact/classifiers.hpp"
#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/node/infrastructure/transact/manager.hpp"
#include "internal/node/infrastructure/zksync/adapters/transact_client.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "test/peers/anvil/anvil.hpp"

namespace tw::transact {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr uint64_t kChainId = 31337;
// Every transaction in these tests is signed with this key. SetUp derives the sender address from
// it, so that account needs a balance on the started chain.
const char* const kKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

// Keeps the outcome label of each counted event in order of arrival. A counter without that label
// would throw from at(), so such an event cannot pass unnoticed.
struct Counter final : Metrics {
  std::vector<std::string> outcomes;
  void IncrementCounter(std::string_view, const std::map<std::string, std::string>& labels) override {
    outcomes.push_back(labels.at("outcome"));
  }
};

// The node's chain client as the manager's Client, with a hook after each accepted send.
class HookedChain final : public Client {
 public:
  explicit HookedChain(std::shared_ptr<zksync::ZkSynClient> zk) : inner_(std::move(zk)) {}
  std::function<void(const eth::Transaction&)> afterSend;

  // A raw call of the test's own (anvil's control methods).
  rt::Result<json::value> Call(std::string_view method, json::array params) {
    // Goes straight to inner_, so a control call does not pass through the hook in
    // SendTransaction.
    auto r = inner_.CallContext(rt::Context::Background(), method, json::serialize(params));
    if (!r) return r.error();
    return json::parse(*r);
  }

  rt::Result<uint64_t> NonceAt(const rt::Context& ctx, const eth::Address& a) override { return inner_.NonceAt(ctx, a); }
  rt::Result<uint64_t> PendingNonceAt(const rt::Context& ctx, const eth::Address& a) override {
    return inner_.PendingNonceAt(ctx, a);
  }
  rt::Result<eth::BigInt> BalanceAt(const rt::Context& ctx, const eth::Address& a, std::optional<uint64_t> block) override {
    return inner_.BalanceAt(ctx, a, block);
  }
  rt::Result<std::string> CallContext(const rt::Context& ctx, std::string_view method, std::string params) override {
    return inner_.CallContext(ctx, method, std::move(params));
  }
  rt::Error SendTransaction(const rt::Context& ctx, const eth::Transaction& tx) override {
    auto err = inner_.SendTransaction(ctx, tx);
    // The hook runs before the send returns, so whatever it does to the chain has already happened
    // when the manager sees its send accepted.
    if (!err && afterSend) afterSend(tx);
    return err;
  }
  rt::Result<eth::BigInt> SuggestGasPrice(const rt::Context& ctx) override { return inner_.SuggestGasPrice(ctx); }
  rt::Result<TxLookup> TransactionByHash(const rt::Context& ctx, const eth::Hash& h) override {
    return inner_.TransactionByHash(ctx, h);
  }
  rt::Result<Receipt> TransactionReceipt(const rt::Context& ctx, const eth::Hash& h) override {
    return inner_.TransactionReceipt(ctx, h);
  }

 private:
  zksync::TransactClient inner_;
};

class ManagerAnvilTest : public ::testing::Test {
 protected:
  // The steps build on each other: the client needs the port of the running chain, the wrapper
  // needs the connected client, and the manager needs both the wrapper and the address derived
  // from the key.
  void SetUp() override {
    if (!tw::testing::Anvil::Available()) GTEST_SKIP() << "anvil is not installed";
    tw::testing::AnvilSettings settings;
    settings.chainId = kChainId;
    auto started = tw::testing::Anvil::Start(settings);
    ASSERT_TRUE(started) << started.error().Message();
    anvil = std::move(*started);
    ASSERT_FALSE(client.Connect(anvil->Port(), rt::Context::Background()));
    chain = std::make_unique<HookedChain>(client.zk);
    auto k = eth::PrivateKey::FromHex(kKey);
    ASSERT_TRUE(k);
    key = *k;
    from = eth::KeyToAddress(key);
    manager = NewManager(*chain, nullptr, from);
    // With the fake clock, the manager's time moves only when a test advances it, so long waits
    // cost no real time.
    manager->WithClock(clock).WithChainID(kChainId);
  }

  void TearDown() override {
    // TearDown runs even when SetUp skipped or failed early, and then there may be no client to
    // close.
    if (client.zk) client.zk->Close();
  }

  // A call to `to` with the given data, built from the options the manager hands it.
  SubmitMethod Call(eth::Address to, eth::Bytes data) {
    // The address and data are captured by copy because the method can outlive this call and may
    // run more than once. Nonce, fees and gas are read from opts on each run, so a later run picks
    // up whatever the manager has changed there.
    return [this, to, data](const rt::Context& callCtx, eth::TransactOpts& opts) -> rt::Result<eth::Transaction> {
      eth::Transaction tx;
      tx.chainId = kChainId;
      tx.nonce = opts.nonce.value_or(0);
      // A missing fee cap or tip becomes 0 instead of being read from an empty optional.
      tx.gasFeeCap = opts.gasFeeCap ? static_cast<eth::U256>(*opts.gasFeeCap) : eth::U256(0);
      tx.gasTipCap = opts.gasTipCap ? static_cast<eth::U256>(*opts.gasTipCap) : eth::U256(0);
      tx.gas = opts.gasLimit;
      tx.to = to;
      tx.data = data;
      auto signedTx = opts.signer(opts.from, tx);
      if (!signedTx) return signedTx.error();
      // Sending through chain rather than the client underneath makes these transactions reach the
      // afterSend hook too.
      if (auto err = chain->SendTransaction(callCtx, *signedTx)) return err;
      return *signedTx;
    };
  }
  // The defaults are a 5 gwei fee cap, a 1 gwei tip and a fixed limit of 100000 gas. The tip does
  // not follow the feeCap argument, so a test that passes less than 1 gwei has to lower the tip as
  // well.
  eth::TransactOpts Opts(uint64_t feeCap = 5'000'000'000ull) {
    eth::TransactOpts o;
    o.from = from;
    o.signer = [this](const eth::Address&, const eth::Transaction& tx) { return eth::SignTransaction(tx, kChainId, key); };
    o.gasFeeCap = eth::BigInt(feeCap);
    o.gasTipCap = eth::BigInt(1'000'000'000ull);
    o.gasLimit = 100000;
    return o;
  }
  // A failed assertion here marks the test as failed but returns only from this helper, so the
  // test body carries on.
  void Rpc(std::string_view method, json::array params = {}) { ASSERT_TRUE(chain->Call(method, std::move(params))); }
  // The next nonce by the chain's count must equal the next one the manager would hand out. A
  // higher value in the manager would mean a gap, a lower one a nonce used twice.
  void ExpectChainNonceIsNext() {
    auto mined = chain->NonceAt(ctx, from);
    ASSERT_TRUE(mined);
    EXPECT_EQ(*mined, manager->ReservedNonce());
  }
  // Refreshes until the entry is terminal, mining a block in between.
  void MineUntilTerminal(const eth::Transaction& tx) {
    // At most 20 blocks are mined. If the entry is still active after that, the loop ends without
    // a failure and the caller's own checks have to notice it.
    for (int i = 0; i < 20; ++i) {
      manager->RefreshStatus(ctx);
      bool active = false;
      for (const auto& e : manager->Tracked()) {
        // Matching on the original hash finds the entry even after a replacement has given it a
        // new current hash. An entry that is no longer tracked leaves active false and counts as
        // finished.
        if (e->OriginalHash() == eth::TransactionHash(tx)) active = e->IsActive();
      }
      if (!active) return;
      Rpc("evm_mine");
    }
  }

  // Members are destroyed in reverse order, so the manager goes before the chain wrapper it works
  // on, and the anvil process goes last.
  std::unique_ptr<tw::testing::Anvil> anvil;
  zksync::testing::ChainClient client;
  std::unique_ptr<HookedChain> chain;
  eth::PrivateKey key;
  eth::Address from;
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<Manager> manager;
  rt::Context ctx = rt::Context::Background();
  eth::Address other = [] {
    eth::Address a;
    a.bytes.fill(0x42);
    return a;
  }();
};

TEST_F(ManagerAnvilTest, SubmitAndConfirm) {
  auto opts = Opts();
  auto tx = manager->Submit(ctx, opts, Call(other, {}));
  ASSERT_TRUE(tx) << tx.error().Message();
  MineUntilTerminal(*tx);
  auto [receipt, err] = manager->WaitConfirmation(ctx, *tx);
  EXPECT_FALSE(err) << err.Message();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->status, 1u);
  ExpectChainNonceIsNext();
}

TEST_F(ManagerAnvilTest, RevertingCallReportsItsCause) {
  // Runtime code that reverts with Error("boom").
  const std::string runtime =
      "0x7f08c379a000000000000000000000000000000000000000000000000000000000600052"
      "60206004526004602452"
      "7f626f6f6d00000000000000000000000000000000000000000000000000000000604452"
      "60646000fd";
  eth::Address target;
  target.bytes.fill(0x77);
  // The code is put at the address directly, without a deployment transaction, so the account's
  // first nonce is still free for the call under test.
  Rpc("anvil_setCode", {json::string(target.Hex()), json::string(runtime)});
  auto opts = Opts();
  auto tx = manager->Submit(ctx, opts, Call(target, {0x01}));
  ASSERT_TRUE(tx) << tx.error().Message();
  MineUntilTerminal(*tx);
  auto [receipt, err] = manager->WaitConfirmation(ctx, *tx);
  // A revert yields both values: the receipt, since the transaction was mined, and an error that
  // carries the cause.
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->status, 0u);
  EXPECT_TRUE(rt::Is(err, ErrTransactionReverted)) << err.Message();
  EXPECT_NE(err.Message().find("boom"), std::string::npos) << err.Message();
  // A reverted transaction still uses up its nonce, so the two counts must agree here as well.
  ExpectChainNonceIsNext();
}

TEST_F(ManagerAnvilTest, StuckTransactionIsReplacedAbove115Percent) {
  manager->WithGasBumpReplacement();
  // Without automatic mining the transaction stays in the pool, where it can become stuck.
  Rpc("evm_setAutomine", {false});
  auto opts = Opts();
  auto tx = manager->Submit(ctx, opts, Call(other, {}));
  ASSERT_TRUE(tx) << tx.error().Message();
  manager->RefreshStatus(ctx);  // seen pending
  clock->Advance(31s);
  manager->RefreshStatus(ctx);  // stuck: replaced
  auto entry = manager->Tracked().at(0);
  // The entry keeps the submitted hash as its original one, and a different current hash shows
  // that a replacement was sent.
  ASSERT_NE(entry->CurrentHash(), eth::TransactionHash(*tx));
  auto pooled = chain->TransactionByHash(ctx, entry->CurrentHash());
  ASSERT_TRUE(pooled) << pooled.error().Message();
  // With the default cap of 5 gwei, the replacement must offer at least 5 * 115 / 100 = 5.75 gwei.
  EXPECT_GE(pooled->tx.gasFeeCap, tx->gasFeeCap * 115 / 100);
  MineUntilTerminal(*tx);
  // The wait uses the first transaction although its replacement is the one in the pool, so the
  // manager has to link the two.
  auto [receipt, err] = manager->WaitConfirmation(ctx, *tx);
  EXPECT_FALSE(err) << err.Message();
  ASSERT_TRUE(receipt);
  ExpectChainNonceIsNext();
}

TEST_F(ManagerAnvilTest, DroppedTransactionFreesItsNonce) {
  Rpc("evm_setAutomine", {false});
  auto opts = Opts();
  auto tx = manager->Submit(ctx, opts, Call(other, {}));
  ASSERT_TRUE(tx) << tx.error().Message();
  manager->RefreshStatus(ctx);  // seen pending
  Rpc("anvil_dropTransaction", {json::string(eth::HexEncode0x(eth::TransactionHash(*tx).bytes))});
  clock->Advance(31s);
  // Each refresh looks for a transaction the pool no longer has. Five rounds are enough to use up
  // the failures the manager tolerates before it gives the entry up.
  for (int i = 0; i < 5; ++i) manager->RefreshStatus(ctx);
  auto [receipt, err] = manager->WaitConfirmation(ctx, *tx);
  EXPECT_FALSE(receipt);
  EXPECT_NE(err.Message().find("max RPC failures reached"), std::string::npos) << err.Message();
  // The nonce was never used on the chain, so it has to be kept for reuse, or later transactions
  // would wait behind the gap.
  EXPECT_EQ(manager->DroppedNonceCount(), 1u);

  // The next send takes the freed nonce (from its floor) and is mined.
  Rpc("evm_setAutomine", {true});
  auto next = Opts();
  auto again = manager->Submit(ctx, next, Call(other, {}));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->nonce, tx->nonce);
  MineUntilTerminal(*again);
  EXPECT_FALSE(manager->WaitConfirmation(ctx, *again).second);
  ExpectChainNonceIsNext();
}

TEST_F(ManagerAnvilTest, PrioritySwapMinesBothCallsOnce) {
  manager->WithPriorityReordering();
  Rpc("evm_setAutomine", {false});
  // The deadlines are 200 and 20 seconds ahead on the fake clock, so the call submitted second is
  // the more urgent one.
  auto slowCtx = WithPriorityDeadline(ctx, clock->Now() + 200s);
  auto urgentCtx = WithPriorityDeadline(ctx, clock->Now() + 20s);
  auto o1 = Opts(), o2 = Opts();
  auto slow = manager->Submit(slowCtx, o1, Call(other, {0x01}));
  ASSERT_TRUE(slow) << slow.error().Message();
  auto urgent = manager->Submit(urgentCtx, o2, Call(other, {0x02}));
  ASSERT_TRUE(urgent) << urgent.error().Message();
  for (const auto& e : manager->Tracked()) {
    // The slow call was submitted first, yet after the swap the urgent one holds nonce 0 and the
    // slow one nonce 1. Lookup by original hash still works, although both calls had to be signed
    // again.
    EXPECT_EQ(e->Nonce(), e->OriginalHash() == eth::TransactionHash(*urgent) ? 0u : 1u);
  }
  Rpc("evm_mine");
  MineUntilTerminal(*slow);
  MineUntilTerminal(*urgent);
  auto [r1, e1] = manager->WaitConfirmation(ctx, *slow);
  auto [r2, e2] = manager->WaitConfirmation(ctx, *urgent);
  EXPECT_FALSE(e1) << e1.Message();
  EXPECT_FALSE(e2) << e2.Message();
  ASSERT_TRUE(r1 && r2);
  // Exactly two transactions of the account were mined: one per call.
  auto mined = chain->NonceAt(ctx, from);
  ASSERT_TRUE(mined);
  EXPECT_EQ(*mined, 2u);
  ExpectChainNonceIsNext();
}

TEST_F(ManagerAnvilTest, SelfCancellationOutbidsABlocker) {
  auto metrics = std::make_shared<Counter>();
  manager->WithMetrics(metrics).WithProvider("anvil");
  Rpc("evm_setAutomine", {false});
  // Another program's transaction of the account holds nonce 0 at 50 gwei.
  eth::Transaction blocker;
  blocker.chainId = kChainId;
  blocker.nonce = 0;
  // This is far above the 1 gwei the manager's own calls offer below, so an ordinary call cannot
  // take over nonce 0.
  blocker.gasFeeCap = 50'000'000'000ull;
  blocker.gas = 21000;
  blocker.to = other;
  blocker.value = 1;
  auto signedBlocker = eth::SignTransaction(blocker, kChainId, key);
  ASSERT_TRUE(signedBlocker);
  ASSERT_FALSE(chain->SendTransaction(ctx, *signedBlocker));
  // The cancellation is mined as soon as it is sent.
  chain->afterSend = [this](const eth::Transaction& tx) {
    // Only a cancellation is addressed to the sending account itself. The test's other calls go to
    // another address and therefore do not trigger a block.
    if (tx.to == from) (void)chain->Call("evm_mine", {});
  };
  rt::Error last;
  // Every attempt has to fail, and only the last error is examined, because the cancellation comes
  // after repeated failures on the same nonce.
  for (int i = 0; i < 3; ++i) {
    auto opts = Opts(1'000'000'000ull);
    opts.gasTipCap = eth::BigInt(0);
    auto got = manager->Submit(ctx, opts, Call(other, {}));
    ASSERT_FALSE(got);
    last = got.error();
  }
  EXPECT_TRUE(rt::Is(last, ErrNonceCancelled)) << last.Message();
  // Three failed submissions must lead to exactly one recorded outcome, so a second cancellation
  // would fail the test here.
  EXPECT_EQ(metrics->outcomes, (std::vector<std::string>{"confirmed_on_chain"}));
  auto blockerNow = chain->TransactionByHash(ctx, eth::TransactionHash(*signedBlocker));
  // The blocker may be gone from the chain's answers or still be reported as pending. Only a
  // blocker that is found and mined means the cancellation lost.
  EXPECT_FALSE(blockerNow && !blockerNow->isPending) << "the blocker was mined";
  ExpectChainNonceIsNext();
}

}  // namespace
}  // namespace tw::transact
