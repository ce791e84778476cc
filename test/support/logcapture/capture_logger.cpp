/*
 * Keeps what the node's logger writes so that tests can query it. Capture wires a logger to a
 * RecordWriter, which parses each JSON line into a Line and adds it to the shared Record. Tests
 * then read copies from the Record or wait in Await for a message; one mutex guards the lines, so
 * logging threads and the test may use it at once.
 */
#include "test/support/logcapture/capture_logger.hpp"

#include <boost/json.hpp>

#include "internal/shared/infrastructure/logging/node_logger.hpp"

namespace tw::logcapture {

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
  // Waiters may be looking for different messages, so all of them are woken to check.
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

// The check runs once before any waiting, so a line recorded earlier is found at once. Each
// wake-up scans from the oldest line, and the result is a copy that outlives Clear.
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

void RecordWriter::WriteLine(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  // A line that is not a JSON object is kept as an error line, so a test can notice it.
  if (ec || !v.is_object()) {
    record_->Add(Line{logging::LogLevel::kError, "unparsable log line: " + std::string(text), {}});
    return;
  }
  Line line;
  for (const auto& [key, value] : v.as_object()) {
    std::string k(key);
    // Strings lose their quotes and other values keep their JSON text, so the number 42 and the
    // string "42" both read as 42.
    std::string s = value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
    if (k == "level") {
      auto level = logging::ParseLogLevel([&] {
        std::string up = s;
        // toupper needs a value in the unsigned char range, hence the inner cast.
        for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return up;
      }());
      // A level that does not parse leaves the Line at its default, kInfo.
      if (level) line.level = *level;
    } else if (k == "message") {
      line.msg = s;
    } else if (k != "time" && k != "caller") {
      line.fields.emplace_back(std::move(k), std::move(s));
    }
  }
  record_->Add(std::move(line));
}

Capture::Capture() {
  logger = logging::NewNodeLogger(logging::LogLevel::kTrace, {});
  // record is already built here, because member initializers run before the constructor's body.
  logger->SetFileOutput(std::make_shared<RecordWriter>(record), logging::LogLevel::kTrace);
  ctxLogger = logger->ToCtxLogger();
}

}  // namespace tw::logcapture
