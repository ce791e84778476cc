#pragma once

// Duration texts: a signed sequence of decimal numbers, each with an optional fraction and a
// unit ("ns", "us" or "µs", "ms", "s", "m", "h"), such as "30s", "1.5h" or "2h45m"; "0" alone
// is accepted.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/rt/error.hpp"

namespace tw::utils {

// Fails with texts such as `time: invalid duration "x"`, `time: missing unit in duration "1"`
// and `time: unknown unit "d" in duration "1d"`.
rt::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest text ParseDuration reads back to the same value: "0s", "1.5µs", "250ms",
// "1m30s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tw::utils
