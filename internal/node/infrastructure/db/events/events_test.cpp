/*
 * Exercises the event log against a store opened in a temporary directory. Test data goes through
 * a BlockBuilder into a batch, and nothing is read back until that batch is committed. The
 * fixture's Query then gathers the callbacks of one repository query into a sorted vector, so the
 * tests compare whole results whatever order the rounds were read in. The fixture starts the
 * repository through a lifecycle before a test body runs, and stops it before closing it.
 */
#include "internal/node/infrastructure/db/events/events.hpp"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "test/fixtures/lifecycle.hpp"
#include "test/fixtures/tempdir.hpp"
#include "test/fixtures/tsan_rocksdb.hpp"

namespace tw::events {
namespace {

using dbcommon::NewTxUID;

// Only n and round vary, so equal arguments name the same round again. The first test relies on
// this when it finalizes Uid(0) one block after accepting it.
TxUID Uid(uint8_t n, uint8_t round = 0) {
  dbcommon::TxID id;
  id.bytes[0] = 0x10;
  id.bytes[31] = n;
  return NewTxUID(id, round);
}

eth::Address Addr(uint8_t n) {
  eth::Address a;
  a.bytes[19] = n;
  return a;
}

// The two leading bytes are enough to tell the test topics apart; the other 30 stay zero.
Topic T(uint8_t b0, uint8_t b1 = 0) {
  Topic t{};
  t[0] = b0;
  t[1] = b1;
  return t;
}

// Fills topic slot 0 only and leaves the other three zero. The data string comes back as the blob,
// which is how the tests tell events with equal topics apart.
RawEvent Ev(Topic t0, std::string data = "d") {
  RawEvent e;
  e.Topics[0] = t0;
  e.Blob.assign(data.begin(), data.end());
  return e;
}

// The defaulted comparison goes through the members in declaration order, so block comes before
// kind and kind before uid. In block 5 of the first test the accepted event of Uid(1) therefore
// sorts before the finalized one of Uid(0). Reordering the members would break the expected
// vectors.
struct Seen {
  Block block;
  uint8_t kind;
  TxUID uid;
  uint16_t index;
  std::string blob;
  auto operator<=>(const Seen&) const = default;
};

// Members are destroyed in reverse order, so dir_ stands first to keep the directory in place
// until the store and its users are gone.
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = kv::Store::Open(dir_.Sub("db"), {}).value();
    repo_ = NewRepository(logging::NewNoLogger(), db_);
    life_.Add(repo_);
    ASSERT_FALSE(life_.AwaitReady());
  }
  // Stop comes before Close. The last test has already stopped the lifecycle by then, so a second
  // Stop must also report no error.
  void TearDown() override {
    EXPECT_FALSE(life_.Stop());
    EXPECT_FALSE(repo_->Close());
  }

  // The builder writes into the batch through w, so its Commit has to come before the store's. A
  // failed assertion inside fn leaves only fn, not this function or the test.
  void WriteBlock(uint64_t n, const std::function<void(BlockBuilder&)>& fn) {
    auto batch = db_->NewBatch();
    dbcommon::BatchWriter w(*batch);
    auto b = repo_->NewBlockBuilder(Block::FromUint64(n), w);
    fn(*b);
    ASSERT_FALSE(b->Commit());
    ASSERT_FALSE(db_->Commit(*batch));
  }

  // Each event is recorded before extra sees it, but if the query fails the recorded events are
  // dropped and only the error is returned.
  rt::Result<std::vector<Seen>> Query(const Filter& f, uint64_t from, uint64_t to,
                                      std::function<rt::Error(const CallbackEvent&)> extra = nullptr) {
    std::mutex mu;
    std::vector<Seen> seen;
    rt::Error err = repo_->Query(rt::Context::Background(), f, Block::FromUint64(from), Block::FromUint64(to),
                                 [&](const CallbackEvent& e) -> rt::Error {
                                   {
                                     std::lock_guard lock(mu);
                                     seen.push_back({e.Block, e.Kind, e.TxUID, e.Index,
                                                     std::string(e.Blob.begin(), e.Blob.end())});
                                   }
                                   // Called after the lock is released, so an extra that changes
                                   // shared state has to synchronise it itself, as the atomic
                                   // counter in the callback error test does.
                                   return extra ? extra(e) : rt::Error{};
                                 });
    std::sort(seen.begin(), seen.end());
    if (err) return err;
    return seen;
  }

  // Empty address and topic sets place no limit, so only the kind mask selects.
  static Filter All(uint8_t kinds = kAccepted | kUnaccepted | kFinalized) { return NewFilter({}, {}, kinds); }

  testing::TempDir dir_;
  std::shared_ptr<kv::Store> db_;
  std::shared_ptr<RepositoryProvider> repo_;
  testing::TestLifecycle life_;
};

