#include "internal/utils/cut.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tw::utils {

std::string Cut(std::string_view text, size_t max) { return Cut(text, max, text.size()); }

std::string Cut(std::string_view text, size_t max, size_t whole) {
  if (whole <= max && text.size() <= max) return std::string(text);
  size_t end = std::min(max, text.size());
  // Not inside a character of several bytes: the cut text stays valid UTF-8.
  for (int i = 0; i < 3 && end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) --end;
  return fmt::format("{}...[{} bytes]", text.substr(0, end), whole);
}

}  // namespace tw::utils
