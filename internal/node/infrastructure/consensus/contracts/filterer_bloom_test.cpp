// The bloom-checked filter over scripted blocks: which empty blocks are re-checked, how each
// check settles, and the fast and slow retries on a clock that never blocks; and over blocks
// recorded from anvil (test/vectors/blooms.json, by tools/vectors/blooms.js).

#include <array>
#include <map>
#include <mutex>
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/contracts/bloom.hpp"
#include "internal/node/infrastructure/consensus/contracts/fakes_test.hpp"
#include "internal/node/infrastructure/consensus/contracts/filterer.hpp"
#include "internal/platform/eth/bloom.hpp"
#include "test/support/support.hpp"
#include "test/vectors/vectors.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;

using fakes::Addr;
using fakes::Topic;

// A log made without topics can answer only a query that names no ids, because both filters in
// these tests compare ids with the first topic and skip a log that has none.
ethrpc::Log L(uint64_t block, eth::Address a, std::vector<eth::Hash> topics = {}) {
  ethrpc::Log l;
  l.blockNumber = block;
  l.address = a;
  l.topics = std::move(topics);
  return l;
}

// The scripted tests query kMain alone and ask for kWanted or for no id. Logs of kOther are
// therefore never an address match, and logs with kUnwanted answer only a query without ids; both
// still set bits in the bloom.
const eth::Address kMain = Addr(1);
const eth::Address kOther = Addr(2);
const eth::Hash kWanted = Topic(7);
const eth::Hash kUnwanted = Topic(8);

// A chain of scripted blocks: what the range query answers (until a block's withheld answers
// are used up), what the whole block holds, and each header's bloom.
class Blocks {
 public:
  struct Block {
    std::vector<ethrpc::Log> logs;     // every log of the block
    // Only a single-block query that names an address uses one up. A range of several blocks
    // misses the block without lowering the count, and a query with no address sees the logs at
    // once, so the number a case needs depends on which queries reach the block.
    int withheld = 0;                  // queries of the block that answer nothing first
    // A set value replaces the computed bloom even when it holds no bytes, so an empty Bytes is
    // not the same as nullopt: the header then carries a bloom of length zero.
    std::optional<eth::Bytes> bloom = std::nullopt;  // none: the bloom of the logs
  };
  std::map<uint64_t, Block> blocks;
  std::atomic<uint64_t> latest{0};

  // The logs of [from, to] that match the addresses and first topics (none: any).
  RangeFilter Filter(std::vector<eth::Address> addresses, std::vector<eth::Hash> ids, std::atomic<int>* calls) {
    // The returned function copies its addresses and ids but keeps raw pointers to this object and
    // to the counter, so both must outlive it. The lock covers the withheld counts, which a query
    // changes as it reads.
    return [this, addresses, ids, calls](const rt::Context&, uint64_t from, uint64_t to) -> rt::Result<std::vector<ethrpc::Log>> {
      ++*calls;
      std::lock_guard lock(mu_);
      std::vector<ethrpc::Log> out;
      for (auto& [n, b] : blocks) {
        if (n < from || n > to) continue;
        // With withheld at 2, the first two single-block queries for the address answer nothing
        // and the third gets the logs. The count drops once per query, whatever number of logs the
        // block has.
        if (b.withheld > 0 && from == to && !addresses.empty()) {
          --b.withheld;
          continue;
        }
        if (b.withheld > 0 && from != to) continue;  // the range query misses it too
        for (const auto& l : b.logs) {
          if (!addresses.empty() && std::find(addresses.begin(), addresses.end(), l.address) == addresses.end()) continue;
          // Ids are alternatives for the first topic only. The check for empty topics comes first
          // because a log may have none and topics[0] would then be out of bounds.
          if (!ids.empty() && (l.topics.empty() || std::find(ids.begin(), ids.end(), l.topics[0]) == ids.end())) continue;
          out.push_back(l);
        }
      }
      return out;
    };
  }
  HeaderLookup Headers() {
    return [this](const rt::Context&, std::optional<uint64_t> n) -> rt::Result<ethrpc::Header> {
      // Counts lookups of the latest header as well as those by number, so a test that expects an
      // exact count has to allow for both.
      ++headerCalls;
      ethrpc::Header h;
      // A lookup without a number stands for the latest block. Only the number is filled in, so
      // its bloom must not be used.
      if (!n) {
        h.number = latest.load();
        return h;
      }
      h.number = *n;
      std::lock_guard lock(mu_);
      // The zeroed bloom is also the answer for a block that was not scripted: it claims nothing,
      // so a check of such a block ends empty after one header read.
      h.bloom.assign(eth::kLogsBloomSize, 0);
      auto it = blocks.find(*n);
      if (it == blocks.end()) return h;
      if (it->second.bloom) {
        h.bloom = *it->second.bloom;
        return h;
      }
      // All logs of the block share one set of bits. The address of one log and the id of another
      // are then both present although no single log has the two, which is how the compound false
      // positive case comes about.
      for (const auto& l : it->second.logs) {
        std::span<uint8_t, eth::kLogsBloomSize> bits(h.bloom.data(), eth::kLogsBloomSize);
        eth::LogsBloomAdd(bits, l.address.Span());
        for (const auto& t : l.topics) eth::LogsBloomAdd(bits, t.Span());
      }
      return h;
    };
  }
  std::atomic<int> headerCalls{0};

