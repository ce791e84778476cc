#pragma once

// Output of the checks: whole lines and formatted text on the command's output stream.

#include <fmt/format.h>

#include "internal/platform/cli/command.hpp"

namespace tw::command::doctor::checks {

inline void Line(const cli::Command& cmd, std::string_view text) { cmd.Err() << text << "\n"; }

template <class... A>
void Printf(const cli::Command& cmd, fmt::format_string<A...> format, A&&... args) {
  cmd.Err() << fmt::format(format, std::forward<A>(args)...);
}

}  // namespace tw::command::doctor::checks
