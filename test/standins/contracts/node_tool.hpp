#pragma once

// Runs one of the stand-ins' node tools (tools/<script>) and hands back what it printed.

#include <string>
#include <vector>

#include "internal/platform/rt/error.hpp"

namespace tw::testing::internal {

// Runs `node tools/<script> args...`; on exit status 0 returns its standard output, otherwise
// an error with the status and what it wrote to standard error.
rt::Result<std::string> RunStandinTool(const std::string& script, const std::vector<std::string>& args);

}  // namespace tw::testing::internal
