#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/rt/clock.hpp"
#include "internal/shared/infrastructure/logging/logger.hpp"

namespace tw::testsupport {

// A clock that never blocks: every wait jumps the clock to its deadline and is recorded.
class JumpClock final : public rt::Clock {
 public:
  rt::SteadyTime Now() const override;
  rt::WallTime WallNow() const override;
  std::optional<rt::SteadyTime> Arm(rt::SteadyTime at, const std::shared_ptr<rt::Waker>& waker,
                                    rt::Registration& reg) const override;
  std::vector<rt::Duration> Waits() const;

 private:
  mutable std::mutex mu_;
  mutable rt::SteadyTime now_{std::chrono::hours{1}};
  mutable std::vector<rt::Duration> waits_;
};

struct LogLine {
  logging::LogLevel level;
  std::string message;
  std::map<std::string, std::string> fields;  // key → value text
};

// Keeps every line written through it or its derived loggers.
class CaptureLogger final : public logging::Logger, public std::enable_shared_from_this<CaptureLogger> {
 public:
  static std::shared_ptr<CaptureLogger> New() { return std::make_shared<CaptureLogger>(); }

  std::vector<LogLine> Lines() const;
  std::vector<LogLine> Find(std::string_view message) const;
  size_t Count(std::string_view message) const { return Find(message).size(); }
  void Clear();

  void Write(logging::LogLevel level, std::string_view msg, logging::KV kv) override;
  void WriteFatal(std::string_view msg, logging::KV kv) override { Write(logging::LogLevel::kFatal, msg, kv); }
  bool IsLevelEnabled(logging::LogLevel) const override { return true; }
  logging::LoggerPtr WithFields(logging::KV kv) const override;
  logging::LoggerPtr WithKeyMarshaler(std::string, logging::KeyMarshaler) const override;
  void SetConsoleOutput(std::shared_ptr<logging::LineWriter>, logging::LogLevel) override {}
  void SetConsoleLevel(logging::LogLevel) override {}
  void SetFileOutput(std::shared_ptr<logging::LineWriter>, logging::LogLevel) override {}
  void SetFileLevel(logging::LogLevel) override {}
  const void* InternalLogger() const override { return this; }
  logging::CtxLoggerPtr ToCtxLogger() const override;

 private:
  struct Sink {
    mutable std::mutex mu;
    std::vector<LogLine> lines;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A metrics sink that records everything; components' narrow sink interfaces forward to it.
class MetricsRecorder {
 public:
  using Labels = std::map<std::string, std::string>;
  void Add(const std::string& name, double value, const Labels& labels);
  void Set(const std::string& name, double value, const Labels& labels);
  void Observe(const std::string& name, double value, const Labels& labels);
  // Sum of the counter over every label set that contains `match`.
  double Counter(const std::string& name, const Labels& match = {}) const;
  std::optional<double> Gauge(const std::string& name, const Labels& match = {}) const;
  size_t Observations(const std::string& name, const Labels& match = {}) const;
  std::vector<Labels> LabelSets(const std::string& name) const;

 private:
  static bool Matches(const Labels& have, const Labels& want);
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Labels>> keys_;
  std::map<std::pair<std::string, Labels>, double> counters_;
  std::map<std::pair<std::string, Labels>, double> gauges_;
  std::vector<std::pair<std::string, Labels>> observations_;
};

}  // namespace tw::testsupport
