#pragma once

// The chain connector's settings from the configuration's rollup section (the WebSocket
// periods keep their defaults).

#include "internal/node/config/config.hpp"
#include "internal/node/infrastructure/rollup/rollup.hpp"

namespace tw::command::common {

inline rollup::RollupConfig RollupSettings(const config::RollupConfig& section) {
  rollup::RollupConfig out;
  out.TarnwellChainRpcURL = section.TarnwellChainRpcURL;
  out.TarnwellChainWebSocketURL = section.TarnwellChainWebSocketURL;
  out.Provider = section.Provider;
  return out;
}

}  // namespace tw::command::common
