#include "internal/node/infrastructure/metrics/collectors/node/node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/node/infrastructure/metrics/collectors/recorder_sink_test.hpp"
#include "internal/node/infrastructure/metrics/prometheus.hpp"

namespace tw::collectors::node {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

struct NodeCollectorTest : ::testing::Test {
  testsupport::CaptureLogger log;
  std::shared_ptr<RecorderSink> sink = std::make_shared<RecorderSink>();
  std::shared_ptr<ScriptedStats> stats = std::make_shared<ScriptedStats>();
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();

  Settings Base() {
    return Settings{.Interval = 15s, .Stats = stats, .Clock = clock};
  }
  static metrics::Labels Node() { return {{"component", "node"}}; }
};

// ---- process figures

TEST_F(NodeCollectorTest, CPUAndMemoryFallToZeroWhenTheirReadsFail) {
  auto cpu = NewCPUCollector(log.CtxLogger(), sink, 15s, Base());
  auto mem = NewMemoryCollector(log.CtxLogger(), sink, 15s, Base());
  ASSERT_TRUE(cpu && mem);
  stats->cpuPercent = 37.5;
  stats->sizes = {.residentBytes = 4096, .virtualBytes = 8192};
  stats->memPercent = 1.5f;
  stats->host = {.totalBytes = 1 << 30, .freeBytes = 1 << 20, .availableBytes = 1 << 29};
  (*cpu)->Collect(Bg());
  (*mem)->Collect(Bg());
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_cpu_usage_percent", Node()), 37.5);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_rss_bytes", Node()), 4096);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_vms_bytes", Node()), 8192);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_percent", Node()), 1.5);
  auto line = log.Find("collected node memory metrics");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].Get("system_total"), std::to_string(1 << 30));

  stats->cpuErr = rt::New("stat gone");
  stats->memPercentErr = rt::New("meminfo gone");
  stats->hostErr = rt::New("meminfo gone");
  (*cpu)->Collect(Bg());
  (*mem)->Collect(Bg());
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_cpu_usage_percent", Node()), 0);
  EXPECT_EQ(log.Count("failed to get CPU percentage"), 1u);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_rss_bytes", Node()), 4096);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_memory_percent", Node()), 0);
  EXPECT_EQ(log.Count("failed to get memory percentage"), 1u);
  EXPECT_FALSE(log.Find("collected node memory metrics").back().Has("system_total"));

  stats->memErr = rt::New("stat gone");
  (*mem)->Collect(Bg());
  EXPECT_EQ(log.Count("failed to get memory info"), 1u);
  for (const char* name :
       {"tarnwell_node_memory_rss_bytes", "tarnwell_node_memory_vms_bytes", "tarnwell_node_memory_percent"}) {
    EXPECT_EQ(sink->rec.Gauge(name, Node()), 0) << name;
  }
}

TEST_F(NodeCollectorTest, ANodeProcessThatCannotBeOpenedFailsTheBuild) {
  stats->openErr = rt::Wrap("pid 7", procstat::ErrNoProcess);
  auto c = NewCollector(log.CtxLogger(), sink, Base());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "failed to create CPU collector: failed to get current process: pid 7: process does not exist");
  EXPECT_TRUE(rt::Is(c.error(), procstat::ErrNoProcess));
}

TEST_F(NodeCollectorTest, UptimeFollowsTheInjectedClock) {
  auto up = NewUptimeCollector(log.CtxLogger(), sink, 15s, Base());
  ASSERT_TRUE(up);
  clock->Advance(90s + 250ms);
  (*up)->Collect(Bg());
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_uptime_seconds", Node()), 90.25);
}

// ---- traffic

