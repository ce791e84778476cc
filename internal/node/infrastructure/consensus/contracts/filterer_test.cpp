// The sync batch producer over a scripted chain: chunking, batch contents and order, failures,
// preloads and the hiccup retry; and the multi-event filter.

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/consensus/contracts/fakes_test.hpp"
#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"
#include "internal/shared/helpers/retry/retry.hpp"
#include "test/support/support.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;

// Only the last byte varies, so ids made from different numbers differ and the number can be read
// off the end.
TxID Tx(uint8_t b) {
  TxID id;
  id.bytes[31] = b;
  return id;
}
// Reads the parsed ABI, so a test calls Make before its first Add. The name has to exist there, as
// the result is used without a check.
eth::Hash EventId(std::string_view name) { return Contracts::MainABI()->FindEvent(name)->id; }
// Writes the number big-endian into the last eight bytes of the word, as the ABI encodes integers:
// 258 gives 1 in byte 30 and 2 in byte 31.
eth::Hash Word(uint64_t v) {
  eth::Hash h;
  for (int i = 0; i < 8; ++i) h.bytes[31 - i] = static_cast<uint8_t>(v >> (8 * i));
  return h;
}

// Opens once and stays open, so a Wait that comes after Open returns immediately.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The limit of ten seconds keeps a broken test from hanging. Wait returns either way and does
    // not say which, so a test has to notice a timeout by its results.
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ProducerTest : public ::testing::Test {
 protected:
  // Installs a fake chain that reads the logs map at query time, so logs added later are seen. It
  // may be called again within a test to put these functions back.
  void SetUp() override {
    for (int i = 0; i < 8; ++i) factory->manager->book[fakes::kKeys[i]] = fakes::KeyAddress(i + 1);
    heads->blockNumber.Set(10'000'000);  // far above every block here: empty blocks are trusted
    chain->filterLogs.fn = [this](const ethrpc::FilterQuery& q) -> rt::Result<std::vector<ethrpc::Log>> {
      const auto from = static_cast<uint64_t>(*q.fromBlock);
      const auto to = static_cast<uint64_t>(*q.toBlock);
      // The hook runs before the lock is taken. A hook that waits on a Gate would otherwise hold
      // the mutex and stop the parallel reads it is meant to be overtaken by. A query it fails is
      // not entered in ranges.
      if (onQuery) {
        if (rt::Error err = onQuery(from, to)) return err;
      }
      std::lock_guard lock(mu);
      ranges.emplace_back(from, to);
      std::vector<ethrpc::Log> out;
      // Returns all logs of the range whatever topics the query names, so picking out the wanted
      // events is left to the code under test.
      for (auto it = logs.lower_bound(from); it != logs.end() && it->first <= to; ++it) {
        out.insert(out.end(), it->second.begin(), it->second.end());
      }
      return out;
    };
    factory->data->allData.fn = [this](CallOpts o, eth::Hash id) -> rt::Result<consensusdata::GetTransactionAllDataOutput> {
      if (onLoad) onLoad(id);
      if (failLoad && failLoad(id)) return rt::New("load failed");
      consensusdata::GetTransactionAllDataOutput out;
      out.Transaction.Id = id;
      out.Transaction.Recipient = fakes::KeyAddress(40);
      // The activation block repeats the block the read was made at, so a preload that receives it
      // shows which state was read. The read must carry a block number, since it is used
      // unchecked.
      if (!noRanges) out.Transaction.ReadStateBlockRanges = {{.ActivationBlock = *o.blockNumber, .ProcessingBlock = 0, .ProposalBlock = 0}};
      return out;
    };
    factory->idle->timestamps.fn = [](CallOpts) { return rt::Result<IIdlenessTimestamps>(IIdlenessTimestamps{}); };
  }
  // Takes the classifier and config as they are at this moment, so a test that needs a classifier
  // sets it first. On failure it records the error and returns null.
  std::shared_ptr<Contracts> Make() {
    auto made = NewContracts(rt::Context::Background(), log.CtxLogger(), chain, cfg, {}, {}, classifier, nullptr,
                             ContractsSettings{.factory = factory, .clock = jump, .heads = heads, .transactPath = nullptr});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? *made : nullptr;
  }
  void Add(uint64_t block, std::string_view event, const TxID& id, bool lastVote = false) {
    ethrpc::Log l;
    l.address = fakes::KeyAddress(1);
    l.blockNumber = block;
    l.topics = {EventId(event), ToHash(id)};
    // These two events carry a third topic, which the tests leave zero.
    if (event == "VoteRevealed" || event == "TransactionActivated") l.topics.push_back(eth::Hash{});
    if (event == "VoteRevealed") {
      // The data is three words and the middle one says whether this is the last vote. The other
      // two are only there to complete the layout.
      for (uint64_t w : {uint64_t{0}, uint64_t{lastVote}, uint64_t{0}}) {
        const auto word = Word(w);
        l.data.insert(l.data.end(), word.bytes.begin(), word.bytes.end());
      }
    }
    std::lock_guard lock(mu);
    auto& list = logs[block];
    // The index is the log's position within its own block and starts again at 0 for each block.
    // Adding order is thus log order.
    l.index = list.size();
    list.push_back(l);
  }
  // Runs the producer over the targets (their queue then closed) and collects the batches.
  std::pair<rt::Error, std::vector<SyncBatch>> Produce(const rt::Context& ctx, uint64_t start, std::vector<SyncTarget> targets,
                                                       std::shared_ptr<TransactionLatestPreloader> preloader = nullptr) {
    // One place more than there are targets, so no TrySend is refused and the capacity is not zero
    // even without targets.
    rt::Chan<SyncTarget> in(targets.size() + 1);
    for (auto& t : targets) in.TrySend(std::move(t));
    in.Close();
    // Nothing receives until the producer has returned, so the queue must have room for all
    // batches; a full one would leave the producer waiting.
    rt::Chan<SyncBatch> out(10'000);
    rt::Error err = c->FilterTransactionSync(ctx, start, in, out, std::move(preloader));
    out.Close();
    std::vector<SyncBatch> got;
    for (auto b = out.TryRecv(); b; b = out.TryRecv()) got.push_back(std::move(*b));
    return {err, got};
  }
  static std::vector<uint64_t> Blocks(const std::vector<SyncBatch>& batches) {
    std::vector<uint64_t> out;
    for (const auto& b : batches) out.push_back(b.BlockNumber);
    return out;
  }

  std::shared_ptr<fakes::FakeChain> chain = std::make_shared<fakes::FakeChain>();
  std::shared_ptr<fakes::FakeFactory> factory = std::make_shared<fakes::FakeFactory>();
  std::shared_ptr<Heads> heads = std::make_shared<Heads>();
  std::shared_ptr<testsupport::JumpClock> jump = std::make_shared<testsupport::JumpClock>();
  std::shared_ptr<rpc::HiccupClassifier> classifier;
  testsupport::CaptureLogger log;
  config::ConsensusConfig cfg{.AddressManager = "0x00000000000000000000000000000000000000aa", .Genesis = {}, .ChainSubmitBuffer = {}};
  std::shared_ptr<Contracts> c;
  // Guards logs and ranges, which the fake chain touches from parallel reads. The hooks below are
  // called without it, so a hook that changes state needs its own protection, such as an atomic
  // counter.
  std::mutex mu;
  std::map<uint64_t, std::vector<ethrpc::Log>> logs;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::function<rt::Error(uint64_t, uint64_t)> onQuery;
  std::function<bool(const eth::Hash&)> failLoad;
  std::function<void(const eth::Hash&)> onLoad;
  bool noRanges = false;
};

TEST_F(ProducerTest, ChunksAndTheirBatches) {
  // Chunks are 201 blocks: 0 to 200, 201 to 401 and the remaining 402 to 450. A block gets a batch
  // if it has accepted, finalized or successfully appealed transactions, and the last block of
  // each chunk gets one even when empty, which gives 10, 12, 30, 200, 401 and 450.
  c = Make();
  Add(10, "TransactionAccepted", Tx(1));
  Add(12, "TransactionAccepted", Tx(2));
  Add(12, "TransactionAccepted", Tx(2));  // twice in one block: two entries
  Add(12, "TransactionFinalized", Tx(3));
  Add(30, "TransactionActivated", Tx(4));
  Add(30, "VoteRevealed", Tx(4), true);
  Add(30, "VoteRevealed", Tx(4), true);   // the id counts once
  Add(30, "VoteRevealed", Tx(5), false);  // not the last vote: never counts
  Add(30, "TransactionActivated", Tx(5));
  Add(31, "TransactionActivated", Tx(6));  // an activation alone yields no batch
  Add(32, "VoteRevealed", Tx(6), true);    // a last vote alone neither
  auto [err, batches] = Produce(rt::Context::Background(), 0, {{.BlockNumber = 450, .Header = std::nullopt}});
  ASSERT_FALSE(err) << err.Message();
  {
    std::lock_guard lock(mu);
    std::sort(ranges.begin(), ranges.end());  // read in parallel
    EXPECT_EQ(ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 200}, {201, 401}, {402, 450}}));
  }
  EXPECT_EQ(Blocks(batches), (std::vector<uint64_t>{10, 12, 30, 200, 401, 450}));
  ASSERT_EQ(batches[1].AcceptedTxDatas.size(), 2u);
  EXPECT_EQ(batches[1].AcceptedTxDatas[0].Id, ToHash(Tx(2)));
  EXPECT_EQ(batches[1].AcceptedTxDatas[0].BlockNumber, 12u);  // read as of its block
  EXPECT_TRUE(batches[1].AcceptedTxDatas[0].Messages.empty());
  EXPECT_EQ(batches[1].FinalizedTxIDs, std::vector<TxID>{Tx(3)});
  // An appeal succeeds only when activation and last vote fall in the same block. Tx(4) has both
  // in block 30 and Tx(5) lacks the last vote. Tx(6) has them one block apart, so blocks 31 and 32
  // have no batch.
  EXPECT_EQ(batches[2].SuccessfulAppealsTxIDs, std::vector<TxID>{Tx(4)});
  EXPECT_TRUE(batches[3].AcceptedTxDatas.empty());
}

