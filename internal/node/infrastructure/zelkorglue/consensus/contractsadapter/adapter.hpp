#pragma once

// The consensus contract client as the latest-transaction provider's narrow view, kept apart
// so that the provider does not link the client and its bindings.

#include <memory>

#include "internal/node/infrastructure/zelkorglue/consensus/provider.hpp"

namespace tw::contracts {
class Contracts;
}

namespace tw::zelkorconsensus {

std::shared_ptr<Contracts> AdaptContracts(std::shared_ptr<contracts::Contracts> client);

}  // namespace tw::zelkorconsensus
