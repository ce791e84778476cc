// The ops API against real clients: a real store streamed as "snapshot.tar.gz" to curl and
// unpacked by tar, a client that breaks off, a file that cannot be read, and promtool over the
// metrics scrape.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "internal/node/api/ops/http/ops.hpp"
#include "internal/node/infrastructure/server/servers.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "internal/platform/kv/kv.hpp"
#include "internal/platform/metrics/registry.hpp"
#include "test/support/program.hpp"
#include "test/support/support.hpp"

namespace tw::ops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken = "operator-token-stream-test";

using testsupport::TestCtx;

using testsupport::Shell;

// Forwards to the real store and, when bigFile is set, adds one file to the finished checkpoint.
// The flag is read at each checkpoint, so a test may set it at any time before its request.
class StoreSnapshots final : public Snapshotter {
 public:
  explicit StoreSnapshots(std::shared_ptr<kv::Store> s) : store_(std::move(s)) {}
  rt::Error Checkpoint(const std::string& path) override {
    if (rt::Error err = store_->Checkpoint(path)) return err;
    // Something large and incompressible, so that a client that stops reading is noticed.
    if (!bigFile) return {};
    std::ofstream f(path + "/zz-big.bin", std::ios::binary);
    // The fixed seed makes the same bytes on each run. Sixteen blocks of 1 MiB give 16 MiB that
    // gzip cannot shrink.
    std::mt19937_64 rng(7);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 16; ++i) {
      for (auto& c : block) c = static_cast<char>(rng());
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return {};
  }
  bool bigFile = false;

 private:
  std::shared_ptr<kv::Store> store_;
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and the removal clears what an earlier process
    // with the same id may have left.
    work = fs::temp_directory_path() / ("ops-stream-test-" + std::to_string(::getpid()));
    fs::remove_all(work);
    // TMPDIR is pointed at this folder, so a handler without a stageDir stages here and TempLeft
    // knows where to look.
    fs::create_directories(work / "tmp");
    ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
    auto s = kv::Store::Open((work / "db").string(), {});
    ASSERT_TRUE(s) << s.error().Message();
    store = *s;
    // Writes key-0 to key-49; the unpacking test later reads key-42 back.
    for (int i = 0; i < 50; ++i) {
      std::string k = "key-" + std::to_string(i), v = "value-" + std::to_string(i);
      ASSERT_FALSE(store->Set({reinterpret_cast<const uint8_t*>(k.data()), k.size()},
                              {reinterpret_cast<const uint8_t*>(v.data()), v.size()}));
    }
    snapshots = std::make_shared<StoreSnapshots>(store);
  }
  // The order matters: the server goes first so that no request reaches a closed store, and the
  // folder last. googletest runs this even if SetUp failed, hence the check for a null store.
  void TearDown() override {
    serving.reset();
    if (store) store->Close();
    ::unsetenv("TMPDIR");
    fs::remove_all(work);
  }
  // Default settings leave stageDir and storeDir empty, so staging falls back to TMPDIR and the
  // free space is not checked. Routes are registered behind the operator role, which is why
  // callers send kToken.
  void Serve(SnapshotSettings settings = {}) {
    server = server::NewOpsServer(logs.Logger());
    auto log = logs.CtxLogger();
    ASSERT_FALSE(RegisterRoutes(*server, NewHealthHandler(log, std::make_shared<NoChecks>(), ""),
                                NewMetricsHandler(log, metricsSvc), NewBalanceHandler(log, nullptr, eth::Address{}, "full"),
                                NewSnapshotHandler(log, snapshots, settings),
                                {server::RequireRole({.Zelkor = "", .Operator = kToken, .Upgrade = ""}, logs.Logger(),
                                                     {server::Role::kOperator})}));
    serving = std::make_unique<http::testing::Serving>(*server->Server());
  }
  // Whether a "tarnwell-snapshot-" folder is left in TMPDIR, waiting up to a deadline for it
  // to go.
  bool TempLeft() {
    // A client can see the end of the response before the handler has returned and deleted its
    // folder, so a single look would be a race. The result is true only if the folder outlives the
    // deadline.
    auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      bool left = false;
      for (const auto& e : fs::directory_iterator(work / "tmp")) {
        left = left || e.path().filename().string().rfind("tarnwell-snapshot-", 0) == 0;
      }
      if (!left || std::chrono::steady_clock::now() > until) return left;
      std::this_thread::sleep_for(10ms);  // polling a condition under a deadline
    }
  }
  // The trailing echo makes the shell's own status that of echo. Curl's exit code therefore has to
  // be read from the exit= text in the output, where its error messages are merged too.
  std::string Curl(const std::string& out) {
    return "curl -sS -X POST -H 'Authorization: Bearer " + kToken + "' -o '" + out + "' http://" + serving->Addr() +
           "/snapshot 2>&1; echo \"exit=$?\"";
  }

  struct NoChecks final : HealthChecker {
    std::vector<Check> Checkers() override { return {}; }
  };
  // Hands out the same registry on each call, so families a test adds after Serve still show up in
  // the scrape.
  struct MetricsOf final : Metrics {
    std::shared_ptr<metrics::Registry> Registry() const override { return registry; }
    std::shared_ptr<metrics::Registry> registry = metrics::NewRegistry();
  };

  fs::path work;
  testsupport::CaptureLogger logs;
  std::shared_ptr<kv::Store> store;
  std::shared_ptr<StoreSnapshots> snapshots;
  std::shared_ptr<MetricsOf> metricsSvc = std::make_shared<MetricsOf>();
  std::shared_ptr<server::EchoServerProvider> server;
  // Declared after server, whose inner server it uses, so it is destroyed first.
  std::unique_ptr<http::testing::Serving> serving;
};

