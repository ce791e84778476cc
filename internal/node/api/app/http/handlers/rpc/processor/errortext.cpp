/*
 * Tells failures to reach the settlement chain from all other errors and picks the client's text
 * accordingly. The error's own message passes through only when none of the four chain checks
 * matches.
 */
#include "internal/node/api/app/http/handlers/rpc/processor/errortext.hpp"

#include "internal/node/infrastructure/zksync/circuit_breaker.hpp"
#include "internal/platform/eth/rpc/client.hpp"
#include "internal/platform/httpclient/httpclient.hpp"

namespace tw::processor {

bool IsChainUnavailable(const rt::Error& err) {
  return rt::As<ethrpc::PostError>(err) || rt::As<httpclient::NetError>(err) || rt::As<ethrpc::HTTPError>(err) ||
         rt::Is(err, zksync::ErrCircuitOpen);
}

std::string ClientErrorText(const rt::Error& err) {
  if (IsChainUnavailable(err)) return std::string(kChainUnavailable);
  return err.Message();
}

}  // namespace tw::processor
