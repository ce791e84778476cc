/*
 * Answers from the bloom alone, so with a bloom of the right length false is certain, while true
 * may be a false positive.
 */
#include "internal/node/infrastructure/consensus/contracts/bloom.hpp"

#include <algorithm>

#include "internal/platform/eth/bloom.hpp"

namespace tw::contracts {

bool bloomMatchesQuery(std::span<const uint8_t> bloom, std::span<const eth::Address> addresses,
                       std::span<const eth::Hash> ids) {
  if (bloom.size() != eth::kLogsBloomSize) return true;
  const auto in = [&](std::span<const uint8_t> item) { return eth::LogsBloomContains(bloom, item); };
  // Over an empty list none_of is true, so no addresses means false here.
  if (std::none_of(addresses.begin(), addresses.end(), [&](const eth::Address& a) { return in(a.Span()); })) return false;
  if (ids.empty()) return true;
  return std::any_of(ids.begin(), ids.end(), [&](const eth::Hash& id) { return in(id.Span()); });
}

}  // namespace tw::contracts
