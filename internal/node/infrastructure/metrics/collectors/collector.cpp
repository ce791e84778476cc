/*
 * Runs metric collection in the background, for one source or for a list of them treated as one.
 * Starting a base collector creates a cancellable task that collects at once and then on a fixed
 * time grid; stopping cancels that task and waits for it. A failed collection in the task is
 * logged and the loop carries on, while a collection asked for directly returns its error to the
 * caller. The composite passes each call on to its children in list order and keeps its own
 * started flag, separate from theirs.
 */
#include "internal/node/infrastructure/metrics/collectors/collector.hpp"

namespace tw::collectors {

BaseCollector::BaseCollector(std::string collectorName, logging::CtxLoggerPtr logger, rt::Duration interval,
                             collectors::CollectMetrics collectMetrics, std::shared_ptr<const rt::Clock> clock)
    : collectorName_(std::move(collectorName)),
      logger_(std::move(logger)),
      interval_(interval),
      collectMetrics_(std::move(collectMetrics)),
      clock_(std::move(clock)) {}

// The task uses this object through a raw pointer, so it has to end before the members are
// destroyed.
BaseCollector::~BaseCollector() {
  if (IsStarted()) Stop();
}

rt::Result<std::shared_ptr<BaseCollector>> NewBaseCollector(std::string collectorName, logging::CtxLoggerPtr logger,
                                                            rt::Duration interval, CollectMetrics collectMetrics,
                                                            std::shared_ptr<const rt::Clock> clock) {
  // The loop divides by the interval and steps its grid by it, so zero or less must never get that
  // far.
  if (interval <= rt::Duration::zero()) return rt::Errorf("{} collector interval must be positive", collectorName);
  return std::make_shared<BaseCollector>(std::move(collectorName), std::move(logger), interval,
                                         std::move(collectMetrics), std::move(clock));
}

rt::Error BaseCollector::Start(const rt::Context& ctx) {
  std::unique_lock lock(mu_);
  // cancelFunc_ doubles as the started flag. It stays set when the parent context ends the loop,
  // so a collector stopped that way still needs Stop before it can start again.
  if (cancelFunc_) return rt::Errorf("{} collector already started", collectorName_);
  auto [child, cancel] = rt::WithCancel(ctx);
  cancelFunc_ = cancel;
  task_.emplace(threads::NewGroupNamed(child, collectorName_ + " collector"));
  task_->Go([this](const rt::Context& taskCtx) { return Loop(taskCtx); });
  logger_->Info(ctx, "collector started", "collector", collectorName_);
  return {};
}

rt::Error BaseCollector::Loop(const rt::Context& ctx) {
  auto run = [&] {
    if (auto err = collectMetrics_(ctx)) logger_->Error(ctx, "failed to collect metrics", "error", err);
  };
  // Ticks fall on a fixed grid from the start; a collection that overruns is followed at once
  // by one more (the tick that fell due meanwhile), then the grid resumes.
  rt::SteadyTime tick = clock_->Now() + interval_;
  run();
  while (true) {
    auto now = clock_->Now();
    if (now < tick) {
      // A sleep that returns an error was cut short by the context, which is the normal way out
      // and not a failure.
      if (clock_->Sleep(ctx, tick - now)) return {};
    } else if (ctx.Done()) {
      return {};
    }
    now = clock_->Now();
    // Moves to the first grid point after now. With a 10 s interval and a tick due at 10 s, a
    // collection that ends at 35 s gives 25 / 10 + 1 = 3 steps, so the next tick is 40 s; the
    // ticks at 20 s and 30 s are not made up one by one.
    tick += interval_ * ((now - tick) / interval_ + 1);
    run();
  }
}

rt::Error BaseCollector::Stop() {
  std::unique_lock lock(mu_);
  if (!cancelFunc_) return rt::Errorf("{} collector not started", collectorName_);
  auto cancel = std::move(cancelFunc_);
  // A moved-from function need not be empty, and IsStarted reads this member, so it is cleared
  // explicitly.
  cancelFunc_ = nullptr;
  cancel();
  // The wait happens with mu_ held, which keeps a new Start out until the old task is gone. The
  // loop itself takes no lock, but the collect function must not call back into this collector's
  // Start, Stop or IsStarted, or the two would wait for each other.
  task_->Wait();
  task_.reset();
  logger_->Info(rt::Context::Background(), "collector stopped", "collector", collectorName_);
  return {};
}

rt::Error BaseCollector::CollectMetrics(const rt::Context& ctx) {
  // The lock is released before the collect function runs, so this call can overlap with a
  // collection in the task; the function has to allow for that.
  if (!IsStarted()) return rt::Errorf("{} collector is not running", collectorName_);
  return collectMetrics_(ctx);
}

bool BaseCollector::IsStarted() const {
  std::shared_lock lock(mu_);
  return static_cast<bool>(cancelFunc_);
}

CompositeCollector::CompositeCollector(std::string collectorName, logging::CtxLoggerPtr logger,
                                       std::vector<std::shared_ptr<Collector>> collectors)
    : collectorName_(std::move(collectorName)), logger_(std::move(logger)), collectors_(std::move(collectors)) {}

std::shared_ptr<CompositeCollector> NewCompositeCollector(std::string collectorName, logging::CtxLoggerPtr logger,
                                                          std::vector<std::shared_ptr<Collector>> collectors) {
  return std::make_shared<CompositeCollector>(std::move(collectorName), std::move(logger), std::move(collectors));
}

rt::Error CompositeCollector::Start(const rt::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    if (started_) return rt::Errorf("{} already started", collectorName_);
    // The flag is claimed before any child starts, so a second Start fails at once, and the
    // children start without the lock held.
    started_ = true;
  }
  for (size_t i = 0; i < collectors_.size(); ++i) {
    if (auto err = collectors_[i]->Start(ctx)) {
      // Errors from this rollback are dropped in favour of the one that caused it. Clearing the
      // flag afterwards allows another Start.
      for (size_t j = 0; j < i; ++j) collectors_[j]->Stop();
      std::unique_lock lock(mu_);
      started_ = false;
      return rt::Wrapf(err, "failed to start collector {}", i);
    }
  }
  logger_->Info(ctx, "collector started", "name", collectorName_);
  return {};
}

