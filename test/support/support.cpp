#include "test/support/support.hpp"

namespace tw::testsupport {

rt::SteadyTime JumpClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

rt::WallTime JumpClock::WallNow() const {
  std::lock_guard lock(mu_);
  return rt::WallTime{} + std::chrono::duration_cast<rt::WallTime::duration>(now_.time_since_epoch());
}

std::optional<rt::SteadyTime> JumpClock::Arm(rt::SteadyTime at, const std::shared_ptr<rt::Waker>& waker,
                                             rt::Registration&) const {
  {
    std::lock_guard lock(mu_);
    if (at > now_) {
      waits_.push_back(at - now_);
      now_ = at;
    }
  }
  waker->Notify();
  return std::nullopt;
}

std::vector<rt::Duration> JumpClock::Waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

std::vector<LogLine> CaptureLogger::Lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

std::vector<LogLine> CaptureLogger::Find(std::string_view message) const {
  std::vector<LogLine> out;
  for (auto& l : Lines()) {
    if (l.message == message) out.push_back(l);
  }
  return out;
}

void CaptureLogger::Clear() {
  std::lock_guard lock(sink_->mu);
  sink_->lines.clear();
}

void CaptureLogger::Write(logging::LogLevel level, std::string_view msg, logging::KV kv) {
  LogLine line{level, std::string(msg), {}};
  for (const auto& [k, v] : fields_) line.fields[k] = v;
  for (size_t i = 0; i < kv.size(); i += 2) {
    line.fields[kv[i].Text()] = i + 1 < kv.size() ? kv[i + 1].Text() : "MISSING_VALUE";
  }
  std::lock_guard lock(sink_->mu);
  sink_->lines.push_back(std::move(line));
}

logging::LoggerPtr CaptureLogger::WithFields(logging::KV kv) const {
  auto child = std::make_shared<CaptureLogger>();
  child->sink_ = sink_;
  child->fields_ = fields_;
  for (size_t i = 0; i < kv.size(); i += 2) {
    child->fields_.emplace_back(kv[i].Text(), i + 1 < kv.size() ? kv[i + 1].Text() : "MISSING_VALUE");
  }
  return child;
}

logging::LoggerPtr CaptureLogger::WithKeyMarshaler(std::string, logging::KeyMarshaler) const {
  return std::const_pointer_cast<CaptureLogger>(shared_from_this());
}

logging::CtxLoggerPtr CaptureLogger::ToCtxLogger() const {
  return logging::NewLoggerToCtxLogger(std::const_pointer_cast<CaptureLogger>(shared_from_this()));
}

void MetricsRecorder::Add(const std::string& name, double value, const Labels& labels) {
  std::lock_guard lock(mu_);
  counters_[{name, labels}] += value;
}

void MetricsRecorder::Set(const std::string& name, double value, const Labels& labels) {
  std::lock_guard lock(mu_);
  gauges_[{name, labels}] = value;
}

void MetricsRecorder::Observe(const std::string& name, double, const Labels& labels) {
  std::lock_guard lock(mu_);
  observations_.emplace_back(name, labels);
}

bool MetricsRecorder::Matches(const Labels& have, const Labels& want) {
  for (const auto& [k, v] : want) {
    auto it = have.find(k);
    if (it == have.end() || it->second != v) return false;
  }
  return true;
}

double MetricsRecorder::Counter(const std::string& name, const Labels& match) const {
  std::lock_guard lock(mu_);
  double sum = 0;
  for (const auto& [key, v] : counters_) {
    if (key.first == name && Matches(key.second, match)) sum += v;
  }
  return sum;
}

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

std::vector<MetricsRecorder::Labels> MetricsRecorder::LabelSets(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<Labels> out;
  for (const auto& [key, v] : counters_) {
    if (key.first == name) out.push_back(key.second);
  }
  return out;
}

}  // namespace tw::testsupport
