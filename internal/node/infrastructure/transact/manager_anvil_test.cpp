// The manager against a real anvil chain, through a small JSON-RPC adapter of its Client
// interface (a test stand-in for the node's chain client, which implements the same interface).

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/node/infrastructure/transact/classifiers.hpp"
#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/node/infrastructure/transact/fake_chain_test.hpp"
#include "internal/node/infrastructure/transact/manager.hpp"
#include "test/jsonrpc/jsonrpc_client.hpp"
#include "test/peers/anvil/anvil.hpp"

namespace tw::transact {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The same id goes to anvil, to the manager and into each signature; the chain refuses a
// transaction signed for another id.
constexpr uint64_t kChainId = 31337;
const char* const kKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

// Rebuilds an error answer of the JSON-RPC client as the error testing::Rpc makes, keeping code
// and message. Other errors pass through unchanged.
rt::Error Coded(const rt::Error& err) {
  if (const auto* rpc = rt::As<tw::testing::RpcError>(err)) {
    return testing::Rpc(static_cast<int>(rpc->code), rpc->message);
  }
  return err;
}

// Expects a JSON string holding a hex number, and gives 0 when it does not parse.
uint64_t Quantity(const json::value& v) {
  auto n = eth::ParseU256Hex(v.as_string());
  return n ? static_cast<uint64_t>(*n) : 0;
}

// Keeps the outcome labels in the order they were counted and ignores the metric's name, so a test
// can compare the whole sequence.
struct Counter final : Metrics {
  std::vector<std::string> outcomes;
  void IncrementCounter(std::string_view, const std::map<std::string, std::string>& labels) override {
    outcomes.push_back(labels.at("outcome"));
  }
};

// Turns the manager's chain requests into JSON-RPC calls. They all go through Call, so errors have
// one form whichever method failed. Contexts are ignored, which means that cancelling one does not
// interrupt a request.
class RpcChain final : public Client {
 public:
  explicit RpcChain(std::string url) : rpc(std::move(url)) {}
  tw::testing::JsonRpcClient rpc;

  rt::Result<json::value> Call(std::string_view method, json::array params) {
    auto r = rpc.Call(method, std::move(params));
    if (!r) return Coded(r.error());
    return *r;
  }

  rt::Result<uint64_t> NonceAt(const rt::Context&, const eth::Address& a) override { return Count(a, "latest"); }
  rt::Result<uint64_t> PendingNonceAt(const rt::Context&, const eth::Address& a) override { return Count(a, "pending"); }
  // The block argument is ignored and the balance is read at the latest block.
  rt::Result<eth::BigInt> BalanceAt(const rt::Context&, const eth::Address& a, std::optional<uint64_t>) override {
    auto r = Call("eth_getBalance", {json::string(a.Hex()), "latest"});
    if (!r) return r.error();
    return eth::ParseBigIntHex(r->as_string());
  }
  rt::Result<std::string> CallContext(const rt::Context&, std::string_view method, std::string params) override {
    // The parameters arrive as the text of a JSON array, and the result goes back as JSON text
    // too.
    auto r = Call(method, json::parse(params).as_array());
    if (!r) return r.error();
    return json::serialize(*r);
  }
  rt::Error SendTransaction(const rt::Context&, const eth::Transaction& tx) override {
    auto r = Call("eth_sendRawTransaction", {json::string(eth::HexEncode0x(eth::EncodeTransaction(tx)))});
    // Runs only after the chain has accepted the transaction and before the sender gets its
    // answer, so a test can mine a block before the manager takes its next step.
    if (r && afterSend) afterSend(tx);
    return r ? rt::Error{} : r.error();
  }
  std::function<void(const eth::Transaction&)> afterSend;
  rt::Result<eth::BigInt> SuggestGasPrice(const rt::Context&) override {
    auto r = Call("eth_gasPrice", {});
    if (!r) return r.error();
    return eth::ParseBigIntHex(r->as_string());
  }
  rt::Result<TxLookup> TransactionByHash(const rt::Context&, const eth::Hash& h) override {
    auto r = Call("eth_getTransactionByHash", {json::string(eth::HexEncode0x(h.bytes))});
    if (!r) return r.error();
    // The chain answers an unknown hash with null and no error; it becomes an error here so that
    // it cannot pass for an empty transaction.
    if (r->is_null()) return rt::New("not found");
    const auto& o = r->as_object();
    // Only the nonce, the fee cap and the pending flag are filled in. A transaction without
    // maxFeePerGas keeps the default cap.
    TxLookup out;
    out.tx.nonce = Quantity(o.at("nonce"));
    if (const auto* cap = o.if_contains("maxFeePerGas")) out.tx.gasFeeCap = Quantity(*cap);
    // A transaction in the pool has no block number yet.
    out.isPending = o.at("blockNumber").is_null();
    return out;
  }
  rt::Result<Receipt> TransactionReceipt(const rt::Context&, const eth::Hash& h) override {
    auto r = Call("eth_getTransactionReceipt", {json::string(eth::HexEncode0x(h.bytes))});
    if (!r) return r.error();
    // Null also covers a known transaction that has not been mined.
    if (r->is_null()) return rt::New("not found");
    const auto& o = r->as_object();
    return Receipt{.status = Quantity(o.at("status")), .blockNumber = Quantity(o.at("blockNumber")),
                   .gasUsed = Quantity(o.at("gasUsed")), .logs = {}};
  }

