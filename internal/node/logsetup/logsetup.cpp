// Stand-in outputs until the node logger implementation is on the main line; only this file
// changes when it is: each function then forwards to logging::NewNodeLogger,
// logging::DefaultConsoleOutput and logging::NewRotatingFileWriter.
#include "internal/node/logsetup/logsetup.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

namespace tw::logsetup {
namespace {

using logging::LogLevel;

// Marks the writer that wants the human form of a line.
class HumanConsole final : public logging::LineWriter {
 public:
  // The flush hands each line over before the call returns, so nothing is left in the stdio buffer
  // when WriteFatal ends the process.
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

// Owns the stream: it takes an open, non-null FILE and closes it when the last logger or output
// set that shares the writer lets go.
class AppendFile final : public logging::LineWriter {
 public:
  explicit AppendFile(std::FILE* f) : f_(f) {}
  ~AppendFile() override { std::fclose(f_); }
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_;
};

// Builds a local timestamp with a numeric zone. The fraction and the seconds come from the same
// clock reading, so they belong together.
std::string Now(bool nanos) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
    // Padding to nine digits keeps the value right: 5 ns becomes .000000005 and not .5.
    out += fmt::format(".{:09d}", ns);
  }
  std::strftime(buf, sizeof buf, "%z", &tm);
  std::string zone = buf;
  // strftime writes the offset without a colon, so +0530 is split after three characters into
  // +05:30, while a zero offset is shortened to Z.
  if (zone == "+0000") return out + "Z";
  return out + zone.substr(0, 3) + ":" + zone.substr(3);
}

std::string Json(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Both tables are indexed by the numeric value of the level, so their order must follow LogLevel.
constexpr const char* kTags[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL"};
constexpr const char* kNames[] = {"trace", "debug", "info", "warn", "error", "fatal"};

// Treated as immutable once a logger holds it: setters copy it, change the copy and swap the
// pointer. A level has no effect while its writer is null.
struct Outputs {
  std::shared_ptr<logging::LineWriter> console;
  LogLevel consoleLevel = LogLevel::kFatal;
  std::shared_ptr<logging::LineWriter> file;
  LogLevel fileLevel = LogLevel::kFatal;
};

// Fields and marshalers are copied into each derived logger, so adding to a child leaves its
// parent unchanged.
class StartupLogger final : public logging::Logger {
 public:
  StartupLogger(std::shared_ptr<Outputs> outputs, std::vector<std::pair<std::string, logging::Value>> fields,
                std::vector<std::pair<std::string, logging::KeyMarshaler>> marshalers)
      : outputs_(std::move(outputs)), fields_(std::move(fields)), marshalers_(std::move(marshalers)) {}

  // Bound fields come first and are taken as they are; marshalers run only over the pairs of this
  // call. Both outputs then format the same list, each by its own level.
  void Write(LogLevel level, std::string_view msg, logging::KV kv) override {
    auto pairs = fields_;
    for (size_t i = 0; i < kv.size(); i += 2) {
      std::string key = kv[i].Text();
      // A key left without a value at the end is still logged, with MISSING_VALUE in its place.
      logging::Value value = i + 1 < kv.size() ? kv[i + 1] : logging::Value("MISSING_VALUE");
      for (const auto& [k, marshal] : marshalers_) {
        // Marshalers registered for the same key run in order, each on the result of the one
        // before.
        if (k == key) value = marshal(value);
      }
      // Tested after marshaling, so an error that a marshaler turned into plain text keeps its own
      // key.
      if (value.IsError()) key = "error";
      pairs.emplace_back(std::move(key), std::move(value));
    }
    // A level outside the tables is shown as info (index 2), which keeps the lookups in range.
    auto lvl = static_cast<size_t>(level) < 6 ? static_cast<size_t>(level) : 2;
    auto o = *outputs_;
    if (o.console && level >= o.consoleLevel) {
      std::string line = Now(false) + " " + kTags[lvl] + " " + std::string(msg);
      for (const auto& [k, v] : pairs) line += " " + k + "=" + v.Text();
      o.console->WriteLine(line + "\n");
    }
    if (o.file && level >= o.fileLevel) {
      std::string line = "{\"level\":\"" + std::string(kNames[lvl]) + "\"";
      for (const auto& [k, v] : pairs) line += "," + Json(k) + ":" + Json(v.Text());
      line += ",\"time\":" + Json(Now(true)) + ",\"message\":" + Json(msg) + "}\n";
      o.file->WriteLine(line);
    }
  }
  void WriteFatal(std::string_view msg, logging::KV kv) override {
    Write(LogLevel::kFatal, msg, kv);
    // Ends the process even if no output took the line. _Exit runs no destructors, so the line
    // relies on the flush in the writers.
    std::_Exit(1);
  }
  bool IsLevelEnabled(LogLevel level) const override {
    auto o = *outputs_;
    // Starting from error means that error and fatal are reported as enabled even with no output
    // set. A console at debug and a file at warn give debug, the lower of the two.
    LogLevel min = LogLevel::kError;
    if (o.console && o.consoleLevel < min) min = o.consoleLevel;
    if (o.file && o.fileLevel < min) min = o.fileLevel;
    return level >= min;
  }
  logging::LoggerPtr WithFields(logging::KV kv) const override {
    auto fields = fields_;
    // Unlike Write, this drops a last key that has no value.
    for (size_t i = 0; i + 1 < kv.size(); i += 2) fields.emplace_back(kv[i].Text(), kv[i + 1]);
    return std::make_shared<StartupLogger>(outputs_, std::move(fields), marshalers_);
  }
  logging::LoggerPtr WithKeyMarshaler(std::string key, logging::KeyMarshaler marshal) const override {
    auto marshalers = marshalers_;
    marshalers.emplace_back(std::move(key), std::move(marshal));
    return std::make_shared<StartupLogger>(outputs_, fields_, std::move(marshalers));
  }
  // Derived loggers share the outputs of the moment they were derived.
  void SetConsoleOutput(std::shared_ptr<logging::LineWriter> writer, LogLevel level) override {
    auto next = std::make_shared<Outputs>(*outputs_);
    next->console = std::move(writer);
    next->consoleLevel = level;
    outputs_ = next;
  }
  void SetConsoleLevel(LogLevel level) override {
    auto next = std::make_shared<Outputs>(*outputs_);
    // Setting a level alone is enough to get console output; an existing writer is kept.
    if (!next->console) next->console = std::make_shared<HumanConsole>();
    next->consoleLevel = level;
    outputs_ = next;
  }
  void SetFileOutput(std::shared_ptr<logging::LineWriter> writer, LogLevel level) override {
    auto next = std::make_shared<Outputs>(*outputs_);
    next->file = std::move(writer);
    next->fileLevel = level;
    outputs_ = next;
  }
  // Opens no file: until SetFileOutput supplies a writer nothing is written, and that call
  // replaces this level with its own.
  void SetFileLevel(LogLevel level) override {
    auto next = std::make_shared<Outputs>(*outputs_);
    next->fileLevel = level;
    outputs_ = next;
  }
  const void* InternalLogger() const override { return this; }
  logging::CtxLoggerPtr ToCtxLogger() const override {
    // Wraps a copy, so output changes made later on this logger do not reach the returned one.
    return logging::NewLoggerToCtxLogger(std::make_shared<StartupLogger>(outputs_, fields_, marshalers_));
  }

 private:
  std::shared_ptr<Outputs> outputs_;
  std::vector<std::pair<std::string, logging::Value>> fields_;
  std::vector<std::pair<std::string, logging::KeyMarshaler>> marshalers_;
};

}  // namespace

logging::LoggerPtr NewStartupLogger() {
  auto logger = std::make_shared<StartupLogger>(std::make_shared<Outputs>(),
                                                std::vector<std::pair<std::string, logging::Value>>{},
                                                std::vector<std::pair<std::string, logging::KeyMarshaler>>{});
  // Until the caller sets another level, only error and fatal lines reach the console.
  logger->SetConsoleOutput(DefaultConsoleOutput(), LogLevel::kError);
  return logger;
}

std::shared_ptr<logging::LineWriter> DefaultConsoleOutput() { return std::make_shared<HumanConsole>(); }

rt::Result<std::shared_ptr<logging::LineWriter>> NewRotatingFile(const RotatingFile& settings) {
  std::error_code ec;
  auto parent = std::filesystem::path(settings.filename).parent_path();
  // A bare name such as node.log has no parent, and creating an empty path would fail. A folder
  // that already exists is no error.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return rt::Errorf("create log folder {}: {}", parent.string(), ec.message());
  // Append mode creates a missing file and keeps the lines of earlier runs.
  std::FILE* f = std::fopen(settings.filename.c_str(), "a");
  if (f == nullptr) return rt::Errorf("open log file {}", settings.filename);
  return std::shared_ptr<logging::LineWriter>(std::make_shared<AppendFile>(f));
}

}  // namespace tw::logsetup
