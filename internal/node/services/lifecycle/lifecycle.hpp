#pragma once

// The lifecycle service starts the node's long-lived stateful components in registration
// order, waits until every one has reported ready (or failed), runs their workers in the
// run command's group, and closes them in reverse order.
//
//   auto lc = lifecycle::NewServiceProvider(logger);
//   lc->Add(store); lc->Add(vm); lc->Add(metrics);
//   if (auto err = lc->Start(ctx, group)) ...   // once every component has called Ready
//   ...
//   lc->Close();                                // metrics, vm, store

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::lifecycle {

class Service;

// A component with a lifecycle.
class HasLifecycle {
 public:
  virtual ~HasLifecycle() = default;
  // Releases the component's resources.
  virtual rt::Error Close() = 0;
  // Begins starting. Must call service.Ready exactly once (with an error or none), here or
  // later from the returned worker; may Add nested components. Returns the worker to run for
  // the component's life, or an empty one.
  virtual threads::Worker StartLifecycle(Service& service) = 0;
  // How the component is named in log lines (the type's name by default).
  virtual std::string LifecycleName() const;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual void Add(std::shared_ptr<HasLifecycle> component) = 0;
  virtual rt::Error Close() = 0;
  virtual void Ready(rt::Error err) = 0;
  virtual rt::Error Start(const rt::Context& ctx, const threads::Group& group) = 0;
};

class ServiceProvider final : public Service {
 public:
  explicit ServiceProvider(const logging::LoggerPtr& logger);

  // Counts one more outstanding readiness and registers the component; during or after
  // Start, starts it at once (its worker joins the group).
  void Add(std::shared_ptr<HasLifecycle> component) override;
  // Closes every registered component, last registered first; returns the first failure.
  rt::Error Close() override;
  // A component's readiness; the first error is kept.
  void Ready(rt::Error err) override;
  // Starts the components registered so far, in order, then waits until all of them (nested
  // ones included) are ready. Returns the first error reported through Ready; when ctx ends
  // first, stops starting and returns ctx's cause (Close still closes every component).
  rt::Error Start(const rt::Context& ctx, const threads::Group& group) override;

 private:
  void StartOne(const std::shared_ptr<HasLifecycle>& component);

  logging::CtxLoggerPtr logger_;
  std::shared_ptr<threads::Waiter> waiter_;
  std::mutex mu_;  // guards sub_ and group_
  std::vector<std::shared_ptr<HasLifecycle>> sub_;
  std::optional<threads::Group> group_;
};

std::shared_ptr<ServiceProvider> NewServiceProvider(const logging::LoggerPtr& logger);

}  // namespace tw::lifecycle
