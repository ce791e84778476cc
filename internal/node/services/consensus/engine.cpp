/*
 * Bridges the node's consensus engine to the interface the consensus service runs. AsServiceEngine
 * wraps the shared engine in an adapter, and each virtual call on it goes straight to the engine's
 * method of the same name with the same arguments, its result coming back unchanged. The adapter
 * adds no state, locking or logging, so blocking, cancellation and error identity are the engine's
 * own. The service itself depends only on the interface, which lets it run against another
 * implementation.
 */
#include "internal/node/services/consensus/engine.hpp"

#include "internal/node/infrastructure/consensus/consensus.hpp"

namespace tw::services::consensus {
namespace {

// The two Consensus types are unrelated: the unqualified name is the service's interface,
// tw::consensus::Consensus the engine. A new pure virtual operation on the interface needs its
// forward here, or the class stays abstract and AsServiceEngine does not compile.
class engineAdapter final : public Consensus {
 public:
  explicit engineAdapter(std::shared_ptr<tw::consensus::Consensus> e) : e_(std::move(e)) {}
  bool IsValidator() const override { return e_->IsValidator(); }
  rt::Error StartValidating(const rt::Context& ctx) override { return e_->StartValidating(ctx); }
  rt::Error StartValidatingFrom(const rt::Context& ctx, const eth::U256& startBlock) override {
    return e_->StartValidatingFrom(ctx, startBlock);
  }
  rt::Error WaitReady(const rt::Context& ctx) override { return e_->WaitReady(ctx); }
  rt::Error Sync(const rt::Context& ctx) override { return e_->Sync(ctx); }
  rt::Error WatchAppealStarted(const rt::Context& ctx) override { return e_->WatchAppealStarted(ctx); }
  rt::Error WatchEpochAdvance(const rt::Context& ctx) override { return e_->WatchEpochAdvance(ctx); }
  rt::Error WatchEpochFinalize(const rt::Context& ctx) override { return e_->WatchEpochFinalize(ctx); }
  rt::Error WatchLeaderIdlenessProcessed(const rt::Context& ctx) override { return e_->WatchLeaderIdlenessProcessed(ctx); }
  rt::Error WatchNewTransaction(const rt::Context& ctx) override { return e_->WatchNewTransaction(ctx); }
  rt::Error WatchSetEpochMinDuration(const rt::Context& ctx) override { return e_->WatchSetEpochMinDuration(ctx); }
  rt::Error WatchTimeoutsSet(const rt::Context& ctx) override { return e_->WatchTimeoutsSet(ctx); }
  rt::Error WatchTransactionAccepted(const rt::Context& ctx) override { return e_->WatchTransactionAccepted(ctx); }
  rt::Error WatchTransactionActivated(const rt::Context& ctx) override { return e_->WatchTransactionActivated(ctx); }
  rt::Error WatchTransactionFinalized(const rt::Context& ctx) override { return e_->WatchTransactionFinalized(ctx); }
  rt::Error WatchTransactionLeaderChanged(const rt::Context& ctx) override { return e_->WatchTransactionLeaderChanged(ctx); }
  rt::Error WatchTransactionLeaderRevealed(const rt::Context& ctx) override { return e_->WatchTransactionLeaderRevealed(ctx); }
  rt::Error WatchTransactionLeaderRotated(const rt::Context& ctx) override { return e_->WatchTransactionLeaderRotated(ctx); }
  rt::Error WatchTransactionLeaderTimeout(const rt::Context& ctx) override { return e_->WatchTransactionLeaderTimeout(ctx); }
  rt::Error WatchTransactionReceiptProposed(const rt::Context& ctx) override { return e_->WatchTransactionReceiptProposed(ctx); }
  rt::Error WatchTransactionUndetermined(const rt::Context& ctx) override { return e_->WatchTransactionUndetermined(ctx); }
  rt::Error WatchVoteCommitted(const rt::Context& ctx) override { return e_->WatchVoteCommitted(ctx); }
  rt::Error WatchVoteRevealed(const rt::Context& ctx) override { return e_->WatchVoteRevealed(ctx); }

 private:
  // Shared ownership keeps the engine alive as long as any holder of the adapter, such as a
  // running worker.
  std::shared_ptr<tw::consensus::Consensus> e_;
};

}  // namespace

// The engine must not be null: the adapter itself is never null, so the null check in
// NewServiceProvider cannot stand in for one here.
std::shared_ptr<Consensus> AsServiceEngine(std::shared_ptr<tw::consensus::Consensus> engine) {
  return std::make_shared<engineAdapter>(std::move(engine));
}

}  // namespace tw::services::consensus
