// The query service over real parts: the Zelkor stand-in (external mode) behind the node's Zelkor
// facade, a RocksDB store the toy contract was deployed into by RunContract and committed as the
// sync commits, and the tarn_ and tarn_dbg_ methods on the JSON-RPC listener, asked by curl and
// by ethers. The latest-transaction provider and the chain's transaction records are scripted.

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/node/api/app/http/handlers/rpc/httpprotocol/handler.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/debug/handler.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/processor.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/tarnwell/handler.hpp"
#include "internal/node/api/app/http/routes.hpp"
#include "internal/node/infrastructure/cache/zelkor_contracts.hpp"
#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/consensus/entities/run_data.hpp"
#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/encoding/encoding.hpp"
#include "internal/node/infrastructure/server/servers.hpp"
#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/node/infrastructure/zelkorglue/consensus/testing/fake_contracts.hpp"
#include "internal/node/infrastructure/zelkorglue/node_interface.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor_provider.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/node/services/debug/service.hpp"
#include "internal/node/services/tarnwell/service.hpp"
#include "internal/platform/eth/rlp.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "internal/utils/base64.hpp"
#include "test/fixtures/tempdir.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/peers/zelkor/suite.hpp"
#include "test/standins/contracts/drive.hpp"
#include "test/support/program.hpp"
#include "test/support/support.hpp"
#include "test/vectors/vectors.hpp"