 private:
  std::mutex mu_;
};

// Holds the scripted chain, the head and one counter per kind of query. A head of 0 means that
// none has been seen, so a test that leaves it alone has its empty blocks checked. The clock
// records the waits asked of it instead of sleeping.
class BloomFilterTest : public ::testing::Test {
 protected:
  // Builds the three queries over the same chain with separate counters, so a test can tell which
  // of them was asked. A false flag passes an empty function, which switches that check off, and a
  // null headersRead leaves out the shared header read.
  rt::Result<std::vector<ethrpc::Log>> Run(uint64_t start, uint64_t end, std::vector<eth::Hash> ids, bool withAddressOnly,
                                           bool withBlockWide, HeadersRead headersRead = nullptr) {
    const std::vector<eth::Address> addresses = {kMain};
    const RangeFilter filter = chain.Filter(addresses, ids, &rangeCalls);
    const RangeFilter addressOnly = withAddressOnly ? chain.Filter(addresses, {}, &addressOnlyCalls) : RangeFilter{};
    const RangeFilter blockWide = withBlockWide ? chain.Filter({}, {}, &blockWideCalls) : RangeFilter{};
    return FilterLogsWithBloomCheck(rt::Context::Background(), start, end, addresses, ids, filter, addressOnly, blockWide,
                                    chain.Headers(), BloomCheckEnv{&head, clock, log.CtxLogger(), std::move(headersRead)});
  }
  static std::vector<uint64_t> BlocksOf(const std::vector<ethrpc::Log>& logs) {
    std::vector<uint64_t> out;
    for (const auto& l : logs) out.push_back(l.blockNumber);
    return out;
  }

  Blocks chain;
  threads::ValueR<uint64_t> head{0};
  std::shared_ptr<testsupport::JumpClock> clock = std::make_shared<testsupport::JumpClock>();
  testsupport::CaptureLogger log;
  std::atomic<int> rangeCalls{0}, addressOnlyCalls{0}, blockWideCalls{0};
};

