/*
 * Checks a raw configuration in two independent passes: ValidateTags for values picked from fixed
 * names, ValidateValues for ports, durations and listener clashes. Both collect failures instead
 * of stopping at the first, so one run can report several keys. The record is only read, and a
 * valid one yields empty lists. Inside ValidateValues the clash check runs only when the single
 * values have passed.
 */
#include "internal/node/config/validate.hpp"

#include <chrono>

#include <fmt/format.h>

#include "internal/utils/duration.hpp"

namespace tw::config {
namespace {

constexpr std::string_view kLevels = "TRACE DEBUG INFO WARN ERROR FATAL";
constexpr std::string_view kModes = "validator full";

// Compares whole space-separated words with letter case counting. With "validator full", the first
// round takes offsets 0 to 9 and the second 10 to 14, so "full" matches while "valid" and "Full"
// do not.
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

// An empty value fails as "required" alone, without a second "oneof" message. The message goes to
// out in either case; problems may be null when the caller wants only the texts.
void RequiredOneOf(std::vector<std::string>& out, std::vector<Problem>* problems, std::string_view key,
                   std::string_view field, const std::string& value, std::string_view options) {
  if (value.empty()) {
    out.push_back(ValidationMessage("required", field, value, ""));
  } else if (!OneOf(value, options)) {
    out.push_back(ValidationMessage("oneof", field, value, options));
  } else {
    return;
  }
  // The return above keeps a valid value from getting here, so out.back() is the message just
  // added for this field.
  if (problems) problems->push_back({.Key = std::string(key), .Value = value, .Reason = out.back(), .Origin = {}});
}

// Both bounds are inclusive: with the default lowest, 1 and 65535 pass while 0 and 65536 are
// reported.
void Port(std::vector<Problem>& out, std::string key, int port, int lowest = 1) {
  if (port < lowest || port > 65535) {
    out.push_back({.Key = std::move(key), .Value = std::to_string(port),
                   .Reason = fmt::format("not a port ({} to 65535)", lowest), .Origin = {}});
  }
}

void NotNegative(std::vector<Problem>& out, std::string key, std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) {
    out.push_back({.Key = std::move(key), .Value = utils::FormatDuration(d),
                   .Reason = "a negative duration (0 takes the default)", .Origin = {}});
  }
}

// A duration text that parses (a text that does not is refused by the load's own check).
void NotNegative(std::vector<Problem>& out, std::string key, const std::string& text) {
  // Text that does not parse adds no problem here, and zero passes.
  if (auto d = utils::ParseDuration(text); d && *d < std::chrono::nanoseconds::zero()) {
    out.push_back({.Key = std::move(key), .Value = text, .Reason = "a negative duration", .Origin = {}});
  }
}

struct Listener {
  std::string_view name;
  std::string key;
  std::string host;
  int port;
};

// Whether two listeners' addresses overlap: the same host, or either on every interface.
bool Overlap(const Listener& a, const Listener& b) {
  auto any = [](std::string_view h) { return h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]"; };
  return a.port == b.port && (a.host == b.host || any(a.host) || any(b.host));
}

}  // namespace

std::vector<Problem> ValidateValues(const rawConfig& raw) {
  std::vector<Problem> out;
  const auto& rpc = raw.Node.RPC;
  Port(out, "node.rpc.port", rpc.Port);
  Port(out, "node.ops.port", raw.Node.Ops.Port);
  Port(out, "node.admin.port", raw.Node.Admin.Port);
  if (rpc.WebSocket) {
    Port(out, "node.rpc.websocket.port", rpc.WebSocket->Port, 0);
    NotNegative(out, "node.rpc.websocket.write_timeout", rpc.WebSocket->WriteTimeout);
    NotNegative(out, "node.rpc.websocket.ping_interval", rpc.WebSocket->PingInterval);
  }
  NotNegative(out, "node.rpc.chain_read_timeout", rpc.ChainReadTimeout);
  NotNegative(out, "consensus.chain_submit_buffer", raw.Consensus.ChainSubmitBuffer);
  NotNegative(out, "zelkor.sync_wait_timeout", raw.Zelkor.SyncWaitTimeout);
  // Stopping here keeps the clash check to ports that are already in range, so a bad port is not
  // reported a second time as a shared one.
  if (!out.empty()) return out;

  // The listeners as the run starts them: ops on the JSON-RPC host, WebSocket on a listener
  // of its own only with a port of its own.
  std::vector<Listener> listeners = {
      {"JSON-RPC", "node.rpc.port", rpc.Host, rpc.Port},
      {"ops", "node.ops.port", rpc.Host, raw.Node.Ops.Port},
      {"admin", "node.admin.port", raw.Node.Admin.Host, raw.Node.Admin.Port},
  };
  // Port 0 or the JSON-RPC port means WebSocket is served on the JSON-RPC listener. Adding it to
  // the list then would report a clash of that listener with itself.
  if (rpc.WebSocket && rpc.WebSocket->Enabled && rpc.WebSocket->Port != 0 && rpc.WebSocket->Port != rpc.Port) {
    listeners.push_back({"WebSocket", "node.rpc.websocket.port", rpc.WebSocket->Normalised().Host, rpc.WebSocket->Port});
  }
  for (size_t i = 0; i < listeners.size(); ++i) {
    // Looking only at earlier entries visits each pair once and puts the problem on the later
    // listener's key.
    for (size_t j = 0; j < i; ++j) {
      if (!Overlap(listeners[i], listeners[j])) continue;
      out.push_back({.Key = listeners[i].key, .Value = std::to_string(listeners[i].port),
                     .Reason = fmt::format("the {} listener would share it with the {} listener ({})", listeners[i].name,
                                           listeners[j].name, listeners[j].key),
                     .Origin = {}});
      // One problem per listener is enough. If JSON-RPC, ops and admin all use port 9000 on one
      // host, ops and admin are each reported against JSON-RPC, and admin is not reported again
      // against ops.
      break;
    }
  }
  return out;
}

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
    // Turns the space-separated options into a readable list: "validator full" becomes "validator,
    // full".
    for (char c : param) accepted += c == ' ' ? std::string(", ") : std::string(1, c);
    return fmt::format("Invalid value '{}' for field '{}'. Accepted values are: {}.", value, field, accepted);
  }
  if (rule == "required") return fmt::format("The '{}' field is required.", field);
  // Fallback for any other rule name; value and param are left out of this message.
  return fmt::format("The '{}' field is invalid due to '{}' validation failure.", field, rule);
}

std::vector<std::string> ValidateTags(const rawConfig& raw, std::vector<Problem>* problems) {
  std::vector<std::string> out;
  // The dotted key goes into the Problem, while the record path appears in the message text, so
  // the two strings must be kept in step when a field is renamed.
  RequiredOneOf(out, problems, "logging.level", "rawConfig.Logging.Level", raw.Logging.Level, kLevels);
  RequiredOneOf(out, problems, "logging.file.level", "rawConfig.Logging.File.Level", raw.Logging.File.Level, kLevels);
  RequiredOneOf(out, problems, "node.mode", "rawConfig.Node.Mode", raw.Node.Mode, kModes);
  return out;
}

}  // namespace tw::config
