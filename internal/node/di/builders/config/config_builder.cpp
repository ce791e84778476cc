/*
 * Creates the configuration manager and attaches node.log to the node's logger. The logger is
 * changed in place, and whichever way the attaching ends, the caller gets the same pointer back.
 */
#include "internal/node/di/builders/config/config_builder.hpp"

#include "internal/platform/logging/rotating_writer.hpp"
#include "internal/utils/paths.hpp"

namespace tw::builders {

std::shared_ptr<config::Manager> BuildConfigManager(logging::LoggerPtr logger) {
  return std::make_shared<config::Manager>(std::move(logger));
}

std::string NodeLogPath(const config::Config& cfg) { return utils::JoinPath({cfg.LogsDir(), "node.log"}); }

logging::LoggerPtr UpdateLogger(logging::LoggerPtr logger, const config::Config& cfg) {
  const auto& file = cfg.Logging.File;
  if (!file.Enabled) return logger;
  auto level = logging::ParseLogLevel(file.Level);
  // The level is parsed before the writer is made, so a bad level leaves no log file behind.
  if (!level) {
    logger->Fatal("Failed to parse log level", "error", level.error());
    return logger;
  }
  auto writer = logging::NewRotatingFileWriter({
      .filename = NodeLogPath(cfg),
      .maxSizeMB = file.MaxSize,
      .maxAgeDays = file.MaxAge,
      .maxBackups = file.MaxBackups,
      .localTime = file.LocalTime,
      .compress = file.Compress,
  });
  // A log file that cannot be opened does not stop the node: the logger goes on with the outputs
  // it had.
  if (!writer) {
    logger->Error("Failed to open log file", "error", writer.error());
    return logger;
  }
  logger->SetFileOutput(*writer, *level);
  return logger;
}

}  // namespace tw::builders
