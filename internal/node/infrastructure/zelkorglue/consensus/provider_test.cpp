// The latest-transaction provider over a scripted contract client: the backward page walk,
// the effect test and the error texts of both lists.

#include "internal/node/infrastructure/zelkorglue/consensus/provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "internal/node/infrastructure/zelkorglue/consensus/testing/fake_contracts.hpp"
#include "test/support/support.hpp"

namespace tw::zelkorconsensus {
namespace {

using testing::FakeContracts;
using testing::Tx;

// One row of the table: how the fake is scripted, which of the four methods is called, and what
// must come back. Fields left out of a row keep defaults that mean no failure, no exclusion and
// the zero record.
struct Case {
  std::string name{};
  // Chooses both the list that is filled and the pair of methods that is called.
  bool finalized = false;
  std::vector<ConsensusDataTransactionData> list{};
  std::set<uint8_t> failingData{};       // ids whose GetAllData fails
  std::map<uint8_t, uint8_t> results{};  // TxExecutionResult by id (default 1)
  int failPage = -1;                   // the page read (0-based) that fails
  bool failCount = false;
  // 0 calls the plain method; any other id calls the Excluding form.
  uint8_t exclude = 0;
  uint8_t want = 0;  // the id returned; 0: the zero record
  // The full sequence of reads, compared in order, so an extra or missing read fails the case.
  std::vector<std::string> calls{};
  // When empty the call must succeed; otherwise the whole message must match.
  std::string error{};
  // How many times the message about a failed effect test must appear in the log.
  size_t debugLines = 0;
};

// Ids run from 1 to n in list order, so index i holds id i + 1 and the newest transaction has id
// n.
std::vector<ConsensusDataTransactionData> Ids(uint8_t n) {
  std::vector<ConsensusDataTransactionData> out;
  for (uint8_t i = 1; i <= n; ++i) out.push_back(Tx(i));
  return out;
}

// Runs each row against a fresh fake, logger and provider, so no counters or recorded calls carry
// over between cases.
TEST(TransactionsProviderTest, FindsTheNewestTransactionWithAnEffect) {
  auto third = Ids(3);
  // Index 2 is id 3. Ids 3 and 2 both fail on their own fields, so the only data read expected is
  // the one for id 1.
  third[2].TxExecutionHash = {};    // newest: no execution hash
  third[1].LastRound.Result = 2;    // before it: no majority agreement
  std::vector<Case> cases = {
      {.name = "no accepted transactions", .calls = {"count accepted"}},
      {.name = "count 7: one page, the last index first",
       .list = Ids(7),
       .want = 7,
       .calls = {"count accepted", "page accepted 0 7", "data 7"}},
      {.name = "field tests before the chain read",
       .list = third,
       .want = 1,
       .calls = {"count accepted", "page accepted 0 3", "data 1"}},
      {.name = "the excluded transaction is passed over",
       .list = Ids(3),
       .exclude = 3,
       .want = 2,
       .calls = {"count accepted", "page accepted 0 3", "data 2"}},
      {.name = "a failed effect test costs only that candidate",
       .list = Ids(3),
       .failingData = {3},
       .want = 2,
       .calls = {"count accepted", "page accepted 0 3", "data 3", "data 2"},
       .debugLines = 1},
      {.name = "an unsuccessful run has no effect",
       .list = Ids(2),
       .results = {{2, 2}},
       .want = 1,
       .calls = {"count accepted", "page accepted 0 2", "data 2", "data 1"}},
      {.name = "25: pages 15+10, 5+10, 0+5, nothing qualifies",
       .list = Ids(25),
       .results = [] {
         // Result 0 for all 25 ids forces the walk through every page down to index 0.
         std::map<uint8_t, uint8_t> m;
         for (uint8_t i = 1; i <= 25; ++i) m[i] = 0;
         return m;
       }(),
       .calls = {}},
      {.name = "the second page fails after the first was read",
       .list = Ids(20),
       .results = [] {
         // Only the newest ten are made to fail. Ids 1 to 10 keep the default result 1 and would
         // qualify, so the expected error shows that a refused page ends the walk.
         std::map<uint8_t, uint8_t> m;
         for (uint8_t i = 11; i <= 20; ++i) m[i] = 0;
         return m;
       }(),
       .failPage = 1,
       .calls = {},
       .error = "failed to get latest accepted transactions: page refused"},
      {.name = "the count fails",
       .list = Ids(2),
       .failCount = true,
       .calls = {"count accepted"},
       .error = "failed to get latest accepted tx count: count refused"},
      {.name = "finalized reads only the finalized list",
       .finalized = true,
       .list = Ids(12),
       .want = 12,
       .calls = {"count finalized", "page finalized 2 10", "data 12"}},
      {.name = "finalized page error text",
       .finalized = true,
       .list = Ids(3),
       .failPage = 0,
       .calls = {"count finalized", "page finalized 0 3"},
       .error = "failed to get latest finalized transactions: page refused"},
      {.name = "finalized count error text",
       .finalized = true,
       .failCount = true,
       .calls = {"count finalized"},
       .error = "failed to get latest finalized tx count: count refused"},
  };
  // The walks over 25 and 20 examine every record of each page read.
  for (int i = 25; i >= 1; --i) {
    // Cases are addressed by position: 6 is the walk over 25 and 7 the walk over 20. Inserting or
    // moving a row above them means changing these indexes.
    if (i == 25) cases[6].calls = {"count accepted", "page accepted 15 10"};
    cases[6].calls.push_back(fmt::format("data {}", i));
    // The first page covers indexes 15 to 24, which are ids 16 to 25, so the next page read
    // follows the data read of id 16.
    if (i == 16) cases[6].calls.push_back("page accepted 5 10");
    // The second page ends with id 6 at index 5, leaving five records for the last one.
    if (i == 6) cases[6].calls.push_back("page accepted 0 5");
  }
  cases[7].calls = {"count accepted", "page accepted 10 10"};
  for (int i = 20; i >= 11; --i) cases[7].calls.push_back(fmt::format("data {}", i));
  // The refused page is still expected here, because the fake records a call before it fails.
  cases[7].calls.push_back("page accepted 0 10");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CaptureLogger log;
    auto fake = std::make_shared<FakeContracts>();
    (c.finalized ? fake->finalized : fake->accepted) = c.list;
    fake->failingData = c.failingData;
    fake->results = c.results;
    fake->failPage = c.failPage;
    fake->failCount = c.failCount;
    TransactionsProvider provider(log.CtxLogger(), fake);
    const eth::Address recipient = testing::Recipient();
    const BlockNumber block = eth::U256{77};
    // Id(0) is not an all-zero hash, as its last byte is set. The plain methods are therefore
    // chosen below when c.exclude is 0, instead of passing this value.
    const eth::Hash exclude = testing::Id(c.exclude);
    auto ctx = rt::Context::Background();
    auto got = c.finalized ? (c.exclude ? provider.GetLatestFinalizedTransactionWithEffectExcluding(ctx, recipient, block, exclude)
                                        : provider.GetLatestFinalizedTransactionWithEffect(ctx, recipient, block))
                           : (c.exclude ? provider.GetLatestAcceptedTransactionWithEffectExcluding(ctx, recipient, block, exclude)
                                        : provider.GetLatestAcceptedTransactionWithEffect(ctx, recipient, block));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      // Id puts the number in the first byte, so comparing that byte identifies the transaction.
      // For a want of 0 the whole hash is checked as well.
      EXPECT_EQ(got->TxId.bytes[0], c.want);
      if (c.want == 0) {
        EXPECT_TRUE(got->TxId.IsZero());
      }
    }
    EXPECT_EQ(fake->Calls(), c.calls);
    // Comparing the whole set catches a read at another block as well as a read with none.
    EXPECT_EQ(fake->blocks, std::set<std::optional<uint64_t>>{77}) << "every read pinned to the one block";
    EXPECT_EQ(log.Count("failed to check if transaction has effect"), c.debugLines);
  }
}

// Uses 2^64, the smallest value that does not fit. The fake's lists are empty, so if the number
// got through, the call would succeed with the zero record and the first assertion would fail.
TEST(TransactionsProviderTest, RefusesABlockNumberBeyond64Bits) {
  TransactionsProvider provider(logging::NewLoggerToCtxLogger(logging::NewNoLogger()), std::make_shared<FakeContracts>());
  auto got = provider.GetLatestAcceptedTransactionWithEffect(rt::Context::Background(), testing::Recipient(),
                                                             eth::U256{1} << 64);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("out of range"));
}

}  // namespace
}  // namespace tw::zelkorconsensus
