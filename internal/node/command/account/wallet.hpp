#pragma once

// The wallet account service of the account command: a chain client to learn the chain id, the
// key store in the configured directory, and the node's wallet over both. The dependency
// container's services builder takes this job over once it exists; the command only needs a
// function of this shape.

#include <memory>

#include "internal/node/config/config.hpp"
#include "internal/node/services/wallet/service.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/context.hpp"

namespace tw::command::account {

using WalletService = services::wallet::ServiceProvider;

rt::Result<std::shared_ptr<WalletService>> BuildWalletService(const rt::Context& ctx, const logging::LoggerPtr& logger,
                                                              const config::Config& cfg);

}  // namespace tw::command::account
