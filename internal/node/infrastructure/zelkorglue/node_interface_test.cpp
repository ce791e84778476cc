// The node interface of one run over a real store: points in time resolved once through the
// transaction provider, the store's records read through the caller's batch, the running
// transaction excluded from its own contract's history, balances and rounds.

#include "internal/node/infrastructure/zelkorglue/node_interface.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/zelkorglue/consensus/testing/fake_contracts.hpp"
#include "test/fixtures/tempdir.hpp"
#include "test/support/support.hpp"

namespace tw::zelkorglue {
namespace {

using zelkorconsensus::ConsensusDataTransactionData;
using zelkorconsensus::testing::Id;

// Repeats one byte through the address, so Addr(0xA1) shows up as "a1" in the provider's recorded
// calls, which print the first byte.
eth::Address Addr(uint8_t b) {
  eth::Address a;
  a.bytes.fill(b);
  return a;
}

// Answers the newest transaction with an effect from a table by address, and records each ask.
class ScriptedProvider final : public TransactionProvider {
 public:
  // An address missing from a table stands for a contract without a transaction with an effect.
  // The tests fill accepted and leave finalized empty, so finalized reads resolve to version zero.
  std::map<eth::Address, ConsensusDataTransactionData> accepted, finalized;
  std::vector<std::string> calls;

  rt::Result<ConsensusDataTransactionData> GetLatestAcceptedTransactionWithEffect(
      const rt::Context&, const eth::Address& a, const zelkorconsensus::BlockNumber& b) override {
    return Ask("accepted", accepted, a, b, {});
  }
  rt::Result<ConsensusDataTransactionData> GetLatestAcceptedTransactionWithEffectExcluding(
      const rt::Context&, const eth::Address& a, const zelkorconsensus::BlockNumber& b, const eth::Hash& ex) override {
    return Ask("accepted", accepted, a, b, ex);
  }
  rt::Result<ConsensusDataTransactionData> GetLatestFinalizedTransactionWithEffect(
      const rt::Context&, const eth::Address& a, const zelkorconsensus::BlockNumber& b) override {
    return Ask("finalized", finalized, a, b, {});
  }
  rt::Result<ConsensusDataTransactionData> GetLatestFinalizedTransactionWithEffectExcluding(
      const rt::Context&, const eth::Address& a, const zelkorconsensus::BlockNumber& b, const eth::Hash& ex) override {
    return Ask("finalized", finalized, a, b, ex);
  }

 private:
  rt::Result<ConsensusDataTransactionData> Ask(const char* what, const std::map<eth::Address, ConsensusDataTransactionData>& t,
                                               const eth::Address& a, const zelkorconsensus::BlockNumber& b,
                                               const eth::Hash& ex) {
    // Block and exclusion go into the recorded text, so one string comparison checks both
    // arguments: running transaction 9 at block 42 gives "accepted a1 at 42 excluding 09". The
    // overrides without an exclusion pass an empty hash, which adds no suffix.
    calls.push_back(fmt::format("{} {:02x} at {}{}", what, a.bytes[0], b ? b->str() : "nil",
                                ex.IsZero() ? "" : fmt::format(" excluding {:02x}", ex.bytes[0])));
    auto it = t.find(a);
    // The default record has a zero transaction id, which PointAsTx takes as no transaction. The
    // exclusion is recorded but not applied: the table's entry is returned whatever ex holds.
    if (it == t.end()) return ConsensusDataTransactionData{};
    return it->second;
  }
};

// Gives each address the same balance, so a difference between two answers of the node comes from
// ExtraSelfValue alone.
class FakeChain final : public zksync::VMChain {
 public:
  eth::U256 balance = 100;
  // Holds the block of the most recent balance query, and stays empty until there is one.
  std::optional<ethrpc::BlockNumber> balanceBlock;
  rt::Result<zksync::Bytes> CallContract(const rt::Context&, const ethrpc::CallMsg&, const ethrpc::BlockNumber&) override {
    return zksync::Bytes{};
  }
  rt::Result<eth::U256> GetBalance(const rt::Context&, const zksync::Address&, const ethrpc::BlockNumber& block) override {
    balanceBlock = block;
    return balance;
  }
};

// Builds a page under a 36-byte key: the slot in bytes 0 to 31, then the page index as four
// big-endian bytes, so index 258 ends the key in 00 00 01 02. The key is cleared first because
// just five of its bytes are set here. The value repeats one byte, so a read at any offset of the
// page shows which page it came from.
storage::TrieInsertEntry Page(uint8_t slot, uint32_t index, uint8_t fill) {
  storage::TrieInsertEntry e;
  e.Key.fill(0);
  e.Key[0] = slot;
  e.Key[32] = static_cast<uint8_t>(index >> 24);
  e.Key[33] = static_cast<uint8_t>(index >> 16);
  e.Key[34] = static_cast<uint8_t>(index >> 8);
  e.Key[35] = static_cast<uint8_t>(index);
  e.Val.fill(fill);
  return e;
}

// Puts the number in the first byte, as Page does, not in the last as a big-endian integer would.
// The two must agree or a read would miss the page.
eth::Hash Slot(uint8_t slot) {
  eth::Hash h;
  h.bytes[0] = slot;
  return h;
}

// Holds a real store with one committed contract next to a scripted provider and chain. SetUp
// leaves accessor_ empty: each test opens it over the data it wants to see, before calling Node,
// which dereferences it.
class NodeInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = db::OpenStore(logging::NewNoLogger(), dir_.Sub("db"));
    ASSERT_TRUE(store) << store.error().Message();
    db_ = db::NewDB(logging::NewNoLogger(), *store, db::TrieStorage);
    // Contract A deployed by round 0 of transaction 1 (version 1: page 0 of slot 1 = 0x11).
    ASSERT_FALSE(Apply(kA, dbcommon::NewTxUID(TxIdOf(1), 0), {}, dbcommon::SeqID{1}, {Page(1, 0, 0x11)}));
    // The provider must name the same transaction and round as the stored record, since
    // PointAsSeqID looks the record up by that pair.
    provider_->accepted[kA] = zelkorconsensus::testing::Tx(1);
  }

