#pragma once

// The node's two health checks: whether the settlement chain answers ("zksync-connectivity")
// and whether the node is fit to validate ("validating"). A check passes by returning no
// error; its error text is what an operator reads in the health answer.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/node/entities/health.hpp"
#include "internal/node/infrastructure/zksync/interfaces.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::checks {

inline const rt::Sentinel ErrValidatorBanned{"validator is banned"};
inline const rt::Sentinel ErrNodeNotSynced{"node is not synced"};
inline const rt::Sentinel ErrNodeNotPrimed{"node is not primed"};

inline constexpr std::string_view kZkSyncConnectivityName = "zksync-connectivity";
inline constexpr std::string_view kValidatingName = "validating";

using CheckFunc = std::function<rt::Error(const rt::Context&)>;

// One check as the health runner takes it: run under a context that ends after Timeout.
// The function keeps no state and may run concurrently and repeatedly.
struct Check {
  std::string Name;
  CheckFunc Func;
  rt::Duration Timeout{};
};

// The engine view of the validating check.
class ConsensusChecker {
 public:
  virtual ~ConsensusChecker() = default;
  // None when the ban cannot be read (the engine logs that itself).
  virtual std::optional<entities::BanDetails> GetBanDetails(const rt::Context& ctx) = 0;
  virtual entities::SyncDetails GetSyncDetails() = 0;
  // Always true on a node that does not validate.
  virtual bool IsPrimed() = 0;
};

// Fails with the chain client's error, unchanged.
Check NewZkSyncConnectivityCheck(std::shared_ptr<zksync::ZkSyncConnectivityChecker> checker, rt::Duration timeout);
// Ban, then a store that refuses writes, then sync, then priming; the first failing step decides.
Check NewConsensusCheck(std::shared_ptr<ConsensusChecker> checker, rt::Duration timeout);

}  // namespace tw::checks
