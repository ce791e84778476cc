#pragma once

// The command tree of tarnwell-node: run, account, doctor and version.

#include <memory>

#include "internal/platform/cli/command.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::command {

rt::Result<std::shared_ptr<cli::Command>> RootCommand(logging::LoggerPtr logger);

}  // namespace tw::command
