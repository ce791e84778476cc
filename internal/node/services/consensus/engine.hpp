#pragma once

// The node's consensus engine as the service runs it.

#include <memory>

#include "internal/node/services/consensus/service.hpp"

namespace tw::consensus {
class Consensus;
}

namespace tw::services::consensus {

// The state sync and each watcher forward to the engine's operation of that name once the
// engine has it; until then the worker idles until its context ends and returns success, so
// the node runs and shuts down as usual.
std::shared_ptr<Consensus> AsServiceEngine(std::shared_ptr<tw::consensus::Consensus> engine);

}  // namespace tw::services::consensus
