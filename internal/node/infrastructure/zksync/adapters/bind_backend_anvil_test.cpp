// The contract bindings over the chain client against the stand-in consensus contracts on a
// real chain (anvil): view calls, a transaction completed by the chain's own suggestions, its
// event found by a past-log query and delivered live over WebSocket.

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/bindings/addressmanager/addressmanager.hpp"
#include "internal/node/infrastructure/consensus/bindings/consensusmain/consensusmain.hpp"
#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/platform/eth/transaction.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/standins/contracts/deployment.hpp"

namespace tw::zksync {
namespace {

using namespace std::chrono_literals;

// Goes into both the transaction and its signature; the two must agree with the node's chain id
// for the transaction to be accepted.
constexpr uint64_t kChainId = 31337;
// anvil's first funded account (the deployer of the stand-ins).
const char* const kKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

// Returns a signer that holds its own copy of the key, so it can outlive the argument. The binding
// passes in a transaction already filled with nonce, fees and gas; the signer copies these fields,
// signs, and returns the encoded bytes with the hash under which the receipt is later looked up.
bind::SignerFn KeySigner(const eth::PrivateKey& key) {
  return [key](const eth::Address& from, const bind::DynamicFeeTx& tx) -> rt::Result<bind::SignedTx> {
    // The key can sign for one account only. Without this check a transaction for another sender
    // would be signed anyway and would count as coming from the key's own account.
    if (from != eth::KeyToAddress(key)) return rt::New("not the signer's account");
    eth::Transaction t;
    t.type = eth::TxType::kDynamicFee;
    t.chainId = kChainId;
    t.nonce = tx.nonce;
    t.gasTipCap = tx.gasTipCap;
    t.gasFeeCap = tx.gasFeeCap;
    t.gas = tx.gas;
    t.to = tx.to;
    t.value = tx.value;
    t.data = tx.data;
    auto signedTx = eth::SignTransaction(t, kChainId, key);
    if (!signedTx) return signedTx.error();
    return bind::SignedTx{.tx = tx, .from = from, .raw = eth::EncodeTransaction(*signedTx), .hash = eth::TransactionHash(*signedTx)};
  };
}

// Each test starts its own anvil process and deploys the contracts anew, so nonces, events and
// blocks from one test cannot affect another.
class BindingsOnAnvil : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, but TearDown still runs. The client may then be
    // unset, which is why TearDown checks it before closing.
    if (!tw::testing::Anvil::Available() || !tw::testing::StandinsAvailable()) GTEST_SKIP() << "test peers are not installed";
    auto started = tw::testing::Anvil::Start();
    ASSERT_TRUE(started) << started.error().Message();
    anvil = std::move(*started);
    auto deployed = tw::testing::DeployStandins(anvil->Url());
    ASSERT_TRUE(deployed) << deployed.error().Message();
    standins = std::move(*deployed);
    // Connect returns an error value, so false means the connection succeeded.
    ASSERT_FALSE(client.Connect(anvil->Port(), rt::Context::Background()));
    backend = std::make_shared<BindBackend>(client.zk);
    key = *eth::PrivateKey::FromHex(kKey);
  }
  void TearDown() override {
    if (client.zk) client.zk->Close();
  }

  // Asks for the receipt repeatedly, since a transaction just sent may not be in a block yet. Each
  // attempt overwrites the result, so if the wait runs out the caller gets the client's last
  // error.
  rt::Result<ethrpc::Receipt> Mined(const eth::Hash& hash) {
    rt::Result<ethrpc::Receipt> receipt = rt::New("not mined");
    fakechain::FakeServer::Eventually([&] { return (receipt = client.zk->TransactionReceipt(ctx, hash)).has_value(); });
    return receipt;
  }

  // Members are destroyed in reverse order, so the backend and the client go before the anvil
  // process they talk to.
  std::unique_ptr<tw::testing::Anvil> anvil;
  tw::testing::StandinDeployment standins;
  testing::ChainClient client;
  std::shared_ptr<BindBackend> backend;
  eth::PrivateKey key;
  rt::Context ctx = rt::Context::Background();
};

