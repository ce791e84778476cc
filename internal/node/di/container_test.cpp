/*
 * Checks how the container builds, wires and tears down a node's components: build order, single
 * construction, error texts, the node signer, route registration and lifecycle order. The fixture
 * writes a config file, loads it into a manager and fills a factory table whose entries append a
 * name to a shared call list before they return a real or fake component. A test adjusts the
 * configuration, creates the container through App(), requests components, and then compares the
 * call list, the captured log and the servers' routes. Configuration must be loaded before App(),
 * and tests that loop over rows tear the container down before the next row.
 */
#include "internal/node/di/container.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <fstream>

#include "internal/node/api/app/http/handlers/rpc/processor/testing/fakes.hpp"
#include "internal/node/di/container_fakes_test.hpp"
#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/signer/signer.hpp"
#include "internal/node/infrastructure/wallet/wallet.hpp"
#include "internal/platform/eth/crypto.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/support/support.hpp"

namespace tw::di {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Written without a 0x prefix: ImportOperator parses it as it stands, and the fallback key row
// adds the prefix itself. The log scan looks for this bare form, so it finds the prefixed form
// too.
constexpr const char* kOperatorKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// A loaded configuration in a temporary folder, a scriptable chain endpoint, and factories
// that record their calls (and what they were given) in front of the real or fake
// constructions.
struct Container : ::testing::Test {
  testsupport::CaptureLogger log;
  // The process id and the test name keep test processes that run side by side out of each other's
  // key store and database.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("container-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<fakechain::FakeServer> chain = fakechain::FakeServer::Start();
  std::shared_ptr<config::Manager> manager;
  // The factories capture the fixture by pointer, so the container built from them must be gone
  // before the fixture is; TearDown resets it.
  AllFactories f;
  std::mutex mu;
  std::vector<std::string> calls;
  // When set, the ZkSync factory records its call and then fails with this error instead of
  // connecting.
  rt::Error chainErr;
  // What the factories were last given: sender by TransactManager, the address pair by
  // ConsensusContracts (validator wallet first, operator second), the flag by Consensus. Nothing
  // clears them between rows, so a row must expect values that differ from the row before to prove
  // that its own build set them.
  std::optional<eth::Address> sender;
  std::pair<eth::Address, eth::Address> contractAddresses;
  std::optional<bool> engineHasSigner;
  // One fake serves all containers of a test. It holds a reference to the last store opened, so
  // StoreOpen can still ask that store after the container has closed it.
  std::shared_ptr<FakeZelkor> zelkor = std::make_shared<FakeZelkor>();
  std::shared_ptr<AppDependencies> app;
  std::string dataName = "data";  // the data folder under dir