TEST_F(ProducerTest, TargetsBelowOrAtTheStart) {
  c = Make();
  // The start itself is still to be read, so target 100 gives the chunk 100 to 100. The next start
  // is then 101: target 50 lies below it and is skipped, and 101 gives another chunk of one block.
  auto [err, batches] = Produce(rt::Context::Background(), 100,
                                {{.BlockNumber = 100, .Header = std::nullopt},
                                 {.BlockNumber = 50, .Header = std::nullopt},
                                 {.BlockNumber = 101, .Header = std::nullopt}});
  ASSERT_FALSE(err);
  EXPECT_EQ(Blocks(batches), (std::vector<uint64_t>{100, 101}));  // one-block chunks, each one batch
}

TEST_F(ProducerTest, ALaterChunkReadFirstStillDeliversAfterTheEarlierOne) {
  c = Make();
  Add(5, "TransactionAccepted", Tx(1));
  Add(205, "TransactionAccepted", Tx(2));
  Gate secondRead;
  onQuery = [&](uint64_t from, uint64_t) -> rt::Error {
    // Holds the read of blocks 0 to 200 until the chunk from 201 has logged its completion.
    // Delivery in order of completion would put 205 before 5.
    if (from == 0) secondRead.Wait();
    return {};
  };
  std::thread release([&] {
    (void)log.Await("filterTransactionSync completed", 10s);  // the second chunk is read
    secondRead.Open();
  });
  auto [err, batches] = Produce(rt::Context::Background(), 0, {{.BlockNumber = 401, .Header = std::nullopt}});
  // Joined before the first ASSERT, which may leave the function: destroying a thread that is
  // still joinable ends the process.
  release.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Blocks(batches), (std::vector<uint64_t>{5, 200, 205, 401}));
}