TEST_F(StreamTest, CurlAndTarUnpackAnOpenableStore) {
  Serve();
  const std::string archive = (work / "snapshot.tar.gz").string();
  auto [status, out] = Shell(Curl(archive));
  ASSERT_EQ(status, 0);
  ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
  auto [tarStatus, listing] = Shell("tar tzf '" + archive + "'");
  ASSERT_EQ(tarStatus, 0) << listing;
  EXPECT_NE(listing.find("CURRENT\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("snapshot/"), std::string::npos) << listing;  // the files are at the top level
  EXPECT_EQ(listing.find("./"), std::string::npos) << listing;
  EXPECT_FALSE(TempLeft());
  // Straight from curl into tar, as an operator would take it.
  auto [piped, pipedListing] = Shell("curl -sS -X POST -H 'X-Admin-Auth: " + kToken + "' http://" + serving->Addr() +
                                     "/snapshot | tar tz");
  // A pipeline reports the status of its last command, so this is tar's verdict on the stream. The
  // token travels in X-Admin-Auth here, where Curl sends it as a bearer token, so both forms are
  // exercised.
  EXPECT_EQ(piped, 0) << pipedListing;
  EXPECT_NE(pipedListing.find("CURRENT\n"), std::string::npos) << pipedListing;
  EXPECT_FALSE(TempLeft());

  fs::create_directories(work / "unpacked");
  ASSERT_EQ(Shell("tar xzf '" + archive + "' -C '" + (work / "unpacked").string() + "'").first, 0);
  // With createIfMissing off, an archive that lacked the store's files fails to open instead of
  // passing as a new, empty store.
  auto copy = kv::Store::Open((work / "unpacked").string(), {.log = nullptr, .createIfMissing = false});
  ASSERT_TRUE(copy) << copy.error().Message();
  {
    // The block lets go of the value before the copy is closed.
    std::string k = "key-42";
    auto v = (*copy)->Get({reinterpret_cast<const uint8_t*>(k.data()), k.size()});
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->Data().data()), v->Data().size()), "value-42");
  }
  (*copy)->Close();

  // Without the token nothing is streamed.
  auto [s2, denied] = Shell("curl -s -o /dev/null -w '%{http_code}' -X POST http://" + serving->Addr() + "/snapshot");
  // The body is discarded and -w prints just the status code, so the output can be compared whole.
  EXPECT_EQ(denied, "401");
}

