/*
 * Wraps the event router as a worker and sorts its end into graceful shutdown, plain success or a
 * logged failure.
 */
#include "internal/node/services/eventrouter/service.hpp"

namespace tw::services::eventrouter {

// A null logger is replaced by a no-context one, so the worker can log without checking.
Service::Service(logging::CtxLoggerPtr logger, std::shared_ptr<EventRouter> router)
    : logger_(logger ? std::move(logger) : logging::NewNoCtxLogger()), router_(std::move(router)) {}

std::shared_ptr<Service> NewService(logging::CtxLoggerPtr logger, std::shared_ptr<EventRouter> router) {
  return std::make_shared<Service>(std::move(logger), std::move(router));
}

threads::Worker Service::Start() const {
  // Captures copies of the shared pointers, not this, so the worker may outlive the Service.
  return [logger = logger_, router = router_](const rt::Context& ctx) -> rt::Error {
    auto err = router->Start(ctx);
    if (rt::Is(err, rt::ErrCanceled)) {
      logger->Info(ctx, "Event router context canceled; shutting down");
      return threads::ErrStartGracefulShutdown;
    }
    if (!err) return {};
    logger->Error(ctx, "Failure in event router", "error", err);
    return err;
  };
}

}  // namespace tw::services::eventrouter
