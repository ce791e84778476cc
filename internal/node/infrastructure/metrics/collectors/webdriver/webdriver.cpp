#include "internal/node/infrastructure/metrics/collectors/webdriver/webdriver.hpp"

#include <mutex>
#include <shared_mutex>

#include "internal/node/infrastructure/metrics/collectors/counters.hpp"

namespace tw::collectors::webdriver {
namespace {

const metrics::Labels& Component() {
  static const metrics::Labels labels{{"component", std::string(kComponent)}};
  return labels;
}

struct source {
  logging::CtxLoggerPtr logger_;
  std::shared_ptr<Docker> docker_;
  std::shared_ptr<MetricsSink> metrics_;

  // The running container's sample, or none after logging why there is none.
  std::optional<ContainerStats> Sample(const rt::Context& ctx, std::string_view notRunning) const {
    auto running = docker_->IsContainerRunning(ctx);
    if (!running) {
      logger_->Error(ctx, "failed to check WebDriver container status", "error", running.error());
      return std::nullopt;
    }
    if (!*running) {
      logger_->Debug(ctx, notRunning);
      return std::nullopt;
    }
    auto stats = docker_->GetContainerStats(ctx);
    if (!stats) {
      logger_->Error(ctx, "failed to get WebDriver container stats", "error", stats.error());
      return std::nullopt;
    }
    return *stats;
  }
};

struct CPUCollector : source {
  void Collect(const rt::Context& ctx) const {
    auto s = Sample(ctx, "WebDriver container not running, setting CPU to 0");
    metrics_->SetGauge("tarnwell_node_cpu_usage_percent", s ? s->CPUUsagePercent : 0, Component());
    if (s) logger_->Debug(ctx, "collected WebDriver CPU metrics", "cpu_percent", s->CPUUsagePercent);
  }
};

struct MemoryCollector : source {
  void Collect(const rt::Context& ctx) const {
    auto s = Sample(ctx, "WebDriver container not running, setting memory to 0");
    const ContainerStats zero;
    const ContainerStats& v = s ? *s : zero;
    metrics_->SetGauge("tarnwell_node_memory_usage_bytes", static_cast<double>(v.MemoryUsageBytes), Component());
    metrics_->SetGauge("tarnwell_node_memory_limit_bytes", static_cast<double>(v.MemoryLimitBytes), Component());
    metrics_->SetGauge("tarnwell_node_memory_percent", v.MemoryPercent, Component());
    if (s) {
      logger_->Debug(ctx, "collected WebDriver memory metrics", "memory_usage_bytes", v.MemoryUsageBytes,
                     "memory_limit_bytes", v.MemoryLimitBytes, "memory_percent", v.MemoryPercent);
    }
  }
};

struct TrafficCollector : source {
  std::shared_mutex mu_{};  // guards the three below
  uint64_t lastRxBytes_ = 0;
  uint64_t lastTxBytes_ = 0;
  bool initialized_ = false;

  void Collect(const rt::Context& ctx) {
    auto s = Sample(ctx, "WebDriver container not running, setting network traffic to 0");
    if (!s) return;
    uint64_t rxDelta = 0, txDelta = 0;
    {
      std::unique_lock lock(mu_);
      if (!initialized_) {
        lastRxBytes_ = s->NetworkRxBytes;
        lastTxBytes_ = s->NetworkTxBytes;
        initialized_ = true;
        return;
      }
      rxDelta = CounterDelta(ctx, *logger_, "rx_bytes", lastRxBytes_, s->NetworkRxBytes);
      txDelta = CounterDelta(ctx, *logger_, "tx_bytes", lastTxBytes_, s->NetworkTxBytes);
      lastRxBytes_ = s->NetworkRxBytes;
      lastTxBytes_ = s->NetworkTxBytes;
    }
    if (rxDelta != 0) {
      metrics_->IncrementCounterBy("tarnwell_node_network_rx_bytes_total", static_cast<double>(rxDelta), Component());
    }
    if (txDelta != 0) {
      metrics_->IncrementCounterBy("tarnwell_node_network_tx_bytes_total", static_cast<double>(txDelta), Component());
    }
    logger_->Debug(ctx, "collected WebDriver network traffic metrics", "rx_bytes_total", s->NetworkRxBytes,
                   "tx_bytes_total", s->NetworkTxBytes, "rx_delta", rxDelta, "tx_delta", txDelta);
  }
};

template <class S>
rt::Result<std::shared_ptr<SubCollector>> Make(std::string name, logging::CtxLoggerPtr logger,
                                               std::shared_ptr<Docker> docker, std::shared_ptr<MetricsSink> metrics,
                                               rt::Duration interval, std::shared_ptr<const rt::Clock> clock) {
  auto state = std::make_shared<S>(source{logger, std::move(docker), std::move(metrics)});
  return NewSubCollectorOf(std::move(name), std::move(logger), interval, std::move(clock), std::move(state));
}

}  // namespace

rt::Result<std::shared_ptr<SubCollector>> NewFigureCollector(Figure figure, logging::CtxLoggerPtr logger,
                                                             std::shared_ptr<Docker> docker,
                                                             std::shared_ptr<MetricsSink> metrics,
                                                             rt::Duration interval,
                                                             std::shared_ptr<const rt::Clock> clock) {
  switch (figure) {
    case Figure::kCPU:
      return Make<CPUCollector>("webdriver CPU", logger, docker, metrics, interval, clock);
    case Figure::kMemory:
      return Make<MemoryCollector>("webdriver memory", logger, docker, metrics, interval, clock);
    case Figure::kTraffic:
      break;
  }
  return Make<TrafficCollector>("webdriver network traffic", logger, docker, metrics, interval, clock);
}

rt::Result<std::shared_ptr<Collector>> NewCollector(logging::CtxLoggerPtr logger, std::shared_ptr<Docker> docker,
                                                    std::shared_ptr<MetricsSink> metrics, rt::Duration interval,
                                                    std::shared_ptr<const rt::Clock> clock) {
  std::vector<std::shared_ptr<collectors::Collector>> list;
  for (Figure f : {Figure::kCPU, Figure::kMemory, Figure::kTraffic}) {
    auto c = NewFigureCollector(f, logger, docker, metrics, interval, clock);
    if (!c) return c.error();
    list.push_back(*c);
  }
  return std::make_shared<Collector>(NewCompositeCollector("webdriver", logger, std::move(list)));
}

}  // namespace tw::collectors::webdriver
