// The call lookup on a scripted chain: attempts and pauses, skipped hashes, the per-step
// checks of the sender and the counting of events across fresh subscribers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/node/infrastructure/consensus/bindings/validatorwallet/validatorwallet.hpp"
#include "internal/node/infrastructure/consensus/contracts/subscriptions_fakes_test.hpp"
#include "internal/node/infrastructure/consensus/contracts/waiters.hpp"
#include "test/support/support.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;
using testing::FakeLogChain;
using testing::MainAt;

// Answers eth_getTransactionByHash from a script per hash (then the last answer again) and
// receipts from a table.
class ScriptedCalls final : public CallLookupClient {
 public:
  // Keyed by the parameter exactly as sent, quotes included; Param builds such keys.
  std::map<std::string, std::deque<rt::Result<std::string>>> txs;
  std::map<eth::Hash, ethrpc::Receipt> receipts;
  std::vector<std::string> asked;

  rt::Result<std::string> CallContext(const rt::Context&, std::string_view method,
                                      const std::vector<std::string>& params) override {
    std::lock_guard lock(mu_);
    asked.push_back(std::string(method) + " " + params.at(0));
    // operator[] creates an empty queue for an unknown hash, so an unscripted transaction is
    // answered with "null", meaning not visible yet.
    auto& q = txs[params.at(0)];
    if (q.empty()) return std::string("null");
    auto r = q.front();
    // The last answer stays in the queue, so a script with one error keeps failing through all
    // attempts.
    if (q.size() > 1) q.pop_front();
    return r;
  }
  rt::Result<ethrpc::Receipt> TransactionReceipt(const rt::Context&, const eth::Hash& hash) override {
    std::lock_guard lock(mu_);
    auto it = receipts.find(hash);
    if (it == receipts.end()) return rt::New("not found");
    return it->second;
  }

 private:
  std::mutex mu_;
};

// The hash in the body is a fixed run of ones, whatever was asked for. That works because the
// lookup goes on with the requested hash and takes only input and sender from the body.
std::string TxJSON(const eth::Address& from, const eth::Bytes& input) {
  return fmt::format(R"({{"hash":"0x{}","nonce":"0x1","gas":"0x5208","value":"0x0","input":"{}","from":"{}"}})",
                     std::string(64, '1'), eth::HexEncode0x(input), from.Hex());
}

// Repeats one byte 20 times, so Addr(5) and Addr(6) are distinct and neither is the zero address,
// which would switch off the sender check.
eth::Address Addr(uint8_t n) { return eth::Address::FromBytes(std::vector<uint8_t>(20, n)); }

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = consensusmain::NewConsensusMainFilterer(MainAt(), chain);
    ASSERT_TRUE(f.has_value());
    EventSources s;
    s.logger = log.CtxLogger();
    s.client = chain;
    s.mainAddress = MainAt();
    s.consensusMainFilterer = std::make_shared<const consensusmain::ConsensusMainFilterer>(std::move(*f));
    // The pauses are short so that watches finish quickly, and the keep-alive period of an hour is
    // longer than a test should run.
    s.settings = SubscriberSettings{.keepAlivePeriod = 1h, .resubscribePause = 1ms, .windowPause = 1ms};
    s.lookupClient = calls;
    s.mainAbi = *consensusmain::ConsensusMainMetaData.GetAbi();
    s.walletAbi = *validatorwallet::ValidatorWalletMetaData.GetAbi();
    // Records the pauses instead of sitting through them, so a hash that is never found does not
    // cost its 8 seconds.
    s.clock = clock;
    family.SetEventSources(s);
    const auto* m = (*validatorwallet::ValidatorWalletMetaData.GetAbi())->FindMethod("commitVote");
    ASSERT_NE(m, nullptr);
    commit = std::make_unique<MethodSelector>(*m);
  }
  eth::Hash HashN(uint8_t n) { return testing::TxHashOf(n); }
  std::string Param(const eth::Hash& h) { return "\"" + h.Hex() + "\""; }
  // The selector followed by zeros, 36 bytes by default. The arguments can be blank because the
  // lookup compares only the selector.
  eth::Bytes Input(const MethodSelector& m, size_t extra = 32) {
    eth::Bytes b(m.Bytes().begin(), m.Bytes().end());
    b.resize(4 + extra, 0);
    return b;
  }
  // Status 1 stands for success and 0 for a revert. A second call for the same hash replaces the
  // first receipt.
  void Receipt(const eth::Hash& h, uint64_t status, uint64_t block = 7) {
    ethrpc::Receipt r;
    r.status = status;
    r.blockNumber = block;
    r.txHash = h;
    calls->receipts[h] = r;
  }

  // Shared with the event sources, so tests can add logs and answers after SetUp. Members are
  // destroyed in reverse order, so family goes before the logger it writes to.
  std::shared_ptr<FakeLogChain> chain = std::make_shared<FakeLogChain>();
  std::shared_ptr<ScriptedCalls> calls = std::make_shared<ScriptedCalls>();
  std::shared_ptr<testsupport::JumpClock> clock = std::make_shared<testsupport::JumpClock>();
  testsupport::CaptureLogger log;
  EventFamily family;
  std::unique_ptr<MethodSelector> commit;
};

// No hashes is a success with an empty map, and not even one request is made.
TEST_F(LookupTest, EmptyListAsksNothing) {
  auto r = family.LookupForCalls(rt::Context::Background(), {}, *commit);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(calls->asked.empty());
}