TEST_F(EventsTest, KindMasksAndReportsOfFinalizedRounds) {
  WriteBlock(4, [&](BlockBuilder& b) { ASSERT_FALSE(b.TxAccepted(Addr(1), Uid(0), {Ev(T(0xAA), "r0")})); });
  WriteBlock(5, [&](BlockBuilder& b) {
    ASSERT_FALSE(b.TxAccepted(Addr(2), Uid(1), {Ev(T(0xBB), "r1")}));
    ASSERT_FALSE(b.TxFinalized(Addr(1), Uid(0)));
  });

  // The byte at offset 256 combines the kinds seen in the block: accepted from round 1 and
  // finalized from round 0.
  auto eb = db_->Get(dbkeys::EventsBlockBloomKey{Block::FromUint64(5)}.Encode()).value();
  EXPECT_EQ(eb.Data()[256], kAccepted | kFinalized);
  // The one-topic event's zero slots set bit 0 of the round bloom, besides its topic's bit.
  auto ei = db_->Get(dbkeys::EventsTxUIDInfoKey{Uid(1)}.Encode()).value();
  auto roundBloom = DecodeBloom(ei.Data());
  EXPECT_TRUE(roundBloom.HasBit(0));
  EXPECT_TRUE(roundBloom.HasBit(TopicBit(T(0xBB))));
  EXPECT_TRUE(roundBloom.HasBit(AddressBit(Addr(2))));

  EXPECT_EQ(Query(All(kUnaccepted), 0, 10).value(), std::vector<Seen>{});
  // TxFinalized was given no events, yet block 5 reports "r0": the data stored when the round was
  // accepted in block 4 is reported again under the new kind.
  EXPECT_EQ(Query(All(kFinalized), 0, 10).value(),
            (std::vector<Seen>{{Block::FromUint64(5), kFinalized, Uid(0), 0, "r0"}}));
  EXPECT_EQ(Query(All(), 0, 10).value(), (std::vector<Seen>{
                                             {Block::FromUint64(4), kAccepted, Uid(0), 0, "r0"},
                                             {Block::FromUint64(5), kAccepted, Uid(1), 0, "r1"},
                                             {Block::FromUint64(5), kFinalized, Uid(0), 0, "r0"},
                                         }));
}

TEST_F(EventsTest, FromIsInclusiveToIsExclusive) {
  for (uint64_t n : {9, 10, 11}) {
    WriteBlock(n, [&](BlockBuilder& b) { ASSERT_FALSE(b.TxAccepted(Addr(1), Uid(uint8_t(n)), {Ev(T(1))})); });
  }
  // An empty range (10 to 10) and a reversed one (11 to 10) both give an empty result, not an
  // error.
  EXPECT_TRUE(Query(All(), 10, 10).value().empty());
  EXPECT_TRUE(Query(All(), 11, 10).value().empty());
  auto one = Query(All(), 10, 11).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].block, Block::FromUint64(10));
  EXPECT_EQ(Query(All(), 0, 100).value().size(), 3u);
}

TEST_F(EventsTest, AddressAndTopicSetsSelectEvents) {
  WriteBlock(1, [&](BlockBuilder& b) {
    RawEvent two = Ev(T(1), "two");
    two.Topics[1] = T(7);
    ASSERT_FALSE(b.TxAccepted(Addr(1), Uid(1), {Ev(T(1), "one"), two}));
    ASSERT_FALSE(b.TxAccepted(Addr(2), Uid(2), {Ev(T(1), "other")}));
  });
  auto byAddr = Query(NewFilter({Addr(2)}, {}, kAccepted), 0, 5).value();
  ASSERT_EQ(byAddr.size(), 1u);
  EXPECT_EQ(byAddr[0].blob, "other");
  // Topic sets go by slot: slot 0 must be T(1) and slot 1 must be T(7), while the empty sets
  // accept anything. "one" passes the first slot but has zero in the second, so only "two" is
  // left.
  auto byTopic = Query(NewFilter({}, {std::vector<Topic>{T(1)}, {T(7)}, {}, {}}, kAccepted), 0, 5).value();
  ASSERT_EQ(byTopic.size(), 1u);
  EXPECT_EQ(byTopic[0].blob, "two");
  EXPECT_TRUE(Query(NewFilter({Addr(3)}, {}, kAccepted), 0, 5).value().empty());
}

