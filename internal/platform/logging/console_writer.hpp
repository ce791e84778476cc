#pragma once

// Outputs for the console: the human console writer, which re-renders each JSON line as
//   2026-01-01T10:00:00+01:00 INF closing lifecycle count=3
// and the plain writer, which passes JSON lines through as they are.

#include <atomic>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/logging/logger.hpp"

namespace tw::logging {

struct ConsoleSettings {
  bool color = true;
};

// The human console writer: time (RFC 3339, seconds and zone offset), a three-letter level
// tag (TRC DBG INF WRN ERR FTL), the caller when shown, the message, then the other fields
// as key=value in the order of the line. Used bare it shows the caller and "stack"; the
// logger wraps it in a ConsoleFieldFilter, which hides both unless they are enabled.
class ConsoleWriter final : public LineWriter {
 public:
  ConsoleWriter(std::function<void(std::string_view)> sink, ConsoleSettings settings);
  void WriteLine(std::string_view line) override { Render(line, true, true); }
  void Render(std::string_view line, bool showCaller, bool showStack);
  // The text Render writes, newline included.
  std::string Format(std::string_view line, bool showCaller, bool showStack) const;

 private:
  std::function<void(std::string_view)> sink_;
  ConsoleSettings settings_;
};

// The console writer as a logger's console output: the caller part and the "stack" field are
// shown only while the logger's flags (read at each write) allow them.
class ConsoleFieldFilter final : public LineWriter {
 public:
  ConsoleFieldFilter(std::shared_ptr<ConsoleWriter> writer, std::shared_ptr<const std::atomic<bool>> callerEnabled,
                     std::shared_ptr<const std::atomic<bool>> stackEnabled)
      : writer_(std::move(writer)), callerEnabled_(std::move(callerEnabled)), stackEnabled_(std::move(stackEnabled)) {}
  void WriteLine(std::string_view line) override {
    writer_->Render(line, callerEnabled_->load(), stackEnabled_->load());
  }

 private:
  std::shared_ptr<ConsoleWriter> writer_;
  std::shared_ptr<const std::atomic<bool>> callerEnabled_;
  std::shared_ptr<const std::atomic<bool>> stackEnabled_;
};

// The human console writer on standard output, colours on.
std::shared_ptr<LineWriter> DefaultConsoleOutput();
// The same writer on any stream (each line is written and flushed at once).
std::shared_ptr<ConsoleWriter> NewConsoleWriter(FILE* out, ConsoleSettings settings = {});
std::shared_ptr<ConsoleWriter> NewConsoleWriter(std::ostream& out, ConsoleSettings settings = {});

// Writes the JSON lines as they are.
std::shared_ptr<LineWriter> NewPlainWriter(FILE* out);

}  // namespace tw::logging