  void SetUp() override {
    // A process id can come round again, so leftovers of an earlier run are removed before the
    // folder is made.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    zelkor->record = [this](std::string s) { Record(std::move(s)); };
    // The wrapping factories copy this table into their captures, because the local is gone by the
    // time the container calls them.
    auto real = builders::DefaultFactories();
    auto& i = f.Infra;
    i.Metrics = [this, real](logging::LoggerPtr l, const config::Config& c) {
      Record("metrics");
      return real.Metrics(l, c);
    };
    i.Broker = [this, real](const rt::Context& ctx, logging::LoggerPtr l) {
      Record("broker");
      return real.Broker(ctx, l);
    };
    // The call is recorded before the scripted error is returned, so a failed chain connection
    // still shows in the call list.
    i.ZkSync = [this, real](const rt::Context& ctx, logging::LoggerPtr l, const config::Config& c,
                            std::shared_ptr<metrics::Metrics> m,
                            std::shared_ptr<pubsub::PubSub> b) -> rt::Result<std::shared_ptr<zksync::ZkSync>> {
      Record("zksync");
      if (chainErr) return chainErr;
      return real.ZkSync(ctx, l, c, m, b);
    };
    // A fixed chain id, which the build test finds again in the dependencies' ChainID; the chain
    // endpoint is not asked.
    i.ChainID = [this](const rt::Context&, zksync::ZkSync&) -> rt::Result<eth::BigInt> {
      Record("chain id");
      return eth::BigInt(31337);
    };
    // Uses the same light scrypt setting as ImportOperator, which keeps deriving the key from a
    // password cheap enough for tests.
    i.KeyStore = [this](const std::string& d) {
      Record("keystore");
      return eth::KeyStore::Open(d, eth::kLightScrypt);
    };
    i.Wallet = [this, real](logging::LoggerPtr l, std::shared_ptr<eth::KeyStore> ks, eth::BigInt id) {
      Record("wallet");
      return real.Wallet(l, ks, id);
    };
    // The store is real, and FakeZelkor gets a share in it so that it can probe it during the
    // lifecycle. On failure the fake keeps the store it had and the error goes back to the
    // builder.
    i.DB = [this, real](logging::LoggerPtr l, const std::string& d, int64_t cacheBytes) {
      Record("db");
      auto store = real.DB(l, d, cacheBytes);
      if (store) zelkor->store = *store;
      return store;
    };
    // Returns a null manager as if it were built. This works as long as the parts that receive it
    // are fakes which don't use it; the same holds for the other null results below.
    i.TransactManager = [this](std::shared_ptr<zksync::ZkSync>, logging::CtxLoggerPtr, eth::Address s,
                               const eth::BigInt&, const std::string&) {
      Record("transact manager");
      sender = s;
      return std::shared_ptr<transact::Manager>();
    };
    i.ConsensusContracts = [this](const rt::Context&, logging::CtxLoggerPtr, std::shared_ptr<zksync::ZkSync>,
                                  const config::ConsensusConfig&, const eth::Address& v, const eth::Address& o,
                                  std::shared_ptr<transact::Manager>) -> rt::Result<std::shared_ptr<contracts::Contracts>> {
      Record("contracts");
      contractAddresses = {v, o};
      return std::shared_ptr<contracts::Contracts>();
    };
    i.ZelkorPermits = [this](const rt::Context&, logging::CtxLogger&, const config::ZelkorConfig&) {
      Record("permits");
      return std::pair<int64_t, int64_t>{4, 16};
    };
    i.ZelkorTransactions = [this](logging::LoggerPtr, std::shared_ptr<contracts::Contracts>)
        -> rt::Result<std::shared_ptr<zelkorconsensus::TransactionsProvider>> {
      Record("consensus provider");
      return std::shared_ptr<zelkorconsensus::TransactionsProvider>();
    };
    i.Zelkor = [this](logging::LoggerPtr, const config::ZelkorConfig&,
                      const builders::ZelkorParts&) -> rt::Result<std::shared_ptr<zelkorglue::Zelkor>> {
      Record("zelkor");
      return std::shared_ptr<zelkorglue::Zelkor>(zelkor);
    };
    i.EventRouter = [this](std::shared_ptr<zksync::ZkSync>, logging::LoggerPtr, std::shared_ptr<pubsub::PubSub>,
                           std::shared_ptr<contracts::Contracts>) -> rt::Result<std::shared_ptr<eventrouter::EventRouter>> {
      Record("event router");
      return std::shared_ptr<eventrouter::EventRouter>();
    };
    i.Consensus = [this](const rt::Context&, logging::LoggerPtr,
                         const builders::ConsensusParts& parts) -> rt::Result<std::shared_ptr<consensus::Consensus>> {
      Record("consensus");
      // Only the signer's presence is kept: the mode test expects none for a full node and one for
      // a validator.
      engineHasSigner = parts.signer != nullptr;
      return std::shared_ptr<consensus::Consensus>();
    };
    i.HealthChecker = [this](const rt::Context&, builders::InfrastructureDependencies&)
        -> rt::Result<std::shared_ptr<healthchecker::HealthChecker>> {
      Record("health checker");
      return std::shared_ptr<healthchecker::HealthChecker>();
    };
    auto& s = f.Services;
    s.Consensus = [this](logging::CtxLoggerPtr, std::shared_ptr<consensus::Consensus>)
        -> rt::Result<std::shared_ptr<builders::ConsensusService>> {
      Record("consensus service");
      return std::shared_ptr<builders::ConsensusService>(std::make_shared<FakeConsensusService>());
    };
    s.Tarnwell = [this](const rt::Context&, logging::LoggerPtr,
                        const builders::TarnwellParts&) -> rt::Result<std::shared_ptr<services::tarnwell::ServiceProvider>> {
      Record("tarnwell service");
      return std::shared_ptr<services::tarnwell::ServiceProvider>();
    };
    s.Debug = [this](logging::CtxLoggerPtr, std::shared_ptr<zelkorglue::Zelkor>,
                     std::shared_ptr<db::DBProvider>) -> rt::Result<std::shared_ptr<services::debug::ServiceProvider>> {
      Record("debug service");
      return std::shared_ptr<services::debug::ServiceProvider>();
    };
    s.EventRouter = [this](logging::CtxLoggerPtr, std::shared_ptr<eventrouter::EventRouter>)
        -> rt::Result<std::shared_ptr<builders::EventRouterService>> {
      Record("event router service");
      return std::shared_ptr<builders::EventRouterService>(std::make_shared<FakeRouterService>());
    };
    auto& a = f.API;
    // One handler stands behind all four ops endpoints, since the tests look at which routes exist
    // and not at their answers.
    a.OpsHandlers = [](const builders::ops::Dependencies&, const eth::Address&) -> rt::Result<builders::OpsHandlerSet> {
      auto h = std::make_shared<OkHandler>();
      return builders::OpsHandlerSet{.Health = h, .Metrics = h, .Balance = h, .Snapshot = h};
    };
    // AddUnique fails on a route that is already there, and the macro returns at the first
    // failure. With /health taken beforehand, none of the four routes is added. Only /snapshot is
    // put behind the guard.
    a.OpsRoutes = [](server::EchoServer& ops, const builders::OpsHandlerSet& h, http::Middleware guard) -> rt::Error {
      TW_RETURN_IF_ERROR(server::AddUnique(ops, "GET", "/health", server::ToHandler(h.Health)));
      TW_RETURN_IF_ERROR(server::AddUnique(ops, "GET", "/metrics", server::ToHandler(h.Metrics)));
      TW_RETURN_IF_ERROR(server::AddUnique(ops, "GET", "/balance", server::ToHandler(h.Balance)));
      return server::AddUnique(ops, "POST", "/snapshot", server::ToHandler(h.Snapshot), {guard});
    };
    a.QueryHandler = [](const builders::app::Dependencies&) -> rt::Result<std::shared_ptr<processor::TarnwellHandler>> {
      return std::shared_ptr<processor::TarnwellHandler>(std::make_shared<processor::testing::FakeTarnwellHandler>());
    };
    a.DebugHandler = [](const builders::app::Dependencies&) -> rt::Result<std::shared_ptr<processor::DebugHandler>> {
      return std::shared_ptr<processor::DebugHandler>(std::make_shared<processor::testing::FakeDebugHandler>());
    };
    // Plain Add is used here, so this factory reports no error of its own.
    a.Admin = [](const builders::admin::Dependencies& d) -> rt::Error {
      auto h = server::ToHandler(std::make_shared<OkHandler>());
      for (const char* path : {"/admin/stop", "/admin/start-validating", "/admin/zelkor/sign"}) d.Server->Add("POST", path, h);
      return {};
    };
    // Gives every test a loaded full-node configuration. Tests that need another one call Load
    // again before App().
    Load("");
  }