TEST_F(EventsTest, RoundBloomIsCheckedOnlyAboveThreeEvents) {
  const Topic marker = T(0x05, 0x55);  // the bit that the filter's bloom list demands
  WriteBlock(1, [&](BlockBuilder& b) {
    // None of these three events carries the marker, but a round of three is read without looking
    // at its bloom, so all three are reported.
    ASSERT_FALSE(b.TxAccepted(Addr(1), Uid(3), {Ev(T(1)), Ev(T(1)), Ev(T(1))}));
    // One event more and the bloom is consulted; it lacks the marker's bit, so the whole round is
    // skipped.
    ASSERT_FALSE(b.TxAccepted(Addr(1), Uid(4), {Ev(T(1)), Ev(T(1)), Ev(T(1)), Ev(T(1))}));
    // The marker of the first event lets the round through. The bloom decides about the round and
    // not about single events, so the three T(1) events are reported too, giving 4.
    ASSERT_FALSE(b.TxAccepted(Addr(1), Uid(5), {Ev(marker), Ev(T(1)), Ev(T(1)), Ev(T(1))}));
  });
  BloomFilter need;
  need.setBit(TopicBit(marker));
  // Sets that accept everything, with a bloom list that only the block and round 5 can have.
  Filter f({}, {}, kAccepted, ManyBloomFilter{{need}});
  std::map<TxUID, int> perRound;
  auto seen = Query(f, 0, 5).value();
  for (const auto& s : seen) perRound[s.uid]++;
  EXPECT_EQ(perRound, (std::map<TxUID, int>{{Uid(3), 3}, {Uid(5), 4}}));

  // A bloom list with no entries matches nothing, even though the empty address and topic sets
  // accept everything.
  EXPECT_TRUE(Query(Filter({}, {}, kAccepted, ManyBloomFilter{}), 0, 5).value().empty());
}

TEST_F(EventsTest, CallbackErrorEndsOnlyItsRound) {
  WriteBlock(1, [&](BlockBuilder& b) {
    for (uint8_t r = 0; r < 8; ++r) ASSERT_FALSE(b.TxAccepted(Addr(1), Uid(r), {Ev(T(1), "a"), Ev(T(1), "b")}));
  });
  const rt::Sentinel boom{"boom"};
  std::atomic<int> calls{0};
  auto res = Query(All(), 0, 5, [&](const CallbackEvent& e) -> rt::Error {
    calls++;
    return e.TxUID == Uid(2) ? rt::Error(boom) : rt::Error{};
  });
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(rt::Is(res.error(), boom));
  // The message gains a prefix while rt::Is still finds the sentinel, so callers should test the
  // sentinel and not the text.
  EXPECT_EQ(res.error().Message(), "reading event: boom");
  // Round 2 stops after its first event; the other seven rounds report both of theirs.
  EXPECT_EQ(calls.load(), 7 * 2 + 1);
}

TEST_F(EventsTest, UnknownRoundsAndOversizedRoundsFail) {
  auto batch = db_->NewBatch();
  dbcommon::BatchWriter w(*batch);
  auto b = repo_->NewBlockBuilder(Block::FromUint64(1), w);
  // Round 9 was never accepted, so there is no stored bloom to add to the block, and both
  // finalizing and unaccepting it fail.
  rt::Error err = b->TxFinalized(Addr(1), Uid(9));
  EXPECT_TRUE(rt::Is(err, dbcommon::ErrNotFound));
  EXPECT_EQ(err.Message(), "addExistingEventsBloom: not found");
  EXPECT_TRUE(rt::Is(b->TxUnaccepted(Addr(1), Uid(9)), dbcommon::ErrNotFound));

  std::vector<RawEvent> many(kMaxEventsPerRound + 1, Ev(T(1)));
  EXPECT_TRUE(rt::Is(b->TxAccepted(Addr(1), Uid(1), many), ErrTooManyEvents));
  // Dropping one event brings the round from 65536 down to the limit of 65535. The same builder
  // still accepts it after the earlier refusals.
  many.pop_back();
  ASSERT_FALSE(b->TxAccepted(Addr(1), Uid(1), many));
  // The builder's own Commit is left out: TxAccepted has already put the round's info and events
  // into the batch.
  ASSERT_FALSE(db_->Commit(*batch));
  auto info = dbkeys::DecodeEventsTxUIDInfoVal(db_->Get(dbkeys::EventsTxUIDInfoKey{Uid(1)}.Encode()).value().Data());
  EXPECT_EQ(info.Count, 65535);
  // Indexes start at 0, so the last of 65535 events has index 65534.
  EXPECT_TRUE(db_->Get(dbkeys::EventUID{Uid(1), 65534}.Encode()).has_value());
}

TEST_F(EventsTest, QueryAfterThePoolStoppedFailsInsteadOfHanging) {
  WriteBlock(1, [&](BlockBuilder& b) { ASSERT_FALSE(b.TxAccepted(Addr(1), Uid(1), {Ev(T(1))})); });
  ASSERT_FALSE(life_.Stop());
  auto res = Query(All(), 0, 5);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(rt::Is(res.error(), ErrPoolStopped)) << res.error().Message();

  // This repository was never given to a lifecycle, so its query reports a pool that has not
  // started, an error distinct from that of a stopped one.
  auto fresh = NewRepository(logging::NewNoLogger(), db_);
  EXPECT_TRUE(rt::Is(fresh->Query(rt::Context::Background(), All(), Block::FromUint64(0), Block::FromUint64(5),
                                  [](const CallbackEvent&) { return rt::Error{}; }),
                     ErrPoolNotStarted));
}

}  // namespace
}  // namespace tw::events
