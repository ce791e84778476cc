#pragma once

// YAML files: reading into a map, deep merging, writing.

#include <string>

#include "internal/platform/rt/error.hpp"
#include "internal/shared/helpers/yaml/node.hpp"

namespace tw::yaml {

// Reads the file and parses it as a map; an empty file gives an empty map.
rt::Result<Node> ReadYAMLToMap(const std::string& path);

// For every key of source: when both values are maps they are merged recursively, otherwise
// source's value replaces destination's (lists are replaced, never joined). Keys only the
// destination has stay. Returns destination.
Node& MergeMaps(Node& destination, const Node& source);

// Writes the value to a new file "<random number>.yaml" in the temporary directory ($TMPDIR,
// else /tmp) and returns its absolute path. The file is closed before returning.
rt::Result<std::string> WriteTempFileYAML(const Node& value);

// Writes the value to path with permission bits 0644 (an existing file keeps its own).
rt::Error WriteYAML(const std::string& path, const Node& value);

// Merges override over base into a new temporary file and returns its path. Failures are
// wrapped "read base config", "read override config" or "write merged config to temp file".
rt::Result<std::string> MergeYAMLFiles(const std::string& base, const std::string& override);

}  // namespace tw::yaml
