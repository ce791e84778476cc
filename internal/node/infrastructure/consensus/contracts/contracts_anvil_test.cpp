// The contract client against the stand-in consensus contracts on a real chain (anvil),
// through the node's chain client: construction and discovery, the genesis search, reads
// failing in each of the stand-ins' fault modes, and the staking, queue and tribunal reads.

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/consensus/contracts/fakes_test.hpp"
#include "internal/node/infrastructure/transact/manager.hpp"
#include "internal/node/infrastructure/zksync/adapters/transact_client.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/platform/eth/transaction.hpp"
#include "internal/platform/eth/keccak.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/standins/contracts/control.hpp"
#include "test/standins/contracts/deployment.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;

using fakes::Selector;

// Fixture that gives each test its own anvil process and its own set of deployed contracts. Tests
// can therefore zero an address, mine thousands of blocks or switch on a fault without affecting
// one another.
class ContractsOnAnvil : public ::testing::Test {
 protected:
  // The skip and every failed ASSERT here return early, and gtest then leaves out the test body
  // but still runs TearDown. The order matters: deployment needs the node's URL, and the control
  // and the config need the deployed addresses.
  void SetUp() override {
    if (!tw::testing::Anvil::Available() || !tw::testing::StandinsAvailable()) GTEST_SKIP() << "test peers are not installed";
    auto started = tw::testing::Anvil::Start();
    ASSERT_TRUE(started) << started.error().Message();
    anvil = std::move(*started);
    // Two validators are the minimum for these tests: the wallet mismatch and the two-address
    // error each need a second operator, and the active set is expected to have size 2.
    auto deployed = tw::testing::DeployStandins(anvil->Url(), {.validators = 2, .ghosts = 0});
    ASSERT_TRUE(deployed) << deployed.error().Message();
    standins = std::move(*deployed);
    control = std::make_unique<tw::testing::StandinControl>(anvil->Url(), standins);
    // Connect returns an error value, so false means success.
    ASSERT_FALSE(chain.Connect(anvil->Port(), rt::Context::Background()));
    // The address manager is the only contract address the config is given. The client looks up
    // the others through it by name.
    cfg.AddressManager = standins.addressManager.Hex();
  }
  // chain.zk is still null when SetUp was skipped or failed before connecting, hence the check.
  void TearDown() override {
    if (chain.zk) chain.zk->Close();
  }

  // Builds a client from cfg as it stands at the time of the call, so a test can change
  // cfg.AddressManager and call this again. With the default zero addresses the client has no
  // validator wallet.
  rt::Result<std::shared_ptr<Contracts>> New(eth::Address wallet = {}, eth::Address op = {}) {
    return NewContracts(ctx, log.CtxLogger(), chain.zk, cfg, wallet, op, nullptr, nullptr,
                        ContractsSettings{.factory = nullptr, .clock = nullptr, .heads = heads, .transactPath = nullptr});
  }

  // Declared first so that it is destroyed last: the control, the chain client and the transact
  // client below go away while the node object still exists.
  std::unique_ptr<tw::testing::Anvil> anvil;
  tw::testing::StandinDeployment standins;
  std::unique_ptr<tw::testing::StandinControl> control;  // the deployer's sends and fault switches
  zksync::testing::ChainClient chain;
  testsupport::CaptureLogger log;
  std::shared_ptr<Heads> heads = std::make_shared<Heads>();
  config::ConsensusConfig cfg;
  // Declared after chain, so it is released before the chain client it was built on.
  std::unique_ptr<zksync::TransactClient> transactClient;
  rt::Context ctx = rt::Context::Background();
};

TEST_F(ContractsOnAnvil, BuildsInFullAndValidatorMode) {
  auto full = New();
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ((*full)->GetMainAddress(), standins.contracts.at("ConsensusMain"));
  EXPECT_EQ((*full)->GetStakingAddress(), standins.contracts.at("ITarnwellStaking"));
  EXPECT_EQ((*full)->GetIdlenessAddress(), standins.contracts.at("Idleness"));
  EXPECT_EQ((*full)->GetQueuesAddress(), standins.contracts.at("Queues"));
  EXPECT_FALSE((*full)->HasValidatorWallet());

  // Wallet and operator come from the same entry, so the operator registered on chain matches the
  // one passed in and construction succeeds.
  const auto& v = standins.validators.at(0);
  auto validator = New(v.wallet, v.operatorAddress);
  ASSERT_TRUE(validator) << validator.error().Message();
  EXPECT_TRUE((*validator)->HasValidatorWallet());
  auto op = (*validator)->GetOperatorAddress(ctx, v.wallet);
  ASSERT_TRUE(op);
  EXPECT_EQ(*op, v.operatorAddress);

  // The first validator's wallet with the second one's operator. The error names the on-chain
  // operator first and the configured one second.
  const auto& other = standins.validators.at(1);
  auto wrong = New(v.wallet, other.operatorAddress);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "initialize validator wallet: operator wallet address mismatch, please check your config: " +
                v.operatorAddress.Hex() + " != " + other.operatorAddress.Hex());
}

