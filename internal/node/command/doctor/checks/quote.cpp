#include <fmt/format.h>

#include "internal/node/command/doctor/checks/checks.hpp"
#include "internal/platform/text/utf8.hpp"

namespace tw::command::doctor::checks {
namespace {

// The length of the printable UTF-8 sequence of two or more bytes at s[i], or 0.
size_t Utf8Sequence(std::string_view s, size_t i) {
  uint32_t cp = 0;
  const size_t n = text::Utf8Length(s, i, &cp);
  // C1 control characters are not printable.
  return n > 0 && cp >= 0xa0 ? n : 0;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    switch (b) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (size_t n = b >= 0x80 ? Utf8Sequence(text, i) : 0; n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    out += fmt::format("\\x{:02x}", b);
    ++i;
  }
  out += "\"";
  return out;
}

}  // namespace tw::command::doctor::checks
