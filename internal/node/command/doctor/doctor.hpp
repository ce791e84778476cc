#pragma once

// The doctor command: loads the configuration and runs the three groups of checks (settlement
// chain, consensus contract and validator wallet, Zelkor installation), then prints one
// verdict; it fails with "configuration validation failed" when any group failed.

#include <memory>

#include "internal/node/command/doctor/checks/checks.hpp"
#include "internal/platform/cli/command.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::command::doctor {

inline const rt::Sentinel ErrValidationFailed{"configuration validation failed"};

rt::Result<std::shared_ptr<cli::Command>> Command(logging::LoggerPtr logger, checks::DoctorSettings settings = {});

}  // namespace tw::command::doctor