TEST_F(ContractsOnAnvil, DiscoveryFailures) {
  // A zeroed key stops construction there.
  ASSERT_TRUE(control->Send(standins.addressManager, "AddressManager", "setAddress",
                            {eth::abi::Value(std::string("Idleness")), eth::abi::Value(eth::Address{})}));
  auto zeroed = New();
  ASSERT_FALSE(zeroed);
  EXPECT_EQ(zeroed.error().Message(), "initialize consensus contracts: Idleness address not set in AddressManager");

  // No code at the address manager: one call, no retry.
  cfg.AddressManager = "0x00000000000000000000000000000000000000ee";
  // The Idleness key zeroed above plays no part here, because the new address has no code and the
  // ConsensusMain lookup fails first.
  auto none = New();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "initialize consensus contracts: resolve ConsensusMain address from AddressManager: no contract code at given address");
}

TEST_F(ContractsOnAnvil, GenesisIsTheFirstConsensusMainLog) {
  // Deployment has already used some blocks, so the number still to mine is worked out from the
  // current head. With a head of 40, for example, 1,959 more blocks are mined.
  auto head = chain.zk->BlockNumber(ctx);
  ASSERT_TRUE(head);
  // Mine up to block 1,999 so that the emitted log lands in block 2,000.
  if (*head < 1999) {
    ASSERT_FALSE(tw::testing::MineBlocks(anvil->Url(), 1999 - *head));
  }
  ASSERT_EQ(*chain.zk->BlockNumber(ctx), 1999u);
  // The client is built only after this log exists. The expected 2000 also relies on ConsensusMain
  // having logged nothing in earlier blocks.
  ASSERT_TRUE(control->Emit(standins.contracts.at("ConsensusMain"), {}, eth::Bytes{1}));
  auto c = New();
  ASSERT_TRUE(c) << c.error().Message();
  auto g = (*c)->Genesis(ctx);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(*g, 2000);
}