TEST_F(StreamTest, AFailingFileCutsTheArchive) {
  snapshots->bigFile = true;
  // Imitates a permission error on the added file alone, in the form Walk expects from open; other
  // files open normally. The checkpoint itself succeeds, so the failure falls after the response
  // has started.
  Serve({.openFile = [](const std::string& path) {
    if (path.ends_with("zz-big.bin")) {
      errno = EACCES;
      return -1;
    }
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }});
  const std::string archive = (work / "cut.tar.gz").string();
  auto [status, out] = Shell(Curl(archive));
  // Exit code 18 is curl's report of a partial transfer.
  EXPECT_NE(out.find("exit=18"), std::string::npos) << out;  // the body ended without its last chunk
  // What arrived has neither the tar's closing blocks nor the gzip trailer, so tar must reject it.
  EXPECT_NE(Shell("tar tzf '" + archive + "' 2>&1").first, 0);
  EXPECT_FALSE(TempLeft());
  EXPECT_EQ(logs.Count("snapshot stream failed"), 1u);
}

TEST_F(StreamTest, AClientThatBreaksOffLeavesNoTemporaryFolder) {
  snapshots->bigFile = true;
  Serve();
  {
    auto conn = http::testing::ClientConn::Dial(TestCtx(), serving->Addr());
    ASSERT_TRUE(conn);
    ASSERT_FALSE((*conn)->Send(TestCtx(), {.method = "POST", .target = "/snapshot", .headers = {{"X-Admin-Auth", kToken}}}));
    char buf[1024];
    // One read may return fewer bytes than the buffer holds, so only the start of the status line
    // is compared. The 16 MiB still to come keep the server writing after the connection closes,
    // and the failing write is what ends its walk.
    auto n = (*conn)->Raw().Read(TestCtx(), std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n).rfind("HTTP/1.1 200", 0), 0u);
  }  // closed after the first bytes
  EXPECT_FALSE(TempLeft());
}