TEST_F(NodeCollectorTest, TrafficSetsABaselineThenAddsDeltasAndTakesAFallAsAReset) {
  auto traffic = NewTrafficCollector(log.CtxLogger(), sink, 15s, Base());
  ASSERT_TRUE(traffic);
  auto read = [&](uint64_t loRx, uint64_t ethRx, uint64_t tx) {
    stats->net = {{.name = "lo", .rxBytes = loRx, .txBytes = 0}, {.name = "eth0", .rxBytes = ethRx, .txBytes = tx}};
    clock->Advance(15s);
    (*traffic)->Collect(Bg());
  };
  const auto rx = [&] { return sink->rec.Counter("tarnwell_node_network_rx_bytes_total", Node()); };
  const auto tx = [&] { return sink->rec.Counter("tarnwell_node_network_tx_bytes_total", Node()); };

  read(400, 600, 50);  // 1,000 received with loopback
  EXPECT_EQ(sink->Writes("tarnwell_node_network_rx_bytes_total"), 0u);
  EXPECT_EQ(log.Count("collected node network metrics"), 0u);

  read(500, 1000, 50);  // 1,500: +500; sent unchanged, so no write
  EXPECT_EQ(rx(), 500);
  EXPECT_EQ(sink->Writes("tarnwell_node_network_tx_bytes_total"), 0u);
  auto line = log.Find("collected node network metrics").back();
  EXPECT_EQ(line.Get("rx_rate_bps"), "33.333333333333336");

  read(2000, 3000, 80);  // 5,000
  EXPECT_EQ(rx(), 4000);
  EXPECT_EQ(tx(), 30);

  read(100, 100, 80);  // an interface vanished: 5,000 -> 200 adds nothing
  EXPECT_EQ(rx(), 4000);
  auto warn = log.Find("network counter rollover detected");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logging::LogLevel::kWarn);
  EXPECT_EQ(warn[0].Get("counter"), "rx_bytes");
  EXPECT_EQ(warn[0].Get("previous"), "5000");
  EXPECT_EQ(warn[0].Get("current"), "200");
  EXPECT_EQ(warn[0].Get("delta"), "0");

  read(150, 150, 80);  // 200 is the new baseline
  EXPECT_EQ(rx(), 4100);

  stats->netErr = rt::New("no /proc/net/dev");
  (*traffic)->Collect(Bg());
  EXPECT_EQ(log.Count("failed to get network stats"), 1u);
  stats->netErr = {};
  stats->net.clear();
  (*traffic)->Collect(Bg());
  EXPECT_EQ(log.Count("no network stats available"), 1u);
  EXPECT_EQ(rx(), 4100);
}

// ---- disk

// Drops the rights that let root read any folder, on the calling thread only.
bool DropReadOverride() {
  __user_cap_header_struct hdr{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  return syscall(SYS_capset, &hdr, data) == 0;
}

struct Disk : NodeCollectorTest {
  fs::path root = fs::temp_directory_path() / ("tw-disk-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root / "db" / "sub");
    Write(root / "db" / "a", 1000);
    Write(root / "db" / "sub" / "b", 24);
    fs::create_directory_symlink("..", root / "db" / "sub" / "loop");  // a loop if it were followed
    fs::create_directories(root / "keys" / "locked");
    Write(root / "keys" / "k", 300);
    Write(root / "keys" / "locked" / "hidden", 5000);
    ::chmod((root / "keys" / "locked").c_str(), 0);
    stats->disk = {.totalBytes = 1000, .freeBytes = 250, .usedBytes = 600};
  }
  void TearDown() override {
    ::chmod((root / "keys" / "locked").c_str(), 0700);
    fs::remove_all(root);
  }
  static void Write(const fs::path& p, size_t n) { std::ofstream(p) << std::string(n, 'x'); }
  static metrics::Labels Dir(const std::string& d) { return {{"component", "node"}, {"directory", d}}; }
};

TEST_F(Disk, SumsTheTreeWithoutFollowingLinksAndReportsWhatItCannotRead) {
  auto s = Base();
  s.Paths = {.TarnwellDB = (root / "db").string(), .Logs = "", .Keystore = (root / "keys").string()};
  auto disk = NewDiskCollector(log.CtxLogger(), sink, 15s, s);
  ASSERT_TRUE(disk);
  bool dropped = false;
  std::thread([&] {
    dropped = DropReadOverride();
    (*disk)->Collect(Bg());
  }).join();
  ASSERT_TRUE(dropped);

  const double link = static_cast<double>(fs::read_symlink(root / "db" / "sub" / "loop").string().size());
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_disk_usage_bytes", Dir("tarnwell.db")), 1024 + link);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_disk_usage_bytes", Dir("keystore")), 300);
  auto access = log.Find("error accessing path");
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0].Get("path"), (root / "keys" / "locked").string());
  EXPECT_EQ(access[0].level, logging::LogLevel::kDebug);

  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_disk_total_bytes", Dir("tarnwell.db")), 1000);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_disk_free_bytes", Dir("tarnwell.db")), 250);
  // used / (used + free): 600 / 850.
  EXPECT_DOUBLE_EQ(*sink->rec.Gauge("tarnwell_node_disk_usage_percent", Dir("tarnwell.db")), 600.0 / 850 * 100);

  // An empty path: no series at all.
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_disk_usage_bytes", Dir("logs")), std::nullopt);
  EXPECT_EQ(log.Find("skipping empty path").at(0).Get("label"), "logs");
  EXPECT_EQ(log.Count("collected disk metrics"), 2u);
}

