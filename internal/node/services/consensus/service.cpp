/*
 * Runs the engine's long-lived work as one worker group and turns the way it ends into a single
 * result for the caller. Listen starts the workers, waits for readiness, then blocks until the
 * group has ended. A group error while the caller's context is still live comes back as it is; a
 * cancelled context or an end without error becomes ErrStartGracefulShutdown.
 */
#include "internal/node/services/consensus/service.hpp"

#include "internal/node/infrastructure/consensus/consensus.hpp"

namespace tw::services::consensus {

rt::Result<std::shared_ptr<ServiceProvider>> NewServiceProvider(logging::CtxLoggerPtr logger,
                                                                std::shared_ptr<Consensus> consensus) {
  if (!consensus) return rt::Wrap("build consensus service", rt::New("no consensus engine"));
  return std::make_shared<ServiceProvider>(std::move(logger), std::move(consensus));
}

threads::Worker ServiceProvider::ListenToContractEvents() {
  // The worker holds a bare this, so the provider has to outlive the run.
  return [this](const rt::Context& ctx) { return Listen(ctx); };
}

rt::Error ServiceProvider::Listen(const rt::Context& ctx) {
  logger_->Info(ctx, "Listening to contract events started");
  // Logs the stop from its destructor, so both return paths report it; declared before the group,
  // it is destroyed after it.
  struct Stopped {
    const logging::CtxLoggerPtr& logger;
    const rt::Context& ctx;
    ~Stopped() { logger->Info(ctx, "Stopped listening to contract events"); }
  } stopped{logger_, ctx};

  auto group = threads::NewGroupNamed(ctx, "consensus-watchers");
  auto c = consensus_;
  group.Go([c](const rt::Context& g) { return c->Sync(g); });
  if (c->IsValidator()) {
    using Watch = rt::Error (Consensus::*)(const rt::Context&);
    // One entry per Watch method of the interface, eighteen in all; a watcher left out here is not
    // started by the service.
    const Watch watchers[] = {
        &Consensus::WatchNewTransaction,          &Consensus::WatchTransactionActivated,
        &Consensus::WatchTransactionReceiptProposed, &Consensus::WatchVoteCommitted,
        &Consensus::WatchTransactionLeaderRevealed, &Consensus::WatchVoteRevealed,
        &Consensus::WatchTransactionFinalized,    &Consensus::WatchTransactionAccepted,
        &Consensus::WatchTransactionUndetermined, &Consensus::WatchTransactionLeaderRotated,
        &Consensus::WatchTransactionLeaderTimeout, &Consensus::WatchLeaderIdlenessProcessed,
        &Consensus::WatchAppealStarted,           &Consensus::WatchTransactionLeaderChanged,
        &Consensus::WatchEpochAdvance,            &Consensus::WatchEpochFinalize,
        &Consensus::WatchSetEpochMinDuration,     &Consensus::WatchTimeoutsSet,
    };
    for (auto w : watchers) {
      group.Go([c, w](const rt::Context& g) { return ((*c).*w)(g); });
    }
    group.Go([c, logger = logger_](const rt::Context& g) -> rt::Error {
      auto err = c->StartValidating(g);
      // The admin route may have started first: the node stays up.
      if (rt::Is(err, tw::consensus::ErrAlreadyValidating)) {
        logger->Info(g, "Validating already started");
        return {};
      }
      return err;
    });
  }

  // Under the group's context: a worker that fails before readiness ends the wait too.
  auto finish = [&](rt::Error groupErr) -> rt::Error {
    if (groupErr) {
      // Asks the caller's context, not the group's: a failing worker cancels the group's own,
      // which would make a failure look like a shutdown.
      if (ctx.Done()) {
        logger_->Info(ctx, "Consensus service shutting down");
        return threads::ErrStartGracefulShutdown;
      }
      logger_->Error(ctx, "Error in consensus service", "error", groupErr);
      return groupErr;
    }
    return threads::ErrStartGracefulShutdown;
  };
  if (auto err = c->WaitReady(group.Context())) {
    logger_->Error(ctx, "Failed consensus service started", "error", err);
    // The readiness error is only logged; the result comes from the group, so a sync that fails
    // early is reported with its own error rather than that of the ended wait.
    return finish(group.Wait());
  }
  logger_->Info(ctx, "Successfully started");
  return finish(group.Wait());
}

}  // namespace tw::services::consensus
