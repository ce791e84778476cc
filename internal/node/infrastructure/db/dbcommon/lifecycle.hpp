#pragma once

// The lifecycle contract as the store's components see it: a component is started with the
// lifecycle service, reports Ready exactly once, may register nested components with Add and
// may hand back a worker to run for its life; Close releases it. The node's lifecycle service
// is bound to these through a small adapter in the store handle's package.

#include <memory>
#include <optional>
#include <string>

#include "internal/platform/rt/error.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::dbcommon {

class LifecycleService;

class LifecycleComponent {
 public:
  virtual ~LifecycleComponent() = default;
  virtual rt::Error Close() = 0;
  virtual std::optional<threads::Worker> StartLifecycle(LifecycleService& service) = 0;
  // How the component is named in the lifecycle's log lines.
  virtual std::string LifecycleName() const = 0;
};

class LifecycleService {
 public:
  virtual ~LifecycleService() = default;
  virtual void Add(std::shared_ptr<LifecycleComponent> component) = 0;
  virtual void Ready(rt::Error err) = 0;
};

}  // namespace tw::dbcommon
