#pragma once

// The platform's default structured logger on standard error: one text line of the form
//   time=2026-12-15T20:52:26.123456789Z level=WARN msg="..." key=value ...
// used for messages that must not go through the node's own logger. Like that default logger it
// writes INFO and above: a DEBUG line is dropped.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::threads {

void WriteStderrLine(std::string_view level, std::string_view msg,
                     const std::vector<std::pair<std::string, std::string>>& attrs);

// The line WriteStderrLine writes, without the time field (for tests).
std::string FormatStderrAttrs(std::string_view level, std::string_view msg,
                              const std::vector<std::pair<std::string, std::string>>& attrs);

}  // namespace tw::threads
