#include "internal/node/infrastructure/healthchecker/checks/checks.hpp"

namespace tw::checks {

Check NewZkSyncConnectivityCheck(std::shared_ptr<zksync::ZkSyncConnectivityChecker> checker, rt::Duration timeout) {
  return Check{
      .Name = std::string(kZkSyncConnectivityName),
      .Func = [checker = std::move(checker)](const rt::Context& ctx) { return checker->CheckConnection(ctx); },
      .Timeout = timeout,
  };
}

Check NewConsensusCheck(std::shared_ptr<ConsensusChecker> checker, rt::Duration timeout) {
  return Check{
      .Name = std::string(kValidatingName),
      .Func = [checker = std::move(checker)](const rt::Context& ctx) -> rt::Error {
        if (auto ban = checker->GetBanDetails(ctx); ban && ban->IsBanned) {
          if (ban->IsPermanent) return rt::Wrap("permanent ban", ErrValidatorBanned);
          return rt::Wrap(fmt::format("temporary ban until epoch {}", ban->UntilEpoch), ErrValidatorBanned);
        }
        // A store that refuses the block's write is no delay to wait out: its cause comes first.
        if (auto failing = checker->GetSyncDetails().StoreWriteFailure; !failing.empty()) return rt::New(failing);
        if (auto sync = checker->GetSyncDetails(); !sync.Synced) {
          // The state that holds the node down, and why: the blocks it still lacks, or, at the
          // head, the engine's next sync check that has yet to move the state on.
          const uint64_t behind =
              sync.LatestBlockNumber > sync.SyncedBlockNumber ? sync.LatestBlockNumber - sync.SyncedBlockNumber : 0;
          const std::string why = behind == 0 ? std::string(" at the chain head until the sync state's next check")
                                              : fmt::format(", {} block{} behind", behind, behind == 1 ? "" : "s");
          return rt::Wrap(fmt::format("{}{}: synced_block={}, latest_block={}", entities::String(sync.HealthState), why,
                                      sync.SyncedBlockNumber, sync.LatestBlockNumber),
                          ErrNodeNotSynced);
        }
        if (!checker->IsPrimed()) {
          return rt::Wrap("current epoch validation temporarily disabled until primed", ErrNodeNotPrimed);
        }
        return {};
      },
      .Timeout = timeout,
  };
}

}  // namespace tw::checks
