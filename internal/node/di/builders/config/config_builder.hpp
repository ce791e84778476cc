#pragma once

// The configuration pieces the dependency container builds: the manager, and the rotating
// node.log output attached to the node-wide logger.

#include <memory>

#include "internal/node/config/config.hpp"
#include "internal/node/config/manager.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::builders {

std::shared_ptr<config::Manager> BuildConfigManager(logging::LoggerPtr logger);

// The path of node.log: inside logging.file.folder when that begins with "/", else under
// datadir and the folder.
std::string NodeLogPath(const config::Config& cfg);

// With logging.file.enabled, makes a size- and age-rotating writer on NodeLogPath with the
// limits of logging.file and sets it as the logger's file output at logging.file.level. An
// unknown level writes the FATAL line "Failed to parse log level", which ends the process.
// Returns the logger it was given.
logging::LoggerPtr UpdateLogger(logging::LoggerPtr logger, const config::Config& cfg);

}  // namespace tw::builders
