#pragma once

// The tag rules of the raw configuration record and their fixed messages.

#include <string>
#include <string_view>
#include <vector>

#include "internal/node/config/config.hpp"

namespace tw::config {

// The message of one failed rule; field is the record path ("rawConfig.Node.Mode"), value the
// field's value, param the rule's parameter.
std::string ValidationMessage(std::string_view rule, std::string_view field, std::string_view value,
                              std::string_view param);

// One message per failed field, in record order (logging.level, logging.file.level, node.mode;
// each required and restricted to its names).
std::vector<std::string> ValidateTags(const rawConfig& raw);

}  // namespace tw::config
