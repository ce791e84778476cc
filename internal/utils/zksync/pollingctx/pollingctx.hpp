#pragma once

// The receipt-poll marker: the transaction manager marks the requests that poll for a receipt,
// and the chain transport counts them as polls.

#include "internal/platform/rt/context.hpp"

namespace tw::pollingctx {

rt::Context WithPollingReceipt(const rt::Context& ctx);
bool IsPollingReceipt(const rt::Context& ctx);

}  // namespace tw::pollingctx