TEST_F(BindingsOnAnvil, ViewCallsAtLatestAndAtABlock) {
  auto manager = addressmanager::NewAddressManagerCaller(standins.addressManager, backend);
  ASSERT_TRUE(manager) << manager.error().Message();
  for (const auto& name : {"ConsensusMain", "ITarnwellStaking", "Queues"}) {
    auto got = manager->GetAddress(bind::CallOpts{.context = ctx}, name);
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    EXPECT_EQ(*got, standins.contracts.at(name)) << name;
  }
  // Naming the current head explicitly sends a real height through the adapter, where the loop
  // above left the height unset. Both must give the same address.
  auto head = client.zk->BlockNumber(ctx);
  ASSERT_TRUE(head);
  auto atBlock = manager->GetAddress(bind::CallOpts{.blockNumber = *head, .context = ctx}, "ConsensusMain");
  ASSERT_TRUE(atBlock) << atBlock.error().Message();
  EXPECT_EQ(*atBlock, standins.contracts.at("ConsensusMain"));
  // Before the address manager existed (block 0) the call returns nothing: no contract code.
  auto genesis = manager->GetAddress(bind::CallOpts{.blockNumber = 0, .context = ctx}, "ConsensusMain");
  ASSERT_FALSE(genesis);
  EXPECT_TRUE(rt::Is(genesis.error(), bind::ErrNoCode)) << genesis.error().Message();
  // A name that was never registered is not an error: the call succeeds with the zero address, so
  // a caller has to test for that value itself.
  auto unknown = manager->GetAddress(bind::CallOpts{.context = ctx}, "NoSuchKey");
  ASSERT_TRUE(unknown) << unknown.error().Message();
  EXPECT_EQ(*unknown, eth::Address{});
}

TEST_F(BindingsOnAnvil, TransactionFilledFromTheChainAndItsEventPastAndLive) {
  const eth::Address mainAddr = standins.contracts.at("ConsensusMain");
  // The one backend serves as caller, transactor and filterer, and the transactor and filterer
  // below share the resulting handle.
  auto handle = consensusmain::bindConsensusMain(mainAddr, backend, backend, backend);
  ASSERT_TRUE(handle) << handle.error().Message();
  consensusmain::ConsensusMainTransactor transactor(*handle);
  consensusmain::ConsensusMainFilterer filterer(*handle);

  // The watch is opened before the transaction is sent, so its event cannot slip by in between.
  // Room for four events lets the delivery finish before the test starts to read.
  rt::Chan<consensusmain::ConsensusMainCreatedTransaction> live(4);
  auto watch = filterer.WatchCreatedTransaction(bind::WatchOpts{.context = ctx}, live, {});
  ASSERT_TRUE(watch) << watch.error().Message();

  // Nonce, tip, fee cap and gas limit are left for the binding to take from the chain.
  const eth::Address from = eth::KeyToAddress(key);
  eth::Address recipient;
  recipient.bytes.fill(0x5a);
  auto sent = transactor.AddTransaction(bind::TransactOpts{.from = from, .signer = KeySigner(key), .context = ctx}, from,
                                        recipient, eth::U256(1), eth::U256(2), eth::Bytes{0xc0, 0xde}, eth::U256(0));
  ASSERT_TRUE(sent) << sent.error().Message();
  // 21000 is the base cost of any transaction, so a contract call has to need more. A higher value
  // shows that the limit came from an estimate.
  EXPECT_GT(sent->tx.gas, 21000u);
  // The fee cap has to cover the block's base fee on top of the tip, so it is expected to be
  // strictly larger.
  EXPECT_GT(sent->tx.gasFeeCap, sent->tx.gasTipCap);
  auto receipt = Mined(sent->hash);
  ASSERT_TRUE(receipt) << receipt.error().Message();
  // Having a receipt only proves inclusion; a reverted transaction is mined too, with status 0.
  EXPECT_EQ(receipt->status, 1u);

  std::optional<consensusmain::ConsensusMainCreatedTransaction> seen;
  // The time limit turns a lost event into a failed assertion instead of a test that hangs. Both
  // conditions are needed: something must arrive in time, and it must be an event, not the closing
  // of the queue.
  auto which = rt::Select(rt::WithTimeout(ctx, 20s).first, rt::RecvCase(live, seen));
  ASSERT_TRUE(which && seen) << "no live CreatedTransaction";
  EXPECT_EQ(seen->TxSlot, 0);
  EXPECT_EQ(seen->Raw.txHash, sent->hash);
  EXPECT_EQ(seen->Raw.address, mainAddr);
  EXPECT_EQ(seen->Raw.blockNumber, receipt->blockNumber);

  // Starts at block 0 to cover the whole chain and narrows by the id taken from the live event, so
  // exactly one match is expected.
  auto past = filterer.FilterCreatedTransaction(bind::FilterOpts{.start = 0, .context = ctx}, {seen->TxId});
  ASSERT_TRUE(past) << past.error().Message();
  std::vector<consensusmain::ConsensusMainCreatedTransaction> found;
  while ((*past)->Next()) found.push_back(*(*past)->Event);
  // Next returns false at the end of the list and also after a failure, so the error has to be
  // read once the loop is over.
  EXPECT_FALSE((*past)->Error()) << (*past)->Error().Message();
  ASSERT_EQ(found.size(), 1u);
  // The past query and the live watch take different paths through the backend but share ToRawLog,
  // and must give the same event.
  EXPECT_EQ(found[0], *seen);

  (*watch)->Unsubscribe();
  std::optional<rt::Error> end;
  // Unsubscribing makes the backend's forwarding task quit and return no error. The wait then ends
  // because the queue closes, which leaves the optional empty.
  ASSERT_TRUE(rt::Select(rt::WithTimeout(ctx, 10s).first, rt::RecvCase((*watch)->Err(), end)));
  EXPECT_FALSE(end) << "the error queue closes without an error after Unsubscribe";
}

