#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"

#include <deque>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/contracts/fakes_test.hpp"
#include "test/support/support.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;
using fakes::KeyAddress;

// Puts the number in the last byte and leaves the others as `TxID` builds them. The finalization
// fixture reads `bytes[31]` back to tell transactions apart, so this layout must stay in step with
// it.
TxID Id(uint8_t b) {
  TxID id;
  id.bytes[31] = b;
  return id;
}
// Uses the same byte as `Id`, so a queue head of `HashOfId(1)` stands for the transaction `Id(1)`
// and `HashOfId(2)` for a different one.
eth::Hash HashOfId(uint8_t b) {
  eth::Hash h;
  h.bytes[31] = b;
  return h;
}

// A signer with no key: it returns options that carry just the caller's context. Setting `fail`
// turns `Authorization` into an error, which lets a test see whether a code path asked for
// authorization at all and what it did first.
class NullSigner final : public types::Signer {
 public:
  eth::Address Address() const override { return {}; }
  rt::Result<eth::TransactOpts> Authorization(const rt::Context& ctx) const override {
    if (fail) return rt::New("no key");
    eth::TransactOpts o;
    o.context = ctx;
    return o;
  }
  bool fail = false;
};

// A transaction path that answers from a script, in order, and counts its calls.
class ScriptedPath final : public TransactPath {
 public:
  std::vector<rt::Error> answers;  // empty error: success
  std::atomic<int> calls{0};
  rt::Result<std::pair<eth::Transaction, transact::Receipt>> Transact(const rt::Context&, const types::Signer&,
                                                                     const TransactOptsUpdater&, bool,
                                                                     const TransactionFunc&) override {
    // The old counter value is the index into the script, so the first call reads `answers[0]`. An
    // empty entry, or a call past the end of the script, succeeds with a default transaction and
    // receipt.
    const int n = calls++;
    if (n < static_cast<int>(answers.size()) && answers[n]) return answers[n];
    return std::pair{eth::Transaction{}, transact::Receipt{}};
  }
};

// Counts submissions and status refreshes. A submission succeeds at once; the confirmation either
// comes at once or not at all, as `confirmedAtOnce` says, which separates a wait that is satisfied
// from one that has to be cancelled.
class FakeTransactManager final : public TransactManager {
 public:
  std::atomic<int> submitted{0}, refreshed{0};
  std::atomic<bool> confirmedAtOnce{false};
  rt::Result<eth::Transaction> Submit(const rt::Context&, eth::TransactOpts&, const transact::SubmitMethod&) override {
    ++submitted;
    return eth::Transaction{};
  }
  std::pair<std::optional<transact::Receipt>, rt::Error> WaitConfirmation(const rt::Context& ctx,
                                                                           const eth::Transaction&) override {
    if (confirmedAtOnce) {
      transact::Receipt r;
      r.status = 1;
      return {r, {}};
    }
    // Blocks until the caller's context ends and then reports that context's error. A caller that
    // does not cancel this wait hangs here, so a test that gets past it shows that the
    // cancellation happened.
    ctx.WaitDone();
    return {std::nullopt, ctx.Err()};
  }
  void RefreshStatus(const rt::Context&) override { ++refreshed; }
};

class ContractsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Key number i, counted from 0, maps to `KeyAddress(i + 1)`: the first key gives address 1 and
    // the eighth gives 8. The address checks in the tests rely on this numbering.
    for (int i = 0; i < 8; ++i) factory->manager->book[fakes::kKeys[i]] = KeyAddress(i + 1);
  }

  // Reads `chain`, `cfg`, `heads` and `path` at the moment of the call, so a test that swaps the
  // chain or changes the config must do so before calling this. The wallet and operator default to
  // zero addresses, which means no validator wallet.
  std::shared_ptr<Contracts> Make(std::shared_ptr<const rt::Clock> clock, eth::Address wallet = {},
                                  eth::Address op = {}) {
    auto c = NewContracts(rt::Context::Background(), log.CtxLogger(), chain, cfg, wallet, op, nullptr, manager,
                          ContractsSettings{.factory = factory, .clock = std::move(clock), .heads = heads, .transactPath = path});
    // `EXPECT_TRUE` and not `ASSERT_TRUE`, because a gtest assertion that returns early needs a
    // void function. After a failure the caller gets a null pointer.
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  std::shared_ptr<Contracts> Make() { return Make(jump); }

  std::shared_ptr<fakes::FakeChain> chain = std::make_shared<fakes::FakeChain>();
  std::shared_ptr<fakes::FakeFactory> factory = std::make_shared<fakes::FakeFactory>();
  // The default clock of `Make`. It records the pauses asked of it, and tests sum the recorded
  // waits to check the retry timing.
  std::shared_ptr<testsupport::JumpClock> jump = std::make_shared<testsupport::JumpClock>();
  // The latest known head, shared with the `Contracts` object. Setting a block number or timestamp
  // here changes what its next reads see without building it again.
  std::shared_ptr<Heads> heads = std::make_shared<Heads>();
  std::shared_ptr<ScriptedPath> path = std::make_shared<ScriptedPath>();
  std::shared_ptr<FakeTransactManager> manager = std::make_shared<FakeTransactManager>();
  testsupport::CaptureLogger log;
  config::ConsensusConfig cfg{.AddressManager = "0x00000000000000000000000000000000000000aa", .Genesis = {}, .ChainSubmitBuffer = {}};
  NullSigner signer;
};

using fakes::WaitFor;

rt::Duration Total(const std::vector<rt::Duration>& waits) {
  rt::Duration t{};
  for (auto w : waits) t += w;
  return t;
}

// ---- construction ----------------------------------------------------------------------

TEST_F(ContractsTest, ResolvesTheKeysInOrderAndStopsAtAZeroKey) {
  auto c = Make();
  ASSERT_TRUE(c);
  // The lookup order is part of the check, not just the set of keys. Addresses 1, 4, 5 and 8 below
  // are the first, fourth, fifth and eighth keys of the book filled in `SetUp`.
  EXPECT_EQ(factory->manager->asked, fakes::kKeys);
  EXPECT_EQ(c->GetMainAddress(), KeyAddress(1));
  EXPECT_EQ(c->GetStakingAddress(), KeyAddress(4));
  EXPECT_EQ(c->GetIdlenessAddress(), KeyAddress(5));
  EXPECT_EQ(c->GetQueuesAddress(), KeyAddress(8));
  EXPECT_FALSE(c->HasValidatorWallet());

  // Forgets the eight lookups of the successful construction, so that the list afterwards holds
  // just those of the failing one.
  factory->manager->asked.clear();
  factory->manager->book.erase("Idleness");
  auto failed = NewContracts(rt::Context::Background(), log.CtxLogger(), chain, cfg, {}, {}, nullptr, manager,
                             ContractsSettings{.factory = factory, .clock = jump, .heads = heads, .transactPath = nullptr});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "initialize consensus contracts: Idleness address not set in AddressManager");
  EXPECT_EQ(factory->manager->asked.back(), "Idleness");
  // Idleness is the fifth key, so five lookups mean that construction stopped there and did not
  // ask for the remaining three.
  EXPECT_EQ(factory->manager->asked.size(), 5u);
}

TEST_F(ContractsTest, ValidatorWalletNeedsItsOperator) {
  const auto walletAddr = KeyAddress(0x20), operatorAddr = KeyAddress(0x21), other = KeyAddress(0x22);
  // The wallet contract reports an operator other than the configured one. Construction must fail,
  // and the message puts the reported address first and the configured one second.
  factory->wallet->op = other;
  auto failed = NewContracts(rt::Context::Background(), log.CtxLogger(), chain, cfg, walletAddr, operatorAddr, nullptr,
                             manager, ContractsSettings{.factory = factory, .clock = jump, .heads = heads, .transactPath = nullptr});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "initialize validator wallet: operator wallet address mismatch, please check your config: " + other.Hex() +
                " != " + operatorAddr.Hex());
  // With the reported operator equal to the configured one, the same wallet address is accepted.
  factory->wallet->op = operatorAddr;
  auto c = Make(jump, walletAddr, operatorAddr);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->HasValidatorWallet());
  EXPECT_EQ(c->GetValidatorWalletAddress(), walletAddr);
}

// ---- genesis ---------------------------------------------------------------------------