namespace tw::services::tarnwell {
namespace {

using namespace std::chrono_literals;
namespace cd = zelkorcalldata;
namespace json = boost::json;
using zelkorconsensus::testing::Id;
using zelkorconsensus::testing::Tx;

using testsupport::Shell;

// Fills the whole address with one byte, so the parties of a test can be told apart at a glance in
// a failure message.
eth::Address Addr(uint8_t b) {
  eth::Address a;
  a.bytes.fill(b);
  return a;
}

// The store's form of the chain id that Id makes from the same number. A planted chain record, a
// stored trace and a request match only if all of them start from the same i.
dbcommon::TxID TxIDOf(uint8_t i) { return dbcommon::TxID::FromBytes(Id(i).bytes); }

// Encodes a method call as a map with the method's name and its argument list. The arguments must
// be values the encoder accepts, since its result is dereferenced directly.
eth::Bytes Call(std::string method, cd::Array args = {}) {
  return *cd::Encode(cd::Value(cd::Map{{"method", cd::Value(std::move(method))}, {"args", cd::Value(std::move(args))}}));
}
std::string Hex(const eth::Bytes& b) { return eth::HexEncode0x(b); }
// Has no 0x prefix, unlike Hex: the data field of a call's result is compared in this bare form,
// while leader results are passed with the prefix added by hand.
std::string HexOf(const cd::Value& v) { return eth::HexEncode(*cd::Encode(v)); }

// The stored payload of a transaction: [calldata, extra] for a call, [code, calldata, extra]
// for a deployment.
eth::Bytes Payload(const std::vector<eth::Bytes>& items) {
  // Each item becomes an RLP string and the strings together one RLP list. An item of length zero
  // still takes its place in the list, so the positions of the others hold.
  std::vector<eth::Bytes> encoded;
  for (const auto& i : items) encoded.push_back(eth::rlp::EncodeString(i));
  return eth::rlp::EncodeList(encoded);
}

// Polls every 5 ms for up to 30 s, for state that other threads or processes change. The check
// after the loop gives a condition that came true during the last sleep its chance.
template <class F>
bool Eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty vector and
// no error, so a wrong path shows up only where the contents are used.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ---- the small adapters the node's container would give ---------------------------------------

struct Facade final : Zelkor {
  explicit Facade(std::shared_ptr<zelkorglue::ZelkorProvider> z) : z_(std::move(z)) {}
  std::shared_ptr<zelkor::Manager> GetManager() override { return z_->GetManager(); }
  // Goes to the same provider that the fixture uses for its own runs, so client calls and sync
  // runs compete for the permits of one manager.
  zelkor::RunOutcome RunContract(const rt::Context& ctx, dbcommon::Writer& w, const zelkorglue::Transaction& tx) override {
    return z_->RunContract(ctx, w, tx);
  }
  std::shared_ptr<zelkorglue::ZelkorProvider> z_;
};

// Answers the latest-transaction lookups from the contracts cache, turning the service's block
// number into the 256-bit type the cache takes. The cache reads from the scripted chain, so a test
// decides the answers through acceptedOf and finalizedOf.
struct Latest final : TransactionProvider {
  explicit Latest(std::shared_ptr<cache::ZelkorContractsCache> c) : c_(std::move(c)) {}
  rt::Result<consensusdata::ConsensusDataTransactionData> GetLatestAcceptedTransactionWithEffect(
      const rt::Context& ctx, const eth::Address& a, const eth::BigInt& block) override {
    return c_->GetLatestAcceptedTransactionWithEffect(ctx, a, eth::U256(block));
  }
  rt::Result<consensusdata::ConsensusDataTransactionData> GetLatestFinalizedTransactionWithEffect(
      const rt::Context& ctx, const eth::Address& a, const eth::BigInt& block) override {
    return c_->GetLatestFinalizedTransactionWithEffect(ctx, a, eth::U256(block));
  }
  std::shared_ptr<cache::ZelkorContractsCache> c_;
};

// One object behind five interfaces: the account, storage and trace reads of the query service,
// and the account and storage reads of the debug service. All of them go to the same database, so
// a trie request sees the state that a call sees.
struct Repos final : AccountRepo, StorageRepo, TraceDB, debug::AccountRepo, debug::StorageRepo {
  explicit Repos(std::shared_ptr<db::DBProvider> d) : db(std::move(d)) {}
  rt::Result<dbkeys::TxDataVal> GetTxData(const dbcommon::TxUID& uid) const override { return db->Account->GetTxData(uid); }
  rt::Result<std::vector<dbcommon::StorageStateItem>> GetStorage(const rt::Context& ctx, const eth::Address& a,
                                                                 dbcommon::SeqID v, size_t maxBytes) const override {
    return db->Storage->GetStorage(ctx, a, v, maxBytes);
  }
  rt::Error ReadSlot(const rt::Context&, const eth::Address& a, dbcommon::SeqID v, const eth::Hash& slot,
                     const std::function<rt::Error(const SlotReader&)>& reads) const override {
    return ReadRepositorySlot(*db->Storage, a, v, slot, reads);
  }
  rt::Result<std::string> DumpDebugTrie(const rt::Context& ctx, const eth::Address& a, dbcommon::SeqID v,
                                        size_t maxBytes) const override {
    return db->Storage->DumpDebugTrie(ctx, a, v, maxBytes);
  }
  rt::Result<trace::VMResult> GetExecTrace(const dbcommon::TxUID& uid) const override { return db->Trace->GetExecTrace(uid); }
  std::shared_ptr<db::DBProvider> db;
};

// Translates between the node's decoding functions and the types the service declares. The
// decoding is the node's own, so a planted record has to hold data that it really accepts.
struct EngineHelpers final : Engine {
  rt::Result<TxCallData> DecodeTxCallData(int64_t type, std::span<const uint8_t> payload, bool readAllowed) override {
    auto d = encoding::DecodeTxCallData(static_cast<entities::TransactionType>(type), payload, readAllowed);
    if (!d) return d.error();
    return TxCallData{std::move(d->code), std::move(d->calldata), std::move(d->extra)};
  }
  rt::Result<ReplayData> ZelkorTxDataFrom(const contracts::TransactionData& data) override {
    auto in = consensus::entities::ZelkorTxDataFrom(data, /*withLeaderData=*/true);
    if (!in) return in.error();
    ReplayData r;
    // Takes the last activation block when there are several; with none, the field keeps its
    // default.
    if (!in->ActivationBlocks.empty()) r.ActivationBlock = eth::BigInt(in->ActivationBlocks.back());
    r.Activator = in->Activator;
    r.Sender = in->Sender;
    r.Recipient = in->Recipient;
    r.Value = in->Value;
    r.Slot = eth::BigInt(in->TxSlot);
    r.Calldata = in->TxData;
    r.CreatedAt = rt::WallTime(std::chrono::seconds(static_cast<int64_t>(in->CreatedTimestamp)));
    // The leader's data is optional even though it was asked for. It is copied into a shared
    // object, because the decoded record it comes from ends with this function.
    if (in->LeaderPublicData) r.LeaderData = std::make_shared<entities::ConsensusLeaderPublicData>(*in->LeaderPublicData);
    return r;
  }
};

// The chain's records of transactions, as scripted by a test.
struct ChainRecords final : Contracts {
  // The block and the statuses asked for are ignored: a planted record is returned whatever the
  // caller wants to filter by.
  rt::Result<contracts::TransactionData> GetAllData(const rt::Context&, const dbcommon::TxID& id, std::optional<uint64_t>,
                                                    const std::vector<types::TxStatus>&) override {
    // Held during the lookup because requests may be answered on another thread than the one on
    // which the test plants its records.
    std::lock_guard lock(mu);
    auto it = txs.find(id);
    return it == txs.end() ? contracts::TransactionData{} : it->second;  // unknown: the zero id
  }
  // An unknown id gives the default status and no error, matching the default record above. The
  // timestamp plays no part.
  rt::Result<types::TxStatus> GetTransactionStatusWithTimestamp(const rt::Context&, const dbcommon::TxID& id,
                                                                const eth::U256&) override {
    std::lock_guard lock(mu);
    auto it = txs.find(id);
    return it == txs.end() ? types::TxStatus{} : static_cast<types::TxStatus>(it->second.Status);
  }
  std::mutex mu;
  std::map<dbcommon::TxID, contracts::TransactionData> txs;
};

// A fixed chain head of 103, three blocks ahead of the synced block of 100 that the fixture
// publishes.
struct Head final : EthClient {
  rt::Result<uint64_t> BlockNumber(const rt::Context&) override { return uint64_t{103}; }
};

// The tarn_ and tarn_dbg_ methods of a service on the JSON-RPC listener, on a free loopback port.
class Listener {
 public:
  // Assembles the request path from the inside out: the handlers over the services, the processor
  // over the handlers, the routes on the server, and last the serving of it. A constructor cannot
  // return an error, so a failed processor or server is recorded by EXPECT and leaves the object
  // without a running server; URL and Curl need one.
  Listener(testsupport::CaptureLogger& logs, std::shared_ptr<ServiceProvider> service, std::shared_ptr<Repos> repos) {
    auto log = logs.CtxLogger();
    auto tarn = std::make_shared<tarnwellrpc::HandlerProvider>(
        log, std::make_shared<tarnwellrpc::ServiceOf<ServiceProvider>>(service), tarnwellrpc::HandlerSettings{});
    auto dbg = std::make_shared<debugrpc::RequestHandler>(
        log, std::make_shared<debugrpc::ServiceOf<debug::ServiceProvider>>(std::make_shared<debug::ServiceProvider>(log, repos, repos)),
        std::make_shared<debugrpc::TarnwellServiceOf<ServiceProvider>>(service));
    config::EndpointGroups groups = {{"tarnwell_debug", {.Enabled = true, .RateLimit = std::nullopt}},
                                     {"tarnwell", {.Enabled = true, .RateLimit = std::nullopt}}};
    auto p = processor::NewProcessorProvider(log, groups, {}, {"127.0.0.1"}, tarn, dbg, nullptr);
    EXPECT_TRUE(p);
    auto s = server::NewRPCServer(logs.Logger(), {});
    EXPECT_TRUE(s);
    if (!p || !s) return;
    server_ = *s;
    EXPECT_FALSE(app::RegisterRoutes(*server_, httpprotocol::NewRequestHandler(log, *p, 10485760, 100), nullptr, nullptr, ""));
    serving_ = std::make_unique<http::testing::Serving>(*server_->Server());
  }
  // Serving stops before the server it was given by reference is released.
  ~Listener() {
    serving_.reset();
    server_.reset();
  }

  std::string URL() const { return "http://" + serving_->Addr() + "/"; }

  // One call by curl; the parsed answer.
  json::object Curl(const std::string& method, const std::string& param) const {
    // The parameter is spliced in as raw JSON, and no text at all makes an empty list, as the
    // tarn_syncing request uses it. The body stands between single quotes on a shell command line,
    // so it must not contain one.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":[)" + param + "]}";
    auto [rc, out] = Shell("curl -sS -H 'Content-Type: application/json' --data '" + body + "' " + URL());
    EXPECT_EQ(rc, 0) << out;
    std::error_code ec;
    auto v = json::parse(out, ec);
    EXPECT_FALSE(ec) << out;
    // An answer that is not a JSON object becomes an empty one. The caller's contains check then
    // fails and prints it, where as_object would throw.
    return ec || !v.is_object() ? json::object{} : v.as_object();
  }

