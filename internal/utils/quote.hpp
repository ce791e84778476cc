#pragma once

// Double-quoted text with special characters escaped, the form error messages use for
// values given by the operator ("%q").

#include <string>
#include <string_view>

namespace tw::utils {

std::string Quote(std::string_view text);

}  // namespace tw::utils