TEST_F(ProducerTest, AFailedChunkKeepsLaterChunksFromDelivering) {
  c = Make();
  Add(205, "TransactionAccepted", Tx(2));
  Gate secondRead;
  onQuery = [&](uint64_t from, uint64_t) -> rt::Error {
    if (from != 0) return {};
    secondRead.Wait();
    return rt::New("node down");
  };
  std::thread release([&] {
    (void)log.Await("filterTransactionSync completed", 10s);
    secondRead.Open();
  });
  // One attempt per call, so the scripted failure comes through at once instead of being retried.
  auto [err, batches] = Produce(retry::WithRetryOptions(rt::Context::Background(), {retry::Attempts(1)}), 0,
                                {{.BlockNumber = 401, .Header = std::nullopt}});
  release.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("filter transaction sync: filter multiple events: filter events")) << err.Message();
  // Block 205 had been read in full before the first chunk failed. Delivering it would leave a
  // gap, as blocks 0 to 200 were not processed.
  EXPECT_TRUE(batches.empty());
}

TEST_F(ProducerTest, AChunksFirstBlocksAreDeliveredWhileItsLaterReadsStillRun) {
  c = Make();
  Add(10, "TransactionAccepted", Tx(1));
  Add(10, "TransactionAccepted", Tx(2));
  Add(20, "TransactionAccepted", Tx(3));
  Gate laterRead;
  onLoad = [&](const eth::Hash& id) {
    if (id == ToHash(Tx(3))) laterRead.Wait();
  };
  rt::Chan<SyncTarget> in(1);
  in.TrySend({.BlockNumber = 30, .Header = std::nullopt});
  in.Close();
  rt::Chan<SyncBatch> out(100);
  rt::Error err;
  // The producer needs its own thread here. Produce collects only after the producer has returned
  // and could not show that a batch arrives while a read is still held.
  std::thread producer([&] { err = c->FilterTransactionSync(rt::Context::Background(), 0, in, out, nullptr); });
  // Five seconds is shorter than the ten the gate holds, so a batch that comes out only because
  // the gate timed out counts as a failure.
  auto [within, cancel] = rt::WithTimeout(rt::Context::Background(), 5s);
  auto first = out.Recv(within);
  // The gate is opened and the thread joined before anything is asserted, so a failed assertion
  // leaves no running thread behind.
  laterRead.Open();
  producer.join();
  ASSERT_TRUE(first) << "no batch while block 20's read was held: " << first.error().Message();
  EXPECT_EQ(first->BlockNumber, 10u);
  ASSERT_EQ(first->AcceptedTxDatas.size(), 2u);
  EXPECT_EQ(first->AcceptedTxDatas[1].Id, ToHash(Tx(2)));
  ASSERT_FALSE(err) << err.Message();
  out.Close();
  std::vector<SyncBatch> rest;
  for (auto b = out.TryRecv(); b; b = out.TryRecv()) rest.push_back(std::move(*b));
  // Block 30 has no logs and appears only as the end of the chunk.
  EXPECT_EQ(Blocks(rest), (std::vector<uint64_t>{20, 30}));
  ASSERT_EQ(rest[0].AcceptedTxDatas.size(), 1u);
  EXPECT_EQ(rest[0].AcceptedTxDatas[0].Id, ToHash(Tx(3)));
}

