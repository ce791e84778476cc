/*
 * Reads the consensus address out of each embedded YAML text and compares it with a caller's
 * address to name the network. Both texts are parsed again on each DetectNetwork call, as nothing
 * is cached here.
 */
#include "internal/node/config/templates.hpp"

#include <cctype>

#include "internal/shared/helpers/yaml/node.hpp"

namespace tw::config {
namespace embedded {
extern const std::string_view kTemplateConfigYAML;
extern const std::string_view kVantorConfigYAML;
}  // namespace embedded

namespace {

// consensus.consensusaddress of a template, or empty when it does not parse.
std::string ConsensusAddressOf(std::string_view text) {
  auto doc = yaml::Parse(text);
  if (!doc) return {};
  const yaml::Node* consensus = doc->Find("consensus");
  // A missing section or a value that is no scalar ends as an empty string, the same as a parse
  // failure.
  const yaml::Node* address = consensus ? consensus->Find("consensusaddress") : nullptr;
  return address && address->IsScalar() ? address->Text() : std::string();
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for a negative char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string_view TemplateConfigYAML() { return embedded::kTemplateConfigYAML; }
std::string_view VantorConfigYAML() { return embedded::kVantorConfigYAML; }

std::string DetectNetwork(std::string_view consensusAddress) {
  std::string pellit = ConsensusAddressOf(TemplateConfigYAML());
  // Without the empty check, a template lacking an address would match an empty consensusAddress.
  if (!pellit.empty() && EqualFold(pellit, consensusAddress)) return std::string(kNetworkPellit);
  if (!VantorConfigYAML().empty()) {
    std::string vantor = ConsensusAddressOf(VantorConfigYAML());
    if (!vantor.empty() && EqualFold(vantor, consensusAddress)) return std::string(kNetworkVantor);
  }
  return {};
}

}  // namespace tw::config
