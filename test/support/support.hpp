#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/rt/clock.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::testsupport {

// A context for a test program's calls, ending 300 s after its first use, so that a hung call
// fails its test instead of hanging the program.
rt::Context TestCtx();

// Waits for cond (asked every millisecond) for at most timeout; whether it came.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A clock that never blocks: every wait jumps the clock to its deadline and is recorded. A
// wait longer than `longest` (a deadline meant to bound a whole operation) never ends instead.
class JumpClock final : public rt::Clock {
 public:
  JumpClock() = default;
  explicit JumpClock(rt::Duration longest) : longest_(longest) {}
  rt::SteadyTime Now() const override;
  rt::WallTime WallNow() const override;
  std::optional<rt::SteadyTime> Arm(rt::SteadyTime at, const std::shared_ptr<rt::Waker>& waker,
                                    rt::Registration& reg) const override;
  std::vector<rt::Duration> Waits() const;

 private:
  mutable std::mutex mu_;
  mutable rt::SteadyTime now_{std::chrono::hours{1}};
  mutable std::vector<rt::Duration> waits_;
  rt::Duration longest_ = rt::Duration::max();
};

// One line the node's logger wrote, read back from its JSON: level, message and the other
// fields in the order written ("time" and "caller" are dropped). A field's value is the text
// of a string, or the JSON text of anything else exactly as the logger wrote it (numbers,
// booleans, null, nested objects).
struct LogLine {
  logging::LogLevel level = logging::LogLevel::kInfo;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field with this key, or none.
  std::optional<std::string> Get(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
  // Every value written under this key, in order (an error value is always written under
  // "error", so a line can carry that key more than once).
  std::vector<std::string> Values(std::string_view key) const;
  // The keys in the order they were written.
  std::vector<std::string> Keys() const;
};

// What a component logged: the node's own logger at TRACE, with a file output that keeps
// every line it writes. Copies share the logger and the lines. A FATAL line is kept and does
// not end the process.
//
//   testsupport::CaptureLogger log;
//   auto server = NewOpsServer(log.Logger());
//   ...
//   auto lines = log.Find("HTTP request");
class CaptureLogger {
 public:
  CaptureLogger();

  const logging::LoggerPtr& Logger() const { return logger_; }
  const logging::CtxLoggerPtr& CtxLogger() const { return ctxLogger_; }

  std::vector<LogLine> Lines() const;
  // The lines whose message is exactly `message`.
  std::vector<LogLine> Find(std::string_view message) const;
  size_t Count(std::string_view message) const { return Find(message).size(); }
  // The lines at `level` or above (kError: the ERROR and FATAL lines).
  std::vector<LogLine> AtLeast(logging::LogLevel level) const;
  // Waits up to `timeout` for a line with this message; the first one, or none.
  std::optional<LogLine> Await(std::string_view message, std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  struct Sink;
  class Writer;
  std::shared_ptr<Sink> sink_;
  logging::LoggerPtr logger_;
  logging::CtxLoggerPtr ctxLogger_;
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
  // The label sets written under this name, counters and gauges.
  std::vector<Labels> LabelSets(const std::string& name) const;

 private:
  static bool Matches(const Labels& have, const Labels& want);
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Labels>> keys_;
  std::map<std::pair<std::string, Labels>, double> counters_;
  std::map<std::pair<std::string, Labels>, double> gauges_;
  std::vector<std::pair<std::string, Labels>> observations_;
};

// Runs `promtool check metrics` over a text exposition: its exit status and what it printed.
struct PromtoolResult {
  int exitCode = -1;
  std::string output;
};
PromtoolResult PromtoolCheck(const std::string& exposition);

}  // namespace tw::testsupport