// A read that fails for good ends the chunk at its block: the complete blocks before it are
// delivered (each is applied on its own), nothing from its block on.
TEST_F(ProducerTest, AFailedReadEndsTheChunkAtItsBlock) {
  c = Make();
  Add(10, "TransactionAccepted", Tx(1));
  Add(20, "TransactionAccepted", Tx(2));
  Add(20, "TransactionAccepted", Tx(3));
  Add(30, "TransactionAccepted", Tx(4));
  // Block 20 has one read that works and one that fails. It is held back whole, since a batch with
  // Tx(2) alone would lose Tx(3).
  failLoad = [&](const eth::Hash& id) { return id == ToHash(Tx(3)); };
  auto [err, batches] = Produce(retry::WithRetryOptions(rt::Context::Background(), {retry::Attempts(1)}), 0,
                                {{.BlockNumber = 40, .Header = std::nullopt}});
  EXPECT_TRUE(err.Message().find("get all data for transaction accepted event") != std::string::npos) << err.Message();
  // Neither block 30, whose own read is not made to fail, nor the closing batch for block 40 comes
  // out, so the last delivered block marks where work can resume.
  EXPECT_EQ(Blocks(batches), std::vector<uint64_t>{10});
}

class BlockingPreloader final : public TransactionLatestPreloader {
 public:
  // Counts the call and notes its block, then waits for the gate. The lock is released before the
  // wait, so other preloads can note theirs while this one is held.
  rt::Error PreloadAccepted(const rt::Context&, const eth::Address&, const std::optional<eth::U256>& block) override {
    ++started;
    {
      std::lock_guard lock(mu);
      blocks.push_back(block);
    }
    release.Wait();
    return {};
  }
  rt::Error PreloadFinalized(const rt::Context&, const eth::Address&, const std::optional<eth::U256>&) override { return {}; }
  std::atomic<int> started{0};
  std::mutex mu;
  std::vector<std::optional<eth::U256>> blocks;
  Gate release;
};

