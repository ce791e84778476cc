#pragma once

// The node's consensus engine as the service runs it.

#include <memory>

#include "internal/node/services/consensus/service.hpp"

namespace tw::consensus {
class Consensus;
}

namespace tw::services::consensus {

// The state sync and each watcher call the engine's operation of that name.
std::shared_ptr<Consensus> AsServiceEngine(std::shared_ptr<tw::consensus::Consensus> engine);

}  // namespace tw::services::consensus
