/*
 * Passes metric calls from four caller interfaces on to one shared metrics service, changing at
 * most the type of the name. Counter is the exception: it looks a series up once and returns a
 * handle that adds to that series directly.
 */
#pragma once

// The one adapter through which chain access and the transaction manager report to the
// metrics service; one is made per use.

#include <memory>

#include "internal/node/infrastructure/metrics/prometheus.hpp"
#include "internal/node/infrastructure/rollup/mux.hpp"
#include "internal/node/infrastructure/transact/client.hpp"
#include "internal/node/infrastructure/zksync/transport.hpp"
#include "internal/node/infrastructure/zksync/zksync.hpp"

namespace tw::builders {

// Holds no state besides the shared pointer to the service, so several adapters over the same
// service report into the same metrics.
class metricsAdapter final : public zksync::TransportMetrics,
                             public zksync::Metrics,
                             public rollup::WSSMetrics,
                             public transact::Metrics {
 public:
  explicit metricsAdapter(std::shared_ptr<metrics::Metrics> m) : m_(std::move(m)) {}

  void IncrementCounter(const std::string& name, const metrics::Labels& labels) override {
    m_->IncrementCounter(name, labels);
  }
  // Serves the interface that passes names as string_view; the service is called with a
  // std::string, so this overload makes a temporary copy for the call.
  void IncrementCounter(std::string_view name, const metrics::Labels& labels) override {
    m_->IncrementCounter(std::string(name), labels);
  }
  void IncrementCounterBy(const std::string& name, double value, const metrics::Labels& labels) override {
    m_->IncrementCounterBy(name, value, labels);
  }
  void SetGauge(const std::string& name, double value, const metrics::Labels& labels) override {
    m_->SetGauge(name, value, labels);
  }
  std::shared_ptr<rollup::WSSCounter> Counter(const std::string& name, const metrics::Labels& labels) override {
    auto series = m_->CounterSeriesOf(name, labels);
    // No series means a null counter, not an error, so the caller must test the result before
    // using it.
    if (!series) return nullptr;
    return std::make_shared<SeriesCounter>(std::move(series));
  }
  void ObserveHistogram(const std::string& name, double value, const metrics::Labels& labels) override {
    m_->ObserveHistogram(name, value, labels);
  }

 private:
  // Keeps its series alive through shared ownership, so the handle does not depend on the adapter
  // that made it. Each Increment adds exactly 1.
  class SeriesCounter final : public rollup::WSSCounter {
   public:
    explicit SeriesCounter(std::shared_ptr<metrics::CounterSeries> series) : series_(std::move(series)) {}
    void Increment() override { series_->Add(1); }

   private:
    std::shared_ptr<metrics::CounterSeries> series_;
  };

  std::shared_ptr<metrics::Metrics> m_;
};

inline std::shared_ptr<metricsAdapter> NewMetricsAdapter(std::shared_ptr<metrics::Metrics> m) {
  return std::make_shared<metricsAdapter>(std::move(m));
}

}  // namespace tw::builders