// A streamed snapshot is staged in the node's data folder, beside the store on its file
// system, and refused with a clear answer when what it would copy there does not fit.
TEST_F(StreamTest, StagedInTheDataFolderWithinItsFreeSpace) {
  // Notes each path before forwarding, which shows where the staging went and, for a refusal, that
  // no checkpoint was attempted.
  class Recording final : public Snapshotter {
   public:
    explicit Recording(std::shared_ptr<Snapshotter> inner) : inner_(std::move(inner)) {}
    rt::Error Checkpoint(const std::string& path) override {
      paths.push_back(path);
      return inner_->Checkpoint(path);
    }
    std::vector<std::string> paths;

   private:
    std::shared_ptr<Snapshotter> inner_;
  };
  auto recording = std::make_shared<Recording>(snapshots);
  snapshots.reset();
  // A checkpoint flushes the memory table: the store then has table files.
  ASSERT_FALSE(store->Checkpoint((work / "warm").string()));
  // Only the flush was wanted, not this copy.
  fs::remove_all(work / "warm");
  const fs::path data = work;  // the store is work/db
  // Adds up the store the way CopiedBytes does when staging shares its file system: .sst files
  // apart, the rest as the space needed.
  uint64_t copied = 0, tables = 0;
  for (const auto& e : fs::directory_iterator(work / "db")) {
    (e.path().extension() == ".sst" ? tables : copied) += e.file_size();
  }
  // Without table files the first case could not show that they are left out of the need.
  ASSERT_GT(tables, 0u);
  struct Case {
    std::string name;
    uint64_t free;
    int status;
  };
  // The two cases sit on either side of the limit: if 5000 bytes were to be copied, 5000 free
  // gives 200 and 4999 gives 507.
  const std::vector<Case> cases = {
      {"room for what is copied: the table files are linked", copied, 200},
      {"one byte short", copied - 1, 507},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share the recorder, so paths from the previous one must not count.
    recording->paths.clear();
    server = server::NewOpsServer(logs.Logger());
    auto log = logs.CtxLogger();
    SnapshotSettings settings{.stageDir = data.string(),
                              .storeDir = (work / "db").string(),
                              .freeBytes = [&](const std::string& path) -> rt::Result<uint64_t> {
                                // The space must be measured where the snapshot is staged, not in
                                // TMPDIR.
                                EXPECT_EQ(path, data.string());
                                return c.free;
                              }};
    // No role check is registered here, so the request below carries no token.
    ASSERT_FALSE(RegisterRoutes(*server, NewHealthHandler(log, std::make_shared<NoChecks>(), ""),
                                NewMetricsHandler(log, metricsSvc), NewBalanceHandler(log, nullptr, eth::Address{}, "full"),
                                NewSnapshotHandler(log, recording, settings), {}));
    serving = std::make_unique<http::testing::Serving>(*server->Server());
    auto res = http::testing::Do(TestCtx(), serving->Addr(), {.method = "POST", .target = "/snapshot"});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 200) {
      ASSERT_EQ(recording->paths.size(), 1u);
      // The checkpoint path is the data folder, then the temporary folder, then snapshot, so two
      // steps up lead back to the data folder.
      EXPECT_EQ(fs::path(recording->paths[0]).parent_path().parent_path(), data);
      EXPECT_EQ(fs::path(recording->paths[0]).parent_path().filename().string().rfind("tarnwell-snapshot-", 0), 0u);
    } else {
      EXPECT_TRUE(recording->paths.empty()) << "no checkpoint once the space is short";
      EXPECT_EQ(res->body, fmt::format("{{\"message\":\"checkpoint: not enough free space to stage the snapshot under {}: "
                                       "{} bytes free, {} bytes needed\"}}\n",
                                       data.string(), c.free, copied));
    }
    // Stopped before c, which freeBytes captures by reference, goes out of scope, and before the
    // next round replaces server. The look for leftovers below does not wait as TempLeft does, so
    // it has to come after this.
    serving.reset();
    for (const auto& e : fs::directory_iterator(data)) {
      EXPECT_NE(e.path().filename().string().rfind("tarnwell-snapshot-", 0), 0u) << "left: " << e.path();
    }
    // With stageDir set, TMPDIR stays unused.
    EXPECT_TRUE(fs::is_empty(work / "tmp"));
  }
}

TEST_F(StreamTest, PromtoolAcceptsTheScrape) {
  Serve();
  // Added after Serve, which works because the handler reaches the registry through the shared
  // metricsSvc. The _total ending is what promtool's lint expects of a counter.
  auto fam = metricsSvc->registry->AddFamily({.name = "tarnwell_node_stream_test_total", .help = "A test counter.",
                                              .kind = metrics::Kind::kCounter});
  ASSERT_TRUE(fam);
  ASSERT_FALSE((*fam)->Add({{"component", "ops"}}, 2));
  metricsSvc->registry->Register(metrics::NewProcessCollector(), {{"node", "n"}, {"network", "x"}});
  // The first answer is thrown away; the scrape that is checked thus comes after a request has
  // already been served.
  http::testing::Do(TestCtx(), serving->Addr(), {.method = "GET", .target = "/metrics"});
  auto res = http::testing::Do(TestCtx(), serving->Addr(), {.method = "GET", .target = "/metrics"});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto check = testsupport::PromtoolCheck(res->body);
  EXPECT_EQ(check.exitCode, 0) << check.output << res->body;
}

}  // namespace
}  // namespace tw::ops
