#pragma once

// Binds the store's lifecycle components to the node's lifecycle service: the handle (and the
// collector and event log it registers) face the service as lifecycle::HasLifecycle.
//
//   lc->Add(dbcommon::AsLifecycle(store));

#include <memory>
#include <string>

#include "internal/node/infrastructure/db/dbcommon/lifecycle.hpp"
#include "internal/node/services/lifecycle/lifecycle.hpp"

namespace tw::dbcommon {

class LifecycleAdapter final : public lifecycle::HasLifecycle {
 public:
  explicit LifecycleAdapter(std::shared_ptr<LifecycleComponent> component);
  rt::Error Close() override;
  threads::Worker StartLifecycle(lifecycle::Service& service) override;
  std::string LifecycleName() const override { return component_->LifecycleName(); }

 private:
  class Port;
  std::shared_ptr<LifecycleComponent> component_;
  std::shared_ptr<Port> port_;
};

std::shared_ptr<lifecycle::HasLifecycle> AsLifecycle(std::shared_ptr<LifecycleComponent> component);

}  // namespace tw::dbcommon
