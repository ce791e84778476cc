#pragma once

// Whether a block's logs bloom may hold logs of the given contracts with the given event ids.
// The range filter and the event subscribers both use it to skip blocks without such logs.

#include <cstdint>
#include <span>

#include "internal/platform/eth/types.hpp"

namespace tw::contracts {

// False when none of the addresses is in the bloom (so also for no addresses); otherwise true
// when no ids are given or one of them is in the bloom. A bloom that is not 256 bytes long
// rules nothing out: it matches.
bool bloomMatchesQuery(std::span<const uint8_t> bloom, std::span<const eth::Address> addresses,
                       std::span<const eth::Hash> ids);

}  // namespace tw::contracts