TEST_F(ProducerTest, TheSixthPreloadIsSkippedAndTheChunkGoesOn) {
  c = Make();
  for (uint8_t i = 1; i <= 6; ++i) Add(i, "TransactionAccepted", Tx(i));
  auto preloader = std::make_shared<BlockingPreloader>();
  auto [err, batches] = Produce(rt::Context::Background(), 0, {{.BlockNumber = 10, .Header = std::nullopt}}, preloader);
  ASSERT_FALSE(err);
  // Six batches with one transaction each and the closing one for block 10. That they arrive with
  // the gate shut shows that delivery does not wait for preloads.
  EXPECT_EQ(batches.size(), 7u);  // delivered while five preloads still run
  EXPECT_EQ(log.Count("Skipping PreloadAccepted: semaphore at capacity"), 1u);
  // The held preloads are let go before Close, and the counts are read after it, when no further
  // preload should start.
  preloader->release.Open();
  c->Close();
  EXPECT_EQ(preloader->started, 5);
  std::lock_guard lock(preloader->mu);
  for (const auto& b : preloader->blocks) EXPECT_TRUE(b && *b >= 1 && *b <= 6);  // the activation block of the range
}

TEST_F(ProducerTest, AnEmptyReadStateRangeListSkipsThePreload) {
  c = Make();
  noRanges = true;
  Add(3, "TransactionAccepted", Tx(1));
  auto preloader = std::make_shared<BlockingPreloader>();
  // Opened in advance, so a preload started by mistake shows up in the count instead of stalling
  // the test.
  preloader->release.Open();
  auto [err, batches] = Produce(rt::Context::Background(), 0, {{.BlockNumber = 3, .Header = std::nullopt}}, preloader);
  ASSERT_FALSE(err);
  // Block 3 has an event and is also the end of its chunk, and still gives one batch, not two.
  ASSERT_EQ(batches.size(), 1u);
  c->Close();
  EXPECT_EQ(preloader->started, 0);
}

