// The sending operations against the stand-in contracts on anvil: a validator client whose
// operator key sits in a key store, signing through the wallet's operator signer and sending
// through a real transaction manager over the chain client.

#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/bindings/bindcommon/bindcommon.hpp"
#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/consensus/contracts/fakes_test.hpp"
#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/node/infrastructure/transact/manager.hpp"
#include "internal/node/infrastructure/wallet/wallet.hpp"
#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"
#include "internal/node/infrastructure/zksync/adapters/transact_client.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/platform/eth/abi/codec.hpp"
#include "internal/platform/eth/keccak.hpp"
#include "internal/platform/eth/keystore.hpp"
#include "internal/platform/eth/transaction.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/fakechain/rpc_proxy.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/standins/contracts/control.hpp"
#include "test/standins/contracts/deployment.hpp"
#include "test/standins/contracts/drive.hpp"
#include "test/standins/contracts/emit.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Anvil's second account: the operator of the first validator wallet.
constexpr std::string_view kOperatorKey = "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";

using fakes::Selector;

// The client's signer over the node's signer.
class OperatorSigner final : public types::Signer {
 public:
  // Holds a shared pointer, so the signer stays usable after the wallet that gave it out has left
  // the scope of SetUp.
  explicit OperatorSigner(std::shared_ptr<signer::Signer> s) : s_(std::move(s)) {}
  eth::Address Address() const override { return s_->Address(); }
  rt::Result<eth::TransactOpts> Authorization(const rt::Context& ctx) const override { return s_->Authorization(ctx); }
  // Declared without override: the tests call it on the concrete type, to make the proofs over a
  // transaction's random seed.
  rt::Result<eth::Bytes> SignMessage(const rt::Context& ctx, std::span<const uint8_t> m) const { return s_->SignMessage(ctx, m); }

 private:
  std::shared_ptr<signer::Signer> s_;
};