TEST_F(Disk, AMissingDirectoryAndAFailingFileSystemQueryGiveZeros) {
  auto s = Base();
  s.Paths = {.TarnwellDB = (root / "nothing").string(), .Logs = (root / "db").string(), .Keystore = ""};
  s.Stats = collectors::HostStats();  // statvfs of a missing path fails
  auto disk = NewDiskCollector(log.CtxLogger(), sink, 15s, s);
  ASSERT_TRUE(disk);
  (*disk)->Collect(Bg());
  for (const char* name : {"tarnwell_node_disk_usage_bytes", "tarnwell_node_disk_total_bytes",
                           "tarnwell_node_disk_free_bytes", "tarnwell_node_disk_usage_percent"}) {
    EXPECT_EQ(sink->rec.Gauge(name, Dir("tarnwell.db")), 0) << name;
  }
  EXPECT_EQ(log.Find("failed to get disk usage").at(0).Get("label"), "tarnwell.db");
  EXPECT_EQ(log.Find("error accessing path").at(0).Get("path"), (root / "nothing").string());
  // The real file system of the existing folder.
  EXPECT_GT(*sink->rec.Gauge("tarnwell_node_disk_total_bytes", Dir("logs")), 0);

  stats->diskErr = rt::New("statvfs: input/output error");
  s.Stats = stats;
  s.Paths = {.TarnwellDB = (root / "db").string(), .Logs = "", .Keystore = ""};
  auto failing = NewDiskCollector(log.CtxLogger(), sink, 15s, s);
  ASSERT_TRUE(failing);
  (*failing)->Collect(Bg());
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_disk_total_bytes", Dir("tarnwell.db")), 0);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_disk_free_bytes", Dir("tarnwell.db")), 0);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_disk_usage_percent", Dir("tarnwell.db")), 0);
  EXPECT_GT(*sink->rec.Gauge("tarnwell_node_disk_usage_bytes", Dir("tarnwell.db")), 1000);
}

// ---- consensus

struct FakeConsensus final : collectors::Consensus {
  entities::BloomMismatchStats BloomMismatchStats() const override { return {5, 6, 7, 8}; }
  entities::HealthTransitionCounts HealthTransitions() const override {
    entities::HealthTransitionCounts c;
    for (size_t f = 0; f < 4; ++f)
      for (size_t t = 0; t < 4; ++t) c.Counts[f][t] = f == t ? 0 : 10 * f + t;
    return c;
  }
  entities::SyncStatus SyncStatus() const override {
    return {.Synced = false, .HealthState = entities::HealthState::kCatchingUp, .SyncedBlockNumber = 100,
            .LatestBlockNumber = 250, .BlocksBehind = 150, .ProcessingBlockNumber = 101};
  }
  entities::TransactionCounts TransactionCounts() const override { return {1, 2, 3, 4, 5, 6, 9}; }
};

