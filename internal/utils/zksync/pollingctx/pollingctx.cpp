#include "internal/utils/zksync/pollingctx/pollingctx.hpp"

namespace tw::pollingctx {
namespace {

const rt::ContextKey<bool> kPollingReceiptKey{"pollingctx.pollingReceipt"};

}  // namespace

rt::Context WithPollingReceipt(const rt::Context& ctx) { return rt::WithValue(ctx, kPollingReceiptKey, true); }

bool IsPollingReceipt(const rt::Context& ctx) {
  const bool* v = ctx.Value(kPollingReceiptKey);
  return v != nullptr && *v;
}

}  // namespace tw::pollingctx