// Fixture with a fresh anvil for each test, the contracts deployed with one validator, and signer,
// manager and chain client wired together. SetUp does not build the client: a test calls Make with
// the clock it needs, or builds one itself. Whatever the operator account sends around the manager
// has to come before the manager's own first send, or the manager's nonce no longer fits the
// chain.
class SendsOnAnvil : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tw::testing::Anvil::Available() || !tw::testing::StandinsAvailable()) GTEST_SKIP() << "test peers are not installed";
    auto started = tw::testing::Anvil::Start();
    ASSERT_TRUE(started) << started.error().Message();
    anvil = std::move(*started);
    auto deployed = tw::testing::DeployStandins(anvil->Url(), {.validators = 1, .ghosts = 0});
    ASSERT_TRUE(deployed) << deployed.error().Message();
    standins = std::move(*deployed);
    control = std::make_unique<tw::testing::StandinControl>(anvil->Url(), standins);
    // Connect returns an error value that is true when set, so ASSERT_FALSE asks for success.
    // SetOperator, SetFault and MineBlocks are read the same way.
    ASSERT_FALSE(chain.Connect(anvil->Port(), rt::Context::Background()));
    cfg.AddressManager = standins.addressManager.Hex();

    // The random part keeps tests that run side by side out of each other's key store. TearDown
    // removes the directory.
    dir = fs::temp_directory_path() / ("tw-sends-" + eth::NewUUIDv4());
    // Light scrypt parameters make the key derivation quick, which is enough for a store that
    // lasts for one test.
    auto ks = eth::KeyStore::Open((dir / "keystore").string(), eth::kLightScrypt);
    ASSERT_TRUE(ks);
    // 31337 is anvil's default chain id. The manager gets the same number in Wire; a transaction
    // signed for another chain id would be refused by the node.
    auto w = wallet::Wallet::NewWallet(logging::NewNoLogger(), *ks, eth::BigInt(31337));
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->ImportAccountECDSA(kOperatorKey, "pw"));
    // Names the account just imported by its address and repeats its password; OperatorSigner
    // below then gives out the signer for it.
    ASSERT_FALSE((*w)->SetOperator({.address = standins.validators.at(0).operatorAddress.Hex(), .password = "pw"}));
    auto s = (*w)->OperatorSigner();
    ASSERT_TRUE(s) << s.error().Message();
    signer = std::make_unique<OperatorSigner>(*s);
    // Ties the key above to the deployment. If the first validator had another operator, the
    // wallet steps would come from the wrong sender and fail in ways that are hard to read.
    ASSERT_EQ(signer->Address(), standins.validators.at(0).operatorAddress);

    Wire(chain.zk);
  }
  // The client, its transaction manager and their chain calls go through zk.
  void Wire(std::shared_ptr<zksync::ZkSync> zk) {
    // Everything is rebuilt from here down, because the adapter is made over via and the manager
    // over the adapter. SendsThroughProxy calls Wire a second time, so it must run before Make,
    // which takes both via and the manager.
    via = std::move(zk);
    transactClient = std::make_unique<zksync::TransactClient>(via);
    manager = transact::NewManager(*transactClient, log.CtxLogger(), signer->Address());
    manager->WithChainID(31337);
  }
  // GoogleTest runs this after a skipped or failed SetUp too, hence the tests for null and for an
  // empty path. The client is closed before the connection that it uses.
  void TearDown() override {
    if (c) c->Close();
    if (chain.zk) chain.zk->Close();
    if (!dir.empty()) fs::remove_all(dir);
  }
  // Builds the client from what Wire set up. A test that passes its own clock leaves the head's
  // timestamp alone, so that the nudge can happen.
  void Make(std::shared_ptr<const rt::Clock> clock = nullptr) {
    // On the real clock a head in the future counts as fresh: no nudge.
    if (!clock) heads->timestampSeconds.Set(4'000'000'000);
    const auto& v = standins.validators.at(0);
    auto made = NewContracts(ctx, log.CtxLogger(), via, cfg, v.wallet, v.operatorAddress, nullptr,
                             NewTransactManager(manager),
                             ContractsSettings{.factory = nullptr, .clock = std::move(clock), .heads = heads, .transactPath = nullptr});
    ASSERT_TRUE(made) << made.error().Message();
    c = *made;
  }
  // Counts mined transactions only, as no block number means the latest block. Set against the
  // manager's reserved nonce it shows whether a nonce was given out that the chain has not used. A
  // failed read is recorded and gives 0.
  uint64_t ChainNonce() {
    auto n = chain.zk->NonceAt(ctx, signer->Address(), std::nullopt);
    EXPECT_TRUE(n);
    return n ? *n : 0;
  }
  // Reads the transaction back from the node, so that the tests compare what the chain holds and
  // not what the client says it sent. The text after the expectation is evaluated only when it
  // fails, so error() is not touched on success.
  ethrpc::EthClient::TxByHash Mined(const eth::Transaction& tx) {
    auto t = chain.zk->TransactionByHash(ctx, eth::TransactionHash(tx));
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : ethrpc::EthClient::TxByHash{};
  }
  // A transaction from the deployer (anvil unlocks it), mined without a revert.
  void FromDeployer(const eth::Address& to, const eth::Bytes& data) { FromAccount(standins.deployer, to, data); }
  // A transaction from an unlocked account of anvil, mined without a revert; lastSentBlock is
  // its block.
  void FromAccount(const eth::Address& from, const eth::Address& to, const eth::Bytes& data) {
    // Goes around the manager: when from is the operator, the manager does not learn that a nonce
    // was used.
    auto mined = tw::testing::SendUnlocked(anvil->Url(), from, to, data, 30s);
    // A fatal assertion leaves just this helper, so callers that depend on the send wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(mined) << mined.error().Message();
    lastSentBlock = mined->block;
  }
  // Makes one function of a contract fail in the chosen way. What data holds depends on the mode:
  // the revert bytes for kRaw, the text for kErrorString, the code for kPanic, the gas threshold
  // for kGasBelow.
  void SetFault(const std::string& contract, std::string_view function, tw::testing::FaultMode mode,
                const eth::Bytes& data) {
    ASSERT_FALSE(control->SetFault(standins.contracts.at(contract), function, mode, data));
  }
  // The salt is the last byte of the calldata, so each test can send a payload of its own. One
  // initial validator fits the single validator of the deployment.
  rt::Result<std::pair<eth::Transaction, transact::Receipt>> Add(uint8_t salt) {
    eth::Bytes calldata = {0xca, 0x11, salt};
    return c->AddTransaction(ctx, *signer, signer->Address(), fakes_recipient, eth::U256(1), eth::U256(0), calldata,
                             eth::U256(0));
  }
  // The id of the transaction an addTransaction receipt created.
  TxID CreatedId(const transact::Receipt& r) {
    // Topic 0 of a log is the hash of the event's signature, and the first indexed argument, here
    // the id, follows as topic 1. The size check comes before topic 1 is read.
    const auto created = Contracts::MainABI()->FindEvent("CreatedTransaction")->id;
    for (const auto& l : r.logs) {
      if (!l.topics.empty() && l.topics[0] == created && l.topics.size() > 1) {
        TxID id;
        id.bytes = l.topics[1].bytes;
        return id;
      }
    }
    // Records the failure without leaving the test, so the caller goes on with a zero id.
    ADD_FAILURE() << "no CreatedTransaction log";
    return {};
  }

  // The mined step went from the operator to its validator wallet with the wallet call packed
  // for the step's arguments, and the chain's nonce is the manager's next.
  void ExpectWalletCall(const rt::Result<eth::Transaction>& sent, std::string_view method,
                        const std::vector<eth::abi::Value>& args) {
    // Has to be fatal, because the lines below dereference sent.
    ASSERT_TRUE(sent) << method << ": " << sent.error().Message();
    auto mined = Mined(*sent);
    auto want = Contracts::ValidatorWalletABI()->Pack(method, args);
    ASSERT_TRUE(want) << want.error().Message();
    // Compared as hex so that a mismatch can be read. Equal input means the same selector and the
    // same arguments in the same order.
    EXPECT_EQ(eth::HexEncode(mined.tx.input), eth::HexEncode(*want)) << method;
    EXPECT_EQ(*mined.tx.to, standins.validators.at(0).wallet) << method;
    EXPECT_EQ(*mined.tx.from, signer->Address()) << method;
    // Equal numbers mean that each nonce the manager gave out was mined. A lower one on the chain
    // would point to a gap or a stuck transaction.
    EXPECT_EQ(ChainNonce(), manager->ReservedNonce()) << method;
  }
  // Asks with timestamp 0, whereas the client's own pre-check passes the current second. A failed
  // read is recorded and gives a default status.
  TxStatus StatusOf(const TxID& id) {
    auto s = c->GetTransactionStatusWithTimestamp(ctx, id, 0);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : TxStatus{};
  }
  // The events consensus main emitted in the step's block, by name.
  std::vector<std::string> EventsOf(const eth::Transaction& tx) {
    // Reads one receipt and keeps the order of its logs, so the tests can expect sequences. Calls
    // that enter through the wallet are covered too: consensus main must still be the one that
    // emits.
    auto receipt = chain.zk->TransactionReceipt(ctx, eth::TransactionHash(tx));
    EXPECT_TRUE(receipt) << receipt.error().Message();
    std::vector<std::string> names;
    if (!receipt) return names;
    for (const auto& l : receipt->logs) {
      EXPECT_EQ(l.address, standins.contracts.at("ConsensusMain"));
      for (const auto& e : Contracts::MainABI()->Events()) {
        if (!l.topics.empty() && l.topics[0] == e.id) names.push_back(e.name);
      }
    }
    return names;
  }
  // Sends a raw JSON-RPC call, for the methods that belong to anvil. params is the JSON text of a
  // single parameter; an empty string sends none.
  void Chain(std::string_view method, std::string params) {
    auto r = chain.zk->CallContext(ctx, std::string(method), params.empty() ? std::vector<std::string>{}
                                                                            : std::vector<std::string>{std::move(params)});
    ASSERT_TRUE(r) << method << ": " << r.error().Message();
  }

  // Starts the gate in a task of its own and, once it has read a status that does not let it
  // pass, runs the step that moves the transaction on; the gate then passes.
  template <class Step>
  auto Gated(const std::function<rt::Error(const rt::Context&)>& gate, Step step) {
    // Cleared first, or a retry line left by an earlier gate would end the wait below at once.
    log.Clear();
    // Needs the async policy: a deferred task would not start before get(), and the wait for its
    // retry line would run out.
    auto waiting = std::async(std::launch::async, [&] { return gate(ctx); });
    // Caller logs this line after a failed attempt, so it proves that the gate has looked and was
    // turned away before the step is sent.
    EXPECT_TRUE(log.Await("caller failed, retrying", 20s)) << "the gate never polled";
    auto r = step();
    // Blocks until the gate has passed or given up, which also keeps gate and the context in use
    // until the task is done with them.
    rt::Error passed = waiting.get();
    EXPECT_FALSE(passed) << passed.Message();
    return r;
  }

  // Declared first and so destroyed last: the node outlives the client, the manager and the
  // connections below.
  std::unique_ptr<tw::testing::Anvil> anvil;
  tw::testing::StandinDeployment standins;
  std::unique_ptr<tw::testing::StandinControl> control;  // the deployer's fault switches
  zksync::testing::ChainClient chain;
  std::shared_ptr<zksync::ZkSync> via;  // what the client under test talks to
  uint64_t lastSentBlock = 0;
  // Takes the lines of both the client and the manager. Tests wait for them and count them by
  // their text, so rewording a log message in the client can break a test.
  testsupport::CaptureLogger log;
  // Shared with the client, so a test can still set the head after Make has run.
  std::shared_ptr<Heads> heads = std::make_shared<Heads>();
  config::ConsensusConfig cfg;
  fs::path dir;
  std::unique_ptr<OperatorSigner> signer;
  std::unique_ptr<zksync::TransactClient> transactClient;
  std::shared_ptr<transact::Manager> manager;
  std::shared_ptr<Contracts> c;
  eth::Address fakes_recipient = *eth::Address::Parse("0x00000000000000000000000000000000000000c1");
  rt::Context ctx = rt::Context::Background();
};

