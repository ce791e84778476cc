#include "internal/node/infrastructure/db/dbcommon/lifecycle_adapter.hpp"

namespace tw::dbcommon {

// The service as a component sees it. It lives as long as the adapter, because a component
// may report Ready later from its worker.
class LifecycleAdapter::Port final : public LifecycleService {
 public:
  explicit Port(lifecycle::Service& service) : service_(service) {}
  void Add(std::shared_ptr<LifecycleComponent> component) override {
    service_.Add(AsLifecycle(std::move(component)));
  }
  void Ready(rt::Error err) override { service_.Ready(std::move(err)); }

 private:
  lifecycle::Service& service_;
};

LifecycleAdapter::LifecycleAdapter(std::shared_ptr<LifecycleComponent> component)
    : component_(std::move(component)) {}

rt::Error LifecycleAdapter::Close() { return component_->Close(); }

threads::Worker LifecycleAdapter::StartLifecycle(lifecycle::Service& service) {
  port_ = std::make_shared<Port>(service);
  auto worker = component_->StartLifecycle(*port_);
  return worker ? std::move(*worker) : threads::Worker{};
}

std::shared_ptr<lifecycle::HasLifecycle> AsLifecycle(std::shared_ptr<LifecycleComponent> component) {
  return std::make_shared<LifecycleAdapter>(std::move(component));
}

}  // namespace tw::dbcommon
