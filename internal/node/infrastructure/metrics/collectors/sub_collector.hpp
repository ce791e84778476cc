#pragma once

// A periodic sub-collector: a BaseCollector over one collect function that always succeeds
// (source failures become log lines and zero values). Collect runs the function once in the
// caller, started or not, for tests and direct use.

#include <functional>
#include <memory>
#include <string>

#include "internal/node/infrastructure/metrics/collectors/collector.hpp"

namespace tw::collectors {

class SubCollector final : public Collector {
 public:
  using Func = std::function<void(const rt::Context&)>;
  SubCollector(std::string name, Func collect) : name_(std::move(name)), collect_(std::move(collect)) {}

  rt::Error CollectMetrics(const rt::Context& ctx) override { return base_->CollectMetrics(ctx); }
  rt::Error Start(const rt::Context& ctx) override { return base_->Start(ctx); }
  rt::Error Stop() override { return base_->Stop(); }
  bool IsStarted() const { return base_->IsStarted(); }
  void Collect(const rt::Context& ctx) const { collect_(ctx); }
  const std::string& Name() const { return name_; }

 private:
  friend rt::Result<std::shared_ptr<SubCollector>> NewSubCollector(std::string, logging::CtxLoggerPtr, rt::Duration,
                                                                   std::shared_ptr<const rt::Clock>, Func);
  std::string name_;
  Func collect_;
  // Last, so that it is destroyed first: its task has ended before collect_ goes.
  std::shared_ptr<BaseCollector> base_;
};

// Refuses an interval of zero or less.
inline rt::Result<std::shared_ptr<SubCollector>> NewSubCollector(std::string name, logging::CtxLoggerPtr logger,
                                                                 rt::Duration interval,
                                                                 std::shared_ptr<const rt::Clock> clock,
                                                                 SubCollector::Func collect) {
  auto c = std::make_shared<SubCollector>(name, std::move(collect));
  auto base = NewBaseCollector(
      std::move(name), std::move(logger), interval,
      [raw = c.get()](const rt::Context& ctx) -> rt::Error {
        raw->Collect(ctx);
        return {};
      },
      std::move(clock));
  if (!base) return base.error();
  c->base_ = *base;
  return c;
}

// A sub-collector over the Collect method of a state object it keeps.
template <class S>
rt::Result<std::shared_ptr<SubCollector>> NewSubCollectorOf(std::string name, logging::CtxLoggerPtr logger,
                                                            rt::Duration interval,
                                                            std::shared_ptr<const rt::Clock> clock,
                                                            std::shared_ptr<S> state) {
  return NewSubCollector(std::move(name), std::move(logger), interval, std::move(clock),
                         [state = std::move(state)](const rt::Context& ctx) { state->Collect(ctx); });
}

// A named group of sub-collectors: the composite, and its children for inspection.
class Group final : public Collector {
 public:
  explicit Group(std::shared_ptr<CompositeCollector> composite) : composite_(std::move(composite)) {}
  rt::Error CollectMetrics(const rt::Context& ctx) override { return composite_->CollectMetrics(ctx); }
  rt::Error Start(const rt::Context& ctx) override { return composite_->Start(ctx); }
  rt::Error Stop() override { return composite_->Stop(); }
  const std::vector<std::shared_ptr<Collector>>& GetCollectors() const { return composite_->GetCollectors(); }

 private:
  std::shared_ptr<CompositeCollector> composite_;
};

}  // namespace tw::collectors