// Two real sends take a transaction to Proposing. The mined input is compared with the same
// arguments packed independently of the client.
TEST_F(SendsOnAnvil, AddAndActivateAreMinedAsPacked) {
  Make();
  auto added = Add(1);
  ASSERT_TRUE(added) << added.error().Message();
  auto mined = Mined(added->first);
  // Must stay equal to what Add(1) builds: the two fixed bytes, then the salt.
  const eth::Bytes calldata = {0xca, 0x11, 1};
  const std::vector<eth::abi::Value> args = {eth::abi::Value(signer->Address()), eth::abi::Value(fakes_recipient),
                                             eth::abi::FromU256(1), eth::abi::FromU256(0), eth::abi::Value(calldata),
                                             eth::abi::FromU256(0)};
  auto want = Contracts::MainABI()->Pack("addTransaction", args);
  ASSERT_TRUE(want);
  EXPECT_EQ(eth::HexEncode(mined.tx.input), eth::HexEncode(*want));
  EXPECT_EQ(*mined.tx.to, standins.contracts.at("ConsensusMain"));
  EXPECT_EQ(*mined.tx.from, signer->Address());
  // Without this the loop below would pass on a receipt that has no logs.
  ASSERT_FALSE(added->second.logs.empty());
  for (const auto& l : added->second.logs) EXPECT_EQ(l.address, standins.contracts.at("ConsensusMain"));
  EXPECT_EQ(ChainNonce(), manager->ReservedNonce());

  // The activation goes through the wallet, with the operator's proof over the random seed.
  const TxID id = CreatedId(added->second);
  auto data = c->GetData(ctx, id, {});
  ASSERT_TRUE(data) << data.error().Message();
  // The proof is over the seed that belongs to this transaction, so it can be made only after the
  // add is mined and its data is read.
  auto proof = signer->SignMessage(ctx, data->RandomSeed.bytes);
  ASSERT_TRUE(proof);
  auto activated = c->ActivateTransaction(ctx, *signer, id, *proof);
  ASSERT_TRUE(activated) << activated.error().Message();
  auto minedActivation = Mined(*activated);
  EXPECT_EQ(*minedActivation.tx.to, standins.validators.at(0).wallet);
  const std::vector<eth::abi::Value> activationArgs = {eth::abi::Value::Hash(ToHash(id)), eth::abi::Value(*proof)};
  auto wantActivation = Contracts::ValidatorWalletABI()->Pack("activateTransaction", activationArgs);
  EXPECT_EQ(eth::HexEncode(minedActivation.tx.input), eth::HexEncode(*wantActivation));
  EXPECT_EQ(ChainNonce(), manager->ReservedNonce());
  auto status = c->GetTransactionStatusWithTimestamp(ctx, id, 0);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, TxStatus::Proposing);

  // A second activation is refused before anything is signed (the estimate's revert names a
  // never-retried error, or the pre-check finds the transaction past Pending).
  const uint64_t nonce = ChainNonce();
  // Uses the same id and proof as the accepted call, so the changed status is what causes the
  // refusal. The unchanged nonce shows that nothing was mined for it.
  auto again = c->ActivateTransaction(ctx, *signer, id, *proof);
  ASSERT_FALSE(again);
  EXPECT_TRUE(rt::Is(again.error(), ErrActivateTx));
  EXPECT_EQ(ChainNonce(), nonce);
}

