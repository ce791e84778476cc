// Duty runs of transactions in Zelkor.

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/zelkor/result.hpp"

namespace tw::consensus {

rt::Result<trace::VMResult> Consensus::zelkorRun(const rt::Context&, const entities::ZelkorTxData&) {
  // Runs land with the state sync; until then every duty gets the time-out result.
  trace::VMResult result;
  zelkor::SetToTimeout(result);
  return result;
}

}  // namespace tw::consensus
