#pragma once

// The account command: the operator accounts of the node's key store. Sub-commands new,
// export, import, show and list; new and import can also write the account's address into
// the configuration as node.operatorAddress (--setup).

#include <memory>

#include "internal/platform/cli/command.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::command::account {

rt::Result<std::shared_ptr<cli::Command>> Command(logging::LoggerPtr logger);

}  // namespace tw::command::account
