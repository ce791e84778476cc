#pragma once

// A Prometheus registry: metric families (counters, gauges, histograms, summaries) and
// collectors that produce their samples when gathered, written in the text exposition format.
// The library behind it stays in the .cpp files; every refusal is an error value, never an
// exception.
//
//   auto reg = metrics::NewRegistry();
//   reg->Register(metrics::NewProcessCollector(), {{"node", "0xabc"}, {"network", "vantor"}});
//   auto fam = reg->AddFamily({.name = "tarnwell_node_blocks_total", .help = "...", .kind = metrics::Kind::kCounter});
//   (*fam)->Add({{"component", "sync"}}, 1);
//   std::string text = reg->Gather();

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/rt/error.hpp"

namespace tw::metrics {

using Labels = std::map<std::string, std::string>;

enum class Kind { kCounter, kGauge, kHistogram, kSummary };
std::string_view String(Kind kind);

inline const rt::Sentinel ErrInvalidName{"invalid metric name"};
inline const rt::Sentinel ErrInvalidLabel{"invalid label name"};
inline const rt::Sentinel ErrDuplicateName{"metric name already registered"};
inline const rt::Sentinel ErrWrongKind{"operation does not fit the metric kind"};
inline const rt::Sentinel ErrNegativeIncrement{"counter increment is negative or not a number"};

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, not beginning with "__".
bool ValidLabelName(std::string_view name);

struct FamilyOptions {
  std::string name{};
  std::string help{};
  metrics::Kind kind = metrics::Kind::kCounter;
  std::vector<double> buckets{};  // histograms: upper bounds, ascending
  Labels constLabels{};
};

// One series of a counter family, taken once for a count made many times: adding takes no
// lock and looks nothing up. It keeps its family and registry.
class CounterSeries {
 public:
  virtual ~CounterSeries() = default;
  virtual void Add(double value) = 0;  // zero or more; anything else is ignored
};

// One registered family. Safe to use from any task; scrapes see the old or the new value.
class Family {
 public:
  virtual ~Family() = default;
  virtual const std::string& Name() const = 0;
  virtual metrics::Kind Kind() const = 0;
  // Counters: adds value (zero or more).
  virtual rt::Error Add(const Labels& labels, double value) = 0;
  // Counters: the series of these labels, to add to later.
  virtual rt::Result<std::shared_ptr<CounterSeries>> Series(const Labels& labels) = 0;
  // Gauges: sets the series to value.
  virtual rt::Error Set(const Labels& labels, double value) = 0;
  // Histograms and summaries: records one observation.
  virtual rt::Error Observe(const Labels& labels, double value) = 0;
};

// One sample a collector reports: a gauge or counter value under its labels.
struct CollectedFamily {
  std::string name{};
  std::string help{};
  metrics::Kind kind = metrics::Kind::kGauge;  // counters and gauges only
  std::vector<std::pair<Labels, double>> samples{};
};

// Produces samples when the registry is gathered (process figures and the like).
class Collector {
 public:
  virtual ~Collector() = default;
  // The family names it reports, known before the first Collect.
  virtual std::vector<std::string> Names() const = 0;
  virtual std::vector<CollectedFamily> Collect() const = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Creates and registers a family. Refuses a bad metric or label name and a name that the
  // registry already holds (a family or a collector's).
  virtual rt::Result<std::shared_ptr<Family>> AddFamily(const FamilyOptions& options) = 0;
  // Registers a collector whose every sample also carries constLabels.
  virtual rt::Error Register(std::shared_ptr<const Collector> collector, const Labels& constLabels) = 0;
  // Every family and collector in the text exposition format (version 0.0.4).
  virtual std::string Gather() const = 0;
};

std::shared_ptr<Registry> NewRegistry();

// The process figures: process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes, process_open_fds,
// process_max_fds, process_start_time_seconds and process_threads.
std::shared_ptr<const Collector> NewProcessCollector();
// The allocator's heap figures (mallinfo2): see docs/metrics.md.
std::shared_ptr<const Collector> NewRuntimeCollector();

}  // namespace tw::metrics
