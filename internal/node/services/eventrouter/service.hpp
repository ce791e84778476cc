#pragma once

// The event router as a worker of the node's top-level group, and the admin API's way to set
// the router's stop block.
//
//   auto svc = services::eventrouter::NewService(logger, router);
//   group.Go(svc->Start());
//   svc->SetUntilBlock(n);   // the stop-at-block route

#include <cstdint>
#include <memory>

#include "internal/platform/logging/logger.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::services::eventrouter {

// What the service needs of the event router.
class EventRouter {
 public:
  virtual ~EventRouter() = default;
  virtual rt::Error SetUntilBlock(uint64_t blockNumber) = 0;
  virtual rt::Error Start(const rt::Context& ctx) = 0;
};

// Any router with those two operations (the node's eventrouter::EventRouter) as that interface.
template <class R>
std::shared_ptr<EventRouter> AsEventRouter(std::shared_ptr<R> router) {
  class Adapter final : public EventRouter {
   public:
    explicit Adapter(std::shared_ptr<R> r) : r_(std::move(r)) {}
    rt::Error SetUntilBlock(uint64_t blockNumber) override { return r_->SetUntilBlock(blockNumber); }
    rt::Error Start(const rt::Context& ctx) override { return r_->Start(ctx); }

   private:
    std::shared_ptr<R> r_;
  };
  return std::make_shared<Adapter>(std::move(router));
}

class Service {
 public:
  Service(logging::CtxLoggerPtr logger, std::shared_ptr<EventRouter> router);

  // Runs the router: a cancelled context ends it as a graceful stop ("Event router context
  // canceled; shutting down"), a failure is logged ("Failure in event router") and returned.
  threads::Worker Start() const;
  // The router's SetUntilBlock, its answer unchanged.
  rt::Error SetUntilBlock(uint64_t blockNumber) const { return router_->SetUntilBlock(blockNumber); }

 private:
  logging::CtxLoggerPtr logger_;
  std::shared_ptr<EventRouter> router_;
};

std::shared_ptr<Service> NewService(logging::CtxLoggerPtr logger, std::shared_ptr<EventRouter> router);

}  // namespace tw::services::eventrouter
