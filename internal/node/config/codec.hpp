#pragma once

// Between the YAML tree of a configuration file and the configuration records.

#include <functional>
#include <string>
#include <string_view>

#include "internal/node/config/config.hpp"
#include "internal/shared/helpers/yaml/node.hpp"

namespace tw::config::codec {

using Getenv = std::function<const char*(const std::string&)>;

// The settings as the loader reads them: every map key lower-cased (keys are
// case-insensitive), then every leaf key path P that the file holds replaced by the
// environment variable TARNWELLNODE_<P in upper case, "." as "_"> when that is set and not
// empty. Keys the file does not hold cannot be set from the environment.
yaml::Node Settings(const yaml::Node& file, const Getenv& getenv);

// Fills the record from the settings over what it already holds; keys absent or null keep the
// record's values. Values convert leniently (a text holding a number or a boolean fills such a
// field, a single value fills a list as its one element). Endpoint groups and methods follow
// the endpoint rule; method names keep their letter case, read from `file` itself. Every
// mismatch is collected into one error, an InvalidSettings naming each refused key. A number
// with a fraction fills no integer.
rt::Error Decode(const yaml::Node& settings, const yaml::Node& file, rawConfig& out);

// The file form of a configuration. With omitEmpty, keys marked so are left out when they hold
// zero, empty or none and so does the built-in default. Durations are written as duration texts.
yaml::Node Encode(const Config& config, bool omitEmpty);
yaml::Node Encode(const rawConfig& config);

// One endpoint setting: a boolean (or a text holding one) gives that; a map gives "enabled"
// when it is a boolean (false otherwise) and "ratelimit" when present (0 when not a number);
// anything else, empty included, gives enabled without a rate limit.
EndpointConfig EndpointRule(const yaml::Node& value);

// A key of the file that no setting reads, as written (a map's top unknown key only), with the
// nearest known key when one is close enough to be a slip ("node.rpc.prot": "node.rpc.port").
struct UnknownKey {
  std::string Key;
  std::string Nearest;
};
std::vector<UnknownKey> UnknownKeys(const yaml::Node& file);

// JSON text of a tree, for log lines.
std::string ToJSON(const yaml::Node& node);

}  // namespace tw::config::codec