// Answers with whatever verdict the test has set. The verdict can be changed between runs without
// building the contracts again, because they share this object. The counter is mutable as Classify
// is const.
class ScriptedClassifier final : public rpc::HiccupClassifier {
 public:
  rpc::ClassifyResult verdict;
  mutable std::atomic<int> asked{0};
  rpc::ClassifyResult Classify(int, int, const std::vector<rt::Error>&) const override {
    ++asked;
    return verdict;
  }
};

TEST_F(ProducerTest, FailedLoadsAreRetriedAfterTheClassifiersPause) {
  auto scripted = std::make_shared<ScriptedClassifier>();
  scripted->verdict = {.Action = rpc::ClassifyResult::kRetry, .RetryLimit = 1, .RetryDelay = 5s};
  classifier = scripted;
  c = Make();
  Add(3, "TransactionAccepted", Tx(1));
  Add(3, "TransactionAccepted", Tx(2));
  std::atomic<int> failures{1};
  // Only loads of Tx(2) lower the counter, because the id is compared first. With 1 set, its first
  // load fails and the next succeeds.
  failLoad = [&](const eth::Hash& id) { return id == ToHash(Tx(2)) && failures-- > 0; };
  const rt::Context once = retry::WithRetryOptions(rt::Context::Background(), {retry::Attempts(1)});
  auto [err, batches] = Produce(once, 0, {{.BlockNumber = 3, .Header = std::nullopt}});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].AcceptedTxDatas.size(), 2u);
  EXPECT_EQ(batches[0].AcceptedTxDatas[1].Id, ToHash(Tx(2)));
  // The pause is the classifier's delay, taken once on the injected clock, so the test does not
  // really wait five seconds.
  EXPECT_EQ(jump->Waits(), std::vector<rt::Duration>{5s});

  // Still failing after the retry; and a classifier that gives up.
  failures = 2;
  auto [again, none] = Produce(once, 0, {{.BlockNumber = 3, .Header = std::nullopt}});
  EXPECT_TRUE(again.Message().find("retry after hiccup failed: get all data for transaction accepted event") !=
              std::string::npos)
      << again.Message();
  scripted->verdict.Action = rpc::ClassifyResult::kGiveUp;
  // One failure would be cured by a retry, so an error without the retry prefix shows that none
  // was made.
  failures = 1;
  auto [gaveUp, nothing] = Produce(once, 0, {{.BlockNumber = 3, .Header = std::nullopt}});
  EXPECT_TRUE(gaveUp.Message().find("get all data for transaction accepted event") != std::string::npos);
  EXPECT_EQ(gaveUp.Message().find("retry after hiccup failed"), std::string::npos);
  EXPECT_TRUE(nothing.empty());
}

TEST_F(ProducerTest, AnUnknownRecordStopsAndJoinsTheFilterTask) {
  c = Make();
  // Five logs matched by two equal queries would need ten parses in all, which is the bound
  // checked below.
  for (int i = 0; i < 5; ++i) Add(7, "TransactionFinalized", Tx(static_cast<uint8_t>(i)));
  std::atomic<int> parsed{0};
  // Each log matches twice: the one-block queue fills and the filter task waits on it.
  const EventQuery odd{.name = "Odd", .id = EventId("TransactionFinalized"), .address = fakes::KeyAddress(1),
                       .parser = [&](const ethrpc::Log&) -> rt::Result<std::any> {
                         ++parsed;
                         return std::any(42);
                       }};
  rt::Error err = c->CollectEvents(rt::Context::Background(), 7, 7, std::nullopt, {odd, odd},
                                   [](const std::any& ev) -> rt::Error {
                                     // The parser yields an int and this handler accepts only a
                                     // string, so the very first record is refused while the
                                     // filter still has logs to go through.
                                     if (ev.type() != typeid(std::string)) return rt::Errorf("unknown event type: {}", "int");
                                     return {};
                                   });
  EXPECT_EQ(err.Message(), "unknown event type: int");
  // Read after CollectEvents has returned and compared again after a short sleep: a task left
  // running would go on parsing and raise the count.
  const int after = parsed;
  EXPECT_LT(after, 10);  // the filter stopped before parsing everything
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(parsed, after);  // and is no longer running
}

