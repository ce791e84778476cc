#include "internal/node/services/consensus/engine.hpp"

#include "internal/node/infrastructure/consensus/consensus.hpp"

namespace tw::services::consensus {
namespace {

rt::Error idleUntilDone(const rt::Context& ctx) {
  ctx.WaitDone();
  return {};
}

// Each forwarder calls the engine's member when it exists, else idles.
#define TW_FORWARD(Name)                                                          \
  template <class E>                                                              \
  rt::Error Name##On(E& e, const rt::Context& ctx) {                              \
    if constexpr (requires { e.Name(ctx); }) {                                    \
      return e.Name(ctx);                                                         \
    } else {                                                                      \
      return idleUntilDone(ctx);                                                  \
    }                                                                             \
  }
#define TW_WORKERS(X)                                                                                           \
  X(Sync) X(WatchAppealStarted) X(WatchEpochAdvance) X(WatchEpochFinalize) X(WatchLeaderIdlenessProcessed)      \
  X(WatchNewTransaction) X(WatchSetEpochMinDuration) X(WatchTimeoutsSet) X(WatchTransactionAccepted)            \
  X(WatchTransactionActivated) X(WatchTransactionFinalized) X(WatchTransactionLeaderChanged)                    \
  X(WatchTransactionLeaderRevealed) X(WatchTransactionLeaderRotated) X(WatchTransactionLeaderTimeout)           \
  X(WatchTransactionReceiptProposed) X(WatchTransactionUndetermined) X(WatchVoteCommitted) X(WatchVoteRevealed)

TW_WORKERS(TW_FORWARD)
#undef TW_FORWARD

class engineAdapter final : public Consensus {
 public:
  explicit engineAdapter(std::shared_ptr<tw::consensus::Consensus> e) : e_(std::move(e)) {}
  bool IsValidator() const override { return e_->IsValidator(); }
  rt::Error StartValidating(const rt::Context& ctx) override { return e_->StartValidating(ctx); }
  rt::Error StartValidatingFrom(const rt::Context& ctx, const eth::U256& startBlock) override {
    return e_->StartValidatingFrom(ctx, startBlock);
  }
  rt::Error WaitReady(const rt::Context& ctx) override { return e_->WaitReady(ctx); }
#define TW_OVERRIDE(Name) \
  rt::Error Name(const rt::Context& ctx) override { return Name##On(*e_, ctx); }
  TW_WORKERS(TW_OVERRIDE)
#undef TW_OVERRIDE

 private:
  std::shared_ptr<tw::consensus::Consensus> e_;
};
#undef TW_WORKERS

}  // namespace

std::shared_ptr<Consensus> AsServiceEngine(std::shared_ptr<tw::consensus::Consensus> engine) {
  return std::make_shared<engineAdapter>(std::move(engine));
}

}  // namespace tw::services::consensus
