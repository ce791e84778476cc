#pragma once

// The node's log outputs as the process entry, the configuration step and the container set
// them up: the start-up logger, the human console output and the rotating node.log file.
// Everything else in the node only sees the logging::Logger interface.

#include <memory>
#include <string>

#include "internal/platform/rt/error.hpp"
#include "internal/shared/infrastructure/logging/logger.hpp"

namespace tw::logsetup {

// The start-up logger: a timestamped logger whose only output is DefaultConsoleOutput at
// ERROR, so that nothing below ERROR shows until the configuration sets the console level.
logging::LoggerPtr NewStartupLogger();

// The human console writer on standard output: RFC 3339 time, level, message, fields.
std::shared_ptr<logging::LineWriter> DefaultConsoleOutput();

struct RotatingFile {
  std::string filename;
  int maxSizeMB = 0;
  int maxAgeDays = 0;
  int maxBackups = 0;
  bool localTime = false;
  bool compress = false;
};

// A size- and age-rotating writer of JSON lines on the file.
rt::Result<std::shared_ptr<logging::LineWriter>> NewRotatingFile(const RotatingFile& settings);

}  // namespace tw::logsetup
