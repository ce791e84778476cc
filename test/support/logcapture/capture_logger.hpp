#pragma once

// A Logger for tests that keeps every line it is given, with its level, message and fields
// as text, so a test can check what a component logged. Derived loggers (With, ToCtxLogger)
// write into the same record.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/shared/infrastructure/logging/logger.hpp"

namespace tw::logcapture {

struct Line {
  logging::LogLevel level = logging::LogLevel::kInfo;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field with this key, or none.
  std::optional<std::string> Get(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
  // The keys in the order they were written.
  std::vector<std::string> Keys() const;
};

class Record {
 public:
  void Add(Line line);
  std::vector<Line> Lines() const;
  // Lines whose message is exactly msg.
  std::vector<Line> WithMessage(std::string_view msg) const;
  // Waits up to the timeout for a line with this message; the first one, or none.
  std::optional<Line> Await(std::string_view msg, std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<Line> lines_;
};

class CaptureLogger final : public logging::Logger, public std::enable_shared_from_this<CaptureLogger> {
 public:
  explicit CaptureLogger(std::shared_ptr<Record> record, logging::LogLevel level = logging::LogLevel::kTrace,
                         std::vector<std::pair<std::string, std::string>> fields = {})
      : record_(std::move(record)), level_(level), fields_(std::move(fields)) {}

  void Write(logging::LogLevel level, std::string_view msg, logging::KV kv) override;
  void WriteFatal(std::string_view msg, logging::KV kv) override { Write(logging::LogLevel::kFatal, msg, kv); }
  bool IsLevelEnabled(logging::LogLevel level) const override { return level >= level_; }
  logging::LoggerPtr WithFields(logging::KV kv) const override;
  logging::LoggerPtr WithKeyMarshaler(std::string, logging::KeyMarshaler) const override;
  void SetConsoleOutput(std::shared_ptr<logging::LineWriter>, logging::LogLevel) override {}
  void SetConsoleLevel(logging::LogLevel) override {}
  void SetFileOutput(std::shared_ptr<logging::LineWriter>, logging::LogLevel) override {}
  void SetFileLevel(logging::LogLevel) override {}
  const void* InternalLogger() const override { return this; }
  logging::CtxLoggerPtr ToCtxLogger() const override;

 private:
  std::shared_ptr<Record> record_;
  logging::LogLevel level_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A capturing logger and its record.
struct Capture {
  std::shared_ptr<Record> record = std::make_shared<Record>();
  logging::LoggerPtr logger = std::make_shared<CaptureLogger>(record);
  logging::CtxLoggerPtr ctxLogger = logging::NewLoggerToCtxLogger(logger);
};

}  // namespace tw::logcapture
