#pragma once

// Access to the committed reference vectors under test/vectors and to the node scripts that
// wrote them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/platform/eth/types.hpp"

namespace tw::testing {

// The parsed file test/vectors/<name>; a test failure (thrown) when it cannot be read.
const boost::json::value& LoadVectors(std::string_view name);

// Field access that fails the test loudly on a missing or mistyped field.
std::string Str(const boost::json::value& v, std::string_view key);
eth::Bytes HexBytes(const boost::json::value& v, std::string_view key);

// The repository root.
std::string SourceDir();

// Runs `node <script> args...` from the repository root with `input` on standard input and
// returns its standard output; none when node or the ethers test peer is missing.
struct NodeResult {
  int status = 0;
  std::string out;
};
bool NodeAvailable();
NodeResult RunNodeScript(const std::string& script, const std::vector<std::string>& args, std::string_view input);

}  // namespace tw::testing
