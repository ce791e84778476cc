#include "internal/node/config/validate.hpp"

#include <fmt/format.h>

namespace tw::config {
namespace {

constexpr std::string_view kLevels = "TRACE DEBUG INFO WARN ERROR FATAL";
constexpr std::string_view kModes = "validator full";

bool OneOf(std::string_view value, std::string_view options) {
  size_t i = 0;
  while (i <= options.size()) {
    size_t j = options.find(' ', i);
    if (j == std::string_view::npos) j = options.size();
    if (options.substr(i, j - i) == value) return true;
    i = j + 1;
  }
  return false;
}

void RequiredOneOf(std::vector<std::string>& out, std::string_view field, const std::string& value,
                   std::string_view options) {
  if (value.empty()) {
    out.push_back(ValidationMessage("required", field, value, ""));
  } else if (!OneOf(value, options)) {
    out.push_back(ValidationMessage("oneof", field, value, options));
  }
}

}  // namespace

std::string ValidationMessage(std::string_view rule, std::string_view field, std::string_view value,
                              std::string_view param) {
  if (rule == "max") {
    return fmt::format("The '{}' field value '{}' exceeds the maximum allowed value of {}.", field, value, param);
  }
  if (rule == "min") {
    return fmt::format("The '{}' field value '{}' is less than the minimum allowed value of {}.", field, value, param);
  }
  if (rule == "oneof") {
    std::string accepted;
    for (char c : param) accepted += c == ' ' ? std::string(", ") : std::string(1, c);
    return fmt::format("Invalid value '{}' for field '{}'. Accepted values are: {}.", value, field, accepted);
  }
  if (rule == "required") return fmt::format("The '{}' field is required.", field);
  return fmt::format("The '{}' field is invalid due to '{}' validation failure.", field, rule);
}

std::vector<std::string> ValidateTags(const rawConfig& raw) {
  std::vector<std::string> out;
  RequiredOneOf(out, "rawConfig.Logging.Level", raw.Logging.Level, kLevels);
  RequiredOneOf(out, "rawConfig.Logging.File.Level", raw.Logging.File.Level, kLevels);
  RequiredOneOf(out, "rawConfig.Node.Mode", raw.Node.Mode, kModes);
  return out;
}

}  // namespace tw::config