  static dbcommon::TxID TxIdOf(uint8_t i) { return dbcommon::TxID::FromBytes(Id(i).bytes); }

  // One applied run: the version and its records, committed.
  rt::Error Apply(const eth::Address& a, const dbcommon::TxUID& uid, dbcommon::SeqID base, dbcommon::SeqID next,
                  std::vector<storage::TrieInsertEntry> entries) {
    // Pages and records go through one writer, so a later read that finds the transaction's record
    // also finds the version it names.
    return db_->WithWriter([&](db::Writer& w) -> rt::Error {
      auto acc = db_->Storage->OpenRO();
      auto root = db_->Storage->WriteChanges(w, *acc, a, base, next, std::move(entries));
      acc->Close();
      if (!root) return root.error();
      TW_RETURN_IF_ERROR(db_->Account->SaveSeqID2TxUID(w, a, next, uid));
      // The new version comes before the base: the second field is the one PointAsSeqID returns,
      // so swapping them would resolve reads to the older state.
      TW_RETURN_IF_ERROR(db_->Account->SaveTxData(w, uid, {a, next, base}));
      return db_->Account->SaveAccInfo(w, a, {next});
    });
  }

  // The node keeps a reference to the accessor behind accessor_, so that must be open before this
  // call and must not be replaced while the node is in use. runningTx becomes the id that lookups
  // for the running contract exclude. Block 42 and the extra value 5 are the numbers the tests
  // expect back.
  std::unique_ptr<NodeInterface> Node(const eth::Address& running, uint8_t runningTx, const kv::Reader* pending = nullptr) {
    return std::make_unique<NodeInterface>(
        NodeInterfaceSettings{.RunningAddress = running,
                              .Type = 0,
                              .TxUID = dbcommon::NewTxUID(TxIdOf(runningTx), 0),
                              .ActivationBlock = 42,
                              .ExtraSelfValue = 5,
                              .Logger = log_.CtxLogger(),
                              .Accounts = db_->Account,
                              .Pending = pending,
                              .Chain = chain_,
                              .Provider = provider_},
        *accessor_);
  }

  // kA has a committed version 1 from SetUp; kB has nothing until a test adds it.
  const eth::Address kA = Addr(0xA1), kB = Addr(0xB2);
  // Declared before the store so that it is destroyed after it, and the directory outlives the
  // open database.
  testing::TempDir dir_;
  testsupport::CaptureLogger log_;
  std::shared_ptr<db::DBProvider> db_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<FakeChain> chain_ = std::make_shared<FakeChain>();
  std::unique_ptr<storage::Accessor> accessor_;
  rt::Context ctx_ = rt::Context::Background();
};