rt::Error CompositeCollector::Stop() {
  {
    std::unique_lock lock(mu_);
    if (!started_) return rt::Errorf("{} not started", collectorName_);
    // Cleared before the children stop and not restored if one fails, so a second Stop reports
    // "not started" instead of trying again.
    started_ = false;
  }
  auto ctx = rt::Context::Background();
  logger_->Info(ctx, "stopping collector", "name", collectorName_);
  std::vector<rt::Error> errs;
  for (size_t i = 0; i < collectors_.size(); ++i) {
    if (auto err = collectors_[i]->Stop()) {
      logger_->Error(ctx, "failed to stop collector", "index", static_cast<int64_t>(i), "error", err);
      errs.push_back(rt::Wrapf(err, "collector {}", i));
    }
  }
  if (!errs.empty()) return rt::Join(std::move(errs));
  logger_->Info(ctx, "collector stopped successfully", "name", collectorName_);
  return {};
}

// One child's failure does not keep the others from collecting. The composite's own flag is not
// consulted: a child that is not running answers with its own error, and an empty list succeeds.
rt::Error CompositeCollector::CollectMetrics(const rt::Context& ctx) {
  std::vector<rt::Error> errs;
  for (size_t i = 0; i < collectors_.size(); ++i) {
    if (auto err = collectors_[i]->CollectMetrics(ctx)) {
      logger_->Error(ctx, "failed to collect metrics", "index", static_cast<int64_t>(i), "error", err);
      errs.push_back(rt::Wrapf(err, "collector {}", i));
    }
  }
  if (errs.empty()) return {};
  return rt::Join(std::move(errs));
}

}  // namespace tw::collectors