TEST_F(ContractsTest, GenesisSearchWindows) {
  // One search: the latest block, the block of the earliest log if there is one, the block ranges
  // expected to be queried in order, and the resulting genesis.
  struct Case {
    uint64_t latest;
    std::optional<uint64_t> firstLog;
    std::vector<std::pair<uint64_t, uint64_t>> windows;
    uint64_t genesis;
  };
  // Ranges are inclusive, 1000 blocks long and cut at the latest block. With latest 2000 the
  // search asks for 0-999, 1000-1999 and 2000-2000. It stops at the first range with a log, so a
  // log at 999 needs one query and a log at 1000 needs two. Without a log the genesis is 0, and at
  // latest block 0 no query is made.
  const std::vector<Case> cases = {
      {0, std::nullopt, {}, 0},
      {1500, 999, {{0, 999}}, 999},
      {1500, 1000, {{0, 999}, {1000, 1500}}, 1000},
      {1500, std::nullopt, {{0, 999}, {1000, 1500}}, 0},
      {2000, 2000, {{0, 999}, {1000, 1999}, {2000, 2000}}, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest);
    // A fresh chain for each case, set before `Make` runs, since the object takes the chain when
    // it is built.
    chain = std::make_shared<fakes::FakeChain>();
    std::vector<std::pair<uint64_t, uint64_t>> windows;
    chain->blockNumber.fn = [&] { return rt::Result<uint64_t>(c.latest); };
    chain->filterLogs.fn = [&](const ethrpc::FilterQuery& q) -> rt::Result<std::vector<ethrpc::Log>> {
      const auto from = static_cast<uint64_t>(*q.fromBlock), to = static_cast<uint64_t>(*q.toBlock);
      windows.emplace_back(from, to);
      // The search must filter on the main contract's address alone; logs of other contracts must
      // not decide the genesis.
      EXPECT_EQ(q.addresses, std::vector<eth::Address>{KeyAddress(1)});
      std::vector<ethrpc::Log> logs;
      // Both ends count, as in the query itself: a log at 999 belongs to the range 0-999 and not
      // to 1000-1999.
      if (c.firstLog && *c.firstLog >= from && *c.firstLog <= to) logs.push_back(fakes::LogAt(*c.firstLog));
      return logs;
    };
    auto contracts = Make();
    auto g = contracts->Genesis(rt::Context::Background());
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, eth::U256(c.genesis));
    EXPECT_EQ(windows, c.windows);
  }
}

TEST_F(ContractsTest, GenesisFailsOnceThenIsZeroAndRunsOnceForConcurrentCallers) {
  chain->blockNumber.fn = [] { return rt::Result<uint64_t>(rt::New("down")); };
  auto c = Make();
  auto first = c->Genesis(rt::Context::Background());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "genesis: get latest block number: down");
  // The failed search is not repeated. The first caller gets the error, while a later call
  // succeeds with 0 and makes no further chain call, so the error is seen once.
  auto second = c->Genesis(rt::Context::Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(chain->blockNumber.calls, 1);

  chain = std::make_shared<fakes::FakeChain>();
  std::latch entered(1);
  chain->blockNumber.fn = [&] {
    entered.count_down();
    std::this_thread::sleep_for(20ms);  // the others arrive while the search runs
    return rt::Result<uint64_t>(500);
  };
  // With latest block 500 the search has a single range, so one log query answers all eight
  // callers.
  chain->filterLogs.fn = [](const ethrpc::FilterQuery&) {
    return rt::Result<std::vector<ethrpc::Log>>(std::vector<ethrpc::Log>{fakes::LogAt(42)});
  };
  auto shared = Make();
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto g = shared->Genesis(rt::Context::Background());
      // Counted in an atomic because eight threads report here. Each must get 42, including those
      // that arrived while another thread's search was running.
      if (g && *g == 42) ++right;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(right, 8);
  EXPECT_EQ(chain->blockNumber.calls, 1);
  EXPECT_EQ(chain->filterLogs.calls, 1);
}

TEST_F(ContractsTest, ConfiguredGenesisIsUsedAndZeroMeansSearch) {
  cfg.Genesis = 77;
  EXPECT_EQ(*Make()->Genesis(rt::Context::Background()), 77);
  // A nonzero configured genesis is returned without touching the chain.
  EXPECT_EQ(chain->blockNumber.calls, 0);
  cfg.Genesis = 0;
  chain->blockNumber.fn = [] { return rt::Result<uint64_t>(0); };
  EXPECT_EQ(*Make()->Genesis(rt::Context::Background()), 0);
  EXPECT_EQ(chain->blockNumber.calls, 1);
  // Zero counts as not configured, so the search starts and reads the block number. That is 0 as
  // well, which ends the search before any log query.
  EXPECT_EQ(chain->filterLogs.calls, 0);
}

// ---- retrying reads ----------------------------------------------------------------------

TEST_F(ContractsTest, CallerRetriesLogsAndGivesUp) {
  auto c = Make();
  int n = 0;
  factory->data->lastRound.fn = [&](CallOpts, eth::Hash) -> rt::Result<std::vector<eth::Address>> {
    // The first two calls fail and the third succeeds, which must leave exactly two retry lines,
    // with attempts numbered from 0.
    if (n++ < 2) return rt::New("flaky");
    return std::vector<eth::Address>{KeyAddress(9)};
  };
  auto ok = c->GetValidatorsForLastRound(rt::Context::Background(), Id(1));
  ASSERT_TRUE(ok);
  auto lines = log.Find("caller failed, retrying");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Get("attempt"), "0");
  EXPECT_EQ(lines[1].Get("attempt"), "1");
  EXPECT_EQ(lines[0].Get("error"), "get validators for last round: flaky");

  // One error object kept outside the lambda, so that `rt::Is` can later find this very error
  // inside the one that is returned.
  const rt::Error flaky = rt::New("always");
  factory->data->lastRound.fn = [&](CallOpts, eth::Hash) -> rt::Result<std::vector<eth::Address>> { return flaky; };
  // The clock and the call counter already hold the earlier retries. Both are noted here so that
  // the checks below cover the second run alone.
  const size_t before = jump->Waits().size();
  const int callsBefore = factory->data->lastRound.calls;
  auto failed = c->GetValidatorsForLastRound(rt::Context::Background(), Id(1));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(rt::Is(failed.error(), ErrCaller));
  EXPECT_TRUE(rt::Is(failed.error(), flaky));
  EXPECT_EQ(factory->data->lastRound.calls - callsBefore, 30);
  auto waits = jump->Waits();
  // 30 attempts have 29 gaps between them, and the gaps add up to 29 s: one second per gap on
  // average and no pause after the last attempt.
  EXPECT_EQ(Total({waits.begin() + before, waits.end()}), 29s);

  // No code at the address: tried once. An unrecoverable mark below the top: "nothing to do".
  int tries = 0;
  EXPECT_FALSE(Caller<int>(
      rt::Context::Background(),
      [&](const rt::Context&) -> rt::Result<int> {
        ++tries;
        return rt::Error(ErrNoContractAtGivenAddress);
      },
      log.CtxLogger(), jump));
  EXPECT_EQ(tries, 1);

  auto r = Caller<int>(
      rt::Context::Background(),
      [](const rt::Context&) -> rt::Result<int> { return rt::Wrap("deep", retry::Unrecoverable(rt::New("fatal"))); },
      log.CtxLogger(), jump);
  ASSERT_FALSE(r);
  // The two parts of the joined error stand on separate lines: the general caller error, then the
  // cause. The unrecoverable mark sits under a `Wrap`, so it must be looked for in the whole chain
  // and not just at the top.
  EXPECT_EQ(r.error().Message(), "caller error\nnothing to do: deep: fatal");
}

TEST_F(ContractsTest, AnOuterAttemptLimitWins) {
  auto c = Make();
  factory->data->lastRound.fn = [&](CallOpts, eth::Hash) -> rt::Result<std::vector<eth::Address>> { return rt::New("x"); };
  auto ctx = retry::WithRetryOptions(rt::Context::Background(), {retry::Attempts(3)});
  EXPECT_FALSE(c->GetValidatorsForLastRound(ctx, Id(1)));
  // The limit of 3 set in the context replaces the 30 attempts that the read makes by default.
  EXPECT_EQ(factory->data->lastRound.calls, 3);
}