 private:
  // With "latest" this counts mined transactions, and with "pending" it adds those in the pool.
  // Either count is the next nonce in that view, since nonces start at 0.
  rt::Result<uint64_t> Count(const eth::Address& a, const char* tag) {
    auto r = Call("eth_getTransactionCount", {json::string(a.Hex()), tag});
    if (!r) return r.error();
    return Quantity(*r);
  }
};

// Gives each test its own anvil process, a manager on a fake clock and one signing account. Stuck
// times and deadlines pass only when a test advances the clock, while blocks come from anvil.
class ManagerAnvilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, and the test body does not run.
    if (!tw::testing::Anvil::Available()) GTEST_SKIP() << "anvil is not installed";
    tw::testing::AnvilSettings settings;
    settings.chainId = kChainId;
    auto started = tw::testing::Anvil::Start(settings);
    ASSERT_TRUE(started) << started.error().Message();
    anvil = std::move(*started);
    // The adapter needs the address of the running chain, and the manager keeps a reference to the
    // adapter, so this order is fixed.
    chain = std::make_unique<RpcChain>(anvil->Url());
    auto k = eth::PrivateKey::FromHex(kKey);
    ASSERT_TRUE(k);
    key = *k;
    // The sender must be the address of the signing key; otherwise the manager would follow the
    // nonces of a different account.
    from = eth::KeyToAddress(key);
    manager = NewManager(*chain, nullptr, from);
    manager->WithClock(clock).WithChainID(kChainId);
  }

  // A call to `to` with the given data, built from the options the manager hands it.
  SubmitMethod Call(eth::Address to, eth::Bytes data) {
    // The target and data are captured by value because the manager keeps the method with the
    // tracked entry and may call it again after Submit has returned.
    return [this, to, data](const rt::Context& callCtx, eth::TransactOpts& opts) -> rt::Result<eth::Transaction> {
      eth::Transaction tx;
      tx.chainId = kChainId;
      // Nonce and fees are read from the options on each call, so a resend is built and signed
      // with the manager's new values.
      tx.nonce = opts.nonce.value_or(0);
      tx.gasFeeCap = opts.gasFeeCap ? static_cast<eth::U256>(*opts.gasFeeCap) : eth::U256(0);
      tx.gasTipCap = opts.gasTipCap ? static_cast<eth::U256>(*opts.gasTipCap) : eth::U256(0);
      tx.gas = opts.gasLimit;
      tx.to = to;
      tx.data = data;
      auto signedTx = opts.signer(opts.from, tx);
      if (!signedTx) return signedTx.error();
      if (auto err = chain->SendTransaction(callCtx, *signedTx)) return err;
      return *signedTx;
    };
  }
  eth::TransactOpts Opts(uint64_t feeCap = 5'000'000'000ull) {
    eth::TransactOpts o;
    o.from = from;
    // Ignores the address it is given and signs with the fixture's one key.
    o.signer = [this](const eth::Address&, const eth::Transaction& tx) { return eth::SignTransaction(tx, kChainId, key); };
    // In wei: the default cap is 5 gwei, with a tip of 1 gwei below.
    o.gasFeeCap = eth::BigInt(feeCap);
    o.gasTipCap = eth::BigInt(1'000'000'000ull);
    o.gasLimit = 100000;
    return o;
  }
  void Rpc(std::string_view method, json::array params = {}) { ASSERT_TRUE(chain->Call(method, std::move(params))); }
  void ExpectChainNonceIsNext() {
    auto mined = chain->NonceAt(ctx, from);
    ASSERT_TRUE(mined);
    // The mined count equals the next nonce to reserve only when every reserved nonce was mined. A
    // nonce skipped or still waiting makes the two differ.
    EXPECT_EQ(*mined, manager->ReservedNonce());
  }
  // Refreshes until the entry is terminal, mining a block in between.
  void MineUntilTerminal(const eth::Transaction& tx) {
    // Limited to 20 rounds so that a transaction which never finishes cannot loop for ever.
    for (int i = 0; i < 20; ++i) {
      manager->RefreshStatus(ctx);
      bool active = false;
      for (const auto& e : manager->Tracked()) {
        // Matches the original hash, which stays the same when the entry is replaced or moved. An
        // entry no longer tracked leaves active false and counts as finished.
        if (e->OriginalHash() == eth::TransactionHash(tx)) active = e->IsActive();
      }
      if (!active) return;
      Rpc("evm_mine");
    }
  }

  // Members are destroyed in reverse order: the manager goes before the adapter it refers to, and
  // the adapter before the chain process.
  std::unique_ptr<tw::testing::Anvil> anvil;
  std::unique_ptr<RpcChain> chain;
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
  // Anvil mines on each send by default, so the receipt is normally there at the first refresh.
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
  // Places the code directly, without a deployment transaction, so the account's nonce stays at 0
  // for the check at the end.
  Rpc("anvil_setCode", {json::string(target.Hex()), json::string(runtime)});
  auto opts = Opts();
  auto tx = manager->Submit(ctx, opts, Call(target, {0x01}));
  // Submission succeeds although the call will revert; the failure shows only in the receipt, once
  // the transaction is mined.
  ASSERT_TRUE(tx) << tx.error().Message();
  MineUntilTerminal(*tx);
  auto [receipt, err] = manager->WaitConfirmation(ctx, *tx);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->status, 0u);
  EXPECT_TRUE(rt::Is(err, ErrTransactionReverted)) << err.Message();
  EXPECT_NE(err.Message().find("boom"), std::string::npos) << err.Message();
  ExpectChainNonceIsNext();
}

