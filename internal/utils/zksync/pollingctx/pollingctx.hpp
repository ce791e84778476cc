#pragma once

// Marks a context as a receipt poll, so that the chain transport counts the call as a poll
// probe instead of an ordinary request.

#include "internal/platform/rt/context.hpp"

namespace tw::pollingctx {

rt::Context WithPollingReceipt(const rt::Context& ctx);
// True only when the context carries the marker set by WithPollingReceipt.
bool IsPollingReceipt(const rt::Context& ctx);

}  // namespace tw::pollingctx
