/*
 * Checks the permit counts against made-up hosts, so the results do not depend on the machine
 * running the tests. Each test fills a configuration, passes it to ResolveAll with probes built by
 * Host, and compares the returned pair. A capturing logger shows which fallback or limit was
 * reported.
 */
#include "internal/node/infrastructure/zelkorglue/permits.hpp"

#include <gtest/gtest.h>

#include "test/support/support.hpp"

namespace tw::zelkorglue {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// An absent memory value makes the memory probe fail. The counter counts memory probes, not
// processor probes, and is held by pointer, so it must outlive the returned probes.
HostProbes Host(std::optional<uint64_t> mem, int cpus, int* probed = nullptr) {
  return HostProbes{
      .TotalMemory = [=]() -> rt::Result<uint64_t> {
        if (probed) ++*probed;
        if (!mem) return rt::New("no meminfo");
        return *mem;
      },
      .CPUs = [=] { return cpus; },
  };
}

TEST(PermitsTest, ResolvedPairs) {
  struct Case {
    std::string name;
    HostProbes host;
    std::optional<int> permits, syncPermits;
    int64_t wantPermits, wantSync;
    std::string warning;
  };
  // With 16 GiB and 4 processors the capacity is min(14, 8) = 8 and the sync count 64. With 64 GiB
  // and 32 it is min(62, 64) = 62, so 100 is cut to 62, while 1000 stays although it is above 8 *
  // 62 = 496.
  std::vector<Case> cases = {
      {"16 GiB and 4 processors", Host(16 * kGiB, 4), {}, {}, 8, 64, ""},
      {"3.5 GiB: the floor", Host(7 * kGiB / 2, 8), {}, {}, 2, 16, ""},
      {"64 GiB and 32 processors, too many configured", Host(64 * kGiB, 32), 100, 1000, 62, 1000,
       "configured Zelkor permits exceeds host capacity; clamping"},
      {"0 behaves as absent", Host(16 * kGiB, 4), 0, 0, 8, 64, ""},
      {"memory unknown", Host(std::nullopt, 4), {}, {}, 2, 16, "could not detect system memory; falling back to permit floor"},
      {"no processors counted", Host(64 * kGiB, 0), {}, {}, 2, 16, ""},
      {"configured below capacity", Host(16 * kGiB, 4), 3, 20, 3, 20, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CaptureLogger log;
    config::ZelkorConfig cfg;
    cfg.StartManager = true;
    cfg.Permits = c.permits;
    cfg.SyncPermits = c.syncPermits;
    auto [p, s] = ResolveAll(rt::Context::Background(), *log.CtxLogger(), cfg, c.host);
    EXPECT_EQ(p, c.wantPermits);
    EXPECT_EQ(s, c.wantSync);
    // An empty text means the case makes no claim about warnings.
    if (!c.warning.empty()) {
      EXPECT_EQ(log.Count(c.warning), 1u);
    }
  }
}

TEST(PermitsTest, SyncCountIsNeverClamped) {
  testsupport::CaptureLogger log;
  config::ZelkorConfig cfg;
  cfg.StartManager = true;
  cfg.SyncPermits = 1000;
  auto [p, s] = ResolveAll(rt::Context::Background(), *log.CtxLogger(), cfg, Host(64 * kGiB, 32));
  EXPECT_EQ(s, 1000);
  auto lines = log.Find("configured Zelkor permits exceeds host capacity; using configured value");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Get("field"), "sync_permits");
  // Permits is unset, so the one auto-detected value is the capacity.
  EXPECT_EQ(log.Find("auto-detected Zelkor permits from host capacity").at(0).Get("value"), "62");
}

TEST(PermitsTest, ExternalManagerProbesNothing) {
  testsupport::CaptureLogger log;
  int probed = 0;
  config::ZelkorConfig cfg;
  cfg.Permits = 5;
  auto pair = ResolveAll(rt::Context::Background(), *log.CtxLogger(), cfg, Host(16 * kGiB, 4, &probed));
  EXPECT_EQ(pair, (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(probed, 0);
}

}  // namespace
}  // namespace tw::zelkorglue
