// RunContract against the Zelkor stand-in (external mode) on a real store, with the real
// latest-transaction provider and cache over a scripted contract client: the records, the
// result and the receipt of every kind of run, the runs of one batch seeing each other, the
// fork-dated request fields and the run counters.

#include "internal/node/infrastructure/zelkorglue/zelkor_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "internal/node/infrastructure/cache/zelkor_contracts.hpp"
#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/node/infrastructure/zelkorglue/consensus/testing/fake_contracts.hpp"
#include "internal/node/infrastructure/zelkorglue/receipt.hpp"
#include "internal/platform/eth/keccak.hpp"
#include "test/fixtures/tempdir.hpp"
#include "test/peers/zelkor/suite.hpp"
#include "test/support/support.hpp"

namespace tw::zelkorglue {
namespace {

using namespace std::chrono_literals;
namespace cd = zelkorcalldata;
namespace json = boost::json;
using zelkorconsensus::testing::FakeContracts;
using zelkorconsensus::testing::Id;
using zelkorconsensus::testing::Tx;

// A file that can't be opened reads as an empty vector, without an error.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

using testing::ToyContract;

eth::Address Addr(uint8_t b) {
  eth::Address a;
  a.bytes.fill(b);
  return a;
}

// Matches Tx(i) of the scripted contracts: a transaction run as Uid(2) becomes accepted once Tx(2)
// is listed for its contract.
dbcommon::TxUID Uid(uint8_t i) { return dbcommon::NewTxUID(dbcommon::TxID::FromBytes(Id(i).bytes), 0); }

// timegm reads the fields as UTC, where mktime would apply the machine's time zone and shift the
// fork boundaries. A malformed string fails the test but does not stop it.
rt::WallTime At(const std::string& rfc3339) {
  std::tm tm{};
  EXPECT_NE(::strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr);
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// The calldata is a map of the method name and its argument list; a method without arguments still
// gets an empty list.
std::vector<uint8_t> Call(std::string method, cd::Array args = {}) {
  return *cd::Encode(cd::Value(cd::Map{{"method", cd::Value(std::move(method))}, {"args", cd::Value(std::move(args))}}));
}

// The value a toy contract keeps under the key, at a version.
cd::Value ToyValue(storage::Accessor& accessor, const eth::Address& contract, dbcommon::SeqID version,
                   const std::string& key) {
  storage::SlotID slot;
  auto h = eth::Sha3_256("toy.slot:" + key);
  std::copy(h.begin(), h.end(), slot.begin());
  // A stored value is a little-endian u32 length followed by the encoded value, so the length is
  // read first to size the second read.
  std::vector<uint8_t> len(4, 0);
  EXPECT_FALSE(accessor.Read(contract, version, slot, 0, len));
  const uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | static_cast<uint32_t>(len[3]) << 24;
  // Length zero means that the key was never written at this version, which is reported as null.
  if (n == 0) return cd::Null{};
  // The second read starts at offset 0 again and so includes the length, which is why decoding
  // skips 4 bytes.
  std::vector<uint8_t> all(4 + n, 0);
  EXPECT_FALSE(accessor.Read(contract, version, slot, 0, all));
  auto v = cd::Decode(std::span<const uint8_t>(all).subspan(4));
  EXPECT_TRUE(v);
  return v ? *v : cd::Value{};
}

// Fails the test and returns an empty value when the result carries no contract return, so a
// comparison after it fails too rather than crashing.
cd::Value ContractResult(const zelkor::VMResult& r) {
  auto data = zelkor::GetReturnContractResult(r);
  EXPECT_TRUE(data) << data.error().Message();
  if (!data) return {};
  return *cd::Decode(*data);
}

// Keeps the TxAccepted calls of one block.
class RecordingBlock final : public events::BlockBuilder {
 public:
  struct Accepted {
    eth::Address address;
    dbcommon::TxUID uid;
    std::vector<events::RawEvent> events;
  };
  // Grows across runs that share one block, so an unchanged size shows that a run added no events.
  std::vector<Accepted> accepted;
  rt::Error Commit() override { return {}; }
  rt::Error TxAccepted(const eth::Address& a, const dbcommon::TxUID& uid, const std::vector<events::RawEvent>& e) override {
    accepted.push_back({a, uid, e});
    return {};
  }
  rt::Error TxFinalized(const eth::Address&, const dbcommon::TxUID&) override { return {}; }
  rt::Error TxUnaccepted(const eth::Address&, const dbcommon::TxUID&) override { return {}; }
};

// Balances of 100; with a barrier, each balance read waits until that many runs are inside.
class BarrierChain final : public zksync::VMChain {
 public:
  // At 0 the wait ends at once, so tests that don't set it are not slowed down.
  int barrier = 0;
  rt::Result<zksync::Bytes> CallContract(const rt::Context&, const ethrpc::CallMsg&, const ethrpc::BlockNumber&) override {
    return zksync::Bytes{0xCA, 0xFE};
  }
  rt::Result<eth::U256> GetBalance(const rt::Context&, const zksync::Address&, const ethrpc::BlockNumber&) override {
    std::unique_lock lock(mu_);
    // The count never goes down: it is the number of balance reads so far, and a barrier of 2
    // stays open after the second one.
    ++inside_;
    cv_.notify_all();
    // The timeout keeps the test from hanging if the runs turn out not to overlap; the concurrency
    // check then fails instead.
    cv_.wait_for(lock, 30s, [&] { return inside_ >= barrier; });
    return eth::U256{100};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
};

class ZelkorProviderStandinTest : public testing::ZelkorStandinSuite {
 protected:
  void SetUp() override {
    testing::ZelkorStandinSuite::SetUp();
    // A fatal assertion returns only from the function it stands in, so a failed base set-up has
    // to be noticed here before standin_ is used.
    if (HasFatalFailure()) return;
    auto store = db::OpenStore(logging::NewNoLogger(), dir_.Sub("db"));
    ASSERT_TRUE(store) << store.error().Message();
    db_ = db::NewDB(logging::NewNoLogger(), *store, db::TrieStorage);
    auto provider = zelkorconsensus::NewTransactionsProvider(log_.CtxLogger(), contracts_);
    cache_ = cache::NewZelkorContractsCache(provider, log_.Logger());
    config::ZelkorConfig cfg;
    cfg.ManagerURL = standin_->Url();
    zelkor_ = NewZelkor(log_.Logger(), std::make_shared<netwrapper::NetListenerFactory>(), db_->Storage, db_->Account,
                        chain_, cache_, cfg, CommonHostData{Addr(0x0E), 9155, std::string(64, 'f')}, 0);
  }

  void TearDown() override { EXPECT_FALSE(zelkor_->Close()); }

  // The defaults suit a plain run: a budget of 30 s and a creation time later than the boundaries
  // in ForkDatedRequestFields, so value and page limit follow the newest rules unless a test sets
  // another time.
  Transaction Base(TransactionType type, uint8_t txIndex, const eth::Address& to, std::vector<uint8_t> calldata) {
    Transaction tx;
    tx.Type = type;
    tx.Tx = {Uid(txIndex), 10};
    tx.OriginAddress = tx.FromAddress = Addr(0x5E);
    tx.ToAddress = to;
    tx.Calldata = std::move(calldata);
    tx.GasLimit = 30'000;
    tx.CreatedAt = At("2026-06-01T00:00:00Z");
    return tx;
  }
  Transaction Deploy(uint8_t txIndex, const eth::Address& to, std::vector<uint8_t> code) {
    auto tx = Base(kTransactionDeploy, txIndex, to, *cd::Encode(cd::Value(cd::Map{})));
    tx.Code = std::move(code);
    return tx;
  }
  std::vector<uint8_t> Exercise() { return ReadFile(testing::ZelkorStandin::ContractsDir() + "/exercise.toy"); }

  // One run in its own committed batch.
  zelkor::RunOutcome RunCommitted(const Transaction& tx) {
    zelkor::RunOutcome out;
    // The batch is committed even when the run returns an error. That is what lets the tests show
    // that a failed run put nothing into it.
    auto err = db_->WithWriter([&](db::Writer& w) {
      out = zelkor_->RunContract(rt::Context::Background(), w, tx);
      return rt::Error{};
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }

  // Checks that the records of one run agree: the account's highest version, the transaction's
  // record with the version it read, and the way back from version to transaction. Since it
  // compares with the highest version, it has to be called before a later run on the same
  // contract.
  void ExpectVersion(const eth::Address& a, uint8_t txIndex, dbcommon::SeqID seq, dbcommon::SeqID prev) {
    auto info = db_->Account->GetAccInfo(a);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->MaxSeqID, seq);
    auto data = db_->Account->GetTxData(Uid(txIndex));
    ASSERT_TRUE(data) << data.error().Message();
    EXPECT_EQ(data->Address, a);
    EXPECT_EQ(data->SeqID, seq);
    EXPECT_EQ(data->Prev, prev);
    auto uid = db_->Account->GetSeqID2TxUID(a, seq);
    ASSERT_TRUE(uid);
    EXPECT_EQ(*uid, Uid(txIndex));
  }

  // Records a failure and returns an empty proof when the version has no root.
  storage::Proof Root(const eth::Address& a, dbcommon::SeqID v) {
    auto acc = db_->Storage->OpenRO();
    auto root = acc->RootProof(a, v);
    acc->Close();
    EXPECT_TRUE(root);
    return root ? *root : storage::Proof{};
  }

  // The logged API requests with the given method and path prefix.
  std::vector<json::value> Requests(std::string_view method, std::string_view path) {
    std::vector<json::value> out;
    auto reqs = standin_->Requests();
    EXPECT_TRUE(reqs);
    if (!reqs) return out;
    for (auto& r : *reqs) {
      if (r.at("method").as_string() == method && r.at("path").as_string().starts_with(path)) out.push_back(r);
    }
    return out;
  }

  // Declared first and so destroyed last: the folder outlives the store opened in it.
  testing::TempDir dir_;
  testsupport::CaptureLogger log_;
  std::shared_ptr<db::DBProvider> db_;
  std::shared_ptr<FakeContracts> contracts_ = std::make_shared<FakeContracts>();
  std::shared_ptr<cache::ZelkorContractsCache> cache_;
  std::shared_ptr<BarrierChain> chain_ = std::make_shared<BarrierChain>();
  std::shared_ptr<ZelkorProvider> zelkor_;
  const eth::Address kC = Addr(0xC1), kD = Addr(0xD1);
};

TEST_F(ZelkorProviderStandinTest, CodeSlotIsTheSha3OfTheCodeKey) {
  // Compared with a fixed value, not with a second computation, so a change to the hash input
  // can't pass unnoticed. Contracts already deployed keep their code under this slot.
  EXPECT_EQ(CodeSlotID().Hex(), "0xe1ae23412792df6b6a98fb7c9839701fb8b02b6fc7ed022810f78346494685e7");
}

// One contract goes through its versions in order, and the later steps rely on the earlier ones:
// deploy writes 1, the store call 2, the user error 3. The script of accepted transactions is
// moved on by hand after each write that a later run should read.
TEST_F(ZelkorProviderStandinTest, DeployThenCallsAppliedAndNot) {
  // Deploy: version 1 from version 0; the code slot holds the u32 length and the code.
  const auto code = Exercise();
  auto deploy = RunCommitted(Deploy(1, kC, code));
  ASSERT_FALSE(deploy.Err) << deploy.Err.Message();
  ASSERT_EQ(deploy.Result.Kind, zelkor::kResultSuccess);
  ExpectVersion(kC, 1, dbcommon::SeqID{1}, dbcommon::SeqIDZero);
  EXPECT_EQ(deploy.Result.StorageProof, Root(kC, dbcommon::SeqID{1}));
  {
    auto acc = db_->Storage->OpenRO();
    storage::SlotID slot;
    std::copy(CodeSlotID().bytes.begin(), CodeSlotID().bytes.end(), slot.begin());
    // Room for the 4-byte length and the code, so one read fetches both.
    std::vector<uint8_t> stored(4 + code.size(), 0);
    ASSERT_FALSE(acc->Read(kC, dbcommon::SeqID{1}, slot, 0, stored));
    const uint32_t n = stored[0] | stored[1] << 8 | stored[2] << 16 | static_cast<uint32_t>(stored[3]) << 24;
    EXPECT_EQ(n, code.size());
    EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 4, stored.end()), code);
    acc->Close();
  }

  // The deploy accepted with an effect: a call reads version 1 and writes version 2, with its
  // event through the block builder and the storage root as its proof.
  contracts_->acceptedOf[kC] = {Tx(1)};
  auto block = std::make_shared<RecordingBlock>();
  // The key k becomes 5 at version 2 and doesn't exist at version 1, which the reads from the
  // other contract depend on.
  auto store = Base(kTransactionCall, 2, kC, Call("store", {"k", 5}));
  store.EventsBuilder = block;
  auto stored = RunCommitted(store);
  ASSERT_FALSE(stored.Err) << stored.Err.Message();
  ASSERT_EQ(stored.Result.Kind, zelkor::kResultSuccess);
  ExpectVersion(kC, 2, dbcommon::SeqID{2}, dbcommon::SeqID{1});
  EXPECT_EQ(stored.Result.StorageProof, Root(kC, dbcommon::SeqID{2}));
  ASSERT_EQ(block->accepted.size(), 1u);
  EXPECT_EQ(block->accepted[0].uid, Uid(2));
  EXPECT_EQ(block->accepted[0].events, stored.Result.Events);
  EXPECT_EQ(stored.Result.Events.size(), 1u);

  // A type-2 run reads the latest accepted version and writes nothing.
  contracts_->acceptedOf[kC] = {Tx(1), Tx(2)};
  auto load = RunCommitted(Base(kTransactionNoApply, 3, kC, Call("load", {"k"})));
  ASSERT_FALSE(load.Err) << load.Err.Message();
  EXPECT_EQ(ContractResult(load.Result), cd::Value(5));
  ExpectVersion(kC, 2, dbcommon::SeqID{2}, dbcommon::SeqID{1});
  // A run that isn't applied leaves no transaction record either, so its index stays free.
  EXPECT_FALSE(db_->Account->GetTxData(Uid(3)));

  // Another contract reads this one at its finalized and its accepted state.
  ASSERT_FALSE(RunCommitted(Deploy(4, kD, code)).Err);
  contracts_->acceptedOf[kD] = {Tx(4)};
  contracts_->finalizedOf[kC] = {Tx(1)};
  struct Read {
    std::string point;
    cd::Value want;
  };
  // Finalized resolves to the deploy, version 1, where k was never stored; accepted resolves to
  // version 2, where it is 5.
  for (const auto& r : std::vector<Read>{{"finalized", cd::Null{}}, {"accepted", cd::Value(5)}}) {
    SCOPED_TRACE(r.point);
    // Index 5 can serve both cases because neither run is applied.
    auto out = RunCommitted(Base(kTransactionNoApply, 5, kD, Call("read", {kC, "k", r.point})));
    ASSERT_FALSE(out.Err) << out.Err.Message();
    auto v = ContractResult(out.Result);
    ASSERT_NE(v.Get<cd::Array>(), nullptr);
    EXPECT_EQ(v.Get<cd::Array>()->at(0), r.want);
  }

  // A user error: a new version equal to the one read, its records, no events; vote 2.
  auto userError = Base(kTransactionCall, 6, kC, Call("user_error", {"nope"}));
  // The block of the store call is reused, so its count must stay at 1 after the failed call.
  userError.EventsBuilder = block;
  auto failed = RunCommitted(userError);
  ASSERT_FALSE(failed.Err) << failed.Err.Message();
  EXPECT_EQ(failed.Result.Kind, zelkor::kResultUserError);
  ExpectVersion(kC, 6, dbcommon::SeqID{3}, dbcommon::SeqID{2});
  // Equal roots show that the failed call's version holds the same storage as the one it read.
  EXPECT_EQ(Root(kC, dbcommon::SeqID{3}), Root(kC, dbcommon::SeqID{2}));
  EXPECT_EQ(block->accepted.size(), 1u);
  auto receipt = NewConsensusReceiptFromResult(failed.Result, Addr(0x77), 1);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->Code, kVoteError);

  // A deploy that fails writes nothing and is no error.
  const auto kE = Addr(0xE1);
  auto badDeploy = RunCommitted(Deploy(7, kE, ToyContract(R"([["vm_error", "broken"]])")));
  ASSERT_FALSE(badDeploy.Err) << badDeploy.Err.Message();
  EXPECT_EQ(badDeploy.Result.Kind, zelkor::kResultVMError);
  // The version stays at zero, so a later deploy to this address would again write version 1.
  EXPECT_EQ(db_->Account->GetAccInfo(kE)->MaxSeqID, dbcommon::SeqIDZero);
  EXPECT_FALSE(db_->Account->GetTxData(Uid(7)));
}

// The leader runs first and its outputs are fed to validators with otherwise identical input. What
// differs between the cases is the leader data, so a differing vote comes from it alone.
TEST_F(ZelkorProviderStandinTest, LeaderAndValidatorReceipts) {
  ASSERT_FALSE(RunCommitted(Deploy(1, kC, Exercise())).Err);
  contracts_->acceptedOf[kC] = {Tx(1)};
  // Nothing is kept, so the leader's run and the validators' runs read the same version 1 and
  // compute the same next version. Otherwise their receipts could not be compared.
  dbcommon::NopWriter discard;
  auto ask = Base(kTransactionCall, 2, kC, Call("ask", {"say OK"}));
  auto leader = zelkor_->RunContract(rt::Context::Background(), discard, ask);
  ASSERT_FALSE(leader.Err) << leader.Err.Message();
  ASSERT_EQ(leader.Result.Kind, zelkor::kResultSuccess);
  ASSERT_EQ(leader.Result.EqOutputs.size(), 1u);
  auto leaderReceipt = NewConsensusReceiptFromResult(leader.Result, Addr(0x77), 9);
  ASSERT_TRUE(leaderReceipt);
  EXPECT_EQ(leaderReceipt->Code, kVoteSuccess);

  struct Case {
    std::string name;
    // No value and an empty list are different inputs: the first makes the run act as leader, the
    // second makes it a validator that finds no output for its question.
    std::optional<std::vector<eth::Bytes>> outputs;  // none: no leader data at all
    uint8_t code;
  };
  std::vector<Case> cases = {
      {"the leader's outputs: equal receipts", leader.Result.EqOutputs, kVoteSuccess},
      {"other outputs: disagreement", std::vector<eth::Bytes>{*cd::Encode(cd::Value("NOT OK"))}, kVoteDisagree},
      // A leader that timed out leaves no data: the validator's run makes its own values.
      {"no leader data: its own run, equal receipts", std::nullopt, kVoteSuccess},
      {"an empty output list: a VM error for the missing output", std::vector<eth::Bytes>{}, kVoteError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto validator = ask;
    validator.LeaderData = c.outputs ? std::make_shared<entities::ConsensusLeaderPublicData>(
                                           entities::ConsensusLeaderPublicData{*c.outputs})
                                     : nullptr;
    auto out = zelkor_->RunContract(rt::Context::Background(), discard, validator);
    ASSERT_FALSE(out.Err) << out.Err.Message();
    auto receipt = NewConsensusReceiptFromResult(out.Result, Addr(0x77), 9);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->Code, c.code);
    // For a successful vote the whole receipt must match the leader's, not just the code.
    if (c.code == kVoteSuccess) {
      EXPECT_EQ(*receipt, *leaderReceipt);
    }
  }
  // The discarding writer left nothing behind.
  EXPECT_EQ(db_->Account->GetAccInfo(kC)->MaxSeqID, dbcommon::SeqID{1});
}

// Runs that fail must leave the contract at version 1. The sync run at the end confirms it by
// getting version 2 after a timeout, an internal error and a refusal.
TEST_F(ZelkorProviderStandinTest, FailuresAndSyncRuns) {
  ASSERT_FALSE(RunCommitted(Deploy(1, kC, Exercise())).Err);
  contracts_->acceptedOf[kC] = {Tx(1)};

  // A run cut off by its budget fails; the execution was ended with a wait of 200 ms.
  ASSERT_FALSE(standin_->Reset());
  auto hang = Base(kTransactionCall, 2, kC, Call("hang"));
  // Read as milliseconds, this cuts the hanging call off after 0.3 s.
  hang.GasLimit = 300;
  auto hung = RunCommitted(hang);
  ASSERT_TRUE(hung.Err);
  EXPECT_THAT(hung.Err.Message(), ::testing::StartsWith("running Zelkor: "));
  // The reset before this run means that the one request found here belongs to it and not to the
  // deploy.
  auto deletes = Requests("DELETE", "/zelkor/");
  ASSERT_EQ(deletes.size(), 1u);
  // Query values arrive as JSON strings, hence the quotes inside the expected text.
  EXPECT_EQ(json::serialize(deletes[0].at("query").at("wait_timeout_ms")), "\"200\"");
  EXPECT_EQ(db_->Account->GetAccInfo(kC)->MaxSeqID, dbcommon::SeqID{1});

  auto internal = RunCommitted(Base(kTransactionCall, 3, kC, Call("internal_error", {"boom"})));
  EXPECT_TRUE(rt::Is(internal.Err, ErrInternalError)) << internal.Err.Message();
  // The internal error must be reported to the caller and logged once, not repeated by an outer
  // layer.
  EXPECT_EQ(log_.Count("Zelkor internal error"), 1u);

  // A sync run without leader data is refused.
  auto sync = Base(kTransactionCall, 4, kC, Call("print", {"hello"}));
  sync.IsSync = true;
  // The refusal comes before anything is written, so the same transaction, index included, is run
  // again below with leader data.
  EXPECT_TRUE(rt::Is(RunCommitted(sync).Err, shared::ErrUnreachable));

  // A sync run hands its completed result, output texts included, to its clean-up.
  ASSERT_FALSE(standin_->Reset());
  // An empty output list is enough to pass the check, and the print method asks for no leader
  // output.
  sync.LeaderData = std::make_shared<entities::ConsensusLeaderPublicData>();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<zelkor::VMResult> cleaned;
  // May run on another thread after RunContract has returned, so the result is handed over under
  // the lock. The captured locals have to live until then, which the wait below sees to.
  sync.OnSyncCleanup = [&](zelkor::VMResult r) {
    std::lock_guard lock(mu);
    cleaned = std::move(r);
    cv.notify_all();
  };
  auto synced = RunCommitted(sync);
  ASSERT_FALSE(synced.Err) << synced.Err.Message();
  EXPECT_EQ(synced.Result.Kind, zelkor::kResultSuccess);
  ExpectVersion(kC, 4, dbcommon::SeqID{2}, dbcommon::SeqID{1});
  {
    std::unique_lock lock(mu);
    // The predicate also covers a clean-up that finished before the wait began, when the
    // notification would have been missed.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return cleaned.has_value(); }));
    EXPECT_THAT(cleaned->Stdout, ::testing::HasSubstr("hello"));
  }
  deletes = Requests("DELETE", "/zelkor/");
  ASSERT_EQ(deletes.size(), 1u);
  // This execution is ended with no wait, unlike the 200 ms given to the run that was cut off.
  EXPECT_EQ(json::serialize(deletes[0].at("query").at("wait_timeout_ms")), "\"0\"");
}

// The start request as the stand-in decoded it: the value of a key of a map description.
const json::value* Field(const json::value& desc, std::string_view key) {
  // A map is described as an array of key and value pairs under v. The pointer returned leads into
  // desc and is valid as long as desc is; a missing key gives null.
  for (const auto& pair : desc.at("v").as_array()) {
    if (pair.as_array()[0].is_string() && pair.as_array()[0].as_string() == key) return &pair.as_array()[1];
  }
  return nullptr;
}

// The two settings change at different moments. The first two cases lie one second apart around
// the change of the value, and the last two one second apart around the change of the page limit.
// The value stays 7 across the second change, which shows that the two are independent.
TEST_F(ZelkorProviderStandinTest, ForkDatedRequestFields) {
  ASSERT_FALSE(RunCommitted(Deploy(1, kC, Exercise())).Err);
  contracts_->acceptedOf[kC] = {Tx(1)};
  struct Case {
    std::string created;
    std::string value;
    std::string pages;
  };
  std::vector<Case> cases = {
      {"2026-04-03T09:54:14Z", "0", "1000"},
      {"2026-04-03T09:54:15Z", "7", "1000"},
      {"2026-05-09T23:59:59Z", "7", "1000"},
      {"2026-05-10T00:00:00Z", "7", "655360"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created);
    ASSERT_FALSE(standin_->Reset());
    // Not applied, so the cases can share transaction index 2 and read the same version 1.
    auto tx = Base(kTransactionNoApply, 2, kC, Call("whoami"));
    tx.Value = 7;
    tx.CreatedAt = At(c.created);
    auto out = RunCommitted(tx);
    ASSERT_FALSE(out.Err) << out.Err.Message();
    auto runs = Requests("POST", "/zelkor/run");
    // Exactly one start request since the reset, so the fields checked below are those of this
    // case.
    ASSERT_EQ(runs.size(), 1u);
    const auto& req = runs[0].at("calldata");
    const auto* message = Field(req, "message");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(Field(*message, "value")->at("v").as_string(), c.value);
    EXPECT_EQ(Field(req, "storage_pages")->at("v").as_string(), c.pages);
  }
}

TEST_F(ZelkorProviderStandinTest, RunCountersOfConcurrentRuns) {
  ASSERT_FALSE(RunCommitted(Deploy(1, kC, Exercise())).Err);
  contracts_->acceptedOf[kC] = {Tx(1)};
  (void)zelkor_->GetMetricsData();
  // Set after the deploy. Each balance call then waits inside its run until the other has arrived,
  // which makes a maximum of 2 certain rather than a matter of timing.
  chain_->barrier = 2;  // both runs are inside at once
  auto g = threads::NewGroup(rt::Context::Background());
  for (uint8_t i : {2, 3}) {
    g.Go([this, i](const rt::Context& ctx) {
      // Each thread has its own writer, and since nothing is kept the two runs don't compete for
      // version 2.
      dbcommon::NopWriter discard;
      auto out = zelkor_->RunContract(ctx, discard, Base(kTransactionCall, i, kC, Call("balance", {kC})));
      return out.Err;
    });
  }
  ASSERT_FALSE(g.Wait());
  auto first = zelkor_->GetMetricsData();
  EXPECT_EQ(first.MaxConcurrent, 2);
  EXPECT_EQ(first.TotalExecutions, 2);
  EXPECT_GT(first.TotalExecutionTime, rt::Duration::zero());
  // The first reading reset the totals, and with no run inside the maximum restarts at 0.
  auto second = zelkor_->GetMetricsData();
  EXPECT_EQ(second.MaxConcurrent, 0);
  EXPECT_EQ(second.TotalExecutions, 0);
  EXPECT_EQ(second.TotalExecutionTime, rt::Duration::zero());
}

// Two accepted transactions on one contract in one batch: the second run reads what the first
// wrote into the batch and takes the next version.
TEST_F(ZelkorProviderStandinTest, RunsOfOneBatchSeeEachOther) {
  // The cases separate the two sources of a version. The version written follows the batch's own
  // records and is 3 both times. The version read follows the accepted transactions: if A is
  // named, B reads version 2 with counter 1 and returns 2; if just the deploy is named, B reads
  // version 1 with counter 0 and returns 1.
  struct Case {
    std::string name;
    bool providerNamesA;
    int64_t bReads;  // the counter B returns
    dbcommon::SeqID bPrev;
  };
  std::vector<Case> cases = {
      {"the provider names A", true, 2, dbcommon::SeqID{2}},
      {"the provider names the deploy", false, 1, dbcommon::SeqID{1}},
  };
  uint8_t contract = 0x40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = Addr(++contract);
    // Indices derived from the contract byte keep the cases apart: 0x41, 0x81 and 0xC1 for the
    // first, 0x42, 0x82 and 0xC2 for the second.
    const uint8_t deployTx = contract, aTx = static_cast<uint8_t>(contract + 0x40), bTx = static_cast<uint8_t>(contract + 0x80);
    ASSERT_FALSE(RunCommitted(Deploy(deployTx, f, Exercise())).Err);
    contracts_->acceptedOf[f] = {Tx(deployTx)};
    auto err = db_->WithWriter([&](db::Writer& w) -> rt::Error {
      auto a = zelkor_->RunContract(rt::Context::Background(), w, Base(kTransactionCall, aTx, f, Call("count")));
      if (a.Err) return a.Err;
      EXPECT_EQ(ContractResult(a.Result), cd::Value(1));
      // A is named as accepted while its records are still in the open batch, so resolving it to
      // version 2 works only if the lookup goes through that batch.
      if (c.providerNamesA) contracts_->acceptedOf[f] = {Tx(deployTx), Tx(aTx)};
      auto b = zelkor_->RunContract(rt::Context::Background(), w, Base(kTransactionCall, bTx, f, Call("count")));
      if (b.Err) return b.Err;
      EXPECT_EQ(ContractResult(b.Result), cd::Value(c.bReads));
      return rt::Error{};
    });
    ASSERT_FALSE(err) << err.Message();
    ExpectVersion(f, bTx, dbcommon::SeqID{3}, c.bPrev);
    auto aData = db_->Account->GetTxData(Uid(aTx));
    ASSERT_TRUE(aData);
    // B leaves A's records alone, also when it did not build on A.
    EXPECT_EQ(aData->SeqID, dbcommon::SeqID{2});
    EXPECT_EQ(*db_->Account->GetSeqID2TxUID(f, dbcommon::SeqID{2}), Uid(aTx));
    auto acc = db_->Storage->OpenRO();
    // The older versions must still read as they were written: 0 from the deploy and 1 from A.
    // Version 3 holds 1 or 2, depending on which version B started from.
    EXPECT_EQ(ToyValue(*acc, f, dbcommon::SeqID{1}, "counter"), cd::Value(0));
    EXPECT_EQ(ToyValue(*acc, f, dbcommon::SeqID{2}, "counter"), cd::Value(1));
    EXPECT_EQ(ToyValue(*acc, f, dbcommon::SeqID{3}, "counter"), cd::Value(c.bReads));
    acc->Close();
  }
}

}  // namespace
}  // namespace tw::zelkorglue
