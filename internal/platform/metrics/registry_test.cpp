/*
 * Tests the metrics registry through its public interface: each registry test builds a fresh
 * registry, fills it with families or collectors and compares fragments of the gathered text. The
 * whole text then goes through promtool, which judges the format where the fragments judge single
 * lines. An rt::Error is true when something failed, so ASSERT_FALSE around a call asserts that it
 * worked, while a result is true on success. The last test needs no registry and checks the two
 * name validators alone.
 */
#include "internal/platform/metrics/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "test/support/support.hpp"

namespace tw::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

void ExpectPromtoolPasses(const std::string& text) {
  auto check = testsupport::PromtoolCheck(text);
  EXPECT_EQ(check.exitCode, 0) << check.output << "\n" << text;
}

TEST(Registry, ProcessAndRuntimeCollectorsCarryTheConstantLabels) {
  auto reg = NewRegistry();
  Labels constant{{"node", "0xAbC"}, {"network", "vantor"}};
  ASSERT_FALSE(reg->Register(NewProcessCollector(), constant));
  ASSERT_FALSE(reg->Register(NewRuntimeCollector(), constant));
  auto text = reg->Gather();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_virtual_memory_max_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds", "process_threads", "runtime_heap_in_use_bytes",
                           "runtime_heap_free_bytes", "runtime_heap_arena_bytes", "runtime_heap_mmap_bytes"}) {
    // Labels is a std::map, so the labels are expected in key order, network before node, although
    // the test lists node first. The closing brace and the space pin the end of the set: an extra
    // label would break the match.
    EXPECT_THAT(text, HasSubstr(std::string(name) + "{network=\"vantor\",node=\"0xAbC\"} ")) << name;
  }
  ExpectPromtoolPasses(text);
  // A second registration of the same figures would expose each family twice.
  EXPECT_TRUE(rt::Is(reg->Register(NewProcessCollector(), constant), ErrDuplicateName));
}

TEST(Registry, RefusalsAreErrorsAndLeaveTheRegistryIntact) {
  auto reg = NewRegistry();
  // Makes process_open_fds a taken name, which the collector case in the table below relies on.
  ASSERT_FALSE(reg->Register(NewProcessCollector(), {}));
  auto counter = reg->AddFamily({.name = "tarnwell_node_ok_total", .help = "ok", .kind = Kind::kCounter,
                                 .constLabels = {{"node", "n"}}});
  ASSERT_TRUE(counter);
  // Puts the series at 1 before the refusals, so that a refused call that still changed it would
  // show in the final text.
  ASSERT_FALSE((*counter)->Add({{"component", "a"}}, 1));

  struct Case {
    std::string what;
    std::function<rt::Error()> call;
    const rt::Sentinel* want;
  };
  // The lambdas capture reg and counter by reference and run in the loop below, while both are
  // still alive. Cases that give no kind use the default, a counter.
  std::vector<Case> cases = {
      {"bad name", [&] { return reg->AddFamily({.name = "9bad"}).error(); }, &ErrInvalidName},
      {"empty name", [&] { return reg->AddFamily({.name = ""}).error(); }, &ErrInvalidName},
      {"bad constant label", [&] { return reg->AddFamily({.name = "x_total", .constLabels = {{"a-b", "1"}}}).error(); },
       &ErrInvalidLabel},
      {"family twice", [&] { return reg->AddFamily({.name = "tarnwell_node_ok_total"}).error(); }, &ErrDuplicateName},
      {"other kind, same name",
       [&] { return reg->AddFamily({.name = "tarnwell_node_ok_total", .kind = Kind::kGauge}).error(); },
       &ErrDuplicateName},
      {"a collector's name", [&] { return reg->AddFamily({.name = "process_open_fds"}).error(); }, &ErrDuplicateName},
      {"negative increment", [&] { return (*counter)->Add({{"component", "a"}}, -1); }, &ErrNegativeIncrement},
      {"NaN increment", [&] { return (*counter)->Add({{"component", "a"}}, std::nan("")); }, &ErrNegativeIncrement},
      {"bad label name", [&] { return (*counter)->Add({{"1x", "a"}}, 1); }, &ErrInvalidLabel},
      {"reserved label name", [&] { return (*counter)->Add({{"__name__", "a"}}, 1); }, &ErrInvalidLabel},
      {"constant label as a label", [&] { return (*counter)->Add({{"node", "a"}}, 1); }, &ErrInvalidLabel},
      {"set on a counter", [&] { return (*counter)->Set({}, 1); }, &ErrWrongKind},
      {"observe on a counter", [&] { return (*counter)->Observe({}, 1); }, &ErrWrongKind},
  };
  for (const auto& c : cases) {
    rt::Error err;
    // A throw fails this case but lets the remaining ones run.
    EXPECT_NO_THROW(err = c.call()) << c.what;
    EXPECT_TRUE(rt::Is(err, *c.want)) << c.what << ": " << err.Message();
  }
  auto text = reg->Gather();
  // The constant label stands before component, so the order here is not one sort over all labels.
  // The value is still 1 after the refused -1 and NaN, and the newline keeps 1 from matching the
  // start of a longer number.
  EXPECT_THAT(text, HasSubstr("tarnwell_node_ok_total{node=\"n\",component=\"a\"} 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("1x")));
  ExpectPromtoolPasses(text);
}

TEST(Registry, EveryKindIsExposed) {
  auto reg = NewRegistry();
  auto gauge = reg->AddFamily({.name = "tarnwell_node_synced", .help = "g", .kind = Kind::kGauge});
  auto hist = reg->AddFamily(
      {.name = "tarnwell_rollup_rpc_duration_seconds", .help = "h", .kind = Kind::kHistogram, .buckets = {0.1, 1}});
  auto summary = reg->AddFamily({.name = "tarnwell_node_run_seconds", .help = "s", .kind = Kind::kSummary});
  ASSERT_TRUE(gauge && hist && summary);
  EXPECT_FALSE((*gauge)->Set({{"a", "1"}}, 2.5));
  EXPECT_FALSE((*hist)->Observe({{"a", "1"}}, 0.5));
  EXPECT_FALSE((*summary)->Observe({}, 3));
  EXPECT_TRUE(rt::Is((*gauge)->Add({}, 1), ErrWrongKind));
  auto text = reg->Gather();
  EXPECT_THAT(text, HasSubstr("tarnwell_node_synced{a=\"1\"} 2.5\n"));
  // The observation 0.5 lies above the bound 0.1 and within 1, so the bucket with le="1" holds
  // one.
  EXPECT_THAT(text, HasSubstr("tarnwell_rollup_rpc_duration_seconds_bucket{a=\"1\",le=\"1\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("tarnwell_node_run_seconds_count 1\n"));
  ExpectPromtoolPasses(text);
}

TEST(LabelAndMetricNames, FollowThePrometheusRules) {
  struct Case {
    std::string name;
    bool metric, label;
  };
  // A colon is valid in metric names but not in label names, and a leading "__" is refused for
  // labels alone.
  for (const auto& c : std::vector<Case>{{"a", true, true},
                                         {"_a1", true, true},
                                         {"a:b", true, false},
                                         {"1a", false, false},
                                         {"a-b", false, false},
                                         {"__a", true, false},
                                         {"", false, false},
                                         {"ä", false, false}}) {
    EXPECT_EQ(ValidMetricName(c.name), c.metric) << c.name;
    EXPECT_EQ(ValidLabelName(c.name), c.label) << c.name;
  }
}

}  // namespace
}  // namespace tw::metrics
