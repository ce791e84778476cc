#pragma once

// The web-renderer container's CPU, memory and network figures, published with the label
// component = "webdriver" by three sub-collectors of the composite "webdriver". Engine
// failures become log lines and zero gauges; no collection fails.

#include <memory>

#include "internal/node/infrastructure/metrics/collectors/docker.hpp"
#include "internal/node/infrastructure/metrics/collectors/sink.hpp"
#include "internal/node/infrastructure/metrics/collectors/sub_collector.hpp"

namespace tw::collectors::webdriver {

inline constexpr std::string_view kComponent = "webdriver";
inline constexpr std::string_view kContainerName = "tarnwell-node-webdriver";

// "webdriver CPU", "webdriver memory" and "webdriver network traffic".
enum class Figure { kCPU, kMemory, kTraffic };
rt::Result<std::shared_ptr<SubCollector>> NewFigureCollector(Figure figure, logging::CtxLoggerPtr logger,
                                                             std::shared_ptr<Docker> docker,
                                                             std::shared_ptr<MetricsSink> metrics,
                                                             rt::Duration interval,
                                                             std::shared_ptr<const rt::Clock> clock);
inline auto NewCPUCollector(auto&&... args) { return NewFigureCollector(Figure::kCPU, args...); }
inline auto NewMemoryCollector(auto&&... args) { return NewFigureCollector(Figure::kMemory, args...); }
inline auto NewTrafficCollector(auto&&... args) { return NewFigureCollector(Figure::kTraffic, args...); }

using Collector = collectors::Group;

// Fails only for an interval of zero or less.
rt::Result<std::shared_ptr<Collector>> NewCollector(logging::CtxLoggerPtr logger, std::shared_ptr<Docker> docker,
                                                    std::shared_ptr<MetricsSink> metrics, rt::Duration interval,
                                                    std::shared_ptr<const rt::Clock> clock = rt::RealClockPtr());

}  // namespace tw::collectors::webdriver