TEST_F(LookupTest, TransactionVisibleAtTheThirdAttempt) {
  auto h = HashN(1);
  // Two null answers and then the transaction, so attempt three succeeds.
  calls->txs[Param(h)] = {std::string("null"), std::string("null"), TxJSON(Addr(5), Input(*commit))};
  Receipt(h, 1);
  auto r = family.LookupForCalls(rt::Context::Background(), {h}, *commit);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(Addr(5)).size(), 1u);
  EXPECT_EQ(log.Count("Transaction not available yet, retrying"), 2u);
  // One pause after each of the two misses and none after the hit. The list also pins the length
  // of the pause.
  EXPECT_EQ(clock->Waits(), (std::vector<rt::Duration>{2s, 2s}));
  EXPECT_EQ(log.Count("Collected receipts for contract method calls"), 1u);
}

// Each row makes its only hash drop out for a different reason. The returned error is the same for
// all of them, so the log message is what tells the reasons apart.
TEST_F(LookupTest, SkippedHashes) {
  struct Row {
    std::string name;
    std::function<void(const eth::Hash&)> script;
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"never visible", [&](const eth::Hash&) {}, "Transaction not found after retries"},
      {"always failing",
       [&](const eth::Hash& h) { calls->txs[Param(h)] = {rt::Result<std::string>(rt::New("upstream down"))}; },
       "Failed to get transaction after retries"},
      {"another method's selector",
       [&](const eth::Hash& h) {
         // Five bytes pass the length check, so it is the comparison of the selector that rejects
         // this input.
         calls->txs[Param(h)] = {TxJSON(Addr(5), eth::Bytes{0xde, 0xad, 0xbe, 0xef, 0})};
       },
       "Transaction does not match method selector"},
      {"empty input", [&](const eth::Hash& h) { calls->txs[Param(h)] = {TxJSON(Addr(5), {})}; },
       "Transaction does not match method selector"},
      {"reverted",
       [&](const eth::Hash& h) {
         // The transaction itself matches, so the lookup gets as far as the receipt, whose status
         // 0 then rules it out.
         calls->txs[Param(h)] = {TxJSON(Addr(5), Input(*commit))};
         Receipt(h, 0);
       },
       "Transaction failed"},
      {"no receipt", [&](const eth::Hash& h) { calls->txs[Param(h)] = {TxJSON(Addr(5), Input(*commit))}; },
       "Failed to get transaction receipt"},
  };
  // Every row gets a fresh hash, from 10 up to 15, so answers and receipts of earlier rows cannot
  // affect it.
  uint8_t n = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, the count of 1 below could include messages from earlier rows.
    log.Clear();
    auto h = HashN(n++);
    row.script(h);
    auto r = family.LookupForCalls(rt::Context::Background(), {h}, *commit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), fmt::format("no valid {} method calls found in provided transactions", commit->String()));
    EXPECT_EQ(log.Count(row.logged), 1u);
  }
}

// The scripted client ignores the context and answers null, so the cancellation first shows at the
// pause after attempt one. It comes back as the error, not as a skipped hash.
TEST_F(LookupTest, ContextEndingDuringAPauseDropsEverything) {
  auto h = HashN(1);
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  cancel();
  auto r = family.LookupForCalls(ctx, {h}, *commit);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().find("context canceled") != std::string::npos);
}

// The per-step checks, on events of the chain in memory.
TEST_F(LookupTest, ActivationChecksItsSender) {
  const auto* m = (*validatorwallet::ValidatorWalletMetaData.GetAbi())->FindMethod("activateTransaction");
  ASSERT_NE(m, nullptr);
  MethodSelector activate(*m);
  TxID tx;
  tx.bytes.fill(7);
  eth::Hash txh;
  // The event carries the transaction ID as its first indexed topic, so both must have the same
  // bytes for the watch to find it.
  txh.bytes = tx.bytes;
  // Block 6 lies between the start block 1 used below and the head at 10, so the event is already
  // there when the watch begins.
  auto logged = chain->Add(6, MainAt(), {testing::EventID("TransactionActivated"), txh, eth::Hash{}});
  chain->SetHead(10);
  calls->txs[Param(logged.txHash)] = {TxJSON(Addr(5), Input(activate))};
  Receipt(logged.txHash, 1);

  auto ok = family.LookupForCallsActivateTransaction(rt::Context::Background(), tx, Addr(5), 1, std::nullopt);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->txHash, logged.txHash);
  // The zero address means any sender, so the same call from Addr(5) is accepted.
  auto any = family.LookupForCallsActivateTransaction(rt::Context::Background(), tx, eth::Address{}, 1, std::nullopt);
  EXPECT_TRUE(any.has_value());
  // The event and the call are found as before; only the comparison with the expected sender
  // fails.
  auto wrong = family.LookupForCallsActivateTransaction(rt::Context::Background(), tx, Addr(6), 1, std::nullopt);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), fmt::format("expected activateTransaction call from address {}, but found call from {}",
                                              Addr(6).Hex(), Addr(5).Hex()));
  // One for each of the three look-ups. Each run keeps its own set of counted events, so the same
  // log counts again in the next.
  EXPECT_EQ(log.Count("Found TransactionActivated event"), 3u);
  // The subscriptions behind the look-ups end without an error of their own.
  EXPECT_EQ(testing::ErrorMessages(log), std::vector<std::string>{});
}

}  // namespace
}  // namespace tw::contracts