 private:
  std::shared_ptr<server::EchoServerProvider> server_;
  std::unique_ptr<http::testing::Serving> serving_;
};

// A string comes back without its quotes and any other value as its JSON text, so a null would
// read as null and a number as its digits.
std::string Str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// ---- the fixture ------------------------------------------------------------------------------

constexpr uint64_t kSynced = 100;

class QueryIntegrationTest : public testing::ZelkorStandinSuite {
 protected:
  void SetUp() override {
    testing::ZelkorStandinSuite::SetUp();
    // A fatal assertion leaves only the function it stands in. Without this check after each step,
    // SetUp would go on and use parts that were not made.
    if (HasFatalFailure()) return;
    auto store = db::OpenStore(logging::NewNoLogger(), dir_.Sub("db"));
    ASSERT_TRUE(store) << store.error().Message();
    db_ = db::NewDB(logging::NewNoLogger(), *store, db::TrieStorage);
    // The provider reads the scripted chain and the cache reads the provider, so the lists a test
    // puts into chain_ decide which transaction counts as a contract's latest.
    auto provider = zelkorconsensus::NewTransactionsProvider(log_.CtxLogger(), chain_);
    cache_ = cache::NewZelkorContractsCache(provider, log_.Logger());
    config::ZelkorConfig cfg;
    cfg.ManagerURL = standin_->Url();
    // The host data given here is what contract code may ask its host about. The node's address
    // and the token of 64 f's are looked for again in the test of client runs, so the values have
    // to stay the same in both places.
    zelkor_ = zelkorglue::NewZelkor(log_.Logger(), std::make_shared<netwrapper::NetListenerFactory>(), db_->Storage,
                                    db_->Account, nullptr, cache_, cfg,
                                    zelkorglue::CommonHostData{Addr(0x0E), 9155, std::string(64, 'f')}, 0);
    DeployAndSync();
    if (HasFatalFailure()) return;
    Serve(1);
  }

  // Takes things down from the outside in: first the listener that brings requests, then the
  // service, then the facade and the broker the service was built on. The null checks cover a
  // SetUp that stopped early.
  void TearDown() override {
    listener_.reset();
    if (service_) service_->Close();
    if (zelkor_) {
      EXPECT_FALSE(zelkor_->Close());
    }
    broker_->Shutdown();
  }