TEST_F(NodeCollectorTest, ConsensusPublishesEveryGaugeAndTwelveTransitions) {
  auto s = Base();
  auto none = NewConsensusCollector(log.CtxLogger(), sink, 15s, s);
  ASSERT_TRUE(none);
  (*none)->Collect(Bg());
  EXPECT_EQ(log.Count("consensus provider not available, skipping metrics collection"), 1u);
  EXPECT_TRUE(sink->order.empty());

  s.Consensus = std::make_shared<FakeConsensus>();
  auto c = NewConsensusCollector(log.CtxLogger(), sink, 15s, s);
  ASSERT_TRUE(c);
  (*c)->Collect(Bg());
  const std::vector<std::pair<std::string, double>> want = {
      {"tarnwell_node_synced", 0},
      {"tarnwell_node_health_state", 2},
      {"tarnwell_node_synced_block", 100},
      {"tarnwell_node_latest_block", 250},
      {"tarnwell_node_processing_block", 101},
      {"tarnwell_node_blocks_behind", 150},
      {"tarnwell_node_transactions_activated_total", 1},
      {"tarnwell_node_transactions_leader_proposed_total", 2},
      {"tarnwell_node_transactions_leader_revealed_total", 3},
      {"tarnwell_node_transactions_validator_commit_total", 4},
      {"tarnwell_node_transactions_validator_reveal_total", 5},
      {"tarnwell_node_transactions_accepted_synced_total", 6},
      {"tarnwell_node_transactions_invalid_skipped_total", 9},
      {"tarnwell_node_bloom_mismatch_entered_slow_retry_total", 5},
      {"tarnwell_node_bloom_mismatch_slow_retry_attempts_total", 6},
      {"tarnwell_node_bloom_mismatch_resolved_by_logs_total", 7},
      {"tarnwell_node_bloom_mismatch_accepted_total", 8},
  };
  for (const auto& [name, v] : want) {
    EXPECT_EQ(sink->rec.Gauge(name), v) << name;
    ASSERT_EQ(sink->rec.LabelSets(name).size(), 1u) << name;
    EXPECT_TRUE(sink->rec.LabelSets(name)[0].empty()) << name;
  }
  auto sets = sink->rec.LabelSets("tarnwell_node_health_state_transitions_total");
  ASSERT_EQ(sets.size(), 12u);
  const std::vector<std::string> names = {"synced", "degraded", "catching_up", "hopelessly_behind"};
  for (const auto& l : sets) EXPECT_NE(l.at("from"), l.at("to"));
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_health_state_transitions_total",
                            {{"from", "hopelessly_behind"}, {"to", "degraded"}}),
            31);
  EXPECT_EQ(log.Find("collected consensus sync metrics").at(0).Get("bloom_mismatch_accepted"), "8");
}

// ---- nonce

struct FakeNonces final : NonceStateReader {
  uint64_t reserved = 0;
  int64_t ActivePendingCount() const override { return 4; }
  int64_t DroppedNonceCount() const override { return 2; }
  int64_t NonceGapSize() const override { return 2; }
  uint64_t ReservedNonce() const override { return reserved; }
  int64_t StuckNonceCount() const override { return 1; }
};

struct FakeProber final : zksync::ChainNonceProber {
  rt::Result<uint64_t> latest = 0, pending = 0;
  int calls = 0;
  rt::Result<uint64_t> NonceAt(const rt::Context&, const zksync::Address&, const ethrpc::BlockNumber& block) override {
    ++calls;
    EXPECT_FALSE(block.has_value());
    return latest;
  }
  rt::Result<uint64_t> PendingNonceAt(const rt::Context&, const zksync::Address&) override {
    ++calls;
    return pending;
  }
};