TEST_F(ContractsOnAnvil, FaultModesDecodeIntoNamedErrors) {
  auto made = New();
  ASSERT_TRUE(made) << made.error().Message();
  auto c = *made;
  TxID id;
  id.bytes[31] = 7;
  // Two attempts allow exactly one retry, so a single retry message in the log separates a retried
  // error from one that ends at once. The 1 ms delays keep the table quick.
  const auto twoAttempts = retry::WithRetryOptions(ctx, {retry::Attempts(2), retry::Delay(1ms), retry::MaxDelay(1ms)});
  const std::string dataFn = "getTransactionData";
  const std::string statusFn = "getTransactionStatus";
  // Encodes a number as a 32-byte big-endian ABI word. For 300 (0x012c), byte 31 becomes 0x2c,
  // byte 30 becomes 0x01 and the rest stay zero.
  auto word = [](uint64_t v) {
    eth::Bytes w(32, 0);
    for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<uint8_t>(v >> (8 * i));
    return w;
  };
  // Builds revert data the way Solidity encodes a custom error: the selector of the signature,
  // then the encoded arguments.
  auto errorData = [&](std::string_view sig, const eth::Bytes& args) {
    eth::Bytes d = Selector(sig);
    d.insert(d.end(), args.begin(), args.end());
    return d;
  };
  const eth::Address a = standins.validators.at(0).operatorAddress, b = standins.validators.at(1).operatorAddress;
  // ABI encoding pads each 20-byte address on the left with 12 zero bytes, so the two arguments
  // take 64 bytes: a is the expected leader, b the actual one.
  eth::Bytes leaderArgs(12, 0);
  leaderArgs.insert(leaderArgs.end(), a.bytes.begin(), a.bytes.end());
  leaderArgs.insert(leaderArgs.end(), 12, 0);
  leaderArgs.insert(leaderArgs.end(), b.bytes.begin(), b.bytes.end());
  using M = tw::testing::FaultMode;
  // One fault and its expected outcome. The text leaves out the "caller error" line that the loop
  // puts in front of every row.
  struct Case {
    std::string name;
    std::string function;
    M mode;
    eth::Bytes data;
    int attempts;  // 1: not retried, 2: retried
    std::string text;
  };
  // In the data rows the "tx data" line appears only when the error is not retried, while both
  // status rows carry "tx status". The args map is printed in key order, so actual precedes
  // expected there. In the last row the call itself succeeds, but 300 does not fit a uint8, so
  // decoding fails and no JSON-RPC code appears.
  const std::vector<Case> cases = {
      {"custom error with arguments", dataFn, M::kRaw, errorData("CallerNotLeader(address,address)", leaderArgs), 2,
       "get transaction data: json-rpc error code 3: Error: CallerNotLeader(expected=" + a.Hex() + ", actual=" + b.Hex() +
           ") (args: map[actual:" + b.Hex() + " expected:" + a.Hex() + "])"},
      {"selection failed", dataFn, M::kRaw, errorData("ValidatorSelectionFailed()", {}), 1,
       "tx data\nget transaction data: json-rpc error code 3: Error: ValidatorSelectionFailed"},
      {"revert reason", statusFn, M::kErrorString, eth::Bytes{'n', 'o', 'p', 'e'}, 2,
       "tx status\nget transaction status: json-rpc error code 3: Revert: nope"},
      {"panic", dataFn, M::kPanic, word(0x11), 1,
       "tx data\nget transaction data: json-rpc error code 3: Solidity Panic: Arithmetic overflow/underflow (code: 0x11)"},
      {"unknown selector", dataFn, M::kUnknownSelector, eth::Bytes{0xaa}, 2,
       "get transaction data: json-rpc error code 3, data \"0xdeadbeefaa\""},
      {"out of gas", dataFn, M::kBurnGas, errorData("OutOfGas()", {}), 2,
       "get transaction data: json-rpc error code 3: Error: OutOfGas"},
      {"empty revert", dataFn, M::kEmpty, {}, 2, "get transaction data: json-rpc error code 3"},
      {"malformed status", statusFn, M::kReturn, word(300), 1, "tx status\nabi: improperly encoded uint8 value"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(control->SetFault(standins.contracts.at("ConsensusData"), k.function, k.mode, k.data));
    // The logger keeps its messages across rows, so retries are counted as a difference from this
    // value.
    const size_t before = log.Count("caller failed, retrying");
    rt::Error err;
    if (k.function == dataFn) {
      err = c->GetData(twoAttempts, id, {}).error();
    } else {
      err = c->GetTransactionStatusWithTimestamp(twoAttempts, id, 1).error();
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(rt::Is(err, ErrCaller));
    EXPECT_EQ(log.Count("caller failed, retrying") - before, static_cast<size_t>(k.attempts - 1));
    // For an empty revert only the start of the message is checked, leaving whatever follows the
    // error code open.
    if (k.mode == M::kEmpty) {
      EXPECT_TRUE(err.Message().starts_with("caller error\n" + k.text)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "caller error\n" + k.text);
    }
    // This condition picks out the ValidatorSelectionFailed row, as the other kRaw row is retried.
    // A new kRaw row with one attempt would be held to this check too.
    if (k.mode == M::kRaw && k.attempts == 1) {
      EXPECT_TRUE(rt::Is(err, ErrValidatorSelectionFailed));
    }
    if (k.mode == M::kPanic) {
      EXPECT_TRUE(rt::Is(err, ErrSolidityPanic));
    }
    // Faults are set per function, and several rows share one, so each row clears its own before
    // the next begins.
    ASSERT_FALSE(control->ClearFault(standins.contracts.at("ConsensusData"), k.function));
  }
}

// Runs the reads against a fresh deployment with no transactions submitted, which is why the
// queue, tribunal and unfinished-transaction results are all negative or empty. The epoch read
// first is passed to the later per-epoch calls.
TEST_F(ContractsOnAnvil, StakingQueueAndTribunalReads) {
  auto made = New();
  ASSERT_TRUE(made) << made.error().Message();
  auto c = *made;
  auto epoch = c->GetCurrentEpoch(ctx);
  ASSERT_TRUE(epoch) << epoch.error().Message();
  auto active = c->GetActiveValidators(ctx);
  ASSERT_TRUE(active) << active.error().Message();
  EXPECT_EQ(active->size(), 2u);
  auto duration = c->GetEpochDuration(ctx);
  ASSERT_TRUE(duration) << duration.error().Message();
  EXPECT_EQ(*duration, 3600s);
  auto timeouts = c->GetIdleness(ctx);
  ASSERT_TRUE(timeouts) << timeouts.error().Message();
  EXPECT_EQ(timeouts->Accept, 30);
  TxID id;
  id.bytes[0] = 1;
  auto atHead = c->IsAtPendingQueueHead(ctx, standins.deployer, id);
  ASSERT_TRUE(atHead) << atHead.error().Message();
  EXPECT_FALSE(*atHead);
  auto tribunals = c->GetHasPendingTribunals(ctx, *epoch);
  ASSERT_TRUE(tribunals) << tribunals.error().Message();
  EXPECT_FALSE(*tribunals);
  auto unfinished = c->GetUnfinishedTransactions(ctx, *epoch);
  ASSERT_TRUE(unfinished) << unfinished.error().Message();
  EXPECT_TRUE(unfinished->empty());
  auto ban = c->GetBanDetails(ctx, active->front());
  ASSERT_TRUE(ban) << ban.error().Message();
  EXPECT_FALSE(ban->IsBanned);
}


// Checks that GetDataWithWorkaround sends a transaction before reading when the client's clock is
// well ahead of the chain, and sends none when they agree. The evidence is the dummyCounter value
// on the Idleness contract.
TEST_F(ContractsOnAnvil, ReadsNudgeALaggingChainFirst) {
  transactClient = std::make_unique<zksync::TransactClient>(chain.zk);
  auto manager = transact::NewManager(*transactClient, log.CtxLogger(), fakes::DeployerSigner().Address());
  // 31337 is anvil's default chain ID; a transaction signed for another ID would be rejected by
  // the node.
  manager->WithChainID(31337);
  // Reads the counter with a raw call, bypassing the client under test. Only the last byte of the
  // word is used, which is enough for the small counts here. A lambda that returns a value cannot
  // use ASSERT, so a bad reply records a failure and yields 0.
  auto dummyCounter = [&]() -> uint64_t {
    ethrpc::CallMsg msg;
    msg.to = standins.contracts.at("Idleness");
    msg.data = Selector("dummyCounter()");
    auto out = chain.zk->CallContract(ctx, msg, std::nullopt);
    EXPECT_TRUE(out && out->size() == 32);
    return out && out->size() == 32 ? (*out)[31] : 0;
  };
  TxID id;
  id.bytes[31] = 9;
  fakes::DeployerSigner signer;
  struct Case {
    std::string name;
    std::chrono::seconds ahead;
    uint64_t nudges;
  };
  for (const auto& k : std::vector<Case>{{"in step", 0s, 0}, {"11 s ahead", 11s, 1}}) {
    SCOPED_TRACE(k.name);
    const uint64_t before = dummyCounter();
    // The client's clock runs ahead of the chain's by `ahead` (plus the latest block's own age).
    auto header = chain.zk->HeaderByNumber(ctx, std::nullopt);
    ASSERT_TRUE(header);
    // The fake clock is set from the latest block's time, read afresh for each row, so the gap is
    // exactly `ahead` however long the test has been running. A block at time 1,000 with 11 s
    // ahead gives a clock at 1,011.
    auto clock = std::make_shared<rt::FakeClock>(rt::WallTime(std::chrono::seconds(header->time)) + k.ahead);
    // A separate Heads per row keeps the second client from starting with anything the first one
    // stored.
    auto heads2 = std::make_shared<Heads>();
    auto c = NewContracts(ctx, log.CtxLogger(), chain.zk, cfg, {}, {}, nullptr, NewTransactManager(manager),
                          ContractsSettings{.factory = nullptr, .clock = clock, .heads = heads2, .transactPath = nullptr});
    ASSERT_TRUE(c) << c.error().Message();
    auto r = (*c)->GetDataWithWorkaround(ctx, signer, id, {});
    ASSERT_TRUE(r) << r.error().Message();
    // The counter is read straight after the call returns, so the nudge has to be mined by then to
    // be counted.
    EXPECT_EQ(dummyCounter() - before, k.nudges);
  }
}

}  // namespace
}  // namespace tw::contracts
