#pragma once

// The node's one metrics sink and the owner of its periodic collectors. A family is made on
// the first call for a name and lives as long as the process; every sample carries the labels
// "node" and "network". Metric calls never fail towards the caller: a call that would break a
// family (a bad name, a name of another group, other label names, a negative increment) is
// dropped with one WARN line per name.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/node/infrastructure/metrics/collectors/collector.hpp"
#include "internal/node/infrastructure/metrics/collectors/sink.hpp"
#include "internal/node/services/lifecycle/lifecycle.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/metrics/registry.hpp"

namespace tw::metrics {

// Histogram upper bounds (seconds when the value is a duration).
inline const std::vector<double> kHistogramBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Also the collectors' sink (IncrementCounterBy, SetGauge).
class Metrics : public collectors::MetricsSink {
 public:
  virtual void AddCollector(const rt::Context& ctx, const std::string& name,
                            std::shared_ptr<collectors::Collector> collector) = 0;
  virtual void IncrementCounter(const std::string& name, const Labels& labels) = 0;
  // The series of a counter, checked once, for a count made many times without the sink's
  // lock; none when the call is dropped or the sink keeps no series (count by name then).
  virtual std::shared_ptr<metrics::CounterSeries> CounterSeriesOf(const std::string& name, const Labels& labels) {
    (void)name;
    (void)labels;
    return nullptr;
  }
  void IncrementCounterBy(const std::string& name, double value, const Labels& labels) override = 0;
  virtual void IncrementSimpleCounter(const std::string& name) = 0;
  virtual void ObserveHistogram(const std::string& name, double value, const Labels& labels) = 0;
  virtual void ObserveSummary(const std::string& name, double value, const Labels& labels) = 0;
  virtual std::shared_ptr<metrics::Registry> Registry() const = 0;
  void SetGauge(const std::string& name, double value, const Labels& labels) override = 0;
  virtual void SetSimpleGauge(const std::string& name, double value) = 0;
  virtual rt::Error StartCollectors(const rt::Context& ctx) = 0;
  virtual rt::Error StopCollectors() = 0;
};

class Prometheus final : public Metrics, public lifecycle::HasLifecycle {
 public:
  Prometheus(logging::CtxLoggerPtr logger, std::shared_ptr<metrics::Registry> registry, std::string node,
             std::string network);

  void AddCollector(const rt::Context& ctx, const std::string& name,
                    std::shared_ptr<collectors::Collector> collector) override;
  void IncrementCounter(const std::string& name, const Labels& labels) override;
  std::shared_ptr<metrics::CounterSeries> CounterSeriesOf(const std::string& name, const Labels& labels) override;
  void IncrementCounterBy(const std::string& name, double value, const Labels& labels) override;
  void IncrementSimpleCounter(const std::string& name) override;
  void ObserveHistogram(const std::string& name, double value, const Labels& labels) override;
  void ObserveSummary(const std::string& name, double value, const Labels& labels) override;
  std::shared_ptr<metrics::Registry> Registry() const override { return registry_; }
  void SetGauge(const std::string& name, double value, const Labels& labels) override;
  void SetSimpleGauge(const std::string& name, double value) override;
  rt::Error StartCollectors(const rt::Context& ctx) override;
  rt::Error StopCollectors() override;

  threads::Worker StartLifecycle(lifecycle::Service& service) override;
  rt::Error Close() override;
  std::string LifecycleName() const override { return "metrics"; }

  // The groups of families; one name belongs to one group.
  enum class Group { kCounters, kGauges, kHistograms, kSummaries, kCounterVecs, kGaugesVecs };

 private:
  struct Family {
    Group group;
    std::shared_ptr<metrics::Family> family;
    std::set<std::string> labelNames;
  };
  void Apply(Group group, const std::string& name, const Labels& labels, double value);
  // The family of name for a call with these labels (the node's included), made on first use;
  // null when the call is dropped. Under mu_.
  metrics::Family* FamilyLocked(Group group, const std::string& name, const Labels& labels, double value);
  Labels WithNodeLabels(const Labels& labels) const;
  void DropLocked(const std::string& name, const std::string& reason);

  logging::CtxLoggerPtr logger_;
  std::string node_;
  std::string network_;
  std::shared_ptr<metrics::Registry> registry_;
  std::mutex mu_;  // guards everything below
  std::map<std::string, Family> families_;
  std::set<std::string> dropped_;  // names already warned about
  std::map<std::string, std::shared_ptr<collectors::Collector>> collectors_;
  bool started_ = false;
  rt::CancelFunc cancel_;
};

std::shared_ptr<Prometheus> NewPrometheusService(logging::CtxLoggerPtr logger,
                                                 std::shared_ptr<metrics::Registry> registry, std::string node,
                                                 std::string network);

}  // namespace tw::metrics