// Each row gets its own node, so a point resolved or seeded in one row cannot serve another. The
// rows cover the seeded point, both provider lookups with and without history, and the types that
// never reach the provider.
TEST_F(NodeInterfaceTest, StorageReadsAtPointsInTime) {
  struct Case {
    std::string name;
    eth::Address running;
    zelkor::StorageType type;
    eth::Address read;
    std::optional<dbcommon::SeqID> seeded;  // the default point of the running contract
    uint8_t want;                           // the byte read (0: untouched buffer)
    // The provider queries expected over both reads of a row; one entry at most, because the
    // second read finds the point in points_.
    std::vector<std::string> calls;
    std::string error{};
  };
  std::vector<Case> cases = {
      {"the running contract at default uses the seeded version", kA, kStorageDefault, kA, dbcommon::SeqID{1}, 0x11, {}},
      {"another contract at default is not known", kB, kStorageDefault, kA, dbcommon::SeqID{1}, 0, {},
       "discovering point in time as seqID: discovering point in time: default must be known: unreachable"},
      {"another contract at accepted reads its latest version", kB, kStorageLatestAccepted, kA, std::nullopt, 0x11,
       {"accepted a1 at 42"}},
      {"the running contract at accepted excludes its own transaction", kA, kStorageLatestAccepted, kA, std::nullopt,
       0x11, {"accepted a1 at 42 excluding 09"}},
      {"the running contract at finalized excludes its own transaction", kA, kStorageLatestFinalized, kA, std::nullopt,
       0, {"finalized a1 at 42 excluding 09"}},
      {"a contract without a transaction with an effect reads zeros", kA, kStorageLatestAccepted, kB, std::nullopt, 0,
       {"accepted b2 at 42"}},
      {"an unknown storage type is version 0", kA, 7, kA, std::nullopt, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_->calls.clear();
    accessor_ = db_->Storage->OpenRO();
    auto node = Node(c.running, 9);
    // The seed belongs to the running contract, not to the one being read. In the second row the
    // point of kB is seeded while kA is read, so the lookup misses and fails as unreachable.
    if (c.seeded) node->Seed(c.running, kStorageDefault, *c.seeded);
    // Version zero leaves the buffer untouched, so the rows expecting 0 depend on it starting as
    // zeros.
    std::vector<uint8_t> buf(32, 0);
    auto err = node->StorageRead(ctx_, c.type, c.read, Slot(1), 0, buf);
    if (!c.error.empty()) {
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_TRUE(rt::Is(err, shared::ErrUnreachable));
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(buf, std::vector<uint8_t>(32, c.want));
      // A second read of the point asks nobody.
      ASSERT_FALSE(node->StorageRead(ctx_, c.type, c.read, Slot(1), 0, buf));
    }
    // Compared after the second read, so a repeated query would show up as an extra entry.
    EXPECT_EQ(provider_->calls, c.calls);
    accessor_->Close();
  }
}

// The provider knows a transaction that the store does not. The error has to keep its type and id
// through the wrapping done by StorageRead, so that a caller can tell which transaction is
// missing.
TEST_F(NodeInterfaceTest, MissingTransactionDataNamesTheTransaction) {
  provider_->accepted[kB] = zelkorconsensus::testing::Tx(7);  // no record in the store
  accessor_ = db_->Storage->OpenRO();
  auto node = Node(kA, 9);
  std::vector<uint8_t> buf(32, 0);
  auto err = node->StorageRead(ctx_, kStorageLatestAccepted, kB, Slot(1), 0, buf);
  ASSERT_TRUE(err);
  EXPECT_TRUE(rt::Is(err, ErrMissingTxData)) << err.Message();
  const auto* missing = rt::As<MissingTxDataError>(err);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->TxID(), TxIdOf(7));
  // StorageRead puts its own context in front of the message, so just the end is compared.
  EXPECT_THAT(err.Message(), ::testing::EndsWith("missing tx data: " + eth::HexEncode(Id(7).bytes)));
  // Counted before the second read below, which fails and logs again.
  EXPECT_EQ(log_.Count("discoverPointInTimeAsSeqID"), 1u);
  // A failed resolution is not kept: the next read asks again.
  EXPECT_TRUE(node->StorageRead(ctx_, kStorageLatestAccepted, kB, Slot(1), 0, buf));
  EXPECT_EQ(provider_->calls.size(), 2u);
  accessor_->Close();
}

