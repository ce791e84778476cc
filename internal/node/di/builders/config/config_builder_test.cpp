/*
 * Runs the logger update against real directories: a relative folder, an absolute one and a
 * disabled file. One debug line is written after each update, then looked for in the expected
 * file, or the data directory is checked to be absent.
 */
#include "internal/node/di/builders/config/config_builder.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/logging/console_writer.hpp"
#include "internal/platform/logging/node_logger.hpp"

namespace tw::builders {
namespace {

namespace fs = std::filesystem;

TEST(UpdateLogger, AttachesNodeLogWhereTheConfigurationSays) {
  // mkdtemp replaces the X's in the buffer it is given, so the pattern has to be a modifiable
  // string.
  std::string pattern = (fs::temp_directory_path() / "tw-log-XXXXXX").string();
  const std::string dir = ::mkdtemp(pattern.data());
  struct Case {
    std::string dataDir, folder;
    bool enabled;
    std::string want;  // empty: no file
  } cases[] = {
      {dir + "/data", "logs", true, dir + "/data/logs/node.log"},
      {dir + "/data", dir + "/abs", true, dir + "/abs/node.log"},
      {dir + "/off", "logs", false, ""},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.DataDir = c.dataDir;
    cfg.Logging.File = {.Enabled = c.enabled, .Level = "DEBUG", .Folder = c.folder, .MaxSize = 10, .MaxAge = 7,
                        .MaxBackups = 100, .LocalTime = false, .Compress = true};
    // The logger starts at fatal and its console at error, so a debug line can get through only by
    // way of the file output.
    auto logger = logging::NewNodeLogger(logging::LogLevel::kFatal);
    logger->SetConsoleOutput(logging::DefaultConsoleOutput(), logging::LogLevel::kError);
    auto same = UpdateLogger(logger, cfg);
    EXPECT_EQ(same, logger);
    logger->Debug("only in the file", "k", 1);
    // Nothing in the test creates the data directory, so finding it here would mean the disabled
    // path had touched the disk.
    if (c.want.empty()) {
      EXPECT_FALSE(fs::exists(c.dataDir)) << c.dataDir;
      EXPECT_FALSE(logger->IsLevelEnabled(logging::LogLevel::kDebug));
      continue;
    }
    EXPECT_EQ(NodeLogPath(cfg), c.want);
    // The logger is still alive while the file is read, so the line has to be written out by the
    // time Debug returns.
    std::ifstream in(c.want);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << c.want;
    EXPECT_NE(line.find("only in the file"), std::string::npos) << line;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tw::builders
