#pragma once

// NodeLogger: the node's Logger. Each line is one JSON object, fanned out to up to two outputs
// (the file and the console), each with its own minimum level:
//
//   {"level":"info",<With fields>,"caller":"<file>:<line>",<pairs>,"time":"<RFC 3339 ns>","message":"..."}
//
//   auto logger = logging::NewNodeLogger(logging::LogLevel::kFatal);
//   logger->SetConsoleOutput(logging::DefaultConsoleOutput(), logging::LogLevel::kError);

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/rt/clock.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::logging {

// The level written into a line ("trace" .. "fatal"), ordered trace < ... < fatal.
enum class OutputLevel : int { kTrace = 0, kDebug, kInfo, kWarn, kError, kFatal };
std::string_view OutputLevelName(OutputLevel level);

// An output together with its own minimum level.
struct LevelWriter {
  std::shared_ptr<LineWriter> writer;
  OutputLevel level;
};

class NodeLogger;
// Applied in order to a fresh NodeLogger by NewNodeLogger.
using Option = std::function<void(NodeLogger&)>;

// Adds (or removes) the timestamp hook: every line carries "time".
Option WithTimestamp(bool on = true);
// The function that ends the process after a FATAL line (tests replace it).
Option WithExitFunc(std::function<void(int)> exitFunc);
// The clock whose wall time fills "time" (the real clock by default).
Option WithClock(std::shared_ptr<const rt::Clock> clock);
// The one option WithTimestamp, switched on.
std::vector<Option> DefaultOptions();

class NodeLogger final : public Logger, public std::enable_shared_from_this<NodeLogger> {
 public:
  // The underlying structured logger: outputs, minimum level, pre-encoded fields, hooks.
  struct Core;
  using Marshalers = std::vector<std::pair<std::string, KeyMarshaler>>;

  NodeLogger(std::shared_ptr<const Core> core, std::function<void(int)> exitFunc);

  void Write(LogLevel level, std::string_view msg, KV kv) override;
  void WriteFatal(std::string_view msg, KV kv) override;
  void WriteAt(LogLevel level, std::string_view msg, KV kv, const std::source_location& loc) override;
  void WriteFatalAt(std::string_view msg, KV kv, const std::source_location& loc) override;
  bool IsLevelEnabled(LogLevel level) const override;
  LoggerPtr WithFields(KV kv) const override;
  LoggerPtr WithKeyMarshaler(std::string key, KeyMarshaler marshal) const override;
  void SetConsoleOutput(std::shared_ptr<LineWriter> writer, LogLevel level) override;
  void SetConsoleLevel(LogLevel level) override;
  void SetFileOutput(std::shared_ptr<LineWriter> writer, LogLevel level) override;
  void SetFileLevel(LogLevel level) override;
  const void* InternalLogger() const override;
  CtxLoggerPtr ToCtxLogger() const override;

  // A copy whose callerSkip is larger by n. The "caller" field is the call site captured by
  // the logging call itself, so adapters need no frame counting; the count is kept so that
  // adapters can still state how many frames they add.
  std::shared_ptr<NodeLogger> WithCallerSkip(int n) const;
  int CallerSkip() const { return callerSkip_; }
  // Let the human console writer show the caller and error stacks (the node never does).
  void EnableCaller() { callerEnabled_->store(true); }
  void EnableStack() { stackEnabled_->store(true); }

  // One line at an output level. `ctxFields` come first, then `kv`, read as one pair list.
  void Line(OutputLevel level, std::string_view msg, KV ctxFields, KV kv, const std::source_location& loc) const;
  // The output level of a LogLevel; an unknown one writes "Invalid loglevel, defaulting to
  // Info" and gives info.
  OutputLevel MapLevel(LogLevel level, const std::source_location& loc = std::source_location::current()) const;

  // Used by the options.
  void SetTimestampHook(bool on);
  void SetExitFunc(std::function<void(int)> exitFunc) { exitFunc_ = std::move(exitFunc); }
  void SetClock(std::shared_ptr<const rt::Clock> clock);

 private:
  std::shared_ptr<NodeLogger> Clone() const;
  void AssembleOutputs();

  std::shared_ptr<const Core> logger_;
  std::function<void(int)> exitFunc_;
  std::shared_ptr<const Marshalers> keyMarshaler_;
  int callerSkip_ = 0;
  std::shared_ptr<std::atomic<bool>> callerEnabled_;
  std::shared_ptr<std::atomic<bool>> stackEnabled_;
  std::optional<LevelWriter> fileLevelWriter_;
  std::optional<LevelWriter> consoleLevelWriter_;
};

// A NodeLogger that writes nowhere until its outputs are set, with minimum `level`.
LoggerPtr NewNodeLogger(LogLevel level, std::vector<Option> options = DefaultOptions());

// The CtxLogger over a NodeLogger: the context's fields come before each call's own pairs.
class CtxNodeLogger final : public CtxLogger {
 public:
  explicit CtxNodeLogger(std::shared_ptr<NodeLogger> logger) : logger_(std::move(logger)) {}
  void Write(const rt::Context& ctx, LogLevel level, std::string_view msg, KV kv) override;
  void WriteAt(const rt::Context& ctx, LogLevel level, std::string_view msg, KV kv,
               const std::source_location& loc) override;
  bool IsLevelEnabled(LogLevel level) const override { return logger_->IsLevelEnabled(level); }
  CtxLoggerPtr WithFields(KV kv) const override;
  CtxLoggerPtr WithKeyMarshaler(std::string key, KeyMarshaler marshal) const override;

 private:
  std::shared_ptr<NodeLogger> logger_;
};

CtxLoggerPtr NewCtxLogger(std::shared_ptr<NodeLogger> logger);

}  // namespace tw::logging
