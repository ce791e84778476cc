/*
 * Shared helpers for tests: waiting on conditions, a clock that jumps instead of sleeping,
 * recorders for logs and metrics, and a check of metrics text with promtool. CaptureLogger's
 * logger writes JSON lines to a Writer, which parses them into a Sink that the query methods copy
 * from. MetricsRecorder keeps series by name and labels and answers queries by partial label
 * match. The clock and both recorders guard their state with a mutex, so the tested code may use
 * them from other threads.
 */
#include "test/support/support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "internal/platform/logging/json_text.hpp"
#include "internal/platform/logging/node_logger.hpp"

namespace tw::testsupport {

// The context is created once and shared, so the 300 seconds run from the first call in the
// process and not from each call.
rt::Context TestCtx() {
  static const auto ctx = rt::WithTimeout(rt::Context::Background(), std::chrono::seconds(300)).first;
  return ctx;
}

// cond runs on the calling thread, about once a millisecond, and at least once even with a zero
// timeout.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    if (std::chrono::steady_clock::now() > until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

rt::SteadyTime JumpClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

// Wall time is the steady time's offset from its epoch: five seconds there reads as five seconds
// after the wall epoch, so both move together.
rt::WallTime JumpClock::WallNow() const {
  std::lock_guard lock(mu_);
  return rt::WallTime{} + std::chrono::duration_cast<rt::WallTime::duration>(now_.time_since_epoch());
}

// Moves the clock straight to the requested time and wakes the waiter, so code that would sleep
// goes on at once.
std::optional<rt::SteadyTime> JumpClock::Arm(rt::SteadyTime at, const std::shared_ptr<rt::Waker>& waker,
                                             rt::Registration&) const {
  {
    std::lock_guard lock(mu_);
    // With longest_ at 10 s, a timer 11 s ahead leaves the clock alone and is not notified, while
    // one exactly 10 s ahead is reached.
    if (at > now_ && at - now_ > longest_) return std::nullopt;  // never reached
    // A time that is already past moves nothing and records no wait, but its waker is still
    // notified below.
    if (at > now_) {
      waits_.push_back(at - now_);
      now_ = at;
    }
  }
  // Notified after the lock is released, so that code run by the waker can read this clock without
  // blocking on mu_.
  waker->Notify();
  return std::nullopt;
}

std::vector<rt::Duration> JumpClock::Waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

std::optional<std::string> LogLine::Get(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Unlike Get, which stops at the first match, this returns the value of each field with the key,
// in written order.
std::vector<std::string> LogLine::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::vector<std::string> LogLine::Keys() const {
  std::vector<std::string> keys;
  for (const auto& f : fields) keys.push_back(f.first);
  return keys;
}

// Held by shared_ptr from both the CaptureLogger and its Writer, so it lives as long as either of
// them.
struct CaptureLogger::Sink {
  mutable std::mutex mu;
  mutable std::condition_variable added;
  // A deque: a vector's growth moves every line kept so far under the lock, which held up each
  // thread of the node that logs for as long (up to a quarter of a second at a few hundred
  // thousand lines).
  std::deque<LogLine> lines;

  void Add(LogLine line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
    added.notify_all();
  }
};

// The file output: each JSON line back into a LogLine. A line that does not read back is kept
// as an ERROR line naming it, so a test sees it rather than losing it.
class CaptureLogger::Writer final : public logging::LineWriter {
 public:
  explicit Writer(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  void WriteLine(std::string_view text) override {
    // Only one trailing newline is removed, before the text is parsed as an object.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::vector<logging::json::Member> members;
    if (!logging::json::ParseObject(text, members)) {
      sink_->Add(LogLine{logging::LogLevel::kError, "unparsable log line: " + std::string(text), {}});
      return;
    }
    LogLine line;
    for (auto& m : members) {
      if (m.key == "level") {
        line.level = Level(m.value);
      } else if (m.key == "message") {
        line.message = std::move(m.value);
      } else if (m.key != "time" && m.key != "caller") {
        line.fields.emplace_back(std::move(m.key), std::move(m.value));
      }
    }
    sink_->Add(std::move(line));
  }

 private:
  // Finds the level by comparing names, case included, and casts the matching index to LogLevel.
  // This relies on OutputLevel and LogLevel numbering their levels alike. An unknown name gives
  // kInfo.
  static logging::LogLevel Level(std::string_view name) {
    for (int i = 0; i <= static_cast<int>(logging::OutputLevel::kFatal); ++i) {
      if (logging::OutputLevelName(static_cast<logging::OutputLevel>(i)) == name) {
        return static_cast<logging::LogLevel>(i);
      }
    }
    return logging::LogLevel::kInfo;
  }

  std::shared_ptr<Sink> sink_;
};

CaptureLogger::CaptureLogger() : sink_(std::make_shared<Sink>()) {
  // The exit function does nothing, so a log call that would exit through it leaves the test
  // program running.
  logger_ = logging::NewNodeLogger(logging::LogLevel::kTrace, {logging::WithExitFunc([](int) {})});
  logger_->SetFileOutput(std::make_shared<Writer>(sink_), logging::LogLevel::kTrace);
  ctxLogger_ = logger_->ToCtxLogger();
}

std::vector<LogLine> CaptureLogger::Lines() const {
  // The lock is held while the lines are copied, so the result is a snapshot that later logging
  // does not change.
  std::lock_guard lock(sink_->mu);
  return {sink_->lines.begin(), sink_->lines.end()};
}

std::vector<LogLine> CaptureLogger::Find(std::string_view message) const {
  std::lock_guard lock(sink_->mu);
  std::vector<LogLine> out;
  for (const auto& l : sink_->lines) {
    if (l.message == message) out.push_back(l);
  }
  return out;
}

std::vector<LogLine> CaptureLogger::AtLeast(logging::LogLevel level) const {
  std::lock_guard lock(sink_->mu);
  std::vector<LogLine> out;
  for (const auto& l : sink_->lines) {
    // Compares enum values, so it relies on LogLevel rising with severity. Lines that could not be
    // parsed are stored as kError and can show up here.
    if (l.level >= level) out.push_back(l);
  }
  return out;
}

std::optional<LogLine> CaptureLogger::Await(std::string_view message, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(sink_->mu);
  std::optional<LogLine> found;
  // The predicate runs before the first wait, so an earlier line with this message returns at
  // once. Call Clear first to wait for a new one.
  sink_->added.wait_for(lock, timeout, [&] {
    for (const auto& l : sink_->lines) {
      if (l.message == message) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

void CaptureLogger::Clear() {
  std::lock_guard lock(sink_->mu);
  sink_->lines.clear();
}

void MetricsRecorder::Add(const std::string& name, double value, const Labels& labels) {
  std::lock_guard lock(mu_);
  // A new series starts at 0, so the first Add creates it: adding 1 and then 2 leaves 3.
  counters_[{name, labels}] += value;
}

void MetricsRecorder::Set(const std::string& name, double value, const Labels& labels) {
  std::lock_guard lock(mu_);
  gauges_[{name, labels}] = value;
}

// The observed value is dropped; only the fact that it happened is kept, with its labels.
void MetricsRecorder::Observe(const std::string& name, double, const Labels& labels) {
  std::lock_guard lock(mu_);
  observations_.emplace_back(name, labels);
}

// want needs to be only a part of have: {a=1} matches {a=1, b=2}, and an empty want matches any
// labels.
bool MetricsRecorder::Matches(const Labels& have, const Labels& want) {
  for (const auto& [k, v] : want) {
    auto it = have.find(k);
    if (it == have.end() || it->second != v) return false;
  }
  return true;
}

// Sums every matching series: with 2 under {code=200} and 3 under {code=500}, an empty match gives
// 5. A counter that was never added to reads as 0.
double MetricsRecorder::Counter(const std::string& name, const Labels& match) const {
  std::lock_guard lock(mu_);
  double sum = 0;
  for (const auto& [key, v] : counters_) {
    if (key.first == name && Matches(key.second, match)) sum += v;
  }
  return sum;
}

// Returns the first series that matches, so pass enough labels to single one out. Unlike Counter,
// it tells a gauge never set (none) from one set to 0.
std::optional<double> MetricsRecorder::Gauge(const std::string& name, const Labels& match) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, v] : gauges_) {
    if (key.first == name && Matches(key.second, match)) return v;
  }
  return std::nullopt;
}

size_t MetricsRecorder::Observations(const std::string& name, const Labels& match) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [n2, labels] : observations_) {
    if (n2 == name && Matches(labels, match)) ++n;
  }
  return n;
}

// Lists counters first and then gauges. Labels used by both kinds under one name appear twice, and
// observations are not included.
std::vector<MetricsRecorder::Labels> MetricsRecorder::LabelSets(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<Labels> out;
  for (const auto& [key, v] : counters_) {
    if (key.first == name) out.push_back(key.second);
  }
  for (const auto& [key, v] : gauges_) {
    if (key.first == name) out.push_back(key.second);
  }
  return out;
}

// The text goes through a temporary file because popen opens the pipe in one direction only, and
// that one is used to read the output.
PromtoolResult PromtoolCheck(const std::string& exposition) {
  char path[] = "/tmp/tw-promtool-XXXXXX";
  // mkstemp replaces the X characters in path itself, so path must be a writable array and holds
  // the real name afterwards.
  int fd = ::mkstemp(path);
  if (fd < 0) return {.exitCode = -1, .output = "mkstemp failed"};
  size_t off = 0;
  while (off < exposition.size()) {
    // write may take fewer bytes than asked, so the loop goes on from off until all of the text is
    // written or a call fails.
    ssize_t n = ::write(fd, exposition.data() + off, exposition.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  PromtoolResult result;
  // 2>&1 puts promtool's error messages into the output as well. When promtool is not installed,
  // the shell reports that there and exits with 127.
  std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) result.output.append(buf, n);
    int status = ::pclose(p);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::unlink(path);
  return result;
}

}  // namespace tw::testsupport