TEST_F(ContractsTest, DataReadClassification) {
  auto c = Make();
  // Builds the node's answer to a reverted call. The revert data is a JSON string, so the hex text
  // is put in quotes.
  auto reply = [](const std::string& hex) { return ethrpc::NewJsonRpcError(3, "execution reverted", "\"" + hex + "\""); };
  std::string vsfSelector;
  // Looks the selector up by error name in the table the code itself uses, so the test holds no
  // copy of the value. The table's keys have no `0x` prefix, so it is added here.
  for (const auto& [sel, info] : KnownConsensusContractErrors()) {
    if (info.Name == "ValidatorSelectionFailed") vsfSelector = "0x" + sel;
  }
  // `attempts` is 1 for an error that ends the read at once and 30 for one that is retried to the
  // end. `is` lists the sentinels that must be found in the returned error.
  struct Case {
    std::string name;
    rt::Error callErr;
    int attempts;
    std::vector<const rt::Sentinel*> is;
  };
  // A call that fails for a reason a retry cannot change ends after one attempt and carries
  // `ErrTxData`; a transport error or an unknown revert is retried. The panic data is a 4-byte
  // selector followed by one 32-byte word: 62 zero digits and `11` make the 64 hex digits of that
  // word.
  const std::vector<Case> cases = {
      {"improperly encoded", rt::New(std::string(ErrImproperlyEncodedMsg)), 1, {&ErrCaller, &ErrTxData}},
      {"panic", reply("0x4e487b71" + std::string(62, '0') + "11"), 1, {&ErrCaller, &ErrTxData, &ErrSolidityPanic}},
      {"selection failed", reply(vsfSelector), 1, {&ErrCaller, &ErrTxData, &ErrValidatorSelectionFailed}},
      {"transport", rt::New("connection reset"), 30, {&ErrCaller}},
      {"other revert", reply("0xdeadbeef"), 30, {&ErrCaller}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int before = factory->data->data.calls;
    // Replaced for each case, while the counter runs on. That is why the attempts are checked as a
    // difference from `before`.
    factory->data->data.fn = [&](CallOpts, eth::Hash) -> rt::Result<fakes::Data> { return k.callErr; };
    auto r = c->GetData(rt::Context::Background(), Id(1), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(factory->data->data.calls - before, k.attempts);
    for (const auto* s : k.is) EXPECT_TRUE(rt::Is(r.error(), *s)) << s->Message();
  }
}

TEST_F(ContractsTest, StatusReads) {
  auto c = Make();
  factory->data->status.fn = [](CallOpts, eth::Hash, eth::U256) { return rt::Result<uint8_t>(200); };
  // The raw status 200 has no matching `TxStatus`, so the read gives `Uninitialized` and no error.
  EXPECT_EQ(*c->GetTransactionStatusWithTimestamp(rt::Context::Background(), Id(1), 5), TxStatus::Uninitialized);

  // A status the transaction never reaches: 30 reads, 29 s, the mismatch inside.
  factory->data->data.fn = [](CallOpts, eth::Hash) {
    fakes::Data d;
    d.Status = 5;
    return rt::Result<fakes::Data>(d);
  };
  const size_t before = jump->Waits().size();
  auto r = c->GetData(rt::Context::Background(), Id(1), {TxStatus::Committing, TxStatus::Revealing});
  ASSERT_FALSE(r);
  EXPECT_TRUE(rt::Is(r.error(), ErrCaller));
  EXPECT_TRUE(rt::Is(r.error(), ErrTxData));
  // The message lists the statuses that were waited for and the one found, here raw status 5,
  // which prints as Accepted.
  EXPECT_NE(r.error().Message().find("status is not yet: [Committing Revealing] but is Accepted"), std::string::npos);
  auto waits = jump->Waits();
  EXPECT_EQ(Total({waits.begin() + before, waits.end()}), 29s);
}

TEST_F(ContractsTest, HeadBlockPinsReads) {
  auto c = Make();
  // Holds the block number of each read. An empty entry means the call named no block.
  std::vector<std::optional<uint64_t>> blocks;
  factory->data->lastRound.fn = [&](CallOpts o, eth::Hash) {
    blocks.push_back(o.blockNumber);
    return rt::Result<std::vector<eth::Address>>(std::vector<eth::Address>{});
  };
  (void)c->GetValidatorsForLastRound(rt::Context::Background(), Id(1));
  // Before this no head is known and the read names no block. From here on reads are pinned to
  // block 321, without building the object again.
  heads->blockNumber.Set(321);
  (void)c->GetValidatorsForLastRound(rt::Context::Background(), Id(1));
  EXPECT_EQ(blocks, (std::vector<std::optional<uint64_t>>{std::nullopt, 321}));
}

// ---- GetAllData ----------------------------------------------------------------------------

TEST_F(ContractsTest, GetAllDataReadsEveryPartAtOneBlock) {
  auto c = Make();
  chain->blockNumber.fn = [] { return rt::Result<uint64_t>(77); };
  std::vector<std::optional<uint64_t>> blocks;
  // The parts of `GetAllData` may be loaded on different threads, so the shared list of block
  // numbers needs a lock.
  std::mutex mu;
  auto note = [&](const CallOpts& o) {
    std::lock_guard lock(mu);
    blocks.push_back(o.blockNumber);
  };
  factory->data->allData.fn = [&](CallOpts o, eth::Hash) {
    note(o);
    consensusdata::GetTransactionAllDataOutput out;
    out.Transaction.Status = 2;
    // One round here, nine in `Created` and two messages below give each source its own mark in
    // the combined result.
    out.RoundsData.resize(1);
    return rt::Result<consensusdata::GetTransactionAllDataOutput>(out);
  };
  factory->idle->timestamps.fn = [&](CallOpts o) {
    note(o);
    IIdlenessTimestamps t;
    t.Created = 9;
    return rt::Result<IIdlenessTimestamps>(t);
  };
  factory->data->data.fn = [&](CallOpts o, eth::Hash) {
    note(o);
    fakes::Data d;
    d.Messages.resize(2);
    return rt::Result<fakes::Data>(d);
  };
  auto r = c->GetAllData(rt::Context::Background(), Id(1), std::nullopt, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->BlockNumber, 77u);
  EXPECT_EQ(r->Status, 2);
  EXPECT_EQ(r->Timestamps.Created, 9);
  EXPECT_EQ(r->Messages.size(), 2u);
  EXPECT_EQ(r->RoundData.size(), 1u);
  // Three reads, one per source, all at block 77, which was read once up front. The entries are
  // equal, so the order in which the loads finish does not matter.
  EXPECT_EQ(blocks, (std::vector<std::optional<uint64_t>>(3, 77)));

  // Messages skipped: two calls, no messages.
  blocks.clear();
  // The option travels in the context. With an explicit block 5 the two remaining reads use that
  // block, and the separate read that brings the messages is not made.
  auto skipped = c->GetAllData(WithDataLoadOptions(rt::Context::Background(), {.SkipMessages = true}), Id(1), 5, {});
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->Messages.empty());
  EXPECT_EQ(blocks, (std::vector<std::optional<uint64_t>>(2, 5)));
  // A context without the option gives the default: messages are loaded.
  EXPECT_EQ(GetDataLoadOptions(rt::Context::Background()).SkipMessages, false);

  // An unreadable block number: read at the latest block, none recorded.
  chain->blockNumber.fn = [] { return rt::Result<uint64_t>(rt::New("down")); };
  // Losing the block number is not fatal. The load goes on, but `BlockNumber` stays empty and a
  // warning says that the parts may not belong to the same block.
  auto latest = c->GetAllData(rt::Context::Background(), Id(1), std::nullopt, {});
  ASSERT_TRUE(latest);
  EXPECT_FALSE(latest->BlockNumber);
  EXPECT_EQ(log.Count("Failed to get current block number, transaction all data might be inconsistent"), 1u);

  // A status outside the set at a given block: one attempt, the block named.
  const int before = factory->data->allData.calls;
  auto wrong = c->GetAllData(rt::Context::Background(), Id(1), 12, {TxStatus::Accepted});
  ASSERT_FALSE(wrong);
  // The fake still reports status 2, which is not Accepted. A second read of a fixed block would
  // find the same status, so the mismatch is not retried, unlike in `GetData` above.
  EXPECT_EQ(factory->data->allData.calls - before, 1);
  EXPECT_NE(wrong.error().Message().find("block number: 12"), std::string::npos);
}

TEST_F(ContractsTest, AFailedSubLoadCancelsTheOther) {
  struct Case {
    std::string name;
    bool timestampsFail;  // else the messages load fails
    std::string error;    // the first failure, the one returned
    bool wrapped;         // joined with ErrTxData
  };
  const std::vector<Case> cases{
      {"the timestamps load fails", true, "get timestamps: gone", true},
      {"the messages load fails", false, "get transaction data: gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The real clock, because the deadline in `awaitEnd` has to pass by itself if the cancellation
    // does not come.
    auto contracts = Make(rt::RealClockPtr());
    factory->data->allData.fn = [](CallOpts, eth::Hash) {
      return rt::Result<consensusdata::GetTransactionAllDataOutput>(consensusdata::GetTransactionAllDataOutput{});
    };
    // Orders the two loads: the failing one waits here until the other is running, so the failure
    // must end a load in progress and not one that has not begun.
    std::latch started(1);
    std::atomic<bool> cancelled{false};
    // The failing load fails once the other is under way; that one must then end at once. It
    // gives up by itself after a deadline, so a load that is not ended fails the case, not the run.
    const auto failOnce = [&](const rt::Context&) -> rt::Error {
      started.wait();
      return rt::New("gone");
    };
    const auto awaitEnd = [&](const rt::Context& ctx) -> rt::Error {
      // Brings the latch from 1 to 0. A latch must not be counted below zero, so this may run once
      // per case; the limit of one attempt per read keeps it so.
      started.count_down();
      auto [bounded, cancel] = rt::WithTimeout(ctx, 10s);
      bounded.WaitDone();
      // Asks the original context and not `bounded`. `bounded` ends in both cases, but `ctx` is
      // done only if it was cancelled from outside, which is what the test is after.
      cancelled = ctx.Done();
      return ctx.Done() ? ctx.Err() : rt::New("late failure");
    };
    factory->idle->timestamps.fn = [&](CallOpts o) {
      // `o.context` is the context the load was given. The cancellation of the sibling load has to
      // reach the fake through it.
      return rt::Result<IIdlenessTimestamps>(c.timestampsFail ? failOnce(o.context) : awaitEnd(o.context));
    };
    factory->data->data.fn = [&](CallOpts o, eth::Hash) {
      return rt::Result<fakes::Data>(c.timestampsFail ? awaitEnd(o.context) : failOnce(o.context));
    };
    // One attempt per read, so the failing load fails at once.
    auto ctx = retry::WithRetryOptions(rt::Context::Background(), {retry::Attempts(1)});
    auto r = contracts->GetAllData(ctx, Id(1), 3, {});
    ASSERT_FALSE(r);
    // The two loads report differently: a timestamps failure is joined with `ErrTxData`, a
    // messages failure is returned without it.
    EXPECT_EQ(rt::Is(r.error(), ErrTxData), c.wrapped) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    // Finding this text would mean that the second load ran into its own 10 s deadline and its
    // error was reported instead of the first.
    EXPECT_EQ(r.error().Message().find("late failure"), std::string::npos) << r.error().Message();
    EXPECT_TRUE(cancelled) << "the other load goes on after the first failure";
  }
}

// ---- gas and fees ------------------------------------------------------------------------

TEST_F(ContractsTest, EstimatesAndTheFallbackRecord) {
  auto c = Make();
  uint64_t limit = 150'000;
  // Empty means that the node cannot estimate. The step loop sets this and `limit`, and the fakes
  // read both by reference.
  std::optional<uint64_t> estimate;
  chain->header.fn = [&](rt::Context) { return rt::Result<ethrpc::Header>(fakes::Hdr(limit, 25)); };
  // A node that gives no tip is not an error: the tip is taken as 0.
  chain->tip.fn = [] { return rt::Result<zksync::BigInt>(rt::New("no tips")); };
  chain->estimate.fn = [&](ethrpc::CallMsg msg) -> rt::Result<uint64_t> {
    EXPECT_EQ(msg.gasTipCap, eth::U256(0));
    // The fee cap is twice the base fee plus the tip: 2 * 25 + 0 = 50.
    EXPECT_EQ(msg.gasFeeCap, eth::U256(50));
    EXPECT_EQ(msg.to, KeyAddress(5));
    if (!estimate) return rt::New("cannot estimate");
    return *estimate;
  };
  const Method shortCall{.name = "setStrikesMax", .address = KeyAddress(5), .abi = Contracts::IdlenessABI(), .critical = false};
  const Method longCall{.name = "setTimeouts", .address = KeyAddress(5), .abi = Contracts::IdlenessABI(), .critical = false};
  const std::vector<eth::abi::Value> one = {bind::ToAbi(eth::U256(3))};
  // One argument makes 4 + 32 = 36 bytes of call data and six make 4 + 6 * 32 = 196. These are the
  // lengths that appear in the expected records.
  const std::vector<eth::abi::Value> six(6, bind::ToAbi(eth::U256(3)));
  // One estimate: the method, the node's answer, the block's gas limit, the gas expected from the
  // call and the record expected after it.
  struct Step {
    std::string name;
    const Method* method;
    std::optional<uint64_t> estimate;
    uint64_t blockGasLimit;
    uint64_t gas;
    GreatestGas after;
  };
  // The steps share one object and must run in this order, as each starts from the record left
  // before it. A good estimate is doubled and capped at the block limit, where 0 means no cap:
  // 100'000 becomes 200'000, capped to 150'000. A longer call replaces the record. A failed
  // estimate takes the record, doubled if the call is longer: 150'000 becomes 300'000. Doubling
  // 2^63 does not fit 64 bits, so it stops at the maximum.
  const std::vector<Step> steps = {
      {"no record, failed: the block limit", &shortCall, std::nullopt, 8'000'000, 8'000'000, {0, 0}},
      {"no record, failed, no limit: 0", &shortCall, std::nullopt, 0, 0, {0, 0}},
      {"capped at the block", &shortCall, 100'000, 150'000, 150'000, {36, 150'000}},
      {"same length keeps the record", &shortCall, 1'000, 0, 2'000, {36, 150'000}},
      {"failed, same length: the record", &shortCall, std::nullopt, 10'000'000, 150'000, {36, 150'000}},
      {"failed, longer: doubled", &longCall, std::nullopt, 10'000'000, 300'000, {36, 150'000}},
      {"failed, longer: doubled and capped", &longCall, std::nullopt, 200'000, 200'000, {36, 150'000}},
      {"longer succeeds: no limit", &longCall, 100'000, 0, 200'000, {196, 200'000}},
      {"failed, shorter: the record", &shortCall, std::nullopt, 10'000'000, 200'000, {196, 200'000}},
      {"2^63 saturates", &shortCall, uint64_t{1} << 63, 0, UINT64_MAX, {196, 200'000}},
      {"2^63 capped", &shortCall, uint64_t{1} << 63, 30'000'000, 30'000'000, {196, 200'000}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    estimate = st.estimate;
    limit = st.blockGasLimit;
    auto fee = c->EstimateGasFee(rt::Context::Background(), {}, *st.method, st.method == &shortCall ? one : six);
    ASSERT_TRUE(fee) << fee.error().Message();
    EXPECT_EQ(fee->gasTipCap, 0);
    EXPECT_EQ(fee->gasFeeCap, 50);
    EXPECT_EQ(fee->gas, st.gas);
    // The record is checked after the failed steps too: a fallback value must not enter it.
    EXPECT_EQ(c->GetGreatestGas().len, st.after.len);
    EXPECT_EQ(c->GetGreatestGas().gas, st.after.gas);
  }
  // Packing and the header are the only errors.
  EXPECT_FALSE(c->EstimateGasFee(rt::Context::Background(), {}, shortCall, {}));
  chain->header.fn = [](rt::Context) { return rt::Result<ethrpc::Header>(rt::New("down")); };
  // Even though a record exists by now, there is no fallback for a missing header. The error names
  // the method being estimated.
  auto noHeader = c->EstimateGasFee(rt::Context::Background(), {}, shortCall, one);
  ASSERT_FALSE(noHeader);
  EXPECT_EQ(noHeader.error().Message(), "get latest block header for setStrikesMax: down");
}

TEST_F(ContractsTest, AnEstimateRevertNeverRetriedIsReturned) {
  auto c = Make();
  chain->header.fn = [](rt::Context) { return rt::Result<ethrpc::Header>(fakes::Hdr(1'000'000, 1)); };
  chain->tip.fn = [] { return rt::Result<zksync::BigInt>(zksync::BigInt(2)); };
  std::string selector;
  for (const auto& [sel, info] : KnownConsensusContractErrors()) {
    if (info.Name == "FinalizationNotAllowed") selector = "0x" + sel;
  }
  // The node answers with a revert that the contract error table knows. Such an estimate must not
  // be replaced by the fallback gas.
  chain->estimate.fn = [&](ethrpc::CallMsg) -> rt::Result<uint64_t> {
    return ethrpc::NewJsonRpcError(3, "execution reverted", "\"" + selector + "\"");
  };
  Method m{.name = "setStrikesMax", .address = KeyAddress(5), .abi = Contracts::IdlenessABI(), .critical = false};
  eth::TransactOpts opts;
  // `BindMethodOptsFee` returns a function that fills in the options later; the second pair of
  // parentheses runs it on `opts`.
  rt::Error err = c->BindMethodOptsFee(m, {bind::ToAbi(eth::U256(3))})(rt::Context::Background(), opts);
  ASSERT_TRUE(err);
  const auto* decoded = rt::As<RPCError>(err);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->Phrase, "bind opts fee");
  EXPECT_EQ(decoded->ErrorName, "FinalizationNotAllowed");
  // On error the options stay as they were, so the same object can be used again below.
  EXPECT_FALSE(opts.gasFeeCap);

  // Another failure keeps the fallback; a fallback of 0 leaves the limit to the sender.
  chain->header.fn = [](rt::Context) { return rt::Result<ethrpc::Header>(fakes::Hdr(0, 1)); };
  chain->estimate.fn = [](ethrpc::CallMsg) -> rt::Result<uint64_t> { return rt::New("nope"); };
  EXPECT_FALSE(c->BindMethodOptsFee(m, {bind::ToAbi(eth::U256(3))})(rt::Context::Background(), opts));
  EXPECT_EQ(opts.gasLimit, 0u);
  // Base fee 1 and tip 2 give 2 * 1 + 2 = 4. The fees are set even though the gas limit stays 0.
  EXPECT_EQ(*opts.gasFeeCap, 4);
  EXPECT_EQ(*opts.gasTipCap, 2);
  EXPECT_EQ(log.Count("estimate gas failed, using block gas limit as fallback"), 1u);
}

TEST_F(ContractsTest, TheEstimateGetsHalfOfWhatIsLeft) {
  auto clock = std::make_shared<rt::FakeClock>();
  auto c = Make(clock);
  std::atomic<bool> ended{false};
  // The first step of the estimate hangs until its context ends, so the moment `ended` turns true
  // shows the deadline the estimate was given.
  chain->header.fn = [&](rt::Context ctx) -> rt::Result<ethrpc::Header> {
    ctx.WaitDone();
    ended = true;
    return ctx.Err();
  };
  Method m{.name = "setStrikesMax", .address = KeyAddress(5), .abi = Contracts::IdlenessABI(), .critical = false};
  // 60 s are left in all, so the estimate should get 30 s. The clock is moved to 29 s, when it
  // must still run, and then to 31 s, when it must have ended.
  auto [ctx, cancel] = rt::WithClockDeadline(rt::Context::Background(), clock, clock->Now() + 60s);
  rt::Error err;
  // `ctx` is a structured binding; the init-capture gives the thread a copy of its own. `err` is
  // shared by reference and is read only after the join.
  std::thread t([&, ctx = ctx] {
    eth::TransactOpts opts;
    err = c->BindOptsFee(ctx, opts, m, {bind::ToAbi(eth::U256(1))});
  });
  // Time may move only after both deadlines are set. If the clock advanced first, the half would
  // be taken from a later start and the 29 s and 31 s checks would no longer fit.
  ASSERT_TRUE(clock->AwaitWaiters(2));  // the step's deadline and the estimate's
  clock->Advance(29s);
  EXPECT_FALSE(ended);
  clock->Advance(2s);
  t.join();
  EXPECT_TRUE(ended);
  // The outer context still has 29 s, which leaves the caller time to go on after a lost estimate.
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(rt::Is(err, rt::ErrDeadlineExceeded));
}

// ---- gates ---------------------------------------------------------------------------------

TEST_F(ContractsTest, GatesAnswerEveryStatusOfTheirLists) {
  auto c = Make();
  using enum TxStatus;
  using GateFn = rt::Error (Contracts::*)(const rt::Context&, const types::Signer&, const TxID&);
  // `list` holds the statuses at which the gate stops polling. The first one lets the caller pass;
  // the others mean that the phase is over and give `err`. The order within the list also matters
  // for the message checked below.
  struct Gate {
    std::string name;
    GateFn fn;
    std::vector<TxStatus> list;
    const rt::Sentinel* err;
  };
  const std::vector<Gate> gates = {
      {"propose", &Contracts::WaitUntilCanPropose,
       {Proposing, Committing, AppealCommitting, Revealing, AppealRevealing, Accepted, Undetermined, ReadyToFinalize,
        Finalized, Canceled},
       &ErrNotInProposingState},
      {"commit", &Contracts::WaitUntilCanCommit,
       {Committing, LeaderRevealing, Revealing, AppealCommitting, AppealRevealing, Accepted, Undetermined,
        ReadyToFinalize, Finalized, Canceled},
       &ErrNotInCommitingState},
      {"reveal leader", &Contracts::WaitUntilCanRevealLeader,
       {LeaderRevealing, Revealing, AppealCommitting, AppealRevealing, Accepted, Undetermined, ReadyToFinalize,
        Finalized, Canceled},
       &ErrNotInLeaderRevealingState},
      {"reveal", &Contracts::WaitUntilCanReveal,
       {Revealing, AppealCommitting, AppealRevealing, Accepted, Undetermined, ReadyToFinalize, Finalized, Canceled},
       &ErrNotInRevealingState},
      {"appeal commit", &Contracts::WaitUntilCanAppealCommit,
       {AppealCommitting, LeaderRevealing, Committing, Revealing, AppealRevealing, Accepted, Undetermined,
        ReadyToFinalize, Finalized, Canceled},
       &ErrNotInCommitingState},
      {"appeal reveal", &Contracts::WaitUntilCanAppealReveal,
       {AppealRevealing, Committing, Revealing, Accepted, Undetermined, ReadyToFinalize, Finalized, Canceled},
       &ErrNotInRevealingState},
  };
  std::atomic<uint8_t> status{0};
  factory->data->status.fn = [&](CallOpts, eth::Hash, eth::U256) { return rt::Result<uint8_t>(status.load()); };
  for (const auto& g : gates) {
    for (TxStatus st : g.list) {
      SCOPED_TRACE(g.name + " at " + types::String(st));
      status = types::Uint8(st);
      const int before = factory->data->status.calls;
      // The gate is a pointer to member. `std::shared_ptr` has no `->*`, so the raw pointer is
      // taken first.
      rt::Error err = (c.get()->*g.fn)(rt::Context::Background(), signer, Id(1));
      // A single read: a listed status settles the matter at once, whether it opens the gate or
      // refuses.
      EXPECT_EQ(factory->data->status.calls - before, 1);
      if (st == g.list.front()) {
        EXPECT_FALSE(err) << err.Message();
      } else {
        EXPECT_TRUE(rt::Is(err, *g.err));
        EXPECT_EQ(err.Message(), "current status: " + types::String(st) + ": " + g.err->Message());
        // A refusal because the transaction has moved on must be recognised as stale state, so
        // callers can tell it from a real failure.
        EXPECT_TRUE(IsStaleStateError(err));
      }
    }
    // Outside the list the gate keeps polling: 30 reads, then the wait fails.
    status = types::Uint8(Pending);
    const int before = factory->data->status.calls;
    rt::Error err = (c.get()->*g.fn)(rt::Context::Background(), signer, Id(1));
    EXPECT_EQ(factory->data->status.calls - before, 30);
    EXPECT_TRUE(rt::Is(err, ErrCaller));
    // Running out of attempts gives `ErrCaller` together with `ErrTxStatus`, and not the gate's
    // own sentinel.
    EXPECT_TRUE(rt::Is(err, ErrTxStatus));
    EXPECT_TRUE(err.Message().starts_with("wait for transaction status: "));
    EXPECT_NE(err.Message().find("status is not yet: " + types::StatusList(g.list) + " but is Pending"), std::string::npos);
  }
}

TEST_F(ContractsTest, ActivationGate) {
  auto c = Make();
  std::atomic<uint8_t> status{1};
  factory->data->status.fn = [&](CallOpts, eth::Hash, eth::U256) { return rt::Result<uint8_t>(status.load()); };
  std::function<rt::Result<eth::Hash>()> head;
  // Calls whatever `head` holds at that moment, so the test can change the queue's answer without
  // setting the fake again.
  factory->queues->pendingHead.fn = [&](CallOpts) { return head(); };
  // Two attempts keep the failing queue reads short; the default would repeat them 30 times.
  const auto ctx = retry::WithRetryOptions(rt::Context::Background(), {retry::Attempts(2)});
  head = [] { return rt::Result<eth::Hash>(HashOfId(1)); };
  // An `rt::Error` is true when it holds an error, so `EXPECT_FALSE` means that the gate opened.
  // For an `rt::Result` it is the other way round.
  EXPECT_FALSE(c->WaitUntilCanActivate(ctx, signer, Id(1), KeyAddress(9)));
  EXPECT_TRUE(*c->CanActivate(ctx, Id(1), KeyAddress(9)));
  // Another transaction is at the head. The gate reports this as an error, while `CanActivate`
  // gives a plain false without one.
  head = [] { return rt::Result<eth::Hash>(HashOfId(2)); };
  rt::Error notHead = c->WaitUntilCanActivate(ctx, signer, Id(1), KeyAddress(9));
  EXPECT_EQ(notHead.Message(), ErrNotAtPendingQueueHead.Message());
  EXPECT_FALSE(*c->CanActivate(ctx, Id(1), KeyAddress(9)));
  head = [] { return rt::Result<eth::Hash>(rt::New("queue down")); };
  EXPECT_FALSE(c->WaitUntilCanActivate(ctx, signer, Id(1), KeyAddress(9)));  // fail-open
  // The same queue failure that the gate lets pass is an error here, since `CanActivate` must not
  // answer yes or no without knowing the head.
  auto failed = c->CanActivate(ctx, Id(1), KeyAddress(9));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("can activate: queue head: caller error"));
  // A status other than the expected one refuses in both forms, although the queue still cannot be
  // read.
  status = 3;
  EXPECT_TRUE(rt::Is(c->WaitUntilCanActivate(ctx, signer, Id(1), KeyAddress(9)), ErrNotInPendingState));
  EXPECT_FALSE(*c->CanActivate(ctx, Id(1), KeyAddress(9)));
}

// The finalization gate: a fixture of statuses, queue heads and finalizations.
class FinalizeTest : public ContractsTest {
 protected:
  void SetUp() override {
    // The base setup comes first: it fills the address book, without which `Make` cannot resolve
    // the contracts.
    ContractsTest::SetUp();
    c = Make(clock);
    factory->data->status.fn = [&](CallOpts, eth::Hash, eth::U256) { return rt::Result<uint8_t>(status.load()); };
    // A transaction is finalizable if its last byte is in the set. The two numbers in the answer
    // are fixed at 0.
    factory->data->canFinalize.fn = [&](CallOpts, eth::Hash id) {
      std::lock_guard lock(mu);
      return rt::Result<std::tuple<bool, eth::U256, eth::U256>>(std::tuple{finalizable.contains(id.bytes[31]), 0, 0});
    };
    factory->queues->atFinalizedHead.fn = [&](CallOpts) {
      std::lock_guard lock(mu);
      // Transaction 1 is the one under test. `front()` needs a queue that is not empty, so 1 has
      // to stay in it as the last entry.
      return rt::Result<bool>(queue.front() == 1);
    };
    factory->queues->finalizedHead.fn = [&](CallOpts) {
      std::lock_guard lock(mu);
      return rt::Result<eth::Hash>(HashOfId(queue.front()));
    };
  }
  // Runs the gate on its own thread and waits for it. Nothing moves the fake clock meanwhile, so
  // this suits just those cases in which the gate must end without a pause; others start the
  // thread themselves.
  rt::Error Run() {
    rt::Error err;
    std::thread t([&] { err = c->WaitUntilCanFinalize(rt::Context::Background(), signer, Id(1), KeyAddress(9)); });
    t.join();
    return err;
  }
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<Contracts> c;
  std::atomic<uint8_t> status{11};
  // Guards `finalizable` and `queue`, which the fakes read on the gate's thread while a test may
  // change them.
  std::mutex mu;
  std::set<uint8_t> finalizable;
  // One entry with the value 1, so by default the transaction is already at the head.
  // `finalizable` starts empty, so it cannot be finalized until a test allows it.
  std::deque<uint8_t> queue{1};
};

TEST_F(FinalizeTest, FinalizedIsAlreadyFinalizedWithoutAsking) {
  status = 7;
  rt::Error err = c->WaitUntilCanFinalize(rt::Context::Background(), signer, Id(1), KeyAddress(9));
  EXPECT_EQ(err.Message(), ErrAlreadyFinalized.Message());
  // The status alone settles it; the contract is not asked whether the transaction can be
  // finalized.
  EXPECT_EQ(factory->data->canFinalize.calls, 0);
}

TEST_F(FinalizeTest, DrainsPredecessorsInQueueOrder) {
  // Two predecessors stand ahead of transaction 1. Both can be finalized, but 1 itself cannot
  // until they are gone.
  queue = {3, 2, 1};
  finalizable = {2, 3};
  std::vector<int> order;
  path->answers.clear();
  auto finalizePath = std::make_shared<ScriptedPath>();
  // Each finalization takes the head off the queue; then the transaction itself is finalizable.
  factory->queues->finalizedHead.fn = [&](CallOpts) {
    std::lock_guard lock(mu);
    // The path does not know the queue, so the queue catches up with the number of sent
    // finalizations when the head is read next. With 0 sent the head is 3; after 1 sent, 3 is
    // removed and the head is 2; after 2 sent the head is 1, which then becomes finalizable.
    const int sent = path->calls.load();
    while (static_cast<int>(order.size()) < sent) {
      order.push_back(queue.front());
      queue.pop_front();
    }
    if (queue.front() == 1) finalizable.insert(1);
    return rt::Result<eth::Hash>(HashOfId(queue.front()));
  };
  EXPECT_FALSE(Run());
  EXPECT_EQ(path->calls, 2);
  EXPECT_EQ(order, (std::vector<int>{3, 2}));
  EXPECT_EQ(log.Count("Drained predecessor tx from finalization queue"), 2u);
}

TEST_F(FinalizeTest, APredecessorThatIsNotFinalizableEndsTheGate) {
  // Head 4 is missing from `finalizable`, so the gate cannot clear the way and must give up
  // instead of waiting.
  queue = {4, 1};
  rt::Error err = Run();
  EXPECT_TRUE(rt::Is(err, ErrCannotFinalize));
  EXPECT_EQ(err.Message(), "drain finalization queue: head tx " + eth::HexEncode(Id(4).bytes) +
                               " is not finalizable: " + ErrCannotFinalize.Message());
  // The obstacle is another transaction, so the error must not count as stale state of the one
  // being finalized.
  EXPECT_FALSE(IsStaleStateError(err));
}

TEST_F(FinalizeTest, AFailingFinalizationPausesAndEndsAtTheThirdFailure) {
  queue = {4, 1};
  finalizable = {4};
  const rt::Error reverted = rt::New("reverted on chain");
  // Three failures are scripted and a fourth call would succeed, so the gate must stop at the
  // third.
  path->answers = {reverted, reverted, reverted};
  rt::Error err;
  std::thread t([&] { err = c->WaitUntilCanFinalize(rt::Context::Background(), signer, Id(1), KeyAddress(9)); });
  // The first two failures are each followed by a pause of 1 s. The loop waits for the call, then
  // for the gate to be waiting on the clock, and only then moves time; an advance made too early
  // would not end the pause. After the third failure no advance is needed.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(WaitFor([&] { return path->calls == i; }));
    ASSERT_TRUE(clock->AwaitWaiters(1));
    clock->Advance(1s);
  }
  t.join();
  EXPECT_EQ(path->calls, 3);
  EXPECT_TRUE(rt::Is(err, ErrCannotFinalize));
  EXPECT_TRUE(rt::Is(err, reverted));
  EXPECT_NE(err.Message().find("head tx " + eth::HexEncode(Id(4).bytes) + " is not finalizable"), std::string::npos);
}

TEST_F(FinalizeTest, ALostRaceGoesOnAtOnce) {
  queue = {4, 1};
  finalizable = {4};
  // The finalization fails because the transaction was finalized already. That is no failure for
  // the drain: the gate reads the queue again instead of counting it and pausing.
  path->answers = {rt::Join(ErrFinalizeTx, ErrAlreadyFinalized)};
  factory->queues->finalizedHead.fn = [&](CallOpts) {
    std::lock_guard lock(mu);
    // Removes 4 once, after the first finalization was tried. Checking the front keeps later reads
    // from removing 1 as well.
    if (path->calls > 0 && queue.front() == 4) {
      queue.pop_front();
      finalizable.insert(1);
    }
    return rt::Result<eth::Hash>(HashOfId(queue.front()));
  };
  EXPECT_FALSE(Run());  // no pause: the fake clock never moved
  EXPECT_EQ(path->calls, 1);
}

TEST_F(FinalizeTest, TheQueueHeadWaitsASecondPerRound) {
  rt::Error err;
  // Transaction 1 is at the head but not yet finalizable, so the gate asks again after each
  // second: at 0 s, at 1 s and at 2 s, when the answer has changed.
  std::thread t([&] { err = c->WaitUntilCanFinalize(rt::Context::Background(), signer, Id(1), KeyAddress(9)); });
  ASSERT_TRUE(clock->AwaitWaiters(1));
  clock->Advance(1s);
  // Confirms that the second check is over before `finalizable` changes. Otherwise that check
  // might already succeed and the count at the end would be 2.
  ASSERT_TRUE(WaitFor([&] { return factory->data->canFinalize.calls == 2; }));
  ASSERT_TRUE(clock->AwaitWaiters(1));
  {
    std::lock_guard lock(mu);
    finalizable.insert(1);
  }
  clock->Advance(1s);
  t.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(factory->data->canFinalize.calls, 3);
}

// ---- idleness -------------------------------------------------------------------------------

TEST_F(ContractsTest, SelectionArguments) {
  auto c = Make();
  heads->blockNumber.Set(55);
  std::vector<fakes::SelectionCall> calls;
  idleness::GetNextValidatorsOutput answer;
  // An index into `Validators` and not an address. It points at the second entry, so a method that
  // uses the index and one that takes the first entry give different results.
  answer.Leader = 1;
  answer.Validators = {KeyAddress(0x31), KeyAddress(0x32), KeyAddress(0x33)};
  factory->idle->next.fn = [&](fakes::SelectionCall call) {
    calls.push_back(call);
    return rt::Result<idleness::GetNextValidatorsOutput>(answer);
  };
  const std::vector<eth::Address> consumed = {KeyAddress(0x40)};
  // The activator is the first entry, 0x31, whatever the leader index says; the leader is the
  // entry at index 1, 0x32; `GetNextValidators` returns the whole list.
  EXPECT_EQ(*c->GetNextActivator(rt::Context::Background(), {}, 4, 100, 2), KeyAddress(0x31));
  EXPECT_EQ(*c->GetNextLeader(rt::Context::Background(), {}, 4, 100, consumed, 2), KeyAddress(0x32));
  EXPECT_EQ(*c->GetNextValidators(rt::Context::Background(), {}, 4, 100, 5, consumed, 2), answer.Validators);
  ASSERT_EQ(calls.size(), 3u);
  // The activator request asks for one validator, unweighted and without consumed addresses. The
  // leader request asks for one, weighted, and passes the consumed list on. The validators request
  // passes its count of 5.
  EXPECT_EQ(calls[0].n, 1);
  EXPECT_FALSE(calls[0].weighted);
  EXPECT_TRUE(calls[0].consumed.empty());
  EXPECT_EQ(calls[1].n, 1);
  EXPECT_TRUE(calls[1].weighted);
  EXPECT_EQ(calls[1].consumed, consumed);
  EXPECT_EQ(calls[2].n, 5);
  EXPECT_TRUE(calls[2].weighted);
  for (const auto& call : calls) {
    EXPECT_EQ(call.slots, 4);
    EXPECT_EQ(call.block, 55u);
  }
}

TEST_F(ContractsTest, SelectionFailures) {
  auto c = Make();
  std::string vsf;
  for (const auto& [sel, info] : KnownConsensusContractErrors()) {
    if (info.Name == "ValidatorSelectionFailed") vsf = "0x" + sel;
  }
  factory->idle->next.fn = [&](fakes::SelectionCall) -> rt::Result<idleness::GetNextValidatorsOutput> {
    return ethrpc::NewJsonRpcError(3, "execution reverted", "\"" + vsf + "\"");
  };
  auto refused = c->GetNextLeader(rt::Context::Background(), {}, 0, 0, {}, 0);
  ASSERT_FALSE(refused);
  // The contract's refusal is final and is not retried. The decoded `RPCError` must still be found
  // in the returned error, next to both sentinels.
  EXPECT_EQ(factory->idle->next.calls, 1);
  EXPECT_TRUE(rt::Is(refused.error(), ErrCaller));
  EXPECT_TRUE(rt::Is(refused.error(), ErrValidatorSelectionFailed));
  EXPECT_NE(rt::As<RPCError>(refused.error()), nullptr);

  // An answer without validators is treated like a refusal by the contract: one attempt and
  // `ErrValidatorSelectionFailed`, although the call itself succeeded.
  idleness::GetNextValidatorsOutput empty;
  factory->idle->next.fn = [&](fakes::SelectionCall) { return rt::Result<idleness::GetNextValidatorsOutput>(empty); };
  const int before = factory->idle->next.calls;
  auto none = c->GetNextActivator(rt::Context::Background(), {}, 0, 0, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(factory->idle->next.calls - before, 1);
  EXPECT_TRUE(rt::Is(none.error(), ErrValidatorSelectionFailed));

  idleness::GetNextValidatorsOutput outOfRange;
  // With two validators the valid indexes are 0 and 1, so 2 is just past the end. Unlike an empty
  // list, this counts as a bad answer worth retrying, and it uses up all 30 attempts.
  outOfRange.Leader = 2;
  outOfRange.Validators = {KeyAddress(1), KeyAddress(2)};
  factory->idle->next.fn = [&](fakes::SelectionCall) { return rt::Result<idleness::GetNextValidatorsOutput>(outOfRange); };
  const int b2 = factory->idle->next.calls;
  auto bad = c->GetNextLeader(rt::Context::Background(), {}, 0, 0, {}, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(factory->idle->next.calls - b2, 30);
  EXPECT_EQ(bad.error().Message(), "caller error\nleader index 2 out of range (validators=2)");
  EXPECT_EQ(log.Find("caller failed, retrying").back().Get("error"), "leader index 2 out of range (validators=2)");
}

TEST_F(ContractsTest, TimeoutsAreReadOnceAndUpdatedByEvents) {
  auto c = Make(rt::RealClockPtr());
  // Timeouts as they are built by default. They must count as a value that was read: a cache that
  // took them for empty would read again, and the call count would exceed 1.
  IIdlenessTimeouts zeros;
  // Holds the first read until the callers have been started, so that they overlap with a read in
  // progress.
  std::latch go(1);
  factory->idle->timeouts.fn = [&] {
    go.wait();
    return rt::Result<IIdlenessTimeouts>(zeros);
  };
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (auto t = c->GetIdleness(rt::Context::Background()); t && *t == zeros) ++ok;
    });
  }
  go.count_down();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(factory->idle->timeouts.calls, 1);
  IIdlenessTimeouts fromEvent;
  fromEvent.Accept = 99;
  c->UpdateTimeouts(fromEvent);
  // The event's values replace the cached ones directly; the count below shows that the chain is
  // not asked again.
  EXPECT_EQ(*c->GetIdleness(rt::Context::Background()), fromEvent);
  EXPECT_EQ(factory->idle->timeouts.calls, 1);
  EXPECT_EQ(Contracts::GetProcessIdlenessWaitTimeout().StepTime, 5s);
  EXPECT_EQ(Contracts::GetProcessIdlenessWaitTimeout().MaxTime, 1h);
}

TEST_F(ContractsTest, AnUpdateDuringTheFirstReadWins) {
  auto c = Make(rt::RealClockPtr());
  IIdlenessTimeouts chainValue, eventValue;
  chainValue.Commit = 1;
  eventValue.Commit = 2;
  // Two latches force the order: the read has begun, the event arrives, and only then does the
  // read return its older value.
  std::latch reading(1), updated(1);
  factory->idle->timeouts.fn = [&] {
    reading.count_down();
    updated.wait();
    return rt::Result<IIdlenessTimeouts>(chainValue);
  };
  // Starts as an error, so the test cannot pass unless the thread has stored a result.
  rt::Result<IIdlenessTimeouts> first = rt::Error(rt::New("unset"));
  std::thread reader([&] { first = c->GetIdleness(rt::Context::Background()); });
  reading.wait();
  c->UpdateTimeouts(eventValue);
  updated.count_down();
  reader.join();
  ASSERT_TRUE(first);
  // The event is newer than the read in progress. The waiting caller must get it too, and the late
  // chain value must not overwrite it in the cache.
  EXPECT_EQ(*first, eventValue);
  EXPECT_EQ(*c->GetIdleness(rt::Context::Background()), eventValue);
}

// ---- staking ----------------------------------------------------------------------------------

TEST_F(ContractsTest, ActiveValidatorsAreReadOnceAndReset) {
  auto c = Make(rt::RealClockPtr());
  std::latch go(1);
  std::vector<std::optional<uint64_t>> blocks;
  factory->staking->active.fn = [&](CallOpts o) {
    go.wait();
    // Needs no lock: the first four callers share one read, and the second read comes after their
    // threads have been joined.
    blocks.push_back(o.blockNumber);
    return rt::Result<std::vector<eth::Address>>(std::vector<eth::Address>{KeyAddress(1), KeyAddress(2)});
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { EXPECT_EQ(c->GetActiveValidators(rt::Context::Background())->size(), 2u); });
  go.count_down();
  for (auto& t : callers) t.join();
  EXPECT_EQ(factory->staking->active.calls, 1);
  // Drops the cached list, so the next call reads again, this time at the head set below, block
  // 808. The latch is already at zero and does not hold that read.
  c->ResetActiveValidators();
  heads->blockNumber.Set(808);
  EXPECT_TRUE(c->GetActiveValidators(rt::Context::Background()));
  EXPECT_EQ(factory->staking->active.calls, 2);
  EXPECT_EQ(blocks.back(), 808u);
}

TEST_F(ContractsTest, BanDetailsAndEpochDuration) {
  auto c = Make();
  struct Case {
    uint64_t until;
    bool permanent;
    entities::BanDetails want;
  };
  // Either sign is enough for a ban: an end epoch other than 0, or the permanent flag. A permanent
  // ban may have end epoch 0, so the epoch alone does not decide.
  const std::vector<Case> cases = {{5, false, {true, 5, false}}, {0, true, {true, 0, true}}, {0, false, {false, 0, false}}};
  for (const auto& k : cases) {
    factory->staking->banned.fn = [&] {
      itarnwellstaking::ITarnwellStakingBannedValidators b;
      b.UntilEpochBanned = k.until;
      b.PermanentlyBanned = k.permanent;
      return rt::Result<itarnwellstaking::ITarnwellStakingBannedValidators>(b);
    };
    auto d = c->GetBanDetails(rt::Context::Background(), KeyAddress(1));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->IsBanned, k.want.IsBanned);
    EXPECT_EQ(d->UntilEpoch, k.want.UntilEpoch);
    EXPECT_EQ(d->IsPermanent, k.want.IsPermanent);
  }
  // A minimum of 0 is read every time; a huge one saturates.
  eth::U256 seconds = 0;
  factory->staking->minDuration.fn = [&] { return rt::Result<eth::U256>(seconds); };
  EXPECT_EQ(*c->GetEpochDuration(rt::Context::Background()), Duration::zero());
  EXPECT_EQ(*c->GetEpochDuration(rt::Context::Background()), Duration::zero());
  EXPECT_EQ(factory->staking->minDuration.calls, 2);
  // 2^62 seconds do not fit into `Duration`, so the result stops at its maximum. This value is
  // kept, unlike 0: two calls add a single read, from 2 to 3.
  seconds = eth::U256(1) << 62;
  EXPECT_EQ(*c->GetEpochDuration(rt::Context::Background()), Duration::max());
  EXPECT_EQ(*c->GetEpochDuration(rt::Context::Background()), Duration::max());
  EXPECT_EQ(factory->staking->minDuration.calls, 3);
  // The event gives the duration in seconds and replaces the kept value: 3600 becomes one hour.
  c->UpdateEpochDuration(3600);
  EXPECT_EQ(*c->GetEpochDuration(rt::Context::Background()), 1h);
  EXPECT_EQ(log.Find("EpochDuration updated from event").back().Get("duration"), "1h0m0s");
}

// ---- lagging-chain workaround -----------------------------------------------------------------

class WorkaroundTest : public ContractsTest {
 protected:
  void SetUp() override {
    ContractsTest::SetUp();
    // Built with the fake clock, so that the age of a head is exactly what the test sets.
    c = Make(clock);
  }
  // The fake clock's wall time cut to whole seconds, the unit of block timestamps.
  uint64_t NowSeconds() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock->WallNow().time_since_epoch()).count());
  }
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<Contracts> c;
};