  void TearDown() override {
    // The container goes first, while the chain endpoint still answers and the data folder still
    // exists; the folder is removed last, after the store in it has been closed.
    TearDownApp();
    chain->Stop();
    std::filesystem::remove_all(dir);
  }

  // Ends the container's tasks as the run does after its workers.
  void TearDownApp() {
    // Does nothing when no container is left, so a row can tear down by itself and TearDown can
    // call this again. If the lifecycle service cannot be built, its Close is skipped and only the
    // tasks are stopped.
    if (app) {
      // The lifecycle service closes the store.
      if (auto lc = app->Services().AppLifecycle(rt::Context::Background())) (*lc)->Close();
      app->StopTasks();
    }
    app.reset();
  }

  // The lock covers appending only. Tests read the list directly, so they do it after the build
  // has returned or the worker group has ended.
  void Record(std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  }

  // The base configuration (a full node on the scripted chain) with extra lines appended.
  void Load(const std::string& extra, const std::string& node = "  mode: \"full\"\n") {
    // The node text lands inside the node section and needs its two-space indent; the extra text
    // follows the consensus section. The data folder comes from dataName, so that must be set
    // before this call.
    auto path = dir / "config.yaml";
    std::ofstream(path) << "datadir: \"" << (dir / dataName).string() << "\"\n"
                        << "logging:\n  level: \"DEBUG\"\n  file:\n    enabled: false\n"
                        << "node:\n  keystoredir: \"keystore\"\n  tarnwelldb: \"db\"\n"
                        << node << "rollup:\n  tarnwellchainrpcurl: \"" << chain->HttpURL() << "\"\n"
                        << "  tarnwellchainwebsocketurl: \"" << chain->WsURL() << "\"\n"
                        << "consensus:\n  consensusaddress: \"0x3C8A2E7D1B9F4A6C5E0D8B7A2F1E9C4D3B6A5F80\"\n"
                        << extra;
    // Each load makes a new manager, so a password or mode set on the earlier one is lost and has
    // to be set again.
    manager = std::make_shared<config::Manager>(log.Logger());
    auto loaded = manager->LoadConfig(rt::Context::Background(), {path.string()});
    // A failed assertion leaves only this function, not the calling test.
    ASSERT_TRUE(loaded) << loaded.error().Message();
  }

  // Imports the operator key under the password into the key store folder.
  std::string ImportOperator(const std::string& password) {
    // Opens the folder that the configuration names as keystoredir under the current dataName, so
    // a row that changes dataName must do so before importing. The returned address is what goes
    // into operatorAddress.
    auto ks = eth::KeyStore::Open((dir / dataName / "keystore").string(), eth::kLightScrypt);
    auto acct = (*ks)->ImportECDSA(*eth::PrivateKey::FromHex(kOperatorKey), password);
    return acct->address.Hex();
  }

