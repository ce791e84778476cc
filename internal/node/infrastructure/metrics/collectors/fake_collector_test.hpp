#pragma once

// A collector for tests: counts starts and stops and returns the errors it is given.

#include "internal/node/infrastructure/metrics/collectors/collector.hpp"

namespace tw::collectors {

struct FakeCollector final : Collector {
  rt::Error startErr, stopErr, collectErr;
  int starts = 0, stops = 0, collects = 0;
  rt::Error Start(const rt::Context&) override {
    if (startErr) return startErr;
    ++starts;
    return {};
  }
  rt::Error Stop() override {
    ++stops;
    return stopErr;
  }
  rt::Error CollectMetrics(const rt::Context&) override {
    ++collects;
    return collectErr;
  }
};

}  // namespace tw::collectors
