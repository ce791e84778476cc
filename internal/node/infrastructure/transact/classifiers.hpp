#pragma once

// Recognising the chain node's rejections. They come as texts (and JSON-RPC codes) from the
// chain node, so these predicates match texts; every other test of an error is by identity.
// Each is false for success.

#include <utility>

#include "internal/platform/eth/types.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::transact {

bool IsNonceTooLowError(const rt::Error& err);
bool IsNonceInconsistentError(const rt::Error& err);
bool IsMempoolReplacementError(const rt::Error& err);
bool IsDecodeFailedError(const rt::Error& err);
bool IsAlreadyImportedError(const rt::Error& err);
// The chain node already holds a transaction of exactly this hash ("already known" or
// "already imported").
bool IsAlreadyKnownError(const rt::Error& err);
// Code 3 from the chain node, unless the transport rejected the request.
bool IsExecutionRevert(const rt::Error& err);
bool IsTransportError(const rt::Error& err);
// Worth retrying: the transient marker, or one of the transport failure texts.
bool IsTransientRPCError(const rt::Error& err);

// The hash of the transaction that already holds a nonce, as the chain node names it in its
// replacement rejections ("[0x<64 hex digits>]").
std::pair<eth::Hash, bool> ExtractExistingTxHash(const rt::Error& err);

}  // namespace tw::transact