TEST_F(WorkaroundTest, AHeadAtMostTenSecondsOldIsNotNudged) {
  // Exactly 10 s is still fresh; the limit is passed at 11 s, which the next test uses. The known
  // timestamp is enough, so no header is read.
  heads->timestampSeconds.Set(NowSeconds() - 10);
  eth::TransactOpts opts;
  EXPECT_FALSE(c->Workaround(rt::Context::Background(), opts));
  EXPECT_EQ(manager->submitted, 0);
  EXPECT_EQ(chain->header.calls, 0);
  EXPECT_EQ(log.Count("Block timestamp is not older than 10 seconds, skipping workaround"), 1u);

  // No head yet: fetched first; a future head counts as fresh.
  heads->timestampSeconds.Set(0);
  chain->header.fn = [&](rt::Context) { return rt::Result<ethrpc::Header>(fakes::Hdr(0, 1, NowSeconds() + 5)); };
  EXPECT_FALSE(c->Workaround(rt::Context::Background(), opts));
  EXPECT_EQ(chain->header.calls, 1);
  // The fetched timestamp is stored in the shared heads. At 5 s ahead of the clock its age would
  // be negative; in unsigned seconds a plain subtraction would wrap to a huge number, so this case
  // has to count as fresh.
  EXPECT_EQ(heads->timestampSeconds.Get(), NowSeconds() + 5);
  EXPECT_EQ(manager->submitted, 0);
}

