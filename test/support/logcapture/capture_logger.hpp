#pragma once

// What a component logged, for tests: the node's own logger with a file output that keeps
// every line, read back as level, message and fields (values as text, JSON for non-strings).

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

// A file output for the node's logger that turns each JSON line back into a Line (without
// "level", "message", "time" and "caller", which Line holds or drops).
class RecordWriter final : public logging::LineWriter {
 public:
  explicit RecordWriter(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  void WriteLine(std::string_view line) override;

 private:
  std::shared_ptr<Record> record_;
};

// The node's logger at TRACE writing into a record, and its context logger.
struct Capture {
  Capture();
  std::shared_ptr<Record> record = std::make_shared<Record>();
  logging::LoggerPtr logger;
  logging::CtxLoggerPtr ctxLogger;
};

}  // namespace tw::logcapture
