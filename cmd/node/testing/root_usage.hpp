#pragma once

// The root command's usage text, as the tests of the command line expect it after a usage
// error and in the root help.

#include <string_view>

namespace tw::nodetesting {

inline constexpr std::string_view kRootUsage =
    "Usage:\n"
    "  tarnwell-node [command]\n\n"
    "Available Commands:\n"
    "  account     Manage operator accounts within the node wallet\n"
    "  doctor      Run diagnostic checks on the node\n"
    "  help        Help about any command\n"
    "  run         Run the node\n"
    "  version     Print version information\n\n"
    "Flags:\n"
    "  -h, --help   help for tarnwell-node\n\n"
    "Use \"tarnwell-node [command] --help\" for more information about a command.\n";

}  // namespace tw::nodetesting
