// tarnwell-node: the process entry. Builds the start-up logger, remembers the working
// directory, runs the command tree under a cancellable root context and turns the outcome into
// what is printed and the exit status (0 on success, 1 on any error).

#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "internal/node/command/common/common.hpp"
#include "internal/node/command/node/start.hpp"
#include "internal/node/command/root.hpp"
#include "internal/platform/logging/console_writer.hpp"
#include "internal/platform/logging/node_logger.hpp"
#include "internal/platform/rt/context.hpp"

namespace {

using namespace tw;

// "2006/01/02 15:04:05 " as the standard logger writes it.
std::string StandardLogPrefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Report(cli::Command& root, const rt::Error& err, logging::Logger& logger) {
  auto& out = std::cerr;
  if (rt::Is(err, command::common::ErrCommandUsageError)) {
    out << err.Message() << "\n" << root.UsageString() << "\n";
    return;
  }
  if (err.Message().find("unknown flag") != std::string::npos) {
    out << "Error: \n\t " << err.Message() << "\n";
    return;
  }
  if (rt::Is(err, command::common::ErrRunPersistent)) {
    rt::Error inner = err;
    while (inner.Unwrap().size() == 1) inner = inner.Unwrap().front();
    if (auto members = inner.Unwrap(); members.size() > 1) {
      out << "Error: \n\t " << members[1].Message() << "\n";
    } else {
      out << "Error:  " << err.Message() << "\n";
    }
    return;
  }
  // What the command logged already is not printed twice.
  if (command::common::IsReported(err)) return;
  logger.Error("Failed to execute root command", "error", err);
}

}  // namespace

int main(int argc, char** argv) {
  // The shutdown signals are blocked before any thread starts, so every thread inherits the
  // mask and only the run's signal watcher (a signalfd) takes them.
  command::node::BlockShutdownSignals();
  // Only `run` watches them; every other command keeps the default dispositions (Ctrl-C ends it).
  if (argc < 2 || std::string_view(argv[1]) != "run") command::node::UnblockShutdownSignals();
  // The start-up logger: console only, at ERROR, until the configuration sets the console.
  logging::LoggerPtr logger = logging::NewNodeLogger(logging::LogLevel::kFatal, logging::DefaultOptions());
  logger->SetConsoleOutput(logging::DefaultConsoleOutput(), logging::LogLevel::kError);

  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    std::cerr << StandardLogPrefix() << "Failed to get current working directory: " << ec.message() << "\n";
    return 1;
  }
  command::common::RootDir = cwd.string();

  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  int status = 0;
  if (auto root = command::RootCommand(logger); !root) {
    logger->Error("Failed to get root command", "error", root.error());
    status = 1;
  } else if (auto err = (*root)->Execute(ctx, std::vector<std::string>(argv + 1, argv + argc))) {
    status = 1;
    Report(**root, err, *logger);
  }
  cancel();
  return status;
}