TEST_F(ProducerTest, MultiEventFilterOrderAndDuplicates) {
  c = Make();
  Add(5, "TransactionFinalized", Tx(1));
  const EventQuery fin{.name = "TransactionFinalized", .id = EventId("TransactionFinalized"), .address = fakes::KeyAddress(1),
                       .parser = [](const ethrpc::Log& l) -> rt::Result<std::any> { return std::any(l.blockNumber); }};
  rt::Chan<std::any> q(10);
  ASSERT_FALSE(c->FilterMultipleEvents(rt::Context::Background(), 5, 5, q, std::nullopt, {fin, fin}));
  EXPECT_EQ(q.Len(), 2u);  // the same id and address twice: every log twice

  // Logs of blocks 5, 7, 6: the third is out of order.
  chain->filterLogs.fn = [](const ethrpc::FilterQuery&) {
    return rt::Result<std::vector<ethrpc::Log>>(std::vector<ethrpc::Log>{fakes::LogAt(5), fakes::LogAt(7), fakes::LogAt(6)});
  };
  rt::Chan<std::any> q2(10);
  rt::Error err = c->FilterMultipleEvents(rt::Context::Background(), 5, 7, q2, std::nullopt, {fin});
  // The log of block 6 follows that of block 7. The filter reports this as an error instead of
  // sorting, since batches are built on the block order of the events.
  EXPECT_EQ(err.Message(), "block events out of order. Current block: 7, Event block: 6");

  // A matching log that does not parse.
  Add(9, "TransactionFinalized", Tx(2));
  const EventQuery bad{.name = "Broken", .id = EventId("TransactionFinalized"), .address = fakes::KeyAddress(1),
                       .parser = [](const ethrpc::Log&) -> rt::Result<std::any> { return rt::New("bad data"); }};
  chain->filterLogs.fn = nullptr;
  // Puts back the chain that reads the logs map, in place of the fixed answer used above. The log
  // added at block 9 becomes visible only now.
  SetUp();
  rt::Chan<std::any> q3(10);
  EXPECT_EQ(c->FilterMultipleEvents(rt::Context::Background(), 9, 9, q3, std::nullopt, {bad}).Message(),
            "parse event Broken: bad data");
}


// The acceptance search: windows of 2,001 blocks backwards from the latest block, over the
// generated filterer and a chain that honours the id topic.
class AcceptanceSearchTest : public ProducerTest {
 protected:
  // The base set-up runs first, because it installs the address book and a chain function that
  // this one then replaces.
  void SetUp() override {
    ProducerTest::SetUp();
    chain->filterLogs.fn = [this](const ethrpc::FilterQuery& q) -> rt::Result<std::vector<ethrpc::Log>> {
      const auto from = static_cast<uint64_t>(*q.fromBlock);
      const auto to = static_cast<uint64_t>(*q.toBlock);
      std::lock_guard lock(mu);
      // Noted before the failure is returned, unlike in the base fixture, so that a failed query
      // can be counted.
      ranges.emplace_back(from, to);
      if (failQuery) return rt::New("range unavailable");
      std::vector<ethrpc::Log> out;
      for (auto it = logs.lower_bound(from); it != logs.end() && it->first <= to; ++it) {
        for (const auto& l : it->second) {
          // Topic position 1 holds the transaction id. A position that is missing or empty in the
          // query matches anything; otherwise one of the listed ids has to be equal.
          const bool idMatches = q.topics.size() < 2 || q.topics[1].empty() ||
                                 std::find(q.topics[1].begin(), q.topics[1].end(), l.topics.at(1)) != q.topics[1].end();
          if (idMatches && (q.topics.empty() || q.topics[0].empty() || q.topics[0][0] == l.topics.at(0))) out.push_back(l);
        }
      }
      return out;
    };
    auto f = consensusmain::NewConsensusMainFilterer(fakes::KeyAddress(1), std::make_shared<zksync::BindBackend>(chain));
    ASSERT_TRUE(f.has_value());
    factory->main->acceptedFilterer = std::make_shared<const consensusmain::ConsensusMainFilterer>(std::move(*f));
  }
  bool failQuery = false;
};