// Faults one function in two ways to show both outcomes of a failed gas estimate: the first error
// name stops the step before signing, the second lets it go out and be mined as a revert.
TEST_F(SendsOnAnvil, StepFaults) {
  Make();
  // A never-retried name at the estimate: nothing signed.
  const eth::Bytes voteAlreadyCommitted = Selector("VoteAlreadyCommitted()");
  SetFault("ConsensusMain", "finalizeTransaction", tw::testing::FaultMode::kRaw, voteAlreadyCommitted);
  const uint64_t before = ChainNonce();
  auto r = c->FinalizeTransaction(ctx, *signer, TxID{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(rt::Is(r.error(), ErrFinalizeTx));
  // The text names the stage that failed: the fee binding, which comes ahead of the send.
  EXPECT_NE(r.error().Message().find("bind opts fee"), std::string::npos) << r.error().Message();
  EXPECT_EQ(ChainNonce(), before);

  // Another name at the estimate: sent with the fallback gas, mined reverted, decoded from the
  // replay, one attempt.
  SetFault("ConsensusMain", "finalizeTransaction", tw::testing::FaultMode::kRaw, Selector("NotConsensus()"));
  auto reverted = c->FinalizeTransaction(ctx, *signer, TxID{});
  ASSERT_FALSE(reverted);
  EXPECT_TRUE(rt::Is(reverted.error(), transact::ErrTransactionReverted)) << reverted.error().Message();
  EXPECT_NE(reverted.error().Message().find("contract error: NotConsensus"), std::string::npos) << reverted.error().Message();
  // One more than before: the reverted transaction used its nonce, and no second attempt followed.
  EXPECT_EQ(ChainNonce(), before + 1);
}


// The faulted function fails below 300,000 gas. The first attempt carries 200,000 and reverts
// without a reason, the second carries twice that, 400,000, and goes through.
TEST_F(SendsOnAnvil, TooLittleGasIsRetriedWithTwice) {
  fakes::DeployerSigner deployer;  // the idleness settings are the deployer's
  // Nonces are counted per account, so a second sender needs a manager of its own.
  auto deployerManager = transact::NewManager(*transactClient, log.CtxLogger(), deployer.Address());
  deployerManager->WithChainID(31337);
  heads->timestampSeconds.Set(4'000'000'000);
  // Make is not used, since it would bring in the operator's manager. The wallet and operator
  // addresses can stay empty, as no wallet step is taken.
  auto made = NewContracts(ctx, log.CtxLogger(), chain.zk, cfg, {}, {}, nullptr, NewTransactManager(deployerManager),
                           ContractsSettings{.factory = nullptr, .clock = nullptr, .heads = heads, .transactPath = nullptr});
  ASSERT_TRUE(made) << made.error().Message();
  c = *made;
  // A 32-byte big-endian word, so the number sits in its last three bytes: 4 * 65,536 + 147 * 256
  // + 224 = 300,000.
  eth::Bytes word(32, 0);
  word[29] = 0x04;  // 300,000 = 0x0493e0
  word[30] = 0x93;
  word[31] = 0xe0;
  SetFault("Idleness", "setTimeouts", tw::testing::FaultMode::kGasBelow, word);
  auto idle = idleness::NewIdlenessTransactor(standins.contracts.at("Idleness"), std::make_shared<zksync::BindBackend>(chain.zk));
  ASSERT_TRUE(idle);
  const eth::U256 thirty(30), other(31);
  auto send = c->SendWith([&](const TransactOpts& o) { return idle->SetTimeouts(o, other, thirty, thirty, thirty, thirty, thirty); },
                          "set timeouts", true);
  // Takes the place of the fee binding that a step would pass. It sets the limit by hand, because
  // an estimate could find enough gas at once and leave nothing to retry.
  auto fixed = [](const rt::Context&, eth::TransactOpts& o) -> rt::Error {
    o.gasLimit = 200'000;
    return {};
  };
  auto r = c->Transact(ctx, deployer, fixed, false, send);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->first.gas, 400'000u);
  EXPECT_EQ(log.Count("Transaction reverted, no decoded reason and gas usage above threshold; retrying with increased gas"), 1u);
}

TEST_F(SendsOnAnvil, AClockAheadNudgesTheChainBeforeEachStep) {
  auto header = chain.zk->HeaderByNumber(ctx, std::nullopt);
  ASSERT_TRUE(header);
  // Eleven seconds ahead of the chain's latest block, and standing still.
  Make(std::make_shared<rt::FakeClock>(rt::WallTime(std::chrono::seconds(header->time)) + 11s));
  // Read just before the add, so the nudge should take this nonce and the step the next one.
  const uint64_t before = ChainNonce();
  auto added = Add(2);
  ASSERT_TRUE(added) << added.error().Message();
  // The nudge (setDummyCounter) took the nonce before the step's.
  EXPECT_EQ(added->first.nonce, before + 1);
  // The step goes out after the nudge is mined, so the nudge is looked for one block before the
  // step's.
  auto prior = chain.zk->BlockByNumber(ctx, ethrpc::BigInt(*Mined(added->first).tx.blockNumber - 1));
  ASSERT_TRUE(prior);
  bool nudged = false;
  for (const auto& t : prior->transactions) {
    if (t.to == standins.contracts.at("Idleness") && eth::HexEncode(t.input) == eth::HexEncode(Selector("setDummyCounter()"))) {
      // Contract and selector alone are not enough: the nonce must also be the one right before
      // the step's.
      nudged = t.nonce == before;
    }
  }
  EXPECT_TRUE(nudged);
  EXPECT_EQ(ChainNonce(), manager->ReservedNonce());
}


eth::Hash Keccak(const eth::Bytes& b) {
  // The hash function takes text, hence the cast. The length is passed along, so zero bytes in b
  // do no harm.
  const auto h = eth::Keccak256(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  eth::Hash out;
  std::copy(h.begin(), h.end(), out.bytes.begin());
  return out;
}
void Append(eth::Bytes& b, std::span<const uint8_t> part) { b.insert(b.end(), part.begin(), part.end()); }
// Builds one ABI word: 32 bytes, big-endian, zeros in front. Word(0x0102) ends in the bytes 01 and
// 02.
eth::Bytes Word(uint64_t v) {
  eth::Bytes w(32, 0);
  // Takes v from its lowest byte up and fills the word from index 31 down to 24.
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<uint8_t>(v >> (8 * i));
  return w;
}

// One validator (the round's leader) takes a transaction from its activation through every
// wallet step to finalization, with the hashes the contracts check computed here; the phase
// gates poll while the transaction moves.
TEST_F(SendsOnAnvil, EveryStepToFinalizationIsMinedAsPacked) {
  Make();
  auto added = Add(3);
  ASSERT_TRUE(added) << added.error().Message();
  const TxID id = CreatedId(added->second);
  const eth::Address wallet = standins.validators.at(0).wallet;
  auto data = c->GetData(ctx, id, {});
  ASSERT_TRUE(data) << data.error().Message();
  auto activationProof = signer->SignMessage(ctx, data->RandomSeed.bytes);
  ASSERT_TRUE(activationProof);
  // Each gate polls while the step it waits for is sent.
  auto activated = Gated([&](const rt::Context& x) { return c->WaitUntilCanPropose(x, *signer, id); },
                         [&] { return c->ActivateTransaction(ctx, *signer, id, *activationProof); });
  ASSERT_TRUE(activated) << activated.error().Message();
  // Fatal, because no later step can succeed from another phase.
  ASSERT_EQ(StatusOf(id), TxStatus::Proposing);

  // The leader's receipt: no messages, result 1.
  const uint8_t result = 1;
  // The salt is hashed into the receipt and shown in LeaderRevealVote; the nonce is hashed into
  // the vote and shown in RevealVote. Word(7) and Word(11) below repeat these values and have to
  // change with them.
  const eth::U256 salt(7), nonce(11);
  eth::Hash otherFields;
  otherFields.bytes[0] = 0x0f;
  // Three words: the offset of the array, the hash, and the array's length. The offset is the size
  // of the two words at the head, 2 * 32 = 64 = 0x40, and the length there is 0.
  eth::Bytes encoded = Word(0x40);  // abi.encode(messages = [], otherFields)
  Append(encoded, otherFields.bytes);
  Append(encoded, Word(0));
  const eth::Hash messagesAndOther = Keccak(encoded);
  // Packed without padding: 20 bytes of address, 1 of result, 32 of hash and 32 of salt, 85 in
  // all. Padding the address or the result to a full word would give another hash, and the
  // contract would refuse the reveal.
  eth::Bytes packed(wallet.bytes.begin(), wallet.bytes.end());
  packed.push_back(result);
  Append(packed, messagesAndOther.bytes);
  Append(packed, Word(7));
  const eth::Hash receiptHash = Keccak(packed);
  // Same layout as the receipt's, with the nonce where the salt was.
  eth::Bytes votePacked(wallet.bytes.begin(), wallet.bytes.end());
  votePacked.push_back(result);
  Append(votePacked, messagesAndOther.bytes);
  Append(votePacked, Word(11));
  const eth::Hash voteHash = Keccak(votePacked);

  // The proposal's proof is over the recipient's seed, which the activation replaced.
  data = c->GetData(ctx, id, {});
  ASSERT_TRUE(data) << data.error().Message();
  auto proposalProof = signer->SignMessage(ctx, data->RandomSeed.bytes);
  ASSERT_TRUE(proposalProof);
  // Read before the proposal is sent, so the block that the receipt names already exists.
  auto head = chain.zk->BlockNumber(ctx);
  ASSERT_TRUE(head);
  const eth::Bytes eqOutputs = {0xe0, 0x01};
  auto proposed = Gated([&](const rt::Context& x) { return c->WaitUntilCanCommit(x, *signer, id); }, [&] {
    return c->ProposeReceipt(ctx, *signer, id, receiptHash, eth::U256(*head), eqOutputs, *proposalProof);
  });
  ExpectWalletCall(proposed, "proposeReceipt",
                   {eth::abi::Value::Hash(ToHash(id)), eth::abi::Value::Hash(receiptHash), eth::abi::FromU256(*head),
                    eth::abi::Value(eqOutputs), eth::abi::Value(*proposalProof)});
  EXPECT_EQ(StatusOf(id), TxStatus::Committing);
  EXPECT_EQ(EventsOf(*proposed), std::vector<std::string>{"TransactionReceiptProposed"});

  auto committed = Gated([&](const rt::Context& x) { return c->WaitUntilCanRevealLeader(x, *signer, id); },
                         [&] { return c->CommitVote(ctx, *signer, id, voteHash, 0); });
  ExpectWalletCall(committed, "commitVote",
                   {eth::abi::Value::Hash(ToHash(id)), eth::abi::Value::Hash(voteHash), eth::abi::Value::Uint(0)});
  EXPECT_EQ(StatusOf(id), TxStatus::LeaderRevealing);
  // With a single validator the first commit is also the last, so one transaction emits both
  // events and the phase moves on at once.
  EXPECT_EQ(EventsOf(*committed), (std::vector<std::string>{"VoteCommitted", "AllVotesCommitted"}));

  auto leaderRevealed = Gated([&](const rt::Context& x) { return c->WaitUntilCanReveal(x, *signer, id); }, [&] {
    return c->LeaderRevealVote(ctx, *signer, id, salt, receiptHash, messagesAndOther, otherFields, result, {});
  });
  // Built from the test's own values and not taken from the client, so the comparison also covers
  // how LeaderRevealVote fills the struct.
  const LeaderRevealVoteParams params{.TxId = ToHash(id), .SaltAsAValidator = salt, .TxExecutionHash = receiptHash,
                                      .MessagesAndOtherFieldsHash = messagesAndOther, .OtherExecutionFieldsHash = otherFields,
                                      .ResultValue = result, .Messages = {}};
  ExpectWalletCall(leaderRevealed, "leaderRevealVote", {bindcommon::ToAbi(params)});
  EXPECT_EQ(StatusOf(id), TxStatus::Revealing);

  // The validator's result hash goes in the fourth place.
  auto revealed = c->RevealVote(ctx, *signer, id, voteHash, result, messagesAndOther, nonce, 0);
  ExpectWalletCall(revealed, "revealVote",
                   {eth::abi::Value::Hash(ToHash(id)), eth::abi::Value::Hash(voteHash), eth::abi::Value::Uint(result),
                    eth::abi::Value::Hash(messagesAndOther), eth::abi::FromU256(nonce), eth::abi::Value::Uint(0)});
  // One reveal completes the round, so the same transaction that reveals also accepts.
  EXPECT_EQ(StatusOf(id), TxStatus::Accepted);
  EXPECT_EQ(EventsOf(*revealed), (std::vector<std::string>{"VoteRevealed", "TransactionAccepted"}));

  // Within the appeal window the chain refuses the finalization; past it, it goes through,
  // to consensus main, from the operator.
  Chain("evm_increaseTime", "31");
  // The added seconds show in the next block's timestamp, so one is mined before the client makes
  // its estimate.
  Chain("evm_mine", "");
  auto finalized = c->FinalizeTransaction(ctx, *signer, id);
  ASSERT_TRUE(finalized) << finalized.error().Message();
  auto mined = Mined(*finalized);
  auto want = Contracts::MainABI()->Pack("finalizeTransaction", std::vector<eth::abi::Value>{eth::abi::Value::Hash(ToHash(id))});
  ASSERT_TRUE(want);
  EXPECT_EQ(eth::HexEncode(mined.tx.input), eth::HexEncode(*want));
  EXPECT_EQ(*mined.tx.to, standins.contracts.at("ConsensusMain"));
  EXPECT_EQ(*mined.tx.from, signer->Address());
  EXPECT_EQ(ChainNonce(), manager->ReservedNonce());
  EXPECT_EQ(StatusOf(id), TxStatus::Finalized);
  EXPECT_EQ(EventsOf(*finalized), std::vector<std::string>{"TransactionFinalized"});
}

// Reverts of every shape on a wallet step: the estimate's revert is no never-retried name, so
// the step is sent with the fallback gas, mined reverted and decoded from the replay, once.
TEST_F(SendsOnAnvil, StepRevertShapes) {
  Make();
  using M = tw::testing::FaultMode;
  // One way to revert and what the client should make of it. data is the input of the fault
  // switch, not the full revert data.
  struct Case {
    M mode;
    eth::Bytes data;
    std::string decoded;  // from the replay's revert data
    std::string data0x;   // the replay's data when nothing decodes
  };
  const std::string nope = "nope";
  // The unknown selector gets just the two bytes that follow it, so the data expected back is
  // deadbeef and then 0102. The empty revert has neither a decoded text nor data to look for,
  // which is why the data check below is conditional.
  const std::vector<Case> cases = {
      {M::kErrorString, eth::Bytes(nope.begin(), nope.end()), "Revert: nope", ""},
      {M::kPanic, Word(0x11), "Solidity Panic: Arithmetic overflow/underflow (code: 0x11)", ""},
      {M::kUnknownSelector, {0x01, 0x02}, "", "0xdeadbeef0102"},
      {M::kEmpty, {}, "", ""},
  };
  // The stand-in wallet scripts bring a transaction to its commit phase (before the manager
  // sends anything from the same operator account).
  auto driven = tw::testing::DriveTransaction(anvil->Url(), standins, {.status = "Committing"});
  ASSERT_TRUE(driven) << driven.error().Message();
  TxID id;
  id.bytes = driven->txId.bytes;
  eth::Hash vote;
  // Any hash will do, as the faulted commitVote reverts in every case.
  vote.bytes[0] = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.mode));
    // The fault sits in consensus main while the step is sent to the wallet, so the revert has to
    // come through the wallet to be decoded. Each case replaces the fault of the one before.
    SetFault("ConsensusMain", "commitVote", tc.mode, tc.data);
    const uint64_t before = ChainNonce();
    // Every attempt reverts, so the transaction stays in its commit phase and one drive serves all
    // the cases.
    auto r = c->CommitVote(ctx, *signer, id, vote, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(rt::Is(r.error(), ErrCommitVote)) << r.error().Message();
    EXPECT_TRUE(rt::Is(r.error(), transact::ErrTransactionReverted)) << r.error().Message();
    // None of these shapes is a named contract error, so the message must not claim one.
    EXPECT_EQ(r.error().Message().find("contract error:"), std::string::npos) << r.error().Message();
    const RPCError replay = DecodeSubmitError(r.error());
    EXPECT_EQ(replay.DecodedMessage, tc.decoded) << r.error().Message();
    EXPECT_EQ(replay.ErrorName, "");
    if (!tc.data0x.empty()) {
      EXPECT_NE(replay.Data.find(tc.data0x), std::string::npos) << replay.Data;
    }
    EXPECT_EQ(ChainNonce(), before + 1);  // one attempt
  }
}


// Both watches over the chain client's WebSocket log subscription, on transactions the stand-in
// wallet scripts move; then the acceptance search reaches back over 5,000 newer blocks.
TEST_F(SendsOnAnvil, WatchesOverWebSocketAndTheAcceptanceSearch) {
  Make();
  auto [wctx, cancel] = rt::WithCancel(ctx);
  // The handler may run on another thread than the test, so appeals is touched only while this is
  // held.
  std::mutex mu;
  std::condition_variable appealSeen;
  std::vector<eth::Hash> appeals;
  ASSERT_FALSE(c->WatchAppealStarted(
      wctx,
      [&](const rt::Context&, const consensusmain::ConsensusMainAppealStarted& e) {
        std::lock_guard lock(mu);
        appeals.push_back(e.TxId);
        appealSeen.notify_all();
      },
      signer->Address()));
  // This watch does not return until it has delivered an event, so it gets a task of its own.
  // WatchAppealStarted returns and calls its handler later.
  auto finalized = std::async(std::launch::async, [&, wctx = wctx] {
    eth::Hash got;
    rt::Error err = c->WatchTransactionFinalized(wctx, [&](const rt::Context&, const consensusmain::ConsensusMainTransactionFinalized& e) {
      got = e.TxId;
      return rt::Error{};
    });
    return std::make_pair(err, got);
  });
  // An event emitted before the subscription stands could be missed, so nothing is driven until
  // this line is there.
  ASSERT_TRUE(log.Await("Subscribed to TransactionFinalized events.", 10s));

  auto appealed = tw::testing::DriveTransaction(anvil->Url(), standins, {.status = "Accepted"});
  ASSERT_TRUE(appealed) << appealed.error().Message();
  const std::vector<eth::abi::Value> appealArgs = {eth::abi::Value::Hash(appealed->txId)};
  auto appeal = Contracts::MainABI()->Pack("submitAppeal", appealArgs);
  ASSERT_TRUE(appeal);
  // Sent from the deployer around the client, because the test is about seeing the event and not
  // about submitting an appeal.
  ASSERT_NO_FATAL_FAILURE(FromDeployer(standins.contracts.at("ConsensusMain"), *appeal));
  auto done = tw::testing::DriveTransaction(anvil->Url(), standins, {.status = "Finalized"});
  ASSERT_TRUE(done) << done.error().Message();

  auto [err, got] = finalized.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got, done->txId);
  {
    std::unique_lock lock(mu);
    // The predicate covers an event that arrived before the wait began, and spurious wake-ups.
    EXPECT_TRUE(appealSeen.wait_for(lock, 10s, [&] { return !appeals.empty(); }));
    EXPECT_EQ(appeals, std::vector<eth::Hash>{appealed->txId});
  }
  // Ends both watches before the 5,000 blocks are mined.
  cancel();

  auto acceptedAt = [](const tw::testing::DrivenTransaction& t) {
    uint64_t block = 0;
    for (const auto& s : t.steps) {
      if (s.step == "revealVote") block = s.block;  // the last reveal decides
    }
    return block;
  };
  ASSERT_FALSE(tw::testing::MineBlocks(anvil->Url(), 5000));
  // The appealed transaction is searched for too: the appeal that followed must not hide the block
  // where it was accepted.
  for (const auto* t : {&*appealed, &*done}) {
    TxID id;
    id.bytes = t->txId.bytes;
    auto block = c->FindAcceptanceBlock(ctx, id);
    ASSERT_TRUE(block) << block.error().Message();
    EXPECT_EQ(*block, acceptedAt(*t));
  }
  // An id that was never accepted has to give an error and not some block.
  TxID never;
  never.bytes[0] = 0xee;
  EXPECT_FALSE(c->FindAcceptanceBlock(ctx, never));
}


// The casts compare the inherited part with the base type's own operator; the fields that
// TransactionData adds follow one by one. A field added there has to be added here, or a
// difference in it goes unnoticed.
bool SameData(const TransactionData& a, const TransactionData& b) {
  return static_cast<const consensusdata::ITransactionsTransaction&>(a) ==
             static_cast<const consensusdata::ITransactionsTransaction&>(b) &&
         a.Timestamps == b.Timestamps && a.RoundData == b.RoundData && a.Messages == b.Messages &&
         a.BlockNumber == b.BlockNumber;
}

// The batch producer over 450 mined blocks holding two acceptances, a finalization and a
// successful appeal (the appeal round's last reveal disagrees: VoteRevealed and a new
// TransactionActivated in one block).
TEST_F(SendsOnAnvil, TheProducerOverMinedBlocks) {
  Make();
  const eth::Address mainAddress = standins.contracts.at("ConsensusMain");
  auto head = [&] {
    auto n = chain.zk->BlockNumber(ctx);
    EXPECT_TRUE(n);
    return n ? *n : 0;
  };
  // Every time-out an hour (the driver moves the clock past the window to finalize): the
  // chain's clock is the wall's, and the appeal must come within the acceptance's window and
  // the appeal's votes within its commit slot, however slowly the steps go.
  auto hour = control->Send(standins.contracts.at("Idleness"), "Idleness", "setTimeouts",
                            std::vector<eth::abi::Value>(6, eth::abi::FromU256(3600)));
  ASSERT_TRUE(hour) << hour.error().Message();
  // The first block after the set-up, so the range holds none of it. The block numbers expected
  // below are counted from here.
  const uint64_t start = head() + 1;

  auto appealed = tw::testing::DriveTransaction(anvil->Url(), standins, {.status = "Accepted"});
  ASSERT_TRUE(appealed) << appealed.error().Message();
  // The appeal, then its round (the one validator again) votes against the leader's result.
  const std::vector<eth::abi::Value> idArg = {eth::abi::Value::Hash(appealed->txId)};
  ASSERT_NO_FATAL_FAILURE(FromDeployer(mainAddress, *Contracts::MainABI()->Pack("submitAppeal", idArg)));
  // A call with one false argument: 4 bytes of selector and a zero word of 32, together 36. It has
  // to come before the votes, whose hash is made up and not computed from what the reveal shows.
  eth::Bytes noProofs = Selector("standinSetCheckProofs(bool)");
  noProofs.resize(noProofs.size() + 32, 0);
  ASSERT_NO_FATAL_FAILURE(FromDeployer(mainAddress, noProofs));
  const auto& v = standins.validators.at(0);
  eth::Hash vote;
  vote.bytes[0] = 0xa5;
  ASSERT_NO_FATAL_FAILURE(FromAccount(
      v.operatorAddress, v.wallet,
      *Contracts::ValidatorWalletABI()->Pack("commitVote", std::vector<eth::abi::Value>{eth::abi::Value::Hash(appealed->txId),
                                                                                         eth::abi::Value::Hash(vote),
                                                                                         eth::abi::Value::Uint(0)})));
  ASSERT_NO_FATAL_FAILURE(FromAccount(
      v.operatorAddress, v.wallet,
      *Contracts::ValidatorWalletABI()->Pack(
          "revealVote", std::vector<eth::abi::Value>{eth::abi::Value::Hash(appealed->txId), eth::abi::Value::Hash(vote),
                                                     eth::abi::Value::Uint(2), eth::abi::Value::Hash(eth::Hash{}),
                                                     eth::abi::Value::Uint(0), eth::abi::Value::Uint(0)})));
  // Read at once, because the next send through FromAccount or FromDeployer overwrites it. This
  // block holds the reveal that decides the appeal.
  const uint64_t appealBlock = lastSentBlock;
  TxID appealedId;
  appealedId.bytes = appealed->txId.bytes;
  ASSERT_EQ(StatusOf(appealedId), TxStatus::Proposing);  // activated again

  auto finalized = tw::testing::DriveTransaction(anvil->Url(), standins, {.status = "Finalized"});
  ASSERT_TRUE(finalized) << finalized.error().Message();
  uint64_t finalizedBlock = 0;
  for (const auto& step : finalized->steps) {
    if (step.step == "finalizeTransaction") finalizedBlock = step.block;
  }
  // Still zero if the driver reported no finalizeTransaction step.
  ASSERT_NE(finalizedBlock, 0u);
  ASSERT_GE(head(), finalizedBlock);
  // The driven blocks have to fit in the range. If the head were already past its end, the
  // unsigned subtraction below would wrap to a huge number of blocks.
  ASSERT_LT(head(), start + 449);
  ASSERT_FALSE(tw::testing::MineBlocks(anvil->Url(), start + 449 - head()));
  ASSERT_GE(head(), start + 449);

  auto acceptedAt = [](const tw::testing::DrivenTransaction& t) {
    uint64_t block = 0;
    for (const auto& step : t.steps) {
      // Later reveals overwrite earlier ones, so the block of the last reveal remains.
      if (step.step == "revealVote") block = step.block;
    }
    return block;
  };
  const std::map<uint64_t, eth::Hash> acceptances = {{acceptedAt(*appealed), appealed->txId},
                                                     {acceptedAt(*finalized), finalized->txId}};
  // The map is keyed by block, so two acceptances in one block would leave a single entry and
  // spoil the expectations below.
  ASSERT_EQ(acceptances.size(), 2u);

  heads->blockNumber.Set(start + 449);
  // The one target is queued and the channel closed before the producer starts, so it covers the
  // range and returns instead of waiting for another target.
  rt::Chan<SyncTarget> targets(1);
  targets.TrySend(SyncTarget{.BlockNumber = start + 449, .Header = std::nullopt});
  targets.Close();
  // Nothing reads until the producer has returned, so the channel must hold every batch. The range
  // has 450 blocks, and 1000 leaves room to spare.
  rt::Chan<SyncBatch> batches(1000);
  ASSERT_FALSE(c->FilterTransactionSync(ctx, start, targets, batches, nullptr));
  batches.Close();
  std::vector<uint64_t> blocks;
  std::map<uint64_t, SyncBatch> byBlock;
  for (auto b = batches.TryRecv(); b; b = batches.TryRecv()) {
    // The vector keeps the order of arrival and any repeated block, both of which the map would
    // hide.
    blocks.push_back(b->BlockNumber);
    byBlock[b->BlockNumber] = std::move(*b);
  }
  // In block order: each block with something to apply, and each chunk's last block.
  std::set<uint64_t> want = {start + 200, start + 401, start + 449, appealBlock, finalizedBlock};
  // The chunks are 201 blocks long: up to start + 200, then up to start + 401, then the last 48 up
  // to start + 449. The set sorts the blocks and merges an event that falls on the end of a chunk.
  for (const auto& [block, id] : acceptances) want.insert(block);
  EXPECT_EQ(blocks, std::vector<uint64_t>(want.begin(), want.end()));

  for (const auto& [block, id] : acceptances) {
    SCOPED_TRACE(block);
    const auto& batch = byBlock[block];
    ASSERT_EQ(batch.AcceptedTxDatas.size(), 1u);
    TxID txId;
    txId.bytes = id.bytes;
    // Read as of the acceptance's own block, because the appealed transaction has changed since
    // then.
    auto data = c->GetAllData(WithDataLoadOptions(ctx, {.SkipMessages = true}), txId, block, {});
    ASSERT_TRUE(data) << data.error().Message();
    EXPECT_TRUE(SameData(batch.AcceptedTxDatas[0], *data));
    EXPECT_EQ(batch.AcceptedTxDatas[0].Id, id);
  }
  TxID finalizedId;
  finalizedId.bytes = finalized->txId.bytes;
  EXPECT_EQ(byBlock[finalizedBlock].FinalizedTxIDs, std::vector<TxID>{finalizedId});
  EXPECT_EQ(byBlock[appealBlock].SuccessfulAppealsTxIDs, std::vector<TxID>{appealedId});
  // Goes over every batch, so that an appeal or a finalization reported a second time in another
  // block is caught as well.
  for (const auto& [block, batch] : byBlock) {
    EXPECT_EQ(batch.SuccessfulAppealsTxIDs.empty(), block != appealBlock) << block;
    EXPECT_EQ(batch.FinalizedTxIDs.empty(), block != finalizedBlock) << block;
  }
}

// The client's HTTP calls through a proxy to anvil that answers what anvil cannot: a revert at
// submission, a log index that lags behind the blocks. Subscriptions go to anvil's own port.
class SendsThroughProxy : public SendsOnAnvil {
 protected:
  // The base wires everything straight to anvil first, and Wire then moves the client to the
  // proxy. The fixture's helpers keep reading through chain, so they see the real state.
  void SetUp() override {
    SendsOnAnvil::SetUp();
    // A skip or a fatal assertion in the base leaves only that function, so it has to be tested
    // here before anvil is dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    fake = fakechain::FakeServer::Start();
    proxy = std::make_unique<fakechain::RpcProxy>(anvil->Url());
    fake->OnHttp([this](const std::string& body) { return proxy->Answer(body); });
    ASSERT_FALSE(proxied.Connect(fake->Port(), anvil->Port(), rt::Context::Background()));
    Wire(proxied.zk);
  }
  void TearDown() override {
    // Closes the client first; the connection it used follows, and then the server at its other
    // end.
    SendsOnAnvil::TearDown();
    if (proxied.zk) proxied.zk->Close();
    // The server's handler reaches into proxy through this, so the server is stopped before the
    // members are destroyed.
    if (fake) fake->Stop();
  }

  zksync::testing::ChainClient proxied;
  std::unique_ptr<fakechain::FakeServer> fake;
  std::unique_ptr<fakechain::RpcProxy> proxy;
};

TEST_F(SendsThroughProxy, ARevertAtSubmission) {
  // A transaction the scripted wallets accepted, past its appeal window: the estimate passes.
  auto driven = tw::testing::DriveTransaction(anvil->Url(), standins, {.status = "Accepted"});
  ASSERT_TRUE(driven) << driven.error().Message();
  Chain("evm_increaseTime", "31");
  Chain("evm_mine", "");
  TxID id;
  id.bytes = driven->txId.bytes;
  Make();
  // 64 hex digits make one ABI word. In the first case an address of 40 digits gets 24 zeros in
  // front, 24 + 40 = 64, once for each of its two arguments.
  const std::string word(64, '0');
  struct Case {
    std::string name;
    std::string args;  // hex words after the selector
    int attempts;
    std::string logLine;
  };
  // Both reverts come back the same way and differ in what the client does: the first name ends
  // the step after one submission, the second is submitted five times before the step gives up.
  const std::vector<Case> cases = {
      {"CallerNotLeader", word.substr(0, 24) + std::string(40, 'a') + word.substr(0, 24) + std::string(40, 'b'), 1,
       "Unrecoverable consensus revert, not retrying"},
      {"NotConsensus", "", 5, "Contract execution reverted at submission, retrying"},
  };
  const uint64_t nonce = ChainNonce();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string data = fakes::SelectorOf(tc.name) + tc.args;
    // Guards the test's input: with no selector found the data would be 0x and the arguments
    // alone, and the case would test something else.
    ASSERT_NE(data, "0x" + tc.args);
    // Answers submissions only. Returning nullopt passes every other call on to anvil, so the
    // estimate and the status reads are real ones.
    proxy->SetIntercept([&](const std::string& method, const std::string&) -> std::optional<std::string> {
      if (method != "eth_sendRawTransaction") return std::nullopt;
      return R"("error":{"code":3,"message":"execution reverted","data":")" + data + R"("})";
    });
    // The proxy's count runs on from case to case, so the difference is what belongs to this one.
    const int before = proxy->Intercepted("eth_sendRawTransaction");
    log.Clear();
    auto r = c->FinalizeTransaction(ctx, *signer, id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(rt::Is(r.error(), ErrFinalizeTx)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("contract error: " + tc.name), std::string::npos) << r.error().Message();
    EXPECT_EQ(proxy->Intercepted("eth_sendRawTransaction") - before, tc.attempts);
    // Either line is logged once per attempt, so its count equals the number of submissions.
    EXPECT_EQ(log.Count(tc.logLine), static_cast<size_t>(tc.attempts));
  }
  EXPECT_EQ(ChainNonce(), nonce);  // nothing reached the chain
}

TEST_F(SendsThroughProxy, LogsWithheldByALaggingIndexAreFetchedAgain) {
  Make();
  const eth::Address main = standins.contracts.at("ConsensusMain");
  const eth::Hash accepted = Contracts::MainABI()->FindEvent("TransactionAccepted")->id;
  eth::Hash txId;
  txId.bytes[31] = 0x42;
  // The log really is on the chain, with the event's id and the made-up transaction id as its
  // topics. Only the answers to eth_getLogs hide it.
  auto emitted = tw::testing::EmitLogs(anvil->Url(), standins.deployer, main, {{{accepted, txId}, {}}});
  ASSERT_TRUE(emitted) << emitted.error().Message();
  const uint64_t block = emitted->blockNumber;
  heads->blockNumber.Set(block);

  // Every query that covers the block comes back empty four times: the range, the whole
  // block, and two fast re-checks.
  std::atomic<int> withheld{0};
  proxy->SetIntercept([&](const std::string& method, const std::string& params) -> std::optional<std::string> {
    if (method != "eth_getLogs" || withheld >= 4) return std::nullopt;
    const auto q = boost::json::parse(params).as_array().at(0).as_object();
    // The bounds come as hex strings with a 0x prefix, which stoull accepts in base 16.
    const auto from = std::stoull(std::string(q.at("fromBlock").as_string()), nullptr, 16);
    const auto to = std::stoull(std::string(q.at("toBlock").as_string()), nullptr, 16);
    // A query that does not reach the block passes through uncounted, so withheld grows only with
    // those that should have found the log.
    if (from > block || to < block) return std::nullopt;
    ++withheld;
    return R"("result":[])";
  });
  const auto clock = rt::RealClockPtr();
  const RangeFilter filter = NewFilterLogsFn({main}, {{accepted}}, proxied.zk, clock);
  // Asks without any address or topic. Logs of other contracts alone would mean that the bloom
  // misled; an empty answer for a block whose bloom is set points to an index that lags.
  const RangeFilter blockWide = NewFilterLogsFn({}, {}, proxied.zk, clock);
  auto logs = c->FilterLogsWithBloomCheck(ctx, block - 2, block, {main}, {accepted}, filter, nullptr, blockWide,
                                          ChainHeaderLookup(proxied.zk));
  ASSERT_TRUE(logs) << logs.error().Message();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ(logs->at(0).blockNumber, block);
  EXPECT_EQ(logs->at(0).topics.at(1), txId);
  EXPECT_EQ(withheld, 4);
  EXPECT_EQ(log.Count("Bloom indicates events should exist but FilterLogs returned empty, retrying"), 1u);
  // Two re-checks are withheld and log this line; the third reaches anvil and finds the log.
  EXPECT_EQ(log.Count("Bloom retry: block still empty, retrying"), 2u);
  EXPECT_EQ(log.Count("Bloom false positive: block has logs of other contracts only"), 0u);
}

}  // namespace
}  // namespace tw::contracts
