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
// each required and restricted to its names). With problems, each failed field is added there
// too, under its key.
std::vector<std::string> ValidateTags(const rawConfig& raw, std::vector<Problem>* problems = nullptr);

// The values no listener or timer can use, one problem each, in record order: a port outside
// 1-65535 (WebSocket's own may be 0: served on the JSON-RPC listener), a negative duration,
// and two listeners on the same address and port.
std::vector<Problem> ValidateValues(const rawConfig& raw);

}  // namespace tw::config
