#pragma once

// The doctor command: installation and connectivity diagnostics.

#include <memory>

#include "internal/platform/cli/command.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::command::doctor {

inline const rt::Sentinel ErrChecksNotBuilt{"the doctor checks are not built yet"};

rt::Result<std::shared_ptr<cli::Command>> Command(logging::LoggerPtr logger);

}  // namespace tw::command::doctor
