#pragma once

// The configuration texts the program carries (configs/node/config.yaml and
// configs/node/vantor/config.yaml, embedded when the program is built), and the network that a
// consensus address belongs to.

#include <string>
#include <string_view>

namespace tw::config {

inline constexpr std::string_view kNetworkPellit = "pellit-phase5";
inline constexpr std::string_view kNetworkVantor = "vantor-phase1";

// The complete sample configuration with comments.
std::string_view TemplateConfigYAML();
// Only the consensus section of the vantor network.
std::string_view VantorConfigYAML();

// "pellit-phase5" when the address equals the template's consensus address ignoring letter
// case, "vantor-phase1" for the vantor address, else empty.
std::string DetectNetwork(std::string_view consensusAddress);

}  // namespace tw::config
