#pragma once

// The consensus service: the worker through which `run` starts the engine's long-running work.
// On every node it runs the state sync; on a validator also one watcher per consensus event
// topic and the start of validating. It lends the admin API the two engine operations behind
// the start-validating route.

#include <memory>

#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::services::consensus {

// The engine as the service runs it. Sync, the watchers and StartValidating are workers.
class Consensus {
 public:
  virtual ~Consensus() = default;
  virtual bool IsValidator() const = 0;
  virtual rt::Error StartValidating(const rt::Context& ctx) = 0;
  virtual rt::Error StartValidatingFrom(const rt::Context& ctx, const eth::U256& startBlock) = 0;
  virtual rt::Error Sync(const rt::Context& ctx) = 0;
  virtual rt::Error WaitReady(const rt::Context& ctx) = 0;
  virtual rt::Error WatchAppealStarted(const rt::Context& ctx) = 0;
  virtual rt::Error WatchEpochAdvance(const rt::Context& ctx) = 0;
  virtual rt::Error WatchEpochFinalize(const rt::Context& ctx) = 0;
  virtual rt::Error WatchLeaderIdlenessProcessed(const rt::Context& ctx) = 0;
  virtual rt::Error WatchNewTransaction(const rt::Context& ctx) = 0;
  virtual rt::Error WatchSetEpochMinDuration(const rt::Context& ctx) = 0;
  virtual rt::Error WatchTimeoutsSet(const rt::Context& ctx) = 0;
  virtual rt::Error WatchTransactionAccepted(const rt::Context& ctx) = 0;
  virtual rt::Error WatchTransactionActivated(const rt::Context& ctx) = 0;
  virtual rt::Error WatchTransactionFinalized(const rt::Context& ctx) = 0;
  virtual rt::Error WatchTransactionLeaderChanged(const rt::Context& ctx) = 0;
  virtual rt::Error WatchTransactionLeaderRevealed(const rt::Context& ctx) = 0;
  virtual rt::Error WatchTransactionLeaderRotated(const rt::Context& ctx) = 0;
  virtual rt::Error WatchTransactionLeaderTimeout(const rt::Context& ctx) = 0;
  virtual rt::Error WatchTransactionReceiptProposed(const rt::Context& ctx) = 0;
  virtual rt::Error WatchTransactionUndetermined(const rt::Context& ctx) = 0;
  virtual rt::Error WatchVoteCommitted(const rt::Context& ctx) = 0;
  virtual rt::Error WatchVoteRevealed(const rt::Context& ctx) = 0;
};

class ServiceProvider {
 public:
  ServiceProvider(logging::CtxLoggerPtr logger, std::shared_ptr<Consensus> consensus)
      : logger_(std::move(logger)), consensus_(std::move(consensus)) {}

  // The service's worker.
  threads::Worker ListenToContractEvents();

  bool IsValidator() const { return consensus_->IsValidator(); }
  rt::Error StartValidatingFrom(const rt::Context& ctx, const eth::U256& startBlock) {
    return consensus_->StartValidatingFrom(ctx, startBlock);
  }

 private:
  rt::Error Listen(const rt::Context& ctx);

  logging::CtxLoggerPtr logger_;
  std::shared_ptr<Consensus> consensus_;
};

// The container's builder: "build consensus service" wraps a failure.
rt::Result<std::shared_ptr<ServiceProvider>> NewServiceProvider(logging::CtxLoggerPtr logger,
                                                                std::shared_ptr<Consensus> consensus);

}  // namespace tw::services::consensus