  AppDependencies& App() {
    // Uses the manager loaded last. The earlier container is merely dropped here, without closing
    // its store or stopping its tasks, which is why rows call TearDownApp first.
    app = NewAppDependencies(log.Logger(), manager, f);
    return *app;
  }

  // Gives "METHOD path" strings in sorted order, so expected lists don't depend on the order of
  // registration: "GET /ws" stands before "POST /".
  static std::vector<std::string> Routes(const server::EchoServer& s) {
    std::vector<std::string> out;
    for (const auto& r : s.Routes()) out.push_back(r.method + " " + r.path);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A single Dependencies call must pull in the whole graph. The call list shows the order in which
// factories ran, and the debug lines ending in " built" show the order in which the infrastructure
// parts were finished.
TEST_F(Container, BuildsEveryPartOnceInTheFixedOrder) {
  auto ctx = rt::Context::Background();
  auto deps = App().Dependencies(ctx);
  ASSERT_TRUE(deps) << deps.error().Message();
  // The first requests of the 18 steps, with what each requested first, depth first.
  EXPECT_THAT(calls, ElementsAre("metrics", "broker", "zksync", "chain id",                             // 1
                                 "keystore", "wallet",                                                  // 2
                                 "db", "transact manager", "contracts", "consensus provider", "permits",  // 3
                                 "zelkor",                                                              //
                                 "event router", "consensus", "consensus service",                      // 5
                                 "tarnwell service", "debug service", "event router service",           // 6, 7, 9
                                 "health checker"));                                                    // 16
  std::vector<std::string> built;
  for (const auto& line : log.Lines()) {
    if (line.message.ends_with(" built") && line.level == logging::LogLevel::kDebug) built.push_back(line.message);
  }
  // The servers appear here and not in the call list because they have no recording factory. The
  // metrics line comes first, as its factory does.
  EXPECT_THAT(built, ElementsAre("metrics service built", "broker built", "rollup built", "zkSync built",
                                 "keystore built", "wallet built", "db built", "transact manager built",
                                 "consensus contracts built", "consensus provider built", "zelkor built",
                                 "rpc server built", "ops server built", "admin server built", "event router built",
                                 "consensus built", "health checker built"));
  // The base configuration has no websocket section, so no separate server may be built.
  EXPECT_EQ(log.Count("ws server built"), 0u);
  EXPECT_EQ(log.Count("no metrics collectors enabled"), 1u);
  EXPECT_EQ((*deps)->ChainID, 31337);

  // A second request returns the same objects and builds nothing.
  auto before = calls.size();
  auto& infra = app->Infra();
  EXPECT_EQ(infra.DB(ctx)->get(), zelkor->store.get());
  EXPECT_EQ(*infra.Zelkor(ctx), std::shared_ptr<zelkorglue::Zelkor>(zelkor));
  EXPECT_EQ(app->Services().AppLifecycle(ctx)->get(), (*deps)->AppLifecycle.get());
  EXPECT_EQ(calls.size(), before);
  EXPECT_EQ(log.Count("db built"), 1u);
}

struct FailureRow {
  std::string name;
  std::string node;  // the node section's extra lines
  bool importOperator = false;
  std::string request;  // "all", "consensus", "tarnwell"
  std::string want;     // the whole error text, or its start when it ends in "…"
  std::string warn = "";
};

// Each builder puts its own step in front of the error it received, so a message reads from the
// requested component down to the cause. The second row, for instance, asks for consensus and
// passes through zelkor, the consensus provider and the contracts before it reaches the missing
// wallet address.
TEST_F(Container, FailuresReadFromTheOutermostBuilderInward) {
  const std::vector<FailureRow> rows = {
      {.name = "unreachable chain",
       .node = "  mode: \"full\"\n",
       .request = "all",
       .want = "get chain ID: build zkSync: dial tcp 127.0.0.1:1: connection refused"},
      {.name = "validator without a wallet address",
       .node = "  mode: \"validator\"\n  operatorAddress: \"OPERATOR\"\n",
       .importOperator = true,
       .request = "consensus",
       .want = "build consensus: build zelkor: build consensus provider: build consensus contracts: validator wallet "
               "address is not configured"},
      {.name = "validator whose operator is not in the key store",
       .node = "  mode: \"validator\"\n  operatorAddress: \"0x2c7536E3605D9C16a7a3D7b1898e529396a65c23\"\n"
               "  validatorWalletAddress: \"0x1111111111111111111111111111111111111111\"\n",
       .request = "consensus",
       .want = "build consensus: get operator signer: …",
       .warn = "Failed to set validator, account may not be imported yet"},
      {.name = "store that cannot open",
       .node = "  mode: \"full\"\n",
       .request = "tarnwell",
       .want = "build tarnwell service: build zelkor: build db: open rocksdb: …"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log.Clear();
    calls.clear();
    // A failed build leaves its store open: each row has a folder of its own.
    dataName = "data-" + std::to_string(&row - rows.data());
    // Reset for the other rows, because the factories and this field are shared by the whole loop.
    chainErr = row.name == "unreachable chain" ? rt::New("dial tcp 127.0.0.1:1: connection refused") : rt::Error{};
    std::string node = row.node;
    // The address is known only after the import, so the row carries the 8-character placeholder
    // OPERATOR, which is replaced here. A row that asks for an import without the placeholder
    // would make replace throw.
    if (row.importOperator) {
      auto address = ImportOperator("pw");
      node.replace(node.find("OPERATOR"), 8, address);
    }
    Load("", node);
    // The password belongs to the manager that Load has just made, so it can only be set
    // afterwards.
    if (row.importOperator) {
      ASSERT_FALSE(manager->SetOperatorPassword("pw"));
    }
    // A regular file at the database path makes opening the store fail. Its parent folder must be
    // made first, because ofstream creates no folders.
    if (row.request == "tarnwell") {
      std::filesystem::create_directories(dir / dataName);
      std::ofstream(dir / dataName / "db") << "a file where the store's folder goes";
    }
    auto& a = App();
    auto ctx = rt::Context::Background();
    rt::Error err;
    // The request picks the entry point, and with it the outermost prefix: "consensus" starts at
    // the infrastructure builder, "tarnwell" at the service builder.
    if (row.request == "all") err = a.Dependencies(ctx).error();
    if (row.request == "consensus") err = a.Infra().Consensus(ctx).error();
    if (row.request == "tarnwell") err = a.Services().Tarnwell(ctx).error();
    ASSERT_TRUE(err);
    // The ellipsis takes three bytes in UTF-8, so cutting three leaves the fixed part: "build db:
    // open rocksdb: …" is compared up to the space after "rocksdb:". The rest is the library's own
    // text and is not pinned down.
    if (row.want.ends_with("…")) {
      EXPECT_THAT(err.Message(), ::testing::StartsWith(row.want.substr(0, row.want.size() - 3)));
    } else {
      EXPECT_EQ(err.Message(), row.want);
    }
    // A signer that cannot be set up for the wallet is only a warning; the build goes on and fails
    // later, where consensus asks for the operator's signer. Both traces are expected.
    if (!row.warn.empty()) {
      auto warn = log.Find(row.warn);
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(warn[0].level, logging::LogLevel::kWarn);
      EXPECT_TRUE(warn[0].Has("error"));
    }
    TearDownApp();
  }
}

// The wallet must still be built when the operator's key file is bad, and the log must tell a
// missing account from a file that exists but cannot be used. In the second case the warning names
// the address, the file and the cause.
TEST_F(Container, AnOperatorKeyFileThatCannotBeReadIsNamedWithItsCause) {
  struct Row {
    std::string name;
    // Spoils the operator's key file at the path; empty: the file is removed.
    std::function<void(const std::filesystem::path&)> spoil;
    std::string cause;  // empty: the account is reported missing
  };
  // The text is copied into the returned function, which runs later in the loop, after this call's
  // argument is gone.
  auto write = [](std::string text) {
    return [text](const std::filesystem::path& p) { std::ofstream(p, std::ios::trunc) << text; };
  };
  const std::vector<Row> rows = {
      {"missing", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, ""},
      {"unreadable", [](const std::filesystem::path& p) { std::filesystem::permissions(p, std::filesystem::perms::none); },
       "Permission denied"},
      {"a directory in its place",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       "a directory, not a file"},
      {"truncated JSON", nullptr, "not JSON: "},
      {"wrong structure", write(R"({"version": 3, "address": "2c7536e3605d9c16a7a3d7b1898e529396a65c23", "id": "x"})"),
       "field crypto missing or not an object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.name == "unreadable" && ::geteuid() == 0) {
      // Root reads a file of mode 0000; the directory row shows an open that fails instead.
      std::cout << "skipped row \"unreadable\": running as root, which reads any file\n";
      continue;
    }
    log.Clear();
    // A fresh data folder per row; the row's index comes from its position in the vector, which
    // works because row is a reference into it.
    dataName = "data-" + std::to_string(&row - rows.data());
    auto address = ImportOperator("pw");
    auto keystore = dir / dataName / "keystore";
    // The first entry is the operator's file, since this folder has had a single import.
    std::filesystem::path file = std::filesystem::directory_iterator(keystore)->path();
    // A row without a spoil function has its file cut in half: a file of 490 bytes would keep 245
    // and lose its closing brace, so it is no longer JSON. This is done here because it needs the
    // text the import wrote.
    if (row.spoil) {
      row.spoil(file);
    } else {
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The whole text must be in memory by now, because this open empties the file.
      std::ofstream(file, std::ios::trunc) << text.substr(0, text.size() / 2);
    }
    Load("", "  mode: \"validator\"\n  operatorAddress: \"" + address + "\"\n");
    ASSERT_FALSE(manager->SetOperatorPassword("pw"));
    // Only the wallet is requested, so the result shows that a bad key file is reported without
    // failing this builder.
    auto w = App().Infra().Wallet(rt::Context::Background());
    ASSERT_TRUE(w) << w.error().Message();
    auto missing = log.Find("Failed to set validator, account may not be imported yet");
    auto unreadable = log.Find("Failed to set validator, its key file cannot be read");
    // Exactly one of the two warnings may appear, so the other is checked to be absent in both
    // branches.
    if (row.cause.empty()) {
      ASSERT_EQ(missing.size(), 1u);
      EXPECT_THAT(missing[0].Get("error").value_or(""), HasSubstr("account not found"));
      EXPECT_TRUE(unreadable.empty());
    } else {
      EXPECT_TRUE(missing.empty());
      ASSERT_EQ(unreadable.size(), 1u);
      EXPECT_EQ(unreadable[0].level, logging::LogLevel::kWarn);
      // Compared without regard to case, because the same hex address can be written with or
      // without checksum capitals.
      EXPECT_EQ(::strcasecmp(unreadable[0].Get("address").value_or("").c_str(), address.c_str()), 0);
      EXPECT_EQ(unreadable[0].Get("file").value_or(""), file.string());
      EXPECT_THAT(unreadable[0].Get("cause").value_or(""), ::testing::StartsWith(row.cause));
    }
    std::error_code ignored;  // lets the teardown remove the folder
    // The error_code overload doesn't throw when the file is gone, as in the "missing" row.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all, ignored);
    TearDownApp();
  }
}

// With no operator configured, the node signer takes the fallback key from the configuration. An
// empty or malformed key doesn't fail the build: it gives a signer with the zero address and one
// warning.
TEST_F(Container, TheNodeSignerFallsBackWithoutAnOperator) {
  auto key = *eth::PrivateKey::FromHex(kOperatorKey);
  struct Row {
    std::string name;
    std::string fallbackKey;
    std::string address;  // of the node signer
    bool warn;
  };
  const std::vector<Row> rows = {
      {"no fallback key", "", eth::Address{}.Hex(), true},
      {"a key that is no key", "0xnothex", eth::Address{}.Hex(), true},
      {"a valid fallback key", std::string("0x") + kOperatorKey, eth::KeyToAddress(key).Hex(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log.Clear();
    Load("");
    // Changed in the loaded configuration, so it has to happen after Load and before the container
    // reads it.
    manager->GetConfig()->Node.FallbackSigningKey = row.fallbackKey;
    auto deps = App().Dependencies(rt::Context::Background());
    ASSERT_TRUE(deps) << deps.error().Message();
    // The signer is read only after Build has succeeded.
    ASSERT_FALSE((*deps)->Build(rt::Context::Background()));
    EXPECT_EQ((*deps)->NodeSigner()->Address().Hex(), row.address);
    auto warn = log.Find(
        "node signer has no key: no operator account and no valid TARNWELLNODE_NODE_FALLBACK_SIGNING_KEY; "
        "/admin/zelkor/sign will fail every request");
    ASSERT_EQ(warn.size(), row.warn ? 1u : 0u);
    if (row.warn) {
      EXPECT_EQ(warn[0].level, logging::LogLevel::kWarn);
      EXPECT_EQ(warn[0].Get("address"), row.address);
    }
    // Looks through the fields of all captured lines, whatever their level, so that the fallback
    // key doesn't turn up in the log.
    for (const auto& line : log.Lines()) {
      for (const auto& [k, v] : line.fields) EXPECT_EQ(v.find(kOperatorKey), std::string::npos) << line.message;
    }
    // The key store was not touched: it holds no key.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "data" / "keystore"));
    // The rows share one data folder, so the store must be closed before the next row opens it:
    // RocksDB locks its folder against a second open.
    TearDownApp();
  }
}

TEST_F(Container, AWrongOperatorPasswordFailsBuildBeforeAnyRoute) {
  // A validator without a wallet address, switched to full mode as the run does, keeps the
  // operator and its password.
  auto address = ImportOperator("right");
  Load("", "  mode: \"validator\"\n  operatorAddress: \"" + address + "\"\n");
  ASSERT_FALSE(manager->SetOperatorPassword("wrong"));
  // Switching the mode after loading keeps the operator's address and password in place, which a
  // file written with mode full would not show.
  manager->GetConfig()->Node.Mode = "full";
  auto deps = App().Dependencies(rt::Context::Background());
  // A wrong password doesn't show while the components are built; it comes out in Build, where the
  // signer is needed.
  ASSERT_TRUE(deps) << deps.error().Message();
  auto err = (*deps)->Build(rt::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(rt::Is(err, services::wallet::ErrSigner)) << err.Message();
  auto ctx = rt::Context::Background();
  auto& infra = app->Infra();
  // The container returns the servers it already built, so these are the ones Build would have
  // filled.
  EXPECT_THAT(Routes(**infra.RPCServer(ctx)), ::testing::IsEmpty());
  EXPECT_THAT(Routes(**infra.OPSServer(ctx)), ::testing::IsEmpty());
  EXPECT_THAT(Routes(*infra.AdminServer(ctx)), ::testing::IsEmpty());

  // The right password gives the operator's signer.
  ASSERT_FALSE(manager->SetOperatorPassword("right"));
  // The same dependencies can be built again because the failed attempt added no routes. Had it
  // added /health, AddUnique would refuse it now.
  ASSERT_FALSE((*deps)->Build(ctx));
  EXPECT_EQ((*deps)->NodeSigner()->Address().Hex(), address);
}

// Occupies /health before Build, so that registering the ops routes fails at its first step. The
// RPC and admin servers must then be empty as well, which holds only if the ops routes are tried
// before theirs.
TEST_F(Container, AnOpsRouteTakenAlreadyStopsEveryAPI) {
  auto deps = App().Dependencies(rt::Context::Background());
  ASSERT_TRUE(deps) << deps.error().Message();
  auto ctx = rt::Context::Background();
  auto& infra = app->Infra();
  (*infra.OPSServer(ctx))->Add("GET", "/health", server::ToHandler(std::make_shared<OkHandler>()));
  auto err = (*deps)->Build(ctx);
  EXPECT_EQ(err.Message(), "failed to build OPS server: failed to register http routes: route GET /health already exists");
  // The typed error must survive both layers of wrapping, so a caller can read the path without
  // parsing the message.
  auto taken = rt::As<server::RouteAlreadyExistsError>(err);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Path, "/health");
  EXPECT_THAT(Routes(**infra.RPCServer(ctx)), ::testing::IsEmpty());
  EXPECT_THAT(Routes(*infra.AdminServer(ctx)), ::testing::IsEmpty());
}

// A WebSocket route shares the RPC server when its port is 0 or equals the RPC port, and gets a
// server of its own when the port differs. With RPC on 9151, port 9151 puts "GET /ws" beside "POST
// /", while 9152 moves it to a second server. Without a path the route is "/".
TEST_F(Container, TheWebSocketRouteFollowsItsPort) {
  struct Row {
    std::string name;
    std::string ws;  // the node.rpc section's lines
    bool ownServer;
    std::vector<std::string> rpcRoutes;
    std::vector<std::string> wsRoutes;
  };
  const std::vector<Row> rows = {
      {"off", "    websocket:\n      enabled: false\n      port: 9152\n", false, {"POST /"}, {}},
      {"port 0", "    websocket:\n      enabled: true\n      port: 0\n", false, {"GET /", "POST /"}, {}},
      {"the RPC port", "    websocket:\n      enabled: true\n      port: 9151\n      path: \"/ws\"\n", false,
       {"GET /ws", "POST /"}, {}},
      {"a port of its own", "    websocket:\n      enabled: true\n      port: 9152\n      path: \"/ws\"\n", true,
       {"POST /"}, {"GET /ws"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log.Clear();
    // The websocket lines are indented by four spaces because they continue the rpc section opened
    // here.
    Load("", "  mode: \"full\"\n  rpc:\n    port: 9151\n" + row.ws);
    auto ctx = rt::Context::Background();
    auto deps = App().Dependencies(ctx);
    ASSERT_TRUE(deps) << deps.error().Message();
    ASSERT_FALSE((*deps)->Build(ctx));
    auto& infra = app->Infra();
    EXPECT_EQ((*deps)->WantsWSListener(), row.ownServer);
    auto ws = infra.WSServer(ctx);
    // No server is returned when WebSocket is off or shares the RPC port, so the routes are
    // checked below only if there is one.
    EXPECT_EQ(ws != nullptr, row.ownServer);
    EXPECT_EQ(log.Count("ws server built"), row.ownServer ? 1u : 0u);
    EXPECT_THAT(Routes(**infra.RPCServer(ctx)), ElementsAreArray(row.rpcRoutes));
    if (ws) {
      EXPECT_THAT(Routes(*ws), ElementsAreArray(row.wsRoutes));
    }
    // Without origins of its own, WebSocket takes the RPC origins; none allows every origin.
    EXPECT_EQ(log.Count("inbound WebSocket endpoint configured with permissive origins (\"*\"); tighten "
                        "rpc.allowed_origins (or rpc.websocket.origins override) for production"),
              row.name == "off" ? 0u : 1u);
    TearDownApp();
  }
}

// Runs the real lifecycle service with the real store and the fake Zelkor, then checks the order
// from two sources: the fake's entries in the call list and the metrics lines in the log.
TEST_F(Container, LifecycleStartsStoreZelkorMetricsAndClosesInReverse) {
  auto ctx = rt::Context::Background();
  auto lc = App().Services().AppLifecycle(ctx);
  ASSERT_TRUE(lc) << lc.error().Message();
  auto [runCtx, cancel] = rt::WithCancel(ctx);
  auto group = threads::NewGroup(runCtx);
  ASSERT_FALSE((*lc)->Start(runCtx, group));
  // Waiting for this line keeps the cancel from arriving before the start-up has got as far as
  // metrics.
  ASSERT_TRUE(log.Await("metrics lifecycle started", std::chrono::seconds{10}));
  // Cancelling ends the workers, and Wait must then return no error. Close comes after that, so
  // the store isn't closed under a running worker.
  cancel();
  EXPECT_FALSE(group.Wait());
  EXPECT_FALSE((*lc)->Close());
  std::vector<std::string> order;
  for (const auto& line : log.Lines()) {
    if (line.message == "closing metrics service") order.push_back("metrics closed");
  }
  std::vector<std::string> zelkorCalls;
  for (const auto& c : calls) {
    // The trailing space matters: it takes "zelkor started, …" and leaves out the plain "zelkor"
    // entry that the factory recorded.
    if (c.starts_with("zelkor ")) zelkorCalls.push_back(c);
  }
  // The store is open while Zelkor starts and stops; the metrics service closes first.
  EXPECT_THAT(zelkorCalls, ElementsAre("zelkor started, store open", "zelkor closed, store open"));
  EXPECT_THAT(order, ElementsAre("metrics closed"));
  // The fake still holds the store object, so false here means that the store answered
  // ErrStoreClosed and not that the pointer is null.
  EXPECT_FALSE(zelkor->StoreOpen());
  auto lines = log.Lines();
  // Gives the index of the first matching line, or the number of lines if there is none. A missing
  // close line would therefore pass the comparison below; the check of order above rules that out.
  auto at = [&](std::string_view msg) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message == msg; }) - lines.begin();
  };
  EXPECT_LT(at("metrics lifecycle started"), at("closing metrics service"));
}

TEST_F(Container, TheNodeModeDecidesSenderAddressesAndSigner) {
  struct Row {
    std::string mode;
    bool zeroAddresses;
    bool signer;
    size_t fullLine;
  };
  // The full row expects zero addresses and no signer, although an operator and a wallet address
  // are configured. The validator row expects the reverse, so values left over from the first row
  // cannot satisfy it.
  for (const auto& row : std::vector<Row>{{"full", true, false, 1}, {"validator", false, true, 0}}) {
    SCOPED_TRACE(row.mode);
    log.Clear();
    // Starts the row with an empty data folder, so the key store holds just the key imported next.
    std::filesystem::remove_all(dir / "data");
    auto address = ImportOperator("pw");
    Load("", "  mode: \"validator\"\n  operatorAddress: \"" + address +
                 "\"\n  validatorWalletAddress: \"0x1111111111111111111111111111111111111111\"\n");
    ASSERT_FALSE(manager->SetOperatorPassword("pw"));
    // Both rows load the same validator configuration and differ only in this switch, so the mode
    // alone accounts for the differences checked below.
    manager->GetConfig()->Node.Mode = row.mode;
    auto deps = App().Dependencies(rt::Context::Background());
    ASSERT_TRUE(deps) << deps.error().Message();
    EXPECT_EQ(log.Count("full node mode detected, skipping validator setup"), row.fullLine);
    // Makes sure the transact manager's factory ran before the optional is read.
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->IsZero(), row.zeroAddresses);
    EXPECT_EQ(contractAddresses.first.IsZero(), row.zeroAddresses);
    EXPECT_EQ(contractAddresses.second.IsZero(), row.zeroAddresses);
    if (!row.zeroAddresses) {
      EXPECT_EQ(sender->Hex(), address);
      EXPECT_EQ(contractAddresses.first.Hex(), "0x1111111111111111111111111111111111111111");
      EXPECT_EQ(contractAddresses.second.Hex(), address);
    }
    // Compares an optional with a bool: an empty optional equals neither value, so this also fails
    // if the consensus factory was not called in the first row.
    EXPECT_EQ(engineHasSigner, row.signer);
    TearDownApp();
  }
}

}  // namespace
}  // namespace tw::di
