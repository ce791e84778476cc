/*
 * Turns log lines that hold a JSON object into readable console text: time, level tag, caller and
 * message first, then the remaining members as key=value. Render has Format build the whole text
 * in memory and then hands it to the sink in one call. The sinks for a FILE and for a stream write
 * and flush under a lock, so threads that share one writer do not mix their lines. The plain
 * writer uses the same FILE sink but skips the formatting.
 */
#include "internal/platform/logging/console_writer.hpp"

#include <array>
#include <mutex>
#include <ostream>
#include <vector>

#include "internal/platform/logging/json_text.hpp"

namespace tw::logging {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDarkGray = "\x1b[90m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBlue = "\x1b[34m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBold = "\x1b[1m";

struct LevelTag {
  std::string_view name;
  std::string_view tag;
  std::string_view color;
};
constexpr std::array<LevelTag, 6> kTags = {{
    {"trace", "TRC", kBlue},
    {"debug", "DBG", ""},
    {"info", "INF", kGreen},
    {"warn", "WRN", kYellow},
    {"error", "ERR", kRed},
    {"fatal", "FTL", kRed},
}};

// An empty color means no escape codes even when on is true, which keeps the debug tag and
// ordinary values in the terminal's own color.
void Paint(std::string& out, std::string_view text, std::string_view color, bool on) {
  if (!on || color.empty()) {
    out += text;
    return;
  }
  out += color;
  out += text;
  out += kReset;
}

// "2026-01-01T10:00:00.123456789+01:00" -> "2026-01-01T10:00:00+01:00".
std::string SecondsTime(std::string_view t) {
  // The date and time to the second take 19 characters, so a fraction can only start at index 19.
  // The digits after the dot are dropped and the rest, such as Z or +01:00, is kept.
  if (t.size() > 19 && t[19] == '.') {
    size_t end = 20;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    return std::string(t.substr(0, 19)) + std::string(t.substr(end));
  }
  return std::string(t);
}

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
  // characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == ' ' || c == '\\' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

class FileSink {
 public:
  explicit FileSink(FILE* f) : f_(f) {}
  void operator()(std::string_view text) const {
    std::lock_guard lock(*mu_);
    std::fwrite(text.data(), 1, text.size(), f_);
    std::fflush(f_);
  }

 private:
  FILE* f_;
  // Held by pointer because std::function copies its target: copies of one sink must share the
  // same lock.
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

class PlainWriter final : public LineWriter {
 public:
  explicit PlainWriter(FILE* f) : sink_(f) {}
  // Adds no newline, unlike Format, so the line must bring its own.
  void WriteLine(std::string_view line) override { sink_(line); }

 private:
  FileSink sink_;
};

}  // namespace

ConsoleWriter::ConsoleWriter(std::function<void(std::string_view)> sink, ConsoleSettings settings)
    : sink_(std::move(sink)), settings_(settings) {}

void ConsoleWriter::Render(std::string_view line, bool showCaller, bool showStack) {
  sink_(Format(line, showCaller, showStack));
}

std::string ConsoleWriter::Format(std::string_view line, bool showCaller, bool showStack) const {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::vector<json::Member> members;
  // Text that is not a JSON object is passed on unformatted rather than lost.
  if (!json::ParseObject(line, members)) return std::string(line) + "\n";

  const bool color = settings_.color;
  const json::Member* time = nullptr;
  const json::Member* level = nullptr;
  const json::Member* caller = nullptr;
  const json::Member* message = nullptr;
  // The first member of each name wins. These pointers refer into members, which must not change
  // from here on.
  for (const auto& m : members) {
    if (m.key == "time" && !time) {
      time = &m;
    } else if (m.key == "level" && !level) {
      level = &m;
    } else if (m.key == "caller" && !caller) {
      caller = &m;
    } else if (m.key == "message" && !message) {
      message = &m;
    }
  }

  std::string out;
  auto part = [&out] {
    if (!out.empty()) out += ' ';
  };
  if (time) Paint(out, SecondsTime(time->value), kDarkGray, color);
  part();
  const LevelTag* tag = nullptr;
  if (level) {
    for (const auto& t : kTags) {
      if (t.name == level->value) tag = &t;
    }
  }
  if (tag) {
    Paint(out, tag->tag, tag->color, color);
  } else {
    out += "???";
  }
  if (showCaller && caller && !caller->value.empty()) {
    part();
    Paint(out, caller->value, kBold, color);
    Paint(out, " >", kCyan, color);
  }
  if (message && !message->value.empty()) {
    part();
    out += message->value;
  }
  for (const auto& m : members) {
    // Compared by address, not by key: a second "level" member is still printed as level=...,
    // while a caller hidden by showCaller is left out here too.
    if (&m == time || &m == level || &m == caller || &m == message) continue;
    if (m.key == "stack" && !showStack) continue;
    const bool isError = m.key == "error";
    part();
    Paint(out, m.key + "=", isError ? kRed : kCyan, color);
    std::string value;
    if (m.isString && NeedsQuote(m.value)) {
      json::AppendString(value, m.value);
    } else {
      value = m.value;
    }
    Paint(out, value, isError ? kRed : "", color);
  }
  out += '\n';
  return out;
}

std::shared_ptr<ConsoleWriter> NewConsoleWriter(FILE* out, ConsoleSettings settings) {
  return std::make_shared<ConsoleWriter>(FileSink(out), settings);
}

std::shared_ptr<ConsoleWriter> NewConsoleWriter(std::ostream& out, ConsoleSettings settings) {
  auto mu = std::make_shared<std::mutex>();
  // The stream is captured by reference and must outlive the writer.
  return std::make_shared<ConsoleWriter>(
      [&out, mu](std::string_view text) {
        std::lock_guard lock(*mu);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
      },
      settings);
}

std::shared_ptr<LineWriter> DefaultConsoleOutput() { return NewConsoleWriter(stdout, ConsoleSettings{.color = true}); }

std::shared_ptr<LineWriter> NewPlainWriter(FILE* out) { return std::make_shared<PlainWriter>(out); }

}  // namespace tw::logging
