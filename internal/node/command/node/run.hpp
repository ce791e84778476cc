#pragma once

// The run command: the node itself.

#include <memory>

#include "internal/platform/cli/command.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::command::node {

inline const rt::Sentinel ErrServicesNotBuilt{
    "the node services are not built yet: the configuration is valid, but this build cannot run a node"};

// The node logger's key marshalers: "txId"/"txID" and "seed" (32 bytes) and "vrfProof" (any
// bytes) as "0x" hex, "txIDs"/"txIds" (a list of 32-byte ids) as the list of their texts.
logging::LoggerPtr WithNodeKeyMarshalers(logging::LoggerPtr logger);

// "run": no positional arguments; --config, --password, --upgrade and --debug.
rt::Result<std::shared_ptr<cli::Command>> RunCommand(logging::LoggerPtr logger);

}  // namespace tw::command::node
