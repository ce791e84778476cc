#pragma once

// Periodic metric sources. A BaseCollector runs one collect function at once and then every
// interval in a task of its own; a CompositeCollector starts, stops and collects a fixed list
// of collectors as one. The metrics service holds the top-level ones by name.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/clock.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::collectors {

class Collector {
 public:
  virtual ~Collector() = default;
  virtual rt::Error CollectMetrics(const rt::Context& ctx) = 0;
  virtual rt::Error Start(const rt::Context& ctx) = 0;
  virtual rt::Error Stop() = 0;
};

using CollectMetrics = std::function<rt::Error(const rt::Context&)>;

class BaseCollector final : public Collector {
 public:
  BaseCollector(std::string collectorName, logging::CtxLoggerPtr logger, rt::Duration interval,
                collectors::CollectMetrics collectMetrics, std::shared_ptr<const rt::Clock> clock);
  ~BaseCollector() override;

  // Starts the collection task; the first collection runs in it. "<name> collector already
  // started" while started.
  rt::Error Start(const rt::Context& ctx) override;
  // Cancels the task and waits until it has ended. "<name> collector not started".
  rt::Error Stop() override;
  // Runs the collect function once in the caller. "<name> collector is not running".
  rt::Error CollectMetrics(const rt::Context& ctx) override;
  bool IsStarted() const;

 private:
  rt::Error Loop(const rt::Context& ctx);

  std::string collectorName_;
  logging::CtxLoggerPtr logger_;
  rt::Duration interval_;
  collectors::CollectMetrics collectMetrics_;
  std::shared_ptr<const rt::Clock> clock_;
  mutable std::shared_mutex mu_;  // guards cancelFunc_ and task_
  rt::CancelFunc cancelFunc_;
  std::optional<threads::Group> task_;
};

// Refuses an interval of zero or less: "<name> collector interval must be positive".
rt::Result<std::shared_ptr<BaseCollector>> NewBaseCollector(std::string collectorName, logging::CtxLoggerPtr logger,
                                                            rt::Duration interval, CollectMetrics collectMetrics,
                                                            std::shared_ptr<const rt::Clock> clock = rt::RealClockPtr());

class CompositeCollector final : public Collector {
 public:
  CompositeCollector(std::string collectorName, logging::CtxLoggerPtr logger,
                     std::vector<std::shared_ptr<Collector>> collectors);

  // Starts the children in order; when child i fails, stops 0..i-1 and returns the failure
  // wrapped "failed to start collector <i>".
  rt::Error Start(const rt::Context& ctx) override;
  // Stops every child; the failures, each wrapped "collector <i>", one per line.
  rt::Error Stop() override;
  rt::Error CollectMetrics(const rt::Context& ctx) override;
  const std::vector<std::shared_ptr<Collector>>& GetCollectors() const { return collectors_; }

 private:
  std::string collectorName_;
  logging::CtxLoggerPtr logger_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  mutable std::shared_mutex mu_;  // guards started_
  bool started_ = false;
};

std::shared_ptr<CompositeCollector> NewCompositeCollector(std::string collectorName, logging::CtxLoggerPtr logger,
                                                          std::vector<std::shared_ptr<Collector>> collectors);

}  // namespace tw::collectors