TEST_F(BloomFilterTest, ARangeWithLogsInEveryBlockIsOneQuery) {
  chain.blocks = {{5, {{L(5, kMain, {kWanted})}}}, {6, {{L(6, kMain, {kWanted})}}}};
  auto r = Run(5, 6, {kWanted}, true, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(BlocksOf(*r), (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(rangeCalls, 1);
  // Both blocks returned a log, so there is no empty block to check and no reason to read a
  // header.
  EXPECT_EQ(chain.headerCalls, 0);
}

TEST_F(BloomFilterTest, EmptyBlocksFarBelowTheHeadAreTrusted) {
  // The gate is 1,000 blocks wide, its edge included. Block 1000 lies 1,001 below head 2001 and is
  // accepted without a header; block 1001 lies exactly 1,000 below and is checked.
  head.Set(2001);
  EXPECT_TRUE(Run(1000, 1000, {kWanted}, true, true));
  EXPECT_EQ(chain.headerCalls, 0);
  EXPECT_TRUE(Run(1001, 1001, {kWanted}, true, true));  // within the gate: its header is read
  EXPECT_EQ(chain.headerCalls, 1);
  head.Set(0);  // no head seen: every empty block is checked
  EXPECT_TRUE(Run(1, 1, {kWanted}, true, true));
  EXPECT_EQ(chain.headerCalls, 2);
}

// The empty blocks near the head that a range leaves have their headers read together before
// the checks; a failed read leaves each check to read its own.
TEST_F(BloomFilterTest, TheHeadersOfTheCheckedBlocksAreReadTogether) {
  struct Case {
    const char* name;
    bool readFails;
    int wantTogether, wantAlone;
  };
  head.Set(100);
  // Block 12 holds a wanted log the range query missed once: its check finds it.
  chain.blocks = {{12, {.logs = {L(12, kMain, {kWanted})}, .withheld = 1}}};
  for (const auto& c : std::vector<Case>{{"one read", false, 1, 0}, {"the read fails", true, 1, 20}}) {
    // The check in the case before may have used up the withheld answer, so it is set again.
    // Without it the range query would find the log and block 12 would not be checked.
    chain.blocks[12].withheld = 1;
    chain.headerCalls = 0;
    int together = 0;
    std::vector<uint64_t> asked;
    auto lookup = chain.Headers();
    HeadersRead read = [&](const rt::Context& ctx, const std::vector<uint64_t>& blocks)
        -> rt::Result<std::map<uint64_t, ethrpc::Header>> {
      // Counted before the failure is returned, so both cases expect one call: a refused shared
      // read is not tried again.
      ++together;
      asked = blocks;
      if (c.readFails) return rt::New("batch refused");
      std::map<uint64_t, ethrpc::Header> out;
      // The lookup used here is the counting one, so 20 blocks raise headerCalls by 20. Taking
      // them off again leaves just the reads the checks made themselves: 0 when this read succeeds
      // and 20 when it fails.
      for (uint64_t b : blocks) out.emplace(b, *lookup(ctx, b));
      chain.headerCalls -= static_cast<int>(blocks.size());  // not the checks' own reads
      return out;
    };
    auto r = Run(1, 20, {kWanted}, true, true, read);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(BlocksOf(*r), (std::vector<uint64_t>{12})) << c.name;
    EXPECT_EQ(together, c.wantTogether) << c.name;
    // Block 12 is among the 20, because the range query returned nothing for it either.
    EXPECT_EQ(asked.size(), 20u) << c.name;
    EXPECT_EQ(chain.headerCalls, c.wantAlone) << c.name;
  }
}

// Each case replaces block 9 between two blocks that have a matching log, so block 9 is the only
// one checked. The head stays 0, which keeps the proximity gate from accepting it unchecked.
TEST_F(BloomFilterTest, HowAnEmptyBlockSettles) {
  struct Case {
    std::string name;
    Blocks::Block block;
    std::vector<eth::Hash> ids;
    bool addressOnly, blockWide;
    size_t wantLogs;
    int wantRangeCalls;  // the range query and the fast attempts
    std::string wantLine;
  };
  // The counts follow from who uses up withheld answers. With 3 withheld and the address-only
  // check on, that check takes one and two fast attempts take the others; the third attempt gets
  // the log, so there are 1 + 3 = 4 range calls. With 2 withheld and no extra checks, two fast
  // attempts take both and the total is again 4. Where a bloom or an extra check settles the
  // block, only the first range query is counted.
  const std::vector<Case> cases = {
      {"an all-zero bloom", {{}, 0, eth::Bytes(eth::kLogsBloomSize, 0)}, {kWanted}, true, true, 0, 1, ""},
      {"a bloom without the address", {{L(9, kOther, {kWanted})}, 0, std::nullopt}, {kWanted}, true, true, 0, 1, ""},
      {"the address but none of the ids", {{L(9, kMain, {kUnwanted})}, 1, std::nullopt}, {kWanted}, false, false, 0, 1, ""},
      {"address bits and id bits from different logs: compound false positive",
       {{L(9, kMain, {kUnwanted}), L(9, kOther, {kWanted})}, 0, std::nullopt}, {kWanted}, true, true, 0, 1,
       "Compound bloom false positive: address has non-matching events in this block"},
      {"another contract's logs set the address bits: block-wide false positive",
       {{L(9, kOther), L(9, kOther, {kWanted})}, 0, eth::Bytes{}}, {}, false, true, 0, 1,
       "Bloom false positive: block has logs of other contracts only"},
      {"the block-wide query finds the wanted logs the range query missed",
       {{L(9, kMain, {kWanted})}, 1, std::nullopt}, {kWanted}, false, true, 1, 1, ""},
      {"logs withheld twice come on the third fast attempt",
       {{L(9, kMain, {kWanted})}, 3, std::nullopt}, {kWanted}, true, false, 1, 4,
       "Bloom indicates events should exist but FilterLogs returned empty, retrying"},
      {"no ids: an address match alone goes to the fast retry",
       {{L(9, kMain, {kUnwanted})}, 2, std::nullopt}, {}, false, false, 1, 4,
       "Bloom indicates events should exist but FilterLogs returned empty, retrying"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log.Clear();
    rangeCalls = 0;
    // Scripting the blocks anew also restores block 9's withheld count. The first query spans 8 to
    // 10, so it misses a withheld block without using up an answer.
    chain.blocks = {{8, {{L(8, kMain, {kWanted})}}}, {9, k.block}, {10, {{L(10, kMain, {kWanted})}}}};
    auto r = Run(8, 10, k.ids, k.addressOnly, k.blockWide);
    ASSERT_TRUE(r) << r.error().Message();
    // Blocks 8 and 10 give one log each in every case, with or without ids, so the sum shows what
    // the check of block 9 added.
    EXPECT_EQ(r->size(), 2 + k.wantLogs);
    if (k.wantLogs) {
      EXPECT_EQ(BlocksOf(*r), (std::vector<uint64_t>{8, 9, 10}));  // rebuilt in block order
    }
    EXPECT_EQ(rangeCalls, k.wantRangeCalls);
    if (!k.wantLine.empty()) {
      EXPECT_EQ(log.Count(k.wantLine), 1u);
    }
    // No case may reach the slow retry: each one settles by its bloom, by an extra query or within
    // the fast attempts.
    EXPECT_EQ(log.Count("Bloom mismatch persisting after fast retry; sleeping before next attempt"), 0u);
  }
}

TEST_F(BloomFilterTest, AnEmptyBlockNearTheHeadWaitsOutTheSlowRetry) {
  head.Set(100);
  // So many answers are withheld that the log does not appear in this test. Only a change of the
  // head can end the retries.
  chain.blocks = {{50, {{L(50, kMain, {kWanted})}, 1'000'000, std::nullopt}}};
  // After the sixth slow round the head moves past the gate.
  std::atomic<int> slowRounds{0};
  const std::vector<eth::Address> addresses = {kMain};
  RangeFilter base = chain.Filter(addresses, {kWanted}, &rangeCalls);
  RangeFilter filter = [&](const rt::Context& c, uint64_t from, uint64_t to) {
    // The first query and the ten fast attempts make eleven calls, so rangeCalls is 11 or more
    // only from the first slow attempt on, and the short circuit keeps slowRounds at 0 until then.
    // On the sixth slow attempt the head becomes 1051, which puts block 50 1,001 blocks below it,
    // one past the gate.
    if (rangeCalls >= 11 && ++slowRounds == 6) head.Set(1051);
    return base(c, from, to);
  };
  // The stats belong to no fixture object and may already hold what other tests added, so only the
  // differences between two readings are compared.
  const BloomMismatchStats before = GetBloomMismatchStats();
  auto r = FilterLogsWithBloomCheck(rt::Context::Background(), 50, 50, addresses, {kWanted}, filter, RangeFilter{},
                                    RangeFilter{}, chain.Headers(), BloomCheckEnv{&head, clock, log.CtxLogger()});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->empty());
  // Ten attempts have nine pauses between them. The slow waits then start at one minute and double
  // up to 480 seconds; the next doubling would give 960, but the wait is held at 600.
  std::vector<rt::Duration> want(9, 500ms);  // between the ten fast attempts
  for (auto w : {60s, 120s, 240s, 480s, 600s, 600s}) want.push_back(w);
  EXPECT_EQ(clock->Waits(), want);
  const BloomMismatchStats after = GetBloomMismatchStats();
  EXPECT_EQ(after.EnteredSlowRetry - before.EnteredSlowRetry, 1u);
  EXPECT_EQ(after.SlowRetryAttempts - before.SlowRetryAttempts, 6u);
  // Giving up on the logs counts as accepted, not as resolved. The result is an empty list and no
  // error, so a caller sees no difference from a block that really is empty.
  EXPECT_EQ(after.Accepted - before.Accepted, 1u);
  EXPECT_EQ(after.ResolvedByLogs - before.ResolvedByLogs, 0u);
  auto accepted = log.Find("Bloom mismatch accepted: head moved past proximity gate; trusting empty result");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].Get("attempts"), "6");
  EXPECT_EQ(log.Find("Bloom mismatch persisting after fast retry; sleeping before next attempt")[0].Get("nextRetryIn"), "1m0s");
  EXPECT_EQ(log.Count("Bloom retry: block still empty, retrying"), 9u);
}

TEST_F(BloomFilterTest, SlowRetryEndsWithLogsAndCountsThem) {
  head.Set(100);
  chain.blocks = {{50, {{L(50, kMain, {kWanted})}, 12, std::nullopt}}};  // the range query, ten fast, one slow
  const BloomMismatchStats before = GetBloomMismatchStats();
  // Both extra checks are off on purpose: an address-only query would use up one of the twelve
  // withheld answers and shift the count of slow attempts.
  auto r = Run(50, 50, {kWanted}, false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  const BloomMismatchStats after = GetBloomMismatchStats();
  EXPECT_EQ(after.ResolvedByLogs - before.ResolvedByLogs, 1u);
  // The twelve withheld answers go to the first query, the ten fast attempts and the first slow
  // one. The second slow attempt, thirteenth query in all, returns the log.
  EXPECT_EQ(after.SlowRetryAttempts - before.SlowRetryAttempts, 2u);
  EXPECT_EQ(log.Count("Bloom mismatch self-resolved: logs returned after slow retry"), 1u);
}

TEST_F(BloomFilterTest, WithNoHeadSeenTheGateUsesTheLatestHeader) {
  chain.blocks = {{50, {{L(50, kMain, {kWanted})}, 1'000'000, std::nullopt}}};
  // The fixture's head stays 0, so the distance is measured from the header lookup without a
  // number. At 60, block 50 is well inside the gate.
  chain.latest = 60;
  std::atomic<int> slow{0};
  const std::vector<eth::Address> addresses = {kMain};
  RangeFilter base = chain.Filter(addresses, {kWanted}, &rangeCalls);
  RangeFilter filter = [&](const rt::Context& c, uint64_t from, uint64_t to) {
    // The latest header moves on during the third slow attempt, and that same attempt ends the
    // wait. The latest number is therefore read again after an empty slow attempt, not once at the
    // start.
    if (rangeCalls >= 11 && ++slow == 3) chain.latest = 1051;
    return base(c, from, to);
  };
  auto r = FilterLogsWithBloomCheck(rt::Context::Background(), 50, 50, addresses, {kWanted}, filter, RangeFilter{},
                                    RangeFilter{}, chain.Headers(), BloomCheckEnv{&head, clock, log.CtxLogger()});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(slow, 3);
  EXPECT_EQ(log.Find("Bloom mismatch accepted: head moved past proximity gate; trusting empty result")[0].Get("headBlockNumber"),
            "1051");
}

TEST_F(BloomFilterTest, FailuresOfTheChecks) {
  // The withheld answer makes the first query of block 9 come back empty, which is what sends the
  // block to the header lookup that fails.
  chain.blocks = {{9, {{L(9, kMain, {kWanted})}, 1, std::nullopt}}};
  const std::vector<eth::Address> addresses = {kMain};
  const BloomCheckEnv env{&head, clock, log.CtxLogger()};
  HeaderLookup noHeader = [](const rt::Context&, std::optional<uint64_t>) -> rt::Result<ethrpc::Header> {
    return rt::New("header gone");
  };
  auto r = FilterLogsWithBloomCheck(rt::Context::Background(), 9, 9, addresses, {kWanted},
                                    chain.Filter(addresses, {kWanted}, &rangeCalls), {}, {}, noHeader, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fetch header for block 9: header gone");

  int calls = 0;
  RangeFilter failsOnRetry = [&](const rt::Context&, uint64_t, uint64_t) -> rt::Result<std::vector<ethrpc::Log>> {
    // The first call is the range query and has to be empty for the check to start. The chain's
    // real header claims both the address and the id, so the second call is the first fast
    // attempt.
    if (calls++ == 0) return std::vector<ethrpc::Log>{};
    return rt::New("node down");
  };
  auto f = FilterLogsWithBloomCheck(rt::Context::Background(), 9, 9, addresses, {kWanted}, failsOnRetry, {}, {},
                                    chain.Headers(), env);
  ASSERT_FALSE(f);
  // The failure ends the whole call instead of passing for an empty block, and both layers name
  // the block in the message.
  EXPECT_EQ(f.error().Message(), "bloom retry for block 9: retry filter for block 9: node down");
  EXPECT_EQ(calls, 2);  // the fast retry stops at the failure
}

TEST(PrefetchedHeadersTest, HeldHeadersNeedNoLookup) {
  int asked = 0;
  HeaderLookup chainLookup = [&](const rt::Context&, std::optional<uint64_t> n) -> rt::Result<ethrpc::Header> {
    ++asked;
    ethrpc::Header h;
    // The two sources differ in their time, 99 for the held header and 1 for the looked-up one, so
    // the value shows which of them answered.
    h.number = n;
    h.time = 1;
    return h;
  };
  ethrpc::Header held;
  held.number = 5;
  held.time = 99;
  auto lookup = WithPrefetchedHeaders({{5, held}}, chainLookup);
  EXPECT_EQ(lookup(rt::Context::Background(), 5)->time, 99u);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(lookup(rt::Context::Background(), 6)->time, 1u);
  EXPECT_EQ(asked, 1);
}

// Blocks recorded from anvil with the stand-ins: the headers' blooms as anvil built them and
// every log of the stretch. A query of a block that lags answers without that block's logs.
class RecordedBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& v = testing::LoadVectors("blooms.json");
    const auto& o = v.as_object();
    main = *eth::Address::Parse(testing::Str(o.at("addresses"), "ConsensusMain"));
    for (const auto& [name, id] : o.at("ids").as_object()) ids[std::string(name)] = *eth::Hash::Parse(std::string(id.as_string()));
    first = o.at("firstBlock").to_number<uint64_t>();
    last = o.at("lastBlock").to_number<uint64_t>();
    compound = o.at("compoundFalsePositive").to_number<uint64_t>();
    addressOnlyFp = o.at("addressFalsePositive").to_number<uint64_t>();
    for (const auto& b : o.at("mainEventBlocks").as_array()) mainEventBlocks.push_back(b.to_number<uint64_t>());
    for (const auto& b : o.at("emptyBlocks").as_array()) emptyBlocks.push_back(b.to_number<uint64_t>());
    for (const auto& h : o.at("headers").as_array()) blooms[h.at("number").to_number<uint64_t>()] = testing::HexBytes(h, "logsBloom");
    for (const auto& l : o.at("logs").as_array()) {
      // Each recorded log is turned back into JSON text so that it goes through the RPC layer's
      // own decoder.
      auto decoded = ethrpc::DecodeLog(boost::json::serialize(l));
      ASSERT_TRUE(decoded) << decoded.error().Message();
      logs.push_back(*decoded);
    }
    // The tests loop over these logs and would pass without checking anything if there were none.
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_FALSE(logs.empty());
  }
  std::vector<eth::Hash> SyncIds() const {
    return {ids.at("TransactionAccepted"), ids.at("TransactionFinalized"), ids.at("VoteRevealed"), ids.at("TransactionActivated")};
  }
  RangeFilter Filter(std::vector<eth::Address> addresses, std::vector<eth::Hash> wanted) {
    return [this, addresses, wanted](const rt::Context&, uint64_t from, uint64_t to) -> rt::Result<std::vector<ethrpc::Log>> {
      std::lock_guard lock(mu);
      ++queries;
      std::set<uint64_t> lagging;
      // A query that covers a lagging block uses up one answer, whatever its width or addresses,
      // unlike the withheld count of the scripted chain. The lagging blocks are gathered before
      // the logs are read, so a block with several logs is hidden as a whole and counted once.
      for (auto& [block, left] : lag) {
        if (block >= from && block <= to && left > 0) {
          --left;
          lagging.insert(block);
        }
      }
      std::vector<ethrpc::Log> out;
      for (const auto& l : logs) {
        if (l.blockNumber < from || l.blockNumber > to || lagging.contains(l.blockNumber)) continue;
        if (!addresses.empty() && std::find(addresses.begin(), addresses.end(), l.address) == addresses.end()) continue;
        if (!wanted.empty() && (l.topics.empty() || std::find(wanted.begin(), wanted.end(), l.topics[0]) == wanted.end())) continue;
        out.push_back(l);
      }
      return out;
    };
  }
  HeaderLookup Headers() {
    return [this](const rt::Context&, std::optional<uint64_t> n) -> rt::Result<ethrpc::Header> {
      ethrpc::Header h;
      h.number = n.value_or(last);
      // Throws for a block that was not recorded, so queries have to stay between first and last.
      h.bloom = blooms.at(*h.number);
      return h;
    };
  }
  // The node's query of the range: consensus main's sync events, with the address-only and
  // block-wide checks.
  rt::Result<std::vector<ethrpc::Log>> Run(uint64_t from, uint64_t to) {
    const std::vector<eth::Address> addresses = {main};
    const auto wanted = SyncIds();
    return FilterLogsWithBloomCheck(rt::Context::Background(), from, to, addresses, wanted, Filter(addresses, wanted),
                                    Filter(addresses, {}), Filter({}, {}), Headers(), BloomCheckEnv{&head, clock, log.CtxLogger()});
  }
  // Works out the expected answer straight from the recorded logs, leaving lag aside, in the order
  // they were recorded.
  std::vector<ethrpc::Log> Wanted(uint64_t from, uint64_t to) const {
    const auto wanted = SyncIds();
    std::vector<ethrpc::Log> out;
    for (const auto& l : logs) {
      if (l.blockNumber >= from && l.blockNumber <= to && l.address == main && !l.topics.empty() &&
          std::find(wanted.begin(), wanted.end(), l.topics[0]) != wanted.end()) {
        out.push_back(l);
      }
    }
    return out;
  }

  eth::Address main;
  std::map<std::string, eth::Hash> ids;
  uint64_t first = 0, last = 0, compound = 0, addressOnlyFp = 0;
  std::vector<uint64_t> mainEventBlocks, emptyBlocks;
  std::map<uint64_t, eth::Bytes> blooms;
  std::vector<ethrpc::Log> logs;
  // Guards lag and queries, which the filters change. It is not recursive, so it must be free when
  // a filter is called.
  std::mutex mu;
  std::map<uint64_t, int> lag;
  int queries = 0;
  threads::ValueR<uint64_t> head{0};
  std::shared_ptr<testsupport::JumpClock> clock = std::make_shared<testsupport::JumpClock>();
  testsupport::CaptureLogger log;
};

TEST_F(RecordedBlocksTest, TheBloomHoldsEveryAddressAndIdOfItsBlocksLogs) {
  // A bloom may claim too much but not too little: a log missed here would let the filter accept
  // an empty answer for a block that has logs.
  for (const auto& l : logs) {
    SCOPED_TRACE(l.blockNumber);
    const std::vector<eth::Address> address = {l.address};
    ASSERT_FALSE(l.topics.empty());
    const std::vector<eth::Hash> id = {l.topics[0]};
    EXPECT_TRUE(bloomMatchesQuery(blooms.at(l.blockNumber), address, id));
    EXPECT_TRUE(bloomMatchesQuery(blooms.at(l.blockNumber), address, {}));
  }
  // Both false positives claim consensus main's TransactionAccepted; the empty blocks claim nothing.
  const std::vector<eth::Address> mainOnly = {main};
  const std::vector<eth::Hash> accepted = {ids.at("TransactionAccepted")};
  EXPECT_TRUE(bloomMatchesQuery(blooms.at(compound), mainOnly, accepted));
  EXPECT_TRUE(bloomMatchesQuery(blooms.at(addressOnlyFp), mainOnly, accepted));
  for (uint64_t b : emptyBlocks) EXPECT_FALSE(bloomMatchesQuery(blooms.at(b), mainOnly, {})) << b;
  // The same bloom does not claim VoteRevealed, so the match above depends on the id's bits as
  // well as the address's.
  EXPECT_FALSE(bloomMatchesQuery(blooms.at(addressOnlyFp), mainOnly, std::vector<eth::Hash>{ids.at("VoteRevealed")}));
}

TEST_F(RecordedBlocksTest, HowTheRecordedBlocksSettle) {
  struct Case {
    std::string name;
    std::map<uint64_t, int> lag;  // queries of a block that answer without its logs
    // The second case adds five queries to the four of the first: the address-only check, the
    // block-wide check and three fast attempts. The range query is shared. Its five lagging
    // answers go to the range query, the two checks and the first two fast attempts.
    int wantQueries;
    size_t wantFastRetries;  // "Bloom retry: block still empty, retrying" lines
  };
  const uint64_t acceptedBlock = mainEventBlocks.back();
  const std::vector<Case> cases = {
      // One range query; each false positive one check (address-only for the compound one,
      // address-only then block-wide for the other), no fast retry.
      {"both false positives settle at once", {}, 4, 0},
      // The range, the address-only and the block-wide query miss the block, and two fast
      // attempts: the third has the logs.
      {"logs withheld twice come on the third fast attempt", {{acceptedBlock, 5}}, 4 + 5, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log.Clear();
    {
      // The block ends the lock before Run, whose filters take the same mutex and would otherwise
      // deadlock.
      std::lock_guard lock(mu);
      lag = tc.lag;
      queries = 0;
    }
    head.Set(last);  // every block is near the head
    auto r = Run(first, last);
    ASSERT_TRUE(r) << r.error().Message();
    const auto want = Wanted(first, last);
    // Fatal, because the loop below indexes the result by the expected size.
    ASSERT_EQ(r->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(r->at(i).blockNumber, want[i].blockNumber);
      EXPECT_EQ(r->at(i).index, want[i].index);
    }
    EXPECT_EQ(queries, tc.wantQueries);
    EXPECT_EQ(log.Count("Compound bloom false positive: address has non-matching events in this block"), 1u);
    // Fatal for the same reason: the next line takes the first matching entry.
    ASSERT_EQ(log.Count("Bloom false positive: block has logs of other contracts only"), 1u);
    EXPECT_EQ(log.Find("Bloom false positive: block has logs of other contracts only")[0].Get("block"), std::to_string(addressOnlyFp));
    EXPECT_EQ(log.Count("Bloom retry: block still empty, retrying"), tc.wantFastRetries);
    EXPECT_EQ(log.Count("Bloom mismatch persisting after fast retry; sleeping before next attempt"), 0u);
  }
}

}  // namespace
}  // namespace tw::contracts