TEST_F(NodeCollectorTest, NonceComparesTheReservedNonceWithTheCachedChainNonces) {
  const auto op = *eth::Address::Parse("0x00000000000000000000000000000000000000aa");
  struct Step {
    std::string name;
    eth::Address addr;
    rt::Result<uint64_t> latest, pending;
    uint64_t reserved;
    int calls;
    double wantLatest, wantPending, wantDelta;
    std::string warning;
  };
  const std::vector<Step> steps = {
      {"a full node probes nothing", eth::Address{}, 50, 51, 7, 0, 0, 0, 7, ""},
      {"both calls succeed", op, 10, 12, 11, 2, 10, 12, 1, ""},
      {"PendingNonceAt fails: both kept", op, 20, rt::Error(rt::New("pending down")), 11, 2, 10, 12, 1,
       "chain nonce probe: PendingNonceAt failed; keeping cached values"},
      {"NonceAt fails: both kept", op, rt::Error(rt::New("latest down")), 30, 11, 1, 10, 12, 1,
       "chain nonce probe: NonceAt(latest) failed; keeping cached values"},
      {"reserved below the chain: negative", op, 15, 15, 9, 2, 15, 15, -6, ""},
  };
  auto nonces = std::make_shared<FakeNonces>();
  auto prober = std::make_shared<FakeProber>();
  const metrics::Labels withProvider{{"component", "node"}, {"provider", "alchemy"}};
  // One collector per address, so a step's cache follows the steps before it.
  std::map<bool, std::shared_ptr<SubCollector>> byAddr;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    auto s = Base();
    s.NonceState = nonces;
    s.ChainProber = prober;
    s.OperatorAddr = st.addr;
    s.Provider = "alchemy";
    auto& c = byAddr[st.addr.IsZero()];
    if (!c) c = *NewNonceCollector(log.CtxLogger(), sink, 15s, s);
    prober->latest = st.latest;
    prober->pending = st.pending;
    prober->calls = 0;
    nonces->reserved = st.reserved;
    log.Clear();
    c->Collect(Bg());
    EXPECT_EQ(prober->calls, st.calls);
    EXPECT_EQ(sink->rec.Gauge("tarnwell_node_transact_chain_latest_nonce", withProvider), st.wantLatest);
    EXPECT_EQ(sink->rec.Gauge("tarnwell_node_transact_chain_pending_nonce", withProvider), st.wantPending);
    EXPECT_EQ(sink->rec.Gauge("tarnwell_node_transact_nonce_desync_delta", withProvider), st.wantDelta);
    EXPECT_EQ(sink->rec.Gauge("tarnwell_node_transact_reserved_nonce", Node()), st.reserved);
    if (!st.warning.empty()) {
      auto w = log.Find(st.warning);
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0].Get("address"), op.Hex());
    }
  }
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_transact_nonce_gap_size", Node()), 2);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_transact_dropped_nonce_count", Node()), 2);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_transact_stuck_nonce_count", Node()), 1);
  EXPECT_EQ(sink->rec.Gauge("tarnwell_node_transact_active_pending_count", Node()), 4);
}

// ---- the composite

TEST_F(NodeCollectorTest, WithoutANonceReaderTheCompositeHasSevenAndNoTransactSeries) {
  auto s = Base();
  auto seven = NewCollector(log.CtxLogger(), sink, s);
  ASSERT_TRUE(seven);
  EXPECT_EQ((*seven)->GetCollectors().size(), 7u);
  ASSERT_FALSE((*seven)->Start(Bg()));
  ASSERT_FALSE((*seven)->CollectMetrics(Bg()));
  ASSERT_FALSE((*seven)->Stop());
  for (const auto& o : sink->order) EXPECT_THAT(o, Not(HasSubstr("tarnwell_node_transact_")));

  s.NonceState = std::make_shared<FakeNonces>();
  auto eight = NewCollector(log.CtxLogger(), sink, s);
  ASSERT_TRUE(eight);
  EXPECT_EQ((*eight)->GetCollectors().size(), 8u);
  std::vector<std::string> names;
  for (const auto& c : (*eight)->GetCollectors()) names.push_back(std::dynamic_pointer_cast<SubCollector>(c)->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"node CPU", "node memory", "node network traffic", "node disk",
                                             "consensus sync", "node uptime", "node info", "transact nonce"}));

  s.Interval = 0s;
  EXPECT_FALSE(NewCollector(log.CtxLogger(), sink, s));
}

TEST_F(NodeCollectorTest, TheRPCURLShowsOnlyAsSchemeHostAndPort) {
  auto registry = metrics::NewRegistry();
  auto svc = metrics::NewPrometheusService(log.CtxLogger(), registry, "0xNode", "vantor");
  auto s = Base();
  s.AddressManager = "0xAddressManager";
  s.StakingAddress = "0xStaking";
  s.RPCURL = "https://user:p4ssw0rd@rpc.example.com:8443/v2/SECRETKEY123?apikey=SECRETKEY456#frag";
  auto info = NewInfoCollector(log.CtxLogger(), svc, 15s, s);
  ASSERT_TRUE(info);
  (*info)->Collect(Bg());
  auto text = registry->Gather();
  EXPECT_THAT(text, HasSubstr("rpc_url=\"https://rpc.example.com:8443\""));
  EXPECT_THAT(text, HasSubstr("address_manager=\"0xAddressManager\""));
  EXPECT_THAT(text, HasSubstr("staking_address=\"0xStaking\""));
  EXPECT_THAT(text, HasSubstr("version=\""));
  for (const char* secret : {"SECRETKEY", "p4ssw0rd", "user", "/v2", "apikey", "frag"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
}  // namespace tw::collectors::node
