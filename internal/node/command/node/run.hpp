#pragma once

// The run command: the node itself.

#include <memory>

#include "internal/node/command/node/start.hpp"
#include "internal/node/di/container.hpp"
#include "internal/platform/cli/command.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::command::node {

// The node logger's key marshalers: "txId"/"txID" and "seed" (32 bytes) and "vrfProof" (any
// bytes) as "0x" hex, "txIDs"/"txIds" (a list of 32-byte ids) as the list of their texts.
logging::LoggerPtr WithNodeKeyMarshalers(logging::LoggerPtr logger);

// What the run sequence runs, taken from the container's product.
Bundle NewBundle(di::Dependencies& deps);

// "run": no positional arguments; --config, --password, --upgrade and --debug.
rt::Result<std::shared_ptr<cli::Command>> RunCommand(logging::LoggerPtr logger);

}  // namespace tw::command::node
