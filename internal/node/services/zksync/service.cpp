/*
 * Runs the chain client's new-head subscription as a worker and joins what that worker started.
 */
#include "internal/node/services/zksync/service.hpp"

namespace tw::services::zksync {

ServiceProvider::ServiceProvider(logging::LoggerPtr logger, std::shared_ptr<tw::zksync::ZkSync> zksync)
    : logger_(logging::NewLoggerToCtxLogger(std::move(logger))), zksync_(std::move(zksync)) {}

std::shared_ptr<ServiceProvider> NewServiceProvider(logging::LoggerPtr logger, std::shared_ptr<tw::zksync::ZkSync> zksync) {
  return std::make_shared<ServiceProvider>(std::move(logger), std::move(zksync));
}

ServiceProvider::~ServiceProvider() { Wait(); }

// Takes the list under the lock but waits outside it, so a worker starting meanwhile is not
// blocked on mu_. A second call finds the list empty and waits only for the client.
void ServiceProvider::Wait() {
  std::vector<threads::Group> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.Wait();
  zksync_->Wait();
}

threads::Worker ServiceProvider::StartWorker() {
  return [this](const rt::Context& ctx) -> rt::Error {
    // Rooted in the background context, not in ctx, because this task has to outlive the
    // cancellation of ctx in order to log it.
    auto stopped = threads::NewGroupNamed(rt::Context::Background(), "zksync-worker-stopped");
    stopped.Go([this, ctx](const rt::Context&) {
      ctx.WaitDone();
      logger_->Info(ctx, "ZkSync worker stopped");
      return rt::Error{};
    });
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(stopped);
    }
    logger_->Info(ctx, "ZkSync worker started");
    rt::Chan<ethrpc::Header> headers(kHeaderChannelCapacity);
    return zksync_->SubscribeToNewHeadEvents(ctx, headers);
  };
}

}  // namespace tw::services::zksync
