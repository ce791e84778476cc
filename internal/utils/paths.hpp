#pragma once

// Lexical path joining: the parts are joined with "/" (empty parts skipped) and the result is
// cleaned ("." and ".." resolved, repeated slashes folded). A later part that begins with "/"
// does not restart the path: Join("data", "/logs") is "data/logs".

#include <initializer_list>
#include <string>
#include <string_view>

namespace tw::utils {

std::string CleanPath(std::string_view path);
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace tw::utils