TEST_F(AcceptanceSearchTest, WindowsBackwardsFromTheLatestBlock) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    std::string name;
    uint64_t latest;
    std::optional<uint64_t> acceptedAt;  // of Tx(1); Tx(2) is always accepted at block 4,999
    Ranges queried;
    std::optional<uint64_t> found;
  };
  // A window reaches 2,000 blocks below its end, both ends included. From 5000 the first is 3000
  // to 5000, the next ends at 2999 and starts at 999, and the last ends at 998 and is cut off at
  // 0. The search stops at the first window with a match, so the ranges list also shows that no
  // further one was read.
  const std::vector<Case> cases = {
      {"in the first window", 5000, 3000, {{3000, 5000}}, 3000},
      {"just below the first window", 5000, 2999, {{3000, 5000}, {999, 2999}}, 2999},
      {"in the last, shorter window", 5000, 0, {{3000, 5000}, {999, 2999}, {0, 998}}, 0},
      {"at the latest block", 2000, 2000, {{0, 2000}}, 2000},
      {"nowhere", 5000, std::nullopt, {{3000, 5000}, {999, 2999}, {0, 998}}, std::nullopt},
      {"a chain of one block", 0, std::nullopt, {{0, 0}}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      // The lock ends with this block because Add takes the same mutex.
      std::lock_guard lock(mu);
      logs.clear();
      ranges.clear();
    }
    c = Make();  // parses the ABIs the logs are written with
    if (tc.acceptedAt) Add(*tc.acceptedAt, "TransactionAccepted", Tx(1));
    // With the latest block at 5000 this log lies in the first window. A search that ignored the
    // transaction id would stop there and report 4999.
    Add(4999, "TransactionAccepted", Tx(2));
    chain->blockNumber.fn = [&] { return rt::Result<uint64_t>(tc.latest); };
    auto got = c->FindAcceptanceBlock(rt::Context::Background(), Tx(1));
    if (tc.found) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *tc.found);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "no TransactionAccepted event found for txID " + eth::HexEncode(Tx(1).bytes));
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(ranges, tc.queried);
    c->Close();
  }
}

TEST_F(AcceptanceSearchTest, FailuresEndTheSearch) {
  c = Make();
  chain->blockNumber.fn = [] { return rt::Result<uint64_t>(rt::New("head unavailable")); };
  auto noHead = c->FindAcceptanceBlock(rt::Context::Background(), Tx(1));
  ASSERT_FALSE(noHead);
  EXPECT_EQ(noHead.error().Message(), "get latest block number: head unavailable");

  // At 5000 two older windows remain after the first, so a search that went on after the failure
  // would show up as more ranges.
  chain->blockNumber.fn = [] { return rt::Result<uint64_t>(5000); };
  failQuery = true;
  auto noLogs = c->FindAcceptanceBlock(rt::Context::Background(), Tx(1));
  ASSERT_FALSE(noLogs);
  EXPECT_NE(noLogs.error().Message().find("range unavailable"), std::string::npos) << noLogs.error().Message();
  std::lock_guard lock(mu);
  // The single entry comes from the second search. It also shows that the first one, which had no
  // latest block, made no query at all.
  EXPECT_EQ(ranges.size(), 1u);  // no older window after a failed one
}

}  // namespace
}  // namespace tw::contracts