// Records written into the open batch by an earlier run are what a later run of the same
// batch sees; committed data alone does not have them.
TEST_F(NodeInterfaceTest, ReadsThroughTheCallersBatch) {
  // Transaction 2 gets its record inside the open batch below, so whether the node finds it
  // depends on the reader it is given.
  provider_->accepted[kB] = zelkorconsensus::testing::Tx(2);
  auto err = db_->WithWriter([&](db::Writer& w) -> rt::Error {
    const auto uid = dbcommon::NewTxUID(TxIdOf(2), 0);
    const auto* pending = dbcommon::PendingReader(w);
    EXPECT_NE(pending, nullptr);
    // Opened over the batch, so pages written through the same writer can be read before they are
    // committed.
    accessor_ = db_->Storage->OpenOver(*pending);
    auto root = db_->Storage->WriteChanges(w, *accessor_, kB, {}, dbcommon::SeqID{1}, {Page(1, 0, 0x22)});
    if (!root) return root.error();
    TW_RETURN_IF_ERROR(db_->Account->SaveTxData(w, uid, {kB, dbcommon::SeqID{1}, {}}));
    TW_RETURN_IF_ERROR(db_->Account->SaveAccInfo(w, kB, {dbcommon::SeqID{1}}));

    std::vector<uint8_t> buf(32, 0);
    auto through = Node(kA, 9, pending);
    EXPECT_FALSE(through->StorageRead(ctx_, kStorageLatestAccepted, kB, Slot(1), 0, buf));
    EXPECT_EQ(buf, std::vector<uint8_t>(32, 0x22));
    auto info = ReadAccInfo(*db_->Account, pending, kB);
    EXPECT_TRUE(info && info->MaxSeqID == dbcommon::SeqID{1});

    // This node shares the accessor over the batch with the first one and differs just in having
    // no pending reader. It therefore fails at the transaction-data record, before it gets to read
    // a page.
    auto committed = Node(kA, 9);
    EXPECT_TRUE(rt::Is(committed->StorageRead(ctx_, kStorageLatestAccepted, kB, Slot(1), 0, buf), ErrMissingTxData));
    info = ReadAccInfo(*db_->Account, nullptr, kB);
    // An account without a record is answered with version zero, not with an error.
    EXPECT_TRUE(info && info->MaxSeqID == dbcommon::SeqIDZero);
    // The accessor reads over the writer's batch, so it is closed while that batch is still open.
    accessor_->Close();
    return {};
  });
  ASSERT_FALSE(err) << err.Message();
}

// The fake chain reports 100 for both contracts: the running one gets 100 + 5 = 105, the other
// stays at 100.
TEST_F(NodeInterfaceTest, BalanceAddsTheExtraSelfValueToTheRunningContract) {
  accessor_ = db_->Storage->OpenRO();
  auto node = Node(kA, 9);
  auto own = node->GetBalance(ctx_, kA);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, 105);
  auto other = node->GetBalance(ctx_, kB);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 100);
  EXPECT_EQ(chain_->balanceBlock, ethrpc::BlockNumber{42});  // at the activation block
  // The largest 256-bit value plus 5 passes the limit by 5 and so wraps to 4.
  chain_->balance = ~eth::U256{0};
  EXPECT_EQ(*node->GetBalance(ctx_, kA), 4);  // 256-bit, wrapping
  accessor_->Close();
}

// Pairs each limit with its nearest neighbour outside the range: 0 with -1, and 255 with 256.
TEST(RoundFromBigintTest, Bounds) {
  struct Case {
    std::optional<eth::BigInt> round;
    std::string error;  // empty: the value as a byte
  };
  std::vector<Case> cases = {
      {std::nullopt, "round is nil: unreachable"}, {eth::BigInt(-1), "round is negative: unreachable"},
      {eth::BigInt(256), "round >= 256: unreachable"}, {eth::BigInt(0), ""}, {eth::BigInt(255), ""}};
  for (const auto& c : cases) {
    auto r = RoundFromBigint(c.round);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      // The byte is widened back before comparing, so a truncated value would not match its input.
      EXPECT_EQ(eth::BigInt(*r), *c.round);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tw::zelkorglue
