/*
 * Formats log records as single lines of key=value text and writes them to standard error.
 * WriteStderrLine puts a UTC timestamp before the text from FormatStderrAttrs. The message and
 * attribute values are quoted only when needed, while the level and keys are written as given.
 */
#include "internal/platform/threads/stderr_log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tw::threads {
namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    // The first test catches the space and all control characters, the last DEL and every byte of
    // a non-ASCII character.
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out += s;
    return;
  }
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string FormatStderrAttrs(std::string_view level, std::string_view msg,
                              const std::vector<std::pair<std::string, std::string>>& attrs) {
  std::string out = "level=";
  out += level;
  out += " msg=";
  AppendValue(out, msg);
  for (const auto& [k, v] : attrs) {
    out += ' ';
    out += k;
    out += '=';
    AppendValue(out, v);
  }
  return out;
}

void WriteStderrLine(std::string_view level, std::string_view msg,
                     const std::vector<std::pair<std::string, std::string>>& attrs) {
  // INFO and above, as the default logger writes them.
  if (level == "DEBUG") return;
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  // The remainder is under a second, so it fits nine digits: 5 ms prints as .005000000.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::string line = fmt::format("time={:%Y-%m-%dT%H:%M:%S}.{:09d}Z ", secs, nanos);
  line += FormatStderrAttrs(level, msg, attrs);
  line += '\n';
  static std::mutex mu;
  // The line is built before locking, and one write under the lock keeps lines from different
  // threads whole.
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tw::threads