  // The toy contract deployed by transaction 1 at kC, committed with its trace, and the synced
  // block reported, as the sync does it.
  void DeployAndSync() {
    zelkorglue::Transaction tx;
    tx.Type = zelkorglue::kTransactionDeploy;
    tx.Tx = {dbcommon::NewTxUID(TxIDOf(1), 0), 10};
    tx.OriginAddress = tx.FromAddress = Addr(0x5E);
    tx.ToAddress = kC;
    tx.Calldata = *cd::Encode(cd::Value(cd::Map{}));
    tx.Code = code_;
    tx.GasLimit = 30'000;
    tx.CreatedAt = rt::WallTime(std::chrono::seconds(1'780'000'000));
    zelkor::RunOutcome out;
    // The run and its trace go through the same writer, as one unit of work. This saved trace is
    // the one that the trace test later gets back for transaction 1 without a run.
    auto err = db_->WithWriter([&](db::Writer& w) {
      out = zelkor_->RunContract(rt::Context::Background(), w, tx);
      if (out.Err) return out.Err;
      return db_->Trace->SaveExecTrace(w, tx.Tx.UID, out.Result);
    });
    ASSERT_FALSE(err) << err.Message();
    // A run can end without an error of the machinery and still report a contract failure in its
    // result, so both are checked.
    ASSERT_EQ(out.Result.Kind, zelkor::kResultSuccess);
    // Then transaction 2 stores k = 5.
    tx.Type = zelkorglue::kTransactionCall;
    tx.Tx = {dbcommon::NewTxUID(TxIDOf(2), 0), 11};
    tx.Calldata = Call("store", {"k", 5});
    // The same object is reused for the second transaction and still carries the deployment's
    // code, which a call must not have.
    tx.Code.clear();
    // Transaction 1 is entered as accepted before the call runs, and transaction 2 only after it,
    // so that the run builds on the deployment and does not find itself as the latest.
    chain_->acceptedOf[kC] = {Tx(1)};
    err = db_->WithWriter([&](db::Writer& w) {
      out = zelkor_->RunContract(rt::Context::Background(), w, tx);
      return out.Err;
    });
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(out.Result.Kind, zelkor::kResultSuccess);
    // Both lists end with transaction 2, which is why reads at the accepted and at the finalized
    // state both find k = 5.
    chain_->acceptedOf[kC] = {Tx(1), Tx(2)};
    chain_->finalizedOf[kC] = {Tx(1), Tx(2)};
  }

  // Can be called again to replace the service. The old listener goes first, as it passes requests
  // to the old service. The synced block reaches the new service as a broker message, so it is
  // published only after the service exists, and the listener opens only once the number has
  // arrived; a request therefore never meets a service that is not synced.
  void Serve(int64_t gateSize) {
    listener_.reset();
    if (service_) service_->Close();
    auto repos = std::make_shared<Repos>(db_);
    // The repositories object is passed three times, as account, storage and trace source.
    // Scripted are the chain's records and, behind the cache, the lists of accepted and finalized
    // transactions.
    Dependencies deps{.contracts = records_,
                      .transactionProvider = std::make_shared<Latest>(cache_),
                      .accountRepo = repos,
                      .storageRepo = repos,
                      .pubsub = broker_,
                      .db = repos,
                      .engine = std::make_shared<EngineHelpers>(),
                      .roundFromBigint = [](const eth::U256& r) { return zelkorglue::RoundFromBigint(eth::BigInt(r)); },
                      .schemaRun = nullptr,
                      .codeSlot = zelkorglue::CodeSlotID(),
                      .netListener = std::make_shared<netwrapper::NetListenerFactory>(),
                      .gateSize = gateSize,
                      .clientShare = 0,
                      .clientOf = nullptr,
                      .chainReadTimeout = {},
                      .maxStateBytes = 0,
                      .clock = nullptr};
    service_ = std::make_shared<ServiceProvider>(rt::Context::Background(), log_.CtxLogger(),
                                                 std::make_shared<Facade>(zelkor_), std::make_shared<Head>(), 5s, deps);
    broker_->Publish(pubsub::kTopicZelkorSyncedBlock, pubsub::Message(kSynced));
    ASSERT_TRUE(Eventually([&] { return service_->ZelkorSyncedBlock() == kSynced; }));
    listener_ = std::make_unique<Listener>(log_, service_, repos);
  }

  std::string URL() const { return listener_->URL(); }
  json::object Curl(const std::string& method, const std::string& param) const { return listener_->Curl(method, param); }

  // Puts the parameter object together as text. The extra part is appended right behind the data
  // field, so it has to begin with its own comma, as in ,"gas":"0x7d0".
  std::string CallParam(const std::string& type, const eth::Address& to, const eth::Bytes& payload,
                        const std::string& extra = "") {
    return R"({"type":")" + type + R"(","from":")" + Addr(0x5E).Hex() + R"(","to":")" + to.Hex() + R"(","data":")" +
           Hex(payload) + "\"" + extra + "}";
  }

  // The chain's record of an accepted transaction with no stored trace, which a trace request
  // replays: slot 0 a deployment, 1 a call; the last of its rounds is numbered rounds - 1.
  void PlantChainRecord(uint8_t id, uint64_t slot, const eth::Address& to, eth::Bytes payload, size_t rounds) {
    contracts::TransactionData d;
    d.Id = Id(id);
    d.TxSlot = slot;
    d.Recipient = to;
    d.Sender = d.Activator = Addr(0x5E);
    d.TxCalldata = std::move(payload);
    d.Status = static_cast<uint8_t>(types::TxStatus::Accepted);
    d.ReadStateBlockRanges.resize(1);
    d.ReadStateBlockRanges[0].ActivationBlock = 12;
    // There must be at least one round, as back() needs an element; earlier rounds keep their
    // default number. With rounds = 2 the last one is numbered 1: a request for round 1 is
    // replayed, and one for round 2 is refused with "round not found (2 <= 2)".
    d.RoundData.resize(rounds);
    d.RoundData.back().Round = rounds - 1;
    d.Timestamps.Created = 1'780'000'000;
    // Leader data without content is still encoded, since the replay asks for the leader's data
    // and decodes what it finds here.
    d.EqBlocksOutputs = *encoding::EncodeConsensusLeaderPublicData({}, 0);
    std::lock_guard lock(records_->mu);
    records_->txs[TxIDOf(id)] = d;
  }

  // The highest sequence number the store holds for an account. Compared before and after a call,
  // it shows whether anything was written; an account that was not written to gives the default
  // value.
  dbcommon::SeqID MaxSeq(const eth::Address& a) {
    auto info = db_->Account->GetAccInfo(a);
    EXPECT_TRUE(info);
    return info ? info->MaxSeqID : dbcommon::SeqID{};
  }

  // Declared before the database, so it is destroyed after the fixture has let go of the store
  // inside it.
  testing::TempDir dir_;
  testsupport::CaptureLogger log_;
  std::shared_ptr<pubsub::Broker> broker_ = pubsub::NewBroker(rt::Context::Background(), log_.Logger());
  std::shared_ptr<db::DBProvider> db_;
  std::shared_ptr<zelkorconsensus::testing::FakeContracts> chain_ = std::make_shared<zelkorconsensus::testing::FakeContracts>();
  std::shared_ptr<ChainRecords> records_ = std::make_shared<ChainRecords>();
  std::shared_ptr<cache::ZelkorContractsCache> cache_;
  std::shared_ptr<zelkorglue::ZelkorProvider> zelkor_;
  std::shared_ptr<ServiceProvider> service_;
  std::unique_ptr<Listener> listener_;
  const std::vector<uint8_t> code_ = ReadFile(testing::ZelkorStandin::ContractsDir() + "/exercise.toy");
  const eth::Address kC = Addr(0xC1);
};

TEST_F(QueryIntegrationTest, CallsByCurl) {
  // Taken before the first call, so that the comparison after the loop covers the cases together,
  // the failed ones included.
  const auto before = MaxSeq(kC);
  struct Case {
    const char* name;
    std::string param;
    std::string wantData;  // the result's "data", or the error's
    int64_t wantCode = 0;  // 0: a result
    std::string wantMessage = "";
  };
  const eth::Bytes none;
  // The cases cover a read at both states, a write and a deployment that leave nothing behind, and
  // two kinds of failure: code -32000 for a run that failed and -32001 for a contract that was not
  // found.
  const std::vector<Case> cases = {
      {"read", CallParam("read", kC, Payload({Call("load", {"k"}), none})), HexOf(5)},
      {"read at the finalized state", CallParam("read", kC, Payload({Call("load", {"k"}), none}), R"(,"status":"finalized")"),
       HexOf(5)},
      {"write: the run is not kept", CallParam("write", kC, Payload({Call("store", {"k", 9}), none})), HexOf(cd::Null{})},
      {"deploy", CallParam("deploy", Addr(0xD1), Payload({code_, *cd::Encode(cd::Value(cd::Map{})), none})),
       HexOf("deployed")},
      {"user error", CallParam("write", kC, Payload({Call("user_error", {"nope"}), none})), "", -32000,
       "execution failed: zelkor execution error"},
      {"unknown contract", CallParam("read", Addr(0xEE), Payload({Call("load", {"k"}), none})), "", -32001,
       "contract not found at address " + Addr(0xEE).Hex()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Curl("tarn_call", c.param);
    if (c.wantCode == 0) {
      ASSERT_TRUE(res.contains("result")) << json::serialize(res);
      EXPECT_EQ(Str(res.at("result").at("data")), c.wantData);
      // 0x64 is 100, the block the fixture published as synced.
      EXPECT_EQ(Str(res.at("result").at("syncedBlock")), "0x64");
      continue;
    }
    ASSERT_TRUE(res.contains("error")) << json::serialize(res);
    EXPECT_EQ(res.at("error").at("code").as_int64(), c.wantCode);
    // rfind with start 0 matches only at the front, so this tests a prefix: the user error may
    // carry more detail behind the wanted text.
    EXPECT_EQ(Str(res.at("error").at("message")).rfind(c.wantMessage, 0), 0u) << json::serialize(res);
  }
  // The user error carries the run's return data, which names the error.
  auto failed = Curl("tarn_call", cases[4].param);
  EXPECT_FALSE(Str(failed.at("error").at("data")).empty());
  // Nothing of any call reached the store.
  EXPECT_EQ(MaxSeq(kC), before);
  // The deploy case ran at this address and returned a result, yet the account still has the
  // default sequence number.
  EXPECT_EQ(MaxSeq(Addr(0xD1)), dbcommon::SeqID{});
  // k is still 5, although the write case stored 9 in its own run.
  auto again = Curl("tarn_call", cases[0].param);
  EXPECT_EQ(Str(again.at("result").at("data")), HexOf(5));
}

// A client's call, and a replay a client asks for, hand their code neither the admin token nor
// the signing route: their outputs go back to the client, so client code could read the token
// and have the operator's key sign bytes of its choosing.
TEST_F(QueryIntegrationTest, ClientRunsGetNoSigningRouteOrToken) {
  const eth::Bytes none;
  // The contract returns three entries of its host data, so the answer itself shows what the code
  // was given. The node address in the third place is the one from the fixture's host data.
  const auto hostData = testing::ToyContract(
      R"([["return", [{"host_data": "admin_token"}, {"host_data": "sign_url"}, {"host_data": "node_address"}]]])");
  const eth::Bytes deploy = Payload({hostData, *cd::Encode(cd::Value(cd::Map{})), none});
  const std::string seen = HexOf(cd::Value(cd::Array{cd::Value(""), cd::Value(""), cd::Value(Addr(0x0E).Hex())}));
  auto deployed = Curl("tarn_call", CallParam("deploy", Addr(0xD2), deploy));
  ASSERT_TRUE(deployed.contains("result")) << json::serialize(deployed);
  EXPECT_EQ(Str(deployed.at("result").at("data")), seen);
  // The same deployment as a chain transaction without a stored trace: a client's trace
  // request replays it and gets what it returned.
  PlantChainRecord(4, 0, Addr(0xD3), deploy, 1);
  auto replayed = Curl("tarn_dbg_traceTransaction", R"({"txID":")" + TxIDOf(4).String() + R"("})");
  ASSERT_TRUE(replayed.contains("result")) << json::serialize(replayed);
  EXPECT_EQ(replayed.at("result").at("result_code").as_int64(), 0) << json::serialize(replayed);
  // The value is searched for, not compared as a whole, because the trace's return data may hold
  // more than the contract's encoded value.
  EXPECT_NE(Str(replayed.at("result").at("return_data")).find(seen), std::string::npos)
      << json::serialize(replayed);
  ASSERT_FALSE(standin_->Reset());
  auto again = Curl("tarn_dbg_traceTransaction", R"({"txID":")" + TxIDOf(4).String() + R"("})");
  ASSERT_TRUE(again.contains("result")) << json::serialize(again);
  for (const char* type : {"read", "write"}) {
    auto res = Curl("tarn_call", CallParam(type, kC, Payload({Call("load", {"k"}), none})));
    ASSERT_TRUE(res.contains("result")) << json::serialize(res);
  }
  auto reqs = standin_->Requests();
  ASSERT_TRUE(reqs);
  size_t runs = 0;
  for (const auto& r : *reqs) {
    // The list may hold requests to other paths as well; they are passed over before the calldata
    // field is read.
    if (r.at("path").as_string() != "/zelkor/run") continue;
    ++runs;
    const std::string text = json::serialize(r.at("calldata"));
    EXPECT_EQ(text.find(std::string(64, 'f')), std::string::npos) << text;  // the admin token
    EXPECT_EQ(text.find("/admin/zelkor/sign"), std::string::npos) << text;
  }
  // Without this count the loop would also pass if it had found no run to look at.
  EXPECT_EQ(runs, 3u);
}

TEST_F(QueryIntegrationTest, LeaderResultsAndAHangCutByGas) {
  // The leader's outputs against our own: the same answer agrees, another disagrees at call 0.
  const eth::Bytes none;
  const std::string ask = CallParam("write", kC, Payload({Call("ask", {"say OK"}), none}));
  // A first run without leader results shows which output this prompt gives here. That output then
  // plays the agreeing leader, so the test does not depend on its exact encoding.
  auto own = Curl("tarn_call", ask);
  ASSERT_TRUE(own.contains("result")) << json::serialize(own);
  ASSERT_EQ(own.at("result").at("eqOutputs").as_array().size(), 1u);
  const std::string leaderOutput = Str(own.at("result").at("eqOutputs").as_array()[0]);
  struct Case {
    std::string output;
    std::string wantDisagreement;
  };
  for (const auto& c : std::vector<Case>{{leaderOutput, "null"}, {"0x" + HexOf("NOT OK"), "0"}}) {
    SCOPED_TRACE(c.output);
    auto res = Curl("tarn_call", CallParam("write", kC, Payload({Call("ask", {"say OK"}), none}),
                                           R"(,"leader_results":[")" + c.output + R"("])"));
    ASSERT_TRUE(res.contains("result")) << json::serialize(res);
    // Agreement is reported as a JSON null, disagreement as the number of the call. This contract
    // makes a single such call, so the number can only be 0.
    EXPECT_EQ(json::serialize(res.at("result").at("nondetDisagreementCallNo")), c.wantDisagreement);
  }

  // A run that never ends is cut by its gas, a budget of 2 s: long enough for the manager to
  // answer the start on a loaded machine (a budget that ends before that answer gives the
  // time-out result without the clean-up's error, answered the same way).
  ASSERT_FALSE(standin_->Reset());
  // The gas is written in hex: 0x7d0 is 2000, which makes the 2 s budget, one unit for each
  // millisecond.
  auto hung = Curl("tarn_call", CallParam("write", kC, Payload({Call("hang"), none}), R"(,"gas":"0x7d0")"));
  ASSERT_TRUE(hung.contains("error")) << json::serialize(hung);
  // The run ran out of the caller's own budget: the caller's execution failure, with the reason.
  EXPECT_EQ(hung.at("error").at("code").as_int64(), -32000);
  EXPECT_EQ(Str(hung.at("error").at("message")).rfind("execution failed: zelkor execution error: ", 0), 0u)
      << json::serialize(hung);
  // The expected text comes from the time-out result itself, so the check follows any change to
  // its return data.
  EXPECT_EQ(Str(hung.at("error").at("data")), eth::HexEncode(zelkor::TimeoutResult().ReturnData));
  auto deletes = standin_->Requests();
  ASSERT_TRUE(deletes);
  // Counts how many runs were ended in the manager since the reset. Cutting the caller's answer
  // short is not enough: the hung run must also be deleted there, and exactly once.
  int ended = 0;
  for (const auto& r : *deletes) {
    if (r.at("method").as_string() == "DELETE" && r.at("path").as_string().starts_with("/zelkor/")) ++ended;
  }
  EXPECT_EQ(ended, 1);
}

TEST_F(QueryIntegrationTest, CodeStateSchemaAndTrie) {
  // The block is given as decimal text and equals the synced block, by which both transactions
  // have been entered on the scripted chain.
  const std::string at = R"({"address":")" + kC.Hex() + R"(","blockNumber":"100"})";
  auto code = Curl("tarn_getContractCode", at);
  ASSERT_TRUE(code.contains("result")) << json::serialize(code);
  // The code comes back as base64 text, so the file's bytes are encoded the same way before the
  // comparison.
  EXPECT_EQ(Str(code.at("result")), utils::Base64Encode(code_));

  auto state = Curl("tarn_getContractState", at);
  ASSERT_TRUE(state.contains("result")) << json::serialize(state);
  // The state is a JSON document sent as hex with a 0x prefix. The prefix is cut off, the rest
  // decoded to bytes and those parsed as JSON.
  auto stateJSON = eth::HexDecode(Str(state.at("result")).substr(2));
  ASSERT_TRUE(stateJSON);
  auto parsed = json::parse(std::string(stateJSON->begin(), stateJSON->end()));
  // The code pages and the values the deployment and the store wrote.
  EXPECT_GE(parsed.as_object().size(), 3u) << json::serialize(parsed);

  // The schema is derived from the code in the request alone, with no address. Only the presence
  // of the store method is checked, so other changes to the schema do not break the test.
  auto schema = Curl("tarn_getContractSchema", R"({"code":")" + utils::Base64Encode(code_) + R"("})");
  ASSERT_TRUE(schema.contains("result")) << json::serialize(schema);
  EXPECT_NE(json::serialize(schema.at("result")).find("store"), std::string::npos) << json::serialize(schema);

  auto trie = Curl("tarn_dbg_trie", R"({"txID":")" + TxIDOf(1).String() + R"("})");
  ASSERT_TRUE(trie.contains("result")) << json::serialize(trie);
  // Checks only that the answer opens as a graph; the nodes depend on the store's contents and are
  // left out.
  EXPECT_EQ(Str(trie.at("result")).rfind("graph TD", 0), 0u);

  // This address has no contract, which gives the same not-found code as a call to it does.
  auto none = Curl("tarn_getContractCode", R"({"address":")" + Addr(0xEE).Hex() + R"("})");
  ASSERT_TRUE(none.contains("error"));
  EXPECT_EQ(none.at("error").at("code").as_int64(), -32001);
}

TEST_F(QueryIntegrationTest, TracesStoredAndReplayedReceiptsAndStatuses) {
  // Transaction 3 prints through kC; the chain holds its record, the store no trace of it.
  PlantChainRecord(3, 1, kC, Payload({Call("print", {"hello"}), eth::Bytes{}}), 2);  // a call

  ASSERT_FALSE(standin_->Reset());
  auto stored = Curl("tarn_dbg_traceTransaction", R"({"txID":")" + TxIDOf(1).String() + R"("})");
  ASSERT_TRUE(stored.contains("result")) << json::serialize(stored);
  auto runs = standin_->Requests();
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty()) << "a stored trace needs no run";

  // Transaction 3 was planted with two rounds, numbered from 0, so round 1 is its last and can
  // still be replayed.
  auto replayed = Curl("tarn_dbg_traceTransaction", R"({"txID":")" + TxIDOf(3).String() + R"(","round":1})");
  ASSERT_TRUE(replayed.contains("result")) << json::serialize(replayed);
  // The replay ran as transaction 3: the contract answers the id its host gave it.
  const std::string id3 = TxIDOf(3).String();
  // The contract answers the id as text, while return_data is hex. The characters of the id are
  // therefore hex-encoded before the search; the id's own hex digits would not be found.
  EXPECT_NE(Str(replayed.at("result").at("return_data")).find(eth::HexEncode({reinterpret_cast<const uint8_t*>(id3.data()), id3.size()})),
            std::string::npos)
      << json::serialize(replayed);
  EXPECT_EQ(replayed.at("result").at("result_code").as_int64(), 0);
  // 2 is the sequence number left behind by the fixture's two transactions, the deployment and the
  // store call.
  EXPECT_EQ(MaxSeq(kC), dbcommon::SeqID{2}) << "a replay writes nothing";

  auto past = Curl("tarn_dbg_traceTransaction", R"({"txID":")" + TxIDOf(3).String() + R"(","round":2})");
  ASSERT_TRUE(past.contains("error"));
  EXPECT_EQ(Str(past.at("error").at("message")), "round not found (2 <= 2)");

  auto receipt = Curl("tarn_getTransactionReceipt", R"({"txId":")" + TxIDOf(3).String() + R"("})");
  ASSERT_TRUE(receipt.contains("result")) << json::serialize(receipt);
  auto status = Curl("tarn_getTransactionStatus", R"({"txId":")" + TxIDOf(3).String() + R"("})");
  ASSERT_TRUE(status.contains("result")) << json::serialize(status);
  EXPECT_EQ(Str(status.at("result").at("status")), types::String(types::TxStatus::Accepted));
  // The numeric code that goes with the status name Accepted checked above.
  EXPECT_EQ(status.at("result").at("statusCode").as_int64(), 5);

  // 63 zeros and one digit make the 64 digits of a transaction id. It is well formed but not
  // planted, so the answer is "not found" and not a complaint about the parameter.
  const std::string unknown = std::string(63, '0') + "7";
  auto missing = Curl("tarn_getTransactionReceipt", R"({"txId":")" + unknown + R"("})");
  ASSERT_TRUE(missing.contains("error")) << json::serialize(missing);
  EXPECT_EQ(missing.at("error").at("code").as_int64(), -32001);
  EXPECT_EQ(Str(missing.at("error").at("message")), "transaction not found: " + unknown);
}

TEST_F(QueryIntegrationTest, AFullGateAnswersBusyWhileASyncRunStarts) {
  // Two manager permits, a gate of one: a hanging call holds the gate's slot and one permit.
  Serve(1);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(standin_->Reset());
  // With a single permit the sync run below would have to wait for the hanging call, and the check
  // on hangReturned would fail.
  ASSERT_FALSE(zelkor_->SetPermits(rt::Context::Background(), 2));
  const eth::Bytes none;
  threads::Group g = threads::NewGroup(rt::Context::Background());
  // Atomic because the group's task sets it while the test's thread reads it.
  std::atomic<bool> hangReturned{false};
  // Curl returns only when the answer is there, so the hanging call needs a task of its own. Its
  // gas of 0x4e20 is 20000 units, again one for each millisecond.
  g.Go([&](const rt::Context&) {
    Curl("tarn_call", CallParam("write", kC, Payload({Call("hang"), none}), R"(,"gas":"0x4e20")"));  // 20 s
    hangReturned = true;
    return rt::Error{};
  });
  // Wait until the hanging run is in the manager.
  ASSERT_TRUE(Eventually([&] {
    // Until the run has reached the manager the gate may still be free, and the call below could
    // then be answered instead of refused.
    auto reqs = standin_->Requests();
    if (!reqs) return false;
    for (const auto& r : *reqs) {
      if (r.at("method").as_string() == "POST" && r.at("path").as_string().starts_with("/zelkor")) return true;
    }
    return false;
  }));
  // The gate's one slot is taken, so this read is refused outright; it does not queue behind the
  // hanging call.
  auto busy = Curl("tarn_call", CallParam("read", kC, Payload({Call("load", {"k"}), none})));
  ASSERT_TRUE(busy.contains("error")) << json::serialize(busy);
  EXPECT_EQ(busy.at("error").at("code").as_int64(), -32000);
  EXPECT_EQ(Str(busy.at("error").at("message")), "execution failed: zelkor busy: too many concurrent calls");
  // A schema request passes through the same gate as a call, although it names no contract and
  // runs against no stored state.
  auto schema = Curl("tarn_getContractSchema", R"({"code":")" + utils::Base64Encode(code_) + R"("})");
  ASSERT_TRUE(schema.contains("error")) << json::serialize(schema);
  EXPECT_NE(Str(schema.at("error").at("message")).find("zelkor busy: too many concurrent calls"), std::string::npos);

  // The sync's run gets the other permit.
  zelkorglue::Transaction sync;
  sync.Type = zelkorglue::kTransactionCall;
  sync.Tx = {dbcommon::NewTxUID(TxIDOf(4), 0), 12};
  sync.OriginAddress = sync.FromAddress = Addr(0x5E);
  sync.ToAddress = kC;
  sync.Calldata = Call("store", {"k", 6});
  sync.GasLimit = 30'000;
  sync.IsSync = true;
  sync.LeaderData = std::make_shared<entities::ConsensusLeaderPublicData>();
  sync.OnSyncCleanup = [](zelkor::VMResult) {};
  sync.CreatedAt = rt::WallTime(std::chrono::seconds(1'780'000'000));
  zelkor::RunOutcome out;
  auto err = db_->WithWriter([&](db::Writer& w) {
    // Calls the facade directly, past the service and its gate. What can hold this run up is the
    // number of manager permits, and one of the two is still free.
    out = zelkor_->RunContract(rt::Context::Background(), w, sync);
    return out.Err;
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out.Result.Kind, zelkor::kResultSuccess);
  // Has to be read before the group's Wait: false here means that the sync run finished while the
  // hanging call was still going.
  EXPECT_FALSE(hangReturned.load()) << "the sync run waited for the hanging call";
  g.Wait();  // the hanging run ends with its gas
  EXPECT_FALSE(zelkor_->SetPermits(rt::Context::Background(), 8));
}

TEST_F(QueryIntegrationTest, ByEthers) {
  if (!testing::NodeAvailable()) GTEST_SKIP() << "node or ethers missing";
  const eth::Bytes none;
  const std::string read = CallParam("read", kC, Payload({Call("load", {"k"}), none}));
  // After the URL the arguments come in pairs, a method and its parameter list as JSON. The script
  // prints one line for each pair, in the same order, which is why three lines are expected.
  auto r = testing::RunNodeScript("test/api/tarn_ethers.js",
                                  {URL(), "tarn_call", "[" + read + "]", "tarn_getTransactionReceipt",
                                   R"([{"txId":")" + std::string(64, 'a') + R"("}])", "tarn_getContractCode",
                                   R"([{"address":")" + kC.Hex() + R"("}])"},
                                  "");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines;
  // Splits the output at newlines. A last line without a newline is kept: the search gives npos,
  // substr takes the rest and the position moves to the end. A closing newline adds no extra line.
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, nl - at));
    at = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_NE(lines[0].find("\"data\":\"" + HexOf(5) + "\""), std::string::npos) << lines[0];
  // The id of 64 a's is in no planted record. The check takes in the whole line, so the code and
  // the message have to pass through the ethers library unchanged.
  EXPECT_EQ(lines[1], R"({"code":-32001,"message":"transaction not found: )" + std::string(64, 'a') + R"("})");
  EXPECT_EQ(lines[2], R"({"result":")" + utils::Base64Encode(code_) + R"("})");
}

// ---- a stand-in transaction on a real chain ----------------------------------------------------

struct ChainContracts final : Contracts {
  explicit ChainContracts(std::shared_ptr<contracts::Contracts> c) : c_(std::move(c)) {}
  // Hands the block and the statuses on to the chain client, whereas the scripted records ignore
  // them.
  rt::Result<contracts::TransactionData> GetAllData(const rt::Context& ctx, const dbcommon::TxID& id,
                                                    std::optional<uint64_t> block,
                                                    const std::vector<types::TxStatus>& statuses) override {
    return c_->GetAllData(ctx, id, block, statuses);
  }
  rt::Result<types::TxStatus> GetTransactionStatusWithTimestamp(const rt::Context& ctx, const dbcommon::TxID& id,
                                                                const eth::U256& timestamp) override {
    return c_->GetTransactionStatusWithTimestamp(ctx, id, timestamp);
  }
  std::shared_ptr<contracts::Contracts> c_;
};

// Reads the head from the chain at each request, so it can move, unlike the fixed 103 of the
// scripted head.
struct ChainHead final : EthClient {
  explicit ChainHead(std::shared_ptr<zksync::ZkSync> z) : zk(std::move(z)) {}
  rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) override { return zk->BlockNumber(ctx); }
  std::shared_ptr<zksync::ZkSync> zk;
};

// Asks for a receipt, a status and the syncing state with the chain's own records behind them. The
// service is built without a Zelkor facade, store, cache or decoder, so only methods that need
// nothing but the chain and the synced block can be asked here.
TEST(QueryOnAnvil, ReceiptAndStatusOfAStandinTransaction) {
  if (!testing::Anvil::Available() || !testing::StandinsAvailable()) GTEST_SKIP() << "test peers are not installed";
  auto ctx = rt::Context::Background();
  auto anvil = testing::Anvil::Start();
  ASSERT_TRUE(anvil) << anvil.error().Message();
  auto standins = testing::DeployStandins((*anvil)->Url(), {.validators = 2, .ghosts = 0});
  ASSERT_TRUE(standins) << standins.error().Message();
  auto driven = testing::DriveTransaction((*anvil)->Url(), *standins, {.status = "Accepted"});
  ASSERT_TRUE(driven) << driven.error().Message();

  zksync::testing::ChainClient chain;
  ASSERT_FALSE(chain.Connect((*anvil)->Port(), ctx));
  config::ConsensusConfig cfg;
  cfg.AddressManager = standins->addressManager.Hex();
  testsupport::CaptureLogger log;
  auto client = contracts::NewContracts(ctx, log.CtxLogger(), chain.zk, cfg, {}, {}, nullptr, nullptr,
                                        contracts::ContractsSettings{.factory = nullptr,
                                                                     .clock = nullptr,
                                                                     .heads = std::make_shared<contracts::Heads>(),
                                                                     .transactPath = nullptr});
  ASSERT_TRUE(client) << client.error().Message();

  auto broker = pubsub::NewBroker(ctx, log.Logger());
  Dependencies deps{.contracts = std::make_shared<ChainContracts>(*client),
                    .transactionProvider = nullptr,
                    .accountRepo = nullptr,
                    .storageRepo = nullptr,
                    .pubsub = broker,
                    .db = nullptr,
                    .engine = nullptr,
                    .roundFromBigint = nullptr,
                    .schemaRun = nullptr,
                    .codeSlot = {},
                    .netListener = nullptr,
                    .gateSize = 1,
                    .clientShare = 0,
                    .clientOf = nullptr,
                    .chainReadTimeout = {},
                    .maxStateBytes = 0,
                    .clock = nullptr};
  auto service = std::make_shared<ServiceProvider>(ctx, log.CtxLogger(), nullptr, std::make_shared<ChainHead>(chain.zk), 5s,
                                                   deps);
  // The synced block is whatever this message says and is not tied to the chain's height; the 3
  // comes back as 0x3 in the syncing answer.
  broker->Publish(pubsub::kTopicZelkorSyncedBlock, pubsub::Message(uint64_t{3}));
  ASSERT_TRUE(Eventually([&] { return service->ZelkorSyncedBlock() == 3; }));
  {
    // The debug handler is built over null repositories, so no tarn_dbg_ method may be called on
    // this listener. The enclosing block ends the listener before the service behind it is closed.
    Listener node(log, service, nullptr);
    const std::string id = driven->txId.Hex();
    auto receipt = node.Curl("tarn_getTransactionReceipt", R"({"txId":")" + id + R"("})");
    ASSERT_TRUE(receipt.contains("result")) << json::serialize(receipt);
    const std::string text = json::serialize(receipt.at("result"));
    // Hex digits may come in mixed case, as in checksummed addresses, so both sides are lowered
    // before the search. The callers also cut off the 0x, which lets the match succeed with or
    // without a prefix. The lambda takes an unsigned char because tolower is undefined for
    // negative values.
    auto lower = [](std::string t) {
      std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
      return t;
    };
    EXPECT_NE(lower(text).find(lower(driven->recipient.Hex().substr(2))), std::string::npos) << text;
    EXPECT_NE(lower(text).find(lower(id.substr(2))), std::string::npos) << text;

    auto status = node.Curl("tarn_getTransactionStatus", R"({"txId":")" + id + R"("})");
    ASSERT_TRUE(status.contains("result")) << json::serialize(status);
    EXPECT_EQ(Str(status.at("result").at("status")), "Accepted");
    EXPECT_EQ(status.at("result").at("statusCode").as_int64(), 5);

    // 62 zeros and two digits make a well-formed id of 64 digits that the chain does not know.
    const std::string unknown = std::string(62, '0') + "42";
    auto missing = node.Curl("tarn_getTransactionReceipt", R"({"txId":")" + unknown + R"("})");
    ASSERT_TRUE(missing.contains("error")) << json::serialize(missing);
    EXPECT_EQ(missing.at("error").at("code").as_int64(), -32001);
    EXPECT_EQ(Str(missing.at("error").at("message")), "transaction not found: " + unknown);

    // Read before the syncing request, since blocks may be added in between: the service's latest
    // block can then be equal or higher, which is why the check below is "at least". stoull in
    // base 16 accepts the 0x prefix of the answer.
    auto head = chain.zk->BlockNumber(ctx);
    ASSERT_TRUE(head);
    auto syncing = node.Curl("tarn_syncing", "");
    ASSERT_TRUE(syncing.contains("result")) << json::serialize(syncing);
    EXPECT_EQ(Str(syncing.at("result").at("syncedBlock")), "0x3");
    EXPECT_GE(std::stoull(Str(syncing.at("result").at("latestBlock")), nullptr, 16), *head);
  }
  // The service goes first, as it still holds the broker and the chain connection that are shut
  // down after it.
  service->Close();
  broker->Shutdown();
  chain.zk->Close();
}

}  // namespace
}  // namespace tw::services::tarnwell