TEST_F(WorkaroundTest, AnElevenSecondOldHeadIsNudged) {
  heads->timestampSeconds.Set(NowSeconds() - 11);
  chain->header.fn = [&](rt::Context) { return rt::Result<ethrpc::Header>(fakes::Hdr(0, 7, NowSeconds() - 11)); };
  chain->tip.fn = [] { return rt::Result<zksync::BigInt>(zksync::BigInt(3)); };
  // The confirmation comes at once, so the call can return without the clock being moved.
  manager->confirmedAtOnce = true;
  eth::TransactOpts opts;
  EXPECT_FALSE(c->Workaround(rt::Context::Background(), opts));
  EXPECT_EQ(manager->submitted, 1);
  EXPECT_EQ(manager->refreshed, 1);
  EXPECT_EQ(*opts.gasTipCap, 3);
  // Base fee 7 and tip 3 give 2 * 7 + 3 = 17. The fees are written into the caller's options.
  EXPECT_EQ(*opts.gasFeeCap, 17);
  EXPECT_EQ(log.Count("Set dummy counter, workaround for the issue with the rollup timestamp"), 1u);
}

TEST_F(WorkaroundTest, ANewHeadEndsTheWaitWithinOneTick) {
  heads->timestampSeconds.Set(NowSeconds() - 11);
  chain->header.fn = [&](rt::Context) { return rt::Result<ethrpc::Header>(fakes::Hdr(0, 7, NowSeconds() - 11)); };
  eth::TransactOpts opts;
  opts.gasFeeCap = 1;
  rt::Error err = rt::New("unset");
  std::atomic<bool> done{false};
  // `confirmedAtOnce` is still false, so the confirmation of the submitted transaction waits until
  // it is cancelled. A new head is the way out of the call here.
  std::thread t([&] {
    err = c->Workaround(rt::Context::Background(), opts);
    done = true;
  });
  // Four ticks of 50 ms pass with the old head; then a new head arrives.
  for (int i = 0; i < 4; ++i) {
    // A waiter later than the present shows that the call has begun its next 50 ms wait. One that
    // is already due could be left from the tick before, and an advance made then would not count
    // as a new tick.
    ASSERT_TRUE(WaitFor([&] { return clock->NextWaiter() && *clock->NextWaiter() > clock->Now(); }));
    clock->Advance(50ms);
  }
  ASSERT_TRUE(WaitFor([&] { return clock->NextWaiter() && *clock->NextWaiter() > clock->Now(); }));
  EXPECT_FALSE(done);
  // The head changes first and then the clock moves, so the tick at 250 ms is the first that can
  // see it.
  heads->timestampSeconds.Set(NowSeconds());
  clock->Advance(50ms);
  t.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(manager->submitted, 1);  // the submission was made and its wait cancelled and awaited
  EXPECT_EQ(log.Count("New block head detected during workaround, proceeding without waiting"), 1u);
}

TEST_F(WorkaroundTest, ReadsRunTheNudgeFirst) {
  // Without authorization the nudge fails, which shows the order of the steps: the error comes
  // from the workaround and the data is not read.
  signer.fail = true;
  auto r = c->GetDataWithWorkaround(rt::Context::Background(), signer, Id(1), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("workaround: get workaround authorization"));
  EXPECT_EQ(factory->data->data.calls, 0);
  // The selection variants make no nudge.
  heads->timestampSeconds.Set(1);
  factory->idle->next.fn = [](fakes::SelectionCall) {
    idleness::GetNextValidatorsOutput o;
    o.Validators = {KeyAddress(3)};
    return rt::Result<idleness::GetNextValidatorsOutput>(o);
  };
  EXPECT_TRUE(c->GetNextLeaderWithWorkaround(rt::Context::Background(), signer, {}, 0, 0, {}, 0));
  // Counts for the whole test. So the failed nudge above had not fetched a header either: the
  // authorization is asked for first.
  EXPECT_EQ(chain->header.calls, 0);
}

}  // namespace
}  // namespace tw::contracts