TEST_F(ManagerAnvilTest, StuckTransactionIsReplacedAbove115Percent) {
  manager->WithGasBumpReplacement();
  // With automatic mining off, the transaction stays in the pool and can grow old.
  Rpc("evm_setAutomine", {false});
  auto opts = Opts();
  auto tx = manager->Submit(ctx, opts, Call(other, {}));
  ASSERT_TRUE(tx) << tx.error().Message();
  manager->RefreshStatus(ctx);  // seen pending
  // Just over the default stuck threshold of 30 s.
  clock->Advance(31s);
  manager->RefreshStatus(ctx);  // stuck: replaced
  auto entry = manager->Tracked().at(0);
  // The entry now points at the replacement, while its original hash still belongs to the first
  // transaction.
  ASSERT_NE(entry->CurrentHash(), eth::TransactionHash(*tx));
  auto pooled = chain->TransactionByHash(ctx, entry->CurrentHash());
  ASSERT_TRUE(pooled) << pooled.error().Message();
  // From a cap of 5 gwei the replacement must offer at least 5.75 gwei.
  EXPECT_GE(pooled->tx.gasFeeCap, tx->gasFeeCap * 115 / 100);
  MineUntilTerminal(*tx);
  // Waits with the transaction first returned, though its replacement is the one mined; the entry
  // is found by its original hash.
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
  // Removes the transaction from the pool without mining it, so later lookups find nothing under
  // its hash.
  Rpc("anvil_dropTransaction", {json::string(eth::HexEncode0x(eth::TransactionHash(*tx).bytes))});
  clock->Advance(31s);
  // Failed lookups are counted over several refreshes before the entry is given up; one miss alone
  // does not decide it.
  for (int i = 0; i < 5; ++i) manager->RefreshStatus(ctx);
  auto [receipt, err] = manager->WaitConfirmation(ctx, *tx);
  EXPECT_FALSE(receipt);
  EXPECT_NE(err.Message().find("max RPC failures reached"), std::string::npos) << err.Message();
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
  // The less urgent call is sent first and takes nonce 0; the urgent one follows at nonce 1. Their
  // deadlines, 200 s and 20 s away, are what calls for a swap.
  auto slowCtx = WithPriorityDeadline(ctx, clock->Now() + 200s);
  auto urgentCtx = WithPriorityDeadline(ctx, clock->Now() + 20s);
  auto o1 = Opts(), o2 = Opts();
  auto slow = manager->Submit(slowCtx, o1, Call(other, {0x01}));
  ASSERT_TRUE(slow) << slow.error().Message();
  auto urgent = manager->Submit(urgentCtx, o2, Call(other, {0x02}));
  ASSERT_TRUE(urgent) << urgent.error().Message();
  for (const auto& e : manager->Tracked()) {
    // The swap has already happened within the second Submit, as no refresh has run yet. Original
    // hashes tell the calls apart, since a resend changes the current hash.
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
  // Four transactions may have reached the pool, but a nonce can be mined only once, so the count
  // stays at two.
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
  blocker.gasFeeCap = 50'000'000'000ull;
  blocker.gas = 21000;
  blocker.to = other;
  blocker.value = 1;
  auto signedBlocker = eth::SignTransaction(blocker, kChainId, key);
  ASSERT_TRUE(signedBlocker);
  // Sent past the manager, which therefore has no entry for it and meets it only through the
  // chain's rejection.
  ASSERT_FALSE(chain->SendTransaction(ctx, *signedBlocker));
  // The cancellation is mined as soon as it is sent.
  chain->afterSend = [this](const eth::Transaction& tx) {
    // A cancellation is recognised as a transfer from the account to itself. The ordinary calls go
    // to another address and do not start mining.
    if (tx.to == from) (void)chain->Call("evm_mine", {});
  };
  rt::Error last;
  // Each attempt bids 1 gwei against the blocker's 50 and is refused. Repeated refusals at the
  // same nonce lead to the cancellation, so only the last error is examined.
  for (int i = 0; i < 3; ++i) {
    auto opts = Opts(1'000'000'000ull);
    opts.gasTipCap = eth::BigInt(0);
    auto got = manager->Submit(ctx, opts, Call(other, {}));
    ASSERT_FALSE(got);
    last = got.error();
  }
  EXPECT_TRUE(rt::Is(last, ErrNonceCancelled)) << last.Message();
  // Exactly one cancellation was counted over the three attempts.
  EXPECT_EQ(metrics->outcomes, (std::vector<std::string>{"confirmed_on_chain"}));
  auto blockerNow = chain->TransactionByHash(ctx, eth::TransactionHash(*signedBlocker));
  // The blocker may be unknown or still pending; what must not happen is that it was mined in
  // place of the cancellation.
  EXPECT_FALSE(blockerNow && !blockerNow->isPending) << "the blocker was mined";
  ExpectChainNonceIsNext();
}

}  // namespace
}  // namespace tw::transact
