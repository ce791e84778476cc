#pragma once

// The account command: operator keys. Its sub-commands (create, import, export, show, list)
// attach here.

#include <memory>

#include "internal/platform/cli/command.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::command::account {

rt::Result<std::shared_ptr<cli::Command>> Command(logging::LoggerPtr logger);

}  // namespace tw::command::account
