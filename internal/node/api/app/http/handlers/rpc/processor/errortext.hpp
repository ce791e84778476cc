#pragma once

// What a JSON-RPC client is told of a failure whose text would otherwise reach it. A failure to
// reach the settlement chain names the chain's endpoint (scheme://host:port) in its text: the
// client is told "settlement chain unavailable" and the endpoint stays in the node's log.

#include <string>
#include <string_view>

#include "internal/platform/rt/error.hpp"

namespace tw::processor {

inline constexpr std::string_view kChainUnavailable = "settlement chain unavailable";

// The chain could not be reached or did not answer as a JSON-RPC server: a post that failed on
// the way (a network failure, a time-out), an HTTP status other than success, or the
// transport's circuit breaker open.
bool IsChainUnavailable(const rt::Error& err);

// kChainUnavailable for such a failure, else the failure's own text.
std::string ClientErrorText(const rt::Error& err);

}  // namespace tw::processor