// Covers the opposite ending to Unsubscribe: the connection goes away under an open watch, and the
// consumer must be told why.
TEST_F(BindingsOnAnvil, ConnectionShutdownEndsALiveWatchWithItsError) {
  auto filterer = consensusmain::NewConsensusMainFilterer(standins.contracts.at("ConsensusMain"), backend);
  ASSERT_TRUE(filterer) << filterer.error().Message();
  rt::Chan<consensusmain::ConsensusMainCreatedTransaction> live(4);
  auto watch = filterer->WatchCreatedTransaction(bind::WatchOpts{.context = ctx}, live, {});
  ASSERT_TRUE(watch) << watch.error().Message();
  // Closing the client ends its subscription with an error. The forwarding task in BindBackend
  // receives it from the inner error queue and returns it, and it comes out of the watch's own
  // queue.
  client.zk->Close();
  std::optional<rt::Error> end;
  ASSERT_TRUE(rt::Select(rt::WithTimeout(ctx, 10s).first, rt::RecvCase((*watch)->Err(), end)));
  // Two separate checks: the queue delivered a value before closing, and that value is a real
  // error instead of an empty one.
  ASSERT_TRUE(end) << "the watch ended without the connection's error";
  EXPECT_TRUE(*end);
  (*watch)->Unsubscribe();
}

TEST_F(BindingsOnAnvil, ARevertingEstimateIsTheChainsError) {
  auto transactor = consensusmain::NewConsensusMainTransactor(standins.contracts.at("ConsensusMain"), backend);
  ASSERT_TRUE(transactor) << transactor.error().Message();
  const eth::Address from = eth::KeyToAddress(key);
  // The zero recipient makes addTransaction revert with InvalidRecipient().
  auto sent = transactor->AddTransaction(bind::TransactOpts{.from = from, .signer = KeySigner(key), .context = ctx}, from,
                                         eth::Address{}, eth::U256(1), eth::U256(2), eth::Bytes{}, eth::U256(0));
  // No gas limit was given, so the binding asks the chain for an estimate first. The revert
  // appears in that simulation, and the call fails before anything is signed or sent.
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().Message().find("revert"), std::string::npos) << sent.error().Message();
  // The client's error type must still be found under the wrapping, because callers read the code
  // and the revert data from it.
  EXPECT_NE(ethrpc::AsJsonRpcError(sent.error()), nullptr) << sent.error().Message();
  // The pending nonce also counts transactions waiting in the pool, while the other counts mined
  // ones only. Equal values show that this account has nothing waiting.
  auto nonce = client.zk->PendingNonceAt(ctx, from);
  ASSERT_TRUE(nonce);
  auto mined = client.zk->NonceAt(ctx, from, std::nullopt);
  EXPECT_EQ(*nonce, *mined) << "nothing was sent";
}

}  // namespace
}  // namespace tw::zksync
