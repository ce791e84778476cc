#include "test/support/logcapture/capture_logger.hpp"

namespace tw::logcapture {
namespace {

std::vector<std::pair<std::string, std::string>> Pairs(logging::KV kv) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < kv.size(); i += 2) {
    std::string key = kv[i].Text();
    if (i + 1 >= kv.size()) {
      out.emplace_back(std::move(key), "MISSING_VALUE");
      continue;
    }
    // An error value is always logged under "error".
    if (kv[i + 1].IsError()) key = "error";
    out.emplace_back(std::move(key), kv[i + 1].Text());
  }
  return out;
}

}  // namespace

std::optional<std::string> Line::Get(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Line::Keys() const {
  std::vector<std::string> keys;
  for (const auto& f : fields) keys.push_back(f.first);
  return keys;
}

void Record::Add(Line line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  added_.notify_all();
}

std::vector<Line> Record::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<Line> Record::WithMessage(std::string_view msg) const {
  std::lock_guard lock(mu_);
  std::vector<Line> out;
  for (const auto& l : lines_) {
    if (l.msg == msg) out.push_back(l);
  }
  return out;
}

std::optional<Line> Record::Await(std::string_view msg, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<Line> found;
  added_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.msg == msg) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

void Record::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

void CaptureLogger::Write(logging::LogLevel level, std::string_view msg, logging::KV kv) {
  if (!IsLevelEnabled(level)) return;
  Line line{level, std::string(msg), fields_};
  for (auto& p : Pairs(kv)) line.fields.push_back(std::move(p));
  record_->Add(std::move(line));
}

logging::LoggerPtr CaptureLogger::WithFields(logging::KV kv) const {
  auto fields = fields_;
  for (auto& p : Pairs(kv)) fields.push_back(std::move(p));
  return std::make_shared<CaptureLogger>(record_, level_, std::move(fields));
}

logging::LoggerPtr CaptureLogger::WithKeyMarshaler(std::string, logging::KeyMarshaler) const {
  return std::make_shared<CaptureLogger>(record_, level_, fields_);
}

logging::CtxLoggerPtr CaptureLogger::ToCtxLogger() const {
  return logging::NewLoggerToCtxLogger(std::make_shared<CaptureLogger>(record_, level_, fields_));
}

}  // namespace tw::logcapture
